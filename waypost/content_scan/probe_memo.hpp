// The answers of one run's interpreter probes (the Python attribute recorder's): a question is
// asked once however many import lines lead to it, and a module whose import ran out of time is not
// imported again, by any probe, for the rest of the run. Running a probe is the caller's part.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace waypost::content_scan {

class ProbeMemo {
public:
    struct Answer {
        std::string out;        // what the probe printed; empty after a time-out
        bool timed_out = false; // the probe, or an earlier one of this module or a module above
                                // it, ran out of time
        bool asked = false;     // this call ran the probe (false: an earlier answer, reused)
    };

    // The answer to `question` (everything that decides a probe's output: its command line and
    // folder), a probe that imports the dotted `module`. An earlier answer is reused; so is an
    // earlier time-out of `module` or of a module above it (importing a.b imports a first), through
    // whichever question. Otherwise `probe()` runs (without the memo's lock) and gives the output,
    // or nullopt when it ran out of time. While another thread runs a probe of `module` or of a
    // module above it, this one waits for its answer, calling `checkpoint` about every 50 ms.
    // Whatever `probe` or `checkpoint` throws propagates, and nothing is remembered of it.
    Answer ask(const std::string &question, const std::string &module,
               const std::function<std::optional<std::string>()> &probe,
               const std::function<void()> &checkpoint);

    // The modules whose probes ran out of time, in the order in which they did.
    std::vector<std::string> timed_out() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable answered_;
    std::map<std::string, std::string> answers_;
    std::multiset<std::string> asking_; // the modules of the probes running now
    std::set<std::string> timed_out_;
    std::vector<std::string> timed_out_order_;
};

} // namespace waypost::content_scan
