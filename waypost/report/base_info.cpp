// BaseInfo: the report writer, from a check's findings to report.html with its rows file `report`,
// and rows appended to the cumulative report.xlsx. Grouping, markup and file writing are native
// (report_page.hpp); the workbook is openpyxl's, driven from here. The report folder is checked and
// opened once, by the constructor, and every file is written through that descriptor.
#include <pybind11/pybind11.h>

#include "waypost/core/checked_folder.hpp"
#include "waypost/core/new_file.hpp"
#include "waypost/core/process.hpp"
#include "waypost/core/pyglue.hpp"
#include "waypost/core/unique_fd.hpp"
#include "waypost/report/classes.hpp"
#include "waypost/report/report_page.hpp"
#include "waypost/core/run_files.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace waypost::report {

namespace {

using waypost::pyglue::ClassBuilder;
namespace rp = waypost::report;

using waypost::pyglue::fs_path;
using waypost::pyglue::fs_text;

[[noreturn]] void raise(PyObject *type, const std::string &msg)
{
    PyErr_SetString(type, msg.c_str());
    throw py::error_already_set();
}

// UTF-8 of a text; a value that is not a text is taken in its ordinary text form (str()).
std::string text_of(py::handle value)
{
    py::str text =
        py::isinstance<py::str>(value) ? py::reinterpret_borrow<py::str>(value) : py::str(value);
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data)
        throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
}

// One item, unpacked as `app, risk, details = item` would unpack it.
rp::Finding take_item(py::handle item)
{
    PyObject *iter = PyObject_GetIter(item.ptr());
    if (!iter) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") +
                                       Py_TYPE(item.ptr())->tp_name + " object");
        }
        throw py::error_already_set();
    }
    py::object values = py::reinterpret_steal<py::object>(iter);
    std::vector<py::object> taken;
    while (taken.size() < 4) {
        PyObject *next = PyIter_Next(values.ptr());
        if (!next) {
            if (PyErr_Occurred())
                throw py::error_already_set();
            break;
        }
        taken.push_back(py::reinterpret_steal<py::object>(next));
    }
    if (taken.size() > 3)
        raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    if (taken.size() < 3)
        raise(PyExc_ValueError,
              "not enough values to unpack (expected 3, got " + std::to_string(taken.size()) + ")");
    rp::Finding finding{text_of(taken[0]), text_of(taken[1]), {}};
    if (!py::isinstance<py::str>(taken[2]))
        raise(PyExc_TypeError, "the details of " + finding.app + " (" + finding.risk +
                                   ") are not a text but " + Py_TYPE(taken[2].ptr())->tp_name);
    finding.details = text_of(taken[2]);
    return finding;
}

// Every item of every non-empty section of `result`, in order. Any bad input raises here, before
// a file is touched.
std::vector<rp::Finding> take_findings(py::handle result)
{
    std::vector<rp::Finding> findings;
    for (py::handle entry : result.attr("items")()) {
        py::object section = py::reinterpret_borrow<py::object>(entry)[py::int_(1)];
        if (section.is_none() || !py::bool_(section))
            continue;
        for (py::handle item : section)
            findings.push_back(take_item(item));
    }
    return findings;
}

// The folder the constructor checked, held by the writer (in HELD_FOLDER) with the path it was
// opened for.
struct HeldFolder {
    waypost::UniqueFd fd;
    std::string path;
};
constexpr const char *HELD_FOLDER = "_report_folder";

// The report folder one write goes through: the descriptor the constructor opened for this
// `report_path`; else (the constructor left a non-folder alone, or report_path was changed since)
// the path checked and opened now, nothing made. A folder removed since it was opened stays the
// one written to, so that write fails (ENOENT): nothing goes to what now stands at its name.
class ReportFolder {
public:
    explicit ReportFolder(const py::object &self) : shown_(fs_path(self.attr("report_path")))
    {
        if (py::hasattr(self, HELD_FOLDER)) {
            auto *held = self.attr(HELD_FOLDER).cast<py::capsule>().get_pointer<HeldFolder>();
            if (held->path == shown_) {
                fd_ = held->fd.get();
                return;
            }
        }
        py::gil_scoped_release release;
        walked_ = waypost::open_checked_folder(shown_);
        fd_ = walked_.get();
    }
    int fd() const { return fd_; }
    // The report folder's path, naming its files in messages.
    const std::string &shown() const { return shown_; }

private:
    std::string shown_;
    waypost::UniqueFd walked_;
    int fd_ = -1;
};

// The checkpoint of a wait for the report folder's lock while another run holds it: the
// interpreter's signal check, so that Ctrl-C and SIGTERM end the wait. The interrupt it raises
// carries, as its context, a BlockingIOError naming the lock file: the caller can tell that the
// report folder was held by another run and that nothing was written there.
std::function<void()> lock_checkpoint(const ReportFolder &folder)
{
    return [lock_file = folder.shown() + "/" + rp::REPORT_LOCK] {
        try {
            waypost::pyglue::check_signals();
        } catch (py::error_already_set &e) {
            py::gil_scoped_acquire gil;
            py::object held = py::module_::import("builtins")
                                  .attr("BlockingIOError")(EWOULDBLOCK, "held by another run",
                                                           fs_text(lock_file));
            // PyException_SetContext takes over the reference.
            PyException_SetContext(e.value().ptr(), held.release().ptr());
            throw;
        }
    };
}

// Holds the folder's lock; waiting for another run's lock lets other threads run meanwhile.
waypost::PrivateLock lock_dir(const ReportFolder &folder)
{
    auto checkpoint = lock_checkpoint(folder);
    py::gil_scoped_release release;
    return rp::lock_report_dir(folder.fd(), folder.shown(), checkpoint);
}

namespace base_info {

void construct(py::object self, py::object result, py::object path)
{
    self.attr("result") = result;
    self.attr("report_path") = path;
    std::string dir = fs_path(path);
    // An existing entry that is no folder is left alone: the writes fail on it.
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return;
    auto held = std::make_unique<HeldFolder>();
    held->path = dir;
    {
        // Made (with its missing parents) or checked through descriptors: no Python object.
        py::gil_scoped_release release;
        held->fd = waypost::open_checked_folder(dir, waypost::run_files::SHARED_FOLDER);
    }
    // The writer owns the descriptor: it is closed when the writer goes.
    py::capsule owner(held.get(), [](void *p) {
        std::unique_ptr<HeldFolder> owned(static_cast<HeldFolder *>(p));
    });
    held.release();
    self.attr(HELD_FOLDER) = owner;
}

void create_report(py::object self)
{
    auto findings = take_findings(self.attr("result"));
    std::string rows = rp::table_rows(rp::group_for_page(findings));
    // The template is read through the writer, as a subclass or instance may give its own.
    std::string page = rp::page_text(text_of(self.attr("html")), rows);
    ReportFolder folder(self);
    auto checkpoint = lock_checkpoint(folder);
    // File writing only: no Python object is touched (the checkpoint takes the GIL itself).
    py::gil_scoped_release release;
    rp::write_page_files(folder.fd(), folder.shown(), rows, page, checkpoint);
}

// A cell that holds `text` as a string, also when it begins with "=" (openpyxl would store a
// formula) or reads like an error code; characters a workbook cannot hold are replaced.
py::object string_cell(const py::object &cell_class, const py::object &sheet,
                       const std::string &text)
{
    py::object cell = cell_class(sheet, py::arg("value") = py::str(rp::cell_text(text)));
    cell.attr("data_type") = py::str("s");
    return cell;
}

// Why openpyxl could not load a workbook: the error's type and the first line of its text, no
// longer than WORKBOOK_REASON_LENGTH characters.
py::str load_failure(const py::error_already_set &e)
{
    py::str type = e.type().attr("__name__");
    py::list lines = py::str(e.value()).attr("splitlines")();
    if (lines.empty() || !py::bool_(lines[0]))
        return type;
    py::str line = lines[0];
    if (py::len(line) > rp::WORKBOOK_REASON_LENGTH)
        line = py::str(line[py::slice(0, rp::WORKBOOK_REASON_LENGTH, 1)]) + py::str("…");
    return py::str("{}: {}").format(type, line);
}

// The title openpyxl gives the one sheet of a new workbook, which this writer leaves as it is.
constexpr const char *REPORT_SHEET = "Sheet";

// The sheet the rows go to: the active one, as ever, when it is a worksheet. An office program
// may put a chart sheet in front, which holds no rows: then the report's own worksheet (by its
// title), else the first worksheet. None when the workbook has no worksheet at all.
py::object rows_sheet(const py::object &book)
{
    py::object worksheet = py::module_::import("openpyxl.worksheet.worksheet").attr("Worksheet");
    py::object active = book.attr("active");
    if (py::isinstance(active, worksheet))
        return active;
    // The workbook's worksheets, in their order; chart sheets are not among them.
    py::list sheets = book.attr("worksheets");
    for (py::handle sheet : sheets)
        if (text_of(sheet.attr("title")) == REPORT_SHEET)
            return py::reinterpret_borrow<py::object>(sheet);
    if (sheets.empty())
        return py::none();
    return sheets[0];
}

// The most of a part that is inflated to be read here: the content types and a sheet list take a
// few kilobytes.
constexpr Py_ssize_t PACKAGE_PART_LIMIT = 16 << 20;

// Parses the part `name` of `archive` with expat, giving `start` every element's depth (the root's
// is 1), its name without its namespace and its attributes (those in a namespace named
// "namespace local"). The part is outside input: no more of it than PACKAGE_PART_LIMIT is
// inflated, and one that declares a document type is refused before its declarations are read, so
// that no entity is declared, expanded or fetched; both raise ValueError, and what zipfile or
// expat cannot read raises as they do.
void parse_part(const py::object &archive, const std::string &name,
                const std::function<void(int, const std::string &, const py::dict &)> &start)
{
    py::bytes text = archive.attr("open")(name).attr("read")(PACKAGE_PART_LIMIT + 1);
    if (py::len(text) > static_cast<size_t>(PACKAGE_PART_LIMIT))
        raise(PyExc_ValueError,
              name + " is larger than " + std::to_string(PACKAGE_PART_LIMIT >> 20) + " MiB");
    int depth = 0;
    py::object parser = py::module_::import("xml.parsers.expat")
                            .attr("ParserCreate")(py::arg("namespace_separator") = " ");
    // An exception raised by a handler stops the parse and is raised by Parse.
    parser.attr("StartDoctypeDeclHandler") = py::cpp_function(
        [name](py::args) { raise(PyExc_ValueError, name + " declares a document type"); });
    parser.attr("StartElementHandler") =
        py::cpp_function([&](py::handle element, py::dict attributes) {
            // Element names come as "namespace local", or "local" without a namespace.
            std::string text = text_of(element);
            start(++depth, text.substr(text.rfind(' ') + 1), attributes);
        });
    parser.attr("EndElementHandler") = py::cpp_function([&](py::handle) { --depth; });
    parser.attr("Parse")(text, true);
}

// Whether `archive` has a part `name`.
bool has_part(const py::object &archive, const std::string &name)
{
    return py::list(archive.attr("namelist")()).contains(name);
}

// The parts of `archive` as its central directory states them (zipfile's reading of it).
std::vector<rp::StatedPart> stated_parts(const py::object &archive)
{
    std::vector<rp::StatedPart> parts;
    for (py::handle info : archive.attr("infolist")()) {
        std::string name = text_of(info.attr("filename"));
        // zipfile gives an offset before the archive's start to a directory that claims more
        // than the file holds.
        auto number = [&](const char *field) {
            unsigned long long value = PyLong_AsUnsignedLongLong(info.attr(field).ptr());
            if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                PyErr_Clear();
                raise(PyExc_ValueError, name + " has no local header where the archive says");
            }
            return static_cast<uint64_t>(value);
        };
        parts.push_back({name, info.attr("compress_type").cast<int>(), number("header_offset"),
                         number("compress_size"), number("file_size")});
    }
    return parts;
}

// The part openpyxl reads as the workbook of `archive`, found as it finds it: by its content type
// in [Content_Types].xml, never through the package relationships. The first part whose override
// gives one of the workbook types, tried in openpyxl's order, by its name without the first
// character (the "/" it begins with); else xl/workbook.xml when a default gives one. Nothing when
// openpyxl finds none, which it fails to load. The content types are outside input, read as
// parse_part reads.
std::optional<std::string> workbook_part(const py::object &archive)
{
    py::module_ constants = py::module_::import("openpyxl.xml.constants");
    const std::string types = text_of(constants.attr("ARC_CONTENT_TYPES"));
    if (!has_part(archive, types))
        return std::nullopt;
    // openpyxl takes every child of the root by its name alone, and only attributes outside a
    // namespace.
    std::vector<std::pair<py::object, py::object>> overrides;
    std::vector<py::object> defaults;
    parse_part(archive, types, [&](int depth, const std::string &name, const py::dict &attributes) {
        if (depth != 2 || !attributes.contains("ContentType"))
            return;
        if (name == "Override" && attributes.contains("PartName"))
            overrides.emplace_back(attributes["PartName"], attributes["ContentType"]);
        else if (name == "Default")
            defaults.push_back(attributes["ContentType"]);
    });
    const char *kinds[] = {"XLTM", "XLTX", "XLSM", "XLSX"};
    for (const char *kind : kinds) {
        py::object type = constants.attr(kind);
        for (const auto &[part, part_type] : overrides)
            if (part_type.equal(type))
                return text_of(part[py::slice(1, std::nullopt, std::nullopt)]);
    }
    for (const auto &type : defaults)
        for (const char *kind : kinds)
            if (type.equal(constants.attr(kind)))
                return text_of(constants.attr("ARC_WORKBOOK"));
    return std::nullopt;
}

// One entry of the sheet list, <sheet name= state= r:id=/>: its name (None when it has none), its
// state ("visible" when it gives none) and the relationship that names its part ("" when none).
struct ListedSheet {
    py::object name;
    std::string state;
    std::string id;
};

// The workbook's sheet list: the part that holds it and its entries.
struct SheetList {
    std::string part;
    std::vector<ListedSheet> sheets;
};

// The parts that the relationships part `rels` of `archive` names, by relationship id: openpyxl
// takes the first relationship of an id, each a child of the root named Relationship, its target
// resolved as relationship_target does. Nothing when there is no such part (openpyxl then fails to
// load the workbook); read as parse_part reads.
std::map<std::string, std::string> relationship_targets(const py::object &archive,
                                                        const std::string &rels)
{
    std::map<std::string, std::string> targets;
    if (!has_part(archive, rels))
        return targets;
    parse_part(archive, rels, [&](int depth, const std::string &name, const py::dict &attributes) {
        if (depth != 2 || name != "Relationship" || !attributes.contains("Id") ||
            !attributes.contains("Target"))
            return;
        const bool external =
            attributes.contains("TargetMode") && text_of(attributes["TargetMode"]) == "External";
        targets.emplace(text_of(attributes["Id"]),
                        rp::relationship_target(rels, text_of(attributes["Target"]), external));
    });
    return targets;
}

// Reads the report's workbook `content` (a zip archive) as far as openpyxl may then load it: its
// entries counted (check_entry_count) before zipfile lists them, its parts held to what the archive
// states (check_stated_parts) before anything of it is inflated, then the sheet list of
// its workbook part (workbook_part) as openpyxl reads it: the elements inside the last <sheets>
// below the root, in their order. openpyxl makes an entry of every element of every <sheets>, and
// reads the part that each entry of the last names through the workbook's relationships, once for
// each entry: no more than WORKBOOK_SHEET_LIMIT elements are taken, and no part may be named by two
// entries (one worksheet listed twice would be read twice, its cells made twice). Nothing when
// openpyxl would find no workbook part, which it fails to load. Raises ValueError for a part that
// fails those checks or cannot be read safely (parse_part), and what zipfile or expat cannot read
// raises as they do.
std::optional<SheetList> read_sheet_list(const std::string &data, const py::bytes &content)
{
    try {
        rp::check_entry_count(data);
    } catch (const std::invalid_argument &e) {
        raise(PyExc_ValueError, e.what());
    }
    // In memory: the archive holds no descriptor to close. Opening it reads only its directory.
    py::object archive = py::module_::import("zipfile").attr("ZipFile")(
        py::module_::import("io").attr("BytesIO")(content));
    auto parts = stated_parts(archive);
    try {
        // Inflating touches no Python object.
        py::gil_scoped_release release;
        rp::check_stated_parts(data, parts);
    } catch (const std::invalid_argument &e) {
        raise(PyExc_ValueError, e.what());
    }
    auto part = workbook_part(archive);
    if (!part || !has_part(archive, *part))
        return std::nullopt;

    SheetList list{*part, {}};
    bool in_sheets = false;
    size_t listed = 0;
    // openpyxl takes a sheet's relationship id in the relationships namespace only.
    const std::string id_attribute =
        text_of(py::module_::import("openpyxl.xml.constants").attr("REL_NS")) + " id";
    parse_part(archive, *part, [&](int depth, const std::string &name, const py::dict &attributes) {
        if (depth == 2) {
            in_sheets = name == "sheets";
            if (in_sheets)
                list.sheets.clear();
        } else if (depth == 3 && in_sheets) {
            if (++listed > rp::WORKBOOK_SHEET_LIMIT)
                raise(PyExc_ValueError, *part + " lists more than " +
                                            std::to_string(rp::WORKBOOK_SHEET_LIMIT) + " sheets");
            ListedSheet sheet{py::none(), "visible", ""};
            if (attributes.contains("name"))
                sheet.name = attributes["name"];
            if (attributes.contains("state"))
                sheet.state = text_of(attributes["state"]);
            if (attributes.contains(id_attribute.c_str()))
                sheet.id = text_of(attributes[id_attribute.c_str()]);
            list.sheets.push_back(std::move(sheet));
        }
    });
    // openpyxl passes over an entry without an id, and fails on one whose id names nothing.
    auto targets = relationship_targets(archive, rp::rels_part_of(*part));
    std::set<std::string> named;
    for (const auto &sheet : list.sheets) {
        auto found = targets.find(sheet.id);
        if (sheet.id.empty() || found == targets.end())
            continue;
        if (!named.insert(found->second).second)
            raise(PyExc_ValueError, *part + " lists " + found->second + " twice");
    }
    return list;
}

// Gives every chart sheet of `book` its state from the workbook's own sheet list: openpyxl reads
// the state of a worksheet but leaves every chart sheet visible, while it writes a chart sheet's
// state on saving. openpyxl titles each sheet with its listed name, skips entries it cannot load,
// and renames a sheet only when its name is an earlier one's but for case (str.lower(), as it
// compares them); so when no two listed names are alike that way, a chart sheet's title is its
// own entry's name and no other's. Raises ValueError when the list cannot tell a chart sheet's
// state; a state other than visible, hidden or veryHidden raises in openpyxl.
void take_chart_sheet_states(const py::object &book, const std::optional<SheetList> &listed)
{
    py::list charts = book.attr("chartsheets");
    if (charts.empty())
        return;
    if (!listed)
        raise(PyExc_ValueError, "no sheet list gives the states of its chart sheets");
    const std::string &part = listed->part;
    auto key = [](py::handle name) { return text_of(name.attr("lower")()); };
    std::map<std::string, const ListedSheet *> by_key;
    for (const auto &sheet : listed->sheets)
        if (!sheet.name.is_none()) {
            auto [earlier, added] = by_key.emplace(key(sheet.name), &sheet);
            if (!added)
                raise(PyExc_ValueError, part + " names two sheets alike: '" +
                                            text_of(earlier->second->name) + "' and '" +
                                            text_of(sheet.name) + "'");
        }
    for (py::handle chart : charts) {
        py::object title = chart.attr("title");
        auto found = by_key.find(key(title));
        if (found == by_key.end())
            raise(PyExc_ValueError,
                  part + " does not list the chart sheet '" + text_of(title) + "'");
        chart.attr("sheet_state") = py::str(found->second->state);
    }
}

// Whether any sheet of the workbook is shown (a chart sheet's state taken from the sheet list
// first). openpyxl loads a workbook whose sheets are all hidden ("hidden" or "veryHidden"), as a
// hand edit or another program may leave it, but will not save one.
bool has_visible_sheet(const py::object &book)
{
    for (const char *kind : {"worksheets", "chartsheets"}) {
        py::list sheets = book.attr(kind);
        for (py::handle sheet : sheets)
            if (text_of(sheet.attr("sheet_state")) == "visible")
                return true;
    }
    return false;
}

// What the trial load of the earlier workbook runs: the load and the save of the check (the rows
// it appends are this run's), the workbook read from standard input. openpyxl saves no workbook
// without a visible sheet, which the check keeps aside after the trial: its sheets are shown
// first. A failure is told on standard output as load_failure tells it, the line's most
// characters its first argument.
constexpr const char *TRIAL_SCRIPT = R"(import io, sys
try:
    from openpyxl import load_workbook
    book = load_workbook(io.BytesIO(sys.stdin.buffer.read()))
    sheets = book.worksheets + book.chartsheets
    for sheet in sheets:
        sheet.sheet_state = "visible"
    if sheets:
        book.save(io.BytesIO())
except Exception as e:
    line = next(iter(str(e).splitlines()), "")
    most = int(sys.argv[1])
    if len(line) > most:
        line = line[:most] + "\u2026"
    line = type(e).__name__ + (": " + line if line else "")
    sys.stdout.buffer.write(line.encode("utf-8", "replace") + b"\n")
    sys.exit(1)
)";

// Whether openpyxl loads the workbook `content` within the trial's bounds (report_page.hpp): the
// check's own interpreter, isolated, runs TRIAL_SCRIPT with WORKBOOK_TRIAL_MEMORY of data memory
// and the module's WORKBOOK_TRIAL_SECONDS, as a bounded command (an interrupt ends it). None when
// it does; else the damage: past the time, out of memory (a MemoryError, or ended by a signal, as
// when an allocation fails in native code), or the error it failed with.
py::object trial_load(const py::module_ &m, const std::string &content)
{
    const double seconds = m.attr("WORKBOOK_TRIAL_SECONDS").cast<double>();
    // A lower hard limit the check was started under is the trial's too (prlimit could not raise
    // it): what does not load within it would not load in the check either.
    uint64_t memory = rp::WORKBOOK_TRIAL_MEMORY;
    rlimit inherited{};
    if (::getrlimit(RLIMIT_DATA, &inherited) == 0 && inherited.rlim_max != RLIM_INFINITY)
        memory = std::min<uint64_t>(memory, inherited.rlim_max);
    const std::string python = fs_path(py::module_::import("sys").attr("executable"));
    const std::string most = std::to_string(rp::WORKBOOK_REASON_LENGTH);
    std::vector<std::string> argv{
        "prlimit", "--data=" + std::to_string(memory), "--", python, "-I", "-c", TRIAL_SCRIPT,
        most};
    waypost::ProcessOptions opts;
    opts.input = content;
    opts.capture_stderr = false;
    waypost::bound(opts, {seconds, waypost::pyglue::check_signals});
    waypost::ProcessResult r;
    try {
        // Waiting on the child touches no Python object; the checkpoint takes the GIL back.
        py::gil_scoped_release release;
        r = waypost::run_process(argv, opts);
    } catch (const waypost::ProcessTimeout &) {
        return py::str("takes openpyxl more than {:g} seconds to read").format(seconds);
    }
    if (r.exited && r.status == 0)
        return py::none();
    std::string reason = r.out.substr(0, r.out.find('\n'));
    if (!r.exited || reason.empty() || reason == "MemoryError")
        return py::str("takes openpyxl more than " + std::to_string(memory >> 20) + " MiB to read");
    return py::str("cannot be read as a workbook ({})")
        .format(py::bytes(reason).attr("decode")("utf-8", "replace"));
}

// One line on standard error, its pieces written one after the other.
template <typename... Pieces> void say(Pieces &&...pieces)
{
    py::print(std::forward<Pieces>(pieces)..., py::arg("sep") = "",
              py::arg("file") = py::module_::import("sys").attr("stderr"));
}

void create_excel_report(const py::module_ &m, py::object self)
{
    auto findings = take_findings(self.attr("result"));
    auto rows = rp::sheet_rows(findings);
    ReportFolder folder(self);
    const std::string name = "report.xlsx";
    const std::string file = folder.shown() + "/" + name;

    // From loading to saving, so that a concurrent run's rows are not lost.
    auto lock = lock_dir(folder);
    std::string refused;
    std::optional<std::string> earlier;
    {
        // Reading a file touches no Python object.
        py::gil_scoped_release release;
        earlier = rp::read_own_spreadsheet(folder.fd(), name, file, refused);
    }
    py::object book = py::none();
    py::object sheet = py::none();
    // A file of ours that openpyxl cannot load (cut short by a full disk, saved over by another
    // program) or not within the trial's bounds of memory and time, or whose sheet list cannot be
    // read safely or does not tell a chart sheet's state, a workbook with no worksheet to take the
    // rows, or one that openpyxl cannot save (every sheet hidden, chart sheets included) would fail
    // every later run or be changed out of sight; it is kept under another name and a new book
    // started, so the user's workbook is left as it was.
    // `damage` says what is wrong with it.
    py::object damage = py::none();
    if (earlier) {
        py::bytes content(*earlier);
        try {
            // The archive is held to what it states and the sheet list read within bounds before
            // openpyxl inflates the rest.
            auto listed = read_sheet_list(*earlier, content);
            // Then a child loads it within bounds of memory and time, before this process does.
            damage = trial_load(m, *earlier);
            if (damage.is_none()) {
                book = m.attr("load_workbook")(py::module_::import("io").attr("BytesIO")(content));
                take_chart_sheet_states(book, listed);
            }
        } catch (py::error_already_set &e) {
            // Only a load that failed: an interrupt is no damage.
            if (!e.matches(PyExc_Exception))
                throw;
            book = py::none();
            damage = py::str("cannot be read as a workbook ({})").format(load_failure(e));
        }
        if (!book.is_none()) {
            sheet = rows_sheet(book);
            if (sheet.is_none()) {
                damage = py::str("holds no worksheet to take the rows");
                book = py::none();
            } else if (!has_visible_sheet(book)) {
                damage = py::str("has all its sheets hidden");
                book = py::none();
            }
        }
    }
    if (book.is_none()) {
        book = m.attr("Workbook")();
        sheet = book.attr("active");
    }
    py::object cell_class = py::module_::import("openpyxl.cell.cell").attr("Cell");

    // Only an empty sheet gets the header; a sheet whose one row is the header keeps it alone.
    // Row 1 is read first, so the header goes there and appended rows follow it.
    if (sheet.attr("max_row").cast<long>() == 1) {
        bool empty = true;
        py::object first = sheet.attr("iter_rows")(py::arg("min_row") = 1, py::arg("max_row") = 1,
                                                   py::arg("values_only") = true);
        for (py::handle row : first)
            for (py::handle value : row)
                empty = empty && value.is_none();
        if (empty) {
            auto header = rp::sheet_header();
            for (size_t c = 0; c < header.size(); ++c)
                sheet.attr("cell")(py::arg("row") = 1, py::arg("column") = c + 1,
                                   py::arg("value") = py::str(header[c]));
        }
    }
    for (const auto &row : rows) {
        py::list cells;
        for (const auto &text : row)
            cells.append(string_cell(cell_class, sheet, text));
        sheet.attr("append")(cells);
    }

    // Saved in memory, then written beside the old file and renamed over it: a failed save leaves
    // the earlier runs' rows whole.
    py::object buffer = py::module_::import("io").attr("BytesIO")();
    book.attr("save")(buffer);
    std::string data = buffer.attr("getvalue")().cast<std::string>();
    const bool damaged = !damage.is_none();
    std::string kept;
    {
        // Linking, writing and renaming touch no Python object.
        py::gil_scoped_release release;
        if (damaged)
            kept = rp::keep_beside(folder.fd(), name, file);
        try {
            waypost::replace_file_at(folder.fd(), name, data, waypost::run_files::SHARED_FILE,
                                     file);
        } catch (...) {
            // The new spreadsheet is not in place (a full disk, say), so the damaged one still is:
            // its second name goes, or every failed run would leave one more.
            if (!kept.empty())
                rp::take_back_kept(folder.fd(), kept, name);
            throw;
        }
    }
    // Said once the new spreadsheet is in place.
    if (damaged)
        say("report: ", fs_text(file), " ", damage, "; it is kept as ",
            fs_text(folder.shown() + "/" + kept), " and the spreadsheet is started anew");
    else if (!refused.empty())
        say("report: ", fs_text(file), " is " + refused + "; the spreadsheet is started anew");
}

} // namespace base_info

} // namespace

void add_base_info(py::module_ &m)
{
    namespace b = base_info;
    ClassBuilder(m, "BaseInfo", py::tuple(),
                 "The report writer: report.html with its rows file, and the cumulative "
                 "report.xlsx, from the findings of a check.")
        .attr("html", py::str(rp::PAGE_TEMPLATE))
        .init(&b::construct, py::arg("result"), py::arg("path"))
        .def("create_report", &b::create_report,
             py::doc("create_report()\n\nWrites the rows file `report`, then `report.html`."))
        .def(
            "create_excel_report", [m](py::object self) { b::create_excel_report(m, self); },
            py::doc("create_excel_report()\n\nAppends this run's rows to `report.xlsx`."))
        .finish();
}

} // namespace waypost::report
