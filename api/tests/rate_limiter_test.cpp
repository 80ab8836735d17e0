#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vorandel/api/rate_limiter.hpp"

using namespace vorandel::api;
using namespace std::chrono_literals;

namespace {
struct ManualClock {
    std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point{} + 1000h;
    RateLimiter::Clock fn() {
        return [this] { return now; };
    }
};
}  // namespace

TEST(RateLimiter, LimitsWithinTheWindowAndForgetsExpiredAttempts) {
    ManualClock clock;
    RateLimiter limiter(5, 15, clock.fn());
    EXPECT_FALSE(limiter.is_limited("ip"));
    EXPECT_EQ(limiter.key_count(), 0U) << "a check records nothing";

    for (int i = 0; i < 5; ++i) {
        limiter.record("ip");
        clock.now += 1min;
    }
    EXPECT_TRUE(limiter.is_limited("ip"));
    EXPECT_FALSE(limiter.is_limited("other"));

    // The oldest attempt is now exactly one window old: it no longer counts.
    clock.now += 10min;
    EXPECT_FALSE(limiter.is_limited("ip"));

    clock.now += 1h;
    EXPECT_FALSE(limiter.is_limited("ip"));
    EXPECT_EQ(limiter.key_count(), 0U) << "a key whose attempts all expired is dropped";

    limiter.record("ip");
    limiter.clear("ip");
    limiter.clear("never-seen");
    EXPECT_EQ(limiter.key_count(), 0U);
}

TEST(RateLimiter, CheckAndRecordRefusesWithoutRecording) {
    ManualClock clock;
    RateLimiter limiter(20, 5, clock.fn());
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(limiter.check_and_record("sess:abc", "xaf_import")) << i;
    EXPECT_TRUE(limiter.check_and_record("sess:abc", "xaf_import"));
    EXPECT_FALSE(limiter.check_and_record("sess:abc", "full_export")) << "operations have their own budget";
    // Refusals do not lengthen the wait.
    clock.now += 5min;
    EXPECT_FALSE(limiter.check_and_record("sess:abc", "xaf_import"));
}

TEST(RateLimiter, ConcurrentCallersNeverExceedTheLimit) {
    RateLimiter limiter(20, 5);
    std::atomic<int> admitted = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                if (!limiter.check_and_record("anon", "op")) ++admitted;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(admitted.load(), 20);
}

TEST(ClientRateLimitKey, PrefersSessionThenBearerThenAnon) {
    struct Case {
        Headers headers;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{{"x-session-id", "s1"}, {"authorization", "Bearer abcdefghijklmnopqrstuvwxyz"}}, "sess:s1"},
        {{{"authorization", "Bearer abcdefghijklmnopqrstuvwxyz"}}, "api:abcdefghijklmnop"},
        {{{"Authorization", "Bearer short"}}, "api:short"},
        {{{"authorization", "Bearer "}}, "api:"},
        {{{"authorization", "bearer abcdefghijklmnopqrstuvwxyz"}}, "anon"},
        {{{"authorization", "Bearer abc\xc3\xa9"}}, "anon"},
        {{}, "anon"},
    };
    for (const auto& c : cases) EXPECT_EQ(client_rate_limit_key(c.headers), c.expected);
}
