// The small-business scheme: its settings and the turnover against the threshold.

#include "vorandel/api/vat/kor.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>

#include "vorandel/api/audit.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::vat {
namespace {

// Keeps the settings of the small-business scheme and measures a year's turnover against its
// threshold. The stretches in which the scheme applied are read from the settings: ended ones from
// a history text, the running one from the enabled flag and start date. Enabling and disabling
// each write in one transaction that compares the stretches before and after, and refuse a change
// that would alter the cover of a closed period. Days are compared as year-month-day texts, whose
// alphabetical order is their order in time.
constexpr const char* kDefaultThreshold = "20000.00";

// Dereferences the result unchecked, so the constant has to stay a text that Decimal::parse
// accepts.
Decimal default_threshold() { return *Decimal::parse(kDefaultThreshold); }

// A stored date in the form "%Y-%m-%d"; empty when it reads as no date.
std::string canonical_day(std::string_view text) {
    // Writing the parsed date out again gives one fixed form, which the text comparisons of days
    // in kor_covers and same_cover depend on.
    const auto day = parse_date(text);
    return day ? format_date(*day) : std::string();
}

Result<Decimal> checked(std::expected<Decimal, DecimalError> value) {
    if (!value) return fail(CoreError::storage("KOR turnover out of range: " + value.error().message));
    return *value;
}

// credit - debit of the year's posted lines on the company's accounts 8xxx.
Result<Decimal> load_turnover(storage::Pool& pool, const std::string& company_id, std::int32_t year) {
    auto totals = storage::with_connection<std::pair<Decimal, Decimal>>(
        pool, [&](SQLite::Database& db) -> Result<std::pair<Decimal, Decimal>> {
            storage::CachedStatement q(
                db,
                "SELECT tl.debit_credit, decimal_sum(COALESCE(tl.base_amount, tl.amount)) FROM transaction_lines tl "
                "JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
                "JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "
                "WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1 AND la.id LIKE '8%' "
                "GROUP BY tl.debit_credit");
            q->bind(1, company_id);
            q->bind(2, year);
            // The query gives one row per side, and a side without lines gives no row and stays at
            // zero.
            Decimal debit;
            Decimal credit;
            while (q->executeStep()) {
                auto amount = Decimal::parse(q->getColumn(1).getString());
                if (!amount) return fail(CoreError::storage("KOR turnover total is not a decimal"));
                const std::string side = q->getColumn(0).getString();
                if (side == "Debit") debit = *amount;
                if (side == "Credit") credit = *amount;
            }
            return std::make_pair(debit, credit);
        });
    if (!totals) return fail(totals.error());
    // Credit notes and corrections on the debit side lower the turnover: 50000 credit and 1200
    // debit give 48800. More debit than credit gives a negative turnover.
    return checked(totals->second.sub(totals->first));
}

}  // namespace

std::string kor_warning_level(bool enabled, const Decimal& pct) {
    if (!enabled) return "none";
    // Tested from the highest level down, so the first match is the right one. The bounds belong
    // to the higher level: exactly 80 is a warning and exactly 100 is exceeded.
    if (pct >= Decimal::from_int(100)) return "exceeded";
    if (pct >= Decimal::from_int(80)) return "warning";
    if (pct >= Decimal::from_int(50)) return "notice";
    return "none";
}

Decimal kor_percentage(const Decimal& ytd_revenue, const Decimal& threshold) {
    // Guards the division: a zero or negative threshold gives 0 percent, as does arithmetic that
    // goes out of range.
    if (!threshold.is_positive()) return Decimal();
    auto scaled = ytd_revenue.mul(Decimal::from_int(100));
    if (!scaled) return Decimal();
    auto quotient = scaled->div(threshold);
    if (!quotient) return Decimal();
    // Ties go to the even digit, so 50.25 becomes 50.2. The warning level is chosen from the
    // rounded figure: 15995 of 20000 is 79.975 percent, becomes 80.0 and counts as a warning.
    return quotient->round_dp(1, RoundingMode::HalfEven);
}

// Turnover, percentage and remaining room are worked out whether or not the scheme is on; of the
// computed figures only the warning level depends on the flag.
Result<KorStatus> compute_kor_status(storage::Pool& pool, const std::string& company_id, std::int32_t year) {
    KorStatus status;
    status.year = year;
    status.enabled = storage::load_setting_or_default(pool, company_id, "kor_enabled", "false") == "true";
    std::string start = storage::load_setting_or_default(pool, company_id, "kor_start_date", "");
    // An empty setting leaves the start date unset, so that no date is not confused with an empty
    // text.
    if (!start.empty()) status.start_date = std::move(start);
    const auto threshold = Decimal::parse(storage::load_setting_or_default(pool, company_id, "kor_threshold", kDefaultThreshold));
    // A stored threshold that does not read as a decimal falls back to the default instead of
    // failing the status.
    status.threshold = threshold ? *threshold : default_threshold();

    auto turnover = load_turnover(pool, company_id, year);
    if (!turnover) return fail(turnover.error());
    status.ytd_revenue = *turnover;
    status.pct_of_threshold = kor_percentage(status.ytd_revenue, status.threshold);
    auto remaining = checked(status.threshold.sub(status.ytd_revenue));
    if (!remaining) return fail(remaining.error());
    // Room below the threshold does not go under zero: a turnover of 21500 against 20000 leaves 0,
    // not -1500.
    status.remaining = remaining->is_positive() ? *remaining : Decimal();
    status.warning_level = kor_warning_level(status.enabled, status.pct_of_threshold);
    return status;
}

// The replace deletes the old row and inserts a new one, so the description is read back from the
// old row in the same statement; without that it would be lost. It takes the open database, so its
// writes belong to the caller's transaction.
Result<void> upsert_company_setting(SQLite::Database& db, const std::string& company_id, std::string_view key,
                                    std::string_view value) {
    storage::CachedStatement q(db,
                               "INSERT OR REPLACE INTO settings (company_id, key, value, description) VALUES (?1, ?2, "
                               "?3, COALESCE((SELECT description FROM settings WHERE company_id = ?1 AND key = ?2), ''))");
    q->bind(1, company_id);
    q->bind(2, std::string(key));
    q->bind(3, std::string(value));
    q->exec();
    return {};
}

namespace {

// A closed period of the company with its first and last day ("%Y-%m-%d").
struct ClosedPeriod {
    std::int32_t year = 0;
    std::int64_t period = 0;
    std::string first_day;
    std::string last_day;
};

std::vector<ClosedPeriod> closed_periods_in(SQLite::Database& db, const std::string& company_id) {
    // The order by start date decides which period ensure_closed_periods_kept names when several
    // are affected.
    storage::CachedStatement q(db,
                               "SELECT fiscal_year, period_number, start_date, end_date FROM fiscal_periods WHERE "
                               "company_id = ?1 AND status = 'Closed' ORDER BY start_date, fiscal_year, period_number");
    q->bind(1, company_id);
    std::vector<ClosedPeriod> out;
    while (q->executeStep()) {
        out.push_back({static_cast<std::int32_t>(q->getColumn(0).getInt64()), q->getColumn(1).getInt64(),
                       q->getColumn(2).getString(), q->getColumn(3).getString()});
    }
    return out;
}

// Whether two sets of stretches cover the same days from `first` to `last`: they can only
// part at the first day and at a day where a stretch begins or ends.
bool same_cover(const std::vector<KorSpell>& a, const std::vector<KorSpell>& b, const std::string& first,
                const std::string& last) {
    const auto agree = [&](const std::string& day) { return kor_covers(a, day) == kor_covers(b, day); };
    if (!agree(first)) return false;
    for (const auto* spells : {&a, &b}) {
        for (const KorSpell& s : *spells) {
            for (const std::string* bound : {&s.from, &s.until}) {
                // The first day has been compared already, and bounds outside the period change
                // nothing inside it. An end is the first day no longer covered, so it is tested
                // like a beginning. For a month with no cover before and a stretch from the 10th
                // after, the sets agree on the 1st and part on the 10th.
                if (!bound->empty() && *bound > first && *bound <= last && !agree(*bound)) return false;
            }
        }
    }
    return true;
}

// Inside a write of the scheme's settings: the returns of closed periods keep what they
// declared, so a write that changes which of their days the scheme covers is refused,
// naming the first such period, and the caller's write is rolled back.
Result<void> ensure_closed_periods_kept(SQLite::Database& db, const std::string& company_id,
                                        const std::vector<KorSpell>& before) {
    // Reads through the same open transaction, so it sees the settings just written; this has to
    // run after the last of those writes.
    const std::vector<KorSpell> after = kor_spells_in(db, company_id);
    for (const ClosedPeriod& p : closed_periods_in(db, company_id)) {
        if (same_cover(before, after, p.first_day, p.last_day)) continue;
        return fail(CoreError::validation("error.kor.period_closed|year=" + std::to_string(p.year) +
                                          "&period=" + std::to_string(p.period)));
    }
    return {};
}

}  // namespace

// Without a start date the scheme begins today in UTC, and without a threshold it takes the
// default. Both values are checked before the transaction opens, so bad input writes nothing.
Result<KorEnabled> enable_kor(storage::Pool& pool, const std::string& company_id,
                              const std::optional<std::string>& start_date, const std::optional<std::string>& threshold) {
    KorEnabled enabled;
    enabled.start_date = start_date ? *start_date : format_date(today_utc());
    if (!parse_date(enabled.start_date)) return fail(CoreError::validation("error.kor.invalid_date"));
    enabled.threshold = threshold ? *threshold : std::string(kDefaultThreshold);
    if (!Decimal::parse_exact(enabled.threshold)) return fail(CoreError::validation("error.kor.invalid_threshold"));

    auto written = storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        // Has to be read before the first write; read later, it would match the new state and no
        // change to a closed period would show.
        const std::vector<KorSpell> before = kor_spells_in(db, company_id);
        for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"kor_enabled", nullptr},
                                         {"kor_start_date", &enabled.start_date},
                                         {"kor_threshold", &enabled.threshold}}) {
            // The null pointer marks the flag, which is set to the fixed text "true"; the other
            // two keys take their values from the request.
            auto set = upsert_company_setting(db, company_id, key, value == nullptr ? std::string("true") : *value);
            if (!set) return set;
        }
        if (auto kept = ensure_closed_periods_kept(db, company_id, before); !kept) return kept;
        // Joins this write: committed with the settings, or not at all.
        append_audit_entry(pool.shared_from_this(), company_id, "kor_enable", "settings", "kor",
                           "start=" + enabled.start_date + " threshold=" + enabled.threshold);
        return {};
    });
    if (!written) return fail(written.error());
    return enabled;
}

// Reads through a connection of its own. Code inside a transaction calls kor_spells_in with its
// own database, as enable_kor and disable_kor do.
std::vector<KorSpell> kor_spells(storage::Pool& pool, const std::string& company_id) {
    auto spells = storage::with_read<std::vector<KorSpell>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<KorSpell>> { return kor_spells_in(db, company_id); });
    return spells ? std::move(*spells) : std::vector<KorSpell>{};
}

std::vector<KorSpell> kor_spells_in(SQLite::Database& db, const std::string& company_id) {
    std::vector<KorSpell> spells;
    // The history has the form from/until;from/until, as disable_kor writes it.
    const std::string history = storage::setting_or_default_in(db, company_id, "kor_history", "");
    std::size_t start = 0;
    while (start < history.size()) {
        // For the last entry there is no further semicolon and the end becomes the length of the
        // text; the start then moves past it and the loop stops.
        const std::size_t end = std::min(history.find(';', start), history.size());
        const std::string_view entry = std::string_view(history).substr(start, end - start);
        start = end + 1;
        const std::size_t slash = entry.find('/');
        if (slash == std::string_view::npos) continue;
        // A missing or unreadable beginning becomes an empty text, which the cover checks read as
        // having no lower limit.
        KorSpell spell{canonical_day(entry.substr(0, slash)), canonical_day(entry.substr(slash + 1))};
        // A recorded stretch always has its end; one without a readable end is no stretch.
        if (!spell.until.empty()) spells.push_back(std::move(spell));
    }
    if (storage::setting_or_default_in(db, company_id, "kor_enabled", "false") == "true") {
        // The running stretch has an empty end, so it covers each day from its start on.
        spells.push_back(
            KorSpell{canonical_day(storage::setting_or_default_in(db, company_id, "kor_start_date", "")), ""});
    }
    return spells;
}

// The beginning is included and the end is not: a stretch from the 1st until the 10th covers the
// 9th but not the 10th. An empty bound sets no limit on its side.
bool kor_covers(const std::vector<KorSpell>& spells, std::string_view day) {
    return std::any_of(spells.begin(), spells.end(), [&](const KorSpell& s) {
        return (s.from.empty() || s.from <= day) && (s.until.empty() || day < s.until);
    });
}

// Whether a stretch touches the days from first to last, both included. A stretch that ends on the
// first day does not count, as that day is no longer covered; one that begins on the last day
// does.
bool kor_covers_any(const std::vector<KorSpell>& spells, std::string_view first, std::string_view last) {
    return std::any_of(spells.begin(), spells.end(), [&](const KorSpell& s) {
        return (s.from.empty() || s.from <= last) && (s.until.empty() || first < s.until);
    });
}

// Moves the running stretch into the history before the flag is cleared, in one transaction, so
// its past days stay covered. If the scheme is already off, the history is left alone.
Result<void> disable_kor(storage::Pool& pool, const std::string& company_id, const std::optional<std::string>& reason) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        const std::vector<KorSpell> before = kor_spells_in(db, company_id);
        // The stretch that ends today is kept: the periods it covered stay under the scheme.
        if (storage::setting_or_default_in(db, company_id, "kor_enabled", "false") == "true") {
            const std::string from = canonical_day(storage::setting_or_default_in(db, company_id, "kor_start_date", ""));
            const std::string today = format_date(today_utc());
            // A stretch that began today or later has no covered day before today and is not
            // recorded. An empty start sorts before any date, so it is recorded as an entry with
            // nothing before the slash.
            if (from < today) {
                std::string history = storage::setting_or_default_in(db, company_id, "kor_history", "");
                if (!history.empty()) history += ';';
                history += from + "/" + today;
                if (auto set = upsert_company_setting(db, company_id, "kor_history", history); !set) return set;
            }
        }
        // From here kor_spells_in no longer adds the open stretch and the history entry stands in
        // for it, so the check below finds a difference only from today on.
        if (auto set = upsert_company_setting(db, company_id, "kor_enabled", "false"); !set) return set;
        if (auto kept = ensure_closed_periods_kept(db, company_id, before); !kept) return kept;
        append_audit_entry(pool.shared_from_this(), company_id, "kor_disable", "settings", "kor", reason);
        return {};
    });
}

}  // namespace vorandel::api::vat
