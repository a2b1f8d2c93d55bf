// Security: one `guardo_set -n exectl -v verified PATH` run per executable that ELFINFO recorded
// and an installed package owns; the tool's output is passed through, its failures are logged.
#include "waypost/core/pyglue.hpp"

#include "waypost/config_repair/package_files.hpp"
#include "waypost/config_repair/safe_file.hpp"
#include "waypost/core/errors.hpp"
#include "waypost/core/process.hpp"
#include "waypost/host_tools/host_queries.hpp"
#include "waypost/permission_repair/classes.hpp"

#include <optional>
#include <unistd.h>

namespace py = pybind11;

namespace waypost::permission_repair {

// What one guardo_set attempt left behind. started is false only when run_process threw OsError;
// start_error then holds that error's text, while status, out and err keep their empty defaults.
struct MarkOutcome {
    bool started = false;
    int status = 0;
    std::string start_error;
    std::string out, err;
};

// `guardo_set -n exectl -v verified <path>`.
MarkOutcome mark_verified(const std::string &path)
{
    MarkOutcome r;
    try {
        // The path is a single argv element, so no shell parses it. Only OsError is caught here,
        // so any other exception leaves this function.
        ProcessResult p = run_process({"guardo_set", "-n", "exectl", "-v", "verified", path});
        r.started = true;
        r.status = p.status;
        r.out = std::move(p.out);
        r.err = std::move(p.err);
    } catch (const OsError &e) {
        r.start_error = e.what();
    }
    return r;
}

// Writes all of bytes to a raw descriptor, looping over partial writes: 10 bytes written as 6 and
// then 4 end with done at 10. A write that returns zero or an error stops the loop quietly.
void write_fd(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return; // our own output is gone: nothing to tell it
        done += static_cast<size_t>(n);
    }
}

namespace {

namespace security {

namespace pr = waypost::permission_repair;

// The dpkg lists are read once, at the first row, and not at all when the query returns no rows. A
// path that is not a str leaves fs empty and is logged as not marked. So is a path that fails
// normalised_absolute or is absent from the owned set.
void security_fix(py::object self)
{
    py::object log = self.attr("log");
    py::list rows = self.attr("database").attr("select_all")("SELECT file FROM ELFINFO WHERE type=\"exe\"");
    std::optional<std::unordered_set<std::string>> owned;
    for (auto item : rows) {
        py::object path = py::tuple(py::reinterpret_borrow<py::object>(item))[0];
        std::string fs;
        if (py::isinstance<py::str>(path)) {
            // Encoded with the file-system encoding, so fs is compared and passed on as
            // file-system bytes.
            PyObject *b = PyUnicode_EncodeFSDefault(path.ptr());
            if (!b)
                throw py::error_already_set();
            fs = std::string(py::reinterpret_steal<py::bytes>(b));
        }
        if (!owned)
            owned = waypost::config_repair::all_listed_paths(waypost::host_tools::DPKG_INFO_DIR);
        if (fs.empty() || !waypost::config_repair::normalised_absolute(fs) || !owned->count(fs)) {
            log.attr("error")(py::str("{!r}: not an absolute path of an installed package, not marked")
                                  .format(path));
            continue;
        }
        pr::MarkOutcome r;
        {
            // The child runs without the GIL, so other Python threads go on while it waits;
            // mark_verified touches no Python object.
            py::gil_scoped_release unlocked;
            r = pr::mark_verified(fs);
        }
        // The tool's own words go where ours go.
        py::module_ sys = py::module_::import("sys");
        // Python's buffered text is flushed first, so it comes before the tool's output on
        // descriptors 1 and 2.
        sys.attr("stdout").attr("flush")();
        sys.attr("stderr").attr("flush")();
        pr::write_fd(1, r.out);
        pr::write_fd(2, r.err);
        // The output is written even when the tool did not start, in which case it is empty; an
        // exit status of zero logs nothing.
        if (!r.started)
            log.attr("error")(py::str("guardo_set -n exectl -v verified {}: cannot start: {}")
                                  .format(path, r.start_error));
        else if (r.status != 0)
            log.attr("error")(py::str("guardo_set -n exectl -v verified {}: exit status {}")
                                  .format(path, r.status));
    }
}

// Calls through the attribute, so a subclass's security_fix is the one that runs.
void run(py::object self) { self.attr("security_fix")(); }

} // namespace security

} // namespace

// Registers Security on m as a subclass of base.
void add_security(py::module_ &m, const py::object &base)
{
    waypost::pyglue::ClassBuilder(m, "Security", py::make_tuple(base),
                                  "Security(*args, **kwargs)\n\n"
                                  "Marks the recorded executables as verified in guardo_set.")
        .def("run", &security::run, "run()\n\nRuns security_fix().")
        .def("security_fix", &security::security_fix,
             "security_fix()\n\nOne `guardo_set -n exectl -v verified PATH` per recorded executable "
             "that an installed package owns.")
        .finish();
}

} // namespace waypost::permission_repair
