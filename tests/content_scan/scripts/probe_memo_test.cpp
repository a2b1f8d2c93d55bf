// The memo of the interpreter probes: each question asked once, a time-out reused for the module
// and the modules below it, several threads asking at once waiting for one probe, and nothing
// remembered of a probe or a wait that was ended.
#include "waypost/content_scan/probe_memo.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using waypost::content_scan::ProbeMemo;

namespace {

const auto no_checkpoint = [] {};

// A probe that counts its runs and answers `out` (nullopt: it ran out of time).
struct CountingProbe {
    std::atomic<int> runs{0};
    std::optional<std::string> out;

    std::optional<std::string> operator()()
    {
        ++runs;
        return out;
    }
};

TEST(ProbeMemo, AsksEachQuestionOnce)
{
    ProbeMemo memo;
    CountingProbe probe;
    probe.out = "/usr/lib/python3/dist-packages/m.py\n";
    auto run = [&] { return probe(); };
    ProbeMemo::Answer first = memo.ask("import m", "m", run, no_checkpoint);
    EXPECT_TRUE(first.asked);
    EXPECT_FALSE(first.timed_out);
    EXPECT_EQ(first.out, *probe.out);
    for (int i = 0; i < 23; ++i) {
        ProbeMemo::Answer again = memo.ask("import m", "m", run, no_checkpoint);
        EXPECT_FALSE(again.asked);
        EXPECT_EQ(again.out, *probe.out);
    }
    EXPECT_EQ(probe.runs, 1);
    // Another question about the same module is asked: its program prints something else.
    EXPECT_TRUE(memo.ask("dir(m)", "m", run, no_checkpoint).asked);
    EXPECT_EQ(probe.runs, 2);
    EXPECT_TRUE(memo.timed_out().empty());
}

TEST(ProbeMemo, ATimeOutAnswersTheModuleAndTheModulesBelowIt)
{
    ProbeMemo memo;
    CountingProbe hangs;
    auto run_hangs = [&] { return hangs(); };
    ProbeMemo::Answer first = memo.ask("import blk", "blk", run_hangs, no_checkpoint);
    EXPECT_TRUE(first.asked && first.timed_out);
    EXPECT_EQ(first.out, "");
    for (const char *module : {"blk", "blk.sub", "blk.sub.deeper"}) {
        SCOPED_TRACE(module);
        ProbeMemo::Answer reused = memo.ask(std::string("another question about ") + module, module,
                                            run_hangs, no_checkpoint);
        EXPECT_TRUE(reused.timed_out);
        EXPECT_FALSE(reused.asked);
    }
    EXPECT_EQ(hangs.runs, 1);
    // A module whose name merely begins alike, and one above a module that ran out of time, are
    // asked about.
    CountingProbe answers;
    answers.out = "x";
    auto run_answers = [&] { return answers(); };
    for (const char *module : {"blkx", "other"})
        EXPECT_TRUE(
            memo.ask(std::string("import ") + module, module, run_answers, no_checkpoint).asked);
    memo.ask("import a.b", "a.b", run_hangs, no_checkpoint);
    EXPECT_TRUE(memo.ask("import a", "a", run_answers, no_checkpoint).asked);
    EXPECT_EQ(answers.runs, 3);
    EXPECT_EQ(memo.timed_out(), (std::vector<std::string>{"blk", "a.b"}));
}

// Spins until `done()` holds, for ten seconds at most.
template <typename Done> bool eventually(const Done &done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(ProbeMemo, ThreadsAskingAtOnceWaitForOneProbe)
{
    ProbeMemo memo;
    const int waiters = 7;
    std::atomic<int> runs{0}, asked{0}, timed_out{0};
    std::vector<std::atomic<bool>> waited(waiters);
    // The probe of blk runs out of time only once every other thread is waiting for it.
    auto hangs = [&]() -> std::optional<std::string> {
        ++runs;
        eventually([&] {
            for (auto &w : waited)
                if (!w)
                    return false;
            return true;
        });
        return std::nullopt;
    };
    auto ask = [&](const std::string &module, const std::function<void()> &checkpoint) {
        ProbeMemo::Answer a = memo.ask("import " + module, module, hangs, checkpoint);
        asked += a.asked;
        timed_out += a.timed_out;
    };
    std::thread first([&] { ask("blk", [] {}); });
    ASSERT_TRUE(eventually([&] { return runs == 1; }));
    std::vector<std::thread> others;
    // The others ask about the module or a module below it, each its own question.
    for (int i = 0; i < waiters; ++i)
        others.emplace_back(
            [&, i] { ask(i % 2 ? "blk.sub" : "blk", [&, i] { waited[i] = true; }); });
    first.join();
    for (auto &t : others)
        t.join();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(timed_out, waiters + 1);
    for (auto &w : waited)
        EXPECT_TRUE(w);
}

TEST(ProbeMemo, NothingIsRememberedOfAnEndedProbeOrWait)
{
    ProbeMemo memo;
    // A probe that throws (an interrupt ended it): the next asker runs it again.
    EXPECT_THROW(
        memo.ask(
            "import m", "m",
            []() -> std::optional<std::string> { throw std::runtime_error("interrupted"); },
            no_checkpoint),
        std::runtime_error);
    CountingProbe probe;
    probe.out = "y";
    EXPECT_TRUE(memo.ask(
                        "import m", "m", [&] { return probe(); }, no_checkpoint)
                    .asked);
    EXPECT_EQ(probe.runs, 1);

    // A waiter whose checkpoint throws leaves, and runs nothing; the asker's answer is kept.
    std::atomic<int> runs{0};
    std::atomic<bool> left{false};
    auto slow = [&]() -> std::optional<std::string> {
        ++runs;
        eventually([&] { return left.load(); });
        return "z";
    };
    std::thread asker([&] { memo.ask("import n", "n", slow, no_checkpoint); });
    ASSERT_TRUE(eventually([&] { return runs == 1; }));
    EXPECT_THROW(memo.ask("import n", "n", slow, [] { throw std::runtime_error("interrupted"); }),
                 std::runtime_error);
    left = true;
    asker.join();
    EXPECT_EQ(runs, 1);
    ProbeMemo::Answer kept = memo.ask("import n", "n", slow, no_checkpoint);
    EXPECT_FALSE(kept.asked);
    EXPECT_EQ(kept.out, "z");
}

} // namespace
