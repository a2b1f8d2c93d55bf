// Symbol lists held as one text (one symbol per line) and the delta texts between two of them:
// applying change lines and computing the delta. Texts are UTF-8 (lone surrogates as Python's
// surrogatepass writes them); lines and words follow Python's str.splitlines and str.split.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace waypost::linkage_verdict {

// The list with one change line applied: "-SYM" removes every line equal to SYM (a list that did
// not end with a line boundary still does not), any other line is appended after a line feed.
std::string symbol_str_sub(std::string_view list, std::string_view change);

// The list with a delta text applied: its lines in order when it holds a line feed, else the
// whole text as one change line.
std::string symbol_subtract(std::string_view list, std::string_view delta);

// The delta text that turns `s1` into `s2` (removals, then additions, each group sorted, the
// whole stripped) and the number of symbols of `s1` that `s2` lacks. A text holding a line feed
// contributes its lines, any other text its words.
std::pair<std::string, size_t> symbol_diff(std::string_view s1, std::string_view s2);

} // namespace waypost::linkage_verdict
