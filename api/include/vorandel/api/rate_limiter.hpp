#pragma once
// In-memory sliding-window rate limiting, per key text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorandel/api/http.hpp"

namespace vorandel::api {

class RateLimiter {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    RateLimiter(std::uint64_t max_attempts, std::int64_t window_minutes, Clock clock = {});

    // True when the key has reached the limit within the window; prunes the key's
    // expired attempts (and the key itself when none remain).
    bool is_limited(std::string_view key);
    // Notes one attempt for the key now.
    void record(std::string_view key);
    // Forgets the key and its attempts.
    void clear(std::string_view key);
    // Key = client_key + ":" + operation. Refused (true) without recording when limited,
    // else records one attempt. Check and record happen under one lock, so concurrent
    // requests cannot all slip through together.
    bool check_and_record(std::string_view client_key, std::string_view operation);

    [[nodiscard]] std::uint64_t max_attempts() const { return max_attempts_; }
    [[nodiscard]] std::int64_t window_minutes() const { return window_minutes_; }
    // Number of keys currently held (for tests and the monitor).
    std::size_t key_count();

private:
    bool is_limited_locked(const std::string& key, std::chrono::system_clock::time_point now);

    std::mutex mutex_;
    std::unordered_map<std::string, std::vector<std::chrono::system_clock::time_point>> attempts_;
    std::uint64_t max_attempts_;
    std::int64_t window_minutes_;
    Clock clock_;
};

std::shared_ptr<RateLimiter> new_rate_limiter(std::uint64_t max_attempts, std::int64_t window_minutes);

// The client part of an action key: "sess:" + session id, else "api:" + the first 16
// characters of a bearer token, else "anon".
std::string client_rate_limit_key(const Headers& headers);

}  // namespace vorandel::api
