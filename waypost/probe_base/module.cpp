// The check bases every collector, comparer and repairer derives from: `Base` (database handle and
// logger), `BaseCollect` (package dictionaries, run = create_table + collect_info) and
// `BaseCompare` (finding sets and mode attributes), with the shared file-inspection operations,
// plus the process-wide ldd memo `_ldd_res_cache`. A platform may bring its own module of this name;
// the deliverables rely only on the operations and attributes defined here.
#include "waypost/core/pyglue.hpp"
#include "waypost/probe_base/classes.hpp"

namespace py = pybind11;

PYBIND11_MODULE(probe_base, m)
{
    namespace pb = waypost::probe_base;
    waypost::pyglue::register_error_mapping(m);

    // One memo per process, empty at import; only the collectors' ldd parser writes it.
    m.attr("_ldd_res_cache") = py::dict();

    // Classes in module order.
    py::object base = pb::add_base(m);
    pb::add_base_collect(m, base);
    pb::add_base_compare(m, base);
}
