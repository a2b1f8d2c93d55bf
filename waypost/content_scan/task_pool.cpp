/*
 * Runs indexed Python tasks on native threads and hands each outcome back to the calling thread as
 * soon as it completes. Workers claim indices from a shared atomic counter and take the
 * interpreter lock only around task(i). Each worker stores the result or error in that index's
 * Outcome slot, queues the index under the mutex and signals the condition variable. The caller
 * waits on that queue with the lock released, in 50 ms slices, and runs signal handlers between
 * slices. It calls done with the lock taken again. One StopToken ends claiming on a BaseException
 * that is not an Exception, a signal, or an exception from done, and every thread is joined before
 * any stored exception is rethrown.
 */
#include "waypost/content_scan/task_pool.hpp"

#include "waypost/core/pyglue.hpp"
#include "waypost/core/stop.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace waypost::content_scan {

// Four workers per online processor, capped at 32: 4 CPUs give 16, and 12 CPUs give 48, capped to
// 32. A failed or zero sysconf counts as one processor, so the result is at least 4.
size_t pool_workers()
{
    long n = ::sysconf(_SC_NPROCESSORS_ONLN); // what os.cpu_count() reports
    size_t cpus = n > 0 ? static_cast<size_t>(n) : 1;
    return std::min<size_t>(32, cpus * 4);
}

namespace {

// One slot per task index. Only the worker that claimed the index writes it, and the caller reads
// it after the index leaves the queue, so the mutex around the queue orders the two accesses.
struct Outcome {
    py::object result;
    py::object error; // an Exception kind, or empty
};

// How often the waiting caller runs the interpreter's signal handlers.
constexpr std::chrono::milliseconds WAIT_SLICE{50};

} // namespace

void interrupt_checkpoint() { stop_checkpoint(pyglue::check_signals); }

void run_pool(size_t count, size_t workers, const std::function<py::object(size_t)> &task,
              const std::function<void(size_t, py::object, py::object)> &done)
{
    // With no tasks it returns before starting any thread or releasing the lock, and done is never
    // called.
    if (count == 0)
        return;
    std::vector<Outcome> outcomes(count);
    std::deque<size_t> finished;
    std::mutex mutex;
    std::condition_variable cv;
    // Each index is handed out once by fetch-add, without the mutex; a worker that draws a value
    // past count just leaves its loop.
    std::atomic<size_t> next{0};
    StopToken stop;
    std::exception_ptr fatal; // a BaseException that is no Exception, first one wins

    auto worker = [&] {
        WorkerOf scope(stop);
        while (!stop.stopped()) {
            size_t i = next++;
            if (i >= count)
                break;
            {
                // The lock is held only for the task call and the storing or building of its
                // Python error objects.
                py::gil_scoped_acquire locked;
                try {
                    outcomes[i].result = task(i);
                } catch (py::error_already_set &e) {
                    // An ordinary Exception becomes the task's error for done. Anything else
                    // (KeyboardInterrupt, SystemExit) is kept as fatal only if none was kept
                    // before, and stops the pool so the other workers stop claiming.
                    if (e.matches(PyExc_Exception)) {
                        outcomes[i].error = e.value();
                    } else {
                        std::lock_guard<std::mutex> g(mutex);
                        if (!fatal)
                            fatal = std::current_exception();
                        stop.stop();
                    }
                } catch (const std::exception &e) {
                    // A C++ exception becomes a RuntimeError instance carrying what(), so done
                    // sees it like any Python error.
                    outcomes[i].error = py::reinterpret_steal<py::object>(
                        PyObject_CallFunction(PyExc_RuntimeError, "s", e.what()));
                }
            }
            {
                std::lock_guard<std::mutex> g(mutex);
                // Every claimed index is queued, whether its task succeeded, raised or hit a fatal
                // error.
                finished.push_back(i);
            }
            cv.notify_one();
        }
        // A last notify as the worker leaves wakes the caller even if nothing was queued, so a
        // stop is noticed without waiting out a slice.
        cv.notify_one();
    };

    std::vector<std::thread> threads;
    std::exception_ptr caller_error;
    {
        // The caller gives up the interpreter lock so the workers can take it; in this block it
        // takes the lock again only around done.
        py::gil_scoped_release unlocked;
        // Zero workers still means one thread, and there are never more threads than tasks: 32
        // workers for 5 tasks start 5 threads.
        size_t n = std::min(workers == 0 ? size_t(1) : workers, count);
        for (size_t t = 0; t < n; ++t)
            threads.emplace_back(worker);
        size_t handled = 0;
        while (handled < count) {
            size_t i;
            {
                std::unique_lock<std::mutex> lk(mutex);
                // wait_for returns false only when a 50 ms slice passed with nothing queued and no
                // stop.
                if (!cv.wait_for(lk, WAIT_SLICE,
                                 [&] { return !finished.empty() || stop.stopped(); })) {
                    lk.unlock();
                    // Only this thread runs signal handlers: a Ctrl-C stops the workers now
                    // rather than when their tasks end (a task may wait on a child for long).
                    try {
                        pyglue::check_signals();
                    } catch (...) {
                        caller_error = std::current_exception();
                        stop.stop();
                        break;
                    }
                    continue;
                }
                // Woken by a stop with nothing left in the queue: leave the loop and go on to the
                // join.
                if (finished.empty())
                    break; // stopped
                i = finished.front();
                finished.pop_front();
            }
            ++handled;
            // The lock is taken for this one done call; the guard is released at the end of the
            // iteration, before the next wait.
            py::gil_scoped_acquire locked;
            try {
                // Moving the objects out drops the slot's references while the lock is held; an
                // empty slot reaches done as None.
                py::object result = std::move(outcomes[i].result);
                py::object error = std::move(outcomes[i].error);
                done(i, result ? result : py::none(), error ? error : py::none());
            } catch (...) {
                // An exception from done is kept and stops the pool; indices still in the queue
                // are never passed to done.
                caller_error = std::current_exception();
                stop.stop();
                break;
            }
        }
        // The join stays inside the release block, so workers still inside task(i) can take the
        // lock and finish.
        for (auto &t : threads)
            t.join();
    }
    // Anything the workers finished after a stop is dropped here, with the lock held.
    outcomes.clear();
    // fatal is checked first, so an interrupt raised inside a task outranks one the caller saw or
    // one raised by done.
    if (fatal)
        std::rethrow_exception(fatal);
    if (caller_error)
        std::rethrow_exception(caller_error);
}

} // namespace waypost::content_scan
