/*
 * Shared helpers for the comparer classes: a module handle used to read module attributes,
 * forwarding to super().__init__, the guard that decides whether a comparison runs, and the
 * building of status rows. append_status turns a package into a label through finding_label and
 * appends a (label, problem, detail) tuple to self.status.
 */
#include "waypost/content_verdict/glue.hpp"

#include <sys/stat.h>

namespace waypost::content_verdict {

namespace {
// Borrowed: the module stays in sys.modules for the whole process.
py::handle g_module;
} // namespace

// Must run before module_attr, which reads from this handle.
void set_module(const py::module_ &m) { g_module = m; }

py::object module_attr(const char *name) { return g_module.attr(name); }

void forward_init(py::handle cls, py::handle self, const py::args &args, const py::kwargs &kwargs)
{
    py::module_::import("builtins").attr("super")(cls, self).attr("__init__")(*args, **kwargs);
}

void guarded_compare(py::object self, const char *worker)
{
    // Skips when there is no database or when deb_json_dict is truthy.
    if (self.attr("database").is_none() || py::bool_(self.attr("deb_json_dict")))
        return;
    self.attr(worker)();
}

bool exists(py::handle path)
{
    struct stat st;
    return ::stat(fs_of(path).c_str(), &st) == 0;
}

py::object label(py::handle self, py::handle package)
{
    return pyglue::finding_label(self.attr("deb_name"), package, true);
}

void append_status(py::handle self, py::handle package, py::handle problem, py::handle detail)
{
    self.attr("status").attr("append")(py::make_tuple(label(self, package), problem, detail));
}

py::tuple values_of(py::handle row, size_t n)
{
    // Any sequence row is first converted to a tuple, so a list row is accepted as well.
    py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(row));
    if (t.size() != n)
        throw py::value_error("a row of " + std::to_string(t.size()) + " values, expected " +
                              std::to_string(n));
    return t;
}

} // namespace waypost::content_verdict
