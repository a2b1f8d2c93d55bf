// Native answers of the check base's file operations for the ELF collection pass, worked out ahead
// of it on worker threads. The pass itself stays serial and asks every operation in its own order;
// the workers only run ahead over the files the pass will reach (a bounded window), reading ELF
// files, hashing and running ldd, so that the pass finds most answers ready. Nothing here decides a
// row: a guess that turns out wrong only costs time, since an answer the workers did not prepare is
// worked out when it is asked for. No Python here; the host replays the logged reasons and keeps
// the ldd memo.
#pragma once

#include "waypost/content_scan/elf_pass.hpp"
#include "waypost/core/stop.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <vector>

namespace waypost::elf_scan {

// The operations of the check base the pass asks, plus the ldd parser of the collector base.
enum class Op : size_t { FILE_TYPE, IS_ELF, NM_REQUIRE, NM_PROVIDE, STRINGS, MD5, LDD, COUNT };
constexpr size_t OP_COUNT = static_cast<size_t>(Op::COUNT);

// A reason the base would have logged, in the order it would have logged it.
struct LoggedReason {
    std::string text;
    bool from_base; // logged by a check-base operation (on `log` if the instance has one), else
                    // by the ldd parser
};

// One operation's answer, as the check base and the ldd parser give it.
struct Answer {
    bool failed = false; // an error the base does not turn into an answer: ask it the usual way
    std::string text;    // FILE_TYPE, NM_REQUIRE, NM_PROVIDE, MD5
    bool flag = false;   // IS_ELF
    std::vector<std::string> list;               // STRINGS: those that can name a library
    std::optional<std::vector<std::string>> ldd; // LDD; none for None
    bool memoisable = true;                      // LDD
    std::vector<LoggedReason> reasons;
};

// Works out one answer on the calling thread. `package_files` is the file list of the package the
// ldd parser is asked for (null: no package). `checkpoint` is called while the loader runs (see
// run_ldd); what it throws goes on to the caller.
Answer inspect(Op op, const std::string &path, const std::vector<std::string> *package_files,
               const std::function<void()> &checkpoint = {});

// Processors this process may run on (its CPU affinity), at least 1.
size_t usable_cpus();

constexpr size_t NO_PACKAGE = static_cast<size_t>(-1);

class Prefetch {
public:
    // `native` says which operations may be answered natively (the others are never prepared, and
    // a file whose next step needs one is left to the pass). `workers` threads start at once.
    // `pass_checkpoint` is called on the pass's thread, every 50 ms or so, while it waits for an
    // answer or runs a loader itself: what it throws (an interrupt) leaves `take` at once. The
    // workers never call it: they are the workers of the Prefetch's stop token, and a loader they
    // run ends within 50 ms once the Prefetch goes.
    Prefetch(const std::vector<Package> &packages, const BasenameIndex &index,
             const std::vector<std::string> &ignore_lib, bool full_scan,
             const std::array<bool, OP_COUNT> &native, size_t workers,
             std::function<void()> pass_checkpoint = {});
    ~Prefetch();
    Prefetch(const Prefetch &) = delete;
    Prefetch &operator=(const Prefetch &) = delete;

    // The pass reached file `file` of package `package` in walk 1 or 2: the workers may run up to
    // the window ahead of it, and prepared answers of files before it that were never asked for go.
    void reached(int walk, size_t package, size_t file);

    // The answer for `op` on `path` (`package`: index of the package the ldd parser is asked for,
    // or NO_PACKAGE), prepared or worked out now. Each answer is handed out once, except a
    // memoisable ldd answer, which the workers keep to follow dependencies.
    Answer take(Op op, const std::string &path, size_t package);

private:
    using Key = std::tuple<size_t, std::string, size_t>;
    struct Entry {
        size_t tag; // the earliest file position that asked for it
        bool done = false;
        Answer answer;
    };

    void work();
    void run_job(size_t job);
    // `tag`: the job's own position, which its requests carry.
    void first_walk_job(size_t package, const std::string &file, size_t tag);
    void second_walk_job(size_t package, const std::string &file, size_t tag);
    void closure(const std::string &lib, std::unordered_set<std::string> &seen, size_t tag);
    // Asks for an answer to be prepared; `once`: at most once in the pass (the pass keeps it).
    void request(Op op, const std::string &path, size_t package, size_t tag, bool once = false);
    // The answer itself (prepared here if need be), none for an operation that is not native.
    std::optional<Answer> value(Op op, const std::string &path, size_t package, size_t tag);
    // The entry of `key`, made (and `mine` set) when there is none; mutex_ held.
    std::shared_ptr<Entry> start(const Key &key, size_t tag, bool &mine);
    std::map<Key, std::shared_ptr<Entry>> &entries_for(const Key &key);
    Answer compute(const Key &key, const std::function<void()> &checkpoint);
    void finish(const std::shared_ptr<Entry> &e, Answer &&a);
    bool own_file(size_t package, const std::string &path) const;
    const std::vector<std::string> *own_list(size_t package) const;
    const std::vector<std::string> *candidates(std::string_view name) const;

    const std::vector<Package> &packages_;
    const BasenameIndex &index_;
    const std::vector<std::string> &ignore_lib_;
    const bool full_scan_;
    const std::array<bool, OP_COUNT> native_;
    std::vector<std::unordered_set<std::string>> own_sets_;
    std::vector<size_t> first_job_; // job number of each package's first file (walk 1)
    size_t files_ = 0;              // files of the run; walk 2's jobs follow walk 1's
    size_t window_;
    const std::function<void()> pass_checkpoint_;

    std::mutex mutex_;
    std::condition_variable work_cv_; // the window moved, or the pass ended
    std::condition_variable done_cv_; // an answer is ready
    // Answers handed out once, dropped when the pass leaves their file behind; ldd answers apart,
    // kept for the workers that follow dependencies (few and small).
    std::map<Key, std::shared_ptr<Entry>> entries_;
    std::map<Key, std::shared_ptr<Entry>> ldd_entries_;
    std::set<Key> prepared_once_; // answers asked for with `once`: never prepared again
    size_t next_job_ = 0;
    size_t position_ = 0;
    // Set (with mutex_ held) when the Prefetch goes; the workers' checkpoint reads it while their
    // loader runs.
    StopToken stop_;
    // The checkpoint of every loader run: the stop token's on a worker, pass_checkpoint_ on the
    // pass's thread, carried past the answers' own error handling (CarriedStop).
    const std::function<void()> checkpoint_;
    std::vector<std::thread> threads_;
};

} // namespace waypost::elf_scan
