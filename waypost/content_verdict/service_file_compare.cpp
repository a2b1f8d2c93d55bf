// ServiceFileCompare: unit files recorded in SERVICEINFO, lost (or recorded as missing, "-1") or
// with another MD5 now, the MD5 taken by the check base as the collector took it.
#include "waypost/content_verdict/glue.hpp"

namespace waypost::content_verdict {

namespace service_file_compare {

void service_file_compare(py::object self)
{
    // Each row must unpack into exactly three values (debname, file, md5). Any other width raises
    // ValueError from values_of and ends the run.
    py::list rows = self.attr("database").attr("select_all")("SELECT debname, file, md5 FROM SERVICEINFO");
    py::object log = self.attr("log");
    // No rows means nothing to compare: one info line, no finding, and return_deb_set is left
    // untouched.
    if (rows.empty()) {
        log.attr("info")(py_text("无service文件"));
        return;
    }
    py::object return_set = self.attr("return_deb_set");
    for (auto row : rows) {
        py::tuple v = values_of(row, 3);
        py::object deb = v[0], path = v[1], md5 = v[2];
        // A recorded "-1" takes the lost branch even when the file exists now. So does a dangling
        // link, since exists follows links.
        if (exists(path) && text_of(md5) != "-1") {
            py::object now = self.attr("init_md5sum")(path);
            // Python equality decides, so any difference in the text, letter case included, counts
            // as a change.
            if (md5.equal(now))
                continue;
            log.attr("info")(py::str("service_change uncompat package add:{}").format(deb));
            // Each changed or lost file adds the package again and appends its own status entry,
            // one per row.
            return_set.attr("add")(deb);
            append_status(self, deb, py_text("服务文件改变"), path);
        } else {
            log.attr("info")(py::str("service_lost uncompat package add:{}").format(deb));
            return_set.attr("add")(deb);
            log.attr("error")(py::str("服务文件缺失: {}/{}").format(deb, path));
            append_status(self, deb, py_text("服务文件缺失"), path);
        }
    }
}

// The guard may skip the run entirely, so the empty-rows info line appears only when a database is
// present and deb_json_dict is false.
void compare_info(py::object self) { guarded_compare(self, "service_file_compare"); }

} // namespace service_file_compare

void add_service_file_compare(py::module_ &m, const py::object &base)
{
    namespace c = service_file_compare;
    pyglue::ClassBuilder b(m, "ServiceFileCompare", py::make_tuple(base),
                           "ServiceFileCompare(*args, **kwargs)\n\n"
                           "Reports service files lost or changed since they were recorded.");
    py::handle cls = b.cls();
    b.attr("name", py::str("service_file_compare"))
        .attr("description", py_text("服务文件检测"))
        .attr("status", py::list())
        .init([cls](py::object self, py::args args, py::kwargs kwargs) {
            forward_init(cls, self, args, kwargs);
        }, py::doc("Passes every argument to BaseCompare."))
        .def("service_file_compare", &c::service_file_compare,
             py::doc("service_file_compare()\n\nJudges every SERVICEINFO row against the file now."))
        .def("compare_info", &c::compare_info,
             py::doc("compare_info()\n\nRuns service_file_compare() with a database and without "
                     "deb_json_dict."))
        .finish();
}

} // namespace waypost::content_verdict
