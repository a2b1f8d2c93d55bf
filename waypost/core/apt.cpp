#include "waypost/core/apt.hpp"

#include "waypost/core/errors.hpp"

#include <apt-pkg/cachefile.h>
#include <apt-pkg/configuration.h>
#include <apt-pkg/deblistparser.h>
#include <apt-pkg/error.h>
#include <apt-pkg/init.h>
#include <apt-pkg/pkgcache.h>
#include <apt-pkg/pkgsystem.h>

#include <mutex>
#include <stdexcept>

namespace waypost::apt {

void ensure_initialised()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // As python-apt's `apt` package does at import: keep a configuration someone already
        // loaded (python-apt's apt_pkg shares this libapt-pkg and its _config), else load the
        // system's; then initialise the packaging system.
        if (!_config->Exists("APT"))
            check_errors(pkgInitConfig(*_config));
        check_errors(pkgInitSystem(*_config, _system));
    });
}

void check_errors(bool ok)
{
    if (!_error->PendingError() && ok) {
        _error->Discard();
        return;
    }
    std::string text;
    while (!_error->empty()) {
        std::string msg;
        bool is_error = _error->PopMessage(msg);
        if (!text.empty())
            text += "\n";
        text += (is_error ? "E:" : "W:") + msg;
    }
    if (text.empty())
        text = "E:libapt-pkg reported a failure without a message";
    throw AptError(text);
}

std::vector<std::vector<DependAlternative>> parse_src_depends(const std::string &text)
{
    ensure_initialised();
    std::vector<std::vector<DependAlternative>> groups;
    std::vector<DependAlternative> row;
    const char *start = text.data();
    const char *const stop = start + text.size();
    while (start != stop) {
        std::string name, version;
        unsigned int op = 0;
        // python-apt's parse_src_depends: arch flags and restriction lists parsed, multi-arch
        // qualifiers stripped, the architecture taken from APT::Architecture.
        start = debListParser::ParseDepends(start, stop, name, version, op, true, true, true);
        if (start == nullptr) {
            _error->Discard();
            throw std::invalid_argument("Problem Parsing Dependency");
        }
        if (!name.empty())
            row.push_back({name, version, pkgCache::CompType(static_cast<unsigned char>(op))});
        if ((op & pkgCache::Dep::Or) != pkgCache::Dep::Or) {
            if (!row.empty())
                groups.push_back(std::move(row));
            row.clear();
        }
    }
    // An or-group still open at the end of the text is dropped, as python-apt drops it.
    return groups;
}

Cache::Cache() : file_(std::make_unique<pkgCacheFile>())
{
    ensure_initialised();
    bool ok = file_->Open(nullptr, false);
    check_errors(ok && file_->GetPkgCache() != nullptr);
}

Cache::~Cache() = default;

namespace {

pkgCache::PkgIterator find(pkgCacheFile &file, const std::string &name)
{
    // FindPkg understands "name:arch" as python-apt's Cache.get does; a bare name means the
    // native architecture.
    return file.GetPkgCache()->FindPkg(name);
}

} // namespace

bool Cache::has_package(const std::string &name)
{
    // python-apt's Cache hides packages without versions (purely virtual ones).
    auto pkg = find(*file_, name);
    return !pkg.end() && pkg->VersionList != 0;
}

std::optional<std::string> Cache::installed_version(const std::string &name)
{
    auto pkg = find(*file_, name);
    if (pkg.end() || pkg->VersionList == 0 || pkg.CurrentVer().end())
        return std::nullopt;
    return std::string(pkg.CurrentVer().VerStr());
}

std::optional<std::string> Cache::installed_architecture(const std::string &name)
{
    auto pkg = find(*file_, name);
    if (pkg.end() || pkg->VersionList == 0 || pkg.CurrentVer().end())
        return std::nullopt;
    return std::string(pkg.CurrentVer().Arch());
}

} // namespace waypost::apt
