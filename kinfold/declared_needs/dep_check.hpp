// The native side of Kinfold.declared_needs, the static dependency check of one package: the
// content-type rule, the readers of the tools' output (ldd, objdump, dpkg -S, apt-file), unit-file
// settings, the path-standard rules with their fix commands and report, and the walk over a
// package's ELF files. Every tool runs from an argument vector, so package file names never reach
// a shell. No Python: the module's glue hands in the tables and a printer for console lines.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kinfold::declared_needs {

// ---- content types ----

// "lib", "exe" or nothing, from the two MIME types (only their part after the last "/" counts).
// Debian's shared-mime-info calls every *.so / *.so.N "x-sharedlib" by content and by name, and
// has no "x-shared-library" type, so (x-sharedlib, x-sharedlib) is a library as well; without the
// second rule no library of a package would ever be examined.
std::optional<std::string> file_kind(const std::string &content_type, const std::string &fast_type);

// ---- argument vectors ----

// `args` with "--" put before the operand when it begins with "-", so a tool never reads a name
// as one of its options.
std::vector<std::string> with_operand(std::vector<std::string> args, const std::string &operand);

// ---- ldd and objdump ----

// What `objdump -p FILE | grep NEEDED | awk '{print $2}'` prints: the second blank-separated
// field of every objdump line that holds "NEEDED", one per line (an empty line when the field is
// missing). Raw bytes: the caller decides how to decode them. A missing objdump prints nothing,
// like one that fails; `ok` tells the two from a listing that ran. objdump runs within the time
// limit of a command on a package's file, `checkpoint` as in CommandBounds.
struct NeededListing {
    std::string text;
    bool ok = false;      // objdump ran and exited with 0
    std::string time_out; // not empty: the time limit ended objdump, which this says
};
NeededListing objdump_needed_output(const std::string &elf_file,
                                    const std::function<void()> &checkpoint = {});

// The stripped lines of the text above (already checked to be UTF-8).
std::vector<std::string> needed_lines(const std::string &text);

struct ElfDepends {
    std::vector<std::string> libs;      // resolved first-level libraries, normalised, ldd's order
    std::vector<std::string> not_found; // every name ldd could not find, unfiltered
    // The file's needs are known: its DT_NEEDED names were listed, and ldd answered or it needs
    // nothing. False when objdump or ldd could not run or failed on a file that needs libraries.
    bool examined = false;
};

// Reads ldd's standard output (UTF-8 text) for `file`: lines holding "not found" give their first
// word; lines of four words whose first word is a DT_NEEDED name of the file and no base name of a
// package file give their third word, made absolute against the file's folder and normalised.
ElfDepends parse_ldd_output(const std::string &text, const std::string &file,
                            const std::vector<std::string> &needed,
                            const std::set<std::string> &package_names);

// ---- owners ----

// The text before the first ":" of a tool's output (the whole text when it has none).
std::string before_colon(const std::string &text);

// The two candidates `dpkg -S` is asked about, in order: the /usr form, then the plain form.
std::pair<std::string, std::string> owner_candidates(const std::string &so_name);

// ---- unit files ----

// The words after "=" of every Requires, Requisite and BindsTo line (stripped-prefix tests), each
// once, in the order first met; nothing when there are none. A line without "=" adds nothing.
std::optional<std::vector<std::string>> service_dependencies(const std::string &text);

bool is_listed_service(const std::string &path);

// ---- restricted D-Bus names ----

// The printable strings of the file that look like a reversed-domain bus name (org. or com.,
// at least three dot-separated parts of ASCII letters), as strings | grep -E gives them.
std::set<std::string> bus_names_in(const std::string &path);

// ---- path standard ----

struct PathTables {
    std::vector<std::pair<std::string, std::string>> mapping;
    std::vector<std::pair<std::string, std::vector<std::string>>> categories;
};

struct PathVerdict {
    bool violation = false;
    std::string original;
    std::string suggested;
};

PathVerdict check_path(const PathTables &tables, const std::string &path);
std::string classify_path(const PathTables &tables, const std::string &path);
std::string violation_message(const std::string &path, const std::string &suggested);

// Four lines per move (comment, mkdir -p, mv, empty line). Paths that the shell would read
// differently are quoted, and a line break never leaves the comment line.
std::vector<std::string> fix_commands(const std::vector<std::pair<std::string, std::string>> &moves);

struct ReportPackage {
    std::string name; // the key of "packages", or the result's package_name
    long long total_files = 0;
    long long compliant_count = 0;
    long long violation_count = 0;
    std::vector<std::string> messages;
};
struct ReportSummary {
    long long total_packages = 0;
    long long packages_with_violations = 0;
    long long total_files = 0;
    long long total_violations = 0;
    std::vector<std::pair<std::string, long long>> by_category;
};
std::string batch_report(const ReportSummary &summary, const std::vector<ReportPackage> &packages);
std::string package_report(const ReportPackage &package);

// ---- the walk over a package's ELF files ----

// What the walk asks of the outside, so that the module's glue can print through the interpreter
// and tests can stand in for the tools.
struct ElfWalkHooks {
    std::function<void(const std::string &)> print;  // one console line
    std::function<std::optional<std::string>(const std::string &)> owner; // dpkg_S_file
    std::function<std::optional<std::string>(const std::string &)> apt_file; // apt_file_search
    std::function<void()> checkpoint; // while ldd or objdump runs (CommandBounds)
};

struct ElfWalkResult {
    size_t elf_files = 0; // files of the list taken as ELF files ("lib" or "exe")
    size_t examined = 0;  // those whose needs were known (ElfDepends::examined)
    std::vector<std::pair<std::string, std::vector<std::string>>> missing;
    std::vector<std::pair<std::string, std::set<std::string>>> dbus_deb;
    std::vector<std::pair<std::string, std::set<std::string>>> dbus_depends;
    std::vector<std::pair<std::string, std::vector<std::string>>> apt_file;
};

// `get_deb_elf_depend`: a file whose examination fails (unreadable, output that is not UTF-8) is
// skipped with a console line saying why, and the walk goes on.
ElfWalkResult walk_elf_files(const std::vector<std::string> &files,
                             const std::set<std::string> &restricted, const ElfWalkHooks &hooks);

// `get_elf_depends` for one file; throws NotUtf8 when ldd's or objdump's output is not UTF-8.
// When ldd fails or cannot run it prints the failure line and gives two empty lists; a time limit
// that ended ldd or objdump is printed first.
struct NotUtf8 : std::runtime_error {
    NotUtf8(const std::string &what, std::string raw) : std::runtime_error(what), bytes(raw) {}
    std::string bytes; // the output that did not decode
};
ElfDepends elf_depends(const std::string &file, const std::set<std::string> &package_names,
                       const std::function<void(const std::string &)> &print,
                       const std::function<void()> &checkpoint = {});

} // namespace kinfold::declared_needs
