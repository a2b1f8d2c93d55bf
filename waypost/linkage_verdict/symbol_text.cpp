/*
 * Implements symbol lists held as text: applying one change line, applying a delta of several
 * lines, and computing the delta between two lists. Removal splits the list with its line
 * boundaries kept, so every surviving line is copied with its original ending. boundary_length
 * recognises the same boundaries as Python's splitlines, in their UTF-8 byte form. symbol_subtract
 * feeds each delta line to symbol_str_sub in turn, so a later line sees the result of an earlier
 * one. symbol_diff compares the two lists as sets, so order and duplicate symbols do not survive.
 */
#include "waypost/linkage_verdict/symbol_text.hpp"

#include "waypost/core/text.hpp"

#include <set>

namespace waypost::linkage_verdict {

namespace {

// The line boundary that ends `line` (a piece of splitlines with keepends), or 0 when none does.
size_t boundary_length(std::string_view line)
{
    size_t n = line.size();
    // This is tested before the one-byte cases; otherwise the trailing '\n' would count as a
    // one-byte boundary.
    if (n >= 2 && line.substr(n - 2) == "\r\n")
        return 2;
    if (n >= 3) {
        std::string_view tail = line.substr(n - 3);
        // U+2028 and U+2029 take three bytes in UTF-8, while U+0085 below takes two.
        if (tail == "\u2028" || tail == "\u2029")
            return 3;
    }
    if (n >= 2 && line.substr(n - 2) == "\u0085")
        return 2;
    if (n >= 1) {
        unsigned char c = static_cast<unsigned char>(line[n - 1]);
        // 0x1c to 0x1e are the file, group and record separators, which splitlines also breaks on.
        if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e))
            return 1;
    }
    return 0;
}

std::set<std::string> symbol_set(std::string_view text)
{
    // A text with a line feed is read by lines, otherwise by blank-separated words. So "a b" gives
    // two symbols, but "a b\nc" gives "a b" and "c".
    auto pieces = text.find('\n') != std::string_view::npos ? splitlines(text) : split_words(text);
    return std::set<std::string>(pieces.begin(), pieces.end());
}

} // namespace

std::string symbol_str_sub(std::string_view list, std::string_view change)
{
    if (!change.empty() && change.front() == '-') {
        std::string_view symbol = change.substr(1);
        std::vector<std::string> lines = splitlines(list, true);
        std::string out;
        bool removed = false;
        bool removed_last_unended = false;
        for (size_t i = 0; i < lines.size(); ++i) {
            std::string_view line = lines[i];
            size_t b = boundary_length(line);
            // The line is compared without its boundary, so "foo\n" matches "-foo". A bare "-" has
            // an empty symbol and removes only empty lines.
            if (line.substr(0, line.size() - b) == symbol) {
                removed = true;
                // Only a match on the last line that has no boundary sets this. For example,
                // "a\nb" with "-b" leaves "a\n", and the trim below turns it into "a".
                removed_last_unended = i + 1 == lines.size() && b == 0;
                continue;
            }
            out += line;
        }
        // With no match, the list is returned unchanged, byte for byte.
        if (!removed)
            return std::string(list);
        // The list did not end with a boundary: the line now last loses its own.
        if (removed_last_unended)
            out.resize(out.size() - boundary_length(out));
        return out;
    }
    // Any other change, including an empty one, is appended after a line feed even when the list
    // is empty: "" with "x" gives "\nx".
    std::string out(list);
    out += '\n';
    out += change;
    return out;
}

std::string symbol_subtract(std::string_view list, std::string_view delta)
{
    // The test is for '\n' only, so a delta split only by other boundaries such as '\r' is applied
    // as one change line.
    if (delta.find('\n') == std::string_view::npos)
        return symbol_str_sub(list, delta);
    std::string out(list);
    for (const auto &line : splitlines(delta))
        out = symbol_str_sub(out, line);
    return out;
}

std::pair<std::string, size_t> symbol_diff(std::string_view s1, std::string_view s2)
{
    std::set<std::string> a = symbol_set(s1), b = symbol_set(s2);
    std::string delta;
    size_t reduced = 0;
    for (const auto &s : a)
        if (!b.count(s)) {
            // std::set iterates in sorted order, so all removals come first in sorted order,
            // followed by the additions, also sorted.
            delta += "-" + s + "\n";
            ++reduced;
        }
    for (const auto &s : b)
        if (!a.count(s))
            delta += s + "\n";
    // Stripping drops the final line feed; identical sets give an empty delta and a count of 0.
    return {strip(delta), reduced};
}

} // namespace waypost::linkage_verdict
