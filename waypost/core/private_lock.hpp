// An exclusive lock held on a file that only the running account can open. A lock taken on
// something every user can open (a shared folder, a world-readable file) lets any user hold it and
// stall a root run; so the lock file is created 0600 without following a link at its name, and a
// file there that is not this account's own, or that others may open, is refused rather than used.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace waypost {

// How often a wait for a held lock calls its checkpoint.
constexpr int LOCK_WAIT_SLICE_MS = 50;

class PrivateLock {
public:
    // Waits until the lock on `path` is free and takes it. Throws OsError naming `path` when the
    // file cannot be created or opened, or (EPERM) when it is not a regular file of this account
    // that only this account may open.
    //
    // While another holds the lock, `checkpoint` (when given) is called every LOCK_WAIT_SLICE_MS:
    // what it throws ends the wait and goes on to the caller, the lock not taken. That is how an
    // interrupt (the interpreter's signal check) ends a wait for a run that holds the lock for
    // minutes. Without a checkpoint the wait lasts until the holder lets go.
    static PrivateLock wait(const std::string &path, const std::function<void()> &checkpoint = {});

    // The same on the entry `name` of the folder descriptor `dir`, opened relative to it (`shown`
    // names the file in errors).
    static PrivateLock wait(int dir, const std::string &name, const std::string &shown,
                            const std::function<void()> &checkpoint = {});

    // Takes the lock on `path` when no one holds it; otherwise nothing, and `holder` (when given)
    // receives what the holder wrote into the file with describe(). Throws as wait() does.
    static std::optional<PrivateLock> try_take(const std::string &path,
                                               std::string *holder = nullptr);

    ~PrivateLock();
    PrivateLock(const PrivateLock &) = delete;
    PrivateLock &operator=(const PrivateLock &) = delete;
    PrivateLock(PrivateLock &&other) noexcept;
    PrivateLock &operator=(PrivateLock &&) = delete;

    // Replaces the file's content with `text` (who holds the lock), for a run that finds it taken.
    void describe(const std::string &text);

    // The descriptor that holds the lock; release() hands it over, and the lock with it, to a
    // caller that closes it when done.
    int release() noexcept;

private:
    explicit PrivateLock(int fd) : fd_(fd) {}
    int fd_;
};

} // namespace waypost
