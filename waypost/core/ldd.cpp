#include "waypost/core/ldd.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/process.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace waypost {

LddOutput run_ldd(const std::string &path, const std::string &cwd)
{
    ProcessOptions opts;
    opts.capture_stderr = false;
    if (!cwd.empty()) {
        // posix_spawn reports a failed chdir only as exit status 127; say what failed instead.
        struct stat st;
        if (::stat(cwd.c_str(), &st) != 0)
            throw_os_error("cannot enter directory", cwd);
        opts.cwd = cwd;
    }
    ProcessResult r = run_process({"ldd", path}, opts);
    return {r.status, std::move(r.out)};
}

} // namespace waypost
