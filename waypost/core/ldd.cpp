// ldd's output without ldd. /usr/bin/ldd is a bash script that, per file, tests the path, asks every
// dynamic loader of its list for `--version` and `--verify FILE`, and then runs the first loader that
// accepted the file in trace mode (LD_TRACE_LOADED_OBJECTS=1) with standard error joined to standard
// output. That is six or more processes per file; the trace itself is one. We do the same steps
// with one spawn per file: the loaders are probed once per process, and the verify step is
// answered from the ELF headers when they show plainly which loader takes the file. Anything less
// plain (an odd header, a truncated file) asks the loaders' own --verify, exactly as ldd does.
// A path that ldd would read as an option is handed to ldd itself. For the files the x86-64 loader
// plainly takes, the trace itself is first done in-process (ld_search.hpp); the loader runs only
// where that search is not sure, within a time limit, since the file is a package's.
#include "waypost/core/ldd.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/ld_search.hpp"
#include "waypost/core/ldd_memo.hpp"
#include "waypost/core/ldd_result.hpp"
#include "waypost/core/process.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace waypost {

namespace {

// ldd's RTLDLIST, in its order.
constexpr std::array<const char *, 3> RTLD_LIST = {
    "/lib/ld-linux.so.2",
    "/lib64/ld-linux-x86-64.so.2",
    "/libx32/ld-linux-x32.so.2",
};
constexpr int NO_LOADER = -1;

// ldd's `test -x $rtld && $rtld --version` for each loader. The answer does not depend on the file,
// so it is asked once per process.
const std::array<bool, RTLD_LIST.size()> &usable_loaders()
{
    static const std::array<bool, RTLD_LIST.size()> usable = [] {
        std::array<bool, RTLD_LIST.size()> u{};
        for (size_t i = 0; i < RTLD_LIST.size(); ++i) {
            if (::faccessat(AT_FDCWD, RTLD_LIST[i], X_OK, AT_EACCESS) != 0)
                continue;
            ProcessOptions opts;
            opts.capture_stderr = false;
            try {
                u[i] = run_process({RTLD_LIST[i], "--version"}, opts).status == 0;
            } catch (const OsError &) {
                // A loader that cannot be started is one whose --version failed.
                u[i] = false;
            }
        }
        return u;
    }();
    return usable;
}

enum class Kind { NOT_ELF, PLAIN, UNSURE };

struct Classified {
    Kind kind = Kind::UNSURE;
    int loader = NO_LOADER; // for PLAIN: the index in RTLD_LIST of the one loader that takes it
};

template <typename Ehdr, typename Phdr>
Classified classify_class(int fd, off_t size, int loader)
{
    Ehdr eh;
    if (::pread(fd, &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh))
        return {};
    if (eh.e_version != EV_CURRENT || (eh.e_type != ET_EXEC && eh.e_type != ET_DYN) ||
        eh.e_phentsize != sizeof(Phdr) || eh.e_phnum == 0 || eh.e_phnum >= PN_XNUM)
        return {};
    const off_t ph_end = static_cast<off_t>(eh.e_phoff) + static_cast<off_t>(eh.e_phnum) * sizeof(Phdr);
    if (eh.e_phoff == 0 || ph_end > size)
        return {};
    std::vector<Phdr> ph(eh.e_phnum);
    const ssize_t want = static_cast<ssize_t>(ph.size() * sizeof(Phdr));
    if (::pread(fd, ph.data(), static_cast<size_t>(want), static_cast<off_t>(eh.e_phoff)) != want)
        return {};
    bool has_dynamic = false;
    bool has_load = false;
    for (const Phdr &p : ph) {
        const bool in_file = static_cast<off_t>(p.p_offset) <= size &&
                             static_cast<off_t>(p.p_filesz) <= size - static_cast<off_t>(p.p_offset);
        if (p.p_type == PT_LOAD) {
            // The loader rejects what is not page-compatible; leave such files to it.
            if (!in_file || p.p_filesz > p.p_memsz || p.p_align == 0 ||
                (p.p_align & (p.p_align - 1)) != 0 || (p.p_vaddr - p.p_offset) % p.p_align != 0)
                return {};
            has_load = true;
        } else if (p.p_type == PT_DYNAMIC) {
            if (!in_file || p.p_filesz == 0)
                return {};
            has_dynamic = true;
        }
    }
    // Without a dynamic section --verify fails: "not a dynamic executable". That verdict is the
    // loader's to give, so only the files it plainly accepts take the short way.
    if (!has_dynamic || !has_load)
        return {};
    return {Kind::PLAIN, loader};
}

// Which loader of RTLD_LIST would accept `path` in ldd's verify step, when the headers say so
// plainly. NOT_ELF: no loader can (not even the ELF magic); UNSURE: ask the loaders.
Classified classify(const std::string &path)
{
    // O_NONBLOCK: a FIFO in a file's place must not hang the pass; ldd gives its own answer for
    // anything but a regular file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return {};
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    unsigned char ident[EI_NIDENT];
    const ssize_t got = ::pread(fd, ident, sizeof ident, 0);
    if (got < 0)
        return {};
    if (got < SELFMAG || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return {Kind::NOT_ELF, NO_LOADER};
    if (got < EI_NIDENT || ident[EI_DATA] != ELFDATA2LSB || ident[EI_VERSION] != EV_CURRENT ||
        (ident[EI_OSABI] != ELFOSABI_SYSV && ident[EI_OSABI] != ELFOSABI_GNU) ||
        ident[EI_ABIVERSION] != 0 ||
        std::any_of(ident + EI_PAD, ident + EI_NIDENT, [](unsigned char c) { return c != 0; }))
        return {};
    // e_machine sits at the same offset in both classes.
    Elf32_Half machine;
    if (::pread(fd, &machine, sizeof machine, offsetof(Elf32_Ehdr, e_machine)) !=
        static_cast<ssize_t>(sizeof machine))
        return {};
    if (ident[EI_CLASS] == ELFCLASS64 && machine == EM_X86_64)
        return classify_class<Elf64_Ehdr, Elf64_Phdr>(fd, st.st_size, 1);
    if (ident[EI_CLASS] == ELFCLASS32 && machine == EM_386)
        return classify_class<Elf32_Ehdr, Elf32_Phdr>(fd, st.st_size, 0);
    if (ident[EI_CLASS] == ELFCLASS32 && machine == EM_X86_64)
        return classify_class<Elf32_Ehdr, Elf32_Phdr>(fd, st.st_size, 2);
    return {};
}

// Bash's command substitution drops NUL bytes; ldd's output passes through one.
std::string without_nul(std::string s)
{
    s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
    return s;
}

// Bash's `$(...)` also drops the trailing newlines.
std::string without_trailing_newlines(std::string s)
{
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// The processes run for one file (the loaders' verify steps, the trace), within the file's one time
// limit. A loader that opens a FIFO in a library's place waits for a writer for ever.
class FileSteps {
public:
    explicit FileSteps(const CommandBounds &bounds)
        : bounds_(bounds),
          end_(std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(bounds.time_limit)))
    {
    }

    ProcessResult run(const std::vector<std::string> &argv, ProcessOptions opts) const
    {
        CommandBounds left = bounds_;
        left.time_limit = std::max(
            0.0, std::chrono::duration<double>(end_ - std::chrono::steady_clock::now()).count());
        return run_process(argv, bound(opts, left));
    }

    // The answer of a file whose steps ran out of time: a failed trace, saying so.
    LddOutput timed_out(const std::string &what) const
    {
        return {1, "", ran_past(what, bounds_.time_limit)};
    }

private:
    CommandBounds bounds_;
    std::chrono::steady_clock::time_point end_;
};

LddOutput trace(const FileSteps &steps, int loader, const std::string &arg, const std::string &cwd,
                const std::string &verify_out)
{
    // ldd's add_env, with the empty values it gives; the rest of our environment goes along as it
    // does through ldd.
    ProcessOptions opts;
    opts.stderr_to_stdout = true;
    if (!cwd.empty())
        opts.cwd = cwd;
    opts.env_set = {"LD_TRACE_LOADED_OBJECTS=1", "LD_WARN=", "LD_BIND_NOW=",
                    "LD_LIBRARY_VERSION=" + verify_out, "LD_VERBOSE="};
    ProcessResult r = steps.run({RTLD_LIST[loader], arg}, opts);
    return {r.status == 0 ? 0 : 1, without_nul(std::move(r.out)), ""};
}

LddOutput run_ldd_itself(const FileSteps &steps, const std::string &path, const std::string &cwd)
{
    ProcessOptions opts;
    opts.capture_stderr = false;
    if (!cwd.empty())
        opts.cwd = cwd;
    ProcessResult r = steps.run({"ldd", path}, opts);
    return {r.status, std::move(r.out), ""};
}

// ldd's own checks, in its order, before any loader runs. Its messages go to standard error, which
// callers never see.
struct Checked {
    enum { ANSWERED, ITSELF, LOADERS } step = LOADERS;
    LddOutput answer;    // ANSWERED: ldd's verdict without a loader
    std::string arg;     // LOADERS: the path as the loaders are given it
    Classified classified;
    // What stat said of the file before anything ran for it (none when it could not be looked
    // at): the version of the file a memo keeps an answer for.
    std::optional<struct stat> version;
};

Checked ldd_checks(const std::string &path, const std::string &cwd)
{
    if (!cwd.empty()) {
        // posix_spawn reports a failed chdir only as exit status 127; say what failed instead.
        struct stat st;
        if (::stat(cwd.c_str(), &st) != 0)
            throw_os_error("cannot enter directory", cwd);
    }
    Checked c;
    const std::string arg = path.find('/') == std::string::npos ? "./" + path : path;
    const std::string here = (arg[0] == '/' || cwd.empty()) ? arg : cwd + "/" + arg;
    struct stat st;
    if (::stat(here.c_str(), &st) == 0)
        c.version = st;
    // ldd parses its arguments for options first; such a name is left to it.
    if (!path.empty() && path[0] == '-') {
        c.step = Checked::ITSELF;
        return c;
    }
    c.step = Checked::ANSWERED;
    c.answer = {1, "", ""};
    if (!c.version || !S_ISREG(st.st_mode))
        return c;
    if (::faccessat(AT_FDCWD, here.c_str(), R_OK, AT_EACCESS) != 0)
        return c;
    c.classified = classify(here);
    if (c.classified.kind == Kind::NOT_ELF)
        return c;
    c.step = Checked::LOADERS;
    c.arg = arg;
    return c;
}

// The in-process search, for the files the x86-64 loader plainly takes.
LdSearchAnswer native_answer(const Checked &c, const std::string &cwd)
{
    if (c.classified.kind != Kind::PLAIN || c.classified.loader != 1)
        return {false, "", "not plainly a file of the x86-64 loader: ldd asks the loaders"};
    if (!usable_loaders()[1])
        return {false, "", "the x86-64 loader is not usable"};
    return native_ld_search(c.arg, cwd);
}

// What the loaders (or ldd itself) answer for a file the in-process search did not answer.
LddOutput run_loaders(const Checked &checked, const std::string &path, const std::string &cwd,
                      const CommandBounds &bounds)
{
    const FileSteps steps(bounds);
    if (checked.step == Checked::ITSELF) {
        try {
            return run_ldd_itself(steps, path, cwd);
        } catch (const ProcessTimeout &) {
            return steps.timed_out("ldd");
        }
    }
    const std::string &arg = checked.arg;
    const Classified &c = checked.classified;

    const auto &usable = usable_loaders();
    if (c.kind == Kind::PLAIN && usable[static_cast<size_t>(c.loader)]) {
        try {
            return trace(steps, c.loader, arg, cwd, "");
        } catch (const ProcessTimeout &) {
            return steps.timed_out("the loader trace");
        }
    }

    // The loaders decide, one after the other, as in ldd: the last answer counts, and 0 or 2 picks
    // that loader.
    int ret = 1;
    int chosen = NO_LOADER;
    std::string verify_out;
    try {
        for (size_t i = 0; i < RTLD_LIST.size(); ++i) {
            if (!usable[i])
                continue;
            ProcessOptions opts;
            opts.capture_stderr = false;
            if (!cwd.empty())
                opts.cwd = cwd;
            ProcessResult r = steps.run({RTLD_LIST[i], "--verify", arg}, opts);
            ret = r.status;
            if (ret == 0 || ret == 2) {
                chosen = static_cast<int>(i);
                verify_out = without_trailing_newlines(without_nul(std::move(r.out)));
                break;
            }
        }
        if (chosen == NO_LOADER)
            return {1, "", ""}; // "not a dynamic executable", or a loader that exited strangely
        return trace(steps, chosen, arg, cwd, verify_out);
    } catch (const ProcessTimeout &) {
        return steps.timed_out("the loader trace");
    }
}

} // namespace

LddOutput run_ldd(const std::string &path, const std::string &cwd, const CommandBounds &bounds,
                  LddMemo *memo)
{
    const Checked checked = ldd_checks(path, cwd);
    if (checked.step == Checked::ANSWERED)
        return checked.answer;
    const Classified &c = checked.classified;
    if (checked.step == Checked::LOADERS && c.kind == Kind::PLAIN &&
        usable_loaders()[static_cast<size_t>(c.loader)] && native_ld_search_enabled()) {
        LdSearchAnswer native = native_answer(checked, cwd);
        if (native.answered)
            return {0, std::move(native.out), ""};
    }
    auto loaders = [&] { return run_loaders(checked, path, cwd, bounds); };
    // The memo knows the file by its path, the folder it is traced in, and the version it had
    // before the trace (one that cannot be looked at is traced every time).
    if (!memo || !checked.version)
        return loaders();
    return memo->ask(cwd + '\0' + path, *checked.version, bounds.checkpoint, loaders);
}

LdSearchAnswer ldd_native_answer(const std::string &path, const std::string &cwd)
{
    const Checked checked = ldd_checks(path, cwd);
    if (checked.step == Checked::ITSELF)
        return {false, "", "a name ldd reads as an option"};
    if (checked.step == Checked::ANSWERED)
        return {false, "", "ldd answers it without a loader (not a readable regular ELF file)"};
    return native_answer(checked, cwd);
}

LddOutput run_ldd_in_own_folder(const std::string &path, const CommandBounds &bounds,
                                LddMemo *memo)
{
    return run_ldd(path, ldd::py_dirname(path), bounds, memo);
}

} // namespace waypost
