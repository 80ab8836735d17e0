/*
 * Polls the mailboxes of real companies on a schedule, with a limited pool of worker threads. Each
 * pass reads the company settings, hands the enabled companies to the poller and returns the
 * minutes to wait until the next pass. The poller queues them and its workers take them off one by
 * one, sharing the queue and the set of busy companies under one mutex. A pass does not wait for
 * its polls, so a slow mailbox does not delay the schedule.
 */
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
constexpr std::int64_t kMaxIntervalMinutes = 15;

// Length of a schedule minute in milliseconds; zero or less keeps the real minute. It is atomic
// because the loop may read it while another thread sets it.
std::atomic<std::int64_t> minute_for_tests_ms{0};

std::chrono::milliseconds schedule_minute() {
    const std::int64_t ms = minute_for_tests_ms.load();
    if (ms > 0) return std::chrono::milliseconds(ms);
    return std::chrono::minutes(1);
}

// Runs on a worker thread, where an escaping exception would terminate the process, so failures
// are logged here.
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
}  // namespace

MailboxPoller::MailboxPoller(storage::Pool& pool) : pool_(pool) {}

MailboxPoller::~MailboxPoller() {
    // All polls are asked to stop before the first is waited for.
    for (auto& worker : workers_) worker.request_stop();
    // Destroying the workers joins them while the mutex, queue and busy set they use still exist.
    workers_.clear();
}

// Queues the companies that are not busy and returns the others. A company named twice in one call
// is queued once and also returned.
std::vector<std::string> MailboxPoller::start(const std::vector<std::string>& companies) {
    std::vector<std::string> passed_over;
    std::lock_guard lock(mutex_);
    for (const auto& company : companies) {
        if (!busy_.insert(company).second) {
            passed_over.push_back(company);
            continue;
        }
        queued_.push_back(company);
    }
    // Workers are started as polls need them and then kept; no more than the limit.
    while (workers_.size() < std::min(kMailboxesAtOnce, busy_.size())) {
        // With one worker and three busy companies, two more start if the limit allows. A new
        // thread blocks on the mutex until this call releases it.
        workers_.emplace_back([this](std::stop_token stop) { work(std::move(stop)); });
    }
    queued_changed_.notify_all();
    return passed_over;
}

bool MailboxPoller::idle() const {
    std::lock_guard lock(mutex_);
    return busy_.empty();
}

// After a stop request the wait still returns true while the queue holds entries. Those are taken
// with the stop already signalled, and the worker leaves once the queue is empty.
void MailboxPoller::work(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (queued_changed_.wait(lock, stop, [&] { return !queued_.empty(); })) {
        const std::string company = std::move(queued_.front());
        queued_.pop_front();
        // Polling without the lock lets other workers run and start() queue more meanwhile.
        lock.unlock();
        poll_one(pool_, company, stop);
        lock.lock();
        // A company stays busy from queueing until its poll ends, which keeps two workers from
        // polling it at once.
        busy_.erase(company);
    }
}

// Accepts one optional sign and digits only: "+5" gives 5 and "-5" gives -5, while "", "5m", "+-5"
// and out-of-range numbers give 15.
std::int64_t parse_poll_interval(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    std::int64_t value = 0;
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The second sign check is needed because from_chars itself accepts a minus.
    if (digits.empty() || digits.front() == '+' || digits.front() == '-' || ec != std::errc{} ||
        p != digits.data() + digits.size()) {
        return kMaxIntervalMinutes;
    }
    return negative ? -value : value;
}

// Returns the smallest interval among enabled companies, capped at 15: 5 and 30 give 5, 30 alone
// gives 15. Every enabled company is handed over on each pass, whatever its own interval.
std::int64_t mailbox_poll_pass(storage::Pool& pool, MailboxPoller& poller) {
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
    for (const auto& company : poller.start(due)) {
        spdlog::info("mailbox_loop: company={} passed over: its last poll is still running or waiting for a worker",
                     company);
    }
    return minutes;
}

void set_mailbox_minute_for_tests(std::chrono::milliseconds minute) { minute_for_tests_ms = minute.count(); }

void mailbox_loop(std::stop_token stop, const TaskContext& context) {
    if (!wait_for(stop, schedule_minute())) return;
    // Leaving the loop, by a stop or an error, stops every running poll and waits for it.
    MailboxPoller poller(*context.pool);
    for (;;) {
        // An interval of zero or less is raised to one minute, so the loop cannot spin.
        const std::int64_t minutes = std::max<std::int64_t>(1, mailbox_poll_pass(*context.pool, poller));
        if (!wait_for(stop, schedule_minute() * minutes)) return;
    }
}

}  // namespace vorandel::web
