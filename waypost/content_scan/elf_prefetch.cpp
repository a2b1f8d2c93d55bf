#include "waypost/content_scan/elf_prefetch.hpp"

#include "waypost/core/elf.hpp"
#include "waypost/core/errors.hpp"
#include "waypost/core/ldd.hpp"
#include "waypost/core/ldd_list.hpp"
#include "waypost/core/ldd_memo.hpp"
#include "waypost/core/text.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>

namespace waypost::elf_scan {

namespace {

// How often the pass's checkpoint runs while it waits for a worker's answer.
constexpr auto PASS_CHECK_SLICE = std::chrono::milliseconds(50);

bool is_system_path(std::string_view path)
{
    return starts_with(path, "/usr/lib") || starts_with(path, "/lib");
}

// What the check base's ELF operations do on a file problem: log "<operation>: <reason>" and
// answer with the empty value.
template <typename F> void base_guarded(Answer &a, const char *op, F &&f)
{
    try {
        f();
    } catch (const OsError &e) {
        a.reasons.push_back({std::string(op) + ": " + e.what(), true});
    } catch (const ElfError &e) {
        a.reasons.push_back({std::string(op) + ": " + e.what(), true});
    }
}

elf::ElfFacts facts(Answer &a, const char *op, const std::string &path, unsigned want)
{
    elf::ElfFacts f;
    base_guarded(a, op, [&] { f = elf::read_elf(path, want); });
    return f;
}

Answer inspect_ldd(const std::string &path, const std::vector<std::string> *package_files,
                   const std::function<void()> &checkpoint)
{
    Answer a;
    LddOutput r;
    try {
        // Through the run's memo: a file that stalls the loader costs its time limit once, for
        // the workers, the pass and every later caller.
        r = run_ldd_once(path, {FILE_COMMAND_TIME_LIMIT, checkpoint});
    } catch (const OsError &e) {
        a.reasons.push_back({std::string("ldd: ") + e.what(), false});
        a.memoisable = false;
        return a;
    }
    // The parser asks the base for the DT_NEEDED names after every run.
    std::vector<std::string> needed = facts(a, "get_objdump_res", path, elf::NEEDED).needed;
    auto list = ldd::ldd_list(path, r, std::move(needed),
                              [&]() -> std::optional<std::vector<std::string>> {
                                  if (!package_files)
                                      return std::nullopt;
                                  return *package_files;
                              });
    a.ldd = std::move(list.value);
    a.memoisable = list.memoisable;
    for (auto &e : list.errors)
        a.reasons.push_back({std::move(e), false});
    return a;
}

} // namespace

Answer inspect(Op op, const std::string &path, const std::vector<std::string> *package_files,
               const std::function<void()> &checkpoint)
{
    Answer a;
    try {
        switch (op) {
        case Op::FILE_TYPE:
            a.text = facts(a, "parse_elf_file_type_new", path, 0).type;
            break;
        case Op::IS_ELF:
            a.flag = facts(a, "is_elf", path, 0).is_elf;
            break;
        case Op::NM_REQUIRE:
            a.text = facts(a, "get_nm_require_res", path, elf::REQUIRED).required;
            break;
        case Op::NM_PROVIDE:
            a.text = facts(a, "get_nm_provide_res", path, elf::PROVIDED).provided;
            break;
        case Op::STRINGS:
            base_guarded(a, "get_strings_res", [&] {
                // The pass only looks for library names in them (first_so_match): the strings
                // without both "lib" and ".so" can never give one, and a large program has
                // hundreds of thousands of those, never copied.
                elf::for_each_printable_string(path, [&](std::string_view item) {
                    if (contains(item, "lib") && contains(item, ".so"))
                        a.list.emplace_back(item);
                });
            });
            break;
        case Op::MD5:
            base_guarded(a, "init_md5sum", [&] { a.text = elf::md5_hex(path); });
            break;
        case Op::LDD:
            a = inspect_ldd(path, package_files, checkpoint);
            break;
        case Op::COUNT:
            a.failed = true;
            break;
        }
    } catch (const std::exception &) {
        // Anything else the base would raise as a Python error: the pass asks it the usual way
        // and meets that error there.
        a = Answer();
        a.failed = true;
    }
    return a;
}

size_t usable_cpus()
{
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<size_t>(CPU_COUNT(&set));
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<size_t>(n) : 1;
}

Prefetch::Prefetch(const std::vector<Package> &packages, const BasenameIndex &index,
                   const std::vector<std::string> &ignore_lib, bool full_scan,
                   const std::array<bool, OP_COUNT> &native, size_t workers,
                   std::function<void()> pass_checkpoint)
    : packages_(packages), index_(index), ignore_lib_(ignore_lib), full_scan_(full_scan),
      native_(native), window_(std::max<size_t>(16, 8 * workers)),
      pass_checkpoint_(std::move(pass_checkpoint)),
      checkpoint_(carried_checkpoint(pass_checkpoint_))
{
    own_sets_.resize(packages_.size());
    for (size_t i = 0; i < packages_.size(); ++i) {
        own_sets_[i].insert(packages_[i].files.begin(), packages_[i].files.end());
        first_job_.push_back(files_);
        files_ += packages_[i].files.size();
    }
    for (size_t t = 0; t < workers; ++t)
        threads_.emplace_back([this] { work(); });
}

Prefetch::~Prefetch()
{
    {
        std::lock_guard<std::mutex> g(mutex_);
        // A loader a worker is running (a file that stalls it) is ended at its next checkpoint.
        stop_.stop();
    }
    work_cv_.notify_all();
    done_cv_.notify_all();
    for (auto &t : threads_)
        t.join();
}

void Prefetch::reached(int walk, size_t package, size_t file)
{
    const size_t pos = (walk == 1 ? 0 : files_) + first_job_[package] + file;
    size_t opened;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (pos <= position_)
            return;
        opened = pos - position_;
        position_ = pos;
        // Answers prepared for files the pass has left behind were not what it asked for there.
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second->done && it->second->tag < pos)
                it = entries_.erase(it);
            else
                ++it;
        }
    }
    // The window moved by `opened` jobs: wake that many idle workers, no more.
    for (size_t i = 0; i < std::min(opened, threads_.size()); ++i)
        work_cv_.notify_one();
}

void Prefetch::work()
{
    WorkerOf scope(stop_);
    while (true) {
        size_t job;
        {
            std::unique_lock<std::mutex> lk(mutex_);
            work_cv_.wait(lk, [&] {
                return stop_.stopped() || next_job_ >= 2 * files_ ||
                       next_job_ < position_ + window_;
            });
            if (stop_.stopped() || next_job_ >= 2 * files_)
                return;
            // Files the pass has already passed are not worth preparing.
            job = std::max(next_job_, position_);
            next_job_ = job + 1;
        }
        try {
            run_job(job);
        } catch (const std::exception &) {
            // A guess that went wrong: the pass works out whatever it needs itself.
        } catch (const CarriedStop &) {
            return; // the Prefetch is going
        }
    }
}

void Prefetch::run_job(size_t job)
{
    const size_t in_walk = job % files_;
    auto it = std::upper_bound(first_job_.begin(), first_job_.end(), in_walk);
    const size_t package = static_cast<size_t>(it - first_job_.begin()) - 1;
    const size_t f = in_walk - first_job_[package];
    const Package &pkg = packages_[package];
    const std::string &file = pkg.files[f];
    if (starts_with(file, "/usr/share") || ::access(pkg.fs_files[f].c_str(), R_OK) != 0)
        return;
    if (job < files_)
        first_walk_job(package, file, job);
    else
        second_walk_job(package, file, job);
}

// The same steps as the pass's first walk, as far as the answers lead.
void Prefetch::first_walk_job(size_t package, const std::string &file, size_t tag)
{
    auto type = value(Op::FILE_TYPE, file, NO_PACKAGE, tag);
    if (!type || (type->text != "lib" && type->text != "exe"))
        return;
    auto deps = value(Op::LDD, file, package, tag);
    if (!deps || !deps->ldd || deps->ldd->empty())
        return;
    auto require = value(Op::NM_REQUIRE, file, NO_PACKAGE, tag);
    if (require && contains(require->text, "dlopen"))
        request(Op::STRINGS, file, NO_PACKAGE, tag);
    for (const auto &elf : *deps->ldd)
        if (!own_file(package, elf) && !contains(elf, "not found"))
            request(Op::NM_PROVIDE, elf, NO_PACKAGE, tag, true);
}

// The same steps as the pass's second walk, as far as the answers lead.
void Prefetch::second_walk_job(size_t package, const std::string &file, size_t tag)
{
    auto elf = value(Op::IS_ELF, file, NO_PACKAGE, tag);
    if (!elf || !elf->flag)
        return;
    auto deps = value(Op::LDD, file, package, tag);
    if (!deps || !deps->ldd || deps->ldd->empty())
        return;
    const std::string_view name = file_name(file);
    if (starts_with(name, "lib") || ends_with(name, ".so") || contains(name, ".so.")) {
        request(Op::NM_PROVIDE, file, NO_PACKAGE, tag);
        return;
    }
    for (std::string entry : *deps->ldd) {
        if (contains(entry, "not found"))
            continue;
        if (!starts_with(entry, "/")) {
            auto r = resolve_lib_path(entry, candidates(file_name(entry)), own_list(package));
            if (!r)
                continue;
            entry = *r;
        }
        if (is_system_path(entry)) {
            request(Op::NM_PROVIDE, entry, NO_PACKAGE, tag, true);
            if (full_scan_) {
                std::unordered_set<std::string> seen;
                closure(entry, seen, tag);
            }
            continue;
        }
        auto l2 = value(Op::LDD, entry, NO_PACKAGE, tag);
        if (!l2 || !l2->ldd)
            continue;
        for (std::string lib : *l2->ldd) {
            if (!starts_with(lib, "/")) {
                auto r = resolve_lib_path(lib, candidates(file_name(lib)), own_list(package));
                if (!r)
                    continue;
                lib = *r;
            }
            if (full_scan_ && is_system_path(lib))
                request(Op::NM_PROVIDE, lib, NO_PACKAGE, tag, true);
            const std::string lib_name(file_name(lib));
            if (std::find(ignore_lib_.begin(), ignore_lib_.end(), lib_name) != ignore_lib_.end()) {
                auto self_lib = resolve_lib_path(lib, candidates(lib_name), own_list(package));
                if (self_lib && !self_lib->empty())
                    request(Op::MD5, *self_lib, NO_PACKAGE, tag);
            }
        }
    }
    request(Op::NM_REQUIRE, file, NO_PACKAGE, tag);
}

// The libraries of a full-scan closure: their symbols and their own dependency lists.
void Prefetch::closure(const std::string &lib, std::unordered_set<std::string> &seen, size_t tag)
{
    if (!seen.insert(lib).second)
        return;
    request(Op::NM_PROVIDE, lib, NO_PACKAGE, tag, true);
    auto deps = value(Op::LDD, lib, NO_PACKAGE, tag);
    if (!deps || !deps->ldd)
        return;
    for (const auto &entry : *deps->ldd) {
        if (contains(entry, "not found"))
            continue;
        auto r = resolve_lib_path(entry, candidates(file_name(entry)), nullptr);
        if (r && !r->empty() && is_system_path(*r))
            closure(*r, seen, tag);
    }
}

std::map<Prefetch::Key, std::shared_ptr<Prefetch::Entry>> &Prefetch::entries_for(const Key &key)
{
    return std::get<0>(key) == static_cast<size_t>(Op::LDD) ? ldd_entries_ : entries_;
}

std::shared_ptr<Prefetch::Entry> Prefetch::start(const Key &key, size_t tag, bool &mine)
{
    auto &entries = entries_for(key);
    auto it = entries.find(key);
    if (it != entries.end()) {
        it->second->tag = std::min(it->second->tag, tag);
        mine = false;
        return it->second;
    }
    auto e = std::make_shared<Entry>();
    e->tag = tag;
    entries.emplace(key, e);
    mine = true;
    return e;
}

Answer Prefetch::compute(const Key &key, const std::function<void()> &checkpoint)
{
    const size_t package = std::get<2>(key);
    return inspect(static_cast<Op>(std::get<0>(key)), std::get<1>(key),
                   package == NO_PACKAGE ? nullptr : &packages_[package].files, checkpoint);
}

void Prefetch::finish(const std::shared_ptr<Entry> &e, Answer &&a)
{
    {
        std::lock_guard<std::mutex> g(mutex_);
        e->answer = std::move(a);
        e->done = true;
    }
    done_cv_.notify_all();
}

void Prefetch::request(Op op, const std::string &path, size_t package, size_t tag, bool once)
{
    if (!native_[static_cast<size_t>(op)])
        return;
    Key key{static_cast<size_t>(op), path, package};
    std::shared_ptr<Entry> e;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // The pass has gone past the file that wanted it, and asked for it itself if it had to.
        if (stop_.stopped() || tag < position_)
            return;
        if (once && prepared_once_.count(key)) {
            auto &entries = entries_for(key);
            auto it = entries.find(key);
            if (it != entries.end())
                it->second->tag = std::min(it->second->tag, tag);
            return;
        }
        if (once)
            prepared_once_.insert(key);
        bool mine = false;
        e = start(key, tag, mine);
        if (!mine)
            return;
    }
    Answer a;
    try {
        a = compute(key, checkpoint_);
    } catch (const CarriedStop &) {
        // Nobody waits for it any more, but nobody waits for ever either.
        Answer none;
        none.failed = true;
        finish(e, std::move(none));
        throw;
    }
    finish(e, std::move(a));
}

std::optional<Answer> Prefetch::value(Op op, const std::string &path, size_t package, size_t tag)
{
    if (!native_[static_cast<size_t>(op)])
        return std::nullopt;
    request(op, path, package, tag);
    Key key{static_cast<size_t>(op), path, package};
    std::unique_lock<std::mutex> lk(mutex_);
    auto &entries = entries_for(key);
    auto it = entries.find(key);
    if (it == entries.end())
        return std::nullopt; // handed to the pass already, or no longer wanted
    std::shared_ptr<Entry> e = it->second;
    done_cv_.wait(lk, [&] { return e->done || stop_.stopped(); });
    if (!e->done || e->answer.failed)
        return std::nullopt;
    return e->answer;
}

Answer Prefetch::take(Op op, const std::string &path, size_t package)
{
    Key key{static_cast<size_t>(op), path, package};
    const bool keep = op == Op::LDD;
    std::shared_ptr<Entry> e;
    {
        std::unique_lock<std::mutex> lk(mutex_);
        bool mine = false;
        e = start(key, position_, mine);
        if (!mine) {
            // A worker is on it (its loader may be the one a stalled file holds): the checkpoint
            // still sees an interrupt meanwhile.
            while (!done_cv_.wait_for(lk, PASS_CHECK_SLICE, [&] { return e->done; })) {
                if (pass_checkpoint_) {
                    lk.unlock();
                    pass_checkpoint_();
                    lk.lock();
                }
            }
            if (keep && e->answer.memoisable && !e->answer.failed)
                return e->answer;
            entries_for(key).erase(key);
            // A worker still waiting for it finds it empty and leaves that file: the pass is there.
            return std::move(e->answer);
        }
    }
    Answer a;
    try {
        a = compute(key, checkpoint_);
    } catch (const CarriedStop &thrown) {
        {
            std::lock_guard<std::mutex> g(mutex_);
            entries_for(key).erase(key);
            e->answer.failed = true;
            e->done = true;
        }
        done_cv_.notify_all();
        std::rethrow_exception(thrown.error);
    }
    if (keep && a.memoisable && !a.failed) {
        finish(e, Answer(a));
        return a;
    }
    {
        std::lock_guard<std::mutex> g(mutex_);
        entries_for(key).erase(key);
        e->answer = a;
        e->done = true;
    }
    done_cv_.notify_all();
    return a;
}

bool Prefetch::own_file(size_t package, const std::string &path) const
{
    return own_sets_[package].count(path) != 0;
}

const std::vector<std::string> *Prefetch::own_list(size_t package) const
{
    return packages_[package].name.empty() ? nullptr : &packages_[package].files;
}

const std::vector<std::string> *Prefetch::candidates(std::string_view name) const
{
    auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : &it->second;
}

} // namespace waypost::elf_scan
