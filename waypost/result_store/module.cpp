// Waypost.result_store: TavroUpGradeDataBase, the handle on the result database that every check
// writes and reads through. The SQLite work is result_db.hpp's; the class file adds the
// statement-kind test, the commit policy, and the Python side: parameters and rows as Python's
// sqlite3 module converts them. This file maps every failure to that module's exception classes
// and holds the module's self-test.
#include <pybind11/pybind11.h>

#include "waypost/core/errors.hpp"
#include "waypost/core/pyglue.hpp"
#include "waypost/result_store/classes.hpp"
#include "waypost/result_store/result_db.hpp"

#include <cstring>
#include <string>

namespace py = pybind11;

namespace waypost::result_store {

py::module_ sqlite3_module() { return py::module_::import("sqlite3"); }

namespace {

using waypost::result_db::UsageError;

// The module's self-test: a file "test" in the working directory with one SYSINFO row.
void self_test(py::module_ m)
{
    py::object db = m.attr("TavroUpGradeDataBase").attr("create")("test");
    db.attr("create_table")("\n    CREATE TABLE SYSINFO(\n    field   TEXT    NOT NULL,\n"
                            "    value   TEXT    NOT NULL);");
    py::tuple buildid = py::make_tuple("buildid", "48858");
    db.attr("insert")("insert into SYSINFO (field, value) values (?, ?)", buildid);
    db.attr("commit")();
    db.attr("close")();
}

// SQLite's failures become the sqlite3 module's classes, chosen by result code as that module
// chooses them, with its sqlite_errorcode/sqlite_errorname attributes; the handle's own refusals
// become the classes Python's sqlite3 raises for them.
void register_sqlite_errors()
{
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const waypost::SqlError &e) {
            const char *cls_name = waypost::result_db::exception_class_name(e.code());
            if (std::string(cls_name) == "MemoryError") {
                PyErr_NoMemory();
                return;
            }
            py::object cls = sqlite3_module().attr(cls_name);
            py::object msg = py::reinterpret_steal<py::object>(
                PyUnicode_DecodeUTF8(e.what(), static_cast<Py_ssize_t>(std::strlen(e.what())),
                                     "replace"));
            py::object exc = cls(msg);
            exc.attr("sqlite_errorcode") = py::int_(e.code());
            const char *name = waypost::result_db::error_code_name(e.code());
            exc.attr("sqlite_errorname") =
                name ? py::object(py::str(name)) : py::object(py::none());
            PyErr_SetObject(cls.ptr(), exc.ptr());
        } catch (const UsageError &e) {
            const char *cls_name = "ProgrammingError";
            if (e.kind() == UsageError::Kind::Operational)
                cls_name = "OperationalError";
            else if (e.kind() == UsageError::Kind::Data)
                cls_name = "DataError";
            py::object msg = py::reinterpret_steal<py::object>(
                PyUnicode_DecodeUTF8(e.what(), static_cast<Py_ssize_t>(std::strlen(e.what())),
                                     "replace"));
            PyErr_SetObject(sqlite3_module().attr(cls_name).ptr(), msg.ptr());
        }
    });
}

} // namespace

} // namespace waypost::result_store

PYBIND11_MODULE(result_store, m)
{
    namespace rs = waypost::result_store;
    waypost::pyglue::register_error_mapping(m);
    // Registered after the shared mapping, so tried before it.
    rs::register_sqlite_errors();
    py::options options;
    options.disable_function_signatures();

    rs::add_tavro_up_grade_data_base(m);
    m.def("test", [m]() { rs::self_test(m); });
}
