#include "vorandel/web/mailbox_job.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>

#include "vorandel/api/mailbox/mailbox.hpp"
#include "vorandel/storage/real_companies.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/web/clock.hpp"

namespace vorandel::web {
namespace {
constexpr auto kMailboxFirstWait = std::chrono::seconds(60);
constexpr std::int64_t kMaxIntervalMinutes = 15;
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

std::int64_t mailbox_poll_pass(storage::Pool& pool) {
    auto companies = storage::real_company_ids(pool);  // never "system", never a scenario
    if (!companies) {
        spdlog::warn("mailbox_loop: failed to list companies: {}", api::mailbox::storage_text(companies.error()));
        return kMaxIntervalMinutes;
    }
    std::int64_t minutes = kMaxIntervalMinutes;
    for (const auto& company : *companies) {
        // The pseudo-company "system" holds no books and no mailbox of its own.
        if (company == "system") continue;
        if (storage::load_setting_or_default(pool, company, "mailbox_enabled", "false") != "true") continue;
        minutes = std::min(minutes, parse_poll_interval(storage::load_setting_or_default(
                                        pool, company, "mailbox_poll_interval_minutes", "15")));
        auto result = api::mailbox::poll_company_mailbox(pool, company);
        if (!result) {
            spdlog::warn("mailbox_loop: company={} poll failed: {}", company, result.error().diagnostic());
            continue;
        }
        spdlog::info("mailbox_loop: company={} fetched={} saved={}", company, result->fetched, result->saved);
    }
    return minutes;
}

void mailbox_loop(std::stop_token stop, const TaskContext& context) {
    if (!wait_for(stop, kMailboxFirstWait)) return;
    for (;;) {
        const std::int64_t minutes = std::max<std::int64_t>(1, mailbox_poll_pass(*context.pool));
        if (!wait_for(stop, std::chrono::minutes(minutes))) return;
    }
}

}  // namespace vorandel::web
