// The private account check: a description or an account that points to a personal
// rather than a business expense.

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "vorandel/api/booking_checks.hpp"
#include "vorandel/api/checks/check_rules.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api {

namespace checks {

// Looks for hints of personal spending in a booking and turns each hit into a warning. The check
// lowercases the description once and searches it for outright private words, then searches the
// account names in the context, and tries the consumer words only when the first search found
// nothing. Hits are plain substring matches against fixed lists, so the lists must stay lowercase.
// The database read of the booking's accounts is a separate function; the check itself runs no
// query and takes the accounts through a pointer that may be null.
const std::vector<std::string_view>& private_words() {
    static const std::vector<std::string_view> words = {"privé", "prive", "personal", "private"};
    return words;
}

// The order matters, because the first entry found becomes the reported category: "hotel via
// booking.com" reports "hotel".
const std::vector<std::string_view>& consumer_keywords() {
    static const std::vector<std::string_view> words = {
        "boodschappen", "supermarkt", "albert heijn", "jumbo", "lidl",    "aldi",       "kleding", "schoenen",
        "h&m",          "zara",       "vakantie",     "hotel", "booking.com", "restaurant", "diner"};
    return words;
}

// List order decides the result, not the position in the text, and a hit inside a longer word
// counts, as "diner" does in "dinerbon". The caller must pass lowercased text. The returned view
// points into the word's own storage, not into the searched text.
std::optional<std::string_view> first_contained(std::string_view lowered, const std::vector<std::string_view>& words) {
    for (const auto word : words) {
        if (lowered.find(word) != std::string_view::npos) return word;
    }
    return std::nullopt;
}

}  // namespace checks

// A failed read gives nullopt, while accounts that do not exist are just absent from the vector.
// An account used on several lines comes back once, and the row order is not fixed.
std::optional<std::vector<BookedAccount>> read_booked_accounts(storage::Pool& pool, const std::string& company_id,
                                                               const Transaction& transaction) {
    std::string sql = "SELECT id, description FROM ledger_accounts WHERE company_id = ?1 AND id IN (";
    const auto& lines = transaction.lines;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) sql += ",";
        // ?1 is the company, so line i takes number i + 2: three lines give "IN (?2,?3,?4)". The
        // bind loop below must use the same offset. Without lines the list is "IN ()", which
        // SQLite accepts and which matches nothing.
        sql += "?" + std::to_string(i + 2);
    }
    sql += ")";
    auto rows = storage::with_read<std::vector<BookedAccount>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<BookedAccount>> {
            // One text per number of lines: compiled once per connection.
            storage::CachedStatement statement(db, sql);
            SQLite::Statement& q = *statement;
            q.bind(1, company_id);
            for (std::size_t i = 0; i < lines.size(); ++i) q.bind(static_cast<int>(i + 2), lines[i].account_id);
            std::vector<BookedAccount> out;
            const auto text_of = [](const SQLite::Column& c) {
                return c.getType() == SQLITE_NULL || c.getType() == SQLITE_BLOB ? std::string() : c.getString();
            };
            while (q.executeStep()) out.push_back({text_of(q.getColumn(0)), text_of(q.getColumn(1))});
            return out;
        });
    if (!rows) return std::nullopt;
    return std::move(*rows);
}

namespace {

BookingWarning finding(Severity severity, std::string_view name, nlohmann::ordered_json params) {
    BookingWarning w;
    w.check_name = "private_account";
    w.severity = severity;
    w.message_key = "check.private_account." + std::string(name);
    w.params = std::move(params);
    return w;
}

}  // namespace

std::string_view PrivateAccountCheck::id() const { return "private_account"; }

std::vector<BookingWarning> PrivateAccountCheck::run(const CheckContext& ctx) const {
    std::vector<BookingWarning> findings;
    const std::string description = unicode_lower(ctx.transaction.description);

    const auto word = checks::first_contained(description, checks::private_words());
    if (word) {
        nlohmann::ordered_json params = nlohmann::ordered_json::object();
        params["keyword"] = std::string(*word);
        findings.push_back(finding(Severity::Critical, "explicit", std::move(params)));
    }

    if (!ctx.transaction.lines.empty()) {
        // Accounts that could not be read skip this rule only.
        if (ctx.accounts != nullptr) {
            // Every matching account adds its own finding, so one booking can return several.
            for (const auto& account : *ctx.accounts) {
                if (!checks::first_contained(unicode_lower(account.description), checks::private_words())) continue;
                nlohmann::ordered_json params = nlohmann::ordered_json::object();
                params["account_id"] = account.id;
                params["account_description"] = account.description;
                findings.push_back(finding(Severity::Info, "account_named_private", std::move(params)));
            }
        }
    }

    // The consumer rule only speaks when the description did not say private outright.
    if (!word) {
        // "Privé diner" stops at the critical finding for "privé", while "Diner Utrecht" gets here
        // and warns with category "diner".
        if (const auto keyword = checks::first_contained(description, checks::consumer_keywords())) {
            nlohmann::ordered_json params = nlohmann::ordered_json::object();
            params["category"] = std::string(*keyword);
            findings.push_back(finding(Severity::Warning, "suspicious_category", std::move(params)));
        }
    }
    return findings;
}

}  // namespace vorandel::api
