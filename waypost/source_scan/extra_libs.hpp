// The extra-library collector's native work: the package-name list, dpkg's per-package file lists,
// the file-type answer, and the exported-symbol listing with the symbol text stored per file. No
// Python here; the module (module.cpp) holds the logger and the SQLite connection.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace waypost::source_scan {

// The package-name list of the installation.
inline constexpr const char *CONF_PATH = "/opt/zarn/Waypost/extra_lib.conf";
inline constexpr const char *DPKG_INFO = "/var/lib/dpkg/info/";

// Python's str.split() without arguments on UTF-8 text: the tokens between runs of white space.
std::vector<std::string> split_whitespace(std::string_view text);

// The system's package architecture as dpkg prints it, every "\n" removed; empty when dpkg cannot
// run. Raw bytes: the caller decodes them.
std::string dpkg_architecture();

// Where a package's file list is read: the plain "<name>.list" when anything is there, else the
// architecture-qualified "<name>:<arch>.list" (used without a further test).
std::string file_list_path(const std::string &package, const std::string &arch);

// The lines of a file list that name an existing regular file (links followed), in list order.
// The text is stripped as a whole and cut at "\n" only: a file name may hold any other byte.
std::vector<std::string> existing_files(std::string_view list_text);

// The package's existing regular files from its dpkg file list; nullopt when the list cannot be
// read or the name could lead outside dpkg's folder ("/" in it, "." or ".."), with the reason.
std::optional<std::vector<std::string>> read_file_list(const std::string &package,
                                                       const std::string &arch,
                                                       std::string *reason = nullptr);

// The MIME type in `file --mime-type` output: the text after its last ":", stripped.
std::string mime_of(std::string_view file_output);

// True for the two types that count as binary: shared library and (non-PIE) executable.
bool is_binary_mime(std::string_view mime);

// Runs `file --mime-type -- PATH` (no shell) and gives its MIME type. Throws OsError when file
// cannot be started, ProcessTimeout when it runs past its time limit. `checkpoint` as in
// CommandBounds (for both functions here).
std::string file_mime_type(const std::string &path, const std::function<void()> &checkpoint = {});

// What the symbol lister gave for one file: the listing (zero or more lines, each ending in
// "\n"), or the reason it failed.
struct Listing {
    bool ok = false;
    std::string text;   // raw bytes; symbol names need not be UTF-8
    std::string reason; // when !ok: nm's own complaint, or why nm could not run
};

// The defined dynamic symbols of the file as the listing pipeline
//   nm -C -D --with-symbol-versions PATH | grep ' [TDBRCWIiV] ' | grep '^\w'
//      | awk '{ for(i=3; i<=NF; i++) printf $i" "; print "" }'
// prints them in the C locale, with nm given the path as one argument. A file nm cannot read or
// recognise, or nm missing, is a failure with its reason; a file without dynamic symbols ("no
// symbols", exit status 0) is an empty listing. The listing is read in process
// (native_nm_output) when nm is on PATH and the file is one that reading models; nm runs for the
// rest, within its time limit (its end is a failure that says so). Likewise file_mime_type asks
// libmagic in process when `file` is on PATH.
Listing nm_listing(const std::string &path, const std::function<void()> &checkpoint = {});

// What `nm -C -D --with-symbol-versions -- PATH` prints on its standard output, read in process
// (dynamic_symbols.cpp); nullopt for a file that reading does not model, which nm answers.
std::optional<std::string> native_nm_output(const std::string &path);

// The two grep filters and awk's field output over nm's standard output. Each field is written
// as it is: awk would take a "%" in a symbol name as a printf conversion.
std::string filter_nm_output(std::string_view nm_output);

// The stored symbol text: the listing cut at every "\n" (the empty piece after the last one
// included), the pieces sorted by byte (code-point order for UTF-8) and joined by one blank.
std::string symbol_text(std::string_view listing);

} // namespace waypost::source_scan
