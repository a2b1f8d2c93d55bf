// ConfFileCompare: configuration files recorded in CONFINFO, lost or with another md5sum checksum
// now (computed in-process in md5sum's form). Paths reach file(1) as one shell word each, so
// nothing in a name runs.
#include "waypost/content_verdict/content_facts.hpp"
#include "waypost/content_verdict/glue.hpp"
#include "waypost/core/errors.hpp"
#include "waypost/core/regular_file.hpp"
#include "waypost/core/text.hpp"

#include <cerrno>

namespace waypost::content_verdict {

namespace conf_file_compare {

// Returns a list of stripped lines on success but a plain str message when the read fails, so a
// caller must tell the two apart by type.
py::object read_file_info(py::object self, py::object path)
{
    std::string p = text_of(path);
    // Asks file(1), through the base's run_command, for the encoding name, which is then passed as
    // the codec for decoding; the quoted path stays one shell word.
    std::string encoding = text_of(self.attr("run_command")(
        py_text("file -b --mime-encoding " + shell_quote(p))));
    int err = 0;
    auto bytes = read_file(fs_of(path), err);
    // Only ENOENT gets the not-found message; any other failure, such as a directory or an
    // oversized file, gets the generic one.
    if (!bytes)
        return py::str(err == ENOENT ? "not found file" : "An error occurred while reading the file");
    // A text-mode file read line by line: universal newlines, lines cut at "\n" only.
    py::str text = pyglue::decode_text(*bytes, encoding.c_str());
    py::list lines;
    py::list parts = text.attr("split")("\n");
    size_t n = parts.size();
    // split leaves an empty last piece after a final newline, and dropping it matches reading line
    // by line: "a\nb\n" gives ["a","b"], "a\n\nb" keeps its empty middle line, and an empty file
    // gives [].
    if (n > 0 && py::len(parts[n - 1]) == 0)
        --n;
    // strip removes leading and trailing whitespace, so a change in indentation alone does not
    // show in later comparisons.
    for (size_t i = 0; i < n; ++i)
        lines.append(parts[i].attr("strip")());
    return lines;
}

// self is unused. The result is difflib's unified diff of the two line lists with the headers
// base-<path> and deri-<path>, or an empty string when the lists are equal.
py::str is_modify(py::object, py::object base_path_nm, py::object deri_path_nm, py::object path)
{
    py::object diff = py::module_::import("difflib").attr("unified_diff");
    py::str fmt_base("base-{}"), fmt_deri("deri-{}");
    py::object lines = diff(base_path_nm, deri_path_nm, fmt_base.format(path), fmt_deri.format(path));
    std::string out;
    // Stripping removes the newline difflib puts on its header and hunk lines, and one newline is
    // added back to every line.
    for (auto line : lines)
        out += text_of(line.attr("strip")()) + "\n";
    return py_text(out);
}

// Reads every CONFINFO row. A file that is present with the same checksum passes; one that is
// present but differs, or is missing, adds its package to return_deb_set and a status finding.
void conf_file_compare(py::object self)
{
    py::object rows =
        self.attr("database").attr("select_all")("SELECT debname, file, check_sum, info FROM CONFINFO");
    py::object log = self.attr("log");
    py::object return_set = self.attr("return_deb_set");
    for (auto row : rows) {
        // values_of raises ValueError unless the row holds exactly four values; the fourth, info,
        // is not used here.
        py::tuple v = values_of(row, 4);
        py::object deb = v[0], path = v[1], sum = v[2];
        // exists follows links through stat, so a dangling link counts as a lost file.
        if (exists(path)) {
            // md5sum's own field, computed in-process: a FIFO, a device or a folder in the file's
            // place cannot be checked (and never makes the comparer wait).
            std::string now;
            try {
                const std::string fs = fs_of(path);
                // The recorded check_sum is compared as text with md5sum_field's result, so it
                // must be stored in that same form.
                now = regular_file::md5sum_field(fs, regular_file::md5_hex(fs));
            } catch (const OsError &) {
                log.attr("error")(py::str("配置文件无法校验: {}/{}").format(deb, path));
                continue;
            }
            if (text_of(sum) == now)
                continue;
            log.attr("info")(py::str("conf_change uncompat package add:{}").format(deb));
            return_set.attr("add")(deb);
            append_status(self, deb, py_text("配置文件改变"), path);
        } else {
            log.attr("info")(py::str("conf_lost uncompat package add:{}").format(deb));
            return_set.attr("add")(deb);
            log.attr("error")(py::str("配置文件缺失: {}/{}").format(deb, path));
            append_status(self, deb, py_text("配置文件缺失"), path);
        }
    }
}

// Runs the comparison only when a database is set and deb_json_dict is empty or false; otherwise
// it does nothing.
void compare_info(py::object self) { guarded_compare(self, "conf_file_compare"); }

} // namespace conf_file_compare

void add_conf_file_compare(py::module_ &m, const py::object &base)
{
    namespace c = conf_file_compare;
    pyglue::ClassBuilder b(m, "ConfFileCompare", py::make_tuple(base),
                           "ConfFileCompare(*args, **kwargs)\n\n"
                           "Reports configuration files lost or changed since they were recorded.");
    py::handle cls = b.cls();
    b.attr("name", py::str("conf_file_compare"))
        .attr("description", py_text("配置文件检测"))
        .attr("status", py::list())
        .init([cls](py::object self, py::args args, py::kwargs kwargs) {
            // Every constructor argument goes to the next __init__ after this class in the method
            // resolution order.
            forward_init(cls, self, args, kwargs);
        }, py::doc("Passes every argument to BaseCompare."))
        .def("read_file_info", &c::read_file_info, py::arg("path"),
             py::doc("read_file_info(path)\n\nThe file's lines stripped, in the encoding file(1) "
                     "names, or \"not found file\" / \"An error occurred while reading the file\"."))
        .def("is_modify", &c::is_modify, py::arg("base_path_nm"), py::arg("deri_path_nm"),
             py::arg("path"),
             py::doc("is_modify(base_path_nm, deri_path_nm, path)\n\nThe unified difference of the "
                     "two line lists, each line stripped and ended by a line break."))
        .def("conf_file_compare", &c::conf_file_compare,
             py::doc("conf_file_compare()\n\nJudges every CONFINFO row against the file now."))
        .def("compare_info", &c::compare_info,
             py::doc("compare_info()\n\nRuns conf_file_compare() with a database and without "
                     "deb_json_dict."))
        .finish();
}

} // namespace waypost::content_verdict
