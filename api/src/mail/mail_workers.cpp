/*
 * Runs mail jobs from one queue on a fixed set of threads. run() wraps the job in a packaged_task,
 * queues it under the mutex and blocks on its future; work() takes tasks from the front and runs
 * them with the lock released, so a slow job does not block the queue.
 */
#include "mail_workers.hpp"

#include <string>
#include <utility>

namespace vorandel::api::mail_detail {

MailWorkers::MailWorkers(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this](const std::stop_token& stop) { work(stop); });
    }
}

MailWorkers::~MailWorkers() {
    for (auto& t : threads_) t.request_stop();
    wake_.notify_all();
    threads_.clear();  // joins
    // Jobs still queued at shutdown are answered, so no caller waits forever.
    for (auto& job : queue_) job();
}

MailResult MailWorkers::run(std::function<MailResult()> job) {
    std::packaged_task<MailResult()> task(std::move(job));
    auto outcome = task.get_future();
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    try {
        return outcome.get();
    } catch (const std::exception& e) {
        return std::unexpected(std::string("Failed to send email: internal client error: ") + e.what());
    }
}

void MailWorkers::work(const std::stop_token& stop) {
    for (;;) {
        std::packaged_task<MailResult()> task;
        {
            std::unique_lock lock(mutex_);
            // After a stop request this still returns true while jobs are queued, so a worker
            // empties the queue before it leaves.
            if (!wake_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();  // an exception ends up in the caller's future
    }
}

MailWorkers& mail_workers() {
    static MailWorkers workers(kMailWorkers);
    return workers;
}

}  // namespace vorandel::api::mail_detail
