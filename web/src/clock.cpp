/*
 * Supplies one shared wall clock and a sleep that a stop request can cut short.
 */
#include "vorandel/web/clock.hpp"

#include <condition_variable>

namespace vorandel::web {

namespace {
class WallClock final : public Clock {
public:
    [[nodiscard]] SystemTime now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

std::shared_ptr<const Clock> system_clock() {
    static const auto clock = std::make_shared<const WallClock>();
    return clock;
}

bool wait_for(std::stop_token stop, std::chrono::steady_clock::duration duration) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate never holds, so a spurious wake-up goes back to waiting; only the deadline or
    // a stop request ends the wait.
    cv.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace vorandel::web
