// The library comparers' own work, without Python: reading the ELF collector's rows, the symbol
// and dependency sets, the self-inclusion texts, the system-library path rules and the
// maintainer-script scan. Everything a comparer asks of the outside (the result database, the
// check base's file questions, the logger, the finding list and sets, Python's set text) goes
// through VerdictHost, which the linkage_verdict module implements on the Python comparer and the
// tests implement on tables.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace waypost::linkage_verdict {

// One column value as a comparer reads it: text, or nothing for NULL.
using Value = std::optional<std::string>;
using Row = std::vector<Value>;
using Rows = std::vector<Row>;
// Package name -> its file paths, in mapping order.
using PackageFiles = std::vector<std::pair<std::string, std::vector<std::string>>>;

class VerdictHost {
public:
    virtual ~VerdictHost() = default;

    // The handle's select_all on the result database (rows in the statement's column order).
    virtual Rows select_all(const std::string &sql) = 0;

    virtual void log_info(const std::string &text) = 0;
    virtual void log_error(const std::string &text) = 0;

    // One finding: the status_record (label built from the package when it is appended) and the
    // two finding sets. Each may throw what the Python side raises (a package without display
    // name).
    virtual void append_status(const std::string &package, const std::string &problem,
                               const std::string &detail) = 0;
    virtual void add_return(const std::string &package) = 0;
    virtual void add_unfix(const std::string &package) = 0; // adds the package's display name

    // File questions: existence on the file system (a dangling link counts as missing), and the
    // check base's md5, ELF test and ldd answer (`package` null: asked without a package).
    virtual bool exists(const std::string &path) = 0;
    virtual std::string md5(const std::string &path) = 0;
    virtual bool is_elf(const std::string &path) = 0;
    virtual std::optional<std::vector<std::string>> ldd(const std::string &path,
                                                        const std::string *package) = 0;
    // The check base's get_nm_provide_res: the symbols the file exports, one per line.
    virtual std::string provided_symbols(const std::string &path) = 0;

    // The text Python prints for the set of these texts ("{'a', 'b'}").
    virtual std::string set_text(const std::vector<std::string> &items) = 0;

    // The text of an error that a guarded unit of work may log and go past, or none when the
    // error must end the work (an interrupt, an error the host does not know).
    virtual std::optional<std::string> recoverable(const std::exception &e) = 0;
};

// Python's unpacking of a row into exactly `n` values (ValueError text when it does not fit).
void expect_values(const Row &row, size_t n);

// The lines of a text as Python's splitlines gives them ("" gives none, a final break no extra).
std::vector<std::string> lines_of(std::string_view text);

// The text after the last "/" (the whole text when it has none).
std::string_view file_name(std::string_view path);

// ---- self-inclusion -------------------------------------------------------------------------

// The rows of ELFINFO executables with their self-inclusion text, for sys_lib_in_deb: (package,
// text) for every non-empty text, in row order.
std::vector<std::pair<std::string, std::string>> self_include_texts(VerdictHost &host);

// One recorded self-inclusion: the system library, the file standing for it in the package and that
// file's MD5 at collection time.
struct SelfInclude {
    std::string sys_lib;
    std::string deb_lib;
    std::string md5;
};

// Reads the records of one self-inclusion text. Each line holds "SYS DEB MD5"; a path holding
// blanks is recovered when exactly one way of cutting the line gives two absolute paths and an
// MD5. Lines that cannot be read that way are returned in `unreadable`.
std::vector<SelfInclude> parse_self_include(std::string_view text,
                                            std::vector<std::string> &unreadable);

// The database variant's check over sys_lib_in_deb (package -> its texts).
void compare_self_include(VerdictHost &host,
                          const std::vector<std::pair<std::string, std::vector<std::string>>> &texts);

// The no-database variant over the packages' files.
void no_db_self_include(VerdictHost &host, const PackageFiles &packages,
                        const std::vector<std::string> &ignore_lib);

// ---- pre-upgrade link check -----------------------------------------------------------------

// Receives the counts of each executable as it is judged (required symbols, system libraries).
class CountSink {
public:
    virtual ~CountSink() = default;
    virtual void add(size_t required, size_t system_libraries) = 0;
};

// A required symbol counts as provided when a recorded library ("so" row) of any checked package
// or one of the executable's system libraries exports it. Libraries that get no row (one that
// needs no other library, one under /usr/share, one of a package that is not checked) are only
// looked at for an executable that would otherwise be reported: the libraries of its recorded
// ldd answer that have no row are read now and their exported symbols count as provided too.
void compare_preupgrade_ldd_res(VerdictHost &host, CountSink &counts);

// ---- lost and changed libraries -------------------------------------------------------------

void compare_ldd_res(VerdictHost &host);

// Libraries the symbol database marks as removed from one source package at one version.
class RemovedLibraries {
public:
    virtual ~RemovedLibraries() = default;
    // The pairs of name_version, in mapping order.
    virtual std::vector<std::pair<std::string, std::string>> sources() = 0;
    // The first value of each row the symbol database gives for the pair (none for NULL).
    virtual std::vector<Value> removed(const std::string &source, const std::string &version) = 0;
};

void compare_elf_ldd_with_sym_db(VerdictHost &host, RemovedLibraries &sym_db);

// ---- system libraries inside packages -------------------------------------------------------

// The database variant's statement for a machine name (the LIKE rules and the depth conditions).
std::string syslib_query(const std::string &machine);

// Rule N of the no-database variant: a file directly in /usr/lib or in the machine's library
// folder, named "*.so" with optional ".DIGITS" groups.
bool syslib_path_matches(std::string_view path, const std::string &machine);

// `change_syslib` receives the package of every finding, between the set entry and the record.
void is_change_syslib(VerdictHost &host, const std::string &machine,
                      const std::function<void(const std::string &)> &change_syslib);
void no_db_syslib(VerdictHost &host, const PackageFiles &packages, const std::string &machine);

// The host's machine name (uname's, as the interpreter's platform facility reports it).
std::string machine_name();

} // namespace waypost::linkage_verdict
