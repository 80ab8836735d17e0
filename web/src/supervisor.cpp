/*
 * Keeps a background task running: each round asks the factory for a new body, runs it on the
 * calling thread, logs how it ended and waits before the next round. A return or an exception
 * leads to another run; a stop request ends the loop. start_supervised puts this loop on its own
 * thread, whose stop token reaches both the body and the wait.
 */
#include "vorandel/web/supervisor.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <exception>

#include "vorandel/web/clock.hpp"

namespace vorandel::web {
namespace {

// Every run of every task gets its own identifier for the log.
std::atomic<std::uint64_t> next_run_id{1};

// "60s" for whole seconds, "250ms" otherwise.
std::string delay_text(std::chrono::steady_clock::duration delay) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(delay).count();
    // 1500 ms leaves a remainder of 500 and reads "1500ms"; 60000 ms reads "60s".
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
}

enum class Outcome { Returned, Failed };

}  // namespace

void supervise_task(std::stop_token stop, const std::string& name, const TaskFactory& factory,
                    const SupervisorOptions& options) {
    const std::string restart = " — restart in " + delay_text(options.restart_delay);
    while (!stop.stop_requested()) {
        const std::uint64_t run_id = next_run_id.fetch_add(1);
        Outcome outcome = Outcome::Returned;
        std::string description;
        // Errors are caught at the run's boundary and never reach the supervisor itself.
        try {
            TaskBody body = factory();
            // An empty body counts as a normal return, so the factory is asked again after the
            // delay.
            if (body) body(stop);
        } catch (const std::exception& e) {
            outcome = Outcome::Failed;
            description = "task " + std::to_string(run_id) + " panicked with message \"" + e.what() + "\"";
        } catch (...) {
            outcome = Outcome::Failed;
            description = "task " + std::to_string(run_id) + " panicked";
        }

        if (outcome == Outcome::Failed) {
            spdlog::error("background-task '{}' panicked: {}{}", name, description, restart);
        } else if (stop.stop_requested()) {
            spdlog::debug("background-task '{}' stopped", name);
            return;
        } else {
            spdlog::info("background-task '{}' returned normally{}", name, restart);
        }
        if (!wait_for(stop, options.restart_delay)) return;
    }
}

std::jthread start_supervised(std::string name, TaskFactory factory, SupervisorOptions options) {
    // The closure owns name and factory, so the references supervise_task takes live as long as
    // the thread. Destroying the returned jthread requests a stop and blocks until the running
    // body returns.
    return std::jthread([name = std::move(name), factory = std::move(factory), options](std::stop_token stop) {
        supervise_task(stop, name, factory, options);
    });
}

}  // namespace vorandel::web
