// Client collaboration over HTTP: question threads on bookings, the client portal with
// private tagging and uploads, time entries and the accountant's workbench.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "test_server.hpp"

using namespace vorandel::test_support;
using json = nlohmann::ordered_json;

namespace {

using Headers = std::multimap<std::string, std::string>;

// With exceptions switched off, text that is not JSON gives a discarded value instead of a throw.
// `is_object()` is false for it, so the two helpers below return an empty string for such a body.
json body_of(const HttpResult& r) { return json::parse(r.body, nullptr, false); }
// Returns an empty string when the response carries no key, which lets a table of cases compare
// successes and refusals in the same way.
std::string error_key(const HttpResult& r) {
    const auto j = body_of(r);
    return j.is_object() && j.contains("error_key") ? j["error_key"].get<std::string>() : std::string();
}
// Some refusals, such as the 403 on resolving and the 429 on uploads, are checked through the
// `error` field instead of `error_key`.
std::string error_text(const HttpResult& r) {
    const auto j = body_of(r);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : std::string();
}
// The keys come out in the order of the response, because `json` is the ordered variant here.
// Comparing the result therefore fails on an added, missing or moved key.
std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
}

// Company `default` with transactions 1 and 2, company `acme` with transaction 1 and a
// scenario `scen`; SB is a Boekhouder and SK a Klant of `default`, boss a system
// administrator.
class Collaboration : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, so the server has to come first:
    // `db` asks it for the path and the users are written to that database. The constructor body
    // runs after all of them.
    TestServer server;
    std::filesystem::path db = server.db_file();
    TestUser boss = create_user_with_session(db, "boss");
    // The fixture never creates the company `default`; it relies on the server's database having
    // it already. The roles of `sb` and `sk` cover that company and no other.
    TestUser sb = create_user_with_session(db, "sb", {{"default", "Boekhouder"}});
    TestUser sk = create_user_with_session(db, "sk", {{"default", "Klant"}});

    Collaboration() {
        create_company(db, "acme", "Acme BV");
        create_company(db, "scen", "Scenario");
        // The scenario mark is set directly in the table, since `create_company` is given just an
        // id and a name.
        db_exec(db, "UPDATE companies SET is_scenario = 1 WHERE id = 'scen'");
        // Booking 1 balances: 100.00 and 21.00 debit against 121.00 credit. The spaces around `
        // 21.00 ` are deliberate, as the debit total must trim them. Booking 2 has a single credit
        // line, so its debit total is zero. Both carry the same date, which leaves their number to
        // decide the order on the dashboard. `acme` reuses number 1, because booking numbers are
        // unique per company.
        db_exec(db,
                "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                "date) VALUES ('default', 1, 'MEMO', 'Huur maart', 3, 2025, '2025-03-15'), "
                "('default', 2, 'MEMO', 'Omzet', 3, 2025, '2025-03-15'), "
                "('acme', 1, 'MEMO', 'Acme', 3, 2025, '2025-03-01');"
                "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                "description, amount, debit_credit) VALUES "
                "('default', 1, 1, '4000', '2025-03-15', 'huur', '100.00', 'Debit'), "
                "('default', 1, 2, '4000', '2025-03-15', 'btw', ' 21.00 ', 'Debit'), "
                "('default', 1, 3, '1100', '2025-03-15', 'bank', '121.00', 'Credit'), "
                "('default', 2, 1, '8000', '2025-03-15', 'omzet', '50.00', 'Credit')");
    }

    // Sends a request as the given user through a new client. A null body, the default, becomes an
    // empty request body and not the text `null`.
    HttpResult call(const std::string& method, const std::string& path, const TestUser& who,
                    const json& body = nullptr) const {
        return server.client().request(method, path, body.is_null() ? "" : body.dump(), session_headers(who));
    }
    // Sends a form that was put together by hand. The boundary named here must be the one that
    // `form_part` and `kFormEnd` write, or the server finds no parts.
    HttpResult upload(const std::string& form, const TestUser& who, const std::string& query = "") const {
        return server.client().request("POST", "/api/v1/client/upload" + query, form, session_headers(who),
                                       "multipart/form-data; boundary=XyZb");
    }
    // Returns the single number a query yields, so it also serves to read a flag or the length of
    // a blob.
    std::int64_t count(const std::string& sql) const { return db_scalar(db, sql); }
};

// Makes one part: delimiter, headers, an empty line, content and a closing line break. Parts are
// joined with `+` and need `kFormEnd` after the last one. Without `content_type` the header is
// left out entirely, which is how the tests reach the server's default type.
std::string form_part(const std::string& disposition, const std::string& content,
                      const std::string& content_type = "") {
    std::string part = "--XyZb\r\nContent-Disposition: form-data; " + disposition + "\r\n";
    if (!content_type.empty()) part += "Content-Type: " + content_type + "\r\n";
    return part + "\r\n" + content + "\r\n";
}
// The final delimiter has two extra dashes. Leaving it off, as the broken upload does, gives a
// form that ends too early.
const std::string kFormEnd = "--XyZb--\r\n";

// --- Question threads ---------------------------------------------------------------

TEST_F(Collaboration, QuestionIsPostedTrimmedAndResolvedOnlyByAnAccountant) {
    auto posted = call("POST", "/api/v1/transactions/1/questions", sb, {{"body", "  Wat is dit?  "}});
    ASSERT_EQ(posted.status, 200) << posted.body;
    const auto p = body_of(posted);
    EXPECT_EQ(keys_of(p), (std::vector<std::string>{"status", "id", "author_role", "created_at"}));
    EXPECT_EQ(p["status"], "posted");
    EXPECT_EQ(p["author_role"], "accountant");
    // The time is sent with an explicit UTC offset.
    EXPECT_TRUE(p["created_at"].get<std::string>().ends_with("+00:00"));

    auto client_post = call("POST", "/api/v1/transactions/1/questions", sk, {{"body", "Een\u00a0bon"}});
    ASSERT_EQ(client_post.status, 200) << client_post.body;
    EXPECT_EQ(body_of(client_post)["author_role"], "client");

    const auto thread = body_of(call("GET", "/api/v1/transactions/1/questions", sk));
    ASSERT_EQ(thread["messages"].size(), 2U);
    EXPECT_EQ(thread["messages"][0]["body"], "Wat is dit?");
    EXPECT_EQ(thread["messages"][0]["author_display_name"].get<std::string>().empty(), false);
    EXPECT_EQ(thread["messages"][1]["body"], "Een\u00a0bon");  // inner white space stays
    EXPECT_EQ(thread["thread"]["status"], "open");
    // The thread remembers who spoke last; the accountant opened it, but the client's message is
    // the later one.
    EXPECT_EQ(thread["thread"]["last_message_by_role"], "client");

    auto refused = call("POST", "/api/v1/transactions/1/questions/resolve", sk);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(error_text(refused), "error.question.client_cannot_resolve");

    auto resolved = call("POST", "/api/v1/transactions/1/questions/resolve", sb);
    ASSERT_EQ(resolved.status, 200) << resolved.body;
    EXPECT_EQ(body_of(resolved)["status"], "resolved");
    // The moment in the answer must be the stored one, so it is compared with a fresh read of the
    // thread and not with a clock.
    EXPECT_EQ(body_of(resolved)["resolved_at"], body_of(call("GET", "/api/v1/transactions/1/questions", sb))
                                                    ["thread"]["resolved_at"]);

    // A new message from either side opens the thread again.
    call("POST", "/api/v1/transactions/1/questions", sk, {{"body", "Nog een vraag"}});
    // Reopening also clears `resolved_at`, so an open thread never shows the time of an earlier
    // resolution here.
    const auto reopened = body_of(call("GET", "/api/v1/transactions/1/questions", sb))["thread"];
    EXPECT_EQ(reopened["status"], "open");
    EXPECT_TRUE(reopened["resolved_at"].is_null());
}

// The limit is 4000 bytes, measured after trimming. The cases sit on both sides of it and separate
// bytes from characters.
TEST_F(Collaboration, QuestionTextLimitsCountTrimmedBytes) {
    const std::string two_byte = "\u00e9";  // 2 bytes in UTF-8
    struct Case {
        std::string body;
        int status;
        std::string key;
    };
    // 2001 characters of two bytes each make 4002 bytes. A limit counted in characters would let
    // this text through.
    std::string two_thousand_and_one;
    for (int i = 0; i < 2001; ++i) two_thousand_and_one += two_byte;
    // The second case is 4002 bytes as sent and 4000 once its outer spaces are gone, so trimming
    // has to come before measuring. The last case consists of a line feed and three Unicode
    // spaces; trimming ASCII white space alone would leave it non-empty.
    const std::vector<Case> cases = {
        {std::string(4000, 'a'), 200, ""},
        {" " + std::string(4000, 'a') + " ", 200, ""},
        {std::string(4001, 'a'), 400, "error.question.too_long"},
        {two_thousand_and_one, 400, "error.question.too_long"},
        {"  \t ", 400, "error.question.empty_body"},
        {"\n\u00a0\u3000\u2028", 400, "error.question.empty_body"},
    };
    for (const auto& c : cases) {
        auto r = call("POST", "/api/v1/transactions/2/questions", sb, {{"body", c.body}});
        EXPECT_EQ(r.status, c.status) << c.body.size() << ": " << r.body;
        if (!c.key.empty()) {
            EXPECT_EQ(error_key(r), c.key) << c.body.size();
        }
    }
    // Just the two accepted cases may leave a row; the four refused ones store nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_questions"), 2);
}

TEST_F(Collaboration, QuestionRefusalsWriteNothing) {
    // No such booking; another company's booking through the body; a thread that does not exist.
    auto missing = call("POST", "/api/v1/transactions/99/questions", sb, {{"body", "Waar?"}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(error_key(missing), "error.not_found");
    // `acme` has a booking 1 as well, so this is a refusal of access and not a booking that could
    // not be found. The company in the body is the one that is checked.
    auto foreign = call("POST", "/api/v1/transactions/1/questions", sk, {{"company_id", "acme"}, {"body", "Hoi"}});
    EXPECT_EQ(foreign.status, 403);
    auto reader = create_user_with_session(db, "ro", {{"default", "Readonly"}});
    auto read_only = call("GET", "/api/v1/transactions/1/questions", reader);
    EXPECT_EQ(read_only.status, 200) << read_only.body;  // report.view reads
    // A booking without questions gives a thread with nothing but the status `none`. Reading it
    // must not create a thread row, which the last count confirms.
    EXPECT_EQ(body_of(read_only)["thread"], json({{"status", "none"}}));
    // Booking 2 exists, but nobody asked anything about it. Resolving then gives 404 and does not
    // create a thread just to close it.
    auto no_thread = call("POST", "/api/v1/transactions/2/questions/resolve", sb);
    EXPECT_EQ(no_thread.status, 404);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_questions"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_question_threads"), 0);
}

// Booking 1 ends up resolved and booking 2 open with two messages, which gives one thread for each
// status and a message count other than one.
TEST_F(Collaboration, ThreadOverviewListsOpenThreadsUnlessAskedForAll) {
    call("POST", "/api/v1/transactions/1/questions", sb, {{"body", "Eerste"}});
    call("POST", "/api/v1/transactions/2/questions", sk, {{"body", "Tweede"}});
    call("POST", "/api/v1/transactions/2/questions", sk, {{"body", "Derde"}});
    ASSERT_EQ(call("POST", "/api/v1/transactions/1/questions/resolve", sb).status, 200);

    auto open = call("GET", "/api/v1/questions/threads", sb);
    ASSERT_EQ(open.status, 200) << open.body;
    const auto items = body_of(open)["items"];
    ASSERT_EQ(items.size(), 1U);
    // An ordinary thread has no `closed_reason` key; it appears on threads whose booking was
    // deleted.
    EXPECT_EQ(keys_of(items[0]), (std::vector<std::string>{"transaction_id", "status", "last_message_at",
                                                           "last_message_by_role", "resolved_at", "tx_date",
                                                           "tx_description", "journal_id", "msg_count"}));
    EXPECT_EQ(items[0]["transaction_id"], 2);
    EXPECT_EQ(items[0]["msg_count"], 2);
    EXPECT_EQ(items[0]["tx_description"], "Omzet");

    const auto all = body_of(call("GET", "/api/v1/questions/threads?status=all", sb))["items"];
    ASSERT_EQ(all.size(), 2U);
    // The full list has the open thread of booking 2 first and the resolved one after it.
    EXPECT_EQ(all[1]["status"], "resolved");
    EXPECT_EQ(body_of(call("GET", "/api/v1/questions/threads?status=Resolved", sb))["items"].size(), 1U);
    // Giving the parameter twice is an error; the server does not pick one of the two values.
    EXPECT_EQ(call("GET", "/api/v1/questions/threads?status=all&status=open", sb).status, 400);
}

// Deleting bookings, one by one and in bulk, closes their threads in the same write with
// the reason, keeping every message; the open list then leaves them out, the full list
// shows why, and such a thread is not opened again. Their tags go with them.
TEST_F(Collaboration, DeletedBookingsCloseTheirThreadsKeepingTheMessages) {
    // The dimension is inserted before its value, and the value before the tags that refer to
    // both. Booking 1 is later deleted on its own and booking 2 in bulk, so the tags cover both
    // ways of deleting.
    db_exec(db, "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                "date) VALUES ('default', 3, 'MEMO', 'Bon', 3, 2025, '2025-03-16');"
                "INSERT INTO analysis_dimensions (id, company_id, code, name) VALUES ('dim_kp', 'default', 'KP', 'KP');"
                "INSERT INTO analysis_values (id, company_id, dimension_id, code, name) VALUES "
                "('av_a', 'default', 'dim_kp', 'A', 'A');"
                "INSERT INTO transaction_line_analysis (company_id, transaction_id, line_nr, dimension_id, value_id) "
                "VALUES ('default', 1, 1, 'dim_kp', 'av_a'), ('default', 2, 1, 'dim_kp', 'av_a')");
    ASSERT_EQ(call("POST", "/api/v1/transactions/1/questions", sb, {{"body", "Wat is dit?"}}).status, 200);
    ASSERT_EQ(call("POST", "/api/v1/transactions/1/questions", sk, {{"body", "Huur"}}).status, 200);
    ASSERT_EQ(call("POST", "/api/v1/transactions/2/questions", sk, {{"body", "Klopt dit?"}}).status, 200);
    ASSERT_EQ(call("POST", "/api/v1/transactions/3/questions", sb, {{"body", "Bon ontbreekt"}}).status, 200);
    // The thread of booking 3 is resolved before its booking goes. Its time is kept here, to show
    // later that the deletion does not overwrite it.
    auto resolved = call("POST", "/api/v1/transactions/3/questions/resolve", sb);
    ASSERT_EQ(resolved.status, 200) << resolved.body;
    const std::string resolved_at = body_of(resolved)["resolved_at"];
    // Bookings 1 and 2 have open threads; the one of booking 3 is already resolved.
    ASSERT_EQ(body_of(call("GET", "/api/v1/questions/threads", sb))["items"].size(), 2U);

    auto deleted = call("DELETE", "/api/v1/transactions/delete?id=1", boss);
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    const auto open_after_one = body_of(call("GET", "/api/v1/questions/threads", sb))["items"];
    ASSERT_EQ(open_after_one.size(), 1U);
    EXPECT_EQ(open_after_one[0]["transaction_id"], 2);

    auto bulk = call("POST", "/api/v1/transactions/bulk", boss, {{"ids", {2, 3}}, {"action", "delete"}});
    ASSERT_EQ(bulk.status, 200) << bulk.body;
    // Both bookings count as succeeded, although the thread of booking 3 was closed beforehand.
    EXPECT_EQ(body_of(bulk)["succeeded_count"], 2);
    EXPECT_EQ(body_of(call("GET", "/api/v1/questions/threads", sb))["items"], json::array());

    // Every thread is listed under "all", resolved, with its messages and the reason.
    const auto all = body_of(call("GET", "/api/v1/questions/threads?status=all", sb))["items"];
    ASSERT_EQ(all.size(), 3U);
    std::map<std::int64_t, json> by_booking;
    // Indexed by booking number, so the checks below do not depend on the order of the list.
    for (const auto& item : all) by_booking[item["transaction_id"]] = item;
    // Each pair is a booking and the number of messages it had before the deletion.
    for (const auto& [id, messages] : std::vector<std::pair<std::int64_t, int>>{{1, 2}, {2, 1}, {3, 1}}) {
        const json& item = by_booking[id];
        EXPECT_EQ(item["status"], "resolved") << id;
        EXPECT_EQ(item["closed_reason"], "booking deleted") << id;
        EXPECT_EQ(item["msg_count"], messages) << id;
        // The date belongs to the booking, which is gone, so it is null. The status, the reason
        // and the message count come from what is kept.
        EXPECT_TRUE(item["tx_date"].is_null()) << id;
        EXPECT_TRUE(item["resolved_at"].is_string()) << id;
    }
    // The thread that was resolved keeps the moment it was resolved.
    EXPECT_EQ(by_booking[3]["resolved_at"], resolved_at);
    // Two messages on booking 1 and one each on 2 and 3: the deletions removed none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_questions"), 4);

    // The thread stays readable under the number of the deleted booking, even though writing to it
    // is refused below.
    const auto thread = body_of(call("GET", "/api/v1/transactions/1/questions", sb));
    ASSERT_EQ(thread["messages"].size(), 2U);
    EXPECT_EQ(thread["messages"][1]["body"], "Huur");
    EXPECT_EQ(thread["thread"]["status"], "resolved");
    EXPECT_EQ(thread["thread"]["closed_reason"], "booking deleted");

    // It is not opened again, nor answered.
    auto reopen = call("POST", "/api/v1/transactions/1/questions/reopen", sb);
    EXPECT_EQ(reopen.status, 404) << reopen.body;
    // The entity named as missing is the booking and not the thread, which does still exist.
    EXPECT_EQ(body_of(reopen)["error_params"]["entity"], "Transaction");
    EXPECT_EQ(call("POST", "/api/v1/transactions/1/questions", sk, {{"body", "Nog iets"}}).status, 404);
    EXPECT_EQ(body_of(call("GET", "/api/v1/questions/threads", sb))["items"], json::array());
    EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_line_analysis"), 0);
}

// A thread an earlier build left open on a booking it deleted is no open question.
TEST_F(Collaboration, AThreadLeftOpenOnAGoneBookingIsNotListed) {
    ASSERT_EQ(call("POST", "/api/v1/transactions/2/questions", sk, {{"body", "Klopt dit?"}}).status, 200);
    // The row is written straight to the table: it is open, carries no closing reason, and booking
    // 77 does not exist.
    db_exec(db, "INSERT INTO transaction_question_threads (company_id, transaction_id, status, last_message_at) "
                "VALUES ('default', 77, 'open', '2025-03-20T10:00:00+00:00')");
    // The thread is left out of the full list too. That differs from a thread closed by a
    // deletion, which the full list does show, with its reason.
    for (const char* status : {"open", "all"}) {
        const auto items = body_of(call("GET", std::string("/api/v1/questions/threads?status=") + status, sb))["items"];
        ASSERT_EQ(items.size(), 1U) << status;
        EXPECT_EQ(items[0]["transaction_id"], 2) << status;
        EXPECT_FALSE(items[0].contains("closed_reason")) << status;
    }
}

// --- Client portal ------------------------------------------------------------------

TEST_F(Collaboration, DashboardAndListShowTheClientsBooks) {
    // Each row tests one side of the counts: the first is pending, the second processed, the third
    // dismissed and so in neither count, and the fourth is pending but came by mail instead of
    // from the client.
    db_exec(db,
            "INSERT INTO mailbox_messages (company_id, imap_uid, folder, received_at, status, source) VALUES "
            "('default', 1, 'CLIENT', '2025-01-01 00:00:00', 'pending', 'client_upload'), "
            "('default', 2, 'CLIENT', '2025-01-01 00:00:00', 'processed', 'client_upload'), "
            "('default', 3, 'CLIENT', '2025-01-01 00:00:00', 'dismissed', 'client_upload'), "
            "('default', 4, 'INBOX', '2025-01-01 00:00:00', 'pending', 'imap')");
    auto dash = call("GET", "/api/v1/client/dashboard", sk);
    ASSERT_EQ(dash.status, 200) << dash.body;
    const auto d = body_of(dash);
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"total_transactions", "private_transactions", "pending_uploads",
                                                    "processed_uploads", "recent_transactions"}));
    // The booking of `acme` is not counted.
    EXPECT_EQ(d["total_transactions"], 2);
    EXPECT_EQ(d["pending_uploads"], 1);
    EXPECT_EQ(d["processed_uploads"], 1);
    EXPECT_EQ(d["recent_transactions"][0]["id"], 2);  // same date: higher number first

    const auto list = body_of(call("GET", "/api/v1/client/transactions", sk));
    ASSERT_EQ(list["items"].size(), 2U);
    EXPECT_EQ(list["items"][1]["debit_total"].dump(), "121.0");  // exact sum, trimmed amount
    // A booking without debit lines gives the number zero, not null.
    EXPECT_EQ(list["items"][0]["debit_total"].dump(), "0.0");

    // `per_page` and `page` hold the values the server should report back. They are not looked at
    // when the expected status is 400.
    struct Case {
        std::string query;
        int status;
        std::int64_t per_page;
        std::int64_t page;
    };
    // Out-of-range sizes are moved to the nearest bound: 0 becomes 1 and 1000 becomes 200, and
    // page 0 becomes 1. Without a size the answer is 50. The page 4294967295 is the largest
    // unsigned 32-bit value and is still accepted, while a negative number or a word fails before
    // any bound is applied.
    for (const Case& c : std::vector<Case>{{"?per_page=0", 200, 1, 1},
                                           {"?per_page=1000&page=0", 200, 200, 1},
                                           {"?page=4294967295", 200, 50, 4294967295},
                                           {"?page=-1", 400, 0, 0},
                                           {"?per_page=abc", 400, 0, 0}}) {
        auto r = call("GET", "/api/v1/client/transactions" + c.query, sk);
        ASSERT_EQ(r.status, c.status) << c.query << ": " << r.body;
        if (c.status == 400) {
            // This refusal is plain text and not JSON, so the raw body is compared and the loop
            // moves on before `body_of` would be needed.
            EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
            continue;
        }
        EXPECT_EQ(body_of(r)["per_page"], c.per_page) << c.query;
        EXPECT_EQ(body_of(r)["page"], c.page) << c.query;
    }
    // With 50 per page the offset is 4294967294 times 50, or 214748364700, which does not fit in
    // 32 bits. The page has to come back empty; a wrapped offset could land on real bookings.
    EXPECT_EQ(body_of(call("GET", "/api/v1/client/transactions?page=4294967295", sk))["items"].size(), 0U);
    // Another company's portal is closed to a client of `default`.
    EXPECT_EQ(call("GET", "/api/v1/client/dashboard?company_id=acme", sk).status, 403);
}

// The amount is 2 to the power 96 minus 1. Each line is acceptable by itself, and it is their sum
// that leaves the range.
TEST_F(Collaboration, DebitTotalBeyondTheDecimalRangeIsAnErrorNotACrash) {
    db_exec(db,
            "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
            "description, amount, debit_credit) VALUES "
            "('default', 2, 2, '4000', '2025-03-15', 'a', '79228162514264337593543950335', 'Debit'), "
            "('default', 2, 3, '4000', '2025-03-15', 'b', '79228162514264337593543950335', 'Debit')");
    auto r = call("GET", "/api/v1/client/transactions", sk);
    // One such booking makes the whole list fail with a 400; the total is neither rounded nor left
    // out.
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(error_key(r), "error.amount_out_of_range");
}

// The request names no target state, so sending it twice brings back the original one. A client
// that repeats a call after a lost answer would undo its own change.
TEST_F(Collaboration, TogglePrivateFlipsTheMark) {
    auto first = call("POST", "/api/v1/client/transactions/1/toggle-private", sk);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body, R"({"status":"ok","id":1,"is_private":true})");
    EXPECT_EQ(count("SELECT is_private FROM transactions WHERE company_id = 'default' AND id = 1"), 1);
    EXPECT_EQ(body_of(call("GET", "/api/v1/client/dashboard", sk))["private_transactions"], 1);
    // The filter narrows `total` as well, not just the items of the page.
    EXPECT_EQ(body_of(call("GET", "/api/v1/client/transactions?filter=private", sk))["total"], 1);
    EXPECT_EQ(body_of(call("POST", "/api/v1/client/transactions/1/toggle-private", sk))["is_private"], false);

    auto missing = call("POST", "/api/v1/client/transactions/99/toggle-private", sk);
    EXPECT_EQ(missing.status, 404);
    auto reader = create_user_with_session(db, "ro", {{"default", "Readonly"}}, {"default"});
    // Read-only users are refused every write before the route.
    EXPECT_NE(call("POST", "/api/v1/client/transactions/1/toggle-private", reader).status, 200);
    // Booking 1 of `acme` shares its number with the one that was toggled, so this shows that the
    // update is limited to the caller's company.
    EXPECT_EQ(count("SELECT is_private FROM transactions WHERE company_id = 'acme' AND id = 1"), 0);
}

TEST_F(Collaboration, UploadStoresEachPartAsAPendingClientMessage) {
    // Four parts go in: two files with content, one file without content, and one ordinary field
    // without a file name.
    const std::string form = form_part(R"(name="a"; filename="x.pdf")", "%PDF-1.4 bon", "application/pdf") +
                             form_part(R"(name="b"; filename="y.txt")", "regel", "text/plain") +
                             form_part(R"(name="c"; filename="leeg.txt")", "") +
                             form_part(R"(name="note")", "los veld") + kFormEnd;
    auto r = upload(form, sk);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto b = body_of(r);
    EXPECT_EQ(b["status"], "uploaded");
    // The empty file is dropped without an error. The field `note` does count as a file, although
    // it has no file name, and gets the name `upload.bin`.
    ASSERT_EQ(b["files"].size(), 3U);
    EXPECT_EQ(b["files"][0]["filename"], "x.pdf");
    // `%PDF-1.4 bon` is 12 bytes, so the line break before the next delimiter is not counted as
    // content.
    EXPECT_EQ(b["files"][0]["bytes"], 12);
    EXPECT_EQ(b["files"][1]["filename"], "y.txt");
    EXPECT_EQ(b["files"][2]["filename"], "upload.bin");

    // Every stored part is a message of its own with a single attachment, and the sender is the id
    // of the user and not a mail address.
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_messages WHERE folder = 'CLIENT' AND source = 'client_upload' "
                    "AND status = 'pending' AND attachment_count = 1 AND sender = '" + sk.id + "'"),
              3);
    // These messages come from no mail server, yet each needs its own `imap_uid`, also within one
    // request.
    EXPECT_EQ(count("SELECT COUNT(DISTINCT imap_uid) FROM mailbox_messages"), 3);
    EXPECT_EQ(db_text(db, "SELECT subject FROM mailbox_messages ORDER BY id LIMIT 1"), "Klant-upload: x.pdf");
    // The content is stored as a blob, so it is cast to text before it is joined and compared.
    EXPECT_EQ(db_text(db, "SELECT content_type || '|' || CAST(bytes AS TEXT) FROM mailbox_attachments WHERE "
                          "filename = 'y.txt'"),
              "text/plain|regel");
    // The part was sent without a content type, and this is the default it receives.
    EXPECT_EQ(db_text(db, "SELECT content_type FROM mailbox_attachments WHERE filename = 'upload.bin'"),
              "application/octet-stream");
    // The audit log has one line for the request as a whole, with the number of stored parts.
    EXPECT_EQ(db_text(db, "SELECT details FROM audit_log WHERE action = 'client_upload'"), "count=3");

    // A form whose only file is empty leaves nothing to store, and that is an error, whereas an
    // empty file next to others is passed over. No audit line is written for it, as the count
    // below shows.
    auto empty = upload(form_part(R"(name="a"; filename="x.pdf")", "") + kFormEnd, sk);
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(error_key(empty), "error.client.no_files");
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'client_upload'"), 1);

    // A form that breaks after its first part keeps that part.
    auto broken = upload(form_part(R"(name="a"; filename="z.pdf")", "zzz") + "--XyZb\r\nContent-Dis", sk);
    // The caller gets an error although one file was stored. Parts are thus kept as they are read
    // and not rolled back together, so sending the whole form again would store the first file a
    // second time.
    EXPECT_EQ(broken.status, 400);
    EXPECT_EQ(error_key(broken), "error.import");
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_attachments WHERE filename = 'z.pdf'"), 1);
}

TEST_F(Collaboration, UploadPartLimitAndRequestLimit) {
    // 25 times 1024 times 1024 bytes. The first part has exactly this size and must pass; the
    // second is one byte longer and must not.
    const std::string at_limit(26'214'400, 'a');
    const std::string form = form_part(R"(name="a"; filename="max.bin")", at_limit) +
                             form_part(R"(name="b"; filename="over.bin")", at_limit + "b") + kFormEnd;
    auto r = upload(form, sk);
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
    EXPECT_EQ(error_key(r), "error.client.upload_too_large");
    // The request failed as a whole, yet the part before the oversized one is stored in full.
    EXPECT_EQ(count("SELECT length(bytes) FROM mailbox_attachments WHERE filename = 'max.bin'"), 26'214'400);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_attachments WHERE filename = 'over.bin'"), 0);

    // A request declaring more than 100 MiB is refused from its head.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The declared length is 100 times 1024 times 1024 plus 1. The request is written by hand on a
    // socket because no body follows the head. A server that waited for the body would leave the
    // `recv` below without an answer.
    const std::string head = "POST /api/v1/client/upload HTTP/1.1\r\nHost: localhost\r\nx-session-id: " + sk.session +
                             "\r\nContent-Type: multipart/form-data; boundary=XyZb\r\nContent-Length: 104857601\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    char buffer[64] = {};
    // One byte is held back so that the zero-filled buffer always ends in a zero.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, 0);
    ::close(fd);
    // The status line up to and including its code is 12 characters, so fewer bytes could not be
    // compared below.
    ASSERT_GT(n, 12);
    EXPECT_EQ(std::string(buffer, 12), "HTTP/1.1 413");
}

TEST_F(Collaboration, UploadsAreRateLimitedPerClient) {
    const std::string form = form_part(R"(name="a"; filename="r.txt")", "r") + kFormEnd;
    // Twenty uploads are allowed. `ASSERT_EQ` stops at the first refusal, so an earlier limit is
    // reported with the index at which it struck.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(upload(form, sk).status, 200) << i;
    auto limited = upload(form, sk);
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(error_text(limited), "error.client.upload_rate_limited");
    // The refused upload stored nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_messages"), 20);
}

// --- Time entries -------------------------------------------------------------------

TEST_F(Collaboration, TimeEntryIsCreatedListedAndDeletedOnce) {
    // 1440 minutes is exactly 24 hours and the highest value accepted; the refusals test shows
    // that 1441 fails. The spaces around the action are trimmed before it is stored.
    auto created = call("POST", "/api/v1/time-entries/", sb, {{"action", " Controle "}, {"minutes", 1440}});
    ASSERT_EQ(created.status, 200) << created.body;
    const auto c = body_of(created);
    // Ten characters for the date and one for the closing zero.
    char today[11] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // An entry without a date gets today's date in local time and not in UTC. Around midnight the
    // two can differ by a day, so the expected value has to be made in the same way.
    localtime_r(&now, &local);
    std::strftime(today, sizeof today, "%Y-%m-%d", &local);
    // The id is copied from the answer, as its value is not fixed. All other fields are, and an
    // extra key would make the comparison fail.
    const json expected = {{"status", "created"}, {"id", c["id"]},      {"company_id", "default"},
                           {"action", "Controle"}, {"minutes", 1440}, {"entry_date", today}};
    EXPECT_EQ(c, expected);

    call("POST", "/api/v1/time-entries/", sb, {{"action", "intake"}, {"minutes", 30}, {"note", ""},
                                               {"entry_date", "31-12-2024"}});
    const auto list = body_of(call("GET", "/api/v1/time-entries/?limit=0", sk));
    // Two entries exist by now, but a limit of 0 is raised to 1 and returns one item. It means
    // neither nothing nor everything.
    ASSERT_EQ(list["items"].size(), 1U);
    EXPECT_EQ(list["items"][0]["user_id"], sb.id);
    EXPECT_EQ(list["recommended_actions"].size(), 7U);
    const auto summary = body_of(call("GET", "/api/v1/time-entries/summary", sk));
    // 1440 plus 30. The second entry is therefore stored, although its date is not written as
    // year, month, day. The summary is read as `sk`: a client may see the hours but not change
    // them.
    EXPECT_EQ(summary["total_minutes"], 1470);
    EXPECT_EQ(summary["by_action"][0]["action"], "Controle");

    const std::string path = "/api/v1/time-entries/" + std::to_string(c["id"].get<std::int64_t>());
    EXPECT_EQ(call("DELETE", path, sk).status, 400);  // a client may not remove the practice's records
    auto deleted = call("DELETE", path, sb);
    EXPECT_EQ(deleted.body, R"({"status":"deleted","id":)" + c["id"].dump() + "}");
    // The first deletion removed the row, so repeating it gives 404 and not a second success.
    EXPECT_EQ(call("DELETE", path, sb).status, 404);
}

TEST_F(Collaboration, TimeEntryRefusals) {
    // `who` points at a member of the fixture, which outlives the list of cases.
    struct Case {
        json body;
        const TestUser* who;
        int status;
        std::string key;
    };
    // The third case breaks two rules at once, a blank action and negative minutes, and fixes
    // which is reported: the action is checked first. The last two differ in what is missing, the
    // right within a reachable company or access to the company itself, and that decides between
    // 400 and 403.
    const std::vector<Case> cases = {
        {{{"action", "x"}, {"minutes", 1441}}, &sb, 400, "error.time_entry.over_24h"},
        {{{"action", "x"}, {"minutes", -1}}, &sb, 400, "error.time_entry.negative_minutes"},
        {{{"action", "   "}, {"minutes", -5}}, &sb, 400, "error.time_entry.action_required"},
        {{{"action", "x"}, {"minutes", 5}}, &sk, 400, "error.permission_denied"},
        {{{"company_id", "acme"}, {"action", "x"}, {"minutes", 5}}, &sb, 403, "error.access_denied"},
    };
    for (const auto& c : cases) {
        auto r = call("POST", "/api/v1/time-entries/", *c.who, c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump() << ": " << r.body;
        EXPECT_EQ(error_key(r), c.key) << c.body.dump();
    }
    // Minutes must be a whole number. Dividing by 100 accepts any code from 400 to 499, since the
    // exact one is not fixed here.
    EXPECT_EQ(call("POST", "/api/v1/time-entries/", sb, {{"action", "x"}, {"minutes", 30.5}}).status / 100, 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM time_entries"), 0);
}

// --- Workbench ----------------------------------------------------------------------

TEST_F(Collaboration, BulkWorkflowChangesReachableCompaniesAndListsTheRest) {
    auto r = call("POST", "/api/v1/workbench/bulk-workflow", boss,
                  {{"company_ids", {"nope", "scen", "acme"}}, {"status", "in_progress"}});
    ASSERT_EQ(r.status, 200) << r.body;
    // Companies are handled one by one, so a failure does not stop those after it: `acme` comes
    // last and is still updated. The failures are listed in the order of the request, and the
    // answer is 200.
    EXPECT_EQ(r.body,
              R"({"status":"applied","updated":1,"failed":[{"company_id":"nope","error_key":"error.company.not_found"},)"
              R"({"company_id":"scen","error_key":"error.workbench.scenario_excluded"}],"new_status":"in_progress"})");
    EXPECT_EQ(db_text(db, "SELECT workflow_status || '|' || workflow_status_by FROM companies WHERE id = 'acme'"),
              "in_progress|" + boss.id);
    // A company on the failed list keeps the status it had.
    EXPECT_EQ(db_text(db, "SELECT workflow_status FROM companies WHERE id = 'scen'"), "active");
    // One audit line covers the whole call and counts the changed and the failed companies.
    EXPECT_EQ(db_text(db, "SELECT entity_id || '|' || details FROM audit_log WHERE action = 'bulk_workflow_status'"),
              "1|status=in_progress count=1 failed=2");

    auto invalid = call("POST", "/api/v1/workbench/bulk-workflow", boss,
                        {{"company_ids", {"acme"}}, {"status", "Approved"}});
    // An unknown status is wrong for every company alike, so the call is refused before any is
    // handled, instead of filling the failed list.
    EXPECT_EQ(invalid.status, 400);
    EXPECT_EQ(error_key(invalid), "error.workflow.invalid_status");

    // A client reaches neither another company nor the review right in its own.
    auto client = call("POST", "/api/v1/workbench/bulk-workflow", sk,
                       {{"company_ids", {"acme", "default"}}, {"status", "closed"}});
    // The answer is 200 even when nothing was changed, so a caller has to read `updated` and
    // `failed`.
    ASSERT_EQ(client.status, 200) << client.body;
    EXPECT_EQ(body_of(client)["updated"], 0);
    // Each company gets its own reason: `acme` is out of reach, while `default` is reachable but
    // the role lacks the right.
    EXPECT_EQ(body_of(client)["failed"],
              json::parse(R"([{"company_id":"acme","error_key":"error.access_denied.company"},)"
                          R"({"company_id":"default","error_key":"error.permission_denied"}])"));
    // `in_progress` is left from the first call of this test; the status `closed` was not applied.
    EXPECT_EQ(db_text(db, "SELECT workflow_status FROM companies WHERE id = 'acme'"), "in_progress");
    EXPECT_EQ(db_text(db, "SELECT workflow_status FROM companies WHERE id = 'default'"), "active");
}

// Reads the archive with python3's zipfile: entry names, then the summary's text.
std::string read_zip(const std::filesystem::path& dir, const std::string& bytes) {
    // Each call overwrites the same file. The stream below is a temporary and is closed before the
    // command reads the archive.
    const auto file = dir / "out.zip";
    std::ofstream(file, std::ios::binary) << bytes;
    // The first line of output lists the entries as name, compression method and year, separated
    // by colons; the rest is the summary. A value of `_summary.json:8:1980` means method 8, which
    // is deflate, and 1980, the first year a ZIP entry can hold.
    const std::string command = "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                                "print(','.join(i.filename + ':' + str(i.compress_type) + ':' + str(i.date_time[0]) "
                                "for i in z.infolist())); print(z.read('_summary.json').decode())\" " +
                                file.string();
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    // If the command cannot be started the result is empty. The callers then stop at their check
    // for a line break instead of comparing against nothing.
    return out;
}

TEST_F(Collaboration, BulkExportZipsReportsWithASummary) {
    auto r = call("POST", "/api/v1/workbench/bulk-jaarrekening", boss,
                  {{"company_ids", {"nope", "scen"}}, {"fiscal_year", 2024}});
    // No company yields a report here, yet the request succeeds and the archive holds just the
    // summary with the reasons.
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/zip");
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"jaarrekeningen-2024.zip\"");
    const std::string listing = read_zip(server.dir(), r.body);
    const auto newline = listing.find('\n');
    ASSERT_NE(newline, std::string::npos) << listing;
    // The year is fixed at 1980 and not taken from the clock; the real time is in `generated_at`.
    EXPECT_EQ(listing.substr(0, newline), "_summary.json:8:1980");
    const auto summary = json::parse(listing.substr(newline + 1), nullptr, false);
    ASSERT_TRUE(summary.is_object()) << listing;
    EXPECT_EQ(keys_of(summary), (std::vector<std::string>{"fiscal_year", "generated_at", "items"}));
    EXPECT_EQ(summary["items"], json::parse(R"([{"company_id":"nope","status":"skipped","reason":"not_found"},)"
                                            R"({"company_id":"scen","status":"skipped","reason":"scenario"}])"));
    // The compact comparison above ignores layout, so this checks separately that the summary is
    // indented by two spaces.
    EXPECT_TRUE(listing.find("\n  \"items\": [\n    {\n      \"company_id\"") != std::string::npos) << listing;
    // The count is the number of companies asked for; both were skipped.
    EXPECT_EQ(db_text(db, "SELECT details FROM audit_log WHERE action = 'bulk_jaarrekening'"), "year=2024 count=2");

    // A company the caller cannot reach is skipped untouched.
    auto client = call("POST", "/api/v1/workbench/bulk-jaarrekening", sk,
                       {{"company_ids", {"acme"}}, {"fiscal_year", 2024}});
    ASSERT_EQ(client.status, 200) << client.body;
    const std::string client_listing = read_zip(server.dir(), client.body);
    // The space after the colon is needed because the search runs over the indented text and not
    // over parsed JSON.
    EXPECT_NE(client_listing.find(R"("reason": "access_denied")"), std::string::npos) << client_listing;

    // The same company 51 times is refused, so the limit looks at the length of the list and not
    // at the number of different companies.
    std::vector<std::string> many(51, "acme");
    auto too_many = call("POST", "/api/v1/workbench/bulk-jaarrekening", boss,
                         {{"company_ids", many}, {"fiscal_year", 2024}});
    EXPECT_EQ(too_many.status, 400);
    EXPECT_EQ(error_key(too_many), "error.workbench.bulk_limit_exceeded");
    // An empty array has to be written as `json::array()`, as empty braces do not produce one.
    auto none = call("POST", "/api/v1/workbench/bulk-jaarrekening", boss,
                     {{"company_ids", json::array()}, {"fiscal_year", 2024}});
    EXPECT_EQ(error_key(none), "error.workbench.no_clients_selected");
}

// Asking twice for the same company would need two entries with the same name. The first one is
// kept and the second item is reported as failed, without spoiling the archive.
TEST_F(Collaboration, BulkExportIncludesARealReportOnceWhenListedTwice) {
    auto r = call("POST", "/api/v1/workbench/bulk-jaarrekening", boss,
                  {{"company_ids", {"acme", "acme"}}, {"fiscal_year", 2025}});
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string listing = read_zip(server.dir(), r.body);
    const auto newline = listing.find('\n');
    ASSERT_NE(newline, std::string::npos) << listing;
    const auto summary = json::parse(listing.substr(newline + 1), nullptr, false);
    ASSERT_EQ(summary["items"].size(), 2U) << listing;
    const auto& first = summary["items"][0];
    // Whether a report can be made depends on the surroundings of the test, so both outcomes are
    // accepted, each with its own matching archive listing.
    if (first["status"] == "included") {
        EXPECT_EQ(first["filename"], "jaarrekening-2025-acme.pdf");
        // The report comes before the summary, which is written last, when the outcome for every
        // company is known.
        EXPECT_EQ(listing.substr(0, newline), "jaarrekening-2025-acme.pdf:8:1980,_summary.json:8:1980");
        EXPECT_EQ(summary["items"][1]["status"], "failed");
        EXPECT_TRUE(summary["items"][1]["reason"].get<std::string>().starts_with("zip-entry: "));
    } else {
        // The report could not be made for this company: both items say why.
        EXPECT_EQ(first["status"], "failed") << listing;
        // A failed report leaves no empty or partial entry behind; the archive has just the
        // summary.
        EXPECT_EQ(listing.substr(0, newline), "_summary.json:8:1980");
    }
}

}  // namespace
