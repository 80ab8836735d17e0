/*
 * Counts attempts per key within a sliding time window. All access to the attempts goes through
 * one mutex, and old entries are dropped when a key is tested, not by a timer.
 */
#include "vorandel/api/rate_limiter.hpp"

namespace vorandel::api {

RateLimiter::RateLimiter(std::uint64_t max_attempts, std::int64_t window_minutes, Clock clock)
    : max_attempts_(max_attempts), window_minutes_(window_minutes), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

// The caller must hold mutex_. An attempt exactly one window old no longer counts: with a window
// of 15 minutes, one made at 11:45 is gone at 12:00. A key left without attempts is removed from
// the map.
bool RateLimiter::is_limited_locked(const std::string& key, std::chrono::system_clock::time_point now) {
    auto it = attempts_.find(key);
    if (it == attempts_.end()) return false;
    const auto cutoff = now - std::chrono::minutes(window_minutes_);
    auto& list = it->second;
    std::erase_if(list, [&](const auto& t) { return t <= cutoff; });
    if (list.empty()) {
        attempts_.erase(it);
        return false;
    }
    return list.size() >= max_attempts_;
}

bool RateLimiter::is_limited(std::string_view key) {
    std::lock_guard lock(mutex_);
    return is_limited_locked(std::string(key), clock_());
}

void RateLimiter::record(std::string_view key) {
    std::lock_guard lock(mutex_);
    attempts_[std::string(key)].push_back(clock_());
}

void RateLimiter::clear(std::string_view key) {
    std::lock_guard lock(mutex_);
    attempts_.erase(std::string(key));
}

// Tests and records under one lock, so two simultaneous calls cannot both take the last place.
// Returns true when limited, and a refused call is not recorded, so it does not prolong the block.
bool RateLimiter::check_and_record(std::string_view client_key, std::string_view operation) {
    std::string key;
    key.reserve(client_key.size() + 1 + operation.size());
    key.append(client_key).append(":").append(operation);
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    if (is_limited_locked(key, now)) return true;
    attempts_[key].push_back(now);
    return false;
}

std::size_t RateLimiter::key_count() {
    std::lock_guard lock(mutex_);
    return attempts_.size();
}

std::shared_ptr<RateLimiter> new_rate_limiter(std::uint64_t max_attempts, std::int64_t window_minutes) {
    return std::make_shared<RateLimiter>(max_attempts, window_minutes);
}

std::string client_rate_limit_key(const Headers& headers) {
    // A present session header wins, even when its value is empty.
    if (auto it = headers.find("x-session-id"); it != headers.end()) {
        if (is_visible_header_text(it->second)) return "sess:" + it->second;
    }
    if (auto auth = usable_header(headers, "authorization"); auth && auth->starts_with("Bearer ")) {
        // Skips the seven characters of the prefix and keeps at most 16 of the key, so keys that
        // share those 16 share one limit.
        return "api:" + auth->substr(7, 16);
    }
    return "anon";
}

}  // namespace vorandel::api
