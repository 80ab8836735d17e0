#pragma once
// The mailbox task: after a minute, and then every M minutes (M the smallest poll interval
// of the companies that switched the mailbox on, between 1 and 15), hands every such
// company (mailbox_enabled exactly "true"; the pseudo-company "system" never) to its
// mailbox workers. A company's poll runs beside the others and holds up none of them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vorandel/storage/pool.hpp"
#include "vorandel/web/background.hpp"

namespace vorandel::web {

// The most mailboxes polled at the same time.
inline constexpr std::size_t kMailboxesAtOnce = 4;

// Polls company mailboxes on kMailboxesAtOnce workers of its own. A company is polled at
// most once at a time: handed over again while its poll is still waiting for a worker or
// running, it is passed over, never queued twice and never waited for. Destroying the
// poller stops every poll within a moment and waits for the workers, so no poll outlives
// it (nor the pool it was given).
class MailboxPoller {
public:
    explicit MailboxPoller(storage::Pool& pool);
    ~MailboxPoller();
    MailboxPoller(const MailboxPoller&) = delete;
    MailboxPoller& operator=(const MailboxPoller&) = delete;

    // Queues the poll of each company whose poll is not queued or running already;
    // answers the companies passed over.
    std::vector<std::string> start(const std::vector<std::string>& companies);
    // Whether no poll is queued or running.
    [[nodiscard]] bool idle() const;

private:
    void work(std::stop_token stop);

    storage::Pool& pool_;
    mutable std::mutex mutex_;
    std::condition_variable_any queued_changed_;
    std::deque<std::string> queued_;
    std::set<std::string> busy_;  // queued or running
    std::vector<std::jthread> workers_;  // last: stopped and joined before the rest goes
};

// One pass over all companies: hands the enabled ones to `poller` (logging each passed
// over) and returns at once with the minutes to sleep before the next pass (M of the
// pass, before the lower bound of one minute is applied).
std::int64_t mailbox_poll_pass(storage::Pool& pool, MailboxPoller& poller);

// The minutes of a mailbox_poll_interval_minutes text: a signed whole number, else 15.
std::int64_t parse_poll_interval(std::string_view text);

// For tests: how long one minute of the task's schedule lasts from the next wait on (zero
// restores a real minute).
void set_mailbox_minute_for_tests(std::chrono::milliseconds minute);

void mailbox_loop(std::stop_token stop, const TaskContext& context);

}  // namespace vorandel::web
