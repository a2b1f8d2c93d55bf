// SourcePackageInfo: the extra-library collector, one row of exported dynamic symbols per binary
// file of the packages named in extra_lib.conf. The connection and cursor are the sqlite3 module's
// own objects (callers use them, and a failed store logs that module's message); the listing, the
// file lists and the symbol text are native (extra_libs.hpp).
#include "waypost/core/pyglue.hpp"

#include "waypost/source_scan/classes.hpp"
#include "waypost/source_scan/extra_libs.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/process.hpp"
#include "waypost/core/text.hpp"

#include <cstring>

namespace py = pybind11;

namespace waypost::source_scan {

namespace {

namespace ss = waypost::source_scan;
using waypost::pyglue::ClassBuilder;

// The table statements exactly as they are run: a line break first, 8- and 12-blank indents, and
// the last line's eight blanks without a line break.
constexpr const char *TABLE_SYMBOLS = "\n"
                                      "        CREATE TABLE IF NOT EXISTS symbols (\n"
                                      "            deb_name TEXT,\n"
                                      "            lib_name TEXT,\n"
                                      "            symbol TEXT,\n"
                                      "            PRIMARY KEY (deb_name, lib_name,symbol)\n"
                                      "        )\n"
                                      "        ";
constexpr const char *TABLE_DIFFERENCES = "\n"
                                          "        CREATE TABLE IF NOT EXISTS symbols_differences (\n"
                                          "            lib_name TEXT,\n"
                                          "            version1 TEXT,\n"
                                          "            version2 TEXT,\n"
                                          "            symbol TEXT,\n"
                                          "            type TEXT,\n"
                                          "            PRIMARY KEY (lib_name, version1, version2)\n"
                                          "        )\n"
                                          "        ";
constexpr const char *INSERT_SYMBOLS =
    "\n"
    "                        INSERT OR IGNORE INTO symbols (deb_name, lib_name,  symbol) \n"
    "                        VALUES (?, ?, ?)\n"
    "                        ";

// A path as the OS sees it: str through the file-system encoding (surrogateescape), bytes as
// they are, anything else through os.fspath.
std::string os_path(py::handle value)
{
    py::object path = py::module_::import("os").attr("fspath")(value);
    if (PyBytes_Check(path.ptr()))
        return std::string(py::bytes(path));
    py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!encoded)
        throw py::error_already_set();
    return std::string(py::bytes(encoded));
}

using waypost::pyglue::fs_text;

// Text that is stored or shown: bytes that are not UTF-8 become backslash escapes ("\xff"), so
// nothing is lost and nothing fails to encode.
py::str lossless_text(const std::string &bytes)
{
    PyObject *s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                       "backslashreplace");
    if (!s)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

std::string utf8_of(const py::str &text)
{
    Py_ssize_t size = 0;
    const char *p = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!p)
        throw py::error_already_set();
    return std::string(p, static_cast<size_t>(size));
}

void log_info(py::handle self, const py::str &text) { self.attr("log").attr("info")(text); }
void log_error(py::handle self, const py::str &text) { self.attr("log").attr("error")(text); }

namespace source_package_info {

void construct(py::object self, py::object qam_log, py::object wdb)
{
    self.attr("log") = qam_log;
    py::list extra_lib;
    self.attr("extra_lib") = extra_lib;
    self.attr("wdb") = wdb;
    std::string arch;
    {
        py::gil_scoped_release unlocked; // dpkg runs without any Python object
        arch = ss::dpkg_architecture();
    }
    self.attr("arch") = waypost::pyglue::decode(arch, "utf-8");

    // Read before the database is opened: a missing list leaves no database file behind.
    py::object conf = py::module_::import("builtins").attr("open")(ss::CONF_PATH, "rb");
    std::string bytes;
    try {
        bytes = py::bytes(conf.attr("read")());
    } catch (...) {
        conf.attr("close")();
        throw;
    }
    conf.attr("close")();
    std::string text = utf8_of(waypost::pyglue::decode(bytes, "utf-8"));
    for (const auto &name : ss::split_whitespace(text))
        extra_lib.append(py::str(name));
    log_info(self, py::str("待检测包共{}个").format(py::len(extra_lib)));

    py::object conn = py::module_::import("sqlite3").attr("connect")(wdb);
    self.attr("conn") = conn;
    py::object cursor = conn.attr("cursor")();
    self.attr("cursor") = cursor;
    cursor.attr("execute")(TABLE_SYMBOLS);
    cursor.attr("execute")(TABLE_DIFFERENCES);
    conn.attr("commit")();
}

// The package's files (raw paths), or nullopt after the error line.
std::optional<std::vector<std::string>> files_of(py::handle self, const py::str &package)
{
    const std::string name = utf8_of(package);
    const std::string arch = utf8_of(py::str(self.attr("arch")));
    std::optional<std::vector<std::string>> files;
    {
        py::gil_scoped_release unlocked; // file reads and stats without any Python object
        files = ss::read_file_list(name, arch);
    }
    // The message names the plain list, whichever candidate failed.
    if (!files)
        log_error(self, py::str(" /var/lib/dpkg/info/") + package + py::str(".list 文件不存在, 请检查"));
    return files;
}

py::list get_file_list(py::object self, py::str package)
{
    py::list out;
    if (auto files = files_of(self, package))
        for (const auto &f : *files)
            out.append(fs_text(f));
    return out;
}

bool binary_file(py::handle self, const std::string &path)
{
    std::string mime;
    try {
        // file runs without any Python object; the checkpoint takes the GIL back.
        py::gil_scoped_release unlocked;
        mime = ss::file_mime_type(path, waypost::pyglue::check_signals);
    } catch (const waypost::ProcessTimeout &e) {
        log_error(self, py::str("Error checking file type for ") + lossless_text(path) +
                            py::str(": ") + py::str(e.what()));
        return false;
    } catch (const waypost::OsError &e) {
        // The text Python gives for a program that cannot be started.
        std::string why = "[Errno " + std::to_string(e.err()) + "] " + std::strerror(e.err()) +
                          ": 'file'";
        log_error(self, py::str("Error checking file type for ") + lossless_text(path) +
                            py::str(": ") + py::str(why));
        return false;
    }
    return ss::is_binary_mime(mime);
}

bool is_binary(py::object self, py::object file_path)
{
    const std::string path = os_path(file_path);
    // An argument cannot hold a NUL byte: the tool would be asked about a shorter path.
    if (path.find('\0') != std::string::npos) {
        log_error(self, py::str("Error checking file type for ") + py::str(file_path) +
                            py::str(": embedded null byte"));
        return false;
    }
    return binary_file(self, path);
}

py::str get_nm_provide_res(py::object, py::object elf_file)
{
    const std::string path = os_path(elf_file);
    if (path.find('\0') != std::string::npos)
        throw py::value_error("embedded null byte");
    ss::Listing l;
    {
        py::gil_scoped_release unlocked; // nm runs without any Python object
        l = ss::nm_listing(path, waypost::pyglue::check_signals);
    }
    // A failed listing is empty here; collect_info tells it apart and says why.
    return lossless_text(l.text);
}

// The class as built at import; borrowed, the module keeps it.
py::handle g_class;

// True when the instance takes `name` unchanged from SourcePackageInfo, so the run may do that
// work natively; an operation that a subclass or the instance defines anew is asked of the object.
bool own_operation(py::handle self, const char *name)
{
    py::object inst = py::getattr(self, "__dict__", py::none());
    if (!inst.is_none() && inst.contains(name))
        return false;
    return py::getattr(self.get_type(), name, py::none()).is(py::getattr(g_class, name, py::none()));
}

void collect_info(py::object self)
{
    py::object log = self.attr("log");
    py::object cursor = self.attr("cursor");
    py::object conn = self.attr("conn");
    py::list extra_lib = self.attr("extra_lib");
    const bool own_list = own_operation(self, "get_file_list");
    const bool own_binary = own_operation(self, "is_binary");
    const bool own_listing = own_operation(self, "get_nm_provide_res");
    size_t count = 0;
    // Index by index with the length taken anew, as iterating the list in Python would.
    for (size_t i = 0; i < py::len(extra_lib); ++i) {
        py::object item = extra_lib[i];
        py::str package(item);
        // Each file as the OS names it, with the object a subclass's get_file_list gave for it.
        std::vector<std::pair<std::string, py::object>> files;
        if (own_list) {
            if (auto native = files_of(self, package))
                for (auto &f : *native)
                    files.emplace_back(std::move(f), py::object());
        } else {
            for (auto f : self.attr("get_file_list")(package))
                files.emplace_back(os_path(f), py::reinterpret_borrow<py::object>(f));
        }
        ++count;
        for (const auto &[path, given] : files) {
            py::object lib_name = given ? given : py::object(lossless_text(path));
            if (own_binary ? !binary_file(self, path)
                           : !py::bool_(self.attr("is_binary")(given ? given : fs_text(path))))
                continue;
            ss::Listing l;
            py::object listed;
            if (own_listing) {
                {
                    py::gil_scoped_release unlocked; // nm runs without any Python object
                    l = ss::nm_listing(path, waypost::pyglue::check_signals);
                }
                if (!l.ok) {
                    log.attr("error")(package + py::str("读取符号失败: ") + lib_name +
                                      py::str(": ") + lossless_text(l.reason));
                    continue;
                }
                if (l.text.empty())
                    continue;
            } else {
                listed = self.attr("get_nm_provide_res")(given ? given : fs_text(path));
                if (!py::bool_(listed))
                    continue;
            }
            try {
                py::str symbol(ss::symbol_text(
                    utf8_of(own_listing ? lossless_text(l.text) : py::str(listed))));
                cursor.attr("execute")(INSERT_SYMBOLS, py::make_tuple(item, lib_name, symbol));
                conn.attr("commit")();
            } catch (py::error_already_set &e) {
                // An interrupt or exit request ends the run; any other error ends only this row.
                if (!e.matches(PyExc_Exception))
                    throw;
                log.attr("error")(package + py::str("入库失败: ") + py::str(e.value()));
            }
        }
        log.attr("info")(py::str("完成{}包扫描[{}/{}]").format(package, count, py::len(extra_lib)));
    }
}

} // namespace source_package_info

} // namespace

void add_source_package_info(py::module_ &m)
{
    namespace spi = source_package_info;
    ClassBuilder(m, "SourcePackageInfo", py::tuple(),
                 "SourcePackageInfo(qam_log, wdb)\n\nRecords the exported dynamic symbols of the "
                 "packages named in extra_lib.conf, one committed row per binary file, in the "
                 "database at wdb.")
        .init(&spi::construct, py::arg("qam_log"), py::arg("wdb"))
        .def("get_nm_provide_res", &spi::get_nm_provide_res, py::arg("elf_file"),
             "get_nm_provide_res(elf_file) -> str\n\nThe file's defined dynamic symbols, demangled "
             "and versioned, one per line with a trailing blank; empty when there are none or the "
             "listing fails.")
        .def("get_file_list", &spi::get_file_list, py::arg("package"),
             "get_file_list(package) -> list\n\nThe package's existing regular files from dpkg's "
             "file list; empty (after an error line) when the list cannot be read.")
        .def("is_binary", &spi::is_binary, py::arg("file_path"),
             "is_binary(file_path) -> bool\n\nTrue when `file --mime-type` calls the file a shared "
             "library or an executable.")
        .def("collect_info", &spi::collect_info,
             "collect_info() -> None\n\nStores one row per binary file of every listed package in "
             "`symbols`, committing each, with one progress line per package.")
        .finish();
    spi::g_class = m.attr("SourcePackageInfo");
}

} // namespace waypost::source_scan
