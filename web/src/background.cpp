#include "vorandel/web/background.hpp"

namespace vorandel::web {

void BackgroundTasks::stop_all() {
    for (auto& t : threads_) t.request_stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

std::unique_ptr<BackgroundTasks> start_background_tasks(const TaskContext& /*context*/) {
    auto tasks = std::make_unique<BackgroundTasks>();
    // Task bodies are registered here, in the fixed order, as their subsystems land.
    return tasks;
}

}  // namespace vorandel::web
