#include "waypost/content_scan/probe_memo.hpp"

#include <chrono>

namespace waypost::content_scan {

namespace {

// How often a thread waiting for another's probe gets its checkpoint.
constexpr std::chrono::milliseconds WAIT_SLICE{50};

// Whether `names` holds `module` or a module above it (a, a.b for a.b.c).
template <typename Names> bool covers(const Names &names, const std::string &module)
{
    for (size_t dot = module.find('.'); dot != std::string::npos; dot = module.find('.', dot + 1))
        if (names.count(module.substr(0, dot)))
            return true;
    return names.count(module) > 0;
}

} // namespace

ProbeMemo::Answer ProbeMemo::ask(const std::string &question, const std::string &module,
                                 const std::function<std::optional<std::string>()> &probe,
                                 const std::function<void()> &checkpoint)
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        if (covers(timed_out_, module))
            return {"", true, false};
        auto known = answers_.find(question);
        if (known != answers_.end())
            return {known->second, false, false};
        if (!covers(asking_, module))
            break;
        answered_.wait_for(lock, WAIT_SLICE);
        lock.unlock();
        checkpoint();
        lock.lock();
    }
    auto mine = asking_.insert(module);
    lock.unlock();

    // Whatever ends the probe, its module is no longer being asked about: the waiting threads
    // look again (and one of them asks itself when nothing was remembered).
    struct Release {
        ProbeMemo &memo;
        std::multiset<std::string>::iterator mine;
        ~Release()
        {
            {
                std::lock_guard<std::mutex> g(memo.mutex_);
                memo.asking_.erase(mine);
            }
            memo.answered_.notify_all();
        }
    } release{*this, mine};

    std::optional<std::string> out = probe();
    std::lock_guard<std::mutex> g(mutex_);
    if (!out) {
        if (timed_out_.insert(module).second)
            timed_out_order_.push_back(module);
        return {"", true, true};
    }
    answers_.emplace(question, *out);
    return {*out, false, true};
}

std::vector<std::string> ProbeMemo::timed_out() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return timed_out_order_;
}

} // namespace waypost::content_scan
