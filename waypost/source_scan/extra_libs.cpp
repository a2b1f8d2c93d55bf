// The extra-library collector's native work (see extra_libs.hpp).
#include "waypost/source_scan/extra_libs.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/process.hpp"
#include "waypost/core/regular_file.hpp"
#include "waypost/core/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <magic.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace waypost::source_scan {

std::vector<std::string> split_whitespace(std::string_view text)
{
    // lstrip knows Python's white space (multi-byte characters included): a token ends where
    // stripping the rest would remove something.
    std::vector<std::string> out;
    std::string rest = lstrip(text);
    while (!rest.empty()) {
        size_t end = 0;
        while (end < rest.size()) {
            std::string_view tail(rest.data() + end, rest.size() - end);
            if (lstrip(tail.substr(0, 3)).size() != std::min<size_t>(3, tail.size()))
                break;
            ++end;
        }
        out.push_back(rest.substr(0, end));
        rest = lstrip(std::string_view(rest).substr(end));
    }
    return out;
}

std::string dpkg_architecture()
{
    ProcessOptions opts;
    opts.capture_stderr = false;
    std::string out;
    try {
        out = run_process({"dpkg", "--print-architecture"}, opts).out;
    } catch (const OsError &) {
        return {}; // no dpkg: the architecture stays unknown, as an empty answer would leave it
    }
    out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
    return out;
}

std::string file_list_path(const std::string &package, const std::string &arch)
{
    std::string plain = DPKG_INFO + package + ".list";
    struct stat st;
    // A dangling link counts as nothing there, as stat follows it.
    if (::stat(plain.c_str(), &st) == 0)
        return plain;
    return DPKG_INFO + package + ":" + arch + ".list";
}

std::vector<std::string> existing_files(std::string_view list_text)
{
    std::vector<std::string> out;
    for (auto &line : split(strip(list_text), "\n")) {
        struct stat st;
        if (line.find('\0') == std::string::npos && ::stat(line.c_str(), &st) == 0 &&
            S_ISREG(st.st_mode))
            out.push_back(std::move(line));
    }
    return out;
}

std::optional<std::vector<std::string>> read_file_list(const std::string &package,
                                                       const std::string &arch, std::string *reason)
{
    // The name comes from a list anyone may edit: it must name a file inside dpkg's folder.
    const std::string path = file_list_path(package, arch);
    const std::string name = path.substr(std::strlen(DPKG_INFO));
    if (package.empty() || package == "." || package == ".." ||
        name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
        if (reason)
            *reason = "not a package name";
        return std::nullopt;
    }
    std::string text;
    try {
        text = regular_file::read_whole(path);
    } catch (const OsError &e) {
        if (reason)
            *reason = std::strerror(e.err());
        return std::nullopt;
    }
    return existing_files(text);
}

std::string mime_of(std::string_view file_output)
{
    size_t colon = file_output.rfind(':');
    return strip(colon == std::string_view::npos ? file_output : file_output.substr(colon + 1));
}

bool is_binary_mime(std::string_view mime)
{
    return mime == "application/x-sharedlib" || mime == "application/x-executable";
}

namespace {

// Whether `program` would start: an executable regular file of that name in a folder of PATH, as
// the process runner looks it up. The in-process answers stand for a program's and are given
// only where the program itself would answer; remembered per PATH value.
bool on_path(const std::string &program)
{
    static std::mutex lock;
    static std::map<std::pair<std::string, std::string>, bool> known;
    const char *env = std::getenv("PATH");
    std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    std::lock_guard<std::mutex> held(lock);
    auto [it, fresh] = known.emplace(std::pair{path, program}, false);
    if (!fresh)
        return it->second;
    for (const auto &dir : split(path, ":")) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return it->second = true;
    }
    return false;
}

// The file program is a thin front to libmagic: the same library, asked with the flags file
// --mime-type uses, gives its answer without a process per file. One handle for the process
// (libmagic's handles are not shared between threads), loaded once; nullopt when libmagic cannot
// load its database or gives no answer, and the program is asked instead.
std::optional<std::string> libmagic_answer(const std::string &path)
{
    static std::mutex lock;
    static magic_t handle = [] {
        // file follows symbolic links only under POSIXLY_CORRECT.
        int flags = MAGIC_MIME_TYPE | (std::getenv("POSIXLY_CORRECT") ? MAGIC_SYMLINK : 0);
        magic_t m = magic_open(flags);
        if (m && magic_load(m, nullptr) != 0) {
            magic_close(m);
            m = nullptr;
        }
        return m;
    }();
    if (!handle || !on_path("file"))
        return std::nullopt;
    std::lock_guard<std::mutex> held(lock);
    const char *type = magic_file(handle, path.c_str());
    if (!type)
        return std::nullopt;
    // file prints "PATH: TYPE".
    return path + ": " + type;
}

} // namespace

std::string file_mime_type(const std::string &path, const std::function<void()> &checkpoint)
{
    if (auto answer = libmagic_answer(path))
        return mime_of(*answer);
    // "--": a path that starts with "-" stays a path.
    ProcessOptions opts;
    opts.capture_stderr = false;
    bound(opts, {FILE_COMMAND_TIME_LIMIT, checkpoint});
    return mime_of(run_process({"file", "--mime-type", "--", path}, opts).out);
}

namespace {

bool is_word_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// grep ' [TDBRCWIiV] ': anywhere in the line, a type letter of a defined symbol between blanks.
// On nm's lines it is the type column, but a demangled name with such a blank-letter-blank run
// passes too, as it does through grep.
bool has_type_letter(std::string_view line)
{
    for (size_t i = 0; i + 2 < line.size(); ++i)
        if (line[i] == ' ' && line[i + 2] == ' ' &&
            std::strchr("TDBRCWIiV", line[i + 1]) != nullptr && line[i + 1] != '\0')
            return true;
    return false;
}

} // namespace

std::string filter_nm_output(std::string_view nm_output)
{
    std::string out;
    size_t pos = 0;
    while (pos < nm_output.size()) {
        size_t nl = nm_output.find('\n', pos);
        size_t end = nl == std::string_view::npos ? nm_output.size() : nl;
        std::string_view line = nm_output.substr(pos, end - pos);
        pos = end + 1;
        // grep '^\w' keeps the lines with a value column: the defined symbols.
        if (line.empty() || !is_word_char(line[0]) || !has_type_letter(line))
            continue;
        // awk's default field splitting: runs of blanks and tabs; fields 3 to NF, each followed
        // by one blank, then the line end.
        size_t i = 0;
        int field = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                ++i;
            size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t')
                ++j;
            if (j > i && ++field >= 3) {
                out.append(line.substr(i, j - i));
                out.push_back(' ');
            }
            i = j;
        }
        out.push_back('\n');
    }
    return out;
}

Listing nm_listing(const std::string &path, const std::function<void()> &checkpoint)
{
    Listing l;
    auto out = on_path("nm") ? native_nm_output(path) : std::nullopt;
    if (out) {
        l.ok = true;
        l.text = filter_nm_output(*out);
        return l;
    }
    ProcessResult r;
    try {
        // One argument after "--": the path never reaches a shell nor reads as an option.
        ProcessOptions opts;
        r = run_process({"nm", "-C", "-D", "--with-symbol-versions", "--", path},
                        bound(opts, {FILE_COMMAND_TIME_LIMIT, checkpoint}));
    } catch (const OsError &e) {
        l.reason = e.what();
        return l;
    } catch (const ProcessTimeout &e) {
        l.reason = e.what();
        return l;
    }
    if (!r.exited || r.status != 0) {
        // nm may complain on several lines (the bfd plugin first): one log line holds them all.
        for (const auto &line : splitlines(strip(r.err)))
            l.reason += (l.reason.empty() ? "" : "; ") + line;
        if (l.reason.empty())
            l.reason = r.exited ? "nm exited with status " + std::to_string(r.status)
                                : "nm was killed by signal " + std::to_string(r.status - 128);
        return l;
    }
    l.ok = true;
    l.text = filter_nm_output(r.out);
    return l;
}

std::string symbol_text(std::string_view listing)
{
    std::vector<std::string> pieces = split(listing, "\n");
    // std::string compares as unsigned char: byte order, which is code-point order in UTF-8.
    std::sort(pieces.begin(), pieces.end());
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i)
            out.push_back(' ');
        out += pieces[i];
    }
    return out;
}

} // namespace waypost::source_scan
