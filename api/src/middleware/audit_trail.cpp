// The request audit trail: one chained audit entry per successful write request
// under /api/v1, written off the request path.

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "vorandel/api/audit.hpp"
#include "vorandel/api/middleware.hpp"
#include "vorandel/api/rate_limiter.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api {

namespace {

constexpr std::size_t kDetailsQueryChars = 120;

// A few long-lived worker threads that run the trail's appends in arrival order.
// Requests only queue a task and never wait for it. Two workers keep the trail from
// taking more than two of the pool's connections away from the request handlers.
// At the end of the process the workers finish what is queued and are joined, so no
// append runs while the process tears down what it uses.
class BackgroundRunner {
public:
    static BackgroundRunner& instance() {
        static BackgroundRunner runner;
        return runner;
    }

    ~BackgroundRunner() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (auto& w : workers_) {
            if (w.joinable()) w.join();
        }
    }

    // False when the queue is full (the task is dropped).
    bool post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_ || queue_.size() >= kMaxPending) return false;
            if (workers_.size() < kWorkers) workers_.emplace_back([this] { work(); });
            queue_.push_back(std::move(task));
        }
        ready_.notify_one();
        return true;
    }

private:
    static constexpr std::size_t kWorkers = 2;
    static constexpr std::size_t kMaxPending = 10'000;

    BackgroundRunner() = default;

    void work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !queue_.empty() || stopping_; });
                if (queue_.empty()) return;  // stopping, nothing left to do
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            try {
                task();
            } catch (...) {
                // A task reports nothing; the worker carries on with the next one.
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> workers_;
    bool stopping_ = false;
};

bool is_secret_parameter(std::string_view decoded_name) {
    const std::string name = ascii_lower(decoded_name);
    for (const std::string_view part : {"password", "passwd", "secret", "token"}) {
        if (name.find(part) != std::string::npos) return true;
    }
    for (const std::string_view exact : {"api_key", "apikey", "session_id", "sessionid", "x-session-id",
                                         "authorization"}) {
        if (name == exact) return true;
    }
    return false;
}

// The raw query with the values of secret-looking parameters replaced by "***";
// every other byte as sent.
std::string mask_secret_parameters(std::string_view raw_query) {
    std::string out;
    out.reserve(raw_query.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t amp = raw_query.find('&', pos);
        const std::string_view piece =
            raw_query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        const std::size_t eq = piece.find('=');
        if (eq != std::string_view::npos && eq + 1 < piece.size() &&
            is_secret_parameter(percent_decode(piece.substr(0, eq), true))) {
            out.append(piece.substr(0, eq + 1));
            out.append("***");
        } else {
            out.append(piece);
        }
        if (amp == std::string_view::npos) break;
        out.push_back('&');
        pos = amp + 1;
    }
    return out;
}

// The first `count` characters of a UTF-8 text (bytes that continue a character are
// kept with it).
std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80) {
            if (seen == count) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

bool is_recorded_method(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "DELETE";
}

// Decided on the decoded path, the one the router dispatched on, so that an encoded
// path cannot slip past the exclusions or out of the trail.
bool is_recorded_path(std::string_view decoded_path) {
    return decoded_path.starts_with("/api/v1/") && !decoded_path.starts_with("/api/v1/audit") &&
           !decoded_path.starts_with("/api/v1/auth");
}

}  // namespace

std::pair<std::string, std::string> request_audit_entity(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    std::array<std::string_view, 4> pieces{};
    std::size_t index = 0;
    std::size_t pos = 0;
    while (index < pieces.size()) {
        const std::size_t slash = path.find('/', pos);
        pieces[index++] = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return {std::string(pieces[2]), std::string(pieces[3])};
}

std::string request_audit_company(std::string_view raw_query) {
    std::size_t pos = 0;
    while (pos <= raw_query.size()) {
        const std::size_t amp = raw_query.find('&', pos);
        const std::string_view piece =
            raw_query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        const std::size_t eq = piece.find('=');
        if (eq != std::string_view::npos && percent_decode(piece.substr(0, eq), true) == "company_id") {
            // The company the guard settles on: trimmed, a blank value meaning "default".
            const std::string value = percent_decode(piece.substr(eq + 1), true);
            const std::string_view trimmed = trim_unicode_space(value);
            return trimmed.empty() ? std::string("default") : std::string(trimmed);
        }
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
    return "default";
}

std::string request_audit_details(std::string_view method, std::string_view path, std::string_view raw_query) {
    const std::string masked = mask_secret_parameters(raw_query);
    std::string details;
    details.reserve(method.size() + path.size() + 2 + std::min(masked.size(), 4 * kDetailsQueryChars));
    details.append(method);
    details.push_back(' ');
    details.append(path);
    details.push_back('?');
    details.append(first_characters(masked, kDetailsQueryChars));
    return details;
}

void append_request_audit_entry(storage::PoolHandle pool, std::string session_id, std::string query,
                                std::string path, std::string company_id, std::string entity_type,
                                std::string entity_id, std::string method) {
    try {
        if (!pool) return;
        std::string user_id = "api-or-anon";
        if (!session_id.empty()) {
            // The session was judged by the authentication layer; its expiry is not looked at.
            auto found = storage::with_connection<std::optional<std::string>>(
                *pool, [&](SQLite::Database& db) -> Result<std::optional<std::string>> {
                    SQLite::Statement lookup(db, "SELECT user_id FROM sessions WHERE id = ?1");
                    lookup.bind(1, session_id);
                    if (!lookup.executeStep()) return std::nullopt;
                    return lookup.getColumn(0).getString();
                });
            user_id = (found && *found) ? std::move(**found) : std::string("unknown");
        }
        append_audit_entry_for_user(pool, company_id, user_id, method, entity_type, entity_id,
                                    request_audit_details(method, path, query));
    } catch (const std::exception& e) {
        spdlog::warn("request audit entry for {} not stored: {}", method, e.what());
    } catch (...) {
        spdlog::warn("request audit entry for {} not stored", method);
    }
}

Response record_request_audit(AppState& state, Request& request, const Next& next) {
    // Copied before the request is handed on: inner layers may change the request.
    std::string method = request.method;
    std::string path = request.raw_path.empty() ? std::string("/") : request.raw_path;
    std::string decoded_path = request.path;
    std::string query = request.raw_query;
    std::string session_id = usable_header(request.headers, "x-session-id").value_or("");
    std::string company_id = request_audit_company(request.raw_query);
    storage::PoolHandle pool = state.pool;

    Response response = next(request);

    try {
        if (is_recorded_method(method) && response.status >= 200 && response.status <= 299 &&
            is_recorded_path(decoded_path)) {
            auto [entity_type, entity_id] = request_audit_entity(path);
            const bool queued = BackgroundRunner::instance().post(
                [pool = std::move(pool), session_id = std::move(session_id), query = std::move(query),
                 path = std::move(path), company_id = std::move(company_id), entity_type = std::move(entity_type),
                 entity_id = std::move(entity_id), method = std::move(method)]() mutable {
                    append_request_audit_entry(std::move(pool), std::move(session_id), std::move(query),
                                               std::move(path), std::move(company_id), std::move(entity_type),
                                               std::move(entity_id), std::move(method));
                });
            if (!queued) spdlog::warn("request audit entry dropped: too many entries waiting to be written");
        }
    } catch (const std::exception& e) {
        // The response never depends on the trail.
        spdlog::warn("request audit entry not queued: {}", e.what());
    }
    return response;
}

}  // namespace vorandel::api
