// DebInfo: records each package of the run in DEBINFO, with its installed version, architecture and
// file list, as dpkg reports them, in one batch.
#include "waypost/core/pyglue.hpp"
#include "waypost/package_inventory/classes.hpp"
#include "waypost/package_inventory/package_facts.hpp"

#include <string>
#include <vector>

namespace waypost::package_inventory {

namespace {

// Set at import: the class, which the constructor names for super().
py::object g_class;

// Five columns that SQL fills in the same order; all are NOT NULL, so a package dpkg did not list
// is stored with empty text for version and arch, not None.
const char *const TABLE = "\n"
                          "    CREATE TABLE DEBINFO(\n"
                          "    deb_name   TEXT    NOT NULL,\n"
                          "    name        TEXT    NOT NULL,\n"
                          "    version   TEXT    NOT NULL,\n"
                          "    arch  TEXT    NOT NULL,\n"
                          "    file_list TEXT     NOT NULL);";

const char *const SQL =
    "INSERT INTO DEBINFO (deb_name, name, version, arch, file_list) VALUES (?,?,?,?,?)";

void construct(py::object self, py::args args, py::kwargs kwargs)
{
    init_next(g_class, self, args, kwargs);
}

// Runs dpkg once for all of deb_dict's packages, then builds one row per package and inserts them
// in one call. An empty deb_dict returns before dpkg runs or the database is touched.
void collect_info(py::object self)
{
    py::dict deb_dict = self.attr("deb_dict");
    if (py::len(deb_dict) == 0)
        return;
    std::vector<std::string> names;
    // Names are built with the same str() conversion as the lookup below, so a key matches its own
    // dpkg line.
    for (auto item : deb_dict)
        names.push_back(py::str(item.first));
    DpkgListing listing;
    {
        // Only list_packages runs without the GIL: `names` is a plain C++ copy made before, and
        // the listing is read after the lock is back.
        py::gil_scoped_release unlocked; // dpkg runs without any Python object
        listing = list_packages(names);
    }
    py::object deb_name = self.attr("deb_name");
    py::list batch;
    for (auto item : deb_dict) {
        std::string name = py::str(item.first);
        auto v = listing.version.find(name);
        auto a = listing.arch.find(name);
        // The package's file list, joined with line breaks into file_list: ["/usr/bin/a",
        // "/usr/lib/b"] becomes "/usr/bin/a\n/usr/lib/b".
        py::object files = py::reinterpret_borrow<py::object>(item.second);
        // deb_name is indexed by the same key; an exception here or in the join leaves
        // collect_info before insert_batch, so no row of the run is written.
        batch.append(py::make_tuple(item.first, deb_name[item.first],
                                    v == listing.version.end() ? std::string() : v->second,
                                    a == listing.arch.end() ? std::string() : a->second,
                                    py::str("\n").attr("join")(files)));
    }
    self.attr("database").attr("insert_batch")(SQL, batch);
}

} // namespace

void add_deb_info(py::module_ &m, const py::object &base_deb_info)
{
    // Drops the class reference at interpreter exit.
    py::module_::import("atexit").attr("register")(
        py::cpp_function([] { g_class = py::object(); }));
    g_class = pyglue::ClassBuilder(m, "DebInfo", py::make_tuple(base_deb_info),
                                   "DebInfo(*args, **kwargs)\n\nRecords each package's version, "
                                   "architecture and files in DEBINFO.")
                  .attr("table", py::str(TABLE))
                  .init(&construct)
                  .def("collect_info", &collect_info)
                  .finish();
}

} // namespace waypost::package_inventory
