#pragma once
// The mailbox task: after 60 s, polls the mailbox of every company that switched it on
// (mailbox_enabled exactly "true"; the pseudo-company "system" never), then sleeps the
// smallest poll interval of those companies, between 1 and 15 minutes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string_view>

#include "vorandel/storage/pool.hpp"
#include "vorandel/web/background.hpp"

namespace vorandel::web {

// The most mailboxes a pass polls at the same time.
inline constexpr std::size_t kMailboxesAtOnce = 4;

// One pass over all companies; answers the minutes to sleep before the next (M of the
// pass, before the lower bound of one minute is applied). The enabled companies are
// polled each on its own, kMailboxesAtOnce at a time, so one whose mailbox fails or hangs
// (for at most the IMAP exchange limit) holds up no other; the pass returns when all are
// done, or soon after `stop` is asked for.
std::int64_t mailbox_poll_pass(storage::Pool& pool, std::stop_token stop = {});

// The minutes of a mailbox_poll_interval_minutes text: a signed whole number, else 15.
std::int64_t parse_poll_interval(std::string_view text);

void mailbox_loop(std::stop_token stop, const TaskContext& context);

}  // namespace vorandel::web
