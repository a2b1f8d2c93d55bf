/*
 * Keeps one loader trace per file version, shared between threads. A single mutex guards a map
 * from version key to entry. The first caller for a key inserts an unfinished entry and traces
 * outside the lock, while later callers wait on the condition variable in 50 ms slices. A
 * process-wide shared_ptr slot, guarded by its own mutex, picks the memo that run_ldd_once goes
 * through.
 */
#include "waypost/core/ldd_memo.hpp"

#include <chrono>
#include <utility>

namespace waypost {

namespace {

// How often a thread waiting for another's trace gets its checkpoint.
constexpr std::chrono::milliseconds WAIT_SLICE{50};

std::mutex g_memo_mutex;

std::shared_ptr<LddMemo> &memo_slot()
{
    static std::shared_ptr<LddMemo> memo = std::make_shared<LddMemo>();
    return memo;
}

} // namespace

LddOutput LddMemo::ask(const std::string &where, const struct stat &st,
                       const std::function<void()> &checkpoint,
                       const std::function<LddOutput()> &trace)
{
    // Both times are in the key: touching a file changes its mtime, so it gets a new key and a new
    // trace.
    const Key key{where,
                  st.st_dev,
                  st.st_ino,
                  st.st_size,
                  st.st_mtim.tv_sec,
                  st.st_mtim.tv_nsec,
                  st.st_ctim.tv_sec,
                  st.st_ctim.tv_nsec};
    std::unique_lock<std::mutex> lock(mutex_);
    std::shared_ptr<Entry> entry;
    // Looks again after every wake, because an entry may have finished or been erased by an
    // abandoned trace.
    while (true) {
        auto it = entries_.find(key);
        if (it == entries_.end())
            break;
        if (it->second->done) {
            LddOutput again = it->second->answer;
            again.time_out.clear();
            return again;
        }
        // A timeout or a stray wake is harmless here, since the loop looks the key up again.
        answered_.wait_for(lock, WAIT_SLICE);
        if (checkpoint) {
            // The lock is dropped so other threads can finish or abandon while the checkpoint
            // runs.
            lock.unlock();
            checkpoint();
            lock.lock();
        }
    }
    // The unfinished entry goes in before tracing, so callers for the same version wait rather
    // than trace too.
    entry = std::make_shared<Entry>();
    entries_.emplace(key, entry);
    lock.unlock();

    // A trace that throws leaves no entry behind: the threads waiting for it look again, and one
    // of them traces the file itself.
    struct Abandon {
        LddMemo &memo;
        const Key &key;
        bool armed = true;
        ~Abandon()
        {
            if (!armed)
                return;
            {
                std::lock_guard<std::mutex> g(memo.mutex_);
                memo.entries_.erase(key);
            }
            memo.answered_.notify_all();
        }
    } abandon{*this, key};

    LddOutput answer = trace();
    {
        std::lock_guard<std::mutex> g(mutex_);
        entry->answer = answer;
        entry->done = true;
        // Disarming under the lock, together with done, means no waiter can see the entry erased
        // after it finished.
        abandon.armed = false;
    }
    answered_.notify_all();
    return answer;
}

std::shared_ptr<LddMemo> ldd_memo()
{
    // The caller gets its own shared_ptr copy, so a memo swapped out later stays alive while in
    // use.
    std::lock_guard<std::mutex> g(g_memo_mutex);
    return memo_slot();
}

void use_ldd_memo(std::shared_ptr<LddMemo> memo)
{
    std::lock_guard<std::mutex> g(g_memo_mutex);
    memo_slot() = std::move(memo);
}

LddOutput run_ldd_once(const std::string &path, const CommandBounds &bounds)
{
    // The temporary shared_ptr lives until the call returns, so the raw pointer stays valid
    // throughout.
    return run_ldd_in_own_folder(path, bounds, ldd_memo().get());
}

} // namespace waypost
