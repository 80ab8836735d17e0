#pragma once
// The books of a wholesaler with American and British customers and suppliers, for the
// tests of receivables and payables in a foreign currency: the chart "groothandel" with
// the exchange-result accounts, its relations, an administrator signed in, and readers of
// what the reports, the open items, the bank matcher and the revaluation say.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bank_fixture.hpp"
#include "memorial_entry.hpp"
#include "test_server.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/decimal.hpp"

namespace vorandel::test_support::currency_books {

using json = nlohmann::ordered_json;
using Headers = std::multimap<std::string, std::string>;

inline constexpr const char* kRelationIban = "NL02BANK0123456789";
inline constexpr const char* kBritishIban = "GB33BUKB20201555555555";

// The wholesaler's books: the chart "groothandel", the exchange-result accounts, its
// customers and suppliers, an administrator signed in.
struct Books {
    Books() {
        auto applied = server.client().post("/api/v1/coa-templates/apply",
                                            json{{"company_id", "default"}, {"template_id", "groothandel"}}.dump(), auth);
        EXPECT_EQ(applied.status, 200) << applied.body;
        db_exec(db, "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                    "('default', '40090', 'Koersverliezen', 'ProfitLoss'), "
                    "('default', '80090', 'Koerswinsten', 'ProfitLoss');"
                    "INSERT INTO relations (company_id, id, name) VALUES ('default', 'ACME', 'Acme Inc'), "
                    "('default', 'BRIT', 'British Tools Ltd'), ('default', 'SUP', 'Pacific Supply Co'), "
                    "('default', 'ZUR', 'Zürcher Werkzeug AG');"
                    "INSERT INTO relation_bank_accounts (company_id, relation_id, account_nr) VALUES "
                    "('default', 'ACME', '" + std::string(kRelationIban) + "'), ('default', 'BRIT', '" +
                    std::string(kBritishIban) + "')");
    }

    TestServer server;
    std::filesystem::path db = server.db_file();
    Headers auth = session_headers(create_user_with_session(db, "boss"));
    // The company the reports, the open items and the revaluation below read.
    std::string company = "default";

    void rate(const std::string& from, const std::string& rate, const std::string& date) const {
        db_exec(db, "INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES ('" + from + "', 'EUR', '" +
                        rate + "', '" + date + "')");
    }

    static json entry(const std::string& date, const std::vector<EntryLine>& lines,
                      const std::optional<std::string>& currency, const std::string& journal = "MEMO") {
        json t = memorial_entry("default", std::stoi(date.substr(0, 4)), std::stoi(date.substr(5, 2)), date, lines);
        if (currency) t["currency"] = *currency;
        t["journal_id"] = journal;
        return t;
    }

    // Books one entry (in `currency` when given, in `journal`) and returns its number.
    std::int64_t book(const std::string& date, const std::vector<EntryLine>& lines,
                      const std::optional<std::string>& currency = std::nullopt, const std::string& journal = "MEMO") const {
        return book(entry(date, lines, currency, journal));
    }
    std::int64_t book(const json& t) const {
        auto r = server.client().post("/api/v1/journals/book?force=true", t.dump(), auth);
        EXPECT_EQ(r.status, 200) << t["date"] << ": " << r.body;
        return json::parse(r.body, nullptr, false).value("id", std::int64_t{0});
    }

    HttpResult get(const std::string& path) const { return server.client().get(path, auth); }
    HttpResult post(const std::string& path, const json& body = json::object()) const {
        return server.client().post(path, body.dump(), auth);
    }
    json ok(const HttpResult& r) const {
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false);
    }

    // "line account side amount base relation invoice" per line of a booking, in order.
    std::string lines_of(std::int64_t booking) const {
        return db_text(db, "SELECT group_concat(line_nr || ' ' || account_id || ' ' || debit_credit || ' ' || amount || "
                           "' ' || COALESCE(base_amount, '-') || ' ' || COALESCE(relation_id, '-') || ' ' || "
                           "COALESCE(invoice_ref, '-'), '; ') FROM (SELECT * FROM transaction_lines WHERE "
                           "transaction_id = " + std::to_string(booking) + " ORDER BY line_nr)");
    }

    std::string report(const std::string& name, const std::string& query) const {
        return "/api/v1/reports/" + name + "?company_id=" + company + "&" + query;
    }
    // The balance of an account in a year's trial balance, read as a number ("0" when it did not move).
    Decimal balance(int year, const std::string& account) const {
        const json tb = ok(get(report("trial-balance", "fiscal_year=" + std::to_string(year))));
        for (const auto& line : tb["lines"]) {
            if (line["account_id"] == account) return *Decimal::parse(line["balance"].get<std::string>());
        }
        return Decimal{};
    }
    // "account amount" of a year's profit and loss, revenue first, then "net".
    std::string profit_loss(int year) const {
        const json pl = ok(get(report("profit-loss", "fiscal_year=" + std::to_string(year))));
        std::string out;
        for (const char* side : {"revenue", "expenses"}) {
            for (const auto& line : pl[side]) {
                out += line["account_id"].get<std::string>() + " " + line["amount"].get<std::string>() + "; ";
            }
        }
        return out + "net " + pl["net_result"].get<std::string>();
    }
    // "relation balance" per relation of a debtors or creditors report, and the total.
    std::string owed(const std::string& name, int year) const {
        const json r = ok(get(report(name, "fiscal_year=" + std::to_string(year))));
        std::string out;
        for (const auto& item : r["items"]) {
            out += item["relation_id"].get<std::string>() + " " + item["balance"].get<std::string>() + "; ";
        }
        return out + "total " + r["total_open"].get<std::string>();
    }
    // "relation total" per relation of an ageing report, and the total.
    std::string aged(const std::string& type, int year) const {
        const json r = ok(get(report("aging", "type=" + type + "&fiscal_year=" + std::to_string(year))));
        std::string out;
        for (const auto& item : r["items"]) {
            out += item["relation_id"].get<std::string>() + " " + item["total"].get<std::string>() + "; ";
        }
        return out + "total " + r["totals"]["total"].get<std::string>();
    }
    // "invoice open_amount" per open item of a kind.
    std::string open_items(const std::string& kind = "debtor") const {
        const json r = ok(get("/api/v1/bank/open-items?company_id=" + company + "&kind=" + kind));
        std::string out;
        for (const auto& item : r["items"]) {
            out += item["invoice_ref"].get<std::string>() + " " + item["open_amount"].get<std::string>() + "; ";
        }
        return out;
    }
    // The invoice the bank matcher ties a received amount (MT940 text, e.g. "400,00") from
    // `iban` to on `day` (YYMMDD), "-" for none.
    std::string matched(const std::string& iban, const std::string& amount, const std::string& day) const {
        auto upload = server.client().request(
            "POST", "/api/v1/bank/parse?format=mt940",
            bank_testing::multipart(day + ".sta", ":20:X\n:25:NL01\n:28C:1/1\n:60F:C" + day + "EUR0,\n:61:" + day +
                                                      day.substr(2) + "C" + amount + "NTRFNONREF\n:86:betaling\n/IBAN/" +
                                                      iban + "\n:62F:C" + day + "EUR" + amount + "\n-\n"),
            auth, "multipart/form-data; boundary=XyZb");
        EXPECT_EQ(upload.status, 200) << upload.body;
        const json entry = json::parse(upload.body, nullptr, false)["statements"][0]["entries"][0];
        EXPECT_TRUE(entry["matched_relation_id"].is_string()) << entry.dump();
        const json ref = entry.value("matched_invoice_ref", json());
        return ref.is_string() ? ref.get<std::string>() : "-";
    }
    std::string revalue(const std::string& verb, int year, int period, const std::string& as_of = "") const {
        return "/api/v1/currency/revalue/" + verb + "?company_id=" + company + "&year=" + std::to_string(year) +
               "&period=" + std::to_string(period) + (as_of.empty() ? "" : "&as_of=" + as_of);
    }
    std::int64_t revaluations() const {
        return db_scalar(db, "SELECT COUNT(*) FROM transactions WHERE description LIKE 'Herwaardering%'");
    }
};

inline json preview_item(const char* account, const char* relation, const char* invoice, const char* currency,
                  const char* original, const char* historical, const char* current, const char* delta) {
    return {{"account_id", account}, {"relation_id", relation},     {"invoice_ref", invoice},
            {"currency", currency},  {"original_amount", original}, {"historical_base", historical},
            {"current_base", current}, {"delta", delta}};
}

inline json unvalued(const char* account, const char* relation, const char* invoice, const char* currency, const char* date) {
    return {{"account_id", account}, {"relation_id", relation}, {"invoice_ref", invoice},
            {"currency", currency},  {"reason", "rate_not_found"}, {"date", date}};
}

inline int this_year() { return static_cast<int>(today_utc().year()); }

// "YYYY-MM-DD" of a day of `year`.
inline std::string on(int year, const char* month_day) { return std::to_string(year) + "-" + month_day; }

// A receivable of the customer ACME as the wholesaler books it, and the lines of a payment of it.
inline std::vector<EntryLine> invoice(const std::string& ref, const std::string& amount) {
    return {{"13000", amount, "Debit", "ACME", ref}, {"80004", amount, "Credit"}};
}
inline std::vector<EntryLine> received(const std::string& ref, const std::string& amount) {
    return {{"11000", amount, "Debit"}, {"13000", amount, "Credit", "ACME", ref}};
}

// The rows of a query whose one column joins its fields with '|', read from the database
// file: one list of fields a row.
inline std::vector<std::vector<std::string>> db_rows(const std::filesystem::path& db, const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    const std::string all = db_text(db, "SELECT group_concat(r, char(10)) FROM (" + sql + ")");
    std::size_t at = 0;
    while (at < all.size()) {
        const std::size_t end = std::min(all.find('\n', at), all.size());
        const std::string row = all.substr(at, end - at);
        std::vector<std::string> fields;
        std::size_t f = 0;
        while (true) {
            const std::size_t bar = row.find('|', f);
            fields.push_back(row.substr(f, bar == std::string::npos ? std::string::npos : bar - f));
            if (bar == std::string::npos) break;
            f = bar + 1;
        }
        out.push_back(std::move(fields));
        at = end + 1;
    }
    return out;
}

// The scale of a longer run, from the environment (a positive whole number), else the
// suite's own.
inline int scale_of(const char* name, int suite) {
    const char* set = std::getenv(name);
    if (set == nullptr) return suite;
    char* end = nullptr;
    const long value = std::strtol(set, &end, 10);
    return end != set && *end == '\0' && value > 0 && value < 1'000'000 ? static_cast<int>(value) : suite;
}

inline Decimal dec(const std::string& text) { return *Decimal::parse(text); }
inline Decimal cents(const Decimal& value) { return *value.round_dp(2, RoundingMode::HalfAwayFromZero).rescale(2); }

// "YYYY-MM-DD" of a day of 2025.
inline std::string day_of(int month, int day) {
    return format_date(std::chrono::year{2025} / std::chrono::month{static_cast<unsigned>(month)} /
                       std::chrono::day{static_cast<unsigned>(day)});
}

// The counts of the books' lines in their items' currencies, "booking:line currency amount"
// in order.
inline std::string counts_of(const Books& b) {
    return db_text(b.db, "SELECT group_concat(transaction_id || ':' || line_nr || ' ' || currency || ' ' || amount, '; ') "
                         "FROM (SELECT * FROM fx_line_counts ORDER BY transaction_id, line_nr)");
}

// A line as a client sends it.
struct SentLine {
    std::string account;
    bool debit = true;
    Decimal amount;
    std::optional<std::string> relation = std::nullopt;
    std::optional<std::string> invoice = std::nullopt;
    // The same account, side, amount, relation and invoice.
    bool same(const SentLine& o) const {
        return account == o.account && debit == o.debit && amount == o.amount && relation == o.relation &&
               invoice == o.invoice;
    }
};

// Deletes a booking as a user does.
inline HttpResult remove_booking(const Books& b, std::int64_t id) {
    return b.server.client().request("DELETE", "/api/v1/transactions/delete?id=" + std::to_string(id), "", b.auth);
}


}  // namespace vorandel::test_support::currency_books
