/*
 * Turns the launcher's findings into the report page's markup and the spreadsheet's rows, and
 * checks the files the report writer reads back before anything parses them. RiskGrouping files
 * each finding under its application and risk type in first-seen order. The page path escapes each
 * application's risks into a JSON object inside a single-quoted attribute and splices the rows
 * into the template, while the sheet path gives count items rows of their own. A workbook read
 * back passes checks on its size, entry count, local headers, inflated lengths and doctype
 * declarations. Files are reached through a folder descriptor, and the page files are replaced
 * only while the folder's lock is held.
 */
#include "waypost/report/report_page.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/new_file.hpp"
#include "waypost/core/text.hpp"
#include "waypost/core/run_files.hpp"
#include "waypost/core/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>

namespace waypost::report {

// A substring test, so a risk type that holds the mark anywhere in it counts, not only one equal
// to it.
bool is_count_item(const Finding &finding) { return contains(finding.risk, COUNT_MARK); }

std::vector<std::string> &RiskGrouping::details_of(const std::string &app, const std::string &risk)
{
    // try_emplace gives a new application the index apps_.size(), which is the slot the push_back
    // below fills. risk_index_ grows with it, so risk_index_[k] stays the risk map of apps_[k].
    // Example: ("A","x"), ("B","y"), ("A","z") put A at 0 and B at 1, with A's risks x at 0 and z
    // at 1.
    auto [app_it, new_app] = app_index_.try_emplace(app, apps_.size());
    if (new_app) {
        apps_.push_back(App{app, {}});
        risk_index_.emplace_back();
    }
    App &entry = apps_[app_it->second];
    auto [risk_it, new_risk] = risk_index_[app_it->second].try_emplace(risk, entry.risks.size());
    if (new_risk)
        entry.risks.push_back(Risk{risk, {}});
    // The returned reference is good only until a later call adds a risk to the same application,
    // since push_back may move entry.risks. Callers use it at once, before calling again.
    return entry.risks[risk_it->second].details;
}

// Every finding goes in, count items included, unlike sheet_rows, which files no details for them.
RiskGrouping group_for_page(const std::vector<Finding> &findings)
{
    RiskGrouping grouping;
    for (const auto &f : findings)
        grouping.details_of(f.app, f.risk).push_back(f.details);
    return grouping;
}

namespace {

// No trailing line feed: ["a","b"] gives "a\nb", one part gives itself, and none gives "".
std::string join_lines(const std::vector<std::string> &parts)
{
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            joined += '\n';
        joined += parts[i];
    }
    return joined;
}

} // namespace

// Works byte by byte. Every byte of a multi-byte UTF-8 character is 0x80 or more, so it falls
// through to the default case unchanged, as with ensure_ascii=False.
std::string json_string(std::string_view text)
{
    static const char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += HEX[c >> 4];
                out += HEX[c & 0xf];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

// Every escaped character is ASCII, so UTF-8 text passes through unchanged apart from these five.
std::string html_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string details_attribute(const RiskGrouping::App &app)
{
    // Keys follow the application's risk order and cannot repeat, because details_of merged equal
    // types. Example: risk "x" with details ["a","b"] gives {"x": "a\nb"} before the entity pass
    // below.
    std::string json = "{";
    for (size_t i = 0; i < app.risks.size(); ++i) {
        if (i)
            json += ", ";
        json += json_string(app.risks[i].type);
        json += ": ";
        json += json_string(join_lines(app.risks[i].details));
    }
    json += "}";
    // The attribute is single-quoted. "&" goes first, so that a details text holding "&quot;"
    // comes back from the attribute as itself and not as a quote that would break JSON.parse.
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string row_markup(size_t index, const RiskGrouping::App &app)
{
    // The index ties together select-i, details-i and updateDetails(i). The page's script finds
    // both elements by these ids and reads data-details on load and on each change.
    const std::string i = std::to_string(index);
    std::string options;
    for (const auto &risk : app.risks) {
        // The browser decodes the escaped option value back to the raw type, which is the key the
        // JSON object uses for it.
        std::string type = html_escape(risk.type);
        options += "<option value='" + type + "'>" + type + "</option>";
    }
    const std::string nl = "\n";
    // The blank counts keep each tag at the template's nesting, four per level: tr at 16, td at
    // 20, select at 24 and options at 28.
    auto blanks = [](size_t n) { return std::string(n, ' '); };
    std::string row;
    row += nl + blanks(16) + "<tr>" + nl + blanks(20) + "<td>";
    row += html_escape(app.name);
    row += "</td>" + nl + blanks(20) + "<td>" + nl + blanks(24) + "<select id='select-" + i;
    row += "' data-app-index='" + i;
    // This attribute is double-quoted because the call inside it is plain digits. The other
    // attributes in the row are single-quoted, to match html_escape and details_attribute.
    row += "' onchange=\"updateDetails(" + i + ")\">" + nl + blanks(28);
    row += options;
    row += nl + blanks(24) + "</select>" + nl + blanks(20) + "</td>" + nl + blanks(20) +
           "<td class='details' id='details-" + i;
    row += "' data-details='" + details_attribute(app);
    row += "'></td>" + nl + blanks(16) + "</tr>" + nl + blanks(12);
    return row;
}

std::string table_rows(const RiskGrouping &grouping)
{
    // With no applications this is empty, and the table keeps only its header row.
    std::string rows;
    for (size_t i = 0; i < grouping.apps().size(); ++i)
        rows += row_markup(i, grouping.apps()[i]);
    return rows;
}

// Indented four blanks per level of nesting; the empty lines of the script hold no blanks.
const char *const PAGE_TEMPLATE = R"TEMPLATE(
    <!DOCTYPE html>
    <html lang="zh">
    <head>
        <meta charset="UTF-8">
        <meta name="viewport" content="width=device-width, initial-scale=1.0">
        <title>应用兼容性风险报告</title>
        <style>
            body {
                font-family: Arial, sans-serif;
                margin: 0;
                padding: 20px;
            }
            .container {
                padding: 50px;
                display: flex;
                flex-direction: column;
                align-items: center;
            }
            h1 {
                text-align: center;
            }
            table {
                width: 100%;
                max-width: 1500px;
                border-collapse: collapse;
                margin-top: 20px;
            }
            th, td {
                border: 1px solid black;
                padding: 10px;
                text-align: left;
                width: 300px;
                height: 50px;
                white-space: nowrap;
                vertical-align: middle;
                overflow: hidden;
            }
            td.details {
                white-space: pre-wrap;
            }
            select {
                width: 100%;
                padding: 5px;
            }
            td:empty::before {
                content: "\00a0";
            }
        </style>
        <script>
            function updateDetails(appIndex) {
                var select = document.getElementById('select-' + appIndex);
                var selectedRisk = select.value;
                var detailsCell = document.getElementById('details-' + appIndex);
                var riskDetails = JSON.parse(detailsCell.getAttribute('data-details'));
                detailsCell.innerText = riskDetails[selectedRisk];
            }

            function showDefaultDetails() {
                var selects = document.querySelectorAll('select');
                selects.forEach(function(select) {
                    var appIndex = select.getAttribute('data-app-index');
                    updateDetails(appIndex);
                });
            }

            window.onload = showDefaultDetails;
        </script>
    </head>
    <body>
        <div class="container">
            <h1>本次升级后存在兼容风险的应用</h1>
            <table>
                <tr>
                    <th>应用名称</th>
                    <th>兼容风险</th>
                    <th>风险详情</th>
                </tr>
                {table_rows}
            </table>
        </div>
    </body>
    </html>
    )TEMPLATE";

std::string page_text(const std::string &tmpl, const std::string &rows)
{
    // Every occurrence, as str.replace does; inserted rows are not searched again.
    const std::string placeholder = "{table_rows}";
    std::string page = tmpl;
    // Example: a template with two placeholders gets the rows twice. Empty rows simply remove the
    // placeholder, and the next search starts where it stood.
    for (auto pos = page.find(placeholder); pos != std::string::npos;
         pos = page.find(placeholder, pos + rows.size()))
        page.replace(pos, placeholder.size(), rows);
    return page;
}

std::vector<std::string> sheet_header()
{
    // Five columns. Count rows fill all of them, while details rows fill the first three and leave
    // the two count columns empty.
    return {"应用名称", "兼容风险", "风险详情", "声明符号数量", "系统二进制链接数量"};
}

std::vector<std::vector<std::string>> sheet_rows(const std::vector<Finding> &findings)
{
    std::vector<std::vector<std::string>> rows;
    RiskGrouping grouping;
    for (const auto &f : findings) {
        // Count items are registered too, so their application and risk keep their first-seen
        // place. Nothing is pushed for them, though, and the empty test below then leaves out a
        // risk type that only count items carry.
        auto &details = grouping.details_of(f.app, f.risk);
        if (!is_count_item(f)) {
            details.push_back(f.details);
            continue;
        }
        auto counts = split_words(f.details);
        // counts[0] and counts[1] become the last two columns, and any further words are dropped.
        // The throw discards every row made so far, because rows is local.
        if (counts.size() < 2)
            throw std::out_of_range("the count item of " + f.app + " (" + f.risk +
                                    ") holds fewer than two counts: " + json_string(f.details));
        rows.push_back({f.app, f.risk, "", counts[0], counts[1]});
    }
    for (const auto &app : grouping.apps())
        for (const auto &risk : app.risks)
            if (!risk.details.empty())
                rows.push_back({app.name, risk.type, join_lines(risk.details)});
    return rows;
}

std::string cell_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            out += "\xef\xbf\xbd";
        else
            out += ch;
    }
    return out;
}

PrivateLock lock_report_dir(int dir, const std::string &shown,
                            const std::function<void()> &checkpoint)
{
    // `shown` is used only for messages. The lock is taken through `dir` and the bare name.
    return PrivateLock::wait(dir, REPORT_LOCK, shown + "/" + REPORT_LOCK, checkpoint);
}

std::optional<std::string> read_own_spreadsheet(int dir, const std::string &name,
                                                const std::string &shown, std::string &refused)
{
    // Cleared first, so a string reused from an earlier call cannot read as a refusal.
    refused.clear();
    // O_NOFOLLOW turns a link at the name into ELOOP, which is reported as a refusal rather than
    // an error. O_NONBLOCK keeps the open from waiting on a FIFO.
    UniqueFd fd(
        ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        if (errno == ELOOP) {
            refused = "a link";
            return std::nullopt;
        }
        throw_os_error("cannot open", shown);
    }
    struct stat st {};
    // Checked on the open descriptor, so owner, type and size describe the very file that is read,
    // whatever the name points to afterwards.
    if (::fstat(fd.get(), &st) != 0)
        throw_os_error("cannot read", shown);
    if (!S_ISREG(st.st_mode))
        refused = "not a regular file";
    else if (st.st_uid != ::geteuid())
        refused = "another account's file (uid " + std::to_string(st.st_uid) + ")";
    else if (static_cast<uint64_t>(st.st_size) > SPREADSHEET_LIMIT)
        refused = "larger than " + std::to_string(SPREADSHEET_LIMIT >> 20) + " MiB";
    if (!refused.empty())
        return std::nullopt;
    std::string content;
    // The file is read in 64 KiB pieces, and a read interrupted by a signal is retried.
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw_os_error("cannot read", shown);
        }
        if (n == 0)
            break;
        // A file that grows while it is read stops at the limit all the same.
        if (content.size() + static_cast<size_t>(n) > SPREADSHEET_LIMIT) {
            refused = "larger than " + std::to_string(SPREADSHEET_LIMIT >> 20) + " MiB";
            return std::nullopt;
        }
        content.append(buf, static_cast<size_t>(n));
    }
    return content;
}

namespace {

constexpr int STORED = 0;
constexpr int DEFLATED = 8;

// A part's local header: its signature, then after 26 bytes the lengths of its name and extra
// field, which the data follows (the sizes there may be left out; the central directory's count).
constexpr std::string_view LOCAL_HEADER_SIGNATURE = "PK\x03\x04";
constexpr uint64_t LOCAL_HEADER_SIZE = 30;

// Little-endian, as ZIP stores its numbers: bytes 0x13 0x00 give 19.
uint16_t le16(std::string_view bytes, size_t at)
{
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                 static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// The compressed data of `part` in `archive`, where its local header says.
std::string_view part_data(std::string_view archive, const StatedPart &part)
{
    // header_offset is tested against size first, so size - header_offset cannot wrap. start adds
    // at most two 16-bit lengths to an offset already within the archive, so it cannot wrap
    // either. Example: a header at 100 with a 19-byte name and no extra field puts the data at
    // 149.
    const uint64_t size = archive.size();
    if (part.header_offset > size || size - part.header_offset < LOCAL_HEADER_SIZE ||
        archive.substr(part.header_offset, LOCAL_HEADER_SIGNATURE.size()) != LOCAL_HEADER_SIGNATURE)
        throw std::invalid_argument(part.name + " has no local header where the archive says");
    std::string_view header = archive.substr(part.header_offset, LOCAL_HEADER_SIZE);
    const uint64_t start =
        part.header_offset + LOCAL_HEADER_SIZE + le16(header, 26) + le16(header, 28);
    if (start > size || size - start < part.compressed)
        throw std::invalid_argument(part.name + " is cut short");
    return archive.substr(start, part.compressed);
}

// What is inflated, or taken of a stored part, at a time.
constexpr size_t BUFFER = 1 << 16;

struct InflateEnd {
    void operator()(z_stream *stream) const { ::inflateEnd(stream); }
};

// What the raw deflate stream `data` of `part` inflates to, counted a buffer at a time and no
// further than past `most` bytes; each buffer is handed to `take`.
uint64_t inflated_size(std::string_view data, uint64_t most, const StatedPart &part,
                       const std::function<void(std::string_view)> &take)
{
    z_stream stream{};
    // Negative window bits select a raw deflate stream: a zip part carries no zlib header or
    // checksum.
    const int started = ::inflateInit2(&stream, -MAX_WBITS);
    if (started == Z_MEM_ERROR)
        throw std::bad_alloc();
    if (started != Z_OK)
        throw std::runtime_error("zlib cannot inflate (" + std::to_string(started) + ")");
    // Made only after a successful init, so inflateEnd runs on every later exit, including a throw
    // from `take`.
    std::unique_ptr<z_stream, InflateEnd> owned(&stream);
    // zlib counts in unsigned int: the input is handed over in slices that fit.
    constexpr size_t SLICE = 1u << 30;
    unsigned char out[BUFFER];
    uint64_t count = 0;
    size_t fed = 0;
    for (;;) {
        // New input is handed over only once zlib has used all of the last slice; `fed` is how far
        // into `data` that reaches.
        if (stream.avail_in == 0 && fed < data.size()) {
            const size_t n = std::min(SLICE, data.size() - fed);
            stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data() + fed));
            stream.avail_in = static_cast<uInt>(n);
            fed += n;
        }
        stream.next_out = out;
        stream.avail_out = sizeof out;
        const int status = ::inflate(&stream, Z_NO_FLUSH);
        const size_t made = sizeof out - stream.avail_out;
        count += made;
        // Called even when nothing was made. A throw from `take`, such as a doctype found, ends
        // the inflation there.
        take(std::string_view(reinterpret_cast<const char *>(out), made));
        // Stops as soon as the count passes `most`, so at most one buffer beyond the stated size
        // is inflated. Example: stated 100, and a first buffer of 65536 returns 65536, which the
        // caller reports as more than stated.
        if (status == Z_STREAM_END || count > most)
            return count;
        if (status == Z_MEM_ERROR)
            throw std::bad_alloc();
        // With no input left, a buffer error means the stream ended before its end marker.
        // Otherwise the loop goes round again with fresh output space.
        if (status == Z_BUF_ERROR && stream.avail_in == 0 && fed == data.size())
            throw std::invalid_argument(part.name + " is cut short");
        if (status != Z_OK && status != Z_BUF_ERROR)
            throw std::invalid_argument(
                part.name + " cannot be inflated (" +
                (stream.msg ? stream.msg : "zlib " + std::to_string(status)) + ")");
    }
}

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True when `word` begins with `start`. check_stated_parts calls it with the arguments the other
// way round, to ask whether what has been read is still a prefix of "--" or "DOCTYPE".
bool begins(std::string_view word, std::string_view start)
{
    return word.substr(0, start.size()) == start;
}

} // namespace

void DoctypeFinder::feed(std::string_view bytes)
{
    size_t at = 0;
    // expat takes a part for UTF-16 by its first two bytes: a byte order mark, or a zero byte
    // (the first character of a document is ASCII).
    while (form_ == Form::Unknown && at < bytes.size()) {
        // held_ and held_count_ outlive the call, so a unit whose two bytes arrive in different
        // pieces is completed on the next feed.
        held_[held_count_++] = static_cast<unsigned char>(bytes[at++]);
        if (held_count_ < 2)
            continue;
        const unsigned first = held_[0], second = held_[1];
        if (first == 0xfe && second == 0xff)
            form_ = Form::Utf16be;
        else if (first == 0xff && second == 0xfe)
            form_ = Form::Utf16le;
        else if (first == 0)
            form_ = Form::Utf16be;
        else if (second == 0)
            form_ = Form::Utf16le;
        else
            form_ = Form::Bytes;
        if (form_ == Form::Bytes) {
            step(held_[0]);
            step(held_[1]);
        } else {
            // The two bytes that settled the form are the first unit. Example: "<" then a zero
            // byte gives Utf16le and steps '<'. A byte order mark becomes 0x80, which leaves the
            // Text state as it is.
            step(form_ == Form::Utf16le ? (second == 0 && first < 0x80 ? first : 0x80)
                                        : (first == 0 && second < 0x80 ? second : 0x80));
        }
        held_count_ = 0;
    }
    if (form_ == Form::Bytes) {
        for (size_t i = at; i < bytes.size() && !done(); ++i)
            step(static_cast<unsigned char>(bytes[i]));
        return;
    }
    // UTF-16: each unit of an ASCII character is that character, every other unit one that
    // plays no part in markup. A unit's two bytes may come in two pieces.
    for (; at < bytes.size() && !done(); ++at) {
        held_[held_count_++] = static_cast<unsigned char>(bytes[at]);
        if (held_count_ < 2)
            continue;
        held_count_ = 0;
        const unsigned unit =
            form_ == Form::Utf16le ? held_[0] | held_[1] << 8 : held_[0] << 8 | held_[1];
        step(unit < 0x80 ? static_cast<unsigned char>(unit) : 0x80);
    }
}

void DoctypeFinder::step(unsigned char c)
{
    // Example "<?xml version='1.0'?><!--c--><!DOCTYPE": the instruction closes on "?>", the
    // comment on "-->", and "DOCTYPE" after "<!" sets doctype_.
    switch (state_) {
    case State::Text:
        // Blanks, and the byte order mark of UTF-8 (read here a byte at a time), stand between
        // the prolog's markup; anything else ends it.
        if (c == '<')
            state_ = State::Open;
        else if (!is_blank(c) && c < 0x80)
            state_ = State::Done;
        break;
    case State::Open:
        // Reset for each new piece of markup, so nothing carries over from the last comment or
        // instruction.
        run_ = 0;
        bang_.clear();
        state_ = c == '?' ? State::Instruction : c == '!' ? State::Bang : State::Done;
        break;
    case State::Bang:
        // "<!--" or "<!DOCTYPE"; no other declaration stands in a prolog.
        bang_ += static_cast<char>(c);
        if (bang_ == "--") {
            state_ = State::Comment;
        } else if (bang_ == "DOCTYPE") {
            doctype_ = true;
            state_ = State::Done;
        } else if (!begins("--", bang_) && !begins("DOCTYPE", bang_)) {
            state_ = State::Done;
        }
        break;
    case State::Comment:
        // run_ counts the dashes just before this character, so "-->" closes the comment and so
        // does "--->". A single "->" does not.
        if (c == '>' && run_ >= 2)
            state_ = State::Text;
        else
            run_ = c == '-' ? run_ + 1 : 0;
        break;
    case State::Instruction:
        // run_ is 1 only right after a '?', so only "?>" ends the instruction.
        if (c == '>' && run_)
            state_ = State::Text;
        else
            run_ = c == '?';
        break;
    case State::Done:
        break;
    }
}

void check_entry_count(std::string_view archive)
{
    constexpr std::string_view ENTRY_SIGNATURE = "PK\x01\x02";
    size_t count = 0;
    // Counts the signature wherever it occurs in the bytes, compressed data included, and stops at
    // the first one past the limit without scanning the rest.
    for (size_t at = archive.find(ENTRY_SIGNATURE); at != std::string_view::npos;
         at = archive.find(ENTRY_SIGNATURE, at + ENTRY_SIGNATURE.size()))
        if (++count > WORKBOOK_ENTRY_LIMIT)
            throw std::invalid_argument("its archive holds more than " +
                                        std::to_string(WORKBOOK_ENTRY_LIMIT) + " entries");
}

namespace {

// posixpath.split(path)[0]: the folder part, without the slashes that end it (unless it is all
// slashes).
std::string folder_of(const std::string &path)
{
    // Examples: "xl/workbook.xml" gives "xl", "a//b" gives "a", "/x" keeps "/", and a name without
    // a slash gives "".
    std::string head = path.substr(0, path.rfind('/') + 1);
    if (head.find_first_not_of('/') != std::string::npos)
        head.erase(head.find_last_not_of('/') + 1);
    return head;
}

// posixpath.join of two names, the second not beginning with "/".
std::string joined(const std::string &folder, const std::string &name)
{
    // An empty folder gives the name alone, as posixpath.join does.
    if (folder.empty() || folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

} // namespace

std::string rels_part_of(const std::string &part)
{
    // Example: "xl/worksheets/sheet1.xml" gives "xl/worksheets/_rels/sheet1.xml.rels", and
    // "workbook.xml" gives "_rels/workbook.xml.rels".
    const std::string name = part.substr(part.rfind('/') + 1);
    return joined(joined(folder_of(part), "_rels"), name + ".rels");
}

std::string relationship_target(const std::string &rels_part, const std::string &target,
                                bool external)
{
    if (external)
        return target;
    if (!target.empty() && target[0] == '/')
        return target.substr(1);
    // The first folder_of yields the "_rels" folder and the second the folder of the part it
    // describes. Example: "xl/_rels/workbook.xml.rels" with "worksheets/sheet1.xml" gives
    // "xl/worksheets/sheet1.xml".
    return py_normpath(joined(folder_of(folder_of(rels_part)), target));
}

void check_stated_parts(std::string_view archive, const std::vector<StatedPart> &parts)
{
    // The whole sum is checked before any part is touched, so an oversized workbook is refused
    // without inflating anything.
    uint64_t total = 0;
    for (const auto &part : parts) {
        // Every size is at most the limit when it is added, so the sum cannot wrap.
        if (part.inflated > WORKBOOK_INFLATED_LIMIT ||
            (total += part.inflated) > WORKBOOK_INFLATED_LIMIT)
            throw std::invalid_argument("its parts would inflate to more than " +
                                        std::to_string(WORKBOOK_INFLATED_LIMIT >> 20) + " MiB");
    }
    for (const auto &part : parts) {
        if (part.method != STORED && part.method != DEFLATED)
            throw std::invalid_argument(part.name +
                                        " is compressed by a method other than deflate (" +
                                        std::to_string(part.method) + ")");
        std::string_view data = part_data(archive, part);
        // A fresh finder for each part, since each part has its own prolog.
        DoctypeFinder finder;
        auto take = [&](std::string_view text) {
            finder.feed(text);
            if (finder.declares_doctype())
                throw std::invalid_argument(part.name + " declares a document type");
        };
        // For a stored part, `size` stays its compressed length, so the comparison below holds the
        // two stated sizes to each other. Its data is fed only until the finder is done.
        uint64_t size = data.size();
        if (part.method == STORED)
            for (size_t at = 0; at < data.size() && !finder.done(); at += BUFFER)
                take(data.substr(at, BUFFER));
        else
            size = inflated_size(data, part.inflated, part, take);
        const std::string stated =
            " than the " + std::to_string(part.inflated) + " bytes it states";
        if (size > part.inflated)
            throw std::invalid_argument(part.name + " inflates to more" + stated);
        if (size < part.inflated)
            throw std::invalid_argument(part.name + " inflates to fewer" + stated);
    }
}

std::string keep_beside(int dir, const std::string &name, const std::string &shown)
{
    // Example: "report.xlsx" gives stem "report.damaged" and suffix ".xlsx". A name without a dot
    // gets stem "<name>.damaged" and no suffix.
    const size_t dot = name.rfind('.');
    const std::string stem = name.substr(0, dot) + ".damaged",
                      suffix = dot == std::string::npos ? "" : name.substr(dot);
    // A second name, never one in use: link() does not replace what is there. When the plain name
    // is taken, one with a part nobody can foresee, so that no other account can take every name
    // this may try first (in a report folder everyone may write).
    std::string kept = stem + suffix;
    for (int attempt = 0;; ++attempt) {
        if (::linkat(dir, name.c_str(), dir, kept.c_str(), 0) == 0)
            return kept;
        // One try of the plain name, then up to 100 with random parts, before giving up with the
        // errno of the last failure.
        if (errno != EEXIST || attempt >= 100)
            throw_os_error("cannot keep a copy of", shown);
        kept = stem + "-" + random_suffix() + suffix;
    }
}

void take_back_kept(int dir, const std::string &kept, const std::string &name) noexcept
{
    struct stat at_kept {};
    struct stat at_name {};
    // Compared without following links, by device and inode. Any failure to stat either name, or a
    // mismatch, leaves `kept` in place.
    if (::fstatat(dir, kept.c_str(), &at_kept, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(dir, name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) != 0 ||
        at_kept.st_dev != at_name.st_dev || at_kept.st_ino != at_name.st_ino)
        return;
    ::unlinkat(dir, kept.c_str(), 0);
}

void write_page_files(int dir, const std::string &shown, const std::string &rows,
                      const std::string &page, const std::function<void()> &checkpoint)
{
    // The lock lives until the function returns, so another run cannot write between the two
    // replacements. Because of this order, a failed page write leaves the new rows file beside the
    // old page.
    auto lock = lock_report_dir(dir, shown, checkpoint);
    replace_file_at(dir, "report", rows, run_files::SHARED_FILE, shown + "/report");
    replace_file_at(dir, "report.html", page, run_files::SHARED_FILE, shown + "/report.html");
}

} // namespace waypost::report
