/*
 * Byte-level helpers that mimic Python text semantics on UTF-8 strings. White space and line
 * breaks are matched as fixed byte patterns (space_at, space_before, break_at), which strip,
 * split_words and splitline_views walk. utf8_sequence_at checks one encoded character, so
 * validation and backslash escaping share its rules. Path helpers follow posixpath lexically,
 * without touching the file system. Only local_time_text reads outside state: the clock and the
 * time zone.
 */
#include "waypost/core/text.hpp"

#include <cctype>
#include <ctime>

namespace waypost {

std::string shell_quote(std::string_view s)
{
    // An empty string becomes '' so the shell still reads one empty word.
    if (s.empty())
        return "''";
    bool safe = true;
    for (unsigned char c : s) {
        // Any byte outside this set forces quoting; bytes from 0x80 up are refused even where the
        // locale's isalnum would accept them.
        if (!(std::isalnum(c) || c == '@' || c == '%' || c == '+' || c == '=' || c == ':' ||
              c == ',' || c == '.' || c == '/' || c == '-' || c == '_') ||
            c >= 0x80) {
            safe = false;
            break;
        }
    }
    if (safe)
        return std::string(s);
    std::string out = "'";
    for (char c : s) {
        // A single quote cannot sit inside single quotes, so the quoted run is closed, the quote
        // is written in double quotes, and the run reopens: it's becomes 'it'"'"'s'.
        if (c == '\'')
            out += "'\"'\"'";
        else
            out += c;
    }
    out += '\'';
    return out;
}

namespace {

// Length of the white space character at s[i], or 0 when there is none there.
size_t space_at(std::string_view s, size_t i)
{
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f))
        return 1;
    // at() yields 0 past the end, so a multi-byte sequence cut off by the end of the text never
    // matches.
    auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    // The multi-byte forms are the UTF-8 encodings of the non-ASCII characters the header lists.
    if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0))
        return 2;
    if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80)
        return 3;
    if (c == 0xe2 && at(1) == 0x80 &&
        ((at(2) >= 0x80 && at(2) <= 0x8a) || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf))
        return 3;
    if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f)
        return 3;
    if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80)
        return 3;
    return 0;
}

// Length of the white space character that ends at s[end-1], or 0.
size_t space_before(std::string_view s, size_t end)
{
    // Tries each length ending exactly at `end`: for "a" followed by C2 A0, length 1 checks A0
    // alone (no match), length 2 checks C2 A0, which returns 2, so 2 is removed.
    for (size_t len = 1; len <= 3 && len <= end; ++len)
        if (space_at(s, end - len) == len)
            return len;
    return 0;
}

// Length of the line boundary at s[i], or 0.
size_t break_at(std::string_view s, size_t i)
{
    unsigned char c = static_cast<unsigned char>(s[i]);
    // CR LF is one two-byte boundary, so it does not produce an extra empty line.
    if (c == '\r')
        return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e)
        return 1;
    auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (c == 0xc2 && at(1) == 0x85)
        return 2;
    if (c == 0xe2 && at(1) == 0x80 && (at(2) == 0xa8 || at(2) == 0xa9))
        return 3;
    return 0;
}

} // namespace

std::string lstrip(std::string_view s)
{
    size_t i = 0;
    while (i < s.size()) {
        size_t n = space_at(s, i);
        if (!n)
            break;
        i += n;
    }
    return std::string(s.substr(i));
}

std::string rstrip(std::string_view s)
{
    size_t end = s.size();
    while (end > 0) {
        size_t n = space_before(s, end);
        if (!n)
            break;
        end -= n;
    }
    return std::string(s.substr(0, end));
}

// rstrip runs first; lstrip then works on the shorter text.
std::string strip(std::string_view s) { return lstrip(rstrip(s)); }

std::vector<std::string_view> splitline_views(std::string_view s, bool keepends)
{
    std::vector<std::string_view> lines;
    size_t start = 0, i = 0;
    while (i < s.size()) {
        size_t n = break_at(s, i);
        if (!n) {
            ++i;
            continue;
        }
        // With keepends the break's own bytes close the line.
        lines.push_back(s.substr(start, (keepends ? i + n : i) - start));
        i += n;
        start = i;
    }
    // A final piece is added only when text follows the last break: "a\nb\n" gives two lines,
    // "a\n\nb" gives three, and "" gives none.
    if (start < s.size())
        lines.push_back(s.substr(start));
    return lines;
}

std::vector<std::string> splitlines(std::string_view s, bool keepends)
{
    auto views = splitline_views(s, keepends);
    // The views point into `s`, so they are copied into owned strings.
    return {views.begin(), views.end()};
}

std::string universal_newlines(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Each CR becomes LF, and an LF right after it is dropped: "a\r\r\nb" becomes "a\n\nb".
        if (s[i] == '\r') {
            out += '\n';
            if (i + 1 < s.size() && s[i + 1] == '\n')
                ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string ascii_lower(std::string_view s)
{
    std::string out(s);
    // Only A-Z change, so multi-byte UTF-8 sequences stay intact.
    for (auto &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// substr clamps, so a prefix longer than `s` simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool ends_with(std::string_view s, std::string_view p)
{
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool contains(std::string_view s, std::string_view n) { return s.find(n) != std::string_view::npos; }

std::vector<std::string> split(std::string_view s, std::string_view sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t pos; (pos = s.find(sep, start)) != std::string_view::npos; start = pos + sep.size())
        parts.emplace_back(s.substr(start, pos - start));
    // The text after the last separator is always added: "a,,b" split on "," gives "a", "", "b",
    // and an empty `s` gives one empty part.
    parts.emplace_back(s.substr(start));
    return parts;
}

namespace {

// Length of the well-formed UTF-8 sequence that starts at s[i], or 0 when none does (what Python's
// strict decoder accepts: no overlong forms, no surrogates, nothing above U+10FFFF).
size_t utf8_sequence_at(std::string_view s, size_t i)
{
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80)
        return 1;
    size_t len;
    unsigned lo = 0x80, hi = 0xbf;
    // Lead bytes C0, C1 and F5 and above fall through to the final else and are rejected.
    if (c >= 0xc2 && c <= 0xdf)
        len = 2;
    else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        // The narrowed second-byte range rules out overlong forms (E0, F0), surrogates (ED) and
        // values above U+10FFFF (F4).
        if (c == 0xe0)
            lo = 0xa0;
        if (c == 0xed)
            hi = 0x9f; // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0)
            lo = 0x90;
        if (c == 0xf4)
            hi = 0x8f;
    } else
        return 0;
    // A sequence cut off by the end of the text is invalid.
    if (i + len > s.size())
        return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi)
        return 0;
    for (size_t k = 2; k < len; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xbf)
            return 0;
    return len;
}

} // namespace

std::vector<std::string> split_words(std::string_view s)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < s.size()) {
        size_t n = space_at(s, i);
        if (n) {
            i += n;
            continue;
        }
        size_t start = i;
        while (i < s.size() && space_at(s, i) == 0)
            ++i;
        words.emplace_back(s.substr(start, i - start));
    }
    return words;
}

bool is_valid_utf8(std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        size_t len = utf8_sequence_at(s, i);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

std::string backslash_escape_invalid_utf8(std::string_view s)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    // An invalid stretch is a lead byte and the continuation bytes after it; none of those can
    // start a sequence of its own, so escaping byte by byte gives Python's result.
    for (size_t i = 0; i < s.size();) {
        size_t len = utf8_sequence_at(s, i);
        // The byte is escaped on its own and the scan moves on by one, so a lone E9 byte becomes
        // the four characters \xe9.
        if (len == 0) {
            const auto c = static_cast<unsigned char>(s[i]);
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
            ++i;
            continue;
        }
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

std::string py_dirname(std::string_view p)
{
    size_t i = p.rfind('/');
    // The head keeps everything through the last slash; trailing slashes are trimmed unless it is
    // all slashes: "a/b/" gives "a/b", "/a" gives "/", "//a" gives "//", "a" gives "".
    std::string head(i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1));
    if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
        while (!head.empty() && head.back() == '/')
            head.pop_back();
    }
    return head;
}

std::string py_basename(std::string_view p)
{
    size_t i = p.rfind('/');
    // A path ending in a slash has an empty basename: "a/b/" gives "".
    return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

std::string py_normpath(std::string_view path)
{
    if (path.empty())
        return ".";
    int initial = 0;
    if (starts_with(path, "/"))
        initial = (starts_with(path, "//") && !starts_with(path, "///")) ? 2 : 1;
    std::vector<std::string> comps;
    for (auto &comp : split(path, "/")) {
        if (comp.empty() || comp == ".")
            continue;
        // A ".." is kept when a relative path has nothing to cancel or follows another "..":
        // "a/../.." gives "..". In an absolute path it is dropped at the root: "/.." gives "/".
        if (comp != ".." || (!initial && comps.empty()) || (!comps.empty() && comps.back() == ".."))
            comps.push_back(comp);
        else if (!comps.empty())
            comps.pop_back();
    }
    std::string out(static_cast<size_t>(initial), '/');
    for (size_t i = 0; i < comps.size(); ++i) {
        if (i)
            out += '/';
        out += comps[i];
    }
    // When every component cancels, "a/.." gives ".".
    return out.empty() ? "." : out;
}

std::string dpkg_literal_path(std::string_view path)
{
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '*' || c == '[' || c == '?' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

std::string local_time_text(const char *format)
{
    std::time_t now = std::time(nullptr);
    std::tm local {};
    // localtime_r fills the caller's tm, not a shared static one.
    localtime_r(&now, &local);
    char buf[128];
    // strftime returns 0 when the text does not fit in 128 bytes, so an empty string comes back.
    size_t n = std::strftime(buf, sizeof buf, format, &local);
    return std::string(buf, n);
}

} // namespace waypost
