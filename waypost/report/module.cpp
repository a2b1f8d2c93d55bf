// Waypost.report: BaseInfo, the report writer. It turns the findings the launcher gathers from the
// comparers into report.html with its rows file `report`, and appends them to the cumulative
// report.xlsx. Grouping, markup and file writing are native (report_page.hpp); the workbook is
// openpyxl's, driven from the class file. Gathering the findings is the launcher's business.
#include <pybind11/pybind11.h>

#include "waypost/core/pyglue.hpp"
#include "waypost/report/classes.hpp"
#include "waypost/report/report_page.hpp"

namespace py = pybind11;

PYBIND11_MODULE(report, m)
{
    waypost::pyglue::register_error_mapping(m);
    py::options options;
    options.disable_function_signatures();

    m.attr("os") = py::module_::import("os");
    py::module_ openpyxl = py::module_::import("openpyxl");
    m.attr("Workbook") = openpyxl.attr("Workbook");
    m.attr("load_workbook") = openpyxl.attr("load_workbook");
    m.attr("WORKBOOK_TRIAL_SECONDS") = waypost::report::WORKBOOK_TRIAL_SECONDS;
    m.attr("ZarnConf") = waypost::pyglue::import_sibling(m, "run_settings", "ZarnConf");
    m.attr("TavroUpGradeDataBase") =
        waypost::pyglue::import_sibling(m, "result_store", "TavroUpGradeDataBase");
    m.attr("Log") = waypost::pyglue::import_sibling(m, "journal", "Log");
    waypost::report::add_base_info(m);
}
