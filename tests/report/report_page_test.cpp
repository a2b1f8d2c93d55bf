// The report writer's native logic: words of count details, workbook cell texts, spreadsheet rows
// and the template fill, without Python.
#include "waypost/core/text.hpp"
#include "waypost/report/report_page.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace rp = waypost::report;
using Rows = std::vector<std::vector<std::string>>;

TEST(SplitWords, MatchesPythonSplitWithoutArguments)
{
    struct Case {
        std::string text;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"12 34", {"12", "34"}},
        {"\t12\n\x1c"
         "34  56 ",
         {"12", "34", "56"}},
        {"\xe3\x80\x80"
         "12\xc2\xa0"
         "34\xe2\x80\xa8",
         {"12", "34"}},                     // U+3000, U+00A0, U+2028
        {"数量\xc2\x85七", {"数量", "七"}}, // U+0085
        {"a\xe2\x80\x8b"
         "b",
         {"a\xe2\x80\x8b"
          "b"}}, // U+200B is no white space
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(waypost::split_words(c.text), c.words);
    }
}

TEST(SheetRows, CountRowsFirstThenDetailsRowsByApplication)
{
    std::vector<rp::Finding> findings = {
        {"A", "r1", "x"},
        {"host", "二进制检查数量", "12 34 56"},
        {"B", "r", "y"},
        {"A", "r1", "z"},
        {"host", "前缀二进制检查数量", " 7\t8 "},
        {"host", "二进制检查数量", "1 2"},
    };
    Rows expected = {
        {"host", "二进制检查数量", "", "12", "34"},
        {"host", "前缀二进制检查数量", "", "7", "8"},
        {"host", "二进制检查数量", "", "1", "2"},
        {"A", "r1", "x\nz"},
        {"B", "r", "y"},
    };
    EXPECT_EQ(rp::sheet_rows(findings), expected);
}

TEST(SheetRows, CountItemWithOneFieldThrows)
{
    EXPECT_THROW(rp::sheet_rows({{"A", "r", "x"}, {"h", "二进制检查数量", " 12 "}}),
                 std::out_of_range);
}

TEST(CellText, ReplacesOnlyWhatAWorkbookCannotHold)
{
    EXPECT_EQ(rp::cell_text("a\tb\nc\rd"), "a\tb\nc\rd");
    EXPECT_EQ(rp::cell_text(std::string("a\0b\x0b\x1f", 5)), "a\xef\xbf\xbd"
                                                             "b\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(rp::cell_text("中文\x7f"), "中文\x7f");
}

TEST(PageText, ReplacesEveryPlaceholderOnce)
{
    EXPECT_EQ(rp::page_text("<{table_rows}|{table_rows}>", "{table_rows}"),
              "<{table_rows}|{table_rows}>");
    EXPECT_EQ(rp::page_text(rp::PAGE_TEMPLATE, "").find("{table_rows}"), std::string::npos);
}

TEST(JsonString, ShortAndLongEscapes)
{
    EXPECT_EQ(rp::json_string("a\"\\\b\f\n\r\t\x01\x1f\x7f中"),
              "\"a\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f中\"");
}
