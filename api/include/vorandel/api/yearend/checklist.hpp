#pragma once
// The year-end checklist: nine fixed preparation steps per company and fiscal year, each
// with the user's confirmation (stored in year_end_checklist) beside an automatic
// indication computed live from other areas' tables (never stored, never merged).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::yearend {

inline constexpr std::array<std::string_view, 9> CHECKLIST_STEPS = {
    "bank_imported",     "invoices_booked",        "inventory",     "private_drawings", "depreciation", "prepayments",
    "vat_returns_filed", "annual_report_approved", "periods_closed"};

bool is_checklist_step(std::string_view key);

// One step's stored confirmation.
struct StepState {
    std::optional<std::string> completed_at;  // UTC "%Y-%m-%d %H:%M:%S"
    std::optional<std::string> completed_by;
    std::optional<std::string> completed_by_name;
    bool marked_na = false;
    std::optional<std::string> notes;
};

// The figures behind the automatic indications of one year.
struct ChecklistFigures {
    std::int64_t unbooked_bank_lines = 0;
    std::int64_t pending_mailbox = 0;
    std::int64_t assets_missing_depreciation = 0;
    std::int64_t depreciable_assets = 0;
    std::int64_t quarters_filed = 0;
    std::int64_t months_filed = 0;
    std::int64_t closed_periods = 0;
    std::int64_t total_periods = 0;
    std::string drawings_balance = "0";
};

struct Checklist {
    std::vector<std::pair<std::string, StepState>> steps;  // in CHECKLIST_STEPS order
    ChecklistFigures figures;
};

// Reads the stored confirmations and computes the figures; a failing read fails the call.
Result<Checklist> load_checklist(storage::Pool& pool, const std::string& company_id, std::int32_t year);

// The changes of one PUT; absent fields stay as they are.
struct StepChange {
    std::optional<bool> completed;
    std::optional<bool> marked_na;
    std::optional<std::string> notes;
};

// Applies the change (marked_na, then completed, then notes) to the stored state of the
// step and writes it back with one upsert, read and write in one transaction. `user_id`
// is the confirming user (none without a login session). Answers the new state.
Result<StepState> update_checklist_step(storage::Pool& pool, const std::string& company_id, std::int32_t year,
                                        const std::string& step_key, const StepChange& change,
                                        const std::optional<std::string>& user_id);

}  // namespace vorandel::api::yearend
