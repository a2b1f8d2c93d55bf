// Small text helpers shared by the modules: shell quoting and the few Python string semantics that
// the checks rely on (strip, splitlines, universal newlines), on UTF-8 byte strings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace waypost {

// One shell word that /bin/sh reads back as exactly `s` (the quoting of Python's shlex.quote).
std::string shell_quote(std::string_view s);

// Python's str.strip() / lstrip() / rstrip() without arguments, for UTF-8 text: removes ASCII white
// space and the Unicode white space characters Python counts (U+0085, U+00A0, U+1680, U+2000-200A,
// U+2028, U+2029, U+202F, U+205F, U+3000, U+001C-001F).
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);

// Python's str.splitlines(keepends) for UTF-8 text: splits at \n, \r\n, \r, \v, \f, \x1c, \x1d, \x1e,
// U+0085, U+2028 and U+2029.
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);
// The same lines as views into `s`.
std::vector<std::string_view> splitline_views(std::string_view s, bool keepends = false);

// Python's universal newlines on reading: "\r\n" and a lone "\r" become "\n".
std::string universal_newlines(std::string_view s);

// ASCII lower-casing; other bytes are kept.
std::string ascii_lower(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);

// Splits on every occurrence of `sep` (Python's str.split(sep)).
std::vector<std::string> split(std::string_view s, std::string_view sep);

// The words of `s`: its longest runs of characters that are not white space, as Python's
// str.split() without arguments gives them (white space as for strip()).
std::vector<std::string> split_words(std::string_view s);

// True when `s` is well-formed UTF-8 (what Python's strict utf-8 decoder accepts).
bool is_valid_utf8(std::string_view s);

// `s` with every byte that is not part of a well-formed UTF-8 sequence written as \xNN (a backslash, x, two
// lower-case hex digits): the text Python's bytes.decode("utf-8", "backslashreplace") gives.
// Well-formed input comes back unchanged.
std::string backslash_escape_invalid_utf8(std::string_view s);

// `path` as a dpkg -S argument that names exactly that file: dpkg reads an argument holding any of
// "*[?\\" as an fnmatch pattern, so each of those characters is escaped with a backslash.
std::string dpkg_literal_path(std::string_view path);

// Python's os.path.dirname / basename / normpath (posixpath), lexically.
std::string py_dirname(std::string_view path);
std::string py_basename(std::string_view path);
std::string py_normpath(std::string_view path);

// The local time now as strftime writes it with `format` ("%Y%m%d-%H%M%S": 20241214-203015).
std::string local_time_text(const char *format);

} // namespace waypost
