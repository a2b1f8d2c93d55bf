// DiffSymCompare against the versioned symbol database (test1): each recorded library's symbols
// against its source package's list at the judged version, rebuilt from the base list and that
// version's change lines. Every value reaches SQL as a bound parameter.
#include "waypost/linkage_verdict/glue.hpp"
#include "waypost/linkage_verdict/sym_db_compare.hpp"
#include "waypost/linkage_verdict/symbol_text.hpp"

#include "waypost/core/apt.hpp"

#include <apt-pkg/debversion.h>

namespace waypost::linkage_verdict::glue::diff_sym_compare {

namespace {

const char *NO_BASE_ROW = "符号数据库缺少基准记录，未检测: {} ({})";

std::optional<py::tuple> one_row(py::handle db, const char *sql, py::tuple params)
{
    py::object row = db.attr("select_one")(sql, params);
    if (row.is_none())
        return std::nullopt;
    return py::tuple(row);
}

std::string value_text(py::handle v) { return v.is_none() ? std::string() : text_of(v); }

} // namespace

int version_compare(const std::string &a, const std::string &b)
{
    return debVS.CmpVersion(a, b);
}

bool compare_symbol(py::object self, py::object elf, py::object elf_sym, py::object deb,
                    py::object version)
{
    py::object db = self.attr("symbol_db");
    auto base = one_row(db, "SELECT version,symbol FROM test1 WHERE source=? and elf=? and base='1'",
                        py::make_tuple(deb, elf));
    if (!base) {
        // A LookupError, so that the caller can tell this library apart from a failing database.
        py::str text = py::str(NO_BASE_ROW).attr("format")(elf, deb);
        PyErr_SetObject(PyExc_LookupError, text.ptr());
        throw py::error_already_set();
    }
    std::string target = value_text((*base)[1]);
    if (version_compare(text_of(version), value_text((*base)[0])) > 0) {
        auto row = one_row(db, "SELECT symbol FROM test1 WHERE source=? and elf=? and version=?",
                           py::make_tuple(deb, elf, version));
        if (row) {
            std::string change = value_text((*row)[0]);
            if (change == "shanchu")
                return false;
            target = symbol_subtract(target, change);
        }
    }
    return linkage_verdict::symbol_diff(text_of(elf_sym), target).second > 0;
}

void host_match_sym_with_sym_db(py::object self)
{
    py::object database = self.attr("database");
    py::object symbol_db = self.attr("symbol_db");
    // Library name -> provided symbols; a later row replaces the text, the name keeps its place.
    py::dict elf_sym_dict;
    for (auto row : database.attr("select_all")("SELECT elf,provide FROM SYMINFO")) {
        auto values = py::reinterpret_borrow<py::sequence>(row);
        elf_sym_dict[values[0]] = values[1];
    }
    std::vector<std::pair<py::object, py::object>> elf_deb;
    for (auto item : elf_sym_dict) {
        py::handle name = item.first;
        auto row = one_row(symbol_db, "SELECT source FROM test1 WHERE elf = ?",
                           py::make_tuple(name));
        if (row)
            elf_deb.emplace_back(py::reinterpret_borrow<py::object>(name), (*row)[0]);
    }
    apt::ensure_initialised();
    PyVerdictHost host(self);
    py::dict name_version = self.attr("name_version");
    std::vector<py::object> incompatible;
    for (auto &[name, source] : elf_deb) {
        if (!name_version.contains(source))
            continue;
        try {
            if (py::bool_(self.attr("compare_symbol")(name, elf_sym_dict[name], source,
                                                      name_version[source])))
                incompatible.push_back(name);
        } catch (py::error_already_set &e) {
            // One library the database cannot judge is logged and the others are still judged.
            if (!e.matches(PyExc_LookupError))
                throw;
            host.log_error(text_of(py::str(e.value())));
        }
    }
    for (auto &name : incompatible) {
        py::object rows = database.attr("select_all")(
            "SELECT DISTINCT debname FROM EXEINFO WHERE ldd=(SELECT path FROM SYMINFO WHERE elf=?)",
            py::make_tuple(name));
        for (auto row : rows) {
            std::string package = text_of(py::reinterpret_borrow<py::sequence>(row)[0]);
            host.log_info("symbol_incompatible uncompat package add:" + package);
            host.add_return(package);
            host.append_status(package, "符号数据库符号兼容检测不通过", text_of(name));
        }
    }
}

} // namespace waypost::linkage_verdict::glue::diff_sym_compare
