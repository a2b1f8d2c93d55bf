// DtSysLibInDeb: packages whose install script copies a library into the system library folders or
// touches bashrc, and packages that install dynamic-linker configuration. Live system only.
#include "waypost/linkage_verdict/classes.hpp"
#include "waypost/linkage_verdict/glue.hpp"
#include "waypost/linkage_verdict/script_scan.hpp"

namespace waypost::linkage_verdict::glue {

namespace dt_sys_lib_in_deb {

// A text decoder of the interpreter's codec layer: the encoding names are Python's.
class PyLineDecoder final : public LineDecoder {
public:
    explicit PyLineDecoder(py::object decoder) : decoder_(std::move(decoder)) {}
    std::string decode(std::string_view bytes, bool final) override
    {
        try {
            return text_of(decoder_.attr("decode")(
                py::bytes(bytes.data(), bytes.size()), py::bool_(final)));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_UnicodeError))
                throw;
            throw DecodeProblem(text_of(py::str(e.value())));
        }
    }

private:
    py::object decoder_;
};

class PyScriptHost final : public ScriptHost {
public:
    explicit PyScriptHost(py::object self) : self_(std::move(self)) {}

    std::string run_command(const std::string &command) override
    {
        return text_of(self_.attr("run_command")(py_text(command)));
    }

    std::unique_ptr<LineDecoder> decoder(const std::string &encoding) override
    {
        py::object info;
        try {
            info = py::module_::import("codecs").attr("lookup")(py_text(encoding));
        } catch (py::error_already_set &e) {
            // An unknown name ("unknown-8bit", "ebcdic", an empty one) or one Python refuses.
            if (!e.matches(PyExc_LookupError) && !e.matches(PyExc_ValueError) &&
                !e.matches(PyExc_TypeError))
                throw;
            throw DecodeProblem(text_of(py::str(e.value())));
        }
        // A codec that is not a text encoding (base64, zlib) is refused as open() refuses it.
        if (!py::bool_(py::getattr(info, "_is_text_encoding", py::bool_(true))))
            throw DecodeProblem(encoding + " is not a text encoding");
        return std::make_unique<PyLineDecoder>(info.attr("incrementaldecoder")("strict"));
    }

    std::optional<std::string> linker_conf(const std::string &package) override
    {
        // dpkg and grep run without any Python object.
        py::gil_scoped_release unlocked;
        return linker_configuration(package);
    }

private:
    py::object self_;
};

void search(py::object self)
{
    std::vector<std::string> packages;
    for (auto key : self.attr("deb_and_files"))
        packages.push_back(text_of(key));
    PyVerdictHost host(self);
    PyScriptHost scripts(self);
    linkage_verdict::search(host, scripts, packages);
}

void compare_info(py::object self) { self.attr("search")(); }

} // namespace dt_sys_lib_in_deb

void add_dt_sys_lib_in_deb(py::module_ &m, const py::object &base)
{
    namespace c = dt_sys_lib_in_deb;
    // No constructor of its own: BaseCompare's.
    pyglue::ClassBuilder(m, "DtSysLibInDeb", py::make_tuple(base),
                         "Packages whose install script copies a library into the system "
                         "library folders, and packages that install linker configuration.")
        .attr("name", py::str("dt_is_change_syslib"))
        .attr("description", py_text("软件包修改系统库脚本检测"))
        .attr("status", py::list())
        .def("search", &c::search, py::doc("Examines every package's install script and file list."))
        .def("compare_info", &c::compare_info, py::doc("Runs search()."))
        .finish();
}

} // namespace waypost::linkage_verdict::glue
