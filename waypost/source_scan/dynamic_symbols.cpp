// The exported dynamic symbols of one file, read in process: the text that
//   nm -C -D --with-symbol-versions -- PATH
// prints (binutils 2.40), rebuilt from the ELF file with libelf and demangled with libiberty's
// cplus_demangle, the demangler nm itself calls (auto style: Rust before C++, so Rust's symbols
// read as nm shows them).
//
// What is modelled: well-formed x86 ELF files (x86-64, x32, i386) with a section table and one
// dynamic symbol table, their version tables, and the names, type letters, order and demangling
// of nm's lines. Everything else goes to nm itself, because nm's answer there is its own and not
// worth rebuilding: files that are not ELF (archives and the other formats BFD reads), ELF files
// of other processors (BFD adds per-processor symbol rules: mapping symbols, function
// descriptors, small-data sections), files without a section table (BFD then rebuilds the symbol
// table from the dynamic segment), and any file that is damaged, truncated or just unusual
// (reserved section indexes, version tables BFD would reject, odd section kinds) — there nm's
// warnings, errors and exit status are the answer the caller logs.
#include "waypost/source_scan/extra_libs.hpp"

#include "waypost/core/libelf_handle.hpp"
#include "waypost/core/unique_fd.hpp"

#include <gelf.h>
#include <libelf.h>
// libiberty's header declares basename() unless told the C library already does.
#define HAVE_DECL_BASENAME 1
#include <libiberty/demangle.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <locale.h>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace waypost::source_scan {

namespace {

// nm's own flags for -C.
constexpr int DEMANGLE_FLAGS = DMGL_PARAMS | DMGL_ANSI;

// A symbol-version entry: the version index and the bit that hides it from default linking.
constexpr unsigned VERSYM_VERSION = 0x7fff;
constexpr unsigned VERSYM_HIDDEN = 0x8000;

// The collation nm sorts by: it takes LC_COLLATE from the environment.
locale_t nm_collation()
{
    static locale_t loc = [] {
        locale_t l = ::newlocale(LC_COLLATE_MASK, "", static_cast<locale_t>(nullptr));
        return l ? l : ::newlocale(LC_COLLATE_MASK, "C", static_cast<locale_t>(nullptr));
    }();
    return loc;
}

// What BFD makes of a section, as far as nm's type letter depends on it.
struct Section {
    Elf64_Word type = SHT_NULL;
    bool usable = false; // a section BFD makes an ordinary section of
    char letter = '?';   // the lower-case letter a symbol defined in it gets
};

bool starts_with(const char *s, const char *prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// BFD's section flags from the header, then bfd_decode_symclass's reading of them (the COFF
// section names first, then code, data, no contents, debugging, read-only contents).
char section_letter(const GElf_Shdr &sh, const char *name)
{
    for (const auto &[prefix, c] : {std::pair{".drectve", 'i'}, {".edata", 'e'}, {".idata", 'i'}, {".pdata", 'p'}})
        if (starts_with(name, prefix))
            return c;
    const bool alloc = sh.sh_flags & SHF_ALLOC;
    const bool contents = sh.sh_type != SHT_NOBITS;
    const bool load = alloc && contents;
    const bool readonly = !(sh.sh_flags & SHF_WRITE);
    const bool code = sh.sh_flags & SHF_EXECINSTR;
    if (code)
        return 't';
    if (load)
        return readonly ? 'r' : 'd';
    if (!contents)
        return 'b';
    if (!alloc && name[0] == '.' &&
        (starts_with(name, ".debug") || starts_with(name, ".gnu.debuglto_.debug_") ||
         starts_with(name, ".gnu.linkonce.wi.") || starts_with(name, ".zdebug") ||
         starts_with(name, ".line") || starts_with(name, ".stab") || std::strcmp(name, ".gdb_index") == 0))
        return 'N';
    if (readonly)
        return 'n';
    return '?';
}

// The section kinds a dynamic symbol of an x86 file is found in; BFD treats the rest (symbol,
// string and relocation tables, groups) in ways of its own.
bool ordinary_kind(Elf64_Word type)
{
    switch (type) {
    case SHT_PROGBITS:
    case SHT_NOBITS:
    case SHT_NOTE:
    case SHT_INIT_ARRAY:
    case SHT_FINI_ARRAY:
    case SHT_PREINIT_ARRAY:
    case SHT_DYNAMIC:
    case SHT_HASH:
    case SHT_GNU_HASH:
    case SHT_X86_64_UNWIND:
        return true;
    default:
        return false;
    }
}

// A section's contents, only when they lie wholly inside the file (so nothing is allocated from a
// size field the file cannot back).
Elf_Data *contents(Elf_Scn *scn, const GElf_Shdr &sh, uint64_t file_size)
{
    if (sh.sh_type == SHT_NOBITS || sh.sh_offset > file_size || sh.sh_size > file_size - sh.sh_offset)
        return nullptr;
    Elf_Data *d = elf_getdata(scn, nullptr);
    if (!d || d->d_size != sh.sh_size || (sh.sh_size && !d->d_buf))
        return nullptr;
    return d;
}

// A name from a string table section, nullptr when the offset is outside it or unterminated.
const char *name_at(const Elf_Data *strtab, uint64_t off)
{
    if (off >= strtab->d_size)
        return nullptr;
    const char *p = static_cast<const char *>(strtab->d_buf) + off;
    return std::memchr(p, '\0', strtab->d_size - off) ? p : nullptr;
}

// BFD's reading of the version tables: definitions by their index, requirements by vna_other.
// False for anything BFD would refuse or read differently (nm is then asked).
struct VersionTables {
    std::map<unsigned, std::string> defined; // index -> defined version name
    bool base_first = false;                 // the definition of index 1 is the file's base version
    size_t cverdefs = 0;                     // the highest definition index
    std::map<unsigned, std::string> needed;  // index -> required version name
};

bool read_verdef(const Elf_Data *d, const Elf_Data *strtab, const GElf_Shdr &sh, VersionTables &v)
{
    size_t off = 0;
    // Each entry takes at least 20 bytes: a count beyond what the section holds is a damaged table.
    if (sh.sh_info == 0 || sh.sh_info > d->d_size / sizeof(Elf64_Verdef))
        return false;
    for (unsigned i = 0; i < sh.sh_info; ++i) {
        GElf_Verdef def;
        GElf_Verdaux aux;
        if (off > d->d_size - sizeof(Elf64_Verdef) ||
            !gelf_getverdef(const_cast<Elf_Data *>(d), static_cast<int>(off), &def) ||
            def.vd_version != VER_DEF_CURRENT || def.vd_cnt == 0 || def.vd_ndx == 0 ||
            (def.vd_ndx & VERSYM_HIDDEN) || def.vd_aux < sizeof(Elf64_Verdef) ||
            def.vd_aux > d->d_size - off ||
            !gelf_getverdaux(const_cast<Elf_Data *>(d), static_cast<int>(off + def.vd_aux), &aux))
            return false;
        const char *n = name_at(strtab, aux.vda_name);
        if (!n)
            return false;
        v.defined[def.vd_ndx] = n;
        v.cverdefs = std::max<size_t>(v.cverdefs, def.vd_ndx);
        if (def.vd_ndx == 1)
            v.base_first = def.vd_flags == VER_FLG_BASE;
        if (i + 1 == sh.sh_info)
            return true;
        if (def.vd_next < sizeof(Elf64_Verdef) || def.vd_next > d->d_size - off)
            return false;
        off += def.vd_next;
    }
    return true;
}

bool read_verneed(const Elf_Data *d, const Elf_Data *strtab, const GElf_Shdr &sh, VersionTables &v)
{
    size_t off = 0;
    if (sh.sh_info == 0 || sh.sh_info > d->d_size / sizeof(Elf64_Verneed))
        return false;
    for (unsigned i = 0; i < sh.sh_info; ++i) {
        GElf_Verneed need;
        if (off > d->d_size - sizeof(Elf64_Verneed) ||
            !gelf_getverneed(const_cast<Elf_Data *>(d), static_cast<int>(off), &need) ||
            need.vn_version != VER_NEED_CURRENT || !name_at(strtab, need.vn_file) ||
            need.vn_cnt > d->d_size / sizeof(Elf64_Vernaux))
            return false;
        size_t aoff = off + need.vn_aux;
        // Each file's entries are searched in turn and a later file's match replaces an earlier
        // one; inside one file the first match counts.
        std::set<unsigned> seen;
        for (unsigned j = 0; j < need.vn_cnt; ++j) {
            GElf_Vernaux aux;
            if (aoff < off || aoff > d->d_size - sizeof(Elf64_Vernaux) ||
                !gelf_getvernaux(const_cast<Elf_Data *>(d), static_cast<int>(aoff), &aux))
                return false;
            const char *n = name_at(strtab, aux.vna_name);
            if (!n)
                return false;
            if (seen.insert(aux.vna_other).second)
                v.needed[aux.vna_other] = n;
            if (j + 1 == need.vn_cnt)
                break;
            if (aux.vna_next < sizeof(Elf64_Vernaux))
                return false;
            aoff += aux.vna_next;
        }
        if (i + 1 == sh.sh_info)
            break;
        if (need.vn_next < sizeof(Elf64_Verneed) || need.vn_next > d->d_size - off)
            return false;
        off += need.vn_next;
    }
    return true;
}

// One line of nm's listing, with the name it is sorted by.
struct Line {
    std::string sort_name; // the symbol's own name, before demangling and without its version
    std::string text;
};

// bfd_demangle: leading dots and dollars and everything from the first "@" on are kept aside,
// the rest demangled; a name the demangler refuses stays as it is.
std::string demangled(const std::string &name)
{
    size_t start = 0;
    while (start < name.size() && (name[start] == '.' || name[start] == '$'))
        ++start;
    size_t at = name.find('@', start);
    std::string core = name.substr(start, at == std::string::npos ? std::string::npos : at - start);
    std::unique_ptr<char, decltype(&std::free)> res(cplus_demangle(core.c_str(), DEMANGLE_FLAGS), &std::free);
    if (!res)
        return name;
    std::string out = name.substr(0, start);
    out += res.get();
    if (at != std::string::npos)
        out.append(name, at, std::string::npos);
    return out;
}

std::string value_column(uint64_t v, int width)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llx", width, static_cast<unsigned long long>(v));
    return buf;
}

} // namespace

std::optional<std::string> native_nm_output(const std::string &path)
{
    if (!elf::libelf_ready())
        return std::nullopt;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    const auto file_size = static_cast<uint64_t>(st.st_size);
    unsigned char ident[EI_NIDENT];
    if (::pread(fd.get(), ident, sizeof ident, 0) != static_cast<ssize_t>(sizeof ident) ||
        std::memcmp(ident, ELFMAG, SELFMAG) != 0 ||
        (ident[EI_CLASS] != ELFCLASS32 && ident[EI_CLASS] != ELFCLASS64) || ident[EI_DATA] != ELFDATA2LSB)
        return std::nullopt;
    elf::ElfPtr e(elf_begin(fd.get(), ELF_C_READ, nullptr));
    GElf_Ehdr eh;
    if (!e || elf_kind(e.get()) != ELF_K_ELF || !gelf_getehdr(e.get(), &eh) ||
        (eh.e_machine != EM_X86_64 && eh.e_machine != EM_386))
        return std::nullopt;
    size_t shnum = 0, shstrndx = 0;
    if (elf_getshdrnum(e.get(), &shnum) != 0 || shnum == 0 || eh.e_shoff == 0 || eh.e_shoff > file_size ||
        shnum > (file_size - eh.e_shoff) / std::max<uint64_t>(eh.e_shentsize, 1) ||
        elf_getshdrstrndx(e.get(), &shstrndx) != 0 || shstrndx == 0 || shstrndx >= shnum)
        return std::nullopt;

    std::vector<Section> sections(shnum);
    Elf_Scn *dynsym = nullptr, *versym = nullptr, *verdef = nullptr, *verneed = nullptr;
    GElf_Shdr dynsym_sh{}, versym_sh{}, verdef_sh{}, verneed_sh{};
    bool has_dynamic_segment = false;
    {
        size_t phnum = 0;
        if (elf_getphdrnum(e.get(), &phnum) != 0 || eh.e_phoff > file_size ||
            phnum > (file_size - eh.e_phoff) / std::max<uint64_t>(eh.e_phentsize, 1))
            return std::nullopt;
        for (size_t i = 0; i < phnum; ++i) {
            GElf_Phdr ph;
            if (!gelf_getphdr(e.get(), static_cast<int>(i), &ph))
                return std::nullopt;
            has_dynamic_segment |= ph.p_type == PT_DYNAMIC;
        }
    }
    for (size_t i = 1; i < shnum; ++i) {
        Elf_Scn *scn = elf_getscn(e.get(), i);
        GElf_Shdr sh;
        if (!scn || !gelf_getshdr(scn, &sh))
            return std::nullopt;
        const char *name = elf_strptr(e.get(), shstrndx, sh.sh_name);
        if (!name)
            return std::nullopt;
        sections[i].type = sh.sh_type;
        sections[i].usable = ordinary_kind(sh.sh_type);
        sections[i].letter = section_letter(sh, name);
        auto take = [&](Elf_Scn *&slot, GElf_Shdr &slot_sh) {
            if (slot)
                return false; // BFD reads only one of each
            slot = scn;
            slot_sh = sh;
            return true;
        };
        if ((sh.sh_type == SHT_DYNSYM && !take(dynsym, dynsym_sh)) ||
            (sh.sh_type == SHT_GNU_versym && !take(versym, versym_sh)) ||
            (sh.sh_type == SHT_GNU_verdef && !take(verdef, verdef_sh)) ||
            (sh.sh_type == SHT_GNU_verneed && !take(verneed, verneed_sh)))
            return std::nullopt;
    }
    if (!dynsym) {
        // Without a dynamic symbol table nm says "no symbols" and lists nothing; with a dynamic
        // segment it looks for the symbols through that instead.
        if (has_dynamic_segment)
            return std::nullopt;
        return std::string();
    }
    const size_t entsize = ident[EI_CLASS] == ELFCLASS64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
    if (dynsym_sh.sh_entsize != entsize || dynsym_sh.sh_size % entsize != 0 || dynsym_sh.sh_link == 0 ||
        dynsym_sh.sh_link >= shnum || sections[dynsym_sh.sh_link].type != SHT_STRTAB)
        return std::nullopt;
    auto section_data = [&](size_t index, GElf_Shdr &sh) -> Elf_Data * {
        Elf_Scn *scn = elf_getscn(e.get(), index);
        if (!scn || !gelf_getshdr(scn, &sh))
            return nullptr;
        return contents(scn, sh, file_size);
    };
    GElf_Shdr strtab_sh;
    Elf_Data *syms = contents(dynsym, dynsym_sh, file_size);
    Elf_Data *strtab = section_data(dynsym_sh.sh_link, strtab_sh);
    if (!syms || !strtab)
        return std::nullopt;
    const size_t count = dynsym_sh.sh_size / entsize;

    // Versions count only with the symbol-version table and at least one of the two others.
    VersionTables versions;
    Elf_Data *versym_data = nullptr;
    if (versym && (verdef || verneed)) {
        versym_data = contents(versym, versym_sh, file_size);
        if (!versym_data || versym_sh.sh_size != count * sizeof(Elf64_Versym))
            return std::nullopt;
        for (auto [scn, sh] : {std::pair{verdef, &verdef_sh}, {verneed, &verneed_sh}}) {
            if (!scn)
                continue;
            GElf_Shdr link_sh;
            Elf_Data *d = contents(scn, *sh, file_size);
            Elf_Data *names = sh->sh_link && sh->sh_link < shnum ? section_data(sh->sh_link, link_sh) : nullptr;
            if (!d || !names || link_sh.sh_type != SHT_STRTAB ||
                !(scn == verdef ? read_verdef(d, names, *sh, versions) : read_verneed(d, names, *sh, versions)))
                return std::nullopt;
        }
    }

    const int width = ident[EI_CLASS] == ELFCLASS64 ? 16 : 8;
    std::vector<Line> lines;
    lines.reserve(count);
    for (size_t i = 1; i < count; ++i) {
        GElf_Sym sym;
        if (!gelf_getsym(syms, static_cast<int>(i), &sym))
            return std::nullopt;
        const char *raw = name_at(strtab, sym.st_name);
        if (!raw)
            return std::nullopt;
        const unsigned type = GELF_ST_TYPE(sym.st_info), bind = GELF_ST_BIND(sym.st_info);
        // Section and file symbols are debugging symbols to nm, left out of its listing.
        if (type == STT_SECTION || type == STT_FILE)
            continue;
        const uint16_t shndx = sym.st_shndx;
        // Undefined symbols print without a value and never reach the listing.
        if (shndx == SHN_UNDEF)
            continue;
        char letter;
        if (shndx == SHN_COMMON) {
            letter = 'C';
        } else if (shndx != SHN_ABS && (shndx >= SHN_LORESERVE || shndx >= shnum || !sections[shndx].usable)) {
            return std::nullopt;
        } else if (type == STT_GNU_IFUNC) {
            letter = 'i';
        } else if (bind == STB_WEAK) {
            letter = type == STT_OBJECT ? 'V' : 'W';
        } else if (bind == STB_GNU_UNIQUE) {
            letter = 'u';
        } else if (bind != STB_GLOBAL && bind != STB_LOCAL) {
            letter = '?';
        } else {
            letter = shndx == SHN_ABS ? 'a' : sections[shndx].letter;
            if (bind == STB_GLOBAL && letter >= 'a' && letter <= 'z')
                letter = static_cast<char>(letter - 'a' + 'A');
        }
        Line l;
        l.sort_name = raw;
        std::string name = raw;
        if (versym_data) {
            GElf_Versym vs;
            if (!gelf_getversym(versym_data, static_cast<int>(i), &vs))
                return std::nullopt;
            bool hidden = vs & VERSYM_HIDDEN;
            const unsigned ndx = vs & VERSYM_VERSION;
            const char *version = "";
            if (ndx == 0 || (ndx == 1 && (ndx > versions.cverdefs || versions.base_first))) {
                version = "";
            } else if (ndx <= versions.cverdefs) {
                // A definition index without a definition: BFD's table has a hole there.
                auto it = versions.defined.find(ndx);
                if (it == versions.defined.end())
                    return std::nullopt;
                if (it->second != name)
                    version = it->second.c_str();
            } else {
                auto it = versions.needed.find(ndx);
                if (it == versions.needed.end())
                    return std::nullopt; // nm would print "<corrupt>"
                version = it->second.c_str();
                hidden = true;
            }
            if (*version) {
                name += hidden ? "@" : "@@";
                name += version;
            }
        }
        l.text = value_column(sym.st_value, width);
        l.text += ' ';
        l.text += letter;
        l.text += ' ';
        l.text += name.empty() ? name : demangled(name);
        lines.push_back(std::move(l));
    }
    // nm's order: by the name without its version, in the environment's collation, empty names
    // first; names that compare equal (one symbol in several versions) keep the table's order,
    // as the C library's merge sort under nm's qsort keeps them.
    locale_t loc = nm_collation();
    std::stable_sort(lines.begin(), lines.end(), [loc](const Line &a, const Line &b) {
        if (a.sort_name.empty() || b.sort_name.empty())
            return a.sort_name.empty() && !b.sort_name.empty();
        return ::strcoll_l(a.sort_name.c_str(), b.sort_name.c_str(), loc) < 0;
    });
    std::string out;
    for (const auto &l : lines) {
        out += l.text;
        out += '\n';
    }
    return out;
}

} // namespace waypost::source_scan
