#pragma once
// Keeps one background task alive: every time a run of the task ends (its body returned
// or threw), the outcome is logged and a fresh run starts after a pause.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace vorandel::web {

// One run of a task. It should return promptly once `stop` is requested.
using TaskBody = std::function<void(std::stop_token stop)>;
// Builds a new run from fresh copies of what the task was given at start.
using TaskFactory = std::function<TaskBody()>;

struct SupervisorOptions {
    std::chrono::steady_clock::duration restart_delay = std::chrono::seconds(60);
};

// Runs the task until `stop` is requested: build a run, run it, log its outcome
// ("background-task '<name>' returned normally — restart in 60s" at INFO, or
// "background-task '<name>' panicked: <description> — restart in 60s" at ERROR), wait the
// restart delay, start again. Two runs never overlap. A run that ends because a stop was
// requested is not restarted and not reported as a failure. Returns once stopped.
void supervise_task(std::stop_token stop, const std::string& name, const TaskFactory& factory,
                    const SupervisorOptions& options = {});

// supervise_task on a thread of its own; destroying (or stopping) the thread stops it.
std::jthread start_supervised(std::string name, TaskFactory factory, SupervisorOptions options = {});

}  // namespace vorandel::web
