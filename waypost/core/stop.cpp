#include "waypost/core/stop.hpp"

#include <utility>

namespace waypost {

namespace {

// The token of the pool whose worker this thread is; none on any other thread.
thread_local const StopToken *worker_token = nullptr;

} // namespace

WorkerOf::WorkerOf(const StopToken &token) : outer_(worker_token) { worker_token = &token; }

WorkerOf::~WorkerOf() { worker_token = outer_; }

void stop_checkpoint(const std::function<void()> &handlers)
{
    if (worker_token)
        worker_token->check();
    else if (handlers)
        handlers();
}

std::function<void()> carried_checkpoint(std::function<void()> handlers)
{
    return [handlers = std::move(handlers)] {
        try {
            stop_checkpoint(handlers);
        } catch (...) {
            throw CarriedStop{std::current_exception()};
        }
    };
}

} // namespace waypost
