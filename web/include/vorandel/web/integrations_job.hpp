#pragma once
// The integrations task: 60 s after start, then 300 s after each pass, synchronises
// every enabled integration whose own interval has passed, one after the other.

#include <stop_token>

#include "vorandel/web/background.hpp"

namespace vorandel::web {

// One pass at the context's clock time; answers how many integrations were due.
std::size_t run_integrations_pass(const TaskContext& context);

void integrations_loop(std::stop_token stop, const TaskContext& context);

}  // namespace vorandel::web
