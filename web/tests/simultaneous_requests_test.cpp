// Requests sent at the same moment (each on its own connection, released together) are
// answered as the same requests one after another: a manual booking double-clicked is
// booked once, a reversal racing an edit or a delete of its booking never leaves a storno
// that does not cancel the booking, and copies made in one second each get an id.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "test_server.hpp"

using namespace vorandel::test_support;
using nlohmann::json;

namespace {

using Headers = std::multimap<std::string, std::string>;

// With exceptions switched off, a body that is not JSON parses to a discarded value. Reading a key
// from that throws a type error, so callers check the status first and print the raw body when it
// differs.
json body_of(const HttpResult& r) { return json::parse(r.body, nullptr, false); }

// Runs every call on a thread of its own, all released at once; the results in call order.
std::vector<HttpResult> at_once(const std::vector<std::function<HttpResult()>>& calls) {
    // Sized before any thread starts: each thread writes only its own slot, so no lock is needed
    // and the vector never reallocates under a writer.
    std::vector<HttpResult> results(calls.size());
    // The count must equal the number of threads. With fewer arrivals every thread would wait for
    // ever; with an empty list the count is 0, no thread starts and the result is empty.
    std::latch start(static_cast<std::ptrdiff_t>(calls.size()));
    std::vector<std::thread> threads;
    threads.reserve(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference, which holds because the joins below come before these locals go
        // away. A call must not throw: an exception leaving a thread function ends the process.
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            results[i] = calls[i]();
        });
    }
    // Joining also makes the threads' writes visible here, so the results can be read without
    // further synchronisation.
    for (auto& t : threads) t.join();
    return results;
}

// Builds a balanced booking: the same amount as debit on 4000 and as credit on 1600. The period
// stays 5 and the year 2024 whatever date is passed, so a date outside May 2024 would no longer
// agree with them. Amounts are strings, so "80.00" keeps its two decimals.
json entry(const std::string& amount, const std::string& date = "2024-05-10") {
    auto line = [&](int nr, const char* account, const char* side) {
        return json{{"line_nr", nr},          {"account_id", account}, {"effective_date", date},
                    {"description", "regel"}, {"amount", amount},      {"debit_credit", side}};
    };
    return {{"company_id", "default"}, {"id", 0},             {"journal_id", "MEMO"},
            {"description", "Huur"},   {"period_number", 5},  {"fiscal_year", 2024},
            {"date", date},            {"lines", {line(1, "4000", "Debit"), line(2, "1600", "Credit")}}};
}

// Member order matters: the database path comes from the running server, and the session is
// created in that database. Each test makes its own Books and reaches the server through call()
// and the stored rows through scalar() and text().
struct Books {
    TestServer server;
    std::filesystem::path db = server.db_file();
    Headers auth = session_headers(create_user_with_session(db, "boss"));

    Books() {
        db_exec(db, "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('default', 'MEMO', "
                    "'memoriaal', 'Memorial')");
        // entry() books on 4000 and 1600; 4100 is there as the target of the bulk move of
        // accounts.
        for (const char* account : {"1600", "4000", "4100"}) {
            db_exec(db, std::string("INSERT INTO ledger_accounts (company_id, id, description, account_type) "
                                    "VALUES ('default', '") + account + "', 'rekening', 'Balance')");
        }
    }
    // Nothing is sent until the returned function is invoked, which is why single requests end in
    // an extra (). The function owns its strings and can be copied for several threads, but it
    // holds a pointer to this Books and must not outlive it.
    std::function<HttpResult()> call(std::string method, std::string path, std::string body = {}) const {
        return [this, method = std::move(method), path = std::move(path), body = std::move(body)] {
            return server.client().request(method, path, body, auth);
        };
    }
    std::int64_t scalar(const std::string& sql) const { return db_scalar(db, sql); }
    std::string text(const std::string& sql) const { return db_text(db, sql); }

    // Uses force so that an amount booked before is not answered with a duplicate warning: the
    // race test books 100.00 to 105.00 twice. The check is an EXPECT because a fatal gtest
    // assertion needs a void function; a reply without an id gives 0.
    std::int64_t book(const std::string& amount) const {
        auto r = call("POST", "/api/v1/journals/book?force=true", entry(amount).dump())();
        EXPECT_EQ(r.status, 200) << r.body;
        return body_of(r).value("id", std::int64_t{0});
    }
    // The booking's lines, one text per line (number, account, amount, side).
    std::string lines_of(std::int64_t id) const {
        // The inner query sorts first so that the lines are joined in line order. A booking of
        // 80.00 reads "1 4000 80.00 Debit|2 1600 80.00 Credit", which lets tests compare whole
        // bookings or search for an amount between spaces.
        return text("SELECT group_concat(line_nr || ' ' || account_id || ' ' || amount || ' ' || debit_credit, '|') "
                    "FROM (SELECT * FROM transaction_lines WHERE company_id = 'default' AND transaction_id = " +
                    std::to_string(id) + " ORDER BY line_nr)");
    }
    // The storno of `id`, 0 when none stands.
    std::int64_t storno_of(std::int64_t id) const {
        return scalar("SELECT COALESCE(MAX(id), 0) FROM transactions WHERE company_id = 'default' AND reverses_id = " +
                      std::to_string(id));
    }
    // Each line of the booking is met by a line of the storno on the same account with the
    // same amount on the other side, and the storno has no other line: together they leave
    // every account at zero.
    void expect_cancelled(std::int64_t id, std::int64_t storno) const {
        const std::string b = std::to_string(id);
        const std::string s = std::to_string(storno);
        // Without this check a booking with no lines would pass the two checks below, as zero
        // equals zero and no line lacks a partner.
        EXPECT_GT(scalar("SELECT COUNT(*) FROM transaction_lines WHERE transaction_id = " + b), 0);
        // Equal counts rule out an extra line in the storno, which the next query cannot see
        // because it starts from the booking's lines.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM transaction_lines WHERE transaction_id = " + b),
                  scalar("SELECT COUNT(*) FROM transaction_lines WHERE transaction_id = " + s));
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM transaction_lines b WHERE b.transaction_id = " + b +
                         " AND NOT EXISTS (SELECT 1 FROM transaction_lines s WHERE s.transaction_id = " + s +
                         " AND s.line_nr = b.line_nr AND s.account_id = b.account_id AND s.amount = b.amount "
                         "AND s.debit_credit <> b.debit_credit)"),
                  0)
            << lines_of(id) << " against " << lines_of(storno);
    }
    // A refusal counts only with all three: status 409, the key for a reversed booking, and a
    // message telling the user to book a correction. The defaults turn a missing key into a failed
    // check instead of an exception.
    void expect_refused_as_reversed(const HttpResult& r) const {
        EXPECT_EQ(r.status, 409) << r.body;
        const json body = body_of(r);
        EXPECT_EQ(body.value("error_key", ""), "error.transaction.reversed") << r.body;
        EXPECT_NE(body.value("error", "").find("boek een correctie"), std::string::npos) << r.body;
    }
    // The books balance and the audit chain holds.
    void expect_sound() const {
        // The ASSERTs here leave only this function: after a failed integrity call the audit chain
        // is not checked, while the calling test goes on.
        auto integrity = call("POST", "/api/v1/integrity/check-now?company_id=default")();
        ASSERT_EQ(integrity.status, 200) << integrity.body;
        EXPECT_EQ(body_of(integrity)["balanced"], true) << integrity.body;
        auto audit = call("GET", "/api/v1/audit/verify")();
        ASSERT_EQ(audit.status, 200) << audit.body;
        EXPECT_EQ(body_of(audit)["ok"], true) << audit.body;
    }
};

// Round 0 gives "100.00" and round 7 "107.00". The two decimals matter, because the tests look up
// stored amounts by equal text.
std::string amount_of_round(int round) { return std::to_string(100 + round) + ".00"; }

// Only the id and the amount differ from what entry() books; accounts, sides and date stay the
// same, so an accepted edit shows up as a changed amount.
std::string update_body(std::int64_t id, const std::string& amount) {
    json body = entry(amount);
    body["id"] = id;
    return body.dump();
}

TEST(SimultaneousRequests, TheSameManualBookingAtOnceIsBookedOnceAndTheRestWarned) {
    Books books;
    // Counts on across both sender counts, so the eight rounds use 100.00 to 107.00 once each. A
    // repeated amount would meet the booking of an earlier round, and then no request of the new
    // round would be the first.
    int round = 0;
    for (const std::size_t senders : {2u, 10u}) {
        for (int r = 0; r < 4; ++r, ++round) {
            const std::string amount = amount_of_round(round);
            // Copies of one function, so every sender posts exactly the same body, without force.
            const std::vector<std::function<HttpResult()>> calls(
                senders, books.call("POST", "/api/v1/journals/book", entry(amount).dump()));
            const auto replies = at_once(calls);
            std::int64_t created = 0;
            std::vector<json> warned;
            for (const auto& reply : replies) {
                ASSERT_EQ(reply.status, 200) << reply.body;
                const json body = body_of(reply);
                if (body["status"] == "created") {
                    ++created;
                    continue;
                }
                EXPECT_EQ(body["status"], "duplicate_warning") << reply.body;
                warned.push_back(body);
            }
            ASSERT_EQ(created, 1) << senders << " senders, round " << round;
            // MIN picks the stored booking's id. The check after it counts distinct ids because
            // each booking has two lines with this amount, so a plain row count would give 2.
            const std::int64_t stored = books.scalar(
                "SELECT MIN(transaction_id) FROM transaction_lines WHERE amount = '" + amount + "'");
            EXPECT_EQ(books.scalar("SELECT COUNT(DISTINCT transaction_id) FROM transaction_lines WHERE amount = '" +
                                   amount + "'"),
                      1);
            for (const auto& w : warned) {
                // Fatal, because the next lines index the first candidate. Each warning must name
                // the one booking that was stored, so a loser has to see the winner's row and not
                // merely be turned away.
                ASSERT_EQ(w["candidates"].size(), 1u) << w.dump();
                EXPECT_EQ(w["candidates"][0]["id"], stored);
                EXPECT_EQ(w["candidates"][0]["amount"], amount);
            }
        }
    }

    // Confirmed with force, every request books, also all at once.
    const std::string amount = amount_of_round(round);
    // The round counter stands at 8 here, so these four requests share the unused amount 108.00
    // and the count below sees only their bookings.
    const auto forced = at_once(std::vector<std::function<HttpResult()>>(
        4, books.call("POST", "/api/v1/journals/book?force=true", entry(amount).dump())));
    for (const auto& reply : forced) {
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(body_of(reply)["status"], "created") << reply.body;
    }
    EXPECT_EQ(books.scalar("SELECT COUNT(DISTINCT transaction_id) FROM transaction_lines WHERE amount = '" + amount +
                           "'"),
              4);
    books.expect_sound();
}

// Runs one request after another, without threads, and so fixes the rules whose outcome the race
// test accepts in either order.
TEST(SimultaneousRequests, AReversedBookingAndItsStornoChangeOnlyByANewBooking) {
    Books books;
    const std::int64_t id = books.book("80.00");
    auto reversed = books.call("POST", "/api/v1/transactions/reverse", json{{"id", id}}.dump())();
    ASSERT_EQ(reversed.status, 200) << reversed.body;
    const std::int64_t storno = body_of(reversed)["reversal_id"];
    // Snapshots taken before the refused requests; comparing them afterwards shows that a refusal
    // also left no partial change.
    const std::string booking_lines = books.lines_of(id);
    const std::string storno_lines = books.lines_of(storno);

    // Editing either, or deleting the reversed booking while its storno stands: refused,
    // nothing changed.
    for (const auto& refused : {books.call("PUT", "/api/v1/transactions/update", update_body(id, "250.00"))(),
                                books.call("PUT", "/api/v1/transactions/update", update_body(storno, "250.00"))(),
                                books.call("DELETE", "/api/v1/transactions/delete?id=" + std::to_string(id))(),
                                books.call("POST", "/api/v1/bulk-edit/apply",
                                           json{{"filter", {{"account_id", "4000"}}},
                                                {"action", {{"type", "move_account"}, {"new_account_id", "4100"}}}}
                                               .dump())()}) {
        books.expect_refused_as_reversed(refused);
    }
    auto bulk = books.call("POST", "/api/v1/transactions/bulk",
                           json{{"action", "delete"}, {"ids", {id}}, {"company_id", "default"}}.dump())();
    ASSERT_EQ(bulk.status, 200) << bulk.body;
    // The bulk delete answers 200 and reports refusals per id. For id 7 the list must be
    // [{"id":7,"error":"error.transaction.reversed"}]; both sides are compared as parsed JSON, so
    // key order and spacing do not matter.
    EXPECT_EQ(body_of(bulk)["failed"], json::parse(R"([{"id":)" + std::to_string(id) +
                                                   R"(,"error":"error.transaction.reversed"}])"));
    EXPECT_EQ(books.lines_of(id), booking_lines);
    EXPECT_EQ(books.lines_of(storno), storno_lines);
    books.expect_cancelled(id, storno);

    // Deleting the storno makes the booking unreversed: it can be edited, deleted or
    // reversed again.
    auto storno_gone = books.call("DELETE", "/api/v1/transactions/delete?id=" + std::to_string(storno))();
    ASSERT_EQ(storno_gone.status, 200) << storno_gone.body;
    EXPECT_EQ(books.storno_of(id), 0);
    auto edited = books.call("PUT", "/api/v1/transactions/update", update_body(id, "250.00"))();
    ASSERT_EQ(edited.status, 200) << edited.body;
    // The booking now stands at 250.00, so the new storno must mirror that amount and not the
    // first 80.00. Its id is looked up afresh below, since the earlier storno is gone.
    auto again = books.call("POST", "/api/v1/transactions/reverse", json{{"id", id}}.dump())();
    ASSERT_EQ(again.status, 200) << again.body;
    books.expect_cancelled(id, books.storno_of(id));
    books.expect_sound();
}

// Either request may win a round, so the checks branch on the replies. What must hold in both
// branches is that a standing storno mirrors its booking as it is now.
TEST(SimultaneousRequests, AReversalRacingAnEditOrADeleteLeavesNoStornoThatMissesItsBooking) {
    Books books;
    for (int round = 0; round < 6; ++round) {
        const std::string amount = amount_of_round(round);
        const std::int64_t id = books.book(amount);
        const auto replies =
            at_once({books.call("POST", "/api/v1/transactions/reverse", json{{"id", id}}.dump()),
                     books.call("PUT", "/api/v1/transactions/update", update_body(id, "250.00"))});
        const HttpResult& reverse = replies[0];
        const HttpResult& update = replies[1];
        // The reversal always lands: before the edit (which is refused) or after it (and
        // reverses the booking as edited).
        ASSERT_EQ(reverse.status, 200) << reverse.body;
        const std::int64_t storno = books.storno_of(id);
        // The id in the reply must be the stored storno; if none was stored, storno_of() gives 0
        // and the round stops here.
        ASSERT_EQ(body_of(reverse)["reversal_id"], storno);
        // An accepted edit must have come before the reversal, so the lines hold 250.00 and the
        // storno has to match that. A refused edit must leave the round's own amount. The spaces
        // in the search keep 1250.00 from counting as 250.00.
        if (update.status == 200) {
            EXPECT_NE(books.lines_of(id).find(" 250.00 "), std::string::npos) << books.lines_of(id);
        } else {
            books.expect_refused_as_reversed(update);
            EXPECT_NE(books.lines_of(id).find(" " + amount + " "), std::string::npos) << books.lines_of(id);
        }
        books.expect_cancelled(id, storno);
    }
    for (int round = 0; round < 6; ++round) {
        const std::int64_t id = books.book(amount_of_round(round));
        const auto replies =
            at_once({books.call("POST", "/api/v1/transactions/reverse", json{{"id", id}}.dump()),
                     books.call("DELETE", "/api/v1/transactions/delete?id=" + std::to_string(id))});
        const HttpResult& reverse = replies[0];
        const HttpResult& removal = replies[1];
        if (removal.status == 200) {
            // Deleted first: nothing is left to reverse.
            EXPECT_EQ(reverse.status, 404) << reverse.body;
            // Looks for the booking and for any storno pointing at it, so a reversal that answered
            // 404 but still wrote its row would be caught.
            EXPECT_EQ(books.scalar("SELECT COUNT(*) FROM transactions WHERE id = " + std::to_string(id) +
                                   " OR reverses_id = " + std::to_string(id)),
                      0);
        } else {
            ASSERT_EQ(reverse.status, 200) << reverse.body;
            books.expect_refused_as_reversed(removal);
            books.expect_cancelled(id, books.storno_of(id));
        }
    }
    // Every storno that stands reverses a booking that stands.
    EXPECT_EQ(books.scalar("SELECT COUNT(*) FROM transactions s WHERE s.reverses_id IS NOT NULL AND NOT EXISTS "
                           "(SELECT 1 FROM transactions b WHERE b.company_id = s.company_id AND b.id = s.reverses_id)"),
              0);
    books.expect_sound();
}

TEST(SimultaneousRequests, CopiesMadeInOneSecondEachGetAnId) {
    Books books;
    // Two users each make a scenario of the same company at the same moment: both are made.
    const auto made = at_once({books.call("POST", "/api/v1/scenarios", json{{"label", "Plan A"}}.dump()),
                               books.call("POST", "/api/v1/scenarios", json{{"label", "Plan B"}}.dump())});
    for (const auto& r : made) ASSERT_EQ(r.status, 200) << r.body;
    // Different ids alone would not prove that both copies were stored, so the query below also
    // counts the two labels.
    EXPECT_NE(body_of(made[0])["scenario_id"], body_of(made[1])["scenario_id"]);
    EXPECT_EQ(books.scalar("SELECT COUNT(*) FROM companies WHERE parent_company_id = 'default' AND is_scenario = 1 "
                           "AND scenario_label IN ('Plan A', 'Plan B')"),
              2);

    // A restore of one backup as a scenario, double-clicked: one scenario and a clear refusal.
    auto backup = books.call("POST", "/api/v1/settings/backup-now", "{}")();
    ASSERT_EQ(backup.status, 200) << backup.body;
    // Keeps only the last part of the reported path, as the restore request and the scenario's
    // label below both use the bare file name.
    const std::string file = std::filesystem::path(body_of(backup)["file"].get<std::string>()).filename();
    const std::string restore = json{{"filename", file}, {"source_company_id", "default"}}.dump();
    const auto restored = at_once({books.call("POST", "/api/v1/settings/backup/restore-as-scenario", restore),
                                   books.call("POST", "/api/v1/settings/backup/restore-as-scenario", restore)});
    const auto ok = std::count_if(restored.begin(), restored.end(), [](const auto& r) { return r.status == 200; });
    ASSERT_EQ(ok, 1) << restored[0].body << " / " << restored[1].body;
    // Either request may win, so the replies are sorted out by status. The ASSERT above makes sure
    // that exactly one is 200; otherwise these two names could point at the wrong replies.
    const HttpResult& refused = restored[0].status == 200 ? restored[1] : restored[0];
    const HttpResult& created = restored[0].status == 200 ? restored[0] : restored[1];
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(body_of(refused)["error_key"], "error.already_exists") << refused.body;
    // The refusal names the scenario that the other request made, so the loser learns which id
    // already exists.
    EXPECT_EQ(body_of(refused)["error_params"]["id"], body_of(created)["scenario_id"]) << refused.body;
    // The label is "Backup " followed by the file name. Counting 1 shows that the refused request
    // left no second scenario behind.
    EXPECT_EQ(books.scalar("SELECT COUNT(*) FROM companies WHERE parent_company_id = 'default' AND is_scenario = 1 "
                           "AND scenario_label = 'Backup " + file + "'"),
              1);
}

}  // namespace
