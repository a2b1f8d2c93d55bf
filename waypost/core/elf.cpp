// ELF facts read in-process with elfutils' libelf, in the text forms the result tables store.
//
// Symbol lines: nm -D prints a provided symbol of a default version as "name@@VER", a hidden one as
// "name@VER", and a required one as "name@VER". We write "name@VER" on both sides, so that a
// required line equals the provided line that satisfies it; unversioned symbols are the bare name.
// Weak undefined symbols (nm's "w"/"v") are left out of the required list: nothing has to provide
// them (the loader leaves them null), and listing them would flag every gcc-built program.
#include "waypost/core/elf.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/libelf_handle.hpp"
#include "waypost/core/regular_file.hpp"
#include "waypost/core/text.hpp"

#include <functional>
#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace waypost::elf {

namespace {

// A package file opened for reading. Opening never blocks (a FIFO put where a file was listed
// would wait for a writer for ever), and anything but a regular file is refused on the open
// descriptor itself, so a file swapped after a check cannot slip through.
class Fd {
public:
    explicit Fd(const std::string &path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY))
    {
        if (fd_ < 0)
            throw_os_error("cannot open", path);
        struct stat st;
        if (::fstat(fd_, &st) != 0) {
            int err = errno;
            ::close(fd_);
            errno = err;
            throw_os_error("cannot stat", path);
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(fd_);
            throw OsError(EINVAL, path, "not a regular file: " + path);
        }
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { ::close(fd_); }
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void throw_elf(const std::string &path)
{
    throw ElfError("cannot read ELF file " + path + ": " + elf_errmsg(-1));
}

void init_libelf()
{
    if (!libelf_ready())
        throw ElfError(std::string("libelf initialisation failed: ") + elf_errmsg(-1));
}

bool has_elf_magic(int fd)
{
    unsigned char magic[4];
    ssize_t n = ::pread(fd, magic, sizeof magic, 0);
    return n == 4 && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

// Version names by symbol-version index, from .gnu.version_d (definitions) and .gnu.version_r
// (requirements). Index 0 (local) and 1 (global) carry no version.
struct Versions {
    Elf_Data *versym = nullptr;
    std::map<unsigned, std::string> names;
};

void read_verdef(Elf *e, Elf_Scn *scn, const GElf_Shdr &sh, Versions &v)
{
    Elf_Data *data = elf_getdata(scn, nullptr);
    if (!data)
        return;
    size_t off = 0;
    for (unsigned i = 0; i < sh.sh_info; ++i) {
        GElf_Verdef def;
        if (!gelf_getverdef(data, static_cast<int>(off), &def))
            return;
        GElf_Verdaux aux;
        if (def.vd_cnt > 0 && gelf_getverdaux(data, static_cast<int>(off + def.vd_aux), &aux)) {
            if (const char *n = elf_strptr(e, sh.sh_link, aux.vda_name))
                v.names[def.vd_ndx] = n;
        }
        if (def.vd_next == 0)
            return;
        off += def.vd_next;
    }
}

void read_verneed(Elf *e, Elf_Scn *scn, const GElf_Shdr &sh, Versions &v)
{
    Elf_Data *data = elf_getdata(scn, nullptr);
    if (!data)
        return;
    size_t off = 0;
    for (unsigned i = 0; i < sh.sh_info; ++i) {
        GElf_Verneed need;
        if (!gelf_getverneed(data, static_cast<int>(off), &need))
            return;
        size_t aoff = off + need.vn_aux;
        for (unsigned j = 0; j < need.vn_cnt; ++j) {
            GElf_Vernaux aux;
            if (!gelf_getvernaux(data, static_cast<int>(aoff), &aux))
                break;
            if (const char *n = elf_strptr(e, sh.sh_link, aux.vna_name))
                v.names[aux.vna_other] = n;
            if (aux.vna_next == 0)
                break;
            aoff += aux.vna_next;
        }
        if (need.vn_next == 0)
            return;
        off += need.vn_next;
    }
}

} // namespace

ElfFacts read_elf(const std::string &path, unsigned want)
{
    init_libelf();
    Fd fd(path);
    ElfFacts facts;
    if (!has_elf_magic(fd.get()))
        return facts;
    // ELF_C_READ (not _MMAP): a file truncated by someone else while we read it must give a libelf
    // error, not a SIGBUS.
    ElfPtr e(elf_begin(fd.get(), ELF_C_READ, nullptr));
    if (!e || elf_kind(e.get()) != ELF_K_ELF)
        throw_elf(path);
    GElf_Ehdr eh;
    if (!gelf_getehdr(e.get(), &eh))
        throw_elf(path);
    // A file cut short (a copy in progress, a damaged download) may still have a readable header
    // while its section table lies past the end; libelf then just sees no sections.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        throw_os_error("cannot stat", path);
    size_t shnum = 0;
    if (elf_getshdrnum(e.get(), &shnum) != 0)
        throw_elf(path);
    auto size = static_cast<uint64_t>(st.st_size);
    if (eh.e_shoff > size || shnum * uint64_t(eh.e_shentsize) > size - eh.e_shoff ||
        eh.e_phoff > size || uint64_t(eh.e_phnum) * eh.e_phentsize > size - eh.e_phoff)
        throw ElfError("cannot read ELF file " + path + ": the file is truncated");
    facts.is_elf = true;

    bool has_interp = false;
    size_t phnum = 0;
    if (elf_getphdrnum(e.get(), &phnum) == 0) {
        for (size_t i = 0; i < phnum; ++i) {
            GElf_Phdr ph;
            if (gelf_getphdr(e.get(), static_cast<int>(i), &ph) && ph.p_type == PT_INTERP)
                has_interp = true;
        }
    }

    bool pie_flag = false;
    bool has_soname = false;
    Elf_Scn *dynsym = nullptr;
    GElf_Shdr dynsym_sh{};
    Versions versions;
    for (Elf_Scn *scn = elf_nextscn(e.get(), nullptr); scn; scn = elf_nextscn(e.get(), scn)) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh))
            throw_elf(path);
        switch (sh.sh_type) {
        case SHT_DYNAMIC: {
            Elf_Data *data = elf_getdata(scn, nullptr);
            if (!data)
                throw_elf(path);
            size_t n = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
            for (size_t i = 0; i < n; ++i) {
                GElf_Dyn dyn;
                if (!gelf_getdyn(data, static_cast<int>(i), &dyn) || dyn.d_tag == DT_NULL)
                    break;
                if (dyn.d_tag == DT_FLAGS_1 && (dyn.d_un.d_val & DF_1_PIE))
                    pie_flag = true;
                if (dyn.d_tag != DT_NEEDED && dyn.d_tag != DT_SONAME)
                    continue;
                const char *s = elf_strptr(e.get(), sh.sh_link, dyn.d_un.d_val);
                if (!s)
                    continue;
                if (dyn.d_tag == DT_NEEDED) {
                    if (want & NEEDED)
                        facts.needed.push_back(backslash_escape_invalid_utf8(s));
                } else {
                    has_soname = true;
                    if (want & SONAME)
                        facts.soname = backslash_escape_invalid_utf8(s);
                }
            }
            break;
        }
        case SHT_DYNSYM:
            dynsym = scn;
            dynsym_sh = sh;
            break;
        case SHT_GNU_versym:
            versions.versym = elf_getdata(scn, nullptr);
            break;
        case SHT_GNU_verdef:
            if (want & (REQUIRED | PROVIDED))
                read_verdef(e.get(), scn, sh, versions);
            break;
        case SHT_GNU_verneed:
            if (want & (REQUIRED | PROVIDED))
                read_verneed(e.get(), scn, sh, versions);
            break;
        default:
            break;
        }
    }

    // A PIE executable is ET_DYN like a library. DF_1_PIE marks it (static-pie included); older
    // linkers did not set the flag, so an ET_DYN with an interpreter and no SONAME counts too.
    // libc.so.6 has an interpreter but also a SONAME and no DF_1_PIE: a library.
    if (eh.e_type == ET_EXEC)
        facts.type = "exe";
    else if (eh.e_type == ET_DYN)
        facts.type = (pie_flag || (has_interp && !has_soname)) ? "exe" : "lib";
    else if (eh.e_type == ET_REL)
        facts.type = "rel";
    else if (eh.e_type == ET_CORE)
        facts.type = "core";
    else
        facts.type = "other";

    if (dynsym && (want & (REQUIRED | PROVIDED))) {
        Elf_Data *data = elf_getdata(dynsym, nullptr);
        if (!data)
            throw_elf(path);
        size_t n = dynsym_sh.sh_entsize ? dynsym_sh.sh_size / dynsym_sh.sh_entsize : 0;
        std::vector<std::string> req, prov;
        for (size_t i = 1; i < n; ++i) {
            GElf_Sym sym;
            if (!gelf_getsym(data, static_cast<int>(i), &sym))
                throw_elf(path);
            const char *name = elf_strptr(e.get(), dynsym_sh.sh_link, sym.st_name);
            if (!name || !*name)
                continue;
            bool undefined = sym.st_shndx == SHN_UNDEF;
            if (undefined && GELF_ST_BIND(sym.st_info) == STB_WEAK)
                continue;
            if (undefined ? !(want & REQUIRED) : !(want & PROVIDED))
                continue;
            std::string line = name;
            if (versions.versym) {
                GElf_Versym vs;
                if (gelf_getversym(versions.versym, static_cast<int>(i), &vs)) {
                    unsigned ndx = vs & 0x7fff;
                    auto it = versions.names.find(ndx);
                    // A version's own marker symbol (named like the version) stays bare, as in nm.
                    if (ndx > 1 && it != versions.names.end() && it->second != line)
                        line += "@" + it->second;
                }
            }
            (undefined ? req : prov).push_back(std::move(line));
        }
        // One line per symbol in byte order, like nm's listing in the C locale.
        for (auto *v : {&req, &prov}) {
            std::sort(v->begin(), v->end());
            v->erase(std::unique(v->begin(), v->end()), v->end());
        }
        // A package chooses its own symbol names, bytes that are not UTF-8 included; they are
        // written in one text form (Python's backslash escapes), the same on both sides.
        auto join = [](const std::vector<std::string> &v) {
            std::string out;
            for (const auto &s : v) {
                if (!out.empty())
                    out += '\n';
                out += backslash_escape_invalid_utf8(s);
            }
            return out;
        };
        facts.required = join(req);
        facts.provided = join(prov);
    }
    return facts;
}

std::vector<std::string> loader_needed(const std::string &path)
{
    init_libelf();
    Fd fd(path);
    std::vector<std::string> out;
    if (!has_elf_magic(fd.get()))
        return out;
    ElfPtr e(elf_begin(fd.get(), ELF_C_READ, nullptr));
    if (!e || elf_kind(e.get()) != ELF_K_ELF)
        throw_elf(path);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        throw_os_error("cannot stat", path);
    const auto size = static_cast<uint64_t>(st.st_size);
    size_t phnum = 0;
    if (elf_getphdrnum(e.get(), &phnum) != 0)
        throw_elf(path);
    std::vector<GElf_Phdr> loads;
    GElf_Phdr dynamic{};
    bool has_dynamic = false;
    for (size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(e.get(), static_cast<int>(i), &ph))
            throw_elf(path);
        if (ph.p_type == PT_LOAD)
            loads.push_back(ph);
        else if (ph.p_type == PT_DYNAMIC && !has_dynamic) {
            dynamic = ph;
            has_dynamic = true;
        }
    }
    if (!has_dynamic)
        return out;
    if (dynamic.p_offset > size || dynamic.p_filesz > size - dynamic.p_offset)
        throw ElfError("cannot read ELF file " + path + ": the file is truncated");
    Elf_Data *dyn = elf_getdata_rawchunk(e.get(), static_cast<int64_t>(dynamic.p_offset),
                                         dynamic.p_filesz, ELF_T_DYN);
    if (!dyn)
        throw_elf(path);
    std::vector<uint64_t> names;
    uint64_t strtab = 0, strsz = 0;
    bool has_strtab = false;
    for (int i = 0;; ++i) {
        GElf_Dyn d;
        if (!gelf_getdyn(dyn, i, &d) || d.d_tag == DT_NULL)
            break;
        if (d.d_tag == DT_NEEDED)
            names.push_back(d.d_un.d_val);
        else if (d.d_tag == DT_STRTAB) {
            strtab = d.d_un.d_ptr;
            has_strtab = true;
        } else if (d.d_tag == DT_STRSZ)
            strsz = d.d_un.d_val;
    }
    if (names.empty() || !has_strtab)
        return out;
    // The loader finds the string table by its address: the file offset is that of the loadable
    // segment holding it.
    uint64_t stroff = 0;
    bool mapped = false;
    for (const auto &ph : loads) {
        if (strtab >= ph.p_vaddr && strtab - ph.p_vaddr < ph.p_filesz) {
            stroff = ph.p_offset + (strtab - ph.p_vaddr);
            strsz = std::min<uint64_t>(strsz, ph.p_filesz - (strtab - ph.p_vaddr));
            mapped = true;
            break;
        }
    }
    if (!mapped || stroff > size || strsz > size - stroff)
        throw ElfError("cannot read ELF file " + path + ": the string table lies outside the file");
    Elf_Data *str = elf_getdata_rawchunk(e.get(), static_cast<int64_t>(stroff), strsz, ELF_T_BYTE);
    if (!str)
        throw_elf(path);
    const char *base = static_cast<const char *>(str->d_buf);
    for (uint64_t off : names) {
        if (off >= strsz)
            continue;
        const char *p = base + off;
        out.push_back(backslash_escape_invalid_utf8(std::string(p, ::strnlen(p, strsz - off))));
    }
    return out;
}

void for_each_printable_string(const std::string &path,
                               const std::function<void(std::string_view)> &visit)
{
    // binutils 2.40's `strings` scans the whole file by default: runs of at least 4 characters
    // that are printable ASCII or a tab, cut at any other byte. A run within one read is handed
    // on as it lies in the buffer; only one that spans reads is gathered in `run`. The file is read
    // through the regular-file reader, so a FIFO or a device is refused rather than waited on.
    std::string run;
    regular_file::stream(path, [&](std::string_view chunk) {
        const char *buf = chunk.data();
        size_t n = chunk.size();
        size_t start = 0;
        for (size_t i = 0; i < n; ++i) {
            unsigned char c = static_cast<unsigned char>(buf[i]);
            if ((c >= 0x20 && c < 0x7f) || c == '\t')
                continue;
            if (run.empty()) {
                if (i - start >= 4)
                    visit(std::string_view(buf + start, i - start));
            } else {
                run.append(buf + start, i - start);
                if (run.size() >= 4)
                    visit(run);
                run.clear();
            }
            start = i + 1;
        }
        run.append(buf + start, n - start);
    });
    if (run.size() >= 4)
        visit(run);
}

std::vector<std::string> printable_strings(const std::string &path)
{
    std::vector<std::string> out;
    for_each_printable_string(path, [&](std::string_view s) { out.emplace_back(s); });
    return out;
}

std::string md5_hex(const std::string &path) { return regular_file::md5_hex(path); }

} // namespace waypost::elf
