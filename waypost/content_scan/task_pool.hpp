// A pool of native worker threads that run one Python-facing task per index and hand the results
// to the calling thread in the order in which the tasks complete (as_completed). The workers take
// the interpreter lock only while they run Python; the caller waits with the lock released, and an
// interrupt that arrives meanwhile stops the pool at once.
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
// worker has stopped; so does an exception that `done` raises, and an interrupt that reaches the
// calling thread while it waits (its signal handlers run every 50 ms or so). Tasks that wait on a
// child let the stop reach it through interrupt_checkpoint. Call with the lock held.
void run_pool(size_t count, size_t workers, const std::function<py::object(size_t)> &task,
              const std::function<void(size_t, py::object, py::object)> &done);

// The checkpoint of a task's wait on a child (ProcessOptions::on_wait), so that an interrupt ends
// the child's group and the pass at once: the core's stop_checkpoint with the interpreter's signal
// handlers (pyglue::check_signals). On a pool's worker it throws waypost::Stopped once the pool is
// stopping (only the calling thread runs signal handlers); on any other thread it runs the
// handlers.
void interrupt_checkpoint();

} // namespace waypost::content_scan
