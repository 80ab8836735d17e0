#pragma once
// The small-business scheme (KOR): on or off per company with a start date and a
// turnover threshold, kept in the settings kor_enabled, kor_start_date and
// kor_threshold, with the stretches it covered before it was last switched off in
// kor_history; and the year's turnover measured against the threshold.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/storage/pool.hpp"

namespace SQLite {
class Database;
}

namespace vorandel::api::vat {

struct KorStatus {
    bool enabled = false;
    std::optional<std::string> start_date;  // none when the setting is empty
    Decimal threshold;
    std::int32_t year = 0;
    Decimal ytd_revenue;       // credit - debit of the posted lines on accounts 8xxx
    Decimal pct_of_threshold;  // rounded to one decimal, ties to even; 0 for a threshold <= 0
    Decimal remaining;         // threshold - turnover, 0 when nothing remains
    std::string warning_level; // "exceeded", "warning", "notice" or "none" (always when off)
};

// The warning level of a rounded percentage while the scheme is on.
std::string kor_warning_level(bool enabled, const Decimal& pct_of_threshold);

// turnover x 100 / threshold, rounded to one decimal with ties to even.
Decimal kor_percentage(const Decimal& ytd_revenue, const Decimal& threshold);

Result<KorStatus> compute_kor_status(storage::Pool& pool, const std::string& company_id, std::int32_t year);

struct KorEnabled {
    std::string start_date;
    std::string threshold;
};

// Switches the scheme on (start date default today in UTC, threshold default
// "20000.00"); both texts are stored as received once they read as a calendar date
// ("error.kor.invalid_date") and a decimal ("error.kor.invalid_threshold"). The three
// settings and the audit entry land in one transaction. A closed period's return keeps
// what it declared: a start date that would change which of its days the scheme covers
// (one inside or before it, or one that moves the start of a stretch reaching into it)
// is refused with Validation "error.kor.period_closed|year=<y>&period=<p>", naming the
// first such period, and nothing changes.
Result<KorEnabled> enable_kor(storage::Pool& pool, const std::string& company_id,
                              const std::optional<std::string>& start_date, const std::optional<std::string>& threshold);

// A stretch of days the scheme covered: from `from` (empty: from the beginning) up to,
// not including, `until` (empty: it is still on); dates as "%Y-%m-%d".
struct KorSpell {
    std::string from;
    std::string until;
};

// The stretches the scheme covered: those that ended (setting kor_history, each
// "from/until", joined by ";"), then the current one while kor_enabled is "true", from
// kor_start_date on. Settings are read with the fallback to company "default".
std::vector<KorSpell> kor_spells(storage::Pool& pool, const std::string& company_id);
// The same, read on a connection the caller holds (inside a write: what it wrote so far).
std::vector<KorSpell> kor_spells_in(SQLite::Database& db, const std::string& company_id);

// Whether a day ("%Y-%m-%d") lies in one of the stretches.
bool kor_covers(const std::vector<KorSpell>& spells, std::string_view day);
// Whether a stretch holds any day from `first` to `last` (both included).
bool kor_covers_any(const std::vector<KorSpell>& spells, std::string_view first, std::string_view last);

// Switches the scheme off (start date and threshold stay) with its audit entry. A scheme
// that was on gets the stretch from its start date up to today (UTC) recorded in
// kor_history, so the periods it covered keep it. Refused like a start date
// ("error.kor.period_closed") when a closed period holds days from today on that the
// scheme covered.
Result<void> disable_kor(storage::Pool& pool, const std::string& company_id, const std::optional<std::string>& reason);

// Sets one setting of the company, keeping the description of an existing row.
Result<void> upsert_company_setting(SQLite::Database& db, const std::string& company_id, std::string_view key,
                                    std::string_view value);

}  // namespace vorandel::api::vat
