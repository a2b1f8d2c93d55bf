// A pool of native worker threads that run one Python-facing task per index and hand the results
// to the calling thread in the order in which the tasks complete (as_completed). The workers take
// the interpreter lock only while they run Python; the caller waits with the lock released.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>

namespace waypost::content_scan {

namespace py = pybind11;

// min(32, (number of processors, or 1) * 4)
size_t pool_workers();

// Runs `task(i)` for i in [0, count) on up to `workers` threads (each call holds the interpreter
// lock). For every finished task, in completion order, calls `done(i, result, error)` on the
// calling thread with the lock held: `error` is the exception (an Exception kind) the task raised,
// else None. An exception outside the Exception kinds (an interrupt) ends the pass once every
// worker has stopped; so does an exception that `done` raises. Call with the lock held.
void run_pool(size_t count, size_t workers, const std::function<py::object(size_t)> &task,
              const std::function<void(size_t, py::object, py::object)> &done);

} // namespace waypost::content_scan
