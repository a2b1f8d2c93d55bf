// BaseInfo: the report writer, from a check's findings to report.html with its rows file `report`,
// and rows appended to the cumulative report.xlsx. Grouping, markup and file writing are native
// (report_page.hpp); the workbook is openpyxl's, driven from here.
#include <pybind11/pybind11.h>

#include "waypost/core/pyglue.hpp"
#include "waypost/report/classes.hpp"
#include "waypost/report/report_page.hpp"
#include "waypost/core/run_files.hpp"

#include <optional>
#include <string>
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

// Holds the directory lock; waiting for another run's lock lets other threads run meanwhile.
waypost::PrivateLock lock_dir(const std::string &dir)
{
    py::gil_scoped_release release;
    return rp::lock_report_dir(dir);
}

namespace base_info {

void construct(py::object self, py::object result, py::object path)
{
    self.attr("result") = result;
    self.attr("report_path") = path;
    std::string dir = fs_path(path);
    if (!waypost::run_files::path_exists(dir))
        waypost::run_files::make_dirs(dir, waypost::run_files::SHARED_FOLDER);
}

void create_report(py::object self)
{
    auto findings = take_findings(self.attr("result"));
    std::string rows = rp::table_rows(rp::group_for_page(findings));
    // The template is read through the writer, as a subclass or instance may give its own.
    std::string page = rp::page_text(text_of(self.attr("html")), rows);
    std::string dir = fs_path(self.attr("report_path"));
    // File writing only: no Python object is touched.
    py::gil_scoped_release release;
    rp::write_page_files(dir, rows, page);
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

void create_excel_report(const py::module_ &m, py::object self)
{
    auto findings = take_findings(self.attr("result"));
    auto rows = rp::sheet_rows(findings);
    std::string dir = fs_path(self.attr("report_path"));
    std::string file = dir + "/report.xlsx";

    // From loading to saving, so that a concurrent run's rows are not lost.
    auto lock = lock_dir(dir);
    std::string refused;
    std::optional<std::string> earlier;
    {
        // Reading a file touches no Python object.
        py::gil_scoped_release release;
        earlier = rp::read_own_spreadsheet(file, refused);
    }
    py::object book;
    if (earlier) {
        py::object data = py::module_::import("io").attr("BytesIO")(py::bytes(*earlier));
        book = m.attr("load_workbook")(data);
    } else {
        if (!refused.empty())
            py::print(py::str("report:"), fs_text(file),
                      py::str("is " + refused + "; the spreadsheet is started anew"),
                      py::arg("file") = py::module_::import("sys").attr("stderr"));
        book = m.attr("Workbook")();
    }
    py::object sheet = book.attr("active");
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
    py::gil_scoped_release release;
    waypost::run_files::write_file_replacing(file, data, waypost::run_files::SHARED_FILE);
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
