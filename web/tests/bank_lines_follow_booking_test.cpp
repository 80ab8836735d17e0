// A staged bank line follows its booking over HTTP: a line of a CAMT.053 statement booked
// from the inbox comes back to the inbox when its booking is deleted, bulk-deleted,
// reversed, or changed so that the bank account no longer holds its amount; booked again
// it is booked once, and the statement uploaded again stages nothing new. A change that
// leaves the bank account's amount as it was keeps the line booked, a storno deleted or a
// change undone books it again, and a document of a deleted booking stays with the
// company.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "bank_lines_books.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using namespace vorandel::test_support::bank_lines;
using vorandel::test_support::currency_books::invoice;

namespace {

// ACME pays invoice F1 of 121.00 on 4 March; the shop's coffee of 8.85 is paid on the same day.
const std::vector<StatementEntry> kStatement = {
    {"121.00", true, "2025-03-04", "E1", "Betaling factuur F1"},
    {"8.85", false, "2025-03-04", "E2", "Koffie"},
};

// F1 invoiced, the statement in the inbox, its payment booked from the inbox on 11000
// against 13000: answers the line and the booking.
struct Paid {
    BankBooks b;
    std::string statement = camt053(kStatement);
    InboxLine line;
    std::int64_t booking = 0;

    Paid() {
        b.book("2025-02-20", invoice("F1", "121.00"));
        EXPECT_EQ(b.upload(statement), "2/0");
        for (const auto& l : b.inbox()) {
            if (l.amount == "121.00") line = l;
        }
        EXPECT_EQ(line.description, "Betaling factuur F1");
        booking = book("Betaling F1");
    }

    // The line booked from the inbox once more: the new booking, 0 when refused.
    std::int64_t book(const std::string& description) {
        const auto r = b.post("/api/v1/bank/book", BankBooks::book_request(line, description, "13000"));
        EXPECT_EQ(r.status, 200) << r.body;
        if (r.status != 200) return 0;
        EXPECT_EQ(r.body, R"({"status":"booked","count":1})");
        return b.booking_described(description);
    }

    // The booking as read, changed by `change`, sent back.
    HttpResult update(const std::function<void(json&)>& change) const {
        json t = b.ok(b.get("/api/v1/transactions/get?company_id=default&id=" + std::to_string(booking)));
        change(t);
        return b.server.client().request("PUT", "/api/v1/transactions/update", t.dump(), b.auth);
    }
    HttpResult remove(std::int64_t id) const {
        return b.server.client().request("DELETE", "/api/v1/transactions/delete?company_id=default&id=" + std::to_string(id),
                                         "", b.auth);
    }
};

// The line the bank booking put on the bank account, wherever it stands now.
json& bank_line(json& t) {
    for (auto& l : t["lines"]) {
        if (l["line_nr"] == 1) return l;
    }
    ADD_FAILURE() << "no first line in " << t.dump();
    return t["lines"][0];
}

}  // namespace

// Each road that leaves 11000 without the payment of 121.00 gives the line back: the inbox
// offers it again (two lines, the coffee too) as the same staged line, without its booking;
// the statement uploaded again recognises both lines and stages none; booked again, 11000
// holds what the road left plus 121.00, and a third booking of the line is refused.
TEST(BankLinesFollowBooking, ALineWhoseBookingNoLongerHoldsItsAmountIsOfferedAgainAndBookedOnce) {
    struct Case {
        const char* road;
        std::function<HttpResult(Paid&)> go;
        const char* bank_after;     // 11000 once the road has gone
        const char* savings_after;  // 11100
    };
    const Case cases[] = {
        {"deleted", [](Paid& p) { return p.remove(p.booking); }, "0.00", "0.00"},
        {"bulk-deleted",
         [](Paid& p) {
             auto r = p.b.post("/api/v1/transactions/bulk", json{{"ids", {p.booking}}, {"action", "delete"}});
             EXPECT_EQ(json::parse(r.body, nullptr, false).value("succeeded", json()), json::array({p.booking})) << r.body;
             return r;
         },
         "0.00", "0.00"},
        // 121.00 and its storno's 121.00 back.
        {"reversed", [](Paid& p) { return p.b.post("/api/v1/transactions/reverse", json{{"id", p.booking}}); }, "0.00",
         "0.00"},
        {"updated onto the savings account",
         [](Paid& p) { return p.update([](json& t) { bank_line(t)["account_id"] = "11100"; }); }, "0.00", "121.00"},
        // 120.00 stays on 11000: not the line's 121.00.
        {"updated to another amount",
         [](Paid& p) {
             return p.update([](json& t) {
                 for (auto& l : t["lines"]) l["amount"] = "120.00";
             });
         },
         "120.00", "0.00"},
        {"moved by a bulk edit",
         [](Paid& p) {
             return p.b.post("/api/v1/bulk-edit/apply",
                             json{{"filter", {{"account_id", "11000"}}},
                                  {"action", {{"type", "move_account"}, {"new_account_id", "11100"}}}});
         },
         "0.00", "121.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.road);
        Paid p;
        ASSERT_NE(p.booking, 0);
        ASSERT_EQ(p.b.staged(p.line.id), "booked:" + std::to_string(p.booking));
        ASSERT_EQ(p.b.inbox_count(), 1);
        ASSERT_EQ(p.b.held("11000"), "121.00");

        const auto r = c.go(p);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(p.b.staged(p.line.id), "unbooked:-");
        EXPECT_EQ(p.b.inbox_count(), 2);
        const auto offered = p.b.inbox();
        ASSERT_EQ(offered.size(), 2U);
        EXPECT_TRUE(offered[0].id == p.line.id || offered[1].id == p.line.id);
        EXPECT_EQ(p.b.held("11000"), c.bank_after);
        EXPECT_EQ(p.b.held("11100"), c.savings_after);
        EXPECT_EQ(p.b.upload(p.statement), "0/2");
        EXPECT_EQ(db_scalar(p.b.db, "SELECT COUNT(*) FROM bank_staging_lines"), 2);

        const auto again = p.book("Betaling F1 opnieuw");
        ASSERT_NE(again, 0);
        EXPECT_NE(again, p.booking);
        EXPECT_EQ(p.b.staged(p.line.id), "booked:" + std::to_string(again));
        EXPECT_EQ(p.b.inbox_count(), 1);
        EXPECT_EQ(p.b.held("11000"), currency_books::cents(*currency_books::dec(c.bank_after).add(
                                         currency_books::dec("121.00")))
                                         .to_string());
        const auto third = p.b.post("/api/v1/bank/book", BankBooks::book_request(p.line, "Betaling F1 derde", "13000"));
        EXPECT_EQ(third.status, 400) << third.body;
        EXPECT_EQ(bank_testing::error_key(third), "error.bank.already_booked");
        EXPECT_EQ(p.b.booking_described("Betaling F1 derde"), 0);
        EXPECT_EQ(p.b.upload(p.statement), "0/2");
    }
}

// A change that leaves 11000 moved by 121.00 on the debit side keeps the line booked by its
// booking: new texts, the counter line on another account, the bank line split in two.
TEST(BankLinesFollowBooking, AChangeThatKeepsTheAmountOnTheBankAccountKeepsTheLineBooked) {
    struct Case {
        const char* change;
        std::function<void(json&)> go;
    };
    const Case cases[] = {
        {"texts only",
         [](json& t) {
             t["description"] = "Betaling factuur F1 van Acme";
             for (auto& l : t["lines"]) l["description"] = "Acme F1";
         }},
        {"counter line on 12000",
         [](json& t) {
             for (auto& l : t["lines"]) {
                 if (l["account_id"] == "13000") {
                     l["account_id"] = "12000";
                     l.erase("relation_id");
                     l.erase("invoice_ref");
                     l.erase("doc_ref");
                 }
             }
         }},
        {"bank line split 60.00 + 61.00",
         [](json& t) {
             json& bank = bank_line(t);
             bank["amount"] = "60.00";
             json second = bank;
             second["line_nr"] = 3;
             second["amount"] = "61.00";
             t["lines"].push_back(second);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        Paid p;
        ASSERT_NE(p.booking, 0);
        const auto r = p.update(c.go);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(p.b.staged(p.line.id), "booked:" + std::to_string(p.booking));
        EXPECT_EQ(p.b.inbox_count(), 1);
        EXPECT_EQ(p.b.held("11000"), "121.00");
        EXPECT_EQ(p.b.upload(p.statement), "0/2");
    }
}

// Deleting the storno lets the reversed booking stand again: it books its line again. A
// change taken back books it again as well. A storno whose line was booked meanwhile by
// another booking stays (409, naming the line and that booking), alone and in a bulk
// delete: both bookings would hold the same 121.00.
TEST(BankLinesFollowBooking, AStornoDeletedOrAChangeUndoneBooksTheLineAgain) {
    Paid p;
    ASSERT_NE(p.booking, 0);
    const auto reversed = p.b.post("/api/v1/transactions/reverse", json{{"id", p.booking}});
    ASSERT_EQ(reversed.status, 200) << reversed.body;
    const auto storno = json::parse(reversed.body, nullptr, false).value("reversal_id", std::int64_t{0});
    ASSERT_EQ(p.b.staged(p.line.id), "unbooked:-");
    ASSERT_EQ(p.remove(storno).status, 200);
    EXPECT_EQ(p.b.staged(p.line.id), "booked:" + std::to_string(p.booking));
    EXPECT_EQ(p.b.inbox_count(), 1);
    EXPECT_EQ(p.b.held("11000"), "121.00");

    ASSERT_EQ(p.update([](json& t) { bank_line(t)["account_id"] = "11100"; }).status, 200);
    ASSERT_EQ(p.b.staged(p.line.id), "unbooked:-");
    ASSERT_EQ(p.update([](json& t) { bank_line(t)["account_id"] = "11000"; }).status, 200);
    EXPECT_EQ(p.b.staged(p.line.id), "booked:" + std::to_string(p.booking));
    EXPECT_EQ(p.b.held("11000"), "121.00");
    EXPECT_EQ(p.b.held("11100"), "0.00");

    const auto again = p.b.post("/api/v1/transactions/reverse", json{{"id", p.booking}});
    ASSERT_EQ(again.status, 200) << again.body;
    const auto second_storno = json::parse(again.body, nullptr, false).value("reversal_id", std::int64_t{0});
    const auto rebooked = p.book("Betaling F1 na storno");
    ASSERT_NE(rebooked, 0);
    const auto kept = p.remove(second_storno);
    EXPECT_EQ(kept.status, 409) << kept.body;
    EXPECT_EQ(bank_testing::error_key(kept), "error.transaction.bank_line_booked_again");
    const json params = json::parse(kept.body, nullptr, false).value("error_params", json());
    EXPECT_EQ(params.value("line_id", ""), std::to_string(p.line.id));
    EXPECT_EQ(params.value("booking", ""), std::to_string(rebooked));
    const auto bulk = p.b.post("/api/v1/transactions/bulk", json{{"ids", {second_storno}}, {"action", "delete"}});
    ASSERT_EQ(bulk.status, 200) << bulk.body;
    EXPECT_EQ(json::parse(bulk.body, nullptr, false).value("succeeded", json()), json::array()) << bulk.body;
    EXPECT_NE(bulk.body.find("error.transaction.bank_line_booked_again"), std::string::npos) << bulk.body;
    EXPECT_EQ(db_scalar(p.b.db, "SELECT COUNT(*) FROM transactions WHERE id = " + std::to_string(second_storno)), 1);
    EXPECT_EQ(p.b.staged(p.line.id), "booked:" + std::to_string(rebooked));
    EXPECT_EQ(p.b.held("11000"), "121.00");
}

// A document of a deleted booking stays among the company's documents, unlinked, and is
// still downloaded; one of a reversed booking stays linked to it.
TEST(BankLinesFollowBooking, ADocumentOfADeletedBookingStaysWithTheCompanyUnlinked) {
    Paid p;
    ASSERT_NE(p.booking, 0);
    const auto reversed_booking = p.b.book("2025-03-10", invoice("F2", "50.00"));
    const auto attach = [&](std::int64_t booking, const std::string& name) {
        const std::string form = "--XyZb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                                 "\"\r\nContent-Type: application/pdf\r\n\r\n%PDF-1.4 " + name + "\r\n--XyZb--\r\n";
        const auto r = p.b.server.client().request("POST", "/api/v1/documents?transaction_id=" + std::to_string(booking),
                                                   form, p.b.auth, "multipart/form-data; boundary=XyZb");
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false).value("id", std::string());
    };
    const std::string receipt = attach(p.booking, "bon.pdf");
    const std::string copy = attach(reversed_booking, "factuur-f2.pdf");
    ASSERT_FALSE(receipt.empty());
    ASSERT_FALSE(copy.empty());
    ASSERT_EQ(p.remove(p.booking).status, 200);
    ASSERT_EQ(p.b.post("/api/v1/transactions/reverse", json{{"id", reversed_booking}}).status, 200);

    const auto linked = [&](const std::string& id) {
        return db_text(p.b.db, "SELECT IFNULL(transaction_id, '-') FROM documents WHERE id = '" + id + "'");
    };
    EXPECT_EQ(linked(receipt), "-");
    EXPECT_EQ(linked(copy), std::to_string(reversed_booking));
    const json all = p.b.ok(p.b.get("/api/v1/documents"));
    EXPECT_EQ(all["items"].size(), 2U) << all.dump();
    EXPECT_EQ(p.b.ok(p.b.get("/api/v1/documents?transaction_id=" + std::to_string(p.booking)))["items"].size(), 0U);
    const auto down = p.b.get("/api/v1/documents/download?id=" + receipt);
    EXPECT_EQ(down.status, 200);
    EXPECT_EQ(down.body, "%PDF-1.4 bon.pdf");
}
