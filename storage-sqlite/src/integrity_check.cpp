/*
 * Adds up the debit and credit lines of a company exactly and keeps the outcome in its settings. A
 * check reads every line first, then records either its time and difference or, beside the older
 * figures, an error; a good record clears the error again. Books out of balance still count as a
 * completed check, while unreadable lines or totals out of range make it fail. The status is read
 * back from those same settings, and the run over all companies goes on past one that fails.
 */
#include "vorandel/storage/integrity_check.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <string_view>

#include "vorandel/ledger/dates.hpp"

namespace vorandel::storage {
namespace {

// The message names at most this many lines and counts the rest: of 7 unreadable lines, 5 are
// listed and "and 2 more" follows.
constexpr std::size_t kListedUnreadable = 5;
// These keys, not the detailed messages, are what a failed check stores as its last error.
constexpr const char* kReadFailed = "error.integrity.read_failed";
constexpr const char* kOutOfRange = "error.integrity.totals_out_of_range";
constexpr const char* kWriteFailed = "error.integrity.write_failed";
constexpr std::size_t kShownAmountChars = 40;

// The sums of one pass over the lines. A line in unreadable is in neither sum.
struct LineTotals {
    Decimal debit;
    Decimal credit;
    std::vector<UnreadableLine> unreadable;
};

// A text column's value as SQLite holds it, valid until the statement steps on.
std::string_view text_in_place(const SQLite::Column& column) {
    // The text is fetched before its byte count, the order SQLite asks for, as fetching may
    // convert the value and change its length.
    const char* text = column.getText();
    return {text, static_cast<std::size_t>(column.getBytes())};
}

// Makes a value of any storage type printable for the report of an unreadable line; it plays no
// part in the sums.
std::string column_text(const SQLite::Column& column) {
    switch (column.getType()) {
        case SQLITE_TEXT:
        case SQLITE_INTEGER:
        case SQLITE_FLOAT: return column.getString();
        case SQLITE_BLOB: return "<blob>";
        default: return "<null>";
    }
}

// Keeps a long damaged value from flooding the log: 40 bytes or fewer are shown whole, more as the
// first 40 and three dots.
std::string shown(const std::string& text) {
    if (text.size() <= kShownAmountChars) return text;
    return text.substr(0, kShownAmountChars) + "...";
}

std::string describe_unreadable(const std::vector<UnreadableLine>& lines) {
    std::string text = std::to_string(lines.size()) +
                       (lines.size() == 1 ? " transaction line has" : " transaction lines have") +
                       " an amount or side that cannot be read (not counted): ";
    for (std::size_t i = 0; i < lines.size() && i < kListedUnreadable; ++i) {
        const auto& l = lines[i];
        if (i > 0) text += "; ";
        text += "transaction " + std::to_string(l.transaction_id) + " line " + std::to_string(l.line_nr) + " (" +
                shown(l.debit_credit) + " '" + shown(l.amount) + "')";
    }
    if (lines.size() > kListedUnreadable) text += "; and " + std::to_string(lines.size() - kListedUnreadable) + " more";
    return text;
}

// The driver's own text for a database failure.
std::string driver_text(const CoreError& e) {
    // The bare message of a storage error; any other kind of error gives its general text.
    if (const auto* storage = e.get<error_case::Storage>()) return storage->message;
    return e.to_string();
}

// The statement must take the company as ?1 and the value as ?2. A failure throws, so the writes
// after it in the same lambda do not run.
void upsert_setting(SQLite::Database& db, const char* sql, std::string_view company_id, const std::string& value) {
    SQLite::Statement q(db, sql);
    q.bind(1, std::string(company_id));
    q.bind(2, value);
    q.exec();
}

// On a row that exists only the value is replaced; its description stays as first written. The
// conflict clause needs a unique key on company and key.
constexpr const char* kUpsertLastError =
    "INSERT INTO settings (company_id, key, value, description) VALUES (?1, 'integrity_last_error', ?2, "
    "'Last DB integrity check that failed: its error (removed by the next good check)') "
    "ON CONFLICT(company_id, key) DO UPDATE SET value = excluded.value";
constexpr const char* kUpsertLastErrorAt =
    "INSERT INTO settings (company_id, key, value, description) VALUES (?1, 'integrity_last_error_at', ?2, "
    "'Time of the last DB integrity check that failed (ISO timestamp)') "
    "ON CONFLICT(company_id, key) DO UPDATE SET value = excluded.value";
// Error and time go together, so no time is left behind without its error.
constexpr const char* kClearLastError =
    "DELETE FROM settings WHERE company_id = ?1 AND key IN ('integrity_last_error', 'integrity_last_error_at')";
constexpr const char* kReadStatus =
    "SELECT key, value FROM settings WHERE company_id = ?1 AND key IN ('integrity_last_check', "
    "'integrity_off_amount', 'integrity_last_error', 'integrity_last_error_at')";

// Records a failed check of the company, so that its status shows the failure instead
// of the figures of an earlier good check. A failure to record is logged; the check
// has failed either way.
BalanceCheckError recorded(Pool& pool, std::string_view company_id, std::chrono::system_clock::time_point now,
                           BalanceCheckError error) {
    // One transaction, so that the stored time belongs to the stored error and not to an earlier
    // one.
    auto written = with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        upsert_setting(db, kUpsertLastError, company_id, error.key);
        upsert_setting(db, kUpsertLastErrorAt, company_id, format_rfc3339(now));
        return {};
    });
    if (!written) {
        spdlog::warn("Integrity check: the failure of company '{}' could not be recorded: {}", company_id,
                     driver_text(written.error()));
    }
    // Handed back unchanged, written or not, so that callers can record and return the error in
    // one expression.
    return error;
}

}  // namespace

std::expected<CompanyBalance, BalanceCheckError> check_company_balance(Pool& pool, std::string_view company_id,
                                                                       std::chrono::system_clock::time_point now) {
    // 1-2. Sum the lines exactly; the read is one result set.
    std::optional<std::string> overflow;
    // An overflow leaves the lambda through the captured variable and not as a failed Result, so
    // that it gets its own key below instead of that of a failed read.
    auto totals = with_connection<LineTotals>(pool, [&](SQLite::Database& db) -> Result<LineTotals> {
        LineTotals t;
        SQLite::Statement q(db,
                            "SELECT debit_credit, amount, transaction_id, line_nr FROM transaction_lines "
                            "WHERE company_id = ?1");
        q.bind(1, std::string(company_id));
        while (q.executeStep()) {
            const SQLite::Column side = q.getColumn(0);
            const SQLite::Column amount = q.getColumn(1);
            // Read in place, without a copy: one pass over every line of the company.
            const bool side_is_text = side.getType() == SQLITE_TEXT;
            // A side that is not text stays an empty view and so matches neither Debit nor Credit.
            const std::string_view side_view = side_is_text ? text_in_place(side) : std::string_view();
            const bool is_debit = side_is_text && side_view == "Debit";
            const bool is_credit = side_is_text && side_view == "Credit";
            // Only an amount stored as text is parsed. One stored as a number is reported as
            // unreadable, even where its digits look right.
            auto value = amount.getType() == SQLITE_TEXT
                             ? Decimal::parse(text_in_place(amount))
                             : std::expected<Decimal, DecimalError>(std::unexpected(DecimalError{}));
            if (!value || (!is_debit && !is_credit)) {
                t.unreadable.push_back(UnreadableLine{q.getColumn(2).getInt64(), q.getColumn(3).getInt64(),
                                                      column_text(side), column_text(amount)});
                // The pass goes on, so the report counts every such line and not just the first.
                continue;
            }
            Decimal& total = is_debit ? t.debit : t.credit;
            auto sum = total.add(*value);
            if (!sum) {
                overflow = sum.error().message;
                // The sums are incomplete here; the overflow test after the read returns before
                // anything uses them.
                return t;
            }
            total = *sum;
        }
        return t;
    });
    // No balance goes with this error or the two after it, since there are no complete figures to
    // show.
    if (!totals) {
        return std::unexpected(recorded(pool, company_id, now,
                                        BalanceCheckError{driver_text(totals.error()), std::nullopt, kReadFailed}));
    }
    if (overflow) {
        return std::unexpected(recorded(
            pool, company_id, now,
            BalanceCheckError{"the amount totals are out of range: " + *overflow, std::nullopt, kOutOfRange}));
    }

    // 3. Difference.
    auto difference = totals->debit.sub(totals->credit);
    // Debit minus credit: 100.00 against 99.50 gives 0.50, and a negative result means that credit
    // is the larger.
    if (!difference) {
        return std::unexpected(recorded(pool, company_id, now,
                                        BalanceCheckError{"the difference is out of range: " +
                                                              difference.error().message,
                                                          std::nullopt, kOutOfRange}));
    }

    // The list of unreadable lines moves into the balance here, so from now on it is read from
    // there and no longer from totals.
    CompanyBalance balance{std::string(company_id), totals->debit, totals->credit, *difference,
                           std::move(totals->unreadable), format_rfc3339(now)};
    if (!balance.unreadable.empty()) {
        // Unreadable amounts are a fault of the books, never a zero: the figures of an earlier
        // check stay, and the failure is recorded beside them so no status shows a balance.
        std::string message = describe_unreadable(balance.unreadable);
        // Message and key are both made before the balance is moved into the error. Three
        // unreadable lines give a key ending in "|count=3".
        std::string key = "error.integrity.unreadable_lines|count=" + std::to_string(balance.unreadable.size());
        return std::unexpected(
            recorded(pool, company_id, now, BalanceCheckError{std::move(message), std::move(balance), std::move(key)}));
    }

    // 4-6. Record the check; the second setting is not written when the first fails.
    auto written = with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        upsert_setting(db,
                       "INSERT INTO settings (company_id, key, value, description) VALUES (?1, "
                       "'integrity_last_check', ?2, 'Last DB integrity check (ISO timestamp)') "
                       "ON CONFLICT(company_id, key) DO UPDATE SET value = excluded.value",
                       company_id, balance.checked_at);
        upsert_setting(db,
                       "INSERT INTO settings (company_id, key, value, description) VALUES (?1, "
                       "'integrity_off_amount', ?2, 'Imbalance debit-credit over all transaction lines (0 = "
                       "balanced)') ON CONFLICT(company_id, key) DO UPDATE SET value = excluded.value",
                       company_id, balance.difference.to_string());
        // A good check ends the report of an earlier failed one.
        SQLite::Statement clear(db, kClearLastError);
        // Cleared last: if one of the two writes above throws, the earlier error stays in the
        // status.
        clear.bind(1, std::string(company_id));
        clear.exec();
        return {};
    });
    if (!written) {
        // Not passed through recorded(), as writing to the settings is what just failed. The
        // balance goes along, so the caller still has the computed figures.
        return std::unexpected(BalanceCheckError{driver_text(written.error()), std::move(balance), kWriteFailed});
    }

    // 7. Out of balance.
    if (!balance.difference.is_zero()) {
        // The difference is already stored by now; being out of balance is logged and returned as
        // a result, not as an error.
        spdlog::warn("DB-integrity check: company '{}' off by {} (debit {} vs credit {})", balance.company_id,
                     balance.difference.to_string(), balance.debit_total.to_string(),
                     balance.credit_total.to_string());
    }
    return balance;
}

// A setting that has no row leaves its field as constructed, so a company never checked gives an
// untouched status.
Result<IntegrityStatus> read_integrity_status(Pool& pool, std::string_view company_id) {
    return with_connection<IntegrityStatus>(pool, [&](SQLite::Database& db) -> Result<IntegrityStatus> {
        SQLite::Statement q(db, kReadStatus);
        q.bind(1, std::string(company_id));
        IntegrityStatus status;
        while (q.executeStep()) {
            // A NULL value is treated like a missing row.
            if (q.getColumn(1).isNull()) continue;
            const std::string key = q.getColumn(0).getString();
            std::string value = q.getColumn(1).getString();
            if (key == "integrity_last_check") {
                status.last_check = std::move(value);
            } else if (key == "integrity_off_amount") {
                status.off_amount = std::move(value);
            } else if (key == "integrity_last_error") {
                status.last_error = std::move(value);
            } else {
                // The query admits four keys, so what is left here is the time of the last error.
                // A key added to kReadStatus needs its own branch before this one.
                status.last_error_at = std::move(value);
            }
        }
        return status;
    });
}

// Every company is checked with the same time. The list returned holds those whose check was
// completed, balanced or not.
std::vector<CompanyBalance> run_balance_check(Pool& pool, std::chrono::system_clock::time_point now) {
    std::vector<CompanyBalance> checked;
    auto ids = with_connection<std::vector<std::string>>(pool, [](SQLite::Database& db) -> Result<std::vector<std::string>> {
        std::vector<std::string> out;
        // The ids are collected first, so this statement is finished before the checks start
        // writing settings.
        SQLite::Statement q(db, "SELECT id FROM companies");
        while (q.executeStep()) out.push_back(q.getColumn(0).getString());
        return out;
    });
    if (!ids) {
        spdlog::warn("Integrity check: failed to list companies: {}", driver_text(ids.error()));
        // An empty list also comes back when there are no companies; only the log tells the two
        // apart.
        return checked;
    }
    for (const auto& id : *ids) {
        auto result = check_company_balance(pool, id, now);
        if (!result) {
            spdlog::warn("Integrity check failed for company '{}': {}", id, result.error().message);
            continue;
        }
        checked.push_back(std::move(*result));
    }
    return checked;
}

}  // namespace vorandel::storage
