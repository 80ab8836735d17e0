// What waits for a decision moves nothing, over HTTP. An office on the retail chart books a
// staged bank line, sells a margin good and confirms a Mollie payment; then a hard approval
// rule holds every booking with a debit of 5,000.00 or more for the group "Keurders". A
// storno so held leaves the line, the good and the payment with their booking until a
// decision posts it; a rejected or deleted one is no reversal. A booking a decision leaves
// unposted does not stand: what rests on it goes back (the line to the inbox, the good into
// stock, the payment to review) and comes back to it when it is changed, unless another
// booking took it meanwhile.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "provider_fixture.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/decimal.hpp"

using provider_testing::error_key;
using provider_testing::json;
using vorandel::test_support::HttpResult;

namespace {

// Company "default" on the retail chart with the margin accounts, an approver in the groups
// "Boekhouder" and "Keurders", a Mollie connection whose drafts are confirmed into "MEMO",
// and all dates in this year, whose books hold the stornos (dated today) as well.
struct Office : provider_testing::ProviderFixture {
    std::string y = std::to_string(static_cast<int>(vorandel::today_utc().year()));
    vorandel::test_support::TestUser approver =
        vorandel::test_support::create_user_with_session(db, "keurder", {{"default", "Boekhouder"}});
    std::string mollie;

    Office() {
        ok("POST", "/api/v1/coa-templates/apply", {{"company_id", "default"}, {"template_id", "detailhandel"}});
        exec("INSERT OR IGNORE INTO ledger_accounts (company_id, id, description, account_type) VALUES "
             "('default', '30000', 'Voorraad margegoederen', 'Balance'), ('default', '15030', 'BTW marge', 'Balance'), "
             "('default', '30100', 'Kostprijs margegoederen', 'ProfitLoss');"
             "INSERT INTO groups (id, company_id, name) VALUES ('keurders', 'default', 'Keurders');"
             "INSERT INTO user_groups (company_id, user_id, group_id) VALUES ('default', '" + approver.id +
             "', 'keurders')");
    }

    // The hard rule: a debit line of 5,000.00 or more waits for "Keurders".
    void hold_large_debits() const {
        ok("POST", "/api/v1/approvals/rules/create",
           {{"company_id", "default"},
            {"name", "Grote bedragen"},
            {"trigger", {{"type", "amount_over"}, {"amount", "5000"}, {"side", "debit"}}},
            {"approver_group_id", "keurders"},
            {"mode", "hard"}});
    }

    // A staged line of money received on the bank account, as an upload stages it.
    std::int64_t stage(const std::string& amount, const std::string& day, const std::string& text) const {
        exec("INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, description, "
             "dedup_hash) VALUES ('default', '" + y + "-" + day + "', '" + amount + "', 'Credit', '" + text +
             "', 'h-" + text + "')");
        return count("SELECT MAX(id) FROM bank_staging_lines");
    }
    // The staged line booked from the inbox on 11000 against the debtors: the booking, or
    // minus the status when refused.
    std::int64_t book_line(std::int64_t line) const {
        const std::string row = " FROM bank_staging_lines WHERE id = " + std::to_string(line);
        const json entry = {{"date", text("SELECT substr(statement_date, 1, 10)" + row)},
                            {"amount", text("SELECT amount" + row)},
                            {"credit_debit", "Credit"},
                            {"description", text("SELECT description" + row)},
                            {"counter_account_id", "13000"},
                            {"staging_id", line}};
        const auto r = call("POST", "/api/v1/bank/book",
                            {{"company_id", "default"}, {"journal_id", "BANK"}, {"bank_account_id", "11000"},
                             {"entries", json::array({entry})}});
        if (r.status != 200) return -r.status;
        return count("SELECT MAX(id) FROM transactions");
    }
    // "<status>:<booking>" of the staged line.
    std::string line_state(std::int64_t line) const {
        return text("SELECT status || ':' || IFNULL(booked_transaction_id, '-') FROM bank_staging_lines WHERE id = " +
                    std::to_string(line));
    }

    // A margin good bought for `price`, its purchase booked against the creditors.
    std::string buy(const std::string& description, const std::string& price) const {
        return ok("POST", "/api/v1/margin/goods",
                  {{"company_id", "default"},
                   {"description", description},
                   {"purchase_date", y + "-01-03"},
                   {"purchase_price", price},
                   {"auto_book", true},
                   {"journal_id", "INKOOP"},
                   {"payment_account", "16000"}})
            .value("id", "");
    }
    // The good sold for `price`: the sale's booking, or minus the status when refused.
    std::int64_t sell(const std::string& good, const std::string& price) const {
        const auto r = call("POST", "/api/v1/margin/goods/sell",
                            {{"company_id", "default"},
                             {"good_id", good},
                             {"sale_date", y + "-01-07"},
                             {"sale_price", price},
                             {"journal_id", "VERKOOP"}});
        if (r.status != 200) return -r.status;
        return json::parse(r.body)["transaction_id"].get<std::int64_t>();
    }
    // "<status>:<sale booking>" of the good.
    std::string good_state(const std::string& good) const {
        return text("SELECT status || ':' || IFNULL(sale_transaction_id, '-') FROM margin_goods WHERE id = '" + good +
                    "'");
    }

    // The Mollie payments `amounts` (ids "tr_<amount>") synced as drafts for review.
    void sync_payments(const std::vector<std::string>& amounts) {
        json payments = json::array();
        for (const auto& amount : amounts) {
            const json eur{{"currency", "EUR"}, {"value", amount}};
            payments.push_back({{"resource", "payment"}, {"id", "tr_" + amount}, {"status", "paid"}, {"amount", eur},
                                {"settlementAmount", eur}, {"description", "Order " + amount},
                                {"paidAt", y + "-01-06T10:00:00+00:00"}});
        }
        const auto page = [](const char* key, const json& items) {
            return json{{"_embedded", {{key, items}}}, {"_links", {{"next", nullptr}}}}.dump();
        };
        fake.reply("GET", "/payments", 200, page("payments", payments));
        for (const char* none : {"settlements", "refunds", "chargebacks"}) {
            fake.reply("GET", std::string("/") + none, 200, page(none, json::array()));
        }
        mollie = create("mollie", {{"api_key", "test_x"}},
                        {{"bank_mollie_account_id", "12100"}, {"default_revenue_account_id", "80000"}}, true);
        confirm_into_memorial(mollie);
        ASSERT_EQ(ok("POST", "/api/v1/integrations/sync?id=" + mollie)["events_processed"], amounts.size());
    }
    std::string draft(const std::string& amount) const {
        return text("SELECT id FROM integration_events WHERE external_id = 'tr_" + amount + "'");
    }
    // The draft confirmed: its booking, or minus the status when refused.
    std::int64_t confirm(const std::string& draft_id) const {
        const auto r = call("POST", "/api/v1/integrations/drafts/confirm?id=" + draft_id, json::object());
        if (r.status != 200) return -r.status;
        return json::parse(r.body)["transaction_id"].get<std::int64_t>();
    }
    // "<status>:<booking>" of the draft.
    std::string draft_state(const std::string& draft_id) const {
        return text("SELECT match_status || ':' || IFNULL(transaction_id, '-') FROM integration_events WHERE id = '" +
                    draft_id + "'");
    }

    // The posted balance (debit less credit) of the account over this year, to the cent.
    std::string balance(const std::string& account) const {
        const json b = ok("GET", "/api/v1/ledger/balance?company_id=default&id=" + account + "&fiscal_year=" + y);
        const auto value = vorandel::Decimal::parse(b.value("balance", "?"));
        if (!value) return "unreadable: " + b.dump();
        return value->rescale(2)->to_string();
    }
    bool posted(std::int64_t booking) const {
        return count("SELECT is_posted FROM transactions WHERE id = " + std::to_string(booking)) == 1;
    }

    // The storno of the booking: its number, or minus the status when refused.
    std::int64_t reverse(std::int64_t booking) const {
        const auto r = call("POST", "/api/v1/transactions/reverse", {{"id", booking}});
        if (r.status != 200) return -r.status;
        return json::parse(r.body)["reversal_id"].get<std::int64_t>();
    }
    HttpResult remove(std::int64_t booking) const {
        return call("DELETE", "/api/v1/transactions/delete?id=" + std::to_string(booking));
    }
    // The booking as read, its description changed, sent back.
    HttpResult change(std::int64_t booking, const std::string& description) const {
        json t = ok("GET", "/api/v1/transactions/get?company_id=default&id=" + std::to_string(booking));
        t["description"] = description;
        return call("PUT", "/api/v1/transactions/update", t);
    }
    // The approver's decision on the booking's one pending request.
    HttpResult decide(std::int64_t booking, const std::string& decision) const {
        const std::string request = text("SELECT id FROM approval_requests WHERE transaction_id = " +
                                         std::to_string(booking) + " AND status = 'pending'");
        return server.client().request("POST", "/api/v1/approvals/decide",
                                       json{{"id", request}, {"decision", decision}}.dump(),
                                       vorandel::test_support::session_headers(approver));
    }
};

// An account's posted balance before a decision and after it.
struct Figure {
    std::string account;
    std::string before;
    std::string after;
};

}  // namespace

// Each record under a held storno of its booking, the booking made before the rule: a bank
// line of 6,100.00 booked on 11000; a good bought for 5,200.00 and sold for 6,500.00 (the
// margin of 1,300.00 owes 225.62 on 15030, the sale takes the 5,200.00 off 30000); a payment
// of 7,200.00 confirmed onto 12100. Each storno debits 5,000.00 or more and waits. While it
// waits the record stays with its booking and a second storno is refused; deleted, or
// rejected, it leaves everything as it stood and the booking may be reversed again; the
// storno approved moves the record once (the line in the inbox, the good in stock, the
// payment in review) and the books follow. A rejected storno deleted afterwards brings
// nothing back, as the approved one stands.
TEST(HeldWrites, AHeldStornoMovesNothingUntilItsApprovalAndARejectedOneIsNoReversal) {
    Office f;
    const std::int64_t line = f.stage("6100.00", "01-05", "Order-6100");
    const std::int64_t banked = f.book_line(line);
    ASSERT_GT(banked, 0);
    const std::string good = f.buy("Kast", "5200.00");
    const std::int64_t sold = f.sell(good, "6500.00");
    ASSERT_GT(sold, 0);
    f.sync_payments({"7200.00"});
    const std::string payment = f.draft("7200.00");
    const std::int64_t paid = f.confirm(payment);
    ASSERT_GT(paid, 0);
    f.hold_large_debits();

    struct Record {
        const char* name;
        std::int64_t booking;
        std::function<std::string()> state;
        std::string with_booking;
        std::string gone;
        std::vector<Figure> figures;
    };
    const Record records[] = {
        {"bank line", banked, [&] { return f.line_state(line); }, "booked:" + std::to_string(banked), "unbooked:-",
         {{"11000", "6100.00", "0.00"}}},
        {"margin good", sold, [&] { return f.good_state(good); }, "sold:" + std::to_string(sold), "in_stock:-",
         {{"15030", "-225.62", "0.00"}, {"30000", "0.00", "5200.00"}}},
        {"payment", paid, [&] { return f.draft_state(payment); }, "confirmed:" + std::to_string(paid),
         "pending_review:-", {{"12100", "7200.00", "0.00"}}},
    };
    for (const auto& r : records) {
        SCOPED_TRACE(r.name);
        const auto as_it_stood = [&](const char* step) {
            SCOPED_TRACE(step);
            EXPECT_EQ(r.state(), r.with_booking);
            for (const auto& fig : r.figures) EXPECT_EQ(f.balance(fig.account), fig.before) << fig.account;
        };
        as_it_stood("before");

        const std::int64_t deleted = f.reverse(r.booking);
        ASSERT_GT(deleted, 0);
        EXPECT_FALSE(f.posted(deleted));
        as_it_stood("held");
        EXPECT_EQ(f.reverse(r.booking), -400);
        EXPECT_EQ(error_key(f.call("POST", "/api/v1/transactions/reverse", {{"id", r.booking}})),
                  "error.already_reversed");
        ASSERT_EQ(f.remove(deleted).status, 200);
        as_it_stood("held storno deleted");

        const std::int64_t rejected = f.reverse(r.booking);
        ASSERT_GT(rejected, 0);
        as_it_stood("held again");
        const auto no = f.decide(rejected, "reject");
        ASSERT_EQ(no.status, 200) << no.body;
        EXPECT_EQ(json::parse(no.body)["status"], "rejected");
        as_it_stood("rejected");
        EXPECT_FALSE(f.posted(rejected));

        const std::int64_t approved = f.reverse(r.booking);
        ASSERT_GT(approved, 0) << "a rejected storno is no reversal";
        as_it_stood("held a third time");
        const auto yes = f.decide(approved, "approve");
        ASSERT_EQ(yes.status, 200) << yes.body;
        EXPECT_TRUE(f.posted(approved));
        EXPECT_EQ(r.state(), r.gone);
        for (const auto& fig : r.figures) EXPECT_EQ(f.balance(fig.account), fig.after) << fig.account;
        EXPECT_EQ(f.reverse(r.booking), -400);

        ASSERT_EQ(f.remove(rejected).status, 200);
        EXPECT_EQ(r.state(), r.gone);
        for (const auto& fig : r.figures) EXPECT_EQ(f.balance(fig.account), fig.after) << fig.account;
    }
    // Moved once each: the line waits alone in the inbox, the sale is kept once among the
    // reversed sales, the payment waits once.
    EXPECT_EQ(f.ok("GET", "/api/v1/bank/staging/count?company_id=default")["count"], 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM margin_reversed_sales WHERE good_id = '" + good + "'"), 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM integration_events WHERE match_status = 'pending_review'"), 1);
}

// A held storno of a good's purchase waits while the good is sold meanwhile (the sale of
// 6,500.00 held too): approving the storno is refused as the storno itself would be (409
// naming the good and its purchase), the request still waits and the good stays sold.
TEST(HeldWrites, AnApprovalIsRefusedWhereAStornoWouldBe) {
    Office f;
    const std::string good = f.buy("Kast", "5200.00");
    const std::int64_t bought = f.count("SELECT purchase_transaction_id FROM margin_goods");
    ASSERT_GT(bought, 0);
    f.hold_large_debits();
    const std::int64_t storno = f.reverse(bought);
    ASSERT_GT(storno, 0);
    EXPECT_EQ(f.good_state(good), "in_stock:-");
    const std::int64_t sold = f.sell(good, "6500.00");
    ASSERT_GT(sold, 0);

    const auto refused = f.decide(storno, "approve");
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(error_key(refused), "error.transaction.margin_good");
    EXPECT_EQ(json::parse(refused.body)["error_params"],
              (json{{"id", std::to_string(bought)}, {"good_id", good}, {"booking", "purchase"}}));
    EXPECT_FALSE(f.posted(storno));
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM approval_requests WHERE transaction_id = " + std::to_string(storno) +
                      " AND status = 'pending'"),
              1);
    EXPECT_EQ(f.good_state(good), "sold:" + std::to_string(sold));
    EXPECT_EQ(f.balance("30000"), "5200.00");
}

// A booking of a staged line of 5,800.00, posted before the rule, changed in its text only:
// the change waits for a decision, the line stays booked to it and 11000 leaves it out.
// Rejected, the booking does not stand: the line is back in the inbox. Booked once more
// from there and approved, 11000 holds 5,800.00 as the statement does, and the rejected
// booking, changed again, is refused naming the line and the booking that holds it now. A
// booking that is not posted, waiting or rejected, is not reversed: nothing of it is in the
// books to take out.
TEST(HeldWrites, AHeldUpdateRejectedGivesTheLineBackToTheInbox) {
    Office f;
    const std::int64_t line = f.stage("5800.00", "01-05", "Order-5800");
    const std::int64_t first = f.book_line(line);
    ASSERT_GT(first, 0);
    EXPECT_EQ(f.balance("11000"), "5800.00");
    f.hold_large_debits();

    const auto held = f.change(first, "Order 5800 (tekst)");
    ASSERT_EQ(held.status, 200) << held.body;
    EXPECT_EQ(json::parse(held.body)["approval"]["hard_locked"], true);
    EXPECT_EQ(f.line_state(line), "booked:" + std::to_string(first));
    EXPECT_EQ(f.balance("11000"), "0.00");
    const auto not_posted = [&] {
        const auto r = f.call("POST", "/api/v1/transactions/reverse", {{"id", first}});
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(error_key(r), "error.cannot_reverse_unposted");
    };
    not_posted();

    ASSERT_EQ(f.decide(first, "reject").status, 200);
    EXPECT_FALSE(f.posted(first));
    EXPECT_EQ(f.line_state(line), "unbooked:-");
    EXPECT_EQ(f.ok("GET", "/api/v1/bank/staging/count?company_id=default")["count"], 1);
    EXPECT_EQ(f.balance("11000"), "0.00");
    not_posted();
    EXPECT_EQ(f.line_state(line), "unbooked:-");

    const std::int64_t again = f.book_line(line);
    ASSERT_GT(again, first);
    EXPECT_EQ(f.line_state(line), "booked:" + std::to_string(again));
    ASSERT_EQ(f.decide(again, "approve").status, 200);
    EXPECT_EQ(f.balance("11000"), "5800.00");
    EXPECT_EQ(f.ok("GET", "/api/v1/bank/staging/count?company_id=default")["count"], 0);

    const auto refused = f.change(first, "Order 5800 (nog eens)");
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(error_key(refused), "error.transaction.taken_meanwhile");
    EXPECT_EQ(json::parse(refused.body)["error_params"],
              (json{{"id", std::to_string(first)}, {"line_id", std::to_string(line)}, {"booking", std::to_string(again)}}));
    EXPECT_FALSE(f.posted(first));
    EXPECT_EQ(f.line_state(line), "booked:" + std::to_string(again));
    EXPECT_EQ(f.balance("11000"), "5800.00");
}

// Each record booked after the rule, so that its booking waits: a bank line of 5,500.00, a
// good bought for 5,200.00 (before the rule) and sold for 6,500.00, a payment of 7,200.00.
// While it waits the record is reserved to it and the books leave it out. Rejected, the
// booking does not stand and the record goes back; booked by another booking (held too)
// meanwhile, a change of the rejected one is refused naming the record and that booking.
// That other booking rejected as well, the change brings the record back to the first,
// which waits again and, approved, stands with it; the other, changed, is refused in turn.
TEST(HeldWrites, ABookingADecisionLeftUnpostedTakesItsRecordBackWhenChangedUnlessTakenMeanwhile) {
    Office f;
    const std::int64_t line = f.stage("5500.00", "01-05", "Order-5500");
    const std::string good = f.buy("Kast", "5200.00");
    f.sync_payments({"7200.00"});
    const std::string payment = f.draft("7200.00");
    f.hold_large_debits();

    struct Record {
        const char* name;
        std::function<std::int64_t()> take;  // books the record: the booking
        std::function<std::string()> state;
        const char* away;  // the record's state once its booking does not stand
        std::string param;
        std::string id;
        std::vector<Figure> figures;  // while its booking is not posted, and once it is
    };
    const Record records[] = {
        {"bank line", [&] { return f.book_line(line); }, [&] { return f.line_state(line); }, "unbooked:-", "line_id",
         std::to_string(line), {{"11000", "0.00", "5500.00"}}},
        {"margin good", [&] { return f.sell(good, "6500.00"); }, [&] { return f.good_state(good); }, "in_stock:-",
         "good_id", good, {{"15030", "0.00", "-225.62"}, {"30000", "5200.00", "0.00"}}},
        {"payment", [&] { return f.confirm(payment); }, [&] { return f.draft_state(payment); }, "pending_review:-",
         "draft_id", payment, {{"12100", "0.00", "7200.00"}}},
    };
    // "<status>:<booking>" of a record booked by `booking`, its status as its first booking
    // gave it.
    const auto status_of = [](const std::string& prefix, std::int64_t booking) {
        return prefix + std::to_string(booking);
    };
    for (const auto& r : records) {
        SCOPED_TRACE(r.name);
        const auto unposted_figures = [&](const char* step) {
            SCOPED_TRACE(step);
            for (const auto& fig : r.figures) EXPECT_EQ(f.balance(fig.account), fig.before) << fig.account;
        };
        const std::int64_t first = r.take();
        ASSERT_GT(first, 0);
        EXPECT_FALSE(f.posted(first));
        const std::string state_of_first = r.state();
        EXPECT_TRUE(state_of_first.ends_with(":" + std::to_string(first))) << state_of_first;
        const std::string prefix = state_of_first.substr(0, state_of_first.find(':') + 1);
        unposted_figures("held");

        ASSERT_EQ(f.decide(first, "reject").status, 200);
        EXPECT_EQ(r.state(), r.away);
        unposted_figures("rejected");

        const std::int64_t other = r.take();
        ASSERT_GT(other, first);
        EXPECT_EQ(r.state(), status_of(prefix, other));
        const json taken{{"id", std::to_string(first)}, {r.param, r.id}, {"booking", std::to_string(other)}};
        const auto refused = f.change(first, "gecorrigeerd");
        EXPECT_EQ(refused.status, 409) << refused.body;
        EXPECT_EQ(error_key(refused), "error.transaction.taken_meanwhile");
        EXPECT_EQ(json::parse(refused.body)["error_params"], taken);
        EXPECT_EQ(r.state(), status_of(prefix, other));

        ASSERT_EQ(f.decide(other, "reject").status, 200);
        EXPECT_EQ(r.state(), r.away);
        const auto changed = f.change(first, "gecorrigeerd");
        ASSERT_EQ(changed.status, 200) << changed.body;
        EXPECT_EQ(json::parse(changed.body)["approval"]["hard_locked"], true);
        EXPECT_EQ(r.state(), status_of(prefix, first));
        unposted_figures("changed, held again");

        ASSERT_EQ(f.decide(first, "approve").status, 200);
        EXPECT_TRUE(f.posted(first));
        EXPECT_EQ(r.state(), status_of(prefix, first));
        for (const auto& fig : r.figures) EXPECT_EQ(f.balance(fig.account), fig.after) << fig.account;

        const auto turn = f.change(other, "gecorrigeerd");
        EXPECT_EQ(turn.status, 409) << turn.body;
        EXPECT_EQ(json::parse(turn.body)["error_params"],
                  (json{{"id", std::to_string(other)}, {r.param, r.id}, {"booking", std::to_string(first)}}));
        EXPECT_FALSE(f.posted(other));
        EXPECT_EQ(r.state(), status_of(prefix, first));
    }
}
