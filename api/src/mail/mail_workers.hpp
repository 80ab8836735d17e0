#pragma once
// The mail sender's own threads: every SMTP exchange runs on one of a few threads kept
// for it, never on the thread that asked for the mail. The asking thread waits for the
// outcome, so callers keep their simple "sent or why not" answer, while a burst of mails
// (invitations, approval notices, report mails) opens at most kMailWorkers connections
// at once and a slow mail server holds only these threads.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "vorandel/api/mail.hpp"

namespace vorandel::api::mail_detail {

inline constexpr std::size_t kMailWorkers = 4;

class MailWorkers {
public:
    explicit MailWorkers(std::size_t threads);
    ~MailWorkers();
    MailWorkers(const MailWorkers&) = delete;
    MailWorkers& operator=(const MailWorkers&) = delete;

    // Runs `job` on a mail thread and returns its outcome once it has run.
    MailResult run(std::function<MailResult()> job);

private:
    void work(const std::stop_token& stop);

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::packaged_task<MailResult()>> queue_;
    std::vector<std::jthread> threads_;
};

// The process's mail threads, started on the first mail.
MailWorkers& mail_workers();

}  // namespace vorandel::api::mail_detail
