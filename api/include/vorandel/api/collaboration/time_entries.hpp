#pragma once
// Time registration per company: minutes spent per kind of work and day.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::collaboration {

// Offered to the client; no route checks an action against the list.
inline constexpr std::array<std::string_view, 7> TIME_ENTRY_ACTIONS = {
    "intake", "boekingen", "controle", "btw_aangifte", "jaarrekening", "klantgesprek", "overig"};

inline constexpr std::int64_t kMaxMinutesPerEntry = 1440;

struct NewTimeEntry {
    std::string company_id;
    std::optional<std::string> user_id;
    std::string action;  // as sent; trimmed on storing
    std::int64_t minutes = 0;
    std::optional<std::string> note;
    std::optional<std::string> entry_date;  // none: today in the server's local time zone
};

struct CreatedTimeEntry {
    std::int64_t id = 0;
    std::string action;
    std::string entry_date;
};

// Checks (blank action, negative minutes, more than a day) in that order, then stores.
Result<CreatedTimeEntry> create_time_entry(storage::Pool& pool, const NewTimeEntry& entry);

struct TimeEntryFilter {
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::string> action;
    std::optional<std::int64_t> limit;  // none: 100; clamped to 1..1000
};

struct TimeEntryRow {
    std::int64_t id = 0;
    std::string company_id;
    std::optional<std::string> user_id;
    std::optional<std::string> user_name;
    std::string action;
    std::int64_t minutes = 0;
    std::optional<std::string> note;
    std::string entry_date;
    std::string created_at;
};

Result<std::vector<TimeEntryRow>> list_time_entries(storage::Pool& pool, const std::string& company,
                                                    const TimeEntryFilter& filter);

struct TimeSummaryRow {
    std::string action;
    std::int64_t minutes = 0;
    std::int64_t entries = 0;
};

Result<std::vector<TimeSummaryRow>> summarize_time_entries(storage::Pool& pool, const std::string& company,
                                                           const std::optional<std::string>& from,
                                                           const std::optional<std::string>& to);

// NotFound "TimeEntry" when the company has no entry with this id.
Result<void> delete_time_entry(storage::Pool& pool, const std::string& company, std::int64_t id);

}  // namespace vorandel::api::collaboration
