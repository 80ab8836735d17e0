#pragma once
// The start screen's list of things that need the bookkeeper's attention in a company.

#include <vector>

#include "vorandel/api/app_state.hpp"
#include "vorandel/api/reports/folds.hpp"
#include "vorandel/ledger/dates.hpp"

namespace vorandel::api::reports {

// Runs the fixed checks for the company as of `today` (the local date), each adding at
// most one item, and sorts the items by severity. A failing check adds no item.
std::vector<ActionItem> collect_action_items(const AppState& state, const std::string& company_id, const Date& today);

}  // namespace vorandel::api::reports
