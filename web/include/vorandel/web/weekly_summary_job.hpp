#pragma once
// The weekly summary task: after 300 s, then every 3,600 s, mails the previous week's
// summary to each company whose chosen weekday has come.

#include <stop_token>

#include "vorandel/web/background.hpp"

namespace vorandel::web {

void weekly_summary_loop(std::stop_token stop, const TaskContext& context);

}  // namespace vorandel::web
