// ConfInfo: every readable package file with a configuration suffix, with md5sum's checksum field,
// its mode and its whole text, in CONFINFO (a file above the whole-file limit gets its checksum
// and an empty text, and a log line); unreadable configuration files go to the shared
// high-permission map. The checksum is computed in-process in md5sum's own form, so no command
// line ever carries a package path.
#include "waypost/core/pyglue.hpp"

#include "waypost/content_scan/classes.hpp"
#include "waypost/content_scan/file_facts.hpp"
#include "waypost/core/errors.hpp"
#include "waypost/core/regular_file.hpp"

#include <cstring>

namespace waypost::content_scan {

namespace {

const char *const TABLE = R"(
        CREATE TABLE CONFINFO(
        debname TEXT NOT NULL,
        file TEXT NOT NULL,
        check_sum TEXT NOT NULL,
        mod TEXT NOT NULL,
        info TEXT NOT NULL);
        )";

namespace conf_info {

bool is_conf_file(py::object, py::object file_name)
{
    return file_facts::is_conf_file(text_of(file_name));
}

void skip(const py::object &self, const py::handle &path, const std::string &reason)
{
    self.attr("log").attr("error")(
        py::str("跳过配置文件 {}: {}").format(path, py_text(reason)));
}

void collect_conf_file(py::object self)
{
    py::object db = self.attr("database");
    py::object is_conf = self.attr("is_conf_file");
    for (auto item : py::dict(self.attr("deb_dict"))) {
        for (auto path : item.second) {
            if (!py::bool_(is_conf(path)))
                continue;
            std::string fs = fs_of(path);
            if (!file_facts::readable(fs)) {
                add_high_permission(self, item.first, path);
                continue;
            }
            // A file that vanished or turned into something else since the read test is skipped:
            // it has no checksum to record.
            std::string sum;
            py::object mod, info;
            try {
                // Limit 0: the checksum streamed, the size known, nothing kept.
                auto digest = regular_file::read_with_md5(fs, 0);
                sum = regular_file::md5sum_field(fs, digest.md5);
                mod = self.attr("get_file_mod")(path);
                if (digest.size > regular_file::WHOLE_FILE_LIMIT) {
                    self.attr("log").attr("error")(
                        py::str("配置文件 {} 超过 {} 字节，未保存其内容")
                            .format(path, regular_file::WHOLE_FILE_LIMIT));
                    info = py::str("");
                } else {
                    info = self.attr("read_file_info")(path);
                }
            } catch (const OsError &e) {
                skip(self, path, std::strerror(e.err()));
                continue;
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_OSError))
                    throw;
                skip(self, path, e.what());
                continue;
            }
            db.attr("insert")(
                "INSERT INTO CONFINFO (debname, file, check_sum,mod, info) VALUES (?,?,?,?,?)",
                py::make_tuple(item.first, path, py_text(sum), mod, info));
        }
    }
}

void collect_info(py::object self) { self.attr("collect_conf_file")(); }

} // namespace conf_info

} // namespace

void add_conf_info(py::module_ &m, const py::object &base)
{
    py::list suffix;
    for (const char *s : file_facts::CONF_SUFFIXES)
        suffix.append(py::str(s));
    pyglue::ClassBuilder(m, "ConfInfo", py::make_tuple(base),
                         "ConfInfo(*args, **kwargs)\n\n"
                         "Records the packages' configuration files with checksum, mode and text.")
        .attr("name", py::str("confinfo"))
        .attr("description", py_text("收集系统包内配置文件"))
        .attr("table", py::str(TABLE))
        .attr("suffix", suffix)
        .def("is_conf_file", &conf_info::is_conf_file, py::arg("file_name"),
             "is_conf_file(file_name)\n\nTrue when the name ends with one of `suffix`.")
        .def("collect_conf_file", &conf_info::collect_conf_file,
             "collect_conf_file()\n\nOne CONFINFO row per readable configuration file; unreadable "
             "ones go to High_permission_file.")
        .def("collect_info", &conf_info::collect_info,
             "collect_info()\n\nRuns collect_conf_file().")
        .finish();
}

} // namespace waypost::content_scan
