// PathStandardChecker: judges a package's file paths against the path tables of needs_tables
// (copied per instance at construction), sums up violations per package and category, renders the
// report and the mv commands that would fix it. The rules and the report text are native
// (dep_check.hpp); the instance's tables and results are Python dicts.
#include "kinfold/declared_needs/classes.hpp"
#include "kinfold/declared_needs/dep_check.hpp"
#include "waypost/core/pyglue.hpp"
#include "waypost/core/run_files.hpp"

#include <sys/stat.h>

namespace kinfold::declared_needs {

namespace dn = kinfold::declared_needs;
using waypost::pyglue::ClassBuilder;

namespace {

namespace path_standard_checker {

// Imports the module by its full name, so each new instance copies the tables as they are at that
// moment; later edits to the module's dicts do not reach an instance already built, and edits to
// an instance's dicts stay with that instance.
void construct(py::object self)
{
    py::module_ m = py::module_::import("Kinfold.declared_needs");
    // Shallow copies: an instance's rows are its own, the category lists stay the table's.
    // (py::dict(obj) would share the module's dict itself, not copy it.)
    self.attr("path_mapping") = m.attr("path_mapping").attr("copy")();
    self.attr("path_categories") = m.attr("path_categories").attr("copy")();
}

// Rebuilds the native tables from the instance's dicts on every call, so a change to
// self.path_mapping takes effect at the next check; rows keep the dicts' insertion order, and a
// key or value that is not a str makes the cast throw.
dn::PathTables tables(const py::object &self)
{
    dn::PathTables t;
    for (auto [k, v] : py::dict(self.attr("path_mapping")))
        t.mapping.emplace_back(k.cast<std::string>(), v.cast<std::string>());
    for (auto [k, v] : py::dict(self.attr("path_categories")))
        t.categories.emplace_back(k.cast<std::string>(), v.cast<std::vector<std::string>>());
    return t;
}

py::tuple verdict_tuple(const dn::PathVerdict &v)
{
    return py::make_tuple(py::bool_(v.violation), py::str(v.original), py::str(v.suggested));
}

// The tuple is (violation, original, suggested); a file_path that is not a str raises TypeError
// naming "file_path".
py::tuple check_single_file(py::object self, const py::object &file_path)
{
    return verdict_tuple(dn::check_path(tables(self), text(file_path, "file_path")));
}

py::str classify(py::object self, const py::object &file_path)
{
    return py::str(dn::classify_path(tables(self), text(file_path, "file_path")));
}

// The tables are converted once per call, not once per file; compliant entries are the caller's
// own items, and the category and message of a violation come from the verdict's original path.
py::dict check_package_files(py::object self, const py::object &package_name,
                             const py::iterable &file_list)
{
    dn::PathTables t = tables(self);
    py::list violations, compliant;
    for (auto item : file_list) {
        dn::PathVerdict v = dn::check_path(t, text(item, "file_path"));
        if (v.violation) {
            py::dict record;
            record["file_path"] = py::str(v.original);
            record["suggested_path"] = py::str(v.suggested);
            record["category"] = py::str(dn::classify_path(t, v.original));
            record["message"] = py::str(dn::violation_message(v.original, v.suggested));
            violations.append(record);
        } else {
            compliant.append(item);
        }
    }
    py::dict result;
    result["package_name"] = package_name;
    // The total is the sum of both lists, so it counts every item iterated: three files with one
    // violation give total 3, violations 1, compliant 2.
    result["total_files"] = py::int_(violations.size() + compliant.size());
    result["violation_count"] = py::int_(violations.size());
    result["compliant_count"] = py::int_(compliant.size());
    result["violations"] = violations;
    result["compliant_files"] = compliant;
    return result;
}

py::dict batch_check_packages(py::object self, const py::dict &package_dict)
{
    py::dict summary;
    summary["total_packages"] = py::int_(py::len(package_dict));
    long long files = 0, total = 0, with = 0;
    py::object by_category = py::module_::import("collections").attr("defaultdict")(
        py::module_::import("builtins").attr("int"));
    py::dict packages;
    for (auto [name, file_list] : package_dict) {
        // Goes through self.attr, so a subclass that overrides check_package_files is used here
        // too.
        py::dict result = self.attr("check_package_files")(name, file_list);
        packages[name] = result;
        // The file count comes from len of each list rather than from the result, so every value
        // of package_dict must support len as well as iteration.
        files += static_cast<long long>(py::len(file_list));
        long long count = result["violation_count"].cast<long long>();
        total += count;
        if (count > 0)
            ++with;
        for (auto record : py::list(result["violations"])) {
            py::object category = record["category"];
            // Reading a missing key of the int defaultdict yields 0, so a category's first
            // violation stores 1 and its second stores 2.
            py::object count_so_far = by_category[category];
            by_category[category] = count_so_far + py::int_(1);
        }
    }
    summary["total_files"] = py::int_(files);
    summary["total_violations"] = py::int_(total);
    summary["packages_with_violations"] = py::int_(with);
    summary["violations_by_category"] = by_category;
    py::dict out;
    out["summary"] = summary;
    out["packages"] = packages;
    return out;
}

// Messages keep the order of the violations list; the name is the str of the dict key, or of
// package_name for a single result.
dn::ReportPackage report_package(const py::handle &name, const py::handle &result)
{
    dn::ReportPackage p;
    p.name = py::str(name);
    p.total_files = result["total_files"].cast<long long>();
    p.compliant_count = result["compliant_count"].cast<long long>();
    p.violation_count = result["violation_count"].cast<long long>();
    for (auto record : result["violations"])
        p.messages.push_back(py::str(record["message"]));
    return p;
}

void write_report(const std::string &path, const std::string &content)
{
    struct stat st;
    // When stat fails, for example because the file does not exist yet, the path is written
    // through the replacing writer; an existing device or pipe is opened and written in place, so
    // its output really goes to that device.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // A device or the like is written in place; only a regular file is replaced.
        py::object f = py::module_::import("builtins").attr("open")(
            py::str(path), "w", py::arg("encoding") = "utf-8");
        f.attr("write")(py::str(content));
        f.attr("close")();
        return;
    }
    waypost::run_files::write_file_replacing(path, content, waypost::run_files::SHARED_FILE);
}

// A "summary" key selects the batch form that batch_check_packages returns; any other dict is
// taken as one result of check_package_files and must hold package_name.
py::str generate_report(py::object, const py::object &check_results, const py::object &output_file)
{
    std::string report;
    if (check_results.contains("summary")) {
        py::object s = check_results["summary"];
        dn::ReportSummary summary;
        summary.total_packages = s["total_packages"].cast<long long>();
        summary.packages_with_violations = s["packages_with_violations"].cast<long long>();
        summary.total_files = s["total_files"].cast<long long>();
        summary.total_violations = s["total_violations"].cast<long long>();
        for (auto [k, v] : py::dict(s["violations_by_category"]))
            summary.by_category.emplace_back(py::str(k), v.cast<long long>());
        std::vector<dn::ReportPackage> packages;
        for (auto [name, result] : py::dict(check_results["packages"]))
            packages.push_back(report_package(name, result));
        report = dn::batch_report(summary, packages);
    } else {
        report = dn::package_report(report_package(check_results["package_name"], check_results));
    }
    // None or an empty string skips writing; the report text is returned either way.
    if (py::bool_(output_file))
        write_report(text(output_file, "output_file"), report);
    return py::str(report);
}

py::list get_suggested_fix_commands(py::object, const py::object &package_result)
{
    std::vector<std::pair<std::string, std::string>> moves;
    // Moves keep the order of the violations, and each yields four lines, so two violations give
    // eight strings.
    for (auto record : package_result["violations"])
        moves.emplace_back(text(record["file_path"], "file_path"),
                           text(record["suggested_path"], "suggested_path"));
    return py::cast(dn::fix_commands(moves));
}

} // namespace path_standard_checker

} // namespace

void add_path_standard_checker(py::module_ &m)
{
    namespace c = path_standard_checker;
    // The classifier is exposed under the underscore name _classify_path, and generate_report's
    // output_file defaults to None.
    ClassBuilder(m, "PathStandardChecker")
        .init(&c::construct)
        .def("check_single_file", &c::check_single_file, py::arg("file_path"))
        .def("check_package_files", &c::check_package_files, py::arg("package_name"),
             py::arg("file_list"))
        .def("batch_check_packages", &c::batch_check_packages, py::arg("package_dict"))
        .def("_classify_path", &c::classify, py::arg("file_path"))
        .def("generate_report", &c::generate_report, py::arg("check_results"),
             py::arg("output_file") = py::none())
        .def("get_suggested_fix_commands", &c::get_suggested_fix_commands,
             py::arg("package_result"))
        .finish();
}

} // namespace kinfold::declared_needs
