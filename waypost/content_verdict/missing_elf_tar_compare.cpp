// MissingElfTarCompare: libraries linked by the packages' ELF files that now export fewer symbols
// than were recorded (EXEINFO, SOINFO `provide`) are copied into "<res_path>/<package>/lib/", and
// the folder is packed into "<res_path>.tar.gz". One library that cannot be copied, or a package
// name that would leave res_path, is logged and passed over; the archive is replaced whole.
#include "waypost/content_verdict/content_facts.hpp"
#include "waypost/content_verdict/glue.hpp"
#include "waypost/core/errors.hpp"
#include "waypost/core/new_file.hpp"

#include <cstdio>
#include <unistd.h>

namespace waypost::content_verdict {

namespace missing_elf_tar_compare {

// The distinct lines of a symbol listing (a final line break gives no empty line).
py::set line_set(py::handle text) { return py::set(text.attr("splitlines")()); }

// Packs the whole folder with the interpreter's tar writer (members ".", "./pkg", ...), into a
// temporary file created new beside the archive (never through a link at its name), renamed over
// it only once complete; readable by all, as the report folder it lies in.
void write_archive(const py::object &res_path)
{
    TempFile tmp(fs_of(res_path) + ".tar.gz", 0644);
    {
        py::object file = py::module_::import("io").attr("open")(
            tmp.fd(), "wb", py::arg("closefd") = false);
        py::object tar = py::module_::import("tarfile").attr("open")(
            py::arg("fileobj") = file, py::arg("mode") = "w:gz");
        try {
            tar.attr("add")(res_path, py::arg("arcname") = ".");
        } catch (...) {
            tar.attr("close")();
            file.attr("close")();
            throw;
        }
        tar.attr("close")();
        file.attr("close")();
    }
    tmp.commit(false);
}

void compare_info(py::object self)
{
    py::object db = self.attr("database");
    py::list rows = db.attr("select_all")("SELECT debname,file,ldd,provide FROM EXEINFO");
    for (auto row : db.attr("select_all")("SELECT debname,file,ldd,provide FROM SOINFO"))
        rows.append(row);
    py::object log = self.attr("log");
    py::object res_path = self.attr("res_path");
    bool archived = false;
    for (auto row : rows) {
        py::tuple v = values_of(row, 4);
        py::object deb = v[0], lib = v[2], provide = v[3];
        if (py::len(provide) == 0)
            continue;
        py::set recorded = line_set(provide);
        py::set current = line_set(self.attr("get_nm_provide_res")(lib));
        py::object missing = recorded.attr("difference")(current);
        if (py::len(missing) == 0)
            continue;
        log.attr("info")(py::str("missing_sym: {}").format(missing));
        std::string package = text_of(deb);
        if (!is_folder_name(package)) {
            log.attr("error")(py::str("missing_lib: package name {!r} names no folder under {}, "
                                      "{} not copied").format(deb, res_path, lib));
            continue;
        }
        // "{}/{}/lib/" as the file system names it; the copy keeps the library's file name.
        std::string folder = fs_of(res_path) + "/" + fs_of(deb) + "/lib/";
        std::string lib_path = fs_of(lib);
        std::string name = lib_path.substr(lib_path.rfind('/') + 1);
        try {
            make_dirs(folder);
            copy_with_metadata(lib_path, folder + name);
        } catch (const OsError &e) {
            log.attr("error")(py::str("missing_lib: {} not copied: {}").format(lib, py_text(e.what())));
            continue;
        }
        archived = true;
    }
    if (archived)
        write_archive(res_path);
}

} // namespace missing_elf_tar_compare

void add_missing_elf_tar_compare(py::module_ &m, const py::object &base)
{
    namespace c = missing_elf_tar_compare;
    pyglue::ClassBuilder b(m, "MissingElfTarCompare", py::make_tuple(base),
                           "MissingElfTarCompare(*args, **kwargs)\n\n"
                           "Copies linked libraries that lost symbols and archives them.");
    py::handle cls = b.cls();
    b.attr("name", py::str("missingelf-compare"))
        .attr("description", py_text("elf文件ldd链接问题检测"))
        .attr("status", py::list())
        .attr("res_path", py::str("/var/opt/zarn/Waypost/missing_lib"))
        .init([cls](py::object self, py::args args, py::kwargs kwargs) {
            forward_init(cls, self, args, kwargs);
        }, py::doc("Passes every argument to BaseCompare."))
        .def("compare_info", &c::compare_info,
             py::doc("compare_info()\n\nCopies every library that lost recorded symbols into "
                     "res_path and archives the folder."))
        .finish();
}

} // namespace waypost::content_verdict
