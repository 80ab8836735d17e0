#include "vorandel/web/mailbox_job.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <thread>
#include <vector>

#include "vorandel/api/mailbox/mailbox.hpp"
#include "vorandel/storage/real_companies.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/web/clock.hpp"

namespace vorandel::web {
namespace {
constexpr auto kMailboxFirstWait = std::chrono::seconds(60);
constexpr std::int64_t kMaxIntervalMinutes = 15;

void poll_one(storage::Pool& pool, const std::string& company, std::stop_token stop) {
    try {
        auto result = api::mailbox::poll_company_mailbox(pool, company, std::move(stop));
        if (!result) {
            spdlog::warn("mailbox_loop: company={} poll failed: {}", company, result.error().diagnostic());
            return;
        }
        spdlog::info("mailbox_loop: company={} fetched={} saved={}", company, result->fetched, result->saved);
    } catch (const std::exception& e) {
        spdlog::warn("mailbox_loop: company={} poll failed: {}", company, e.what());
    }
}

// Polls each company on a worker of its own, at most kMailboxesAtOnce at a time, and
// returns when all are done: a mailbox that hangs holds only its worker, for at most the
// exchange limit, and a stop ends every poll within a moment.
void poll_each(storage::Pool& pool, const std::vector<std::string>& companies, std::stop_token stop) {
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> workers;
    const std::size_t count = std::min(kMailboxesAtOnce, companies.size());
    for (std::size_t i = 0; i < count; ++i) {
        workers.emplace_back([&] {
            for (std::size_t at = next++; at < companies.size() && !stop.stop_requested(); at = next++) {
                poll_one(pool, companies[at], stop);
            }
        });
    }
}
}  // namespace

std::int64_t parse_poll_interval(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    std::int64_t value = 0;
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || digits.front() == '+' || digits.front() == '-' || ec != std::errc{} ||
        p != digits.data() + digits.size()) {
        return kMaxIntervalMinutes;
    }
    return negative ? -value : value;
}

std::int64_t mailbox_poll_pass(storage::Pool& pool, std::stop_token stop) {
    auto companies = storage::real_company_ids(pool);  // never "system", never a scenario
    if (!companies) {
        spdlog::warn("mailbox_loop: failed to list companies: {}", api::mailbox::storage_text(companies.error()));
        return kMaxIntervalMinutes;
    }
    std::int64_t minutes = kMaxIntervalMinutes;
    std::vector<std::string> due;
    for (const auto& company : *companies) {
        // The pseudo-company "system" holds no books and no mailbox of its own.
        if (company == "system") continue;
        if (storage::load_setting_or_default(pool, company, "mailbox_enabled", "false") != "true") continue;
        minutes = std::min(minutes, parse_poll_interval(storage::load_setting_or_default(
                                        pool, company, "mailbox_poll_interval_minutes", "15")));
        due.push_back(company);
    }
    poll_each(pool, due, std::move(stop));
    return minutes;
}

void mailbox_loop(std::stop_token stop, const TaskContext& context) {
    if (!wait_for(stop, kMailboxFirstWait)) return;
    for (;;) {
        const std::int64_t minutes = std::max<std::int64_t>(1, mailbox_poll_pass(*context.pool, stop));
        if (!wait_for(stop, std::chrono::minutes(minutes))) return;
    }
}

}  // namespace vorandel::web
