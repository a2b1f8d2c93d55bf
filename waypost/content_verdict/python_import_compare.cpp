// PythonImportCompare: the Python facts recorded before the upgrade (PYTHONIMPORTINFO and
// PYTHONATTRINFO) against the target system's Python files, which the launcher hands over as
// python_json_dict (package -> its Python files) and pyfile_json_dict (file -> its names).
#include "waypost/content_verdict/glue.hpp"

namespace waypost::content_verdict {

namespace python_import_compare {

void python_import_compare(py::object self)
{
    py::object db = self.attr("database");
    py::object imports = db.attr("select_all")(py::str("SELECT debname, file, pyimport,ast FROM PYTHONIMPORTINFO"));
    py::object attr_rows = db.attr("select_all")(py::str("SELECT file, attr FROM PYTHONATTRINFO"));
    // The attribute map: a later row for the same (stripped) path replaces an earlier one.
    py::dict recorded;
    for (auto row : attr_rows) {
        py::tuple v = values_of(row, 2);
        recorded[v[0].attr("strip")()] = v[1].attr("strip")().attr("splitlines")();
    }
    py::object python_json = self.attr("python_json_dict");
    py::object pyfile_json = self.attr("pyfile_json_dict");
    py::object log = self.attr("log");
    py::object unfix = self.attr("unfix_deb_set");
    py::object deb_name = self.attr("deb_name");
    for (auto row : imports) {
        py::tuple v = values_of(row, 4);
        py::object deb = v[0], file = v[1], pyimport = v[2], ast = v[3];
        if (py::str(ast).equal(py::str("-1"))) {
            log.attr("info")(py_text("python语法兼容风险({})").attr("format")(deb));
            append_status(self, deb, py_text("python语法兼容风险"), file);
            continue;
        }
        if (!py::bool_(python_json))
            continue;
        for (auto line_h : pyimport.attr("splitlines")()) {
            py::str line = py::reinterpret_borrow<py::str>(line_h);
            // Module-owner lines are "path|package"; the collector's own import rows hold plain
            // module names and say nothing here. A path may hold "|" itself: the owner follows the
            // last one.
            py::tuple parts = line.attr("rpartition")("|");
            if (py::str(parts[1]).equal(py::str("")))
                continue;
            py::object module_file = parts[0], owner = parts[2];
            if (!python_json.contains(owner))
                continue;
            py::object display = pyglue::display_name(deb_name, deb, true);
            if (!python_json[owner].contains(module_file)) {
                unfix.attr("add")(display);
                append_status(self, deb, py_text("python文件丢失"), module_file);
                log.attr("info")(py_text("python文件丢失({})").attr("format")(module_file));
                continue;
            }
            // Both records name every listed module file; one that is missing all the same is
            // logged and passed over, never the end of the comparison.
            if (!recorded.contains(module_file) || !pyfile_json.contains(module_file)) {
                log.attr("error")(py_text("python模块属性记录缺失，未检测: {} ({})")
                                      .attr("format")(module_file, file));
                continue;
            }
            py::set missing(recorded[module_file]);
            missing = missing.attr("difference")(py::set(pyfile_json[module_file]));
            if (py::len(missing) == 0)
                continue;
            unfix.attr("add")(display);
            py::object problem = py_text("文件内属性缺失({})").attr("format")(missing);
            log.attr("info")(problem);
            append_status(self, deb, problem, file);
        }
    }
}

void compare_info(py::object self) { self.attr("python_import_compare")(); }

} // namespace python_import_compare

void add_python_import_compare(py::module_ &m, const py::object &base)
{
    namespace c = python_import_compare;
    pyglue::ClassBuilder b(m, "PythonImportCompare", py::make_tuple(base),
                           "PythonImportCompare(*args, **kwargs)\n\n"
                           "Reports Python syntax risks, lost module files and lost module names.");
    py::handle cls = b.cls();
    b.attr("name", py::str("python_import_compare"))
        .attr("description", py_text("python模块检测"))
        .attr("status", py::list())
        .init([cls](py::object self, py::args args, py::kwargs kwargs) {
            forward_init(cls, self, args, kwargs);
        }, py::doc("Passes every argument to BaseCompare."))
        .def("python_import_compare", &c::python_import_compare,
             py::doc("python_import_compare()\n\nJudges the recorded imports and module names "
                     "against python_json_dict and pyfile_json_dict."))
        .def("compare_info", &c::compare_info,
             py::doc("compare_info()\n\nRuns python_import_compare()."))
        .finish();
}

} // namespace waypost::content_verdict
