// The report writer's native work: grouping findings by application and risk type, the page's row
// markup with its JSON details value, the spreadsheet's rows, and writing the report files whole
// under a lock on the report directory. No Python: the module report/module.cpp feeds it texts and hands
// the spreadsheet rows to openpyxl.
#pragma once

#include "waypost/core/private_lock.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace waypost::report {

// One finding as the launcher hands it over: (application name, risk type, details), UTF-8.
struct Finding {
    std::string app;
    std::string risk;
    std::string details;
};

// A risk type that holds this text marks a count item: its details carry two counts.
inline constexpr std::string_view COUNT_MARK = "二进制检查数量";

bool is_count_item(const Finding &finding);

// Applications in first-seen order, each with its risk types in first-seen order and their details
// in item order; nothing is de-duplicated.
class RiskGrouping {
public:
    struct Risk {
        std::string type;
        std::vector<std::string> details;
    };
    struct App {
        std::string name;
        std::vector<Risk> risks;
    };

    // The details list of (app, risk), added (empty) when it is not there yet.
    std::vector<std::string> &details_of(const std::string &app, const std::string &risk);

    const std::vector<App> &apps() const { return apps_; }

private:
    std::vector<App> apps_;
    std::unordered_map<std::string, size_t> app_index_;
    std::vector<std::unordered_map<std::string, size_t>> risk_index_;
};

// The page's grouping: every item's details under its application and risk type.
RiskGrouping group_for_page(const std::vector<Finding> &findings);

// A JSON string as Python's json.dumps(text, ensure_ascii=False) writes it: quotes, backslash and
// the short escapes \b \f \n \r \t, other control characters as \u00xx (lower-case hex), every
// other character as itself.
std::string json_string(std::string_view text);

// Text made safe as element content and as a quoted attribute value: & < > " ' escaped.
std::string html_escape(std::string_view text);

// The value of an application's "data-details" attribute, which stands between single quotes:
// the JSON object (risk type -> details joined by line feeds) with & " ' written as entities.
std::string details_attribute(const RiskGrouping::App &app);

// The row markup of one application.
std::string row_markup(size_t index, const RiskGrouping::App &app);

// The rows of all applications, in grouping order, without separators.
std::string table_rows(const RiskGrouping &grouping);

// The page template, with its one "{table_rows}" placeholder.
extern const char *const PAGE_TEMPLATE;

// `tmpl` (normally PAGE_TEMPLATE) with every "{table_rows}" replaced by `rows`.
std::string page_text(const std::string &tmpl, const std::string &rows);

// The spreadsheet's header row.
std::vector<std::string> sheet_header();

// The rows one call appends to the spreadsheet: a count row (app, risk, "", count 1, count 2) for
// every count item in item order, then a details row (app, risk, joined details) for every
// application and risk type of the grouping; a risk type that only count items carry gets no
// details row. Throws std::out_of_range, before any row is made, for a count item whose details
// hold fewer than two words.
std::vector<std::vector<std::string>> sheet_rows(const std::vector<Finding> &findings);

// `text` with every character that a workbook cannot hold (the C0 controls other than tab, line
// feed and carriage return) replaced by U+FFFD.
std::string cell_text(std::string_view text);

// Every file below is made, read, renamed and locked relative to the descriptor `dir` of the
// report folder (open_checked_folder), never by its path; `shown` is that path, for messages.

// The report folder's lock, held for as long as the returned object lives, so that two runs
// writing the same report never interleave. Waits for another holder, calling `checkpoint` in
// slices meanwhile (PrivateLock::wait): what it throws ends the wait with nothing written. It is
// taken on the lock file REPORT_LOCK in the folder, which only the running account can open (the
// folder itself can be opened, and so locked, by every user). Throws OsError naming the lock file
// when it cannot be created or is not such a file.
constexpr const char *REPORT_LOCK = ".report.lock";
PrivateLock lock_report_dir(int dir, const std::string &shown,
                            const std::function<void()> &checkpoint = {});

// The earlier runs' spreadsheet `name` to append to, read only when it is a regular file of the
// running account's own, opened without following a link or waiting on a FIFO, and no larger than
// SPREADSHEET_LIMIT. Otherwise `refused` says what it is and nothing is returned, as when there is
// no file: the spreadsheet is started anew (and the thing at the name replaced). Throws OsError for
// any other failure to read it.
constexpr uint64_t SPREADSHEET_LIMIT = 64u << 20;
std::optional<std::string> read_own_spreadsheet(int dir, const std::string &name,
                                                const std::string &shown, std::string &refused);

// One part of a workbook archive as its central directory states it: what zipfile, through which
// openpyxl reads every part, holds the part's inflated data to.
struct StatedPart {
    std::string name;
    int method = 0;             // 0 stored, 8 deflate
    uint64_t header_offset = 0; // of its local header, from the start of the archive
    uint64_t compressed = 0;
    uint64_t inflated = 0;
};

// The most that the parts of the report's workbook may state they inflate to, together: far above
// what a report reaches. A report row inflates to some 370 bytes and a run adds a few KiB to a few
// hundred KiB: a report is a few MiB, tens of MiB after years of runs, while 256 MiB is some
// 700 000 rows. Each part is inflated once here, a buffer at a time, before anything else reads it.
constexpr uint64_t WORKBOOK_INFLATED_LIMIT = 256u << 20;

// What the check reads of the workbook itself before the trial below: zipfile's list of its
// entries and the sheet list. Each bound is far above what a report, edited or not, comes near.
// Sheets: openpyxl reads each entry of the sheet list, one after another, and checks every new
// title against all earlier ones. A report has one sheet; an office program may add a few.
constexpr size_t WORKBOOK_SHEET_LIMIT = 256;
// Archive entries: zipfile lists every entry of the central directory before anything else is
// read. A report has 9; one with a few sheets, drawings and comments some dozens.
constexpr size_t WORKBOOK_ENTRY_LIMIT = 4096;

// What openpyxl builds of a workbook (cells, rows, the cells of merged ranges and hyperlinks,
// elements outside the rows kept whole, long texts, a formula shared by many cells and translated
// for each, floods of attributes, a part read again for every sheet that names it) is bounded by
// a trial: a child interpreter loads and saves the workbook as the check would, under these
// limits, before the check loads it itself; a workbook it cannot load within them is kept aside
// as damaged.
// Memory openpyxl may allocate in the trial (prlimit --data: the private writable memory of the
// process, the interpreter's heap among it; not what the host maps read-only into every process,
// such as a locale archive of every locale, some 200 MiB). The interpreter with openpyxl imported
// takes 19 MiB of it, so openpyxl builds at most some 380 MiB, and the check's process, some
// 50 MiB resident with every module loaded, stays under 512 MiB with what it holds at report
// time. A report of 100 000 rows of five cells, years of runs, needs 296 MiB (it fails at 292):
// 104 MiB of margin.
constexpr uint64_t WORKBOOK_TRIAL_MEMORY = 400u << 20;
// Seconds the trial may take: 100 000 rows take 13 s here, so they pass on a machine five times
// slower with room; memory is the main bound, this one ends what builds little but slowly (10 000
// cells sharing a formula of 3 000 characters take 10 s). The module's WORKBOOK_TRIAL_SECONDS,
// read at each append.
constexpr double WORKBOOK_TRIAL_SECONDS = 90.0;
// The most characters of an error's first line that a reason for keeping a workbook aside shows.
constexpr size_t WORKBOOK_REASON_LENGTH = 200;

// Tells whether a workbook part, fed a piece at a time, declares a document type (whose entities
// expat would expand out of sight): no office program writes one into a workbook. expat takes a
// declaration only in the prolog, before the root element, so only the prolog is read: comments,
// processing instructions (the XML declaration among them) and blanks are passed over, and
// whatever else the part holds there (an element, most often) ends the reading. It is read as
// expat reads it: in UTF-16 when a part begins as expat takes for it (a zero byte or byte order
// mark in its first two), else byte by byte (UTF-8 and the 8-bit codes expat takes keep the
// characters of markup as in ASCII).
class DoctypeFinder {
public:
    void feed(std::string_view bytes);
    bool declares_doctype() const { return doctype_; }
    // Whether nothing more of the part can declare one.
    bool done() const { return state_ == State::Done; }

private:
    enum class Form : uint8_t { Unknown, Bytes, Utf16le, Utf16be };
    enum class State : uint8_t { Text, Open, Bang, Comment, Instruction, Done };
    void step(unsigned char c);

    Form form_ = Form::Unknown;
    unsigned char held_[2] = {};
    size_t held_count_ = 0;
    State state_ = State::Text;
    std::string bang_; // what follows "<!", at most "DOCTYPE"
    unsigned run_ = 0; // the closing characters seen of a comment or instruction
    bool doctype_ = false;
};

// Holds the workbook archive `archive` to a number of entries before zipfile lists them: no more
// than WORKBOOK_ENTRY_LIMIT central directory entry signatures (PK\1\2) in it. zipfile reads each
// entry from a header of its own that begins with them, wherever it finds the directory, so their
// count bounds what it lists. Throws std::invalid_argument saying so.
void check_entry_count(std::string_view archive);

// The name of the relationships part of the part `part`, as openpyxl finds it:
// "xl/workbook.xml" -> "xl/_rels/workbook.xml.rels".
std::string rels_part_of(const std::string &part);

// The part a relationship of `rels_part` names, as openpyxl resolves its target: an external
// target as it is, one beginning with "/" without it, else joined to the folder the relationships
// are for and normalised as posixpath.normpath does.
std::string relationship_target(const std::string &rels_part, const std::string &target,
                                bool external);

// Holds the workbook archive `archive` to what its central directory states, before a reader
// inflates any of it: the stated sizes of `parts` together no more than WORKBOOK_INFLATED_LIMIT
// (checked before anything is inflated), every part stored or deflated (zipfile inflates the other
// methods it knows whole, whatever the part states), found where its local header says, and
// inflating to exactly the size stated (zipfile cuts a part off there, but only after inflating up
// to 1 GiB of it at once); and no part declaring a document type (DoctypeFinder). Each part is
// inflated here once, a buffer at a time, to no more than its stated size and a buffer. Throws
// std::invalid_argument saying which part fails how.
void check_stated_parts(std::string_view archive, const std::vector<StatedPart> &parts);

// Gives the file `name` ("report.xlsx") a second name beside it that nothing had,
// "report.damaged.xlsx" or, when that is taken, "report.damaged-XXXXXX.xlsx" with six letters
// nobody can foresee, so that replacing `name` keeps it there. Returns the new name. Throws OsError
// naming the file.
std::string keep_beside(int dir, const std::string &name, const std::string &shown);

// Takes back the name `kept` that keep_beside gave `name`, for a run whose new file could not be
// written: only while both still name the same file, since once `name` holds other bytes, `kept` is
// all that is left of the damaged ones. Throws nothing and leaves `kept` when it cannot: it runs
// while the write's error is on its way out, and that error is the one to tell.
void take_back_kept(int dir, const std::string &kept, const std::string &name) noexcept;

// Writes the rows file, then the page, each replaced in one step (temporary file renamed over it),
// under the folder's lock (waited for with `checkpoint`, as lock_report_dir). A failure leaves each
// file either old or new, never half-written.
void write_page_files(int dir, const std::string &shown, const std::string &rows,
                      const std::string &page, const std::function<void()> &checkpoint = {});

} // namespace waypost::report
