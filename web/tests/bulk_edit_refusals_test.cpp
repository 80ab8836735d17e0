// A bulk edit's preview says what its apply refuses, over HTTP, in the wholesaler's books:
// the close's own opening in a change of VAT code over the next year, a reversed booking,
// its storno and a margin good's sale in a move of the stock account, and bookings in closed
// books. Each refused booking is listed with the answer the apply gives for it and the one
// field of the filter that leaves it out; the apply is refused naming the first of them and
// changes nothing; narrowed, the preview counts exactly what the apply moves. The preview
// itself writes nothing, not even what the apply's judges would write.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "bank_lines_books.hpp"
#include "currency_books.hpp"
#include "memorial_entry.hpp"
#include "test_server.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using currency_books::Books;
using json = nlohmann::ordered_json;

namespace {

json body_of(const HttpResult& r) { return json::parse(r.body, nullptr, false); }

// The wholesaler's books with the VAT codes H21 (payable 15010, reclaimable 15200) and
// H21N (15011, 15201), and the accounts and journal of the margin scheme.
struct Edits : Books {
    Edits() {
        db_exec(db,
                "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                "('default', '15011', 'BTW af te dragen hoog (nieuw)', 'Balance'), "
                "('default', '15201', 'BTW voorbelasting hoog (nieuw)', 'Balance'), "
                "('default', '15030', 'BTW margeregeling', 'Balance'), "
                "('default', '30000', 'Voorraad margegoederen', 'Balance'), "
                "('default', '30100', 'Kostprijs margegoederen', 'ProfitLoss');"
                "INSERT OR REPLACE INTO vat_codes (company_id, id, description, rate, to_pay_account_id, "
                "to_claim_account_id) VALUES ('default', 'H21', 'Hoog', '21', '15010', '15200'), "
                "('default', 'H21N', 'Hoog nieuw', '21', '15011', '15201');"
                "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
                "('default', 'VERKAE', 'Verkoop marge', 'Sales');"
                "INSERT INTO relations (company_id, id, name) VALUES ('default', 'D101', 'Bakkerij Jansen')");
    }

    std::int64_t entered(const std::string& date, const std::vector<EntryLine>& lines,
                         const std::string& journal = "MEMO") const {
        return book(date, lines, std::nullopt, journal);
    }
    HttpResult edit(const std::string& verb, const json& filter, const json& action) const {
        return post("/api/v1/bulk-edit/" + verb, json{{"company_id", "default"}, {"filter", filter}, {"action", action}});
    }
    json preview(const json& filter, const json& action) const { return ok(edit("preview", filter, action)); }

    // Everything the books hold of their bookings and of what rests on them, to show that a
    // refusal or a preview changed nothing.
    std::string books_text() const {
        return db_text(db,
                       "SELECT IFNULL(group_concat(r, ';'), '') FROM (SELECT t.id || ' ' || t.fiscal_year || '/' || "
                       "t.period_number || ' ' || t.date || ' ' || l.line_nr || ' ' || l.account_id || ' ' || "
                       "l.debit_credit || ' ' || l.amount AS r FROM transactions t JOIN transaction_lines l ON "
                       "l.company_id = t.company_id AND l.transaction_id = t.id ORDER BY t.id, l.line_nr)") +
               " | " +
               db_text(db, "SELECT IFNULL(group_concat(id || ' ' || status || ' ' || IFNULL(sale_transaction_id, '-'), "
                           "';'), '') FROM margin_goods") +
               " | " +
               db_text(db, "SELECT IFNULL(group_concat(key || '=' || value, ';'), '') FROM settings WHERE key LIKE "
                           "'bank_line_given_back_%'") +
               " | " + std::to_string(db_scalar(db, "SELECT COUNT(*) FROM audit_log WHERE action LIKE 'bulk_%'"));
    }
    // "account side amount" of the lines of a year's bookings on `accounts`, in booking and
    // line order.
    std::string lines_on(int year, const std::string& accounts) const {
        return db_text(db, "SELECT IFNULL(group_concat(r, '; '), '') FROM (SELECT l.transaction_id || ' ' || "
                           "l.account_id || ' ' || l.debit_credit || ' ' || l.amount AS r FROM transaction_lines l "
                           "JOIN transactions t ON t.company_id = l.company_id AND t.id = l.transaction_id WHERE "
                           "t.fiscal_year = " + std::to_string(year) + " AND l.account_id IN (" + accounts +
                           ") ORDER BY t.id, l.line_nr)");
    }
};

// The refused bookings of a preview, in its order.
std::vector<std::int64_t> refused_ids(const json& preview) {
    std::vector<std::int64_t> out;
    for (const auto& r : preview["refused"]) {
        out.push_back(r["transaction_id"].is_null() ? 0 : r["transaction_id"].get<std::int64_t>());
    }
    return out;
}

// The apply refused with exactly the answer the preview lists first.
void refused_as_previewed(const HttpResult& applied, const json& preview) {
    ASSERT_FALSE(preview["refused"].empty());
    const json& first = preview["refused"][0];
    const json body = body_of(applied);
    EXPECT_EQ(applied.status, first["status"].get<int>()) << applied.body;
    EXPECT_EQ(body["error_key"], first["error_key"]);
    EXPECT_EQ(body["error_params"], first["error_params"]);
    EXPECT_EQ(body["error"], first["error"]);
}

}  // namespace

// 2024 closed, its opening of 2025 booked by the close with the year's VAT balances on 15010
// and 15200; over fiscal 2025 VAT code H21 becomes H21N. The preview names the opening with
// the close and its reopen, and "from period 1" as the way to leave it out; the apply is
// refused naming it and moves nothing. From period 1 on, the preview counts the three lines
// the apply then moves, and the opening keeps the balances it carries.
TEST(BulkEditRefusals, AChangeOfVatCodeOverAYearOpenedByTheCloseNamesTheOpening) {
    Edits b;
    b.entered("2024-03-10", {{"13000", "1210.00", "Debit", "D101", "F24-1"}, {"80000", "1000.00", "Credit"},
                             {"15010", "210.00", "Credit"}}, "VERKOOP");
    b.entered("2024-04-15", {{"40000", "400.00", "Debit"}, {"15200", "84.00", "Debit"}, {"16000", "484.00", "Credit"}},
              "INKOOP");
    ASSERT_EQ(b.ok(b.post("/api/v1/yearend/2024/close?company_id=default")).value("status", ""), "closed");
    const std::int64_t opening =
        db_scalar(b.db, "SELECT id FROM transactions WHERE fiscal_year = 2025 AND period_number = 0");
    ASSERT_GT(opening, 0);
    ASSERT_EQ(b.lines_on(2025, "'15010', '15200'"),
              std::to_string(opening) + " 15010 Credit 210.00; " + std::to_string(opening) + " 15200 Debit 84.00");
    // A sale on the opening's own day, in period 1: no date leaves the opening out and keeps it.
    const std::int64_t first = b.entered("2025-01-01", {{"13000", "605.00", "Debit", "D101", "F25-1"},
                                                        {"80000", "500.00", "Credit"}, {"15010", "105.00", "Credit"}},
                                         "VERKOOP");
    const std::int64_t second = b.entered("2025-02-10", {{"13000", "242.00", "Debit", "D101", "F25-2"},
                                                         {"80000", "200.00", "Credit"}, {"15010", "42.00", "Credit"}},
                                          "VERKOOP");
    const std::int64_t bought = b.entered(
        "2025-03-05", {{"40000", "100.00", "Debit"}, {"15200", "21.00", "Debit"}, {"16000", "121.00", "Credit"}}, "INKOOP");
    const json change = {{"type", "change_vat_code"}, {"from_vat_code_id", "H21"}, {"to_vat_code_id", "H21N"}};
    const std::string before = b.books_text();

    // The opening's two lines and the three of the year: five lines of four bookings, the
    // opening refused. Leaving out period 0 keeps 3 lines, from 2 January on 2, up to 31
    // December 2024 none: period_from 1.
    const json previewed = b.preview({{"fiscal_year", 2025}}, change);
    EXPECT_EQ(previewed["transaction_count"], 4);
    EXPECT_EQ(previewed["line_count"], 5);
    EXPECT_EQ(previewed["closed_period_count"], 0);
    EXPECT_EQ(previewed["refused_count"], 1);
    const std::string o = std::to_string(opening);
    EXPECT_EQ(previewed["refused"],
              json::parse(R"([{"transaction_id":)" + o +
                          R"(,"date":"2025-01-01","journal_id":"BEGIN","fiscal_year":2025,"period_number":0,)"
                          R"("status":409,"error":"Deze boeking is de openingsboeking van de jaarafsluiting van 2024 en )"
                          R"(verandert alleen door die afsluiting te heropenen (/api/v1/yearend/2024/reopen). Laat haar )"
                          R"(buiten de bulkbewerking met het filter period_from = 1.",)"
                          R"("error_key":"error.transaction.year_end_close","error_params":{"id":")" + o +
                          R"(","fiscal_year":"2024","booking":"opening","reopen":"/api/v1/yearend/2024/reopen",)"
                          R"("leave_out_period_from":"1"},"leave_out":{"period_from":1}}])"));
    EXPECT_EQ(b.books_text(), before);

    const HttpResult applied = b.edit("apply", {{"fiscal_year", 2025}}, change);
    refused_as_previewed(applied, previewed);
    EXPECT_EQ(b.books_text(), before);

    // From period 1: the three lines of the year, none refused, and the apply moves them.
    const json narrowed = {{"fiscal_year", 2025}, {"period_from", 1}};
    const json counted = b.preview(narrowed, change);
    EXPECT_EQ(counted["transaction_count"], 3);
    EXPECT_EQ(counted["line_count"], 3);
    EXPECT_EQ(counted["refused_count"], 0);
    EXPECT_EQ(counted["refused"], json::array());
    EXPECT_EQ(b.books_text(), before);
    const json moved = b.ok(b.edit("apply", narrowed, change));
    EXPECT_EQ(moved["affected_transactions"], counted["transaction_count"]);
    EXPECT_EQ(moved["affected_lines"], counted["line_count"]);
    EXPECT_EQ(b.lines_on(2025, "'15010', '15200', '15011', '15201'"),
              o + " 15010 Credit 210.00; " + o + " 15200 Debit 84.00; " + std::to_string(first) +
                  " 15011 Credit 105.00; " + std::to_string(second) + " 15011 Credit 42.00; " + std::to_string(bought) +
                  " 15201 Debit 21.00");
    // 2025 owes 210.00 + 105.00 + 42.00 - 84.00 - 21.00 = 252.00 over both codes' accounts.
    EXPECT_EQ(b.balance(2025, "15010").to_string(), "-210.00");
    EXPECT_EQ(b.balance(2025, "15011").to_string(), "-147.00");
    EXPECT_EQ(b.balance(2025, "15200").to_string(), "84.00");
    EXPECT_EQ(b.balance(2025, "15201").to_string(), "21.00");

    // Over the closed year every selected line lies in closed books: counted and named, each
    // booking with the period that holds it, and the apply refused naming the first.
    const std::string closed_before = b.books_text();
    const json closed = b.preview({{"fiscal_year", 2024}}, change);
    EXPECT_EQ(closed["line_count"], 2);
    EXPECT_EQ(closed["closed_period_count"], 2);
    EXPECT_EQ(closed["refused_count"], 2);
    for (const auto& row : closed["sample"]) EXPECT_TRUE(row["period_closed"].get<bool>()) << row.dump();
    ASSERT_EQ(closed["refused"].size(), 2U);
    const json& sale_refused = closed["refused"][0];
    EXPECT_EQ(sale_refused["status"], 400);
    EXPECT_EQ(sale_refused["error_key"], "error.bulk_edit.closed_periods_blocked");
    EXPECT_EQ(sale_refused["error_params"]["fiscal_year"], "2024");
    EXPECT_EQ(sale_refused["error_params"]["period"], "3");
    EXPECT_EQ(closed["refused"][1]["error_params"]["period"], "4");
    refused_as_previewed(b.edit("apply", {{"fiscal_year", 2024}}, change), closed);
    EXPECT_EQ(b.books_text(), closed_before);
}

// The stock account 30000 moved to 14000 from February 2025 on: the range holds a purchase
// reversed since, its storno, and a margin good's sale, whose stock line would leave 30000.
// Each is listed with the answer the apply gives for it (the storno named on the reversed
// booking and the other way round, the good on its sale); the apply is refused naming the
// reversed booking and changes nothing; the field each names leaves it out of the preview.
// Narrowed to a month that holds none of them, the preview counts what the apply moves.
TEST(BulkEditRefusals, AMoveOverAStornoAndAMarginSaleNamesEach) {
    Edits b;
    const json good = b.ok(b.post("/api/v1/margin/goods", {{"company_id", "default"},
                                                            {"description", "Kast"},
                                                            {"purchase_date", "2025-01-05"},
                                                            {"purchase_price", "200.00"},
                                                            {"auto_book", true}}));
    const std::int64_t reversed = b.entered("2025-02-03", {{"30000", "500.00", "Debit"}, {"16000", "500.00", "Credit"}});
    const json storno_reply = b.ok(b.post("/api/v1/transactions/reverse", {{"id", reversed}}));
    const std::int64_t storno = storno_reply["reversal_id"];
    const json sold = b.ok(b.post("/api/v1/margin/goods/sell", {{"company_id", "default"},
                                                                {"good_id", good["id"]},
                                                                {"sale_date", "2025-03-10"},
                                                                {"sale_price", "300.00"}}));
    const std::int64_t sale = sold["transaction_id"];
    const std::int64_t plain = b.entered("2025-03-20", {{"30000", "80.00", "Debit"}, {"16000", "80.00", "Credit"}});
    ASSERT_LT(reversed, storno);
    ASSERT_LT(storno, sale);
    const json move = {{"type", "move_account"}, {"new_account_id", "14000"}};
    const json range = {{"account_id", "30000"}, {"date_from", "2025-02-01"}};
    const std::string before = b.books_text();

    // Four lines on 30000 in the range: 500.00 in, the storno's 500.00 out, the sale's
    // 200.00 out, 80.00 in; three of their bookings refused.
    const json previewed = b.preview(range, move);
    EXPECT_EQ(previewed["transaction_count"], 4);
    EXPECT_EQ(previewed["line_count"], 4);
    EXPECT_EQ(previewed["closed_period_count"], 0);
    EXPECT_EQ(previewed["refused_count"], 3);
    EXPECT_EQ(refused_ids(previewed), (std::vector<std::int64_t>{reversed, storno, sale}));
    const json& r = previewed["refused"];
    EXPECT_EQ(r[0]["status"], 409);
    EXPECT_EQ(r[0]["error_key"], "error.transaction.reversed");
    EXPECT_EQ(r[0]["error_params"]["storno_id"], std::to_string(storno));
    EXPECT_EQ(r[1]["error_key"], "error.transaction.reversed");
    EXPECT_EQ(r[1]["error_params"]["reverses_id"], std::to_string(reversed));
    EXPECT_EQ(r[2]["error_key"], "error.transaction.margin_good");
    EXPECT_EQ(r[2]["error_params"]["good_id"], good["id"]);
    EXPECT_EQ(r[2]["error_params"]["booking"], "sale");
    EXPECT_EQ(r[2]["date"], "2025-03-10");
    EXPECT_EQ(r[2]["journal_id"], "VERKAE");
    EXPECT_EQ(b.books_text(), before);

    const HttpResult applied = b.edit("apply", range, move);
    refused_as_previewed(applied, previewed);
    EXPECT_EQ(b.books_text(), before);

    // The field each refusal names leaves that booking out and keeps part of the range,
    // and the text names it too.
    for (const auto& refusal : previewed["refused"]) {
        SCOPED_TRACE(refusal.dump());
        ASSERT_TRUE(refusal["leave_out"].is_object());
        json narrowed = range;
        for (const auto& [field, value] : refusal["leave_out"].items()) {
            narrowed[field] = value;
            EXPECT_EQ(refusal["error_params"]["leave_out_" + field],
                      value.is_string() ? value.get<std::string>() : value.dump());
            EXPECT_NE(refusal["error"].get<std::string>().find("het filter " + field + " = "), std::string::npos);
        }
        const json again = b.preview(narrowed, move);
        EXPECT_GT(again["line_count"].get<int>(), 0);
        const auto ids = refused_ids(again);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), refusal["transaction_id"].get<std::int64_t>()), 0);
    }

    // March after the sale: the one line of 80.00, counted and moved.
    const json march = {{"account_id", "30000"}, {"date_from", "2025-03-11"}, {"date_to", "2025-03-31"}};
    const json counted = b.preview(march, move);
    EXPECT_EQ(counted["transaction_count"], 1);
    EXPECT_EQ(counted["line_count"], 1);
    EXPECT_EQ(counted["refused_count"], 0);
    const json moved = b.ok(b.edit("apply", march, move));
    EXPECT_EQ(moved["affected_transactions"], 1);
    EXPECT_EQ(moved["affected_lines"], 1);
    EXPECT_EQ(b.lines_of(plain), "1 14000 Debit 80.00 - - -; 2 16000 Credit 80.00 - - -");
    // 30000 holds what it held: the good's purchase 200.00 and the reversed 500.00 in 2025,
    // less the sale's 200.00; the storno's 500.00 out this year.
    EXPECT_EQ(b.balance(2025, "30000").to_string(), "500.00");
    if (currency_books::this_year() != 2025) {
        EXPECT_EQ(b.balance(currency_books::this_year(), "30000").to_string(), "-500.00");
    }
    EXPECT_EQ(b.balance(2025, "14000").to_string(), "80.00");
}

// A staged bank line booked on 11000: moving that booking's bank line to the savings
// account gives the line back to the inbox. The preview judges it so (nothing refused) and
// writes none of it: the line stays booked, no mark is kept; the apply gives it back.
TEST(BulkEditRefusals, ThePreviewTakesBackWhatTheJudgesWrite) {
    bank_lines::BankBooks b;
    ASSERT_EQ(b.upload(bank_lines::camt053({{"121.00", true, "2025-03-04", "REF-1", "Factuur F1"}})), "1/0");
    const auto inbox = b.inbox();
    ASSERT_EQ(inbox.size(), 1U);
    const auto booked = b.post("/api/v1/bank/book", bank_lines::BankBooks::book_request(inbox[0], "Ontvangst F1", "80000"));
    ASSERT_EQ(booked.status, 200) << booked.body;
    const std::int64_t booking = b.booking_described("Ontvangst F1");
    ASSERT_GT(booking, 0);
    ASSERT_EQ(b.staged(inbox[0].id), "booked:" + std::to_string(booking));
    const json request = {{"company_id", "default"},
                          {"filter", {{"account_id", "11000"}, {"date_from", "2025-03-04"}, {"date_to", "2025-03-04"}}},
                          {"action", {{"type", "move_account"}, {"new_account_id", "11100"}}}};
    const auto marks = [&] {
        return db_scalar(b.db, "SELECT COUNT(*) FROM server_marks WHERE key LIKE 'bank_line_given_back_%'");
    };

    const json previewed = b.ok(b.post("/api/v1/bulk-edit/preview", request));
    EXPECT_EQ(previewed["transaction_count"], 1);
    EXPECT_EQ(previewed["line_count"], 1);
    EXPECT_EQ(previewed["refused_count"], 0);
    EXPECT_EQ(b.staged(inbox[0].id), "booked:" + std::to_string(booking));
    EXPECT_EQ(b.inbox_count(), 0);
    EXPECT_EQ(marks(), 0);

    const json applied = b.ok(b.post("/api/v1/bulk-edit/apply", request));
    EXPECT_EQ(applied["affected_lines"], previewed["line_count"]);
    EXPECT_EQ(b.staged(inbox[0].id), "unbooked:-");
    EXPECT_EQ(b.inbox_count(), 1);
    EXPECT_EQ(marks(), 1);
}
