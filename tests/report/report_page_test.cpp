// The report writer's native logic: words of count details, workbook cell texts, spreadsheet rows,
// the template fill, what the workbook's parts hold, and the second name of a damaged spreadsheet,
// without Python.
#include "waypost/core/text.hpp"
#include "waypost/core/unique_fd.hpp"
#include "waypost/report/report_page.hpp"
#include "tests/fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace rp = waypost::report;
using Rows = std::vector<std::vector<std::string>>;

// Each case pairs UTF-8 text with the words Python's str.split() gives it: runs of any white
// space, including the multi-byte Unicode ones, separate words and vanish at both ends, while a
// zero-width space counts as an ordinary character.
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

// Count findings become rows first, in input order; the others follow, and findings that share
// their first two fields merge into one row whose details are joined by a newline in input order.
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
    // Each count row has an empty third cell and then only the first two words of the details: "12
    // 34 56" keeps 12 and 34, " 7\t8 " splits at its tab, and the item whose name only ends in the
    // count name is taken as a count too.
    Rows expected = {
        {"host", "二进制检查数量", "", "12", "34"},
        {"host", "前缀二进制检查数量", "", "7", "8"},
        {"host", "二进制检查数量", "", "1", "2"},
        {"A", "r1", "x\nz"},
        {"B", "r", "y"},
    };
    EXPECT_EQ(rp::sheet_rows(findings), expected);
}

// A count item needs two words; " 12 " has one, and the call must throw std::out_of_range rather
// than write a short row.
TEST(SheetRows, CountItemWithOneFieldThrows)
{
    EXPECT_THROW(rp::sheet_rows({{"A", "r", "x"}, {"h", "二进制检查数量", " 12 "}}),
                 std::out_of_range);
}

TEST(CellText, ReplacesOnlyWhatAWorkbookCannotHold)
{
    // Tab, line feed and carriage return are the control bytes a cell may hold, so they pass
    // unchanged.
    EXPECT_EQ(rp::cell_text("a\tb\nc\rd"), "a\tb\nc\rd");
    // The length 5 is needed because the literal holds a NUL, where the const char* constructor
    // would stop; NUL, 0x0b and 0x1f each become the same three-byte sequence while "b" stays.
    EXPECT_EQ(rp::cell_text(std::string("a\0b\x0b\x1f", 5)), "a\xef\xbf\xbd"
                                                             "b\xef\xbf\xbd\xef\xbf\xbd");
    // DEL and multi-byte UTF-8 pass unchanged: only bytes below 0x20, apart from the three kept
    // ones, are replaced.
    EXPECT_EQ(rp::cell_text("中文\x7f"), "中文\x7f");
}

TEST(PageText, ReplacesEveryPlaceholderOnce)
{
    // The inserted text is not scanned again, so a value that is itself the placeholder leaves the
    // template exactly as it was.
    EXPECT_EQ(rp::page_text("<{table_rows}|{table_rows}>", "{table_rows}"),
              "<{table_rows}|{table_rows}>");
    // Filling the real template must leave no placeholder behind.
    EXPECT_EQ(rp::page_text(rp::PAGE_TEMPLATE, "").find("{table_rows}"), std::string::npos);
}

TEST(JsonString, ShortAndLongEscapes)
{
    EXPECT_EQ(rp::json_string("a\"\\\b\f\n\r\t\x01\x1f\x7f中"),
              "\"a\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f中\"");
}

namespace {

// Whether a DoctypeFinder fed `text` in pieces of `piece` bytes finds a document type.
bool declares_doctype(const std::string &text, size_t piece)
{
    rp::DoctypeFinder finder;
    // substr clamps the last piece, so 10 bytes in pieces of 3 are fed as 3, 3, 3 and 1 bytes; a
    // declaration cut across feeds must still be found.
    for (size_t at = 0; at < text.size(); at += piece)
        finder.feed(std::string_view(text).substr(at, piece));
    return finder.declares_doctype();
}

// `utf8` (characters of the Basic Multilingual Plane) in UTF-16, with a byte order mark or not.
std::string utf16(const std::string &utf8, bool little, bool mark)
{
    std::string out;
    // Writes one 16-bit unit as two bytes, low byte first for little-endian and high byte first
    // otherwise.
    auto put = [&](unsigned unit) {
        const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xff);
        out += little ? std::string{low, high} : std::string{high, low};
    };
    // The mark is the unit 0xfeff, so its byte order tells a reader which order follows.
    if (mark)
        put(0xfeff);
    for (size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        // The lead byte gives the sequence length; only one to three bytes are handled, since the
        // input is limited to the Basic Multilingual Plane.
        const size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : 3;
        // Worked example: 中 is e4 b8 ad; the lead keeps 0x4, then (0x4 << 6 | 0x38) << 6 | 0x2d
        // gives the unit 0x4e2d.
        unsigned unit = n == 1 ? c : n == 2 ? c & 0x1f : c & 0x0f;
        for (size_t k = 1; k < n; ++k)
            unit = unit << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
        put(unit);
        i += n;
    }
    return out;
}

} // namespace

TEST(DoctypeFinder, FindsADeclarationWhereExpatTakesOne)
{
    struct Case {
        std::string text;
        bool doctype;
    } cases[] = {
        {R"(<?xml version="1.0"?><!DOCTYPE w [<!ENTITY e "<c/>">]><w><row>&e;</row></w>)", true},
        // Comments, instructions, blanks and a byte order mark may stand before it.
        {"\xef\xbb\xbf<?xml version='1.0'?>\r\n<!-- a -- b --><?pi x?> \t<!DOCTYPE w><w/>", true},
        {"<!-- <w> --><!DOCTYPE w><w/>", true},
        {"<?pi <w> ?><!DOCTYPE w><w/>", true},
        // Nothing after the root element begins can be one: expat refuses it there.
        {"<w><!DOCTYPE w></w>", false},
        {R"(<worksheet xmlns="x"><sheetData><row r="1"/></sheetData></worksheet>)", false},
        {"<!-- --><!ELEMENT w ANY><!DOCTYPE w><w/>", false},
        {"<![CDATA[x]]><!DOCTYPE w>", false},
        {"x<!DOCTYPE w>", false},
        {"<!DOCTYP><!DOCTYPE w>", false},
        {"", false},
    };
    // Before the root element, comments, processing instructions, white space and a byte order
    // mark may precede the declaration; an element declaration, a CDATA section, text or an
    // unfinished "<!DOCTYP" ahead of it means none is found.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Each text is fed whole, byte by byte and in pieces of three; the whole size is raised to
        // 1 so the empty text never gets a zero step.
        for (size_t piece : {std::max<size_t>(c.text.size(), 1), size_t(1), size_t(3)})
            EXPECT_EQ(declares_doctype(c.text, piece), c.doctype) << "in pieces of " << piece;
    }
}

TEST(DoctypeFinder, ReadsUtf16AsExpatTakesIt)
{
    // U+213C, read byte by byte in UTF-16LE, is "<!": it is no declaration.
    for (bool little : {true, false})
        for (bool mark : {true, false})
            for (size_t piece : {size_t(1), size_t(3), size_t(1000)}) {
                SCOPED_TRACE(std::string(little ? "LE" : "BE") + (mark ? " with mark" : ""));
                // The comment holds a non-ASCII character, so the finder must read whole UTF-16
                // units rather than pick out ASCII bytes.
                const std::string declared = "<?xml version='1.0'?><!-- 中 --><!DOCTYPE w><w/>";
                EXPECT_TRUE(declares_doctype(utf16(declared, little, mark), piece));
                const std::string no_bang = "\xe2\x84\xbc"
                                            "DOCTYPE w><w/>";
                EXPECT_FALSE(declares_doctype(utf16(no_bang, little, mark), piece));
                // A declaration inside the root element stays refused in every byte order and
                // piece size.
                EXPECT_FALSE(declares_doctype(utf16("<w><!DOCTYPE w></w>", little, mark), piece));
            }
}

TEST(CheckEntryCount, CountsCentralDirectorySignaturesWherever)
{
    // Every "PK\x01\x02" occurrence counts as one entry, whatever follows it.
    const std::string entry = std::string("PK\x01\x02", 4) + "name";
    std::string archive = "PK\x03\x04 data";
    for (size_t n = 0; n < rp::WORKBOOK_ENTRY_LIMIT; ++n)
        archive += entry;
    EXPECT_NO_THROW(rp::check_entry_count(archive));
    // Exactly WORKBOOK_ENTRY_LIMIT entries pass; one more bare signature, with no name after it,
    // already makes the archive refused.
    EXPECT_THROW(rp::check_entry_count(archive + "PK\x01\x02"), std::invalid_argument);
}

TEST(RelationshipTarget, ResolvesAsOpenpyxl)
{
    // Each as openpyxl's get_rels_path and get_dependents give it (posixpath.normpath).
    EXPECT_EQ(rp::rels_part_of("xl/workbook.xml"), "xl/_rels/workbook.xml.rels");
    // A part at the package root gets its relationships folder at the root, and a doubled slash in
    // the path collapses.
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
    // Relative targets are joined to the folder above _rels and normalised: "../../../x.xml" from
    // xl becomes "../../x.xml", an empty target gives "xl", and a target starting with a slash
    // only loses that slash, so "//x/./y" keeps its "./".
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(rp::relationship_target(c.rels, c.target, false), c.part);
    }
    // With the third argument true the target comes back as given, neither joined nor normalised.
    EXPECT_EQ(rp::relationship_target(wb, "worksheets/../x.xml", true), "worksheets/../x.xml");
}

TEST(TakeBackKept, OnlyWhileBothNamesHoldTheSameFile)
{
    using waypost::testing::TempDir;
    // What became of report.xlsx after it was given its second name, and whether that name goes.
    struct Case {
        const char *what;
        std::function<void(const TempDir &)> then;
        bool taken;
    } cases[] = {
        {"still the damaged file", [](const TempDir &) {}, true},
        {"replaced",
         [](const TempDir &dir) {
             dir.write("new", "new");
             std::filesystem::rename(dir.at("new"), dir.at("report.xlsx"));
         },
         false},
        {"removed", [](const TempDir &dir) { std::filesystem::remove(dir.at("report.xlsx")); },
         false},
        // A link to the kept name: followed, both would be the same file.
        {"a link to the kept name",
         [](const TempDir &dir) {
             std::filesystem::remove(dir.at("report.xlsx"));
             std::filesystem::create_symlink("report.damaged.xlsx", dir.at("report.xlsx"));
         },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh directory holding only the damaged report.
        TempDir dir;
        dir.write("report.xlsx", "damaged");
        // keep_beside and take_back_kept resolve both names against this folder descriptor.
        waypost::UniqueFd folder(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(folder.get(), 0);
        const std::string kept =
            rp::keep_beside(folder.get(), "report.xlsx", dir.at("report.xlsx"));
        ASSERT_EQ(kept, "report.damaged.xlsx");
        c.then(dir);
        // The kept name is removed only while the report name still holds the same file; a
        // replaced, removed or linked report leaves the kept name as the only hold on the damaged
        // bytes.
        rp::take_back_kept(folder.get(), kept, "report.xlsx");
        EXPECT_EQ(std::filesystem::exists(dir.at(kept)), !c.taken);
        // Whichever name survives must still hold the damaged bytes.
        std::ifstream in(dir.at(c.taken ? "report.xlsx" : kept), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "damaged");
        if (c.taken) {
            // One link left shows the kept name was a second name of the same file and is now
            // gone.
            EXPECT_EQ(std::filesystem::hard_link_count(dir.at("report.xlsx")), 1u);
        }
    }
}
