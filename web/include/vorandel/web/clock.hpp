#pragma once
// Time as the background jobs see it: the system clock in production, a clock the tests
// set in tests. Waits are interruptible so the process (and each test) can stop tasks.

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>

namespace vorandel::web {

using SystemTime = std::chrono::system_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual SystemTime now() const = 0;
};

// The real wall clock.
std::shared_ptr<const Clock> system_clock();

// A clock that stands still until a test moves it.
class ManualClock final : public Clock {
public:
    explicit ManualClock(SystemTime start) : now_(start) {}
    [[nodiscard]] SystemTime now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void set(SystemTime t) {
        std::lock_guard lock(mutex_);
        now_ = t;
    }
    void advance(std::chrono::system_clock::duration d) {
        std::lock_guard lock(mutex_);
        now_ += d;
    }

private:
    mutable std::mutex mutex_;
    SystemTime now_;
};

// Sleeps for `duration` of real time unless a stop is requested first; returns false
// when the wait was cut short by a stop request.
bool wait_for(std::stop_token stop, std::chrono::steady_clock::duration duration);

}  // namespace vorandel::web
