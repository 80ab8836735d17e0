// Approvals over HTTP: rule administration, bookings held by hard rules, approver mails,
// the approver's work list and decisions, and held entity changes carried out on approval.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "smtp_server.hpp"
#include "test_server.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;

namespace {

using Headers = std::multimap<std::string, std::string>;
const std::string kBase = "/api/v1/approvals";

// The date is fixed at 10 April 2024 and has to agree with the period, year and date in entry().
// The amount travels as a string.
json line_json(int nr, const std::string& account, const std::string& amount, const std::string& side) {
    return {{"line_nr", nr},         {"account_id", account}, {"doc_ref", nullptr},
            {"effective_date", "2024-04-10"}, {"description", "regel"}, {"amount", amount},
            {"debit_credit", side},   {"relation_id", nullptr}, {"invoice_ref", nullptr}};
}

// Id 0 is sent for a new booking; the update test overwrites it with an existing number. Period 4
// of 2024 is also the one that the closed-period test closes.
json entry(json lines, const std::string& description = "Huur") {
    return {{"company_id", "default"}, {"id", 0},          {"journal_id", "MEMO"},
            {"description", description}, {"period_number", 4}, {"fiscal_year", 2024},
            {"date", "2024-04-10"},  {"lines", std::move(lines)}};
}

// One debit line of `amount` against one credit line.
json simple_entry(const std::string& amount, const std::string& description = "Huur") {
    return entry(json::array({line_json(1, "4000", amount, "Debit"), line_json(2, "1600", amount, "Credit")}), description);
}

using vorandel::test_support::decode_header;

// Gives "" when the object has no error_key, so a comparison fails with a readable difference. A
// body that is not JSON throws in json::parse, as the plain-text refusals would.
std::string error_key(const HttpResult& r) { return json::parse(r.body).value("error_key", ""); }

// Company default with journal MEMO and a few accounts; approver group G with member U
// (who has an e-mail address and no other rights); the administrator "boss" is not in G.
struct Fixture {
    TestServer server;
    std::filesystem::path db = server.db_file();
    TestUser admin = create_user_with_session(db, "boss");
    // The approver gets no role and is a member of "default"; the right to decide rests on the
    // group membership added in the constructor.
    TestUser approver = create_user_with_session(db, "u", {}, {"default"});
    Headers admin_auth = session_headers(admin);
    Headers approver_auth = session_headers(approver);

    Fixture() {
        db_exec(db, "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('default', 'MEMO', "
                    "'Memoriaal', 'Memorial')");
        // These are the two accounts that simple_entry() books on. Account 1000 must stay absent
        // here, since the ledger tests file its creation through the API.
        for (const char* account : {"1600", "4000"}) {
            db_exec(db, std::string("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                                    "('default', '") + account + "', 'rekening', 'Balance')");
        }
        db_exec(db, "INSERT INTO groups (id, company_id, name) VALUES ('G', 'default', 'Goedkeurders')");
        db_exec(db, "INSERT INTO user_groups (company_id, user_id, group_id) VALUES ('default', '" + approver.id + "', 'G')");
        db_exec(db, "UPDATE users SET email = 'u@example.nl' WHERE id = '" + approver.id + "'");
    }

    HttpResult post(const std::string& path, const json& body, const Headers& who) const {
        return server.client().post(path, body.dump(), who);
    }
    HttpResult post(const std::string& path, const json& body) const { return post(path, body, admin_auth); }
    HttpResult get(const std::string& path, const Headers& who) const { return server.client().get(path, who); }
    HttpResult put(const std::string& path, const json& body) const {
        return server.client().request("PUT", path, body.dump(), admin_auth);
    }
    // INSERT OR REPLACE lets a test set the same key again. The value is pasted between quotes, so
    // it must not contain a single quote itself.
    void setting(const std::string& key, const std::string& value, const std::string& company = "default") const {
        db_exec(db, "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('" + company + "', '" + key +
                        "', '" + value + "')");
    }
    // Has to be called before the booking whose mail is expected. The port comes from the started
    // test server, and TLS is off for the plain local connection.
    void use_smtp(const SmtpServer& smtp) const {
        setting("smtp_host", "127.0.0.1");
        setting("smtp_port", std::to_string(smtp.port()));
        setting("smtp_tls", "none");
        setting("smtp_from", "boekhouding@example.nl");
    }
    // The approver group is always G. An EXPECT does not stop the test, so a refused rule gives
    // back whatever id the reply holds, or "".
    std::string create_rule(const json& trigger, const std::string& mode = "hard", const std::string& name = "Regel") const {
        auto r = post(kBase + "/rules/create",
                      {{"name", name}, {"trigger", trigger}, {"approver_group_id", "G"}, {"mode", mode}});
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body).value("id", "");
    }
    // A booking held by a hard rule also answers 200; the difference is in the "approval" part of
    // the reply, not in the status.
    json book(const json& body) const {
        auto r = post("/api/v1/journals/book?force=true", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body);
    }
    // Has no ORDER BY and no filter on the booking, so it is meant for moments with exactly one
    // pending request. Decide earlier requests before calling it again.
    std::string only_pending_request() const {
        return db_text(db, "SELECT id FROM approval_requests WHERE status = 'pending'");
    }
    // Returns the reply unchecked because several callers expect a refusal. It sends no reason; a
    // rejection with a reason is posted directly.
    HttpResult decide(const std::string& id, const std::string& decision, const Headers& who) const {
        return post(kBase + "/decide", {{"id", id}, {"decision", decision}}, who);
    }
};

// The limit is inclusive: a debit line of exactly 1000.00 is held below. The side is lower case
// here, although booking lines say "Debit".
const json kLargeDebit = {{"type", "amount_over"}, {"amount", "1000"}, {"side", "debit"}};

}  // namespace

TEST(Approvals, RuleAdministrationValidatesAndStores) {
    Fixture f;
    auto created = f.post(kBase + "/rules/create", {{"name", "  Grote uitgaven "},
                                                    {"trigger", kLargeDebit},
                                                    {"approver_group_id", "G"},
                                                    {"mode", "hard"}});
    ASSERT_EQ(created.status, 200) << created.body;
    const json reply = json::parse(created.body);
    const std::string id = reply["id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("aprule_[0-9a-f]{32}"))) << id;
    EXPECT_EQ(reply["status"], "created");
    // Checked on the raw text, since the parsed object sorts its keys. Position 1 is right behind
    // the opening brace.
    EXPECT_EQ(created.body.find("\"id\""), 1U);  // "id" before "status"

    auto listed = f.get(kBase + "/rules", f.admin_auth);
    ASSERT_EQ(listed.status, 200) << listed.body;
    const json rule = json::parse(listed.body)["items"][0];
    EXPECT_EQ(rule.size(), 9U);
    EXPECT_EQ(rule["name"], "Grote uitgaven");
    EXPECT_EQ(rule["trigger"], kLargeDebit);
    EXPECT_EQ(rule["mode"], "hard");
    EXPECT_EQ(rule["approver_group_id"], "G");

    // An amount as a JSON number does not decode.
    json number_amount = {{"name", "x"}, {"trigger", {{"type", "amount_over"}, {"amount", 1000}, {"side", "debit"}}},
                          {"approver_group_id", "G"}};
    auto refused = f.post(kBase + "/rules/create", number_amount);
    // 422 marks a body that cannot be decoded and comes with plain text; a body that decodes but
    // has unacceptable content gets 400 with a key, as in the cases below.
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body.rfind("Failed to deserialize the JSON body into the target type: ", 0), 0U) << refused.body;

    // Validation, one key per case.
    struct Case {
        json body;
        std::string key;
    };
    // Some bodies fail more than one test and so fix the order of judgement. The blank name has no
    // group either, yet the name is reported. Amount "0" comes with the refused side "Debit", yet
    // the amount is reported. Side, entity type and operation must match exactly: "Debit", the
    // plural "ledger_accounts" and "ANY" are refused.
    const std::vector<Case> cases = {
        {{{"name", "x"}, {"trigger", {{"type", "amount_over"}, {"amount", "1000"}, {"side", "Debit"}}}, {"approver_group_id", "G"}},
         "error.approval.side_invalid"},
        {{{"name", "   "}, {"trigger", {{"type", "journal"}, {"journal_id", ""}}}}, "error.approval.name_required"},
        {{{"name", "x"}, {"trigger", kLargeDebit}}, "error.approval.group_required"},
        {{{"name", "x"}, {"trigger", {{"type", "amount_over"}, {"amount", "0"}, {"side", "Debit"}}}, {"approver_group_id", "G"}},
         "error.approval.amount_positive"},
        {{{"name", "x"}, {"trigger", {{"type", "entity_change"}, {"entity_type", "ledger_accounts"}, {"operation", "any"}}},
          {"approver_group_id", "G"}},
         "error.approval.entity_type_invalid"},
        {{{"name", "x"}, {"trigger", {{"type", "entity_change"}, {"entity_type", "ledger_account"}, {"operation", "ANY"}}},
          {"approver_group_id", "G"}},
         "error.approval.operation_invalid"},
    };
    for (const auto& c : cases) {
        auto r = f.post(kBase + "/rules/create", c.body);
        EXPECT_EQ(r.status, 400) << c.body.dump() << r.body;
        EXPECT_EQ(error_key(r), c.key) << c.body.dump();
    }

    // The approver group must be a group of the rule's company, on create and on update.
    auto unknown_group = f.post(kBase + "/rules/create",
                                {{"name", "x"}, {"trigger", kLargeDebit}, {"approver_group_id", "grp_bestaat_niet"}});
    EXPECT_EQ(unknown_group.status, 400) << unknown_group.body;
    EXPECT_EQ(error_key(unknown_group), "error.approval.group_not_found");
    EXPECT_EQ(json::parse(unknown_group.body)["error_params"], json({{"group_id", "grp_bestaat_niet"}}));
    auto moved_group = f.post(kBase + "/rules/update", {{"id", id}, {"approver_group_id", "grp_bestaat_niet"}});
    EXPECT_EQ(error_key(moved_group), "error.approval.group_not_found");
    // Neither attempt left a trace: no rule was added with the unknown group, and the existing one
    // was not moved to it.
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM approval_rules WHERE approver_group_id <> 'G'"), 0);

    // Any mode but exactly "hard" is soft.
    const std::string soft = f.create_rule(kLargeDebit, "HARD", "Zacht");
    // Unlike a wrong side or operation, a wrong mode is accepted without an error. A caller that
    // writes "HARD" gets a rule that does not hold bookings.
    EXPECT_EQ(db_text(f.db, "SELECT mode FROM approval_rules WHERE id = '" + soft + "'"), "soft");

    // An update is held to the same tests: the rule stays as it was.
    const std::string before = db_text(f.db, "SELECT trigger_json FROM approval_rules WHERE id = '" + id + "'");
    // The amount 5 is valid, so the wrong side alone causes the refusal.
    auto bad_update = f.post(kBase + "/rules/update",
                             {{"id", id}, {"trigger", {{"type", "amount_over"}, {"amount", "5"}, {"side", "Debit"}}}});
    EXPECT_EQ(bad_update.status, 400);
    EXPECT_EQ(error_key(bad_update), "error.approval.side_invalid");
    EXPECT_EQ(db_text(f.db, "SELECT trigger_json FROM approval_rules WHERE id = '" + id + "'"), before);

    auto good_update = f.post(kBase + "/rules/update", {{"id", id}, {"enabled", false}});
    EXPECT_EQ(good_update.body, R"({"status":"updated"})");
    EXPECT_EQ(db_scalar(f.db, "SELECT enabled FROM approval_rules WHERE id = '" + id + "'"), 0);

    for (const char* path : {"/rules/update", "/rules/delete"}) {
        auto r = f.post(kBase + path, {{"id", "aprule_nope"}});
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(error_key(r), "error.not_found") << path;
    }
    // Rule writes need the permission; the approver has none.
    auto denied = f.post(kBase + "/rules/delete", {{"id", id}}, f.approver_auth);
    EXPECT_EQ(error_key(denied), "error.permission_denied");
    // The rule is still there after the refused attempt; had that one deleted it, this call would
    // answer 404.
    EXPECT_EQ(f.post(kBase + "/rules/delete", {{"id", id}}).body, R"({"status":"deleted"})");
}

TEST(Approvals, HardRuleHoldsBookingUntilApproved) {
    Fixture f;
    SmtpServer smtp;
    f.use_smtp(smtp);
    f.create_rule(kLargeDebit, "hard", "Grote uitgaven");

    const json held = f.book(simple_entry("1000.00"));
    EXPECT_EQ(held["approval"], json({{"count", 1}, {"hard_locked", true}}));
    const auto number = held["id"].get<std::int64_t>();
    // The booking is stored and has its number already; holding it means that is_posted stays 0
    // until the decision.
    EXPECT_EQ(db_scalar(f.db, "SELECT is_posted FROM transactions WHERE id = " + std::to_string(number)), 0);
    const std::string request = f.only_pending_request();
    EXPECT_TRUE(std::regex_match(request, std::regex("apr_[0-9a-f]{32}"))) << request;
    EXPECT_EQ(db_text(f.db, "SELECT mode FROM approval_requests"), "hard");

    // The approver is mailed once.
    const auto mails = smtp.messages();
    // Read straight after the reply, without polling: the mail has to be delivered by the time the
    // booking call returns.
    ASSERT_EQ(mails.size(), 1U);
    EXPECT_EQ(mails[0].rcpt_to, std::vector<std::string>{"u@example.nl"});
    EXPECT_EQ(decode_header(mails[0].header("Subject").value_or("")),
              "Goedkeuring gevraagd: boeking #" + std::to_string(number) + " in dagboek MEMO");
    // The body arrives base64-encoded, so searching the raw message would find none of the
    // expected text.
    const std::string body = base64_decode(mails[0].body());
    EXPECT_NE(body.find("Regel: Grote uitgaven"), std::string::npos) << body;
    EXPECT_NE(body.find("Modus: BLOKKEREND — telt niet mee tot er een beslissing is"), std::string::npos) << body;

    // The largest single line counts, not the sum.
    const json split = f.book(entry(json::array({line_json(1, "4000", "600.00", "Debit"), line_json(2, "4000", "600.00", "Debit"),
                                                 line_json(3, "1600", "1200.00", "Credit")}),
                                    "Gesplitst"));
    // The debit lines add up to 1200 but the largest is 600. The credit line of 1200.00 is above
    // the limit as well and is ignored because the rule looks at the debit side.
    EXPECT_EQ(split["approval"], json({{"count", 0}, {"hard_locked", false}}));
    EXPECT_EQ(db_scalar(f.db, "SELECT is_posted FROM transactions WHERE id = " + split["id"].dump()), 1);

    // The approver's work list and badge; the administrator outside G sees nothing.
    auto pending = f.get(kBase + "/pending", f.approver_auth);
    ASSERT_EQ(pending.status, 200) << pending.body;
    const json items = json::parse(pending.body)["items"];
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items[0].size(), 19U);
    EXPECT_EQ(items[0]["kind"], "transaction");
    EXPECT_EQ(items[0]["transaction_id"], number);
    EXPECT_EQ(items[0]["rule_name"], "Grote uitgaven");
    EXPECT_EQ(items[0]["debit_total"], 1000.0);
    // The parsed comparison treats 1000 and 1000.0 as equal, so the raw text is searched to make
    // sure the fraction is written out.
    EXPECT_NE(pending.body.find("\"debit_total\":1000.0"), std::string::npos) << pending.body;
    EXPECT_EQ(items[0]["is_posted"], false);
    EXPECT_EQ(items[0]["payload"], nullptr);
    EXPECT_EQ(f.get(kBase + "/pending-count", f.approver_auth).body, R"({"count":1,"in_app":true})");
    // Being administrator and having made the rule is not enough: the list goes by membership of
    // the approver group.
    EXPECT_EQ(f.get(kBase + "/pending", f.admin_auth).body, R"({"items":[]})");
    auto no_tx = f.get(kBase + "/for-transaction", f.approver_auth);
    EXPECT_EQ(no_tx.status, 400);
    EXPECT_EQ(no_tx.body.rfind("Failed to deserialize query string: ", 0), 0U) << no_tx.body;

    // Decisions.
    auto bad = f.decide(request, "Approve", f.approver_auth);
    EXPECT_EQ(bad.status, 400);
    // Decisions are matched exactly, so the capital in "Approve" is refused. The request stays
    // pending, as the approval further down shows.
    EXPECT_EQ(error_key(bad), "error.approval.decision_invalid");
    auto outsider = f.decide(request, "approve", f.admin_auth);
    EXPECT_EQ(outsider.status, 400);
    EXPECT_EQ(error_key(outsider), "error.approval.group_mismatch");
    EXPECT_EQ(db_scalar(f.db, "SELECT is_posted FROM transactions WHERE id = " + std::to_string(number)), 0);
    auto approved = f.decide(request, "approve", f.approver_auth);
    EXPECT_EQ(approved.body, R"({"status":"approved"})");
    EXPECT_EQ(db_scalar(f.db, "SELECT is_posted FROM transactions WHERE id = " + std::to_string(number)), 1);
    auto again = f.decide(request, "approve", f.approver_auth);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(error_key(again), "error.approval.already_decided");
    EXPECT_EQ(f.decide("apr_unknown", "reject", f.approver_auth).status, 404);

    // The administrator cannot decide this request or see it in the pending list, but may read its
    // history, which names the deciding user by id.
    auto history = f.get(kBase + "/for-transaction?transaction_id=" + std::to_string(number), f.admin_auth);
    const json record = json::parse(history.body)["items"][0];
    EXPECT_EQ(record.size(), 12U);
    EXPECT_EQ(record["status"], "approved");
    EXPECT_EQ(record["decided_by"], f.approver.id);
    EXPECT_EQ(record["required_group_name"], "Goedkeurders");
    EXPECT_EQ(f.get(kBase + "/pending-count", f.approver_auth).body, R"({"count":0,"in_app":true})");
}

TEST(Approvals, MailSwitchAndRefusedMailLeaveTheBookingStanding) {
    Fixture f;
    SmtpServerOptions refusing;
    // The mail server turns down the one approver's address, so a mail attempt for this group
    // fails during the SMTP dialogue.
    refusing.refuse_recipient = "u@example.nl";
    SmtpServer smtp(refusing);
    f.use_smtp(smtp);
    f.create_rule(kLargeDebit, "soft", "Grote uitgaven");

    // A refused recipient: a warning without the password, the booking stands.
    f.setting("smtp_password", "zeer-geheim");
    const json booked = f.book(simple_entry("2000.00"));
    EXPECT_EQ(booked["approval"], json({{"count", 1}, {"hard_locked", false}}));
    // Polled for up to five seconds, since the log line may appear after the booking reply.
    EXPECT_TRUE(eventually([&] { return f.server.log_text().find("approval-mail naar u@example.nl mislukt: ") != std::string::npos; },
                           std::chrono::seconds(5)))
        << f.server.log_text();
    // Meaningful only after the failure line has been seen; before that, an empty log would pass
    // too.
    EXPECT_EQ(f.server.log_text().find("zeer-geheim"), std::string::npos);

    // Switched off for the company: no attempt at all.
    f.setting("approval.notify.email", "false");
    // The first attempt has to be counted before the number is read. If it arrived later, it would
    // look like a mail for the second booking.
    ASSERT_TRUE(eventually([&] { return smtp.sessions() >= 1; }, std::chrono::seconds(5)));
    const auto sessions = smtp.sessions();
    f.book(simple_entry("3000.00", "Tweede"));
    EXPECT_EQ(smtp.sessions(), sessions);
    // The switch stops the mail, not the approval: the second booking has its request as well.
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM approval_requests"), 2);
}

TEST(Approvals, EngineFailureStoresNothing) {
    Fixture f;
    // Both rules are made before the trigger and both are hard, so the large booking and the new
    // account each need a request insert, which then fails.
    f.create_rule(kLargeDebit, "hard");
    f.create_rule({{"type", "entity_change"}, {"entity_type", "ledger_account"}, {"operation", "any"}}, "hard");
    // Every request insert fails from now on.
    db_exec(f.db, "CREATE TRIGGER refuse_requests BEFORE INSERT ON approval_requests BEGIN "
                  "SELECT RAISE(ABORT, 'requests refused'); END");

    auto booking = f.post("/api/v1/journals/book?force=true", simple_entry("1500.00"));
    EXPECT_EQ(booking.status, 500) << booking.body;
    EXPECT_EQ(error_key(booking), "error.storage");
    // The failed request takes the booking with it. A booking that stayed behind would have no
    // request through which it could be decided.
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM transactions"), 0);

    // A small booking matches no rule and goes through.
    EXPECT_EQ(f.book(simple_entry("10.00"))["status"], "created");

    auto account = f.post("/api/v1/ledger/", {{"company_id", "default"}, {"id", "1000"}, {"description", "Kas"},
                                              {"account_type", "Balance"}, {"category", nullptr}, {"rgs_code", nullptr}});
    EXPECT_EQ(account.status, 500) << account.body;
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM ledger_accounts WHERE id = '1000'"), 0);
    // Filing a held change stores a pending change and a request. With the request refused,
    // neither the account nor an orphaned pending change may remain.
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM pending_changes"), 0);
}

TEST(Approvals, HeldLedgerCreateIsAppliedOnApprovalOrRejectedWithItsFailure) {
    Fixture f;
    f.create_rule({{"type", "entity_change"}, {"entity_type", "ledger_account"}, {"operation", "create"}}, "hard");
    const json account = {{"company_id", "default"}, {"id", "1000"},      {"description", "Kas"},
                          {"account_type", "Balance"}, {"category", "Liquide middelen"}, {"rgs_code", "BLimKas"}};

    auto held = f.post("/api/v1/ledger/", account);
    ASSERT_EQ(held.status, 200) << held.body;
    const json reply = json::parse(held.body);
    // The reply is 200 although no account has been created; a client has to look at the status
    // field in the body.
    EXPECT_EQ(reply["status"], "pending_approval");
    const std::string change = reply["pending_change_id"];
    EXPECT_TRUE(std::regex_match(change, std::regex("pc_[0-9a-f]{32}"))) << change;
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM ledger_accounts WHERE id = '1000'"), 0);

    const json item = json::parse(f.get(kBase + "/pending", f.approver_auth).body)["items"][0];
    EXPECT_EQ(item["kind"], "entity");
    EXPECT_EQ(item["transaction_id"], nullptr);
    EXPECT_EQ(item["entity_type"], "ledger_account");
    EXPECT_EQ(item["entity_id"], nullptr);
    EXPECT_EQ(item["debit_total"], 0.0);
    EXPECT_TRUE(item["payload"].is_string());

    // An entity decision also reports "change", which the reply for a booking lacks: approving a
    // change and carrying it out have separate results.
    EXPECT_EQ(f.decide(f.only_pending_request(), "approve", f.approver_auth).body,
              R"({"status":"approved","change":"applied"})");
    EXPECT_EQ(db_text(f.db, "SELECT category || '|' || rgs_code FROM ledger_accounts WHERE id = '1000'"),
              "Liquide middelen|BLimKas");
    EXPECT_EQ(db_text(f.db, "SELECT status FROM pending_changes WHERE id = '" + change + "'"), "applied");
    EXPECT_EQ(db_scalar(f.db, "SELECT decision_reason IS NULL FROM pending_changes WHERE id = '" + change + "'"), 1);

    // A second create of the same id, approved after the account exists: rejected with
    // the failure of the insert, nothing else changed.
    json second = account;
    second["description"] = "Kas 2";
    // The id is already taken, but filing does not refuse that; the collision comes out when the
    // approval carries out the insert.
    const std::string second_change = json::parse(f.post("/api/v1/ledger/", second).body)["pending_change_id"];
    const json failed = json::parse(f.decide(f.only_pending_request(), "approve", f.approver_auth).body);
    EXPECT_EQ(failed["status"], "approved");
    EXPECT_EQ(failed["change"], "rejected");
    // Only the first 15 characters, the length of "insert ledger: ", are compared. What follows is
    // left open, because it depends on how the insert failed.
    EXPECT_EQ(failed.value("reason", "").substr(0, 15), "insert ledger: ");
    EXPECT_EQ(db_text(f.db, "SELECT status FROM pending_changes WHERE id = '" + second_change + "'"), "rejected");
    EXPECT_EQ(db_text(f.db, "SELECT substr(decision_reason, 1, 15) FROM pending_changes WHERE id = '" + second_change + "'"),
              "insert ledger: ");
    EXPECT_EQ(db_text(f.db, "SELECT description FROM ledger_accounts WHERE id = '1000'"), "Kas");

    // A rejection closes the change with the approver's reason and applies nothing.
    json third = account;
    // A free id, so it would not collide as the second one did. The missing account at the end
    // then shows that the rejection applied nothing.
    third["id"] = "1001";
    const std::string third_change = json::parse(f.post("/api/v1/ledger/", third).body)["pending_change_id"];
    auto rejected = f.post(kBase + "/decide", {{"id", f.only_pending_request()}, {"decision", "reject"}, {"reason", "nee"}},
                           f.approver_auth);
    EXPECT_EQ(rejected.body, R"({"status":"rejected","change":"rejected"})");
    EXPECT_EQ(db_text(f.db, "SELECT status || '|' || decision_reason FROM pending_changes WHERE id = '" + third_change + "'"),
              "rejected|nee");
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM ledger_accounts WHERE id = '1001'"), 0);
}

TEST(Approvals, HeldRelationUpdateStoresEveryFieldOnApproval) {
    Fixture f;
    json relation = {{"company_id", "default"},
                     {"id", "R7"},
                     {"name", "Oud BV"},
                     {"tax_registration_country", "NL"},
                     {"street_address", {{"street", "Dorpsstraat 1"}, {"city", "Ergens"}, {"postal_code", "1234AB"}, {"country", "NL"}}},
                     {"bank_accounts", json::array()}};
    // The relation is created before the rule is added, and the rule covers updates only, so this
    // call goes through directly.
    ASSERT_EQ(f.post("/api/v1/relations", relation).status, 200);
    f.create_rule({{"type", "entity_change"}, {"entity_type", "relation"}, {"operation", "update"}}, "hard");

    // The name is replaced, email and oin are added, and the bank list goes from empty to one
    // account. That covers changed fields, new fields and a nested list in one update.
    relation["name"] = "Nieuw BV";
    relation["email"] = "info@nieuw.nl";
    relation["bank_accounts"] = json::array({{{"account_nr", "NL91ABNA0417164300"}, {"bank_id", "ABNA"}}});
    relation["oin"] = "00000001001234567000";
    auto held = f.put("/api/v1/relations/update", relation);
    ASSERT_EQ(held.status, 200) << held.body;
    EXPECT_EQ(json::parse(held.body)["status"], "pending_approval");
    EXPECT_EQ(db_text(f.db, "SELECT name FROM relations WHERE id = 'R7'"), "Oud BV");

    EXPECT_EQ(f.decide(f.only_pending_request(), "approve", f.approver_auth).body,
              R"({"status":"approved","change":"applied"})");
    auto read = f.get("/api/v1/relations/get?id=R7", f.admin_auth);
    const json stored = json::parse(read.body);
    EXPECT_EQ(stored["name"], "Nieuw BV");
    EXPECT_EQ(stored["email"], "info@nieuw.nl");
    ASSERT_EQ(stored["bank_accounts"].size(), 1U);
    EXPECT_EQ(stored["bank_accounts"][0]["account_nr"], "NL91ABNA0417164300");
    EXPECT_EQ(stored["oin"], "00000001001234567000");
    EXPECT_EQ(db_text(f.db, "SELECT status FROM pending_changes"), "applied");
}

// Held updates filed from one state, approved in turn: an update carries out only the
// fields it changes, over the entity as it stands, and one whose field changed since is
// closed unapplied, so no approval undoes a newer change.
TEST(Approvals, HeldUpdatesApplyOnlyTheirOwnFieldsAndNeverUndoANewerChange) {
    Fixture f;
    // The last case changes a company itself. acme is used for that, so that default, where the
    // group stands and the rules are made, keeps its data.
    create_company(f.db, "acme", "Acme BV");
    db_exec(f.db, "INSERT INTO user_companies (user_id, company_id) VALUES ('" + f.admin.id + "', 'acme')");
    struct Case {
        std::string entity_type, create_path, update_path, read_path;
        json record;  // an update's body as the entity stands
        std::string first, second;
    };
    // Each case names two text fields that can be changed independently. An empty create_path
    // means that the entity exists already. The company record holds only a name, so its second
    // field, city, is added to the body rather than changed.
    const std::vector<Case> cases = {
        {"relation", "/api/v1/relations", "/api/v1/relations/update", "/api/v1/relations/get?id=R100",
         {{"company_id", "default"}, {"id", "R100"}, {"name", "Bakker BV"}, {"email", "info@bakker.nl"},
          {"tax_registration_country", "NL"},
          {"street_address", {{"street", "Markt 1"}, {"city", "Gouda"}, {"postal_code", "2801AB"}, {"country", "NL"}}},
          {"bank_accounts", json::array()}},
         "name", "email"},
        {"ledger_account", "/api/v1/ledger/", "/api/v1/ledger/update", "/api/v1/ledger/get?id=80500",
         {{"company_id", "default"}, {"id", "80500"}, {"description", "Omzet"}, {"account_type", "ProfitLoss"},
          {"category", nullptr}, {"rgs_code", nullptr}},
         "description", "rgs_code"},
        {"company", "", "/api/v1/companies/acme", "/api/v1/companies/acme", {{"name", "Acme BV"}}, "name", "city"},
    };
    const json applied = {{"status", "approved"}, {"change", "applied"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entity_type);
        if (!c.create_path.empty()) {
            ASSERT_EQ(f.post(c.create_path, c.record).status, 200);
        }
        // The rule is added after the entity, covers one entity type and one operation, and stays
        // on in later rounds without catching their creates or updates.
        f.create_rule({{"type", "entity_change"}, {"entity_type", c.entity_type}, {"operation", "update"}}, "hard",
                      c.entity_type);
        json state = c.record;
        // Files an update of `field` from `state`; its approval request.
        const auto file = [&](const std::string& field, const std::string& value) {
            // The whole record is sent with one field altered, so the other fields carry the
            // values as they were when `state` was taken.
            json body = state;
            body[field] = value;
            auto r = f.put(c.update_path, body);
            EXPECT_EQ(r.status, 200) << r.body;
            const std::string change = json::parse(r.body).value("pending_change_id", "");
            EXPECT_FALSE(change.empty()) << r.body;
            // Two requests are pending at the same time, so only_pending_request() cannot tell
            // them apart; the change id can.
            return db_text(f.db, "SELECT id FROM approval_requests WHERE pending_change_id = '" + change + "'");
        };
        const auto approve = [&](const std::string& request) {
            auto r = f.decide(request, "approve", f.approver_auth);
            EXPECT_EQ(r.status, 200) << r.body;
            return json::parse(r.body);
        };
        const auto stored = [&] { return json::parse(f.get(c.read_path, f.admin_auth).body); };

        const std::string name_change = file(c.first, "Eerste");
        // Both updates are filed from the same state, so this body still has the old first field
        // and the one above still has the old second field. Writing back whole records would let
        // the later approval undo the earlier one.
        const std::string other_change = file(c.second, "Tweede");
        EXPECT_EQ(approve(other_change), applied);
        EXPECT_EQ(approve(name_change), applied);
        EXPECT_EQ(stored()[c.first], "Eerste");
        EXPECT_EQ(stored()[c.second], "Tweede");

        // Brings the local copy in line with what is stored; otherwise the next two updates would
        // differ from the entity in two fields.
        state[c.first] = "Eerste";
        state[c.second] = "Tweede";
        const std::string older = file(c.first, "Derde");
        const std::string newer = file(c.first, "Vierde");
        // Both start from "Eerste". After the newer one is approved the field reads "Vierde", so
        // the older one no longer finds the value it was to change and is closed as cancelled,
        // although the approval itself succeeds.
        EXPECT_EQ(approve(newer), applied);
        EXPECT_EQ(approve(older), json({{"status", "approved"}, {"change", "cancelled"},
                                        {"reason", "changed since it was requested"}}));
        EXPECT_EQ(stored()[c.first], "Vierde");
        EXPECT_EQ(stored()[c.second], "Tweede");
        EXPECT_EQ(db_text(f.db, "SELECT status || '|' || decision_reason FROM pending_changes WHERE id = (SELECT "
                                "pending_change_id FROM approval_requests WHERE id = '" + older + "')"),
                  "cancelled|changed since it was requested");
    }
}

// An approved update of an entity deleted since, or filed without what it changes from
// (by an earlier version), changes nothing and says why.
TEST(Approvals, AHeldUpdateOfAGoneEntityOrWithoutItsFormerValuesIsNotApplied) {
    Fixture f;
    json account = {{"company_id", "default"}, {"id", "80500"}, {"description", "Omzet"}, {"account_type", "ProfitLoss"},
                    {"category", nullptr}, {"rgs_code", nullptr}};
    ASSERT_EQ(f.post("/api/v1/ledger/", account).status, 200);
    f.create_rule({{"type", "entity_change"}, {"entity_type", "ledger_account"}, {"operation", "update"}}, "hard");
    account["description"] = "Omzet hoog";

    ASSERT_EQ(json::parse(f.put("/api/v1/ledger/update", account).body)["status"], "pending_approval");
    // There is one pending change at this point, so no filter is needed. The request is still open
    // and can be approved; what is missing is the value to compare with.
    db_exec(f.db, "UPDATE pending_changes SET changed_from = NULL");
    EXPECT_EQ(json::parse(f.decide(f.only_pending_request(), "approve", f.approver_auth).body),
              json({{"status", "approved"}, {"change", "cancelled"},
                    {"reason", "requested without the values it changes from; request it again"}}));
    EXPECT_EQ(db_text(f.db, "SELECT description FROM ledger_accounts WHERE id = '80500'"), "Omzet");

    // The account still reads "Omzet", so the same update differs from it and can be filed again.
    ASSERT_EQ(json::parse(f.put("/api/v1/ledger/update", account).body)["status"], "pending_approval");
    // The rule holds updates, so the delete is carried out at once and the update keeps waiting.
    auto removed = f.server.client().request("DELETE", "/api/v1/ledger/delete?id=80500", "", f.admin_auth);
    ASSERT_EQ(removed.status, 200) << removed.body;
    EXPECT_EQ(json::parse(f.decide(f.only_pending_request(), "approve", f.approver_auth).body),
              json({{"status", "approved"}, {"change", "cancelled"}, {"reason", "gone since it was requested"}}));
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM ledger_accounts WHERE id = '80500'"), 0);
}

// A held booking that is deleted takes its open requests with it: off the approver's
// list and badge, and no longer to be decided.
TEST(Approvals, ADeletedHeldBookingLeavesNoRequestWaiting) {
    Fixture f;
    f.create_rule(kLargeDebit, "hard");
    const auto id = f.book(simple_entry("2500.00"))["id"].get<std::int64_t>();
    const std::string request = f.only_pending_request();
    ASSERT_EQ(f.get(kBase + "/pending-count", f.approver_auth).body, R"({"count":1,"in_app":true})");

    auto deleted = f.server.client().request("DELETE", "/api/v1/transactions/delete?id=" + std::to_string(id), "",
                                             f.admin_auth);
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(f.get(kBase + "/pending", f.approver_auth).body, R"({"items":[]})");
    EXPECT_EQ(f.get(kBase + "/pending-count", f.approver_auth).body, R"({"count":0,"in_app":true})");
    // The request row is kept and marked cancelled with a reason, not deleted with the booking.
    // That is why a late decision gets "already decided" instead of 404.
    EXPECT_EQ(db_text(f.db, "SELECT status || '|' || decision_reason FROM approval_requests WHERE id = '" + request + "'"),
              "cancelled|auto: tx verwijderd");
    EXPECT_EQ(error_key(f.decide(request, "approve", f.approver_auth)), "error.approval.already_decided");
}

TEST(Approvals, ABookingHeldByTwoHardRulesIsPostedOnlyWhenBothApprove) {
    Fixture f;
    f.create_rule(kLargeDebit, "hard", "Groot");
    // Matches on the journal alone, whatever the amount. A booking of 1500 in MEMO meets both
    // rules and gets two requests.
    f.create_rule({{"type", "journal"}, {"journal_id", "MEMO"}}, "hard", "Memoriaal");
    const auto posted = [&](std::int64_t id) {
        return db_scalar(f.db, "SELECT is_posted FROM transactions WHERE id = " + std::to_string(id));
    };
    // db_text is used here for one value per call, so the ids are fetched one by one. ORDER BY
    // keeps the offsets stable, and the list is complete before any decision is made; deciding in
    // between would shrink the pending set and shift the offsets.
    const auto requests_of = [&](std::int64_t id) {
        std::vector<std::string> out;
        const auto n = db_scalar(f.db, "SELECT COUNT(*) FROM approval_requests WHERE status = 'pending' AND "
                                       "transaction_id = " + std::to_string(id));
        for (std::int64_t i = 0; i < n; ++i) {
            out.push_back(db_text(f.db, "SELECT id FROM approval_requests WHERE status = 'pending' AND transaction_id = " +
                                            std::to_string(id) + " ORDER BY id LIMIT 1 OFFSET " + std::to_string(i)));
        }
        return out;
    };
    const auto balance = [&] {
        auto r = f.get("/api/v1/ledger/balance?id=4000&fiscal_year=2024", f.admin_auth);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body).value("debit", std::string());
    };

    // One rejection keeps the booking out, whichever of the two is decided first.
    for (const bool reject_first : {true, false}) {
        SCOPED_TRACE(reject_first ? "rejected first" : "approved first");
        const auto id = f.book(simple_entry("1500.00"))["id"].get<std::int64_t>();
        auto open = requests_of(id);
        ASSERT_EQ(open.size(), 2U);
        EXPECT_EQ(f.decide(open[reject_first ? 0 : 1], "reject", f.approver_auth).status, 200);
        EXPECT_EQ(f.decide(open[reject_first ? 1 : 0], "approve", f.approver_auth).status, 200);
        EXPECT_EQ(posted(id), 0);
    }
    // Bookings that were not posted do not count in the balance, so two of 1500.00 leave it at 0.
    EXPECT_EQ(balance(), "0");

    // Both approved: posted, and counted.
    const auto id = f.book(simple_entry("1500.00"))["id"].get<std::int64_t>();
    // The list is taken once, before the loop. The check at the top of the second round shows that
    // a single approval does not post the booking yet.
    for (const auto& request : requests_of(id)) {
        EXPECT_EQ(posted(id), 0);
        EXPECT_EQ(f.decide(request, "approve", f.approver_auth).status, 200);
    }
    EXPECT_EQ(posted(id), 1);
    EXPECT_EQ(balance(), "1500.00");

    // A rejected booking that is changed is asked again; the new requests decide.
    json changed = simple_entry("1400.00");
    // Number 1 is the first booking made in this test, kept out by a rejection above. 1400 is
    // still over the limit, so both rules ask again.
    changed["id"] = 1;
    ASSERT_EQ(f.put("/api/v1/transactions/update", changed).status, 200);
    EXPECT_EQ(posted(1), 0);
    // The earlier requests are decided and no longer pending, so this loop sees just the new ones.
    for (const auto& request : requests_of(1)) EXPECT_EQ(f.decide(request, "approve", f.approver_auth).status, 200);
    EXPECT_EQ(posted(1), 1);
    EXPECT_EQ(balance(), "2900.00");
}

TEST(Approvals, AHeldBookingIsNotPostedIntoAClosedPeriod) {
    Fixture f;
    f.create_rule(kLargeDebit, "hard");
    // The booking goes in before the period row is added, so the period closes while the request
    // is already waiting.
    const auto id = f.book(simple_entry("2000.00"))["id"].get<std::int64_t>();
    const std::string request = f.only_pending_request();
    db_exec(f.db, "INSERT INTO fiscal_periods (company_id, fiscal_year, period_number, description, start_date, "
                  "end_date, status) VALUES ('default', 2024, 4, 'april', '2024-04-01', '2024-04-30', 'Closed')");
    auto refused = f.decide(request, "approve", f.approver_auth);
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(error_key(refused), "error.period_closed");
    // The refusal leaves the request pending. If it were marked decided, the approval after
    // reopening would be refused and could not post the booking.
    EXPECT_EQ(db_text(f.db, "SELECT status FROM approval_requests WHERE id = '" + request + "'"), "pending");
    EXPECT_EQ(db_scalar(f.db, "SELECT is_posted FROM transactions WHERE id = " + std::to_string(id)), 0);

    db_exec(f.db, "UPDATE fiscal_periods SET status = 'Open'");
    EXPECT_EQ(f.decide(request, "approve", f.approver_auth).status, 200);
    EXPECT_EQ(db_scalar(f.db, "SELECT is_posted FROM transactions WHERE id = " + std::to_string(id)), 1);
}
