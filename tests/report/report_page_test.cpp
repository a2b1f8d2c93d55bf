// The report writer's native logic: words of count details, workbook cell texts, spreadsheet rows,
// the template fill, and what the workbook's parts hold, without Python.
#include "waypost/core/text.hpp"
#include "waypost/report/report_page.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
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

namespace {

// The counts of a MarkupCounter fed `text` in pieces of `piece` bytes.
struct Counts {
    uint64_t cells = 0, rows = 0, spanned = 0;
    bool doctype = false;
    bool operator==(const Counts &o) const
    {
        return cells == o.cells && rows == o.rows && spanned == o.spanned && doctype == o.doctype;
    }
};

std::ostream &operator<<(std::ostream &out, const Counts &c)
{
    return out << "{cells " << c.cells << ", rows " << c.rows << ", spanned " << c.spanned
               << ", doctype " << c.doctype << "}";
}

Counts counted(const std::string &text, size_t piece)
{
    rp::MarkupCounter counter;
    counter.start_part();
    for (size_t at = 0; at < text.size(); at += piece)
        counter.feed(std::string_view(text).substr(at, piece));
    return {counter.cells(), counter.rows(), counter.spanned(), counter.declares_doctype()};
}

// `utf8` (characters of the Basic Multilingual Plane) in UTF-16, with a byte order mark or not.
std::string utf16(const std::string &utf8, bool little, bool mark)
{
    std::string out;
    auto put = [&](unsigned unit) {
        const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xff);
        out += little ? std::string{low, high} : std::string{high, low};
    };
    if (mark)
        put(0xfeff);
    for (size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : 3;
        unsigned unit = n == 1 ? c : n == 2 ? c & 0x1f : c & 0x0f;
        for (size_t k = 1; k < n; ++k)
            unit = unit << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
        put(unit);
        i += n;
    }
    return out;
}

} // namespace

TEST(MarkupCounter, CountsWhatOpenpyxlMakesOfTheMarkup)
{
    const std::string main =
        R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
    struct Case {
        std::string text;
        Counts counts;
    } cases[] = {
        {main + R"(<sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>x</t></is></c><c/></row>)"
                R"(<row/></sheetData></worksheet>)",
         {2, 2, 0, false}},
        // Every element directly in a row is a cell, whatever its name; nothing below them is.
        {"<row><x/><v>1</v><is><t>a</t><r><t>b</t></r></is></row>", {3, 1, 0, false}},
        {"<x:row><x:c/><y:c></y:c></x:row>", {2, 1, 0, false}},
        {"<row><row><c/></row><c/></row>", {3, 2, 0, false}},
        {"<rows><c/></rows><rowx/><x:rows><c/></x:rows><cc/>", {0, 0, 0, false}},
        // Markup that is text, a comment, a CDATA section, an instruction or a quoted value
        // neither ends a row nor adds one.
        {R"(<row><!-- </row> --><![CDATA[</row>]]><?pi </row> ?><c a="</row>" b='/>'/>)"
         R"(<c a=">"/>&lt;/row&gt;</row><c/>)",
         {2, 1, 0, false}},
        {"<!-- <row><c/></row> --><![CDATA[<row><c/>]]><w/>", {0, 0, 0, false}},
        {"<w><row/><c/><row /><c/></w>", {0, 2, 0, false}},
        // Merged ranges and hyperlinks: the cells their ref spans.
        {R"(<mergeCells><mergeCell ref="A1:B2"/></mergeCells><x:hyperlink r:id="x" ref='C3:C12'/>)"
         R"(<hyperlink location="x"/><dimension ref="A1:XFD1048576"/><mergeCell x:ref="A1:A9"/>)",
         {0, 0, 14, false}},
        {R"(<mergeCell ref="A1&#58;B2"/>)", {0, 0, 16384ull * 1048576, false}},
        {R"(<mergeCell ref="A1:B2A1:B2A1:B2A1:B2A1:B2A1:B2A1:B2A1:B2"/>)",
         {0, 0, 16384ull * 1048576, false}},
        // A document type, whose entities the count would never see, stops it.
        {R"(<?xml version="1.0"?><!DOCTYPE w [<!ENTITY e "<c/>">]><w><row>&e;</row></w>)",
         {0, 0, 0, true}},
        {"<!DOCTYP><!DOCTYPEx><w/>", {0, 0, 0, true}},
        {"<!ELEMENT><w/>", {0, 0, 0, false}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        for (size_t piece : {c.text.size(), size_t(1), size_t(3)})
            EXPECT_EQ(counted(c.text, piece), c.counts) << "in pieces of " << piece;
    }
}

TEST(MarkupCounter, ReadsUtf16AsExpatTakesIt)
{
    // U+2F3C, read byte by byte in UTF-16LE, is "</": it must not end the row.
    const std::string text = "<w><row>\xe2\xbc\xbc"
                             "row><c/>中<c/></row><row/></w>";
    const Counts counts{2, 2, 0, false};
    for (bool little : {true, false})
        for (bool mark : {true, false})
            for (size_t piece : {size_t(1), size_t(3), size_t(1000)}) {
                SCOPED_TRACE(std::string(little ? "LE" : "BE") + (mark ? " with mark" : ""));
                EXPECT_EQ(counted(utf16(text, little, mark), piece), counts);
            }
    EXPECT_TRUE(counted(utf16("<!DOCTYPE w><w/>", true, false), 1).doctype);
}

TEST(MarkupCounter, CountsOnAcrossPartsAndAPartsMarkupEndsWithIt)
{
    rp::MarkupCounter counter;
    counter.start_part();
    counter.feed("<w><row><c/><c/>");
    counter.start_part();
    counter.feed("<c/><row><c/></row><!DOCTYPE");
    EXPECT_EQ(counter.cells(), 3u);
    EXPECT_EQ(counter.rows(), 2u);
    EXPECT_TRUE(counter.declares_doctype());
    counter.start_part();
    EXPECT_FALSE(counter.declares_doctype());
}

TEST(RangeCells, SpansAsOpenpyxlWalksARange)
{
    const uint64_t whole = 16384ull * 1048576;
    struct Case {
        std::string ref;
        uint64_t cells;
    } cases[] = {
        {"A1", 1},
        {"B2:D4", 9},
        {"$A$1:$B$2", 4},
        {"D4:B2", 9},
        {"a1:b2", 4},
        {"A1:XFD1048576", whole},
        {"A:B", 2 * 1048576},
        {"1:3", 3 * 16384},
        {"$C:$C", 1048576},
        {"A1:A99999999999", 99999999999},
        {"", whole},
        {"A1 ", whole},
        {"A1:B2:C3", whole},
        {"A-1", whole},
        {"ZZZZZZZZZZZZ1:A1", whole + 1}, // past any sheet: more than any bound
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ref);
        if (c.ref.rfind("ZZZ", 0) == 0)
            EXPECT_GT(rp::range_cells(c.ref), whole);
        else
            EXPECT_EQ(rp::range_cells(c.ref), c.cells);
    }
}

TEST(CheckEntryCount, CountsCentralDirectorySignaturesWherever)
{
    const std::string entry = std::string("PK\x01\x02", 4) + "name";
    std::string archive = "PK\x03\x04 data";
    for (size_t n = 0; n < rp::WORKBOOK_ENTRY_LIMIT; ++n)
        archive += entry;
    EXPECT_NO_THROW(rp::check_entry_count(archive));
    EXPECT_THROW(rp::check_entry_count(archive + "PK\x01\x02"), std::invalid_argument);
}

TEST(RelationshipTarget, ResolvesAsOpenpyxl)
{
    // Each as openpyxl's get_rels_path and get_dependents give it (posixpath.normpath).
    EXPECT_EQ(rp::rels_part_of("xl/workbook.xml"), "xl/_rels/workbook.xml.rels");
    EXPECT_EQ(rp::rels_part_of("workbook.xml"), "_rels/workbook.xml.rels");
    EXPECT_EQ(rp::rels_part_of("a/b/c.xml"), "a/b/_rels/c.xml.rels");
    EXPECT_EQ(rp::rels_part_of("xl//w.xml"), "xl/_rels/w.xml.rels");
    const std::string wb = "xl/_rels/workbook.xml.rels";
    struct Case {
        std::string rels, target, part;
    } cases[] = {
        {wb, "worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
        {wb, "./worksheets//sheet1.xml", "xl/worksheets/sheet1.xml"},
        {wb, "worksheets/../worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
        {wb, "/xl/worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
        {wb, "../../../x.xml", "../../x.xml"},
        {"_rels/workbook.xml.rels", "sheet.xml", "sheet.xml"},
        {"_rels/workbook.xml.rels", "../sheet.xml", "../sheet.xml"},
        {wb, "//x/./y", "/x/./y"},
        {wb, "", "xl"},
        {wb, "a/b/..", "xl/a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(rp::relationship_target(c.rels, c.target, false), c.part);
    }
    EXPECT_EQ(rp::relationship_target(wb, "worksheets/../x.xml", true), "worksheets/../x.xml");
}
