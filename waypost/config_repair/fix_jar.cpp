// FixJar: selects again the registered Java runtime whose `-version` text is the one JARINFO
// recorded before the upgrade. Runtimes are started as argument vectors, the path one argument.
#include "waypost/core/pyglue.hpp"

#include "waypost/config_repair/classes.hpp"
#include "waypost/config_repair/java_select.hpp"

namespace waypost::config_repair {

namespace {

namespace fix_jar {

const char *const SELECT = "SELECT debname,jarfile,version FROM JARINFO";

py::list get_all_java_bin(py::object self)
{
    py::object out = self.attr("run_command")("update-alternatives --list java");
    return out.attr("splitlines")();
}

void java_fix(py::object self)
{
    py::list rows = self.attr("database").attr("select_all")(SELECT);
    py::list runtimes = self.attr("get_all_java_bin")();
    if (rows.empty())
        return;
    // Every row of a run holds the same text; the first one is enough.
    py::object version = py::tuple(rows[0])[2];
    std::string wanted;
    try {
        wanted = encoded(version);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeError))
            throw;
        self.attr("log").attr("error")(
            py::str("the recorded Java version text cannot be compared: {}").format(e.what()));
        return;
    }
    for (auto runtime : runtimes) {
        std::string path = fs_of(runtime);
        std::optional<std::string> text;
        {
            py::gil_scoped_release unlocked;
            text = java_version_text(path);
        }
        if (!text || *text != wanted)
            continue;
        CommandOutcome set;
        {
            py::gil_scoped_release unlocked;
            set = select_java(path);
        }
        if (set.started && set.status == 0)
            return;
        // A selection that did not happen is said so; a later runtime with the same text may do.
        py::str how = set.started ? py::str("exit status {}: {}").format(set.status, set.message)
                                  : py::str("cannot start: {}").format(set.message);
        self.attr("log").attr("error")(
            py::str("update-alternatives --set java {} failed: {}").format(runtime, how));
    }
}

void run(py::object self) { self.attr("java_fix")(); }

} // namespace fix_jar

} // namespace

void add_fix_jar(py::module_ &m, const py::object &base)
{
    pyglue::ClassBuilder(m, "FixJar", py::make_tuple(base),
                         "FixJar(*args, **kwargs)\n\n"
                         "Selects again the Java runtime the packages ran on before the upgrade.")
        .def("run", &fix_jar::run, "run()\n\nRuns java_fix().")
        .def("get_all_java_bin", &fix_jar::get_all_java_bin,
             "get_all_java_bin()\n\nThe registered `java` alternatives, one path each.")
        .def("java_fix", &fix_jar::java_fix,
             "java_fix()\n\nSelects the first runtime whose `-version` text is the recorded one.")
        .finish();
}

} // namespace waypost::config_repair
