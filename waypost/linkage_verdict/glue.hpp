// Binding support the linkage_verdict classes share: texts across the boundary, and the comparer
// seen from the native checks (PyVerdictHost), where every question goes to the instance so that
// a subclass or another check base answers it.
#pragma once

#include "waypost/core/pyglue.hpp"

#include "waypost/linkage_verdict/verdict.hpp"

#include <string>

namespace waypost::linkage_verdict::glue {

namespace py = pybind11;

// Texts cross as the shared binding support converts them (pyglue.hpp).
using waypost::pyglue::py_text;
using waypost::pyglue::py_text_list;
using waypost::pyglue::text_of;

// The linkage_verdict module (set once when it loads) and its globals, as module code names them.
void set_module(const py::module_ &m);
py::object module_attr(const char *name);

// super(cls, self)
py::object super_of(py::handle cls, py::handle self);

// Forwards every argument to the next constructor in the MRO (BaseCompare's).
void forward_init(py::handle cls, py::handle self, const py::args &args, const py::kwargs &kwargs);

// The mode attributes as the comparers test them: `database` by identity against None, the others
// by truth, all read through the instance.
bool has_database(py::handle self);
bool truth_of(py::handle self, const char *attr);

// The packages and files of get_filtered_deb_and_files(), in mapping order.
PackageFiles filtered_files(py::handle self);

class PyVerdictHost final : public VerdictHost {
public:
    explicit PyVerdictHost(py::object self);

    Rows select_all(const std::string &sql) override;
    void log_info(const std::string &text) override;
    void log_error(const std::string &text) override;
    void append_status(const std::string &package, const std::string &problem,
                       const std::string &detail) override;
    void add_return(const std::string &package) override;
    void add_unfix(const std::string &package) override;
    bool exists(const std::string &path) override;
    std::string md5(const std::string &path) override;
    bool is_elf(const std::string &path) override;
    std::optional<std::vector<std::string>> ldd(const std::string &path,
                                                const std::string *package) override;
    std::string provided_symbols(const std::string &path) override;
    std::string set_text(const std::vector<std::string> &items) override;
    std::optional<std::string> recoverable(const std::exception &e) override;

    const py::object &self() const { return self_; }

private:
    py::object self_;
};

// Rows of a select_all answer as the native checks read them (NULL as none).
Rows rows_of(py::handle answer);

} // namespace waypost::linkage_verdict::glue
