// The x86-64 loader's search for the libraries of one file, as glibc 2.36's ld.so walks it in trace
// mode (LD_TRACE_LOADED_OBJECTS), done in-process.
//
// What is modelled: the breadth-first walk over DT_NEEDED; a name matched against what is already
// loaded (file name, the names it was asked for, its soname); a found file matched by device and
// inode; DT_RPATH of the asking object and of the objects that loaded it, then of the program
// (skipped when the asking object has DT_RUNPATH, and ignored in an object that has DT_RUNPATH);
// LD_LIBRARY_PATH; the asking object's DT_RUNPATH; /etc/ld.so.cache; the loader's system
// directories; $ORIGIN, $LIB and $PLATFORM (also in braces); files of another ELF class or machine
// passed over, and candidates that are no regular file (where we depart from the loader, which
// waits on a FIFO for ever or stops at a folder or device); missing libraries listed as "not
// found" once per asking object; the vdso and the loader's own line where the loader puts them;
// the symbol-version check that runs before the list.
//
// What is not: anything else that changes loading or adds output (LD_ variables but
// LD_LIBRARY_PATH, GLIBC_TUNABLES, /etc/ld.so.preload, audit modules, filters, DF_1_NODEFLIB,
// hardware-capability subdirectories or cache entries, a program with another interpreter, a file
// the loader would refuse, a missing symbol version, a file that cannot be read). Each of those
// ends the search with its reason; the caller then runs the loader.
#include "waypost/core/ld_search.hpp"

#include "waypost/core/process.hpp"
#include "waypost/core/text.hpp"
#include "waypost/core/unique_fd.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

extern char **environ;

namespace waypost {

namespace {

constexpr const char *RTLD = "/lib64/ld-linux-x86-64.so.2";
constexpr const char *CACHE_FILE = "/etc/ld.so.cache";
constexpr const char *PRELOAD_FILE = "/etc/ld.so.preload";
constexpr const char *VDSO_NAME = "linux-vdso.so.1";
// ld.so.cache entry flags for an x86-64 libc6 library: FLAG_ELF_LIBC6 | FLAG_X8664_LIB64.
constexpr int32_t CACHE_X86_64_LIBC6 = 0x0303;
constexpr uint32_t PAGE = 4096;
// The x86 ISA level a file says it needs (GNU_PROPERTY_X86_ISA_1_NEEDED).
constexpr uint32_t PROPERTY_X86_ISA_1_NEEDED = 0xc0008002;
// Audit tags (DT_AUDIT, DT_DEPAUDIT); <elf.h> names only some of them.
constexpr int64_t TAG_AUDIT = 0x6ffffefc;
constexpr int64_t TAG_DEPAUDIT = 0x6ffffefb;

std::atomic<bool> native_enabled{true};

// Something the in-process search does not model: the loader has to be asked.
struct Unsure {
    std::string why;
};

[[noreturn]] void unsure(std::string why) { throw Unsure{std::move(why)}; }

using Fd = UniqueFd;

// The loader's own facts for this machine: its system directories, $PLATFORM, the subdirectory
// names it looks into, which x86-64 levels the CPU runs. `ld.so --help` prints them; it is asked
// once per process.
struct LoaderFacts {
    std::vector<std::string> system_dirs; // with a trailing slash
    bool uses_cache = false;
    std::optional<std::string> platform;
    std::optional<std::string> dst_lib;
    std::vector<std::string> subdirs; // first components of the hardware-capability subdirectories
    uint32_t isa_levels = 1;          // GNU_PROPERTY_X86_ISA_1_* bits the CPU has
    uint32_t kernel_version = 0;      // as the loader reads it from uname, 0 when unknown
    dev_t rtld_dev = 0;
    ino_t rtld_ino = 0;
};

// The loader's $PLATFORM as `ld.so --list-diagnostics` prints it: the line dl_platform="NAME".
// Nothing when the loader cannot say (no such line, or no name).
std::optional<std::string> diagnosed_platform()
{
    ProcessOptions opts;
    opts.capture_stderr = false;
    ProcessResult r;
    try {
        r = run_process({RTLD, "--list-diagnostics"}, opts);
    } catch (const std::exception &) {
        return std::nullopt; // the caller leaves $PLATFORM to the loader
    }
    if (r.status != 0)
        return std::nullopt;
    const std::string key = "dl_platform=\"";
    for (const std::string &line : split(r.out, "\n")) {
        if (!starts_with(line, key) || line.size() < key.size() + 2 || line.back() != '"')
            continue;
        std::string name = line.substr(key.size(), line.size() - key.size() - 1);
        // A name with an escape or a quote in it is not one the loader's folders are named after.
        if (name.find_first_of("\\\"") != std::string::npos)
            return std::nullopt;
        return name;
    }
    return std::nullopt;
}

std::optional<LoaderFacts> probe_loader(std::string &why)
{
    ProcessOptions opts;
    opts.capture_stderr = false;
    ProcessResult r;
    try {
        r = run_process({RTLD, "--help"}, opts);
    } catch (const std::exception &e) {
        why = std::string("the loader cannot be asked for its search path: ") + e.what();
        return std::nullopt;
    }
    if (r.status != 0) {
        why = "the loader's --help failed";
        return std::nullopt;
    }
    LoaderFacts f;
    enum { NONE, PATHS, HWCAPS, LEGACY } section = NONE;
    bool any_hwcaps = false, any_legacy = false;
    for (const std::string &line : split(r.out, "\n")) {
        if (starts_with(line, "Shared library search path:"))
            section = PATHS;
        else if (starts_with(line, "Subdirectories of glibc-hwcaps directories"))
            section = HWCAPS;
        else if (starts_with(line, "Legacy HWCAP subdirectories"))
            section = LEGACY;
        else if (!starts_with(line, "  "))
            section = NONE;
        else if (section == PATHS) {
            std::string item = strip(line);
            if (item == "(libraries located via /etc/ld.so.cache)")
                f.uses_cache = true;
            else if (ends_with(item, " (system search path)")) {
                std::string dir = item.substr(0, item.size() - 21);
                f.system_dirs.push_back(ends_with(dir, "/") ? dir : dir + "/");
            } else if (!ends_with(item, "(LD_LIBRARY_PATH)")) {
                why = "the loader names a search path element not understood: " + item;
                return std::nullopt;
            }
        } else if (section == HWCAPS) {
            any_hwcaps = true;
            std::string item = strip(line);
            const bool supported = contains(item, "(supported");
            if (supported && starts_with(item, "x86-64-v2 "))
                f.isa_levels |= 2;
            else if (supported && starts_with(item, "x86-64-v3 "))
                f.isa_levels |= 4;
            else if (supported && starts_with(item, "x86-64-v4 "))
                f.isa_levels |= 8;
        } else if (section == LEGACY) {
            any_legacy = true;
            std::string item = strip(line);
            std::string name = item.substr(0, item.find(' '));
            f.subdirs.push_back(name);
            if (contains(item, "(AT_PLATFORM"))
                f.platform = name;
        }
    }
    // A loader without legacy hardware-capability folders (glibc 2.37 on) does not print $PLATFORM
    // in --help. It is not the kernel's AT_PLATFORM either: on x86-64 the loader names the CPU
    // ("haswell" where it has AVX2 and its kin, as glibc 2.41 does) and expands $PLATFORM to that.
    // Its diagnostics say which; without that line $PLATFORM is left to the loader.
    if (!any_legacy)
        f.platform = diagnosed_platform();
    f.subdirs.push_back("glibc-hwcaps");
    std::sort(f.subdirs.begin(), f.subdirs.end());
    f.subdirs.erase(std::unique(f.subdirs.begin(), f.subdirs.end()), f.subdirs.end());
    if (f.system_dirs.empty() || !any_hwcaps) {
        why = "the loader's --help does not show its search path";
        return std::nullopt;
    }
    // Debian builds $LIB as the multiarch library folder, the first system directory without its
    // leading slash; on any other layout $LIB is left to the loader.
    if (f.system_dirs[0] == "/lib/x86_64-linux-gnu/")
        f.dst_lib = "lib/x86_64-linux-gnu";
    // The kernel version as the loader reads it: up to three numbers of the release.
    struct utsname u;
    if (::uname(&u) == 0) {
        uint32_t version = 0;
        int parts = 0;
        const char *p = u.release;
        while (parts < 3) {
            if (*p < '0' || *p > '9')
                break;
            uint32_t here = 0;
            while (*p >= '0' && *p <= '9')
                here = here * 10 + static_cast<uint32_t>(*p++ - '0');
            version = (version << 8) | std::min<uint32_t>(here, 255);
            ++parts;
            if (*p != '.')
                break;
            ++p;
        }
        if (parts > 0) {
            while (parts++ < 3)
                version <<= 8;
            f.kernel_version = version;
        }
    }
    struct stat st;
    if (::stat(RTLD, &st) != 0) {
        why = "the loader cannot be found";
        return std::nullopt;
    }
    f.rtld_dev = st.st_dev;
    f.rtld_ino = st.st_ino;
    return f;
}

// The environment may change what the probe shows (tunables): native_ld_search asks for the facts
// only once it has found the environment free of what it does not model.
const LoaderFacts &loader_facts()
{
    static std::mutex lock;
    static std::optional<LoaderFacts> facts;
    static std::string failure;
    std::lock_guard<std::mutex> g(lock);
    if (!facts) {
        if (!failure.empty())
            unsure(failure);
        std::string why;
        facts = probe_loader(why);
        if (!facts) {
            failure = why;
            unsure(why);
        }
    }
    return *facts;
}

// Of the environment, what the loader reads: LD_LIBRARY_PATH, or a reason to leave the file to it.
// ldd sets LD_TRACE_LOADED_OBJECTS, LD_WARN, LD_BIND_NOW, LD_LIBRARY_VERSION and LD_VERBOSE itself.
std::optional<std::string> library_path_from_environment()
{
    static const std::set<std::string> set_by_ldd = {
        "LD_TRACE_LOADED_OBJECTS", "LD_WARN", "LD_BIND_NOW", "LD_LIBRARY_VERSION", "LD_VERBOSE",
    };
    std::optional<std::string> library_path;
    for (char **e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const size_t eq = entry.find('=');
        const std::string name(entry.substr(0, eq));
        if (name == "GLIBC_TUNABLES")
            unsure("GLIBC_TUNABLES is set");
        if (!starts_with(name, "LD_") || set_by_ldd.count(name))
            continue;
        if (name != "LD_LIBRARY_PATH")
            unsure(name + " is set");
        library_path = std::string(eq == std::string_view::npos ? "" : entry.substr(eq + 1));
    }
    return library_path;
}

// /etc/ld.so.cache, read natively (format "glibc-ld.so.cache1.1"), kept while the file is
// unchanged.
struct CacheFile {
    std::string data;
    uint32_t nlibs = 0;
};

struct CacheKey {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
    bool operator==(const CacheKey &o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

// nullptr: there is no cache file (the loader then goes on without it).
std::shared_ptr<const CacheFile> cache_file()
{
    static std::mutex lock;
    static std::optional<CacheKey> key;
    static std::shared_ptr<const CacheFile> cached;
    int fd = ::open(CACHE_FILE, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return nullptr;
        unsure(std::string("the library cache cannot be opened: ") + std::strerror(errno));
    }
    Fd owner(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        unsure("the library cache is not a readable file");
    const CacheKey now{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    std::lock_guard<std::mutex> g(lock);
    if (key && *key == now && cached)
        return cached;
    auto c = std::make_shared<CacheFile>();
    c->data.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < c->data.size()) {
        ssize_t n =
            ::pread(fd, c->data.data() + got, c->data.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            unsure("the library cache cannot be read");
        got += static_cast<size_t>(n);
    }
    const std::string &d = c->data;
    // Header: magic and version (20 bytes), nlibs, len_strings, flags, 3 unused bytes,
    // extension_offset, 3 unused words: 48 bytes, then 24-byte entries.
    if (d.size() < 48 || d.compare(0, 20, "glibc-ld.so.cache1.1") != 0)
        unsure("the library cache is not in the format \"glibc-ld.so.cache1.1\"");
    std::memcpy(&c->nlibs, d.data() + 20, 4);
    const auto flags = static_cast<uint8_t>(d[28]);
    if ((flags & 3) != 0 && (flags & 3) != 2)
        unsure("the library cache is not little-endian");
    if (48 + uint64_t(c->nlibs) * 24 > d.size())
        unsure("the library cache is truncated");
    key = now;
    cached = c;
    return cached;
}

// The loader's comparison of cache keys: runs of digits compare as numbers.
int cache_libcmp(const char *p1, const char *p2)
{
    while (*p1 != '\0') {
        if (*p1 >= '0' && *p1 <= '9') {
            if (*p2 >= '0' && *p2 <= '9') {
                long v1 = *p1++ - '0';
                long v2 = *p2++ - '0';
                while (*p1 >= '0' && *p1 <= '9')
                    v1 = v1 * 10 + *p1++ - '0';
                while (*p2 >= '0' && *p2 <= '9')
                    v2 = v2 * 10 + *p2++ - '0';
                if (v1 != v2)
                    return v1 < v2 ? -1 : 1;
            } else
                return 1;
        } else if (*p2 >= '0' && *p2 <= '9')
            return -1;
        else if (*p1 != *p2)
            return *p1 - *p2; // plain (signed) char, as the loader compares
        else {
            ++p1;
            ++p2;
        }
    }
    return *p1 - *p2;
}

// The path the cache gives for `name`, as the loader's binary search over the sorted entries finds
// it: the first entry of the name whose flags are x86-64 libc6.
std::optional<std::string> cache_lookup(const CacheFile &c, const std::string &name)
{
    const std::string &d = c.data;
    struct Entry {
        int32_t flags;
        uint32_t key, value, osversion;
        uint64_t hwcap;
    };
    auto entry = [&](int64_t i) {
        Entry e;
        const char *p = d.data() + 48 + i * 24;
        std::memcpy(&e.flags, p, 4);
        std::memcpy(&e.key, p + 4, 4);
        std::memcpy(&e.value, p + 8, 4);
        std::memcpy(&e.osversion, p + 12, 4);
        std::memcpy(&e.hwcap, p + 16, 8);
        return e;
    };
    // String offsets count from the start of the file; a string must end inside it.
    auto text = [&](uint32_t off) -> const char * {
        if (off >= d.size() || std::memchr(d.data() + off, '\0', d.size() - off) == nullptr)
            unsure("the library cache holds a string outside the file");
        return d.data() + off;
    };
    int64_t left = 0;
    int64_t right = static_cast<int64_t>(c.nlibs) - 1;
    while (left <= right) {
        int64_t middle = (left + right) / 2;
        int cmp = cache_libcmp(name.c_str(), text(entry(middle).key));
        if (cmp == 0) {
            left = middle;
            while (middle > 0 && cache_libcmp(name.c_str(), text(entry(middle - 1).key)) == 0)
                --middle;
            do {
                Entry e = entry(middle);
                if (middle > left && cache_libcmp(name.c_str(), text(e.key)) != 0)
                    break;
                if (e.flags == CACHE_X86_64_LIBC6 && e.value < d.size()) {
                    if (e.hwcap != 0)
                        unsure("the library cache has a hardware-capability entry for " + name);
                    if (e.osversion != 0)
                        unsure("the library cache has an OS-version entry for " + name);
                    return std::string(text(e.value));
                }
            } while (++middle <= right);
            return std::nullopt;
        }
        if (cmp < 0)
            left = middle + 1;
        else
            right = middle - 1;
    }
    return std::nullopt;
}

struct VerNeedAux {
    uint32_t hash;
    bool weak;
    std::string name;
};
struct VerNeed {
    std::string file;
    std::vector<VerNeedAux> versions;
};
struct VerDef {
    uint32_t hash;
    std::string name;
};

// One object of the search, as the loader's link map records it.
struct Obj {
    std::string realname;           // the loader's l_name: the path it was found at
    std::vector<std::string> names; // the names it was asked for; the first is printed
    std::optional<std::string> soname;
    bool faked = false;      // not found: listed as "not found"
    bool executable = false; // ET_EXEC, or marked a position-independent executable
    bool has_id = false;
    dev_t dev = 0;
    ino_t ino = 0;
    int loader = -1; // the object whose DT_NEEDED loaded it first
    std::optional<std::string> origin;
    std::vector<std::string> needed;
    std::optional<std::string> rpath, runpath;
    std::vector<VerNeed> verneed;
    std::vector<VerDef> verdef;
    // The decomposed RPATH / RUNPATH, once asked for.
    std::optional<std::vector<std::string>> rpath_dirs, runpath_dirs;
};

// One ELF file open for reading, 64-bit little-endian (the only kind the x86-64 loader takes).
class ElfFile {
public:
    ElfFile(Fd fd, std::string shown, const struct stat &st)
        : st(st), fd_(std::move(fd)), shown_(std::move(shown)), size_(st.st_size)
    {
    }

    // Sizes and offsets come from the file itself: each is checked against the file before a
    // buffer of that size is made, so no field can make a read allocate more than the file holds.
    void check(uint64_t len, uint64_t off) const
    {
        if (off > uint64_t(size_) || len > uint64_t(size_) - off)
            unsure(shown_ + ": data lies outside the file");
    }

    // Small reads (headers, version records one by one) are served from one window of the file.
    void read(void *buf, uint64_t len, uint64_t off) const
    {
        check(len, off);
        if (off < window_off_ || off + len > window_off_ + window_.size()) {
            if (len > WINDOW) {
                read_direct(buf, len, off);
                return;
            }
            window_.resize(std::min<uint64_t>(WINDOW, uint64_t(size_) - off));
            read_direct(window_.data(), window_.size(), off);
            window_off_ = off;
        }
        std::memcpy(buf, window_.data() + (off - window_off_), len);
    }

    // The file offset of `len` bytes at virtual address `vaddr`, inside one loaded segment.
    uint64_t offset_of(uint64_t vaddr, uint64_t len) const
    {
        for (const Elf64_Phdr &p : phdrs) {
            if (p.p_type == PT_LOAD && vaddr >= p.p_vaddr && vaddr - p.p_vaddr <= p.p_filesz &&
                len <= p.p_filesz - (vaddr - p.p_vaddr))
                return p.p_offset + (vaddr - p.p_vaddr);
        }
        unsure(shown_ + ": an address of the dynamic section lies outside the file's segments");
    }

    template <typename T> T at_vaddr(uint64_t vaddr) const
    {
        T t;
        read(&t, sizeof t, offset_of(vaddr, sizeof t));
        return t;
    }

    const std::string &shown() const { return shown_; }

    struct stat st;
    Elf64_Ehdr eh{};
    std::vector<Elf64_Phdr> phdrs;

private:
    static constexpr uint64_t WINDOW = 64 * 1024;

    void read_direct(void *buf, uint64_t len, uint64_t off) const
    {
        size_t got = 0;
        auto *p = static_cast<char *>(buf);
        while (got < len) {
            ssize_t n = ::pread(fd_.get(), p + got, len - got, static_cast<off_t>(off + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                unsure(shown_ + ": cannot be read");
            got += static_cast<size_t>(n);
        }
    }

    Fd fd_;
    std::string shown_;
    off_t size_;
    mutable std::string window_;
    mutable uint64_t window_off_ = 0;
};

// The ABI note check of the loader's open: a file for another OS, or a newer kernel, is passed
// over. Passing over is rare enough to be left to the loader.
void check_abi_note(const ElfFile &f, const LoaderFacts &facts)
{
    for (const Elf64_Phdr &p : f.phdrs) {
        if (p.p_type != PT_NOTE || p.p_filesz < 32)
            continue;
        if (p.p_filesz > (1u << 20))
            unsure(f.shown() + ": an unusually large note segment");
        const uint64_t align = p.p_align < 4 ? 4 : p.p_align;
        if (align != 4 && align != 8)
            continue;
        f.check(p.p_filesz, p.p_offset);
        std::string buf(p.p_filesz, '\0');
        f.read(buf.data(), buf.size(), p.p_offset);
        size_t off = 0;
        while (off + 12 <= buf.size()) {
            uint32_t namesz, descsz, type;
            std::memcpy(&namesz, buf.data() + off, 4);
            std::memcpy(&descsz, buf.data() + off + 4, 4);
            std::memcpy(&type, buf.data() + off + 8, 4);
            if (namesz == 4 && descsz == 16 && type == NT_GNU_ABI_TAG && off + 32 <= buf.size() &&
                std::memcmp(buf.data() + off + 12, "GNU", 4) == 0) {
                uint32_t desc[4];
                std::memcpy(desc, buf.data() + off + 16, 16);
                const uint32_t version =
                    ((desc[1] & 0xff) << 16) | ((desc[2] & 0xff) << 8) | (desc[3] & 0xff);
                if (desc[0] != 0 || facts.kernel_version == 0 || facts.kernel_version < version)
                    unsure(f.shown() + ": its ABI note may make the loader pass it over");
                break;
            }
            // The loader's ELF_NOTE_NEXT_OFFSET: header and name, then the descriptor, each padded.
            const uint64_t step =
                (((12 + uint64_t(namesz) + align - 1) & ~(align - 1)) + descsz + align - 1) &
                ~(align - 1);
            off += step;
        }
    }
}

// The x86 ISA level the file needs (GNU property note): more than the CPU has stops the loader.
void check_isa_level(const ElfFile &f, const LoaderFacts &facts)
{
    for (const Elf64_Phdr &p : f.phdrs) {
        if (p.p_type != PT_GNU_PROPERTY)
            continue;
        if (p.p_filesz > (1u << 16))
            unsure(f.shown() + ": an unusual property note");
        f.check(p.p_filesz, p.p_offset);
        std::string buf(p.p_filesz, '\0');
        f.read(buf.data(), buf.size(), p.p_offset);
        size_t off = 0;
        while (off + 16 <= buf.size()) {
            uint32_t namesz, descsz, type;
            std::memcpy(&namesz, buf.data() + off, 4);
            std::memcpy(&descsz, buf.data() + off + 4, 4);
            std::memcpy(&type, buf.data() + off + 8, 4);
            const size_t desc = off + ((12 + size_t(namesz) + 7) & ~size_t(7));
            if (desc > buf.size() || descsz > buf.size() - desc)
                unsure(f.shown() + ": an unusual property note");
            if (type == NT_GNU_PROPERTY_TYPE_0 && namesz == 4 &&
                std::memcmp(buf.data() + off + 12, "GNU", 4) == 0) {
                size_t q = desc;
                while (q + 8 <= desc + descsz) {
                    uint32_t pr_type, pr_datasz;
                    std::memcpy(&pr_type, buf.data() + q, 4);
                    std::memcpy(&pr_datasz, buf.data() + q + 4, 4);
                    if (pr_type == PROPERTY_X86_ISA_1_NEEDED && pr_datasz >= 4 &&
                        q + 12 <= buf.size()) {
                        uint32_t needed;
                        std::memcpy(&needed, buf.data() + q + 8, 4);
                        if ((needed & facts.isa_levels) != needed)
                            unsure(f.shown() + ": needs an x86-64 level this CPU lacks");
                    }
                    q += 8 + ((pr_datasz + 7u) & ~7u);
                }
            }
            off = desc + ((size_t(descsz) + 7) & ~size_t(7));
        }
    }
}

enum class Verdict { OPENED, PASSED_OVER };

// The loader's checks of a candidate file once open: one of another ELF class or machine is passed
// over and the search goes on; a file the loader would reject with an error ends our search.
Verdict verify(ElfFile &f, const LoaderFacts &facts)
{
    const std::string &shown = f.shown();
    // Too short for an ELF header is the loader's error.
    if (f.st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr)))
        unsure(shown + ": too short for an ELF file");
    f.read(&f.eh, sizeof f.eh, 0);
    const unsigned char *id = f.eh.e_ident;
    if (std::memcmp(id, ELFMAG, SELFMAG) != 0)
        unsure(shown + ": not an ELF file");
    if (id[EI_CLASS] != ELFCLASS64)
        return Verdict::PASSED_OVER;
    if (id[EI_DATA] != ELFDATA2LSB || id[EI_VERSION] != EV_CURRENT ||
        (id[EI_OSABI] != ELFOSABI_SYSV && id[EI_OSABI] != ELFOSABI_GNU) || id[EI_ABIVERSION] != 0 ||
        std::any_of(id + EI_PAD, id + EI_NIDENT, [](unsigned char c) { return c != 0; }) ||
        f.eh.e_version != EV_CURRENT)
        unsure(shown + ": an ELF identification the loader refuses");
    if (f.eh.e_machine != EM_X86_64)
        return Verdict::PASSED_OVER;
    if ((f.eh.e_type != ET_DYN && f.eh.e_type != ET_EXEC) ||
        f.eh.e_phentsize != sizeof(Elf64_Phdr) || f.eh.e_phnum == 0 || f.eh.e_phnum >= PN_XNUM)
        unsure(shown + ": ELF headers the loader refuses");
    f.check(uint64_t(f.eh.e_phnum) * sizeof(Elf64_Phdr), f.eh.e_phoff);
    f.phdrs.resize(f.eh.e_phnum);
    f.read(f.phdrs.data(), f.phdrs.size() * sizeof(Elf64_Phdr), f.eh.e_phoff);
    check_abi_note(f, facts);
    return Verdict::OPENED;
}

// The loader's open of a candidate file: a missing or unreadable file is passed over. `io` is the
// path to open (relative paths already placed in the working directory), `shown` the name the
// loader uses.
std::pair<Verdict, std::unique_ptr<ElfFile>>
open_verify(const std::string &io, const std::string &shown, const LoaderFacts &facts)
{
    int fd = ::open(io.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT || errno == EACCES)
            return {Verdict::PASSED_OVER, nullptr};
        unsure(shown + ": cannot be opened: " + std::strerror(errno));
    }
    Fd owner(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        unsure(shown + ": not a regular file");
    auto f = std::make_unique<ElfFile>(std::move(owner), shown, st);
    const Verdict v = verify(*f, facts);
    return {v, v == Verdict::OPENED ? std::move(f) : nullptr};
}

std::string read_cstring(const std::string &strtab, uint64_t off, const std::string &shown)
{
    if (off >= strtab.size())
        unsure(shown + ": a string lies outside its string table");
    const size_t end = strtab.find('\0', off);
    if (end == std::string::npos)
        unsure(shown + ": an unterminated string");
    return strtab.substr(off, end - off);
}

// Reads what the search needs of an opened file: names, search paths, versions. `main` is the
// program or library given to ldd; every other object is a library the loader maps as one.
Obj read_object(const ElfFile &f, const LoaderFacts &facts, bool main)
{
    const std::string &shown = f.shown();
    const Elf64_Phdr *dynamic = nullptr;
    bool has_load = false;
    for (const Elf64_Phdr &p : f.phdrs) {
        if (p.p_type == PT_LOAD) {
            if (p.p_filesz > p.p_memsz || (p.p_align & (PAGE - 1)) != 0 ||
                ((p.p_vaddr - p.p_offset) & (PAGE - 1)) != 0)
                unsure(shown + ": a loadable segment the loader refuses");
            has_load = true;
        } else if (p.p_type == PT_DYNAMIC && !dynamic)
            dynamic = &p;
        else if (p.p_type == PT_INTERP && main) {
            f.check(p.p_filesz, p.p_offset);
            std::string interp(p.p_filesz, '\0');
            f.read(interp.data(), interp.size(), p.p_offset);
            interp = interp.substr(0, interp.find('\0'));
            if (interp != RTLD)
                unsure(shown + ": names another program interpreter (" + interp + ")");
        }
    }
    if (!has_load || !dynamic || dynamic->p_filesz == 0)
        unsure(shown + ": no loadable segment or no dynamic section");
    if (!main && f.eh.e_type != ET_DYN)
        unsure(shown + ": an executable where a library is needed");
    check_isa_level(f, facts);

    f.check(dynamic->p_filesz, dynamic->p_offset);
    std::vector<Elf64_Dyn> dyn(dynamic->p_filesz / sizeof(Elf64_Dyn));
    f.read(dyn.data(), dyn.size() * sizeof(Elf64_Dyn), dynamic->p_offset);
    std::vector<uint64_t> needed;
    std::optional<uint64_t> strtab_addr, soname, rpath, runpath, verneed, verdef;
    uint64_t strsz = 0;
    bool terminated = false;
    bool pie = false;
    for (const Elf64_Dyn &d : dyn) {
        if (d.d_tag == DT_NULL) {
            terminated = true;
            break;
        }
        switch (d.d_tag) {
        case DT_NEEDED:
            needed.push_back(d.d_un.d_val);
            break;
        case DT_STRTAB:
            strtab_addr = d.d_un.d_ptr;
            break;
        case DT_STRSZ:
            strsz = d.d_un.d_val;
            break;
        case DT_SONAME:
            soname = d.d_un.d_val;
            break;
        case DT_RPATH:
            rpath = d.d_un.d_val;
            break;
        case DT_RUNPATH:
            runpath = d.d_un.d_val;
            break;
        case DT_VERNEED:
            verneed = d.d_un.d_ptr;
            break;
        case DT_VERDEF:
            verdef = d.d_un.d_ptr;
            break;
        case DT_FLAGS_1:
            if (d.d_un.d_val & DF_1_NODEFLIB)
                unsure(shown + ": DF_1_NODEFLIB is set");
            if (!main && (d.d_un.d_val & DF_1_PIE))
                unsure(shown + ": a position-independent executable where a library is needed");
            pie = (d.d_un.d_val & DF_1_PIE) != 0;
            break;
        case DT_AUXILIARY:
        case DT_FILTER:
            unsure(shown + ": a filter object (DT_AUXILIARY / DT_FILTER)");
        case TAG_AUDIT:
        case TAG_DEPAUDIT:
            unsure(shown + ": names audit modules (DT_AUDIT / DT_DEPAUDIT)");
        default:
            break;
        }
    }
    if (!terminated)
        unsure(shown + ": the dynamic section has no end");
    Obj o;
    o.executable = pie || f.eh.e_type == ET_EXEC;
    if (!strtab_addr) {
        if (needed.empty() && !soname && !rpath && !runpath && !verneed && !verdef)
            return o;
        unsure(shown + ": no string table");
    }
    const uint64_t strtab_off = f.offset_of(*strtab_addr, strsz);
    f.check(strsz, strtab_off);
    std::string strtab(strsz, '\0');
    f.read(strtab.data(), strsz, strtab_off);
    for (uint64_t n : needed)
        o.needed.push_back(read_cstring(strtab, n, shown));
    if (soname)
        o.soname = read_cstring(strtab, *soname, shown);
    if (runpath)
        o.runpath = read_cstring(strtab, *runpath, shown);
    else if (rpath) // an object with DT_RUNPATH has its DT_RPATH ignored
        o.rpath = read_cstring(strtab, *rpath, shown);
    for (const std::string &n : o.needed)
        if (n.empty() || n.find('$') != std::string::npos)
            unsure(shown + ": a needed name that is empty or holds a substitution");

    if (verneed) {
        uint64_t at = *verneed;
        for (int guard = 0;; ++guard) {
            if (guard > 10000)
                unsure(shown + ": version records without end");
            auto vn = f.at_vaddr<Elf64_Verneed>(at);
            if (vn.vn_version != 1)
                unsure(shown + ": a version-needed record of an unknown version");
            VerNeed need{read_cstring(strtab, vn.vn_file, shown), {}};
            uint64_t aux_at = at + vn.vn_aux;
            for (int g2 = 0;; ++g2) {
                if (g2 > 10000)
                    unsure(shown + ": version records without end");
                auto aux = f.at_vaddr<Elf64_Vernaux>(aux_at);
                need.versions.push_back({aux.vna_hash, (aux.vna_flags & VER_FLG_WEAK) != 0,
                                         read_cstring(strtab, aux.vna_name, shown)});
                if (aux.vna_next == 0)
                    break;
                aux_at += aux.vna_next;
            }
            o.verneed.push_back(std::move(need));
            if (vn.vn_next == 0)
                break;
            at += vn.vn_next;
        }
    }
    if (verdef) {
        uint64_t at = *verdef;
        for (int guard = 0;; ++guard) {
            if (guard > 10000)
                unsure(shown + ": version records without end");
            auto vd = f.at_vaddr<Elf64_Verdef>(at);
            if (vd.vd_version != 1)
                unsure(shown + ": a version-definition record of an unknown version");
            auto aux = f.at_vaddr<Elf64_Verdaux>(at + vd.vd_aux);
            o.verdef.push_back({vd.vd_hash, read_cstring(strtab, aux.vda_name, shown)});
            if (vd.vd_next == 0)
                break;
            at += vd.vd_next;
        }
    }
    return o;
}

// The loader's own entry: its names and the versions it defines. Read once per process.
const Obj &loader_object(const LoaderFacts &facts)
{
    static std::mutex lock;
    static std::optional<Obj> obj;
    std::lock_guard<std::mutex> g(lock);
    if (!obj) {
        auto [verdict, file] = open_verify(RTLD, RTLD, facts);
        if (verdict != Verdict::OPENED)
            unsure("the loader cannot be read");
        Obj o = read_object(*file, facts, false);
        o.realname = RTLD;
        o.names = {RTLD};
        o.verneed.clear();
        obj = std::move(o);
    }
    return *obj;
}

// A library as the loader's open and mapping see it: passed over, or what read_object gives. The
// same file (device, inode, size, modification and change times) gives the same answer, so each is
// read once per process; only the open is done every time, as the loader does it. A candidate that
// is no regular file (a FIFO, a folder, a device) is passed over, as a candidate of another class
// is: the loader itself would wait on a FIFO for ever, or stop at what it reads there, and a
// package's file must not decide either. The open never waits (O_NONBLOCK).
struct Library {
    Verdict verdict = Verdict::PASSED_OVER;
    std::shared_ptr<const Obj> obj;
    dev_t dev = 0;
    ino_t ino = 0;
};

Library open_library(const std::string &io, const std::string &shown, const LoaderFacts &facts)
{
    using Key = std::tuple<dev_t, ino_t, off_t, time_t, long, time_t, long>;
    static std::mutex lock;
    static std::map<Key, std::pair<Verdict, std::shared_ptr<const Obj>>> known;
    constexpr size_t KNOWN_MAX = 8192;

    int fd = ::open(io.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT || errno == EACCES)
            return {};
        unsure(shown + ": cannot be opened: " + std::strerror(errno));
    }
    Fd owner(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0)
        unsure(shown + ": cannot be read: " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return {};
    const Key key{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
                  st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = known.find(key);
        if (it != known.end())
            return {it->second.first, it->second.second, st.st_dev, st.st_ino};
    }
    ElfFile f(std::move(owner), shown, st);
    Library lib{verify(f, facts), nullptr, st.st_dev, st.st_ino};
    if (lib.verdict == Verdict::OPENED)
        lib.obj = std::make_shared<const Obj>(read_object(f, facts, false));
    std::lock_guard<std::mutex> g(lock);
    if (known.size() >= KNOWN_MAX)
        known.clear();
    known.emplace(key, std::make_pair(lib.verdict, lib.obj));
    return lib;
}

// The loader's $ORIGIN of an object found at `realname`: its folder, made absolute against the
// working directory as getcwd gives it (symbolic links resolved). Nothing when that fails.
std::optional<std::string> origin_of(const std::string &realname, const std::string &cwd_real)
{
    std::string full;
    if (!realname.empty() && realname[0] == '/')
        full = realname;
    else {
        if (cwd_real.empty())
            return std::nullopt;
        full = cwd_real;
        if (full.back() != '/')
            full += '/';
        full += realname;
    }
    size_t slash = full.rfind('/');
    return slash == 0 ? std::string("/") : full.substr(0, slash);
}

// The loader's reading of a dynamic string token at `s` (just after the '$'): the length of the
// token ("ORIGIN" or "{ORIGIN}"), 0 when it is not this one.
size_t is_dst(const std::string &s, size_t at, const char *ref)
{
    bool curly = at < s.size() && s[at] == '{';
    if (curly)
        ++at;
    const size_t len = std::strlen(ref);
    if (s.compare(at, len, ref) != 0)
        return 0;
    const char next = at + len < s.size() ? s[at + len] : '\0';
    if (curly ? next != '}' : (std::isalnum(static_cast<unsigned char>(next)) || next == '_'))
        return 0;
    return curly ? len + 2 : len;
}

// One search-path element with $ORIGIN, $PLATFORM and $LIB replaced; nothing when a token has no
// value (the loader then drops the element).
std::optional<std::string> expand_tokens(const std::string &s, const Obj &o,
                                         const LoaderFacts &facts)
{
    std::string out;
    for (size_t i = 0; i < s.size();) {
        if (s[i] != '$') {
            out += s[i++];
            continue;
        }
        ++i;
        std::optional<std::string> repl;
        size_t len;
        if ((len = is_dst(s, i, "ORIGIN")) != 0)
            repl = o.origin;
        else if ((len = is_dst(s, i, "PLATFORM")) != 0) {
            if (!facts.platform)
                unsure("$PLATFORM that the loader does not name");
            repl = facts.platform;
        }
        else if ((len = is_dst(s, i, "LIB")) != 0) {
            if (!facts.dst_lib)
                unsure("$LIB on a library layout not modelled");
            repl = facts.dst_lib;
        }
        if (repl) {
            out += *repl;
            i += len;
        } else if (len != 0)
            return std::nullopt;
        else
            out += '$';
    }
    return out;
}

// A search path split at `seps`, tokens expanded, each folder ending in one slash (an empty
// element is the working directory, written ""), repeated folders dropped.
std::vector<std::string> decompose(const std::string &path, const char *seps, const Obj &o,
                                   const LoaderFacts &facts)
{
    std::vector<std::string> dirs;
    size_t start = 0;
    for (;;) {
        size_t end = path.find_first_of(seps, start);
        std::string elem =
            path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::optional<std::string> dir = std::string();
        if (!elem.empty()) {
            dir = expand_tokens(elem, o, facts);
            if (dir && !dir->empty()) {
                while (dir->size() > 1 && dir->back() == '/')
                    dir->pop_back();
                if (dir->back() != '/')
                    *dir += '/';
            } else
                dir.reset();
        }
        if (dir && std::find(dirs.begin(), dirs.end(), *dir) == dirs.end())
            dirs.push_back(*dir);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return dirs;
}

class Search {
public:
    Search(const LoaderFacts &facts, std::string cwd, std::shared_ptr<const CacheFile> cache,
           std::vector<std::string> library_path)
        : facts_(facts), cwd_(std::move(cwd)), cache_(std::move(cache)),
          library_path_(std::move(library_path))
    {
    }

    std::string run(const std::string &arg);

private:
    std::string io_path(const std::string &p) const
    {
        if (p.empty() || p[0] == '/' || cwd_.empty())
            return p.empty() ? std::string(".") : p;
        return cwd_ + "/" + p;
    }

    const std::string &cwd_real()
    {
        if (!cwd_real_) {
            char buf[PATH_MAX];
            if (cwd_.empty()) {
                if (!::getcwd(buf, sizeof buf))
                    unsure("the working directory is unknown");
                cwd_real_ = std::string(buf);
            } else {
                if (!::realpath(cwd_.c_str(), buf))
                    unsure("the working directory is unknown");
                cwd_real_ = std::string(buf);
            }
        }
        return *cwd_real_;
    }

    // A folder of a search path must have none of the hardware-capability subdirectories the
    // loader would look into first.
    void check_subdirs(const std::string &dir)
    {
        auto [it, fresh] = checked_dirs_.insert(dir);
        if (!fresh)
            return;
        for (const std::string &sub : facts_.subdirs) {
            struct stat st;
            if (::stat(io_path(dir + sub).c_str(), &st) == 0)
                unsure("the search folder " + dir + " has a hardware-capability subdirectory " +
                       sub);
        }
    }

    struct Found {
        std::string realname;
        Library lib;
    };

    std::optional<Found> open_path(const std::string &name, const std::vector<std::string> &dirs)
    {
        for (const std::string &dir : dirs) {
            check_subdirs(dir);
            std::string candidate = dir + name;
            Library lib = open_library(io_path(candidate), candidate, facts_);
            if (lib.verdict == Verdict::OPENED)
                return Found{candidate, std::move(lib)};
        }
        return std::nullopt;
    }

    const std::vector<std::string> &rpath_dirs(int i)
    {
        Obj &o = objs_[static_cast<size_t>(i)];
        if (!o.rpath_dirs)
            o.rpath_dirs = o.rpath ? decompose(*o.rpath, ":", with_origin(i), facts_)
                                   : std::vector<std::string>();
        return *o.rpath_dirs;
    }

    const std::vector<std::string> &runpath_dirs(int i)
    {
        Obj &o = objs_[static_cast<size_t>(i)];
        if (!o.runpath_dirs)
            o.runpath_dirs = o.runpath ? decompose(*o.runpath, ":", with_origin(i), facts_)
                                       : std::vector<std::string>();
        return *o.runpath_dirs;
    }

    // The object, its $ORIGIN worked out when a path first needs it.
    const Obj &with_origin(int i)
    {
        Obj &o = objs_[static_cast<size_t>(i)];
        if (!o.origin && !o.realname.empty()) {
            if (o.realname[0] == '/')
                o.origin = origin_of(o.realname, "");
            else
                o.origin = origin_of(o.realname, cwd_real());
        }
        return o;
    }

    int map_object(int loader, const std::string &name);
    int add_found(int loader, const std::string &name, Found found);
    void check_versions();

    const LoaderFacts &facts_;
    std::string cwd_;
    std::optional<std::string> cwd_real_;
    std::shared_ptr<const CacheFile> cache_;
    std::vector<std::string> library_path_;
    std::set<std::string> checked_dirs_;
    std::vector<Obj> objs_; // 0: the program, 1: the loader itself, 2: the vdso, then in load order
    std::vector<int> chain_; // the loader's list of loaded objects, in its order
};

constexpr int MAIN = 0;
constexpr int RTLD_OBJ = 1;
constexpr int VDSO_OBJ = 2;

int Search::map_object(int loader, const std::string &name)
{
    // Already loaded under this name, or with this soname?
    for (int i : chain_) {
        Obj &o = objs_[static_cast<size_t>(i)];
        if (o.faked)
            continue;
        if (o.realname == name || std::find(o.names.begin(), o.names.end(), name) != o.names.end())
            return i;
        if (o.soname && *o.soname == name) {
            o.names.push_back(name);
            return i;
        }
    }

    if (name.find('/') != std::string::npos) {
        Library lib = open_library(io_path(name), name, facts_);
        if (lib.verdict == Verdict::OPENED)
            return add_found(loader, name, Found{name, std::move(lib)});
    } else {
        std::optional<Found> found;
        if (!objs_[static_cast<size_t>(loader)].runpath) {
            bool did_main = false;
            for (int l = loader; l != -1 && !found; l = objs_[static_cast<size_t>(l)].loader) {
                if (!rpath_dirs(l).empty()) {
                    found = open_path(name, rpath_dirs(l));
                    did_main |= l == MAIN;
                }
            }
            if (!found && !did_main && !rpath_dirs(MAIN).empty())
                found = open_path(name, rpath_dirs(MAIN));
        }
        if (!found && !library_path_.empty())
            found = open_path(name, library_path_);
        if (!found && !runpath_dirs(loader).empty())
            found = open_path(name, runpath_dirs(loader));
        if (!found && cache_) {
            if (auto cached = cache_lookup(*cache_, name)) {
                Library lib = open_library(io_path(*cached), *cached, facts_);
                if (lib.verdict == Verdict::OPENED)
                    found = Found{*cached, std::move(lib)};
            }
        }
        if (!found)
            found = open_path(name, facts_.system_dirs);
        if (found)
            return add_found(loader, name, std::move(*found));
    }

    // Not found: the loader in trace mode makes a stand-in entry for each request.
    Obj o;
    o.realname = name;
    o.names = {name};
    o.faked = true;
    o.loader = loader;
    objs_.push_back(std::move(o));
    chain_.push_back(static_cast<int>(objs_.size() - 1));
    return chain_.back();
}

int Search::add_found(int loader, const std::string &name, Found found)
{
    const dev_t dev = found.lib.dev;
    const ino_t ino = found.lib.ino;
    if (dev == facts_.rtld_dev && ino == facts_.rtld_ino)
        unsure(found.realname + ": the loader itself found under another name");
    for (int i : chain_) {
        Obj &o = objs_[static_cast<size_t>(i)];
        if (o.has_id && o.dev == dev && o.ino == ino) {
            if (std::find(o.names.begin(), o.names.end(), name) == o.names.end())
                o.names.push_back(name);
            return i;
        }
    }
    // The program given to the loader carries no file identity; it would be loaded a second time.
    struct stat main_st;
    if (::stat(io_path(objs_[MAIN].realname).c_str(), &main_st) == 0 && main_st.st_dev == dev &&
        main_st.st_ino == ino)
        unsure(found.realname + ": the file needs itself under another name");
    Obj o = *found.lib.obj;
    o.realname = found.realname;
    o.names = {name};
    o.has_id = true;
    o.dev = dev;
    o.ino = ino;
    o.loader = loader;
    objs_.push_back(std::move(o));
    chain_.push_back(static_cast<int>(objs_.size() - 1));
    return chain_.back();
}

// The loader checks, before it lists anything, that every needed symbol version is defined; a
// missing one adds a message to the output, which is left to the loader to write.
void Search::check_versions()
{
    for (int i : chain_) {
        const Obj &o = objs_[static_cast<size_t>(i)];
        if (o.faked)
            continue;
        for (const VerNeed &need : o.verneed) {
            const Obj *target = nullptr;
            for (int j : chain_) {
                const Obj &t = objs_[static_cast<size_t>(j)];
                if (t.realname == need.file ||
                    std::find(t.names.begin(), t.names.end(), need.file) != t.names.end()) {
                    target = &t;
                    break;
                }
            }
            if (!target)
                unsure(o.realname + ": needs versions of " + need.file +
                       ", which is not loaded by that name");
            if (target->faked)
                continue;
            if (target == &objs_[VDSO_OBJ])
                unsure(o.realname + ": needs versions of the vdso");
            if (target->verdef.empty())
                continue; // no versions defined: only a verbose loader says something
            for (const VerNeedAux &v : need.versions) {
                const bool defined =
                    std::any_of(target->verdef.begin(), target->verdef.end(), [&](const VerDef &d) {
                        return d.hash == v.hash && d.name == v.name;
                    });
                if (!defined && !v.weak)
                    unsure(o.realname + ": version " + v.name + " of " + need.file + " is missing");
            }
        }
    }
}

std::string Search::run(const std::string &arg)
{
    // The program: what ldd checked already makes it a file the x86-64 loader takes.
    auto [verdict, file] = open_verify(io_path(arg), arg, facts_);
    if (verdict != Verdict::OPENED)
        unsure(arg + ": not a file the x86-64 loader takes");
    Obj main_obj = read_object(*file, facts_, true);
    if (main_obj.needed.empty()) {
        // A library that needs nothing: the loader says so instead of a list. Programs without
        // needs are static programs, left to the loader.
        if (main_obj.executable)
            unsure(arg + ": a static program");
        if (!main_obj.verneed.empty())
            unsure(arg + ": needs symbol versions but no library");
        return "\tstatically linked\n";
    }
    main_obj.realname = arg;
    main_obj.names = {arg};
    objs_.push_back(std::move(main_obj));

    // The loader itself, named after the program's interpreter (the default one).
    objs_.push_back(loader_object(facts_));

    Obj vdso;
    vdso.realname = VDSO_NAME;
    vdso.names = {VDSO_NAME};
    vdso.soname = VDSO_NAME;
    objs_.push_back(std::move(vdso));
    chain_ = {MAIN, RTLD_OBJ, VDSO_OBJ};
    if (::getauxval(AT_SYSINFO_EHDR) == 0)
        unsure("the kernel maps no vdso");

    // Breadth first: each object's needs in order, each new object appended once.
    std::vector<int> searchlist = {MAIN};
    std::set<int> listed = {MAIN};
    for (size_t k = 0; k < searchlist.size(); ++k) {
        const int l = searchlist[k];
        const std::vector<std::string> needed = objs_[static_cast<size_t>(l)].needed;
        for (const std::string &name : needed) {
            const int dep = map_object(l, name);
            if (listed.insert(dep).second)
                searchlist.push_back(dep);
        }
    }

    // The loader's own entry leaves the list and comes back after the object before it in the
    // search order, when something needed it; otherwise it is not listed. Libraries not found have
    // no place in the search order.
    searchlist.erase(std::remove_if(searchlist.begin(), searchlist.end(),
                                    [&](int i) { return objs_[static_cast<size_t>(i)].faked; }),
                     searchlist.end());
    chain_.erase(std::find(chain_.begin(), chain_.end(), RTLD_OBJ));
    auto in_search = std::find(searchlist.begin(), searchlist.end(), RTLD_OBJ);
    if (in_search != searchlist.end()) {
        const int before = *(in_search - 1);
        chain_.insert(std::find(chain_.begin(), chain_.end(), before) + 1, RTLD_OBJ);
    }
    check_versions();

    std::string out;
    for (size_t k = 1; k < chain_.size(); ++k) {
        const Obj &o = objs_[static_cast<size_t>(chain_[k])];
        const std::string &shown = o.names.front();
        if (o.faked)
            out += "\t" + shown + " => not found\n";
        else if (shown == o.realname)
            out += "\t" + shown + " (0x0000000000000000)\n";
        else
            out += "\t" + shown + " => " + o.realname + " (0x0000000000000000)\n";
    }
    return out;
}

} // namespace

LdSearchAnswer native_ld_search(const std::string &arg, const std::string &cwd)
{
    try {
        std::optional<std::string> env_path = library_path_from_environment();
        if (::access(PRELOAD_FILE, F_OK) == 0)
            unsure("/etc/ld.so.preload exists");
        const LoaderFacts &facts = loader_facts();
        std::vector<std::string> library_path;
        if (env_path && !env_path->empty()) {
            if (env_path->find('$') != std::string::npos)
                unsure("LD_LIBRARY_PATH holds a substitution");
            Obj none;
            library_path = decompose(*env_path, ":;", none, facts);
        }
        std::shared_ptr<const CacheFile> cache = facts.uses_cache ? cache_file() : nullptr;
        Search search(facts, cwd, std::move(cache), std::move(library_path));
        return {true, search.run(arg), ""};
    } catch (const Unsure &u) {
        return {false, "", u.why};
    }
}

void set_native_ld_search(bool enabled) { native_enabled = enabled; }

bool native_ld_search_enabled() { return native_enabled; }

} // namespace waypost
