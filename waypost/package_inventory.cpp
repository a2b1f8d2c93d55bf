// Package facts: the collector base with the shared ldd parser (`BaseDebInfo`), the package table
// collector (`DebInfo`, DEBINFO) and the target-release collector (`NewOsDebDepend`) with its private
// APT environment. The ELF collection and the package-file collectors live in content_scan and
// derive from `BaseDebInfo`; the result database is only reached through the handle in `database`.
#include "waypost/core/pyglue.hpp"

#include "waypost/package_inventory.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/ldd.hpp"
#include "waypost/core/ldd_result.hpp"
#include "waypost/core/process.hpp"
#include "waypost/core/text.hpp"

#include <pybind11/stl.h>

#include <map>

namespace py = pybind11;

namespace waypost::package_inventory {

std::vector<std::string> awk_fields(std::string_view line)
{
    // awk's default field splitting: runs of blanks and tabs (and newlines) separate fields;
    // leading ones are ignored.
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n'))
            ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\n')
            ++j;
        if (j > i)
            out.emplace_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

DpkgListing parse_dpkg_list(std::string_view listing)
{
    // What "dpkg -l NAMES | awk '{print $2, $3}'" (and $2, $4) gave, read back line by line: a
    // line maps its second column to its third (fourth) when both are present; a later line with
    // the same name replaces the earlier value. Heading lines land under their own words too;
    // only package names are ever looked up.
    DpkgListing out;
    for (auto &line : splitlines(listing)) {
        auto f = awk_fields(line);
        if (f.size() >= 3)
            out.version[f[1]] = f[2];
        if (f.size() >= 4)
            out.arch[f[1]] = f[3];
    }
    return out;
}

DpkgListing list_packages(const std::vector<std::string> &names)
{
    // One dpkg run over all names, each its own argument: a name never reaches a shell. dpkg's
    // complaints about unknown names go to /dev/null, as the listing ignores them.
    std::vector<std::string> argv = {"dpkg", "-l"};
    argv.insert(argv.end(), names.begin(), names.end());
    ProcessOptions opts;
    opts.capture_stderr = false;
    ProcessResult r;
    try {
        r = run_process(argv, opts);
    } catch (const OsError &) {
        return {}; // dpkg cannot run: every row gets empty version and architecture
    }
    return parse_dpkg_list(r.out);
}

} // namespace waypost::package_inventory

namespace {

using waypost::pyglue::ClassBuilder;
namespace inv = waypost::package_inventory;
namespace ldd = waypost::ldd;

// Set at import: the sibling probe_base's memo dictionary (never replaced by one of our own), and
// our classes, which the constructors name for super().
py::object g_ldd_cache;
py::object g_base_deb_info;
py::object g_deb_info;

// super(cls, self).__init__(*args, **kwargs): the next constructor in the MRO, arguments unchanged.
void init_next(py::handle cls, py::object self, py::args args, py::kwargs kwargs)
{
    py::module_::import("builtins").attr("super")(cls, self).attr("__init__")(*args, **kwargs);
}

void log_error(py::object self, const std::string &text) { self.attr("log").attr("error")(text); }

namespace base_deb_info {

void construct(py::object self, py::args args, py::kwargs kwargs)
{
    init_next(g_base_deb_info, self, args, kwargs);
}

// A failure that belongs to one file (its folder vanished, ldd printed something undecodable or
// unexpected) is logged and answered with None without memoising it, so that the caller's pass
// goes on and a later call may try again.
py::object parse_ldd_res(py::object self, py::object elf_file, py::object pkg_name)
{
    py::tuple key = py::make_tuple(elf_file, pkg_name);
    if (g_ldd_cache.contains(key))
        return g_ldd_cache[key];
    const std::string path = py::str(elf_file);
    waypost::LddOutput r;
    try {
        py::gil_scoped_release unlocked; // ldd runs without any Python object
        r = waypost::run_ldd(path, ldd::py_dirname(path));
    } catch (const waypost::OsError &e) {
        log_error(self, std::string("ldd: ") + e.what());
        return py::none();
    }
    py::object objdump_res = self.attr("get_objdump_res")(elf_file);
    py::object value = py::none();
    if (r.status == 0) {
        if (!waypost::is_valid_utf8(r.out)) {
            log_error(self, "ldd: " + path + ": output is not UTF-8");
            return py::none();
        }
        std::vector<std::string> needed;
        for (auto n : objdump_res)
            needed.push_back(py::str(n));
        auto files = [&]() -> std::optional<std::vector<std::string>> {
            if (pkg_name.is_none())
                return std::nullopt;
            // A package the run does not know is the caller's mistake: KeyError, as a lookup.
            return self.attr("deb_dict")[pkg_name].cast<std::vector<std::string>>();
        };
        try {
            value = py::cast(ldd::direct_libraries(path, r.out, needed, files));
        } catch (const std::out_of_range &) {
            log_error(self, "ldd: " + path + ": unexpected output line");
            return py::none();
        }
    }
    g_ldd_cache[key] = value;
    return value;
}

} // namespace base_deb_info

namespace deb_info {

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
    init_next(g_deb_info, self, args, kwargs);
}

void collect_info(py::object self)
{
    py::dict deb_dict = self.attr("deb_dict");
    if (py::len(deb_dict) == 0)
        return;
    std::vector<std::string> names;
    for (auto item : deb_dict)
        names.push_back(py::str(item.first));
    inv::DpkgListing listing;
    {
        py::gil_scoped_release unlocked; // dpkg runs without any Python object
        listing = inv::list_packages(names);
    }
    py::object deb_name = self.attr("deb_name");
    py::list batch;
    for (auto item : deb_dict) {
        std::string name = py::str(item.first);
        auto v = listing.version.find(name);
        auto a = listing.arch.find(name);
        py::object files = py::reinterpret_borrow<py::object>(item.second);
        batch.append(py::make_tuple(item.first, deb_name[item.first],
                                    v == listing.version.end() ? std::string() : v->second,
                                    a == listing.arch.end() ? std::string() : a->second,
                                    py::str("\n").attr("join")(files)));
    }
    self.attr("database").attr("insert_batch")(SQL, batch);
}

} // namespace deb_info

} // namespace

PYBIND11_MODULE(package_inventory, m)
{
    waypost::pyglue::register_error_mapping(m);

    // Import order matters: result_path first (absolute: the package's common ground), then the
    // bases from the sibling probe_base, then the classes in dependency order.
    m.attr("result_path") = py::module_::import("Waypost.host_tools").attr("result_path");
    py::object base_collect = waypost::pyglue::import_sibling(m, "probe_base", "BaseCollect");
    g_ldd_cache = waypost::pyglue::import_sibling(m, "probe_base", "_ldd_res_cache");
    m.attr("BaseCollect") = base_collect;
    m.attr("_ldd_res_cache") = g_ldd_cache;
    // The memo outlives nothing it needs: drop our reference when the interpreter shuts down.
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        g_ldd_cache = py::object();
        g_base_deb_info = py::object();
        g_deb_info = py::object();
    }));

    g_base_deb_info = ClassBuilder(m, "BaseDebInfo", py::make_tuple(base_collect),
                                   "BaseDebInfo(*args, **kwargs)\n\n"
                                   "Base of the package-fact collectors: the shared high-permission "
                                   "map and the ldd parser.")
                          .attr("High_permission_file", py::dict())
                          .init(&base_deb_info::construct)
                          .def("parse_ldd_res", &base_deb_info::parse_ldd_res, py::arg("elf_file"),
                               py::arg("pkg_name") = py::none(),
                               "parse_ldd_res(elf_file, pkg_name=None) -> list | None\n\n"
                               "The file's direct libraries as ldd resolves them, plus the ones it "
                               "cannot find; memoised per (file, package) for the process.")
                          .finish();

    g_deb_info = ClassBuilder(m, "DebInfo", py::make_tuple(g_base_deb_info),
                 "DebInfo(*args, **kwargs)\n\nRecords each package's version, architecture and files "
                 "in DEBINFO.")
        .attr("table", py::str(deb_info::TABLE))
        .init(&deb_info::construct)
        .def("collect_info", &deb_info::collect_info)
        .finish();
}
