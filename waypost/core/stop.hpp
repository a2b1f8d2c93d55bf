// How the waits of a pool's worker threads are stopped: one flag the pool sets, read by the
// checkpoint of every wait on a child (ProcessOptions::on_wait) its workers make. A thread that is
// no pool's worker (the one that may run the interpreter's signal handlers) runs the handlers at
// the same checkpoint instead. Both ways end the running command (its group and what it left, see
// process.hpp) and the wait at once.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <stdexcept>

namespace waypost {

// What a worker's checkpoint throws once its pool is stopping.
struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("the pass was stopped") {}
};

// The flag a pool shares with its workers; set once, never cleared.
class StopToken {
public:
    void stop() noexcept { stopped_.store(true); }
    bool stopped() const noexcept { return stopped_.load(); }
    // Throws Stopped once the token is set.
    void check() const
    {
        if (stopped())
            throw Stopped();
    }

private:
    std::atomic<bool> stopped_{false};
};

// Makes the calling thread a worker of the pool that owns `token` while it lives.
class WorkerOf {
public:
    explicit WorkerOf(const StopToken &token);
    ~WorkerOf();
    WorkerOf(const WorkerOf &) = delete;
    WorkerOf &operator=(const WorkerOf &) = delete;

private:
    const StopToken *outer_;
};

// The checkpoint of a wait: on a pool's worker, its token's check(); on any other thread
// `handlers` (the interpreter's signal handlers), when given. What either throws goes on.
void stop_checkpoint(const std::function<void()> &handlers = {});

// What a checkpoint threw, carried past the catch blocks of work done file by file (which make any
// std::exception a failed answer) to the loop that stops: rethrow `error` there.
struct CarriedStop {
    std::exception_ptr error;
};

// stop_checkpoint(handlers) with whatever it throws carried as CarriedStop.
std::function<void()> carried_checkpoint(std::function<void()> handlers = {});

} // namespace waypost
