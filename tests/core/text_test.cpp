/*
 * Checks the text helpers against outside references: shell_quote by a round trip through /bin/sh,
 * strip, splitlines and split against Python's string methods, and the UTF-8 check and backslash
 * escape against Python's decoder.
 */
#include "waypost/core/text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace waypost;

TEST(ShellQuote, RoundTripsThroughTheShell)
{
    // Each value must come back from /bin/sh exactly, with nothing executed.
    const char *cases[] = {"plain",     "",         "a b",          "x$(touch /tmp/waypost-q)y",
                           "it's",      "`id`",     "semi;colon",   "new\nline",
                           "star*?[a]", "back\\sl", "\"dq\"",       "中文.desktop"};
    // Each value is printed with printf %s into one shared file and read back as binary, so any
    // slip in quoting changes the bytes or runs a command.
    for (const char *c : cases) {
        SCOPED_TRACE(c);
        std::string cmd = "printf %s " + shell_quote(c) + " > /tmp/waypost-quote-out";
        // A quoting slip that breaks the shell's syntax shows here as a nonzero status.
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        FILE *f = fopen("/tmp/waypost-quote-out", "rb");
        std::string got;
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            got.append(buf, n);
        fclose(f);
        EXPECT_EQ(got, c);
    }
    // The marker file exists only if the command substitution in a case was ever run.
    EXPECT_NE(std::system("test -e /tmp/waypost-q"), 0);
}

TEST(PythonStrings, StripAndSplitlinesMatchPython)
{
    EXPECT_EQ(strip(" \t x y \r\n"), "x y");
    EXPECT_EQ(strip("\xc2\xa0x\xe3\x80\x80"), "x"); // NBSP, ideographic space
    EXPECT_EQ(strip(""), "");
    // \r\n counts as a single break, and the other separators each end a line, as in Python's
    // str.splitlines.
    EXPECT_EQ(splitlines("a\nb\r\nc\rd\x0b" "e\x1c" "f\xe2\x80\xa8g"),
              (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));
    // A trailing newline adds no empty last element, while an empty line in the middle stays.
    EXPECT_EQ(splitlines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
    // With true each line keeps its own break characters.
    EXPECT_EQ(splitlines("a\nb", true), (std::vector<std::string>{"a\n", "b"}));
    EXPECT_EQ(universal_newlines("a\r\nb\rc\n"), "a\nb\nc\n");
    // The separator is the whole two-character string, not each of its characters.
    EXPECT_EQ(split("a: b: c", ": "), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(PythonStrings, Utf8Validation)
{
    EXPECT_TRUE(is_valid_utf8("plain 中文"));
    EXPECT_FALSE(is_valid_utf8("\xff"));
    EXPECT_FALSE(is_valid_utf8("\xe4\xb8"));     // truncated
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80")); // surrogate
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));     // overlong
}

// Expected texts are Python's bytes.decode("utf-8", "backslashreplace") of the same bytes.
TEST(PythonStrings, BackslashEscapesOfBytesThatAreNotUtf8)
{
    const std::pair<const char *, const char *> cases[] = {
        {"plain 中文", "plain 中文"},
        {"caf\xe9", "caf\\xe9"},
        {"\xe4\xb8", "\\xe4\\xb8"},                  // truncated sequence
        {"\xe4\xb8x\xe4\xb8\xad", "\\xe4\\xb8x中"}, // cut short, then a whole one
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},        // surrogate
        {"\xc0\xaf", "\\xc0\\xaf"},                  // overlong
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}, // above U+10FFFF
        {"a\\xe9", "a\\xe9"},                       // an escape already in the text stays
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(out, backslash_escape_invalid_utf8(in)) << in;
}
