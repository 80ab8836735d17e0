#pragma once
// The supervised background tasks of the server.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vorandel/api/app_state.hpp"
#include "vorandel/web/clock.hpp"
#include "vorandel/web/supervisor.hpp"

namespace vorandel::web {

// Sends one plain-text mail (pool, recipient, subject, body); an error text on failure.
using MailSender = std::function<std::expected<void, std::string>(storage::Pool& pool, const std::string& to,
                                                                  const std::string& subject,
                                                                  const std::string& body)>;

// What the tasks are given at start: the database file, the pool and the shared
// integrations values. `send_mail` is the shared mail operation; while it is not set,
// a mail that a task wants to send fails with a warning.
struct TaskContext {
    std::filesystem::path database_file;
    storage::PoolHandle pool;
    std::shared_ptr<const api::IntegrationsContext> integrations;
    std::shared_ptr<const Clock> clock = system_clock();
    MailSender send_mail = nullptr;
};

// Owns the running tasks; destroying it asks every task to stop and waits for it.
class BackgroundTasks {
public:
    void add(std::jthread thread) { threads_.push_back(std::move(thread)); }
    void stop_all();
    ~BackgroundTasks() { stop_all(); }
    [[nodiscard]] std::size_t count() const { return threads_.size(); }

private:
    std::vector<std::jthread> threads_;
};

// Starts the eight tasks, each under its own supervisor, in their fixed order:
// backup_loop, recurring_loop, session_cleanup_loop, notification_loop, mailbox_loop,
// integrity_loop, weekly_summary_loop, integrations_loop. A task whose body is not part
// of this build is not started.
std::unique_ptr<BackgroundTasks> start_background_tasks(const TaskContext& context,
                                                        const SupervisorOptions& supervisor = {});

}  // namespace vorandel::web
