#include "vorandel/storage/integrity_check.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "vorandel/ledger/dates.hpp"

namespace vorandel::storage {
namespace {

constexpr std::size_t kListedUnreadable = 5;
constexpr std::size_t kShownAmountChars = 40;

struct LineTotals {
    Decimal debit;
    Decimal credit;
    std::vector<UnreadableLine> unreadable;
};

std::string column_text(const SQLite::Column& column) {
    switch (column.getType()) {
        case SQLITE_TEXT:
        case SQLITE_INTEGER:
        case SQLITE_FLOAT: return column.getString();
        case SQLITE_BLOB: return "<blob>";
        default: return "<null>";
    }
}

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
    if (const auto* storage = e.get<error_case::Storage>()) return storage->message;
    return e.to_string();
}

void upsert_setting(SQLite::Database& db, const char* sql, std::string_view company_id, const std::string& value) {
    SQLite::Statement q(db, sql);
    q.bind(1, std::string(company_id));
    q.bind(2, value);
    q.exec();
}

}  // namespace

std::expected<CompanyBalance, BalanceCheckError> check_company_balance(Pool& pool, std::string_view company_id,
                                                                       std::chrono::system_clock::time_point now) {
    // 1-2. Sum the lines exactly; the read is one result set.
    std::optional<std::string> overflow;
    auto totals = with_connection<LineTotals>(pool, [&](SQLite::Database& db) -> Result<LineTotals> {
        LineTotals t;
        SQLite::Statement q(db,
                            "SELECT debit_credit, amount, transaction_id, line_nr FROM transaction_lines "
                            "WHERE company_id = ?1");
        q.bind(1, std::string(company_id));
        while (q.executeStep()) {
            const SQLite::Column side = q.getColumn(0);
            const SQLite::Column amount = q.getColumn(1);
            const std::string side_text = column_text(side);
            const bool is_debit = side.getType() == SQLITE_TEXT && side_text == "Debit";
            const bool is_credit = side.getType() == SQLITE_TEXT && side_text == "Credit";
            auto value = amount.getType() == SQLITE_TEXT
                             ? Decimal::parse(amount.getString())
                             : std::expected<Decimal, DecimalError>(std::unexpected(DecimalError{}));
            if (!value || (!is_debit && !is_credit)) {
                t.unreadable.push_back(UnreadableLine{q.getColumn(2).getInt64(), q.getColumn(3).getInt64(),
                                                      side_text, column_text(amount)});
                continue;
            }
            Decimal& total = is_debit ? t.debit : t.credit;
            auto sum = total.add(*value);
            if (!sum) {
                overflow = sum.error().message;
                return t;
            }
            total = *sum;
        }
        return t;
    });
    if (!totals) return std::unexpected(BalanceCheckError{driver_text(totals.error()), std::nullopt});
    if (overflow) {
        return std::unexpected(BalanceCheckError{"the amount totals are out of range: " + *overflow, std::nullopt});
    }

    // 3. Difference.
    auto difference = totals->debit.sub(totals->credit);
    if (!difference) {
        return std::unexpected(
            BalanceCheckError{"the difference is out of range: " + difference.error().message, std::nullopt});
    }

    CompanyBalance balance{std::string(company_id), totals->debit, totals->credit, *difference,
                           std::move(totals->unreadable), format_rfc3339(now)};
    if (!balance.unreadable.empty()) {
        // Unreadable amounts are a fault of the books, never a zero: nothing is stored that
        // would present the company as checked.
        std::string message = describe_unreadable(balance.unreadable);
        return std::unexpected(BalanceCheckError{std::move(message), std::move(balance)});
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
        return {};
    });
    if (!written) return std::unexpected(BalanceCheckError{driver_text(written.error()), std::move(balance)});

    // 7. Out of balance.
    if (!balance.difference.is_zero()) {
        spdlog::warn("DB-integrity check: company '{}' off by {} (debit {} vs credit {})", balance.company_id,
                     balance.difference.to_string(), balance.debit_total.to_string(),
                     balance.credit_total.to_string());
    }
    return balance;
}

std::vector<CompanyBalance> run_balance_check(Pool& pool, std::chrono::system_clock::time_point now) {
    std::vector<CompanyBalance> checked;
    auto ids = with_connection<std::vector<std::string>>(pool, [](SQLite::Database& db) -> Result<std::vector<std::string>> {
        std::vector<std::string> out;
        SQLite::Statement q(db, "SELECT id FROM companies");
        while (q.executeStep()) out.push_back(q.getColumn(0).getString());
        return out;
    });
    if (!ids) {
        spdlog::warn("Integrity check: failed to list companies: {}", driver_text(ids.error()));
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
