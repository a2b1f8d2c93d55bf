// JavaJarInfo: each package's Java archives with the version banner of the host's java, in
// JARINFO; and a probe that starts one archive with a time limit.
#include "waypost/core/process.hpp"
#include "waypost/core/pyglue.hpp"

#include "waypost/content_scan/classes.hpp"

namespace waypost::content_scan {

namespace {

const char *const TABLE = R"(
        CREATE TABLE JARINFO(
        debname TEXT NOT NULL,
        jarfile TEXT NOT NULL,
        version TEXT NOT NULL);
        )";

namespace java_jar_info {

void construct(py::object self, py::args args, py::kwargs kwargs)
{
    super_of(module_ref().attr("JavaJarInfo"), self).attr("__init__")(*args, **kwargs);
}

bool check_basic_compatibility(py::object, py::object jar_path)
{
    try {
        std::vector<std::string> argv{"java", "-jar", fs_of(jar_path), "--version"};
        ProcessOptions opts;
        // The archive is a package's own program: bounded as a command on a package's file is
        // (10 seconds here), so an interrupt ends it at once, it runs in a process group of its
        // own, away from the terminal, and nothing it starts outlives it.
        bound(opts, {10.0, pyglue::check_signals});
        ProcessResult r;
        {
            py::gil_scoped_release unlocked;
            r = run_process(argv, opts);
        }
        // Text mode: output that does not decode is a failure like any other.
        pyglue::decode_text(r.out);
        pyglue::decode_text(r.err);
        return r.exited && r.status == 0;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        return false;
    } catch (const std::exception &) {
        return false;
    }
}

py::str get_java_version(py::object)
{
    ProcessResult r;
    {
        py::gil_scoped_release unlocked;
        r = run_shell("java -version");
    }
    pyglue::decode_text(r.out); // read as text too, then discarded
    return pyglue::decode_text(r.err);
}

void collect_jar_info(py::object self)
{
    py::object version = self.attr("get_java_version")();
    py::object db = self.attr("database");
    for (auto item : py::dict(self.attr("deb_dict"))) {
        py::str jars("");
        for (auto path : item.second)
            if (py::bool_(path.attr("endswith")("jar")))
                jars = py::str(jars + py::str(path) + py::str("\n"));
        if (py::len(jars) > 0)
            db.attr("insert")("INSERT INTO JARINFO (debname,jarfile,version) VALUES (?,?,?)",
                              py::make_tuple(item.first, jars, version));
    }
}

void collect_info(py::object self) { self.attr("collect_jar_info")(); }

} // namespace java_jar_info

} // namespace

void add_java_jar_info(py::module_ &m, const py::object &base)
{
    namespace jj = java_jar_info;
    pyglue::ClassBuilder(m, "JavaJarInfo", py::make_tuple(base),
                         "JavaJarInfo(*args, **kwargs)\n\nRecords the packages' Java archives.")
        .attr("name", py::str("jarinfo"))
        .attr("description", py_text("收集Jar包兼容性"))
        .attr("table", py::str(TABLE))
        .init(&jj::construct)
        .def("check_basic_compatibility", &jj::check_basic_compatibility, py::arg("jar_path"),
             "check_basic_compatibility(jar_path)\n\nStarts java -jar PATH --version for at most "
             "10 s; True when it exits with status 0.")
        .def("get_java_version", &jj::get_java_version,
             "get_java_version()\n\nWhat java -version writes to standard error.")
        .def("collect_jar_info", &jj::collect_jar_info,
             "collect_jar_info()\n\nOne JARINFO row per package with archives.")
        .def("collect_info", &jj::collect_info, "collect_info()\n\nRuns collect_jar_info().")
        .finish();
}

} // namespace waypost::content_scan
