#pragma once
// The supervised background tasks of the server.

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vorandel/api/app_state.hpp"
#include "vorandel/web/clock.hpp"

namespace vorandel::web {

// What the tasks are given at start: the database file, the pool and the shared
// integrations values.
struct TaskContext {
    std::filesystem::path database_file;
    storage::PoolHandle pool;
    std::shared_ptr<const api::IntegrationsContext> integrations;
    std::shared_ptr<const Clock> clock = system_clock();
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

// Starts the eight tasks in their fixed order: backup_loop, recurring_loop,
// session_cleanup_loop, notification_loop, mailbox_loop, integrity_loop,
// weekly_summary_loop, integrations_loop. A task whose body is not part of this
// build is not started.
std::unique_ptr<BackgroundTasks> start_background_tasks(const TaskContext& context);

}  // namespace vorandel::web
