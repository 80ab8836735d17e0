// The task supervisor: failures are logged and the task runs again; a stop ends it.

#include "vorandel/web/supervisor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <stdexcept>

#include "jobs_fixture.hpp"

using namespace vorandel::web;
using jobs_testing::LogCapture;
using vorandel::test_support::eventually;
using namespace std::chrono_literals;

namespace {

// Blocks until the run is asked to stop.
void wait_for_stop(std::stop_token stop) {
    // An hour that passes without a stop only begins the next wait.
    while (wait_for(stop, 1h)) {
    }
}

}  // namespace

// Run 1 throws an exception, run 2 an int, and run 3 waits until the end of the inner block stops
// it. The counters live outside that block because the running bodies write to them.
TEST(Supervisor, AFailingRunIsLoggedAndRunsAgainWithFreshState) {
    LogCapture log;
    std::atomic<int> built{0};
    std::atomic<int> active{0};
    std::atomic<int> overlap{0};
    std::atomic<int> reached_second{0};
    {
        auto thread = start_supervised(
            "demo_loop",
            [&]() -> TaskBody {
                const int run = ++built;  // every run is built anew
                // The number is copied because it is a local of the factory, which has returned by
                // the time the body runs.
                return [&, run](std::stop_token stop) {
                    if (++active > 1) ++overlap;
                    // Counts the run out even when it throws; otherwise run 1 would leave active
                    // at 1 and run 2 would pass for an overlap.
                    struct Leave {
                        std::atomic<int>& a;
                        ~Leave() { --a; }
                    } leave{active};
                    if (run == 1) throw std::runtime_error("boom");
                    // An int carries no what() text, so this failure is logged without a message.
                    if (run == 2) throw 42;
                    ++reached_second;
                    wait_for_stop(stop);
                };
            },
            SupervisorOptions{5ms});
        // Reaches 1 only in run 3, the first to get past both throws.
        ASSERT_TRUE(eventually([&] { return reached_second.load() == 1; }, 30s));
    }
    // Two failed runs and the stopped one; a fourth would mean that the stop led to a restart.
    EXPECT_EQ(built.load(), 3);
    EXPECT_EQ(overlap.load(), 0);

    const std::string text = log.text();
    const std::regex with_message(
        R"(error\|background-task 'demo_loop' panicked: task \d+ panicked with message "boom" — restart in 5ms)");
    EXPECT_TRUE(std::regex_search(text, with_message)) << text;
    // With "— restart" directly after "panicked", run 1's line cannot match, as its message stands
    // between them.
    const std::regex without_message(R"(error\|background-task 'demo_loop' panicked: task \d+ panicked — restart)");
    EXPECT_TRUE(std::regex_search(text, without_message)) << text;
    // The third run was stopped, not failed or returned.
    EXPECT_EQ(log.count("panicked: "), 2) << text;
    EXPECT_FALSE(log.has("returned normally")) << text;
}

// No options are given, so the default pause applies.
TEST(Supervisor, ProductionWordingAndAStopDuringThePause) {
    LogCapture log;
    std::atomic<int> runs{0};
    auto thread = start_supervised("backup_loop", [&]() -> TaskBody {
        return [&](std::stop_token) {
            ++runs;
            throw std::runtime_error("disk full");
        };
    });
    ASSERT_TRUE(eventually([&] { return log.has("restart in 60s"); }, 30s));
    const std::regex line(
        R"(error\|background-task 'backup_loop' panicked: task \d+ panicked with message "disk full" — restart in 60s)");
    EXPECT_TRUE(std::regex_search(log.text(), line)) << log.text();
    // The 60-second pause gives way to a stop.
    thread.request_stop();
    thread.join();
    // A second run here would mean that the stop ended the pause but not the loop.
    EXPECT_EQ(runs.load(), 1);
}

TEST(Supervisor, ABodyThatReturnsIsStartedAgain) {
    LogCapture log;
    std::atomic<int> runs{0};
    {
        auto thread = start_supervised(
            "short_loop", [&]() -> TaskBody { return [&](std::stop_token) { ++runs; }; }, SupervisorOptions{1ms});
        // Runs go on while this polls, so the count may already be past 3.
        ASSERT_TRUE(eventually([&] { return runs.load() >= 3; }, 30s));
    }
    EXPECT_TRUE(log.has("info|background-task 'short_loop' returned normally — restart in 1ms"));
    EXPECT_FALSE(log.has("error|"));
}

TEST(Supervisor, AFactoryThatThrowsIsTreatedLikeAFailingRun) {
    LogCapture log;
    std::atomic<int> calls{0};
    {
        auto thread = start_supervised(
            "odd_loop",
            [&]() -> TaskBody {
                // Throws before there is a body to run; the second call's body waits, which keeps
                // the count at 2.
                if (++calls == 1) throw std::runtime_error("no pool");
                return [](std::stop_token stop) { wait_for_stop(stop); };
            },
            SupervisorOptions{1ms});
        ASSERT_TRUE(eventually([&] { return calls.load() == 2; }, 30s));
    }
    EXPECT_TRUE(log.has("panicked with message \"no pool\""));
}
