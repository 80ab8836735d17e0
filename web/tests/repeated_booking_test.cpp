// What is booked already is answered as a duplicate on the entry import and the quick
// booking, as the manual booking answers it, and stored only when the user confirms with
// force: invoices imported again, entries of one import that repeat each other, a receipt
// booked twice, and the same request sent twice at once.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "test_server.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
// Replies keep their keys in the order the server writes them.
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kWarning = "Lijkt op een eerdere boeking \u2014 bevestig om toch op te slaan";

struct Books {
    TestServer server;
    std::filesystem::path db = server.db_file();
    TestUser boss = create_user_with_session(db, "boss");

    Books() {
        db_exec(db, "INSERT INTO relations (company_id, id, name) VALUES ('default', 'R1', 'Café Noord'), "
                    "('default', 'R2', 'Hotel Zuid')");
        db_exec(db, "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
                    "('default', 'VERKOOP', 'Verkoop', 'Sales'), ('default', 'INKOOP', 'Inkoop', 'Purchase'), "
                    "('default', 'MEMO', 'Memoriaal', 'Memorial')");
        db_exec(db, "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                    "('default', '1000', 'Bank', 'Balance'), ('default', '1300', 'Debiteuren', 'Balance'), "
                    "('default', '1500', 'Af te dragen btw', 'Balance'), ('default', '1510', 'Voorbelasting', "
                    "'Balance'), ('default', '4000', 'Kosten', 'ProfitLoss'), ('default', '8000', 'Omzet', "
                    "'ProfitLoss')");
        db_exec(db, "INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id, to_claim_account_id) "
                    "VALUES ('default', 'H', 'Hoog', '21', '1500', '1510')");
    }
    json post(const std::string& path, const json& body) const {
        const auto r = server.client().post(path, body.dump(), session_headers(boss));
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }
    std::int64_t bookings() const { return db_scalar(db, "SELECT COUNT(*) FROM transactions"); }
};

// A sales invoice of a relation: the receivable with its reference, revenue and VAT.
json invoice(const std::string& ref, const std::string& relation, const std::string& date, const std::string& net,
             const std::string& vat, const std::string& gross) {
    return {{"journal_id", "VERKOOP"},
            {"date", date},
            {"description", "Factuur " + ref},
            {"lines", json::array({{{"account_id", "1300"}, {"debit", gross}, {"relation_id", relation},
                                    {"invoice_ref", ref}},
                                   {{"account_id", "8000"}, {"credit", net}},
                                   {{"account_id", "1500"}, {"credit", vat}}})}};
}

json entries(const std::vector<json>& list) { return {{"entries", list}}; }

// A candidate as the duplicate warning lists it.
json candidate(const char* key, std::int64_t value, const std::string& date, const std::string& description,
               const std::string& journal, const std::string& amount) {
    return {{key, value}, {"date", date}, {"description", description}, {"journal_id", journal}, {"amount", amount}};
}

// The answers of two copies of one request sent at once.
template <class Send>
std::pair<json, json> at_once(const Send& send) {
    json a, b;
    {
        std::jthread first([&] { a = send(); });
        std::jthread second([&] { b = send(); });
    }
    return {a, b};
}

}  // namespace

TEST(RepeatedBooking, ImportedInvoicesAreAnsweredAsDuplicatesUntilForced) {
    Books b;
    const json f1 = invoice("F-1", "R1", "2025-02-03", "100.00", "21.00", "121.00");
    const json f2 = invoice("F-2", "R1", "2025-02-10", "50.00", "10.50", "60.50");
    const json f3 = invoice("F-3", "R2", "2025-02-17", "200.00", "42.00", "242.00");
    const json paper = {{"journal_id", "MEMO"},
                        {"date", "2025-03-31"},
                        {"description", "Papier"},
                        {"lines", json::array({{{"account_id", "4000"}, {"debit", "35.00"}},
                                               {{"account_id", "1000"}, {"credit", "35.00"}}})}};
    const json week = entries({f1, f2, f3, paper});
    EXPECT_EQ(b.post("/api/v1/journals/import-entries", week).dump(), R"({"status":"created","count":4,"ids":[1,2,3,4]})");

    // Imported again: each entry named with the booking it repeats (the invoices by their
    // relation and reference, the memorial booking as the manual booking's warning finds
    // it), and nothing stored.
    const json warned = b.post("/api/v1/journals/import-entries", week);
    const json expected = {
        {"status", "duplicate_warning"},
        {"duplicates",
         {{{"entry_index", 0}, {"candidates", {candidate("id", 1, "2025-02-03", "Factuur F-1", "VERKOOP", "121.00")}}},
          {{"entry_index", 1}, {"candidates", {candidate("id", 2, "2025-02-10", "Factuur F-2", "VERKOOP", "60.50")}}},
          {{"entry_index", 2}, {"candidates", {candidate("id", 3, "2025-02-17", "Factuur F-3", "VERKOOP", "242.00")}}},
          {{"entry_index", 3}, {"candidates", {candidate("id", 4, "2025-03-31", "Papier", "MEMO", "35.00")}}}}},
        {"message", kWarning}};
    EXPECT_EQ(warned, expected) << warned.dump();
    EXPECT_EQ(b.bookings(), 4);

    // An invoice booked under its reference is a duplicate whatever its amount, until the
    // booking that holds it is reversed.
    const json corrected = entries({invoice("F-3", "R2", "2025-02-17", "210.00", "44.10", "254.10")});
    const json still_there = b.post("/api/v1/journals/import-entries", corrected);
    EXPECT_EQ(still_there["status"], "duplicate_warning");
    EXPECT_EQ(still_there["duplicates"][0]["candidates"][0]["id"], 3) << still_there.dump();
    EXPECT_EQ(b.bookings(), 4);
    EXPECT_EQ(b.post("/api/v1/transactions/reverse", json{{"id", 3}})["status"], "reversed");
    EXPECT_EQ(b.bookings(), 5);
    EXPECT_EQ(b.post("/api/v1/journals/import-entries", corrected).dump(), R"({"status":"created","count":1,"ids":[6]})");

    // Confirmed: stored as sent.
    EXPECT_EQ(b.post("/api/v1/journals/import-entries?force=true", week).dump(),
              R"({"status":"created","count":4,"ids":[7,8,9,10]})");
    EXPECT_EQ(b.bookings(), 10);

    // Entries of one import that repeat each other are found too; a payment that names an
    // invoice (on the other side) is no duplicate of it. Nothing of the import is stored.
    const json f4 = invoice("F-4", "R2", "2025-04-01", "10.00", "2.10", "12.10");
    const json payment = {{"journal_id", "MEMO"},
                          {"date", "2025-04-02"},
                          {"description", "Ontvangst F-1"},
                          {"lines", json::array({{{"account_id", "1000"}, {"debit", "121.00"}},
                                                 {{"account_id", "1300"}, {"credit", "121.00"}, {"relation_id", "R1"},
                                                  {"invoice_ref", "F-1"}}})}};
    const json twice = b.post("/api/v1/journals/import-entries", entries({f4, payment, f4}));
    EXPECT_EQ(twice["duplicates"],
              json::parse(R"([{"entry_index":2,"candidates":[{"entry_index":0,"date":"2025-04-01",)"
                          R"("description":"Factuur F-4","journal_id":"VERKOOP","amount":"12.10"}]}])"))
        << twice.dump();
    EXPECT_EQ(b.bookings(), 10);
    EXPECT_EQ(b.post("/api/v1/journals/import-entries", entries({f4, payment})).dump(),
              R"({"status":"created","count":2,"ids":[11,12]})");

    // The same import sent twice at once: one stores it, the other is warned.
    const json f5 = entries({invoice("F-5", "R1", "2025-05-01", "20.00", "4.20", "24.20")});
    const auto [a, c] = at_once([&] { return b.post("/api/v1/journals/import-entries", f5); });
    EXPECT_EQ((std::multiset<std::string>{a["status"], c["status"]}),
              (std::multiset<std::string>{"created", "duplicate_warning"}))
        << a.dump() << c.dump();
    EXPECT_EQ(b.bookings(), 13);
}

// A receipt quick-booked twice (mailed and photographed) is answered as the manual booking
// answers a likely duplicate, and stored only when confirmed; two at once store it once.
TEST(RepeatedBooking, AReceiptQuickBookedTwiceIsADuplicateUntilForced) {
    Books b;
    const auto receipt = [](const std::string& amount, const std::string& date) {
        return json{{"kind", "expense"},           {"amount_inc_vat", amount},     {"vat_rate", 21},
                    {"date", date},                {"description", "Bonnetje"},    {"category_account_id", "4000"},
                    {"payment_account_id", "1000"}};
    };
    EXPECT_EQ(b.post("/api/v1/transactions/quick-book", receipt("121.00", "2025-05-06")).dump(),
              R"({"status":"created","id":1,"vat_amount":"21.00","net_amount":"100.00","vat_account_used":"1510"})");

    // The photograph a day later: the same cost, VAT and payment.
    const json warned = b.post("/api/v1/transactions/quick-book", receipt("121.00", "2025-05-07"));
    EXPECT_EQ(warned, (json{{"status", "duplicate_warning"},
                            {"candidates", {candidate("id", 1, "2025-05-06", "Bonnetje", "INKOOP", "121.00")}},
                            {"message", kWarning}}))
        << warned.dump();
    EXPECT_EQ(b.bookings(), 1);

    const json forced = b.post("/api/v1/transactions/quick-book?force=true", receipt("121.00", "2025-05-07"));
    EXPECT_EQ(forced["status"], "created") << forced.dump();
    EXPECT_EQ(forced["id"], 2);
    EXPECT_EQ(db_text(b.db, "SELECT group_concat(account_id || ' ' || debit_credit || ' ' || amount, '|') FROM "
                            "(SELECT * FROM transaction_lines WHERE transaction_id = 2 ORDER BY line_nr)"),
              "4000 Debit 100.00|1510 Debit 21.00|1000 Credit 121.00");

    const auto [a, c] = at_once([&] { return b.post("/api/v1/transactions/quick-book", receipt("60.50", "2025-06-02")); });
    EXPECT_EQ((std::multiset<std::string>{a["status"], c["status"]}),
              (std::multiset<std::string>{"created", "duplicate_warning"}))
        << a.dump() << c.dump();
    EXPECT_EQ(b.bookings(), 3);
}
