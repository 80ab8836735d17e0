// What the server keeps for itself is its own, over HTTP: the mark a storno leaves of the
// bank line it gave back (and every other mark and record of the server's own runs) is
// refused to every settings save, whoever asks, and shown by no settings read; a mark that
// cannot be read stops the write that needs it; a backup restored brings the marks back, so
// a storno deleted there lets its booking book its line again.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "bank_lines_books.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using namespace vorandel::test_support::bank_lines;

namespace {

using Headers = std::multimap<std::string, std::string>;

// A customer pays 9.75 on 4 March.
const std::vector<StatementEntry> kStatement = {{"9.75", true, "2025-03-04", "E1", "Betaling bon 12"}};

// The statement in the inbox and its line booked on 11000 against 80000, that booking
// reversed: the storno leaves the mark of the line it gave back.
struct Reversed {
    BankBooks b;
    InboxLine line;
    std::int64_t booking = 0;
    std::int64_t storno = 0;

    Reversed() {
        EXPECT_EQ(b.upload(camt053(kStatement)), "1/0");
        const auto inbox = b.inbox();
        EXPECT_EQ(inbox.size(), 1U);
        if (!inbox.empty()) line = inbox.front();
        booking = book("Bon 12");
        const auto reversed = b.post("/api/v1/transactions/reverse", json{{"id", booking}});
        EXPECT_EQ(reversed.status, 200) << reversed.body;
        storno = json::parse(reversed.body, nullptr, false).value("reversal_id", std::int64_t{0});
        EXPECT_EQ(b.staged(line.id), "unbooked:-");
        EXPECT_EQ(mark(), std::to_string(line.id) + "|11000");
    }

    // The line booked from the inbox: the new booking.
    std::int64_t book(const std::string& description) const {
        const auto r = b.post("/api/v1/bank/book", BankBooks::book_request(line, description, "80000"));
        EXPECT_EQ(r.status, 200) << r.body;
        return b.booking_described(description);
    }
    std::string mark_key() const { return "bank_line_given_back_" + std::to_string(booking); }
    // The booking's mark as stored, "-" for none.
    std::string mark() const {
        return db_text(b.db, "SELECT IFNULL((SELECT value FROM server_marks WHERE company_id = 'default' AND key = '" +
                                 mark_key() + "'), '-')");
    }
    HttpResult remove(std::int64_t id) const {
        return b.server.client().request("DELETE", "/api/v1/transactions/delete?company_id=default&id=" +
                                                       std::to_string(id),
                                         "", b.auth);
    }
};

}  // namespace

// #1 books the line of 9.75, its storno #2 gives it back, #3 books it again. Neither an
// administrator, nor an accountant who may change the company's settings, nor a client who
// may not, can empty, change or make any mark the server keeps or any record of its own
// runs: each save is refused naming the key, nothing is stored or written to the trail, and
// no read shows them. The storno's delete therefore stays refused, naming the line and both
// bookings, and 11000 holds the 9.75 once.
TEST(ServerMarks, NoSettingsRouteWritesChangesOrShowsWhatTheServerKeepsForItself) {
    Reversed r;
    const std::int64_t again = r.book("Bon 12 opnieuw");
    ASSERT_NE(again, 0);
    EXPECT_EQ(r.b.staged(r.line.id), "booked:" + std::to_string(again));
    EXPECT_EQ(r.b.held("11000"), "9.75");
    // The backup monitor's figures come from a backup made now.
    ASSERT_EQ(r.b.post("/api/v1/settings/backup-now", json::object()).status, 200);
    ASSERT_NE(db_text(r.b.db, "SELECT IFNULL((SELECT value FROM settings WHERE company_id = 'default' AND key = "
                              "'monitor.last_backup_status'), '-')"),
              "-");

    db_exec(r.b.db, "INSERT INTO group_permissions (company_id, group_id, permission_key) SELECT 'default', id, "
                    "'admin.settings' FROM groups WHERE company_id = 'default' AND name = 'Boekhouder'");
    const struct {
        const char* who;
        Headers headers;
    } users[] = {
        {"administrator", r.b.auth},
        {"accountant", session_headers(create_user_with_session(r.b.db, "accountant", {{"default", "Boekhouder"}}))},
        {"client", session_headers(create_user_with_session(r.b.db, "client", {{"default", "Klant"}}))},
    };
    const std::string hand = std::to_string(again + 1);  // no such booking yet
    const struct {
        std::string key;
        std::string value;
    } keys[] = {
        {r.mark_key(), ""},
        {r.mark_key(), "999|11000"},
        {"bank_line_given_back_" + hand, std::to_string(r.line.id) + "|11000"},
        {"draft_given_back_" + std::to_string(r.booking), "ev-1"},
        {"capital_correction_" + std::to_string(again), "2025"},
        {"yearend_generated_2025", R"({"closing_id":1,"opening_id":null})"},
        {"integrity_off_amount", "0"},
        {"integrity_last_check", "2025-06-01T12:00:00+00:00"},
        {"monitor.last_backup_status", "ok"},
        {"weekly_summary_last_sent_at", "2099-01-01T00:00:00+00:00"},
        {"ob_deadline_notified_2025_Q1", "true"},
        {"legacy_roles_to_groups_migrated", "x"},
        {"fx_line_counts_given", "x"},
    };
    const std::int64_t settings_before = db_scalar(r.b.db, "SELECT COUNT(*) FROM settings");
    const std::string marks_before = db_text(r.b.db, "SELECT group_concat(key || '=' || value, ' ') FROM server_marks");
    for (const auto& user : users) {
        for (const auto& k : keys) {
            SCOPED_TRACE(std::string(user.who) + " saves " + k.key);
            for (const char* company : {"default", "system"}) {
                const auto saved = r.b.server.client().request(
                    "POST", "/api/v1/settings", json{{"company_id", company}, {"key", k.key}, {"value", k.value}}.dump(),
                    user.headers);
                EXPECT_EQ(saved.status, 400) << saved.body;
                const json answer = json::parse(saved.body, nullptr, false);
                EXPECT_EQ(answer.value("error_key", ""), "error.settings.server_mark") << saved.body;
                EXPECT_EQ(answer["error_params"].value("key", ""), k.key) << saved.body;
            }
        }
    }
    EXPECT_EQ(db_scalar(r.b.db, "SELECT COUNT(*) FROM settings"), settings_before);
    EXPECT_EQ(db_text(r.b.db, "SELECT group_concat(key || '=' || value, ' ') FROM server_marks"), marks_before);
    EXPECT_EQ(r.mark(), std::to_string(r.line.id) + "|11000");
    EXPECT_EQ(db_scalar(r.b.db, "SELECT COUNT(*) FROM audit_log WHERE action = 'setting_save'"), 0);

    // Neither the list nor a single read shows them; the office's own settings stay listed.
    const json listed = r.b.ok(r.b.get("/api/v1/settings?company_id=default"));
    std::vector<std::string> shown;
    for (const auto& item : listed["items"]) shown.push_back(item["key"].get<std::string>());
    EXPECT_NE(std::find(shown.begin(), shown.end(), "base_currency"), shown.end());
    for (const auto& key : shown) {
        for (const char* own : {"bank_line_given_back_", "draft_given_back_", "capital_correction_",
                                "yearend_generated_", "integrity_", "monitor.", "weekly_summary_last_sent_at",
                                "ob_deadline_notified_", "legacy_roles_to_groups_migrated", "fx_line_counts_given"}) {
            EXPECT_FALSE(key.starts_with(own)) << key;
        }
    }
    for (const std::string& key : {r.mark_key(), std::string("monitor.last_backup_status")}) {
        EXPECT_EQ(r.b.ok(r.b.get("/api/v1/settings/get?company_id=default&key=" + key))["value"], "") << key;
        EXPECT_EQ(r.b.ok(r.b.get("/api/v1/settings?company_id=default&key=" + key))["value"], "") << key;
    }

    // The storno stays while #3 books the line: both bookings would hold its 9.75.
    const auto kept = r.remove(r.storno);
    EXPECT_EQ(kept.status, 409) << kept.body;
    const json refusal = json::parse(kept.body, nullptr, false);
    EXPECT_EQ(refusal.value("error_key", ""), "error.transaction.bank_line_booked_again");
    EXPECT_EQ(refusal["error_params"],
              (json{{"id", std::to_string(r.storno)}, {"line_id", std::to_string(r.line.id)},
                    {"booking", std::to_string(again)}, {"reversed_id", std::to_string(r.booking)}}));
    EXPECT_EQ(r.b.held("11000"), "9.75");
    EXPECT_EQ(r.b.staged(r.line.id), "booked:" + std::to_string(again));
}

// A mark whose value does not read as "<line>|<account>" is a fault of the store, never no
// mark: the storno's delete that needs it fails with the storage error and changes nothing.
// With the mark as the storno left it, the delete lets #1 stand again and book its line.
TEST(ServerMarks, AMarkThatCannotBeReadStopsTheWriteThatNeedsIt) {
    Reversed r;
    const std::string good = r.mark();
    for (const char* broken : {"kapot", "|11000", "12|", "x1|11000", ""}) {
        SCOPED_TRACE(broken);
        db_exec(r.b.db, "UPDATE server_marks SET value = '" + std::string(broken) + "' WHERE key = '" + r.mark_key() + "'");
        const auto failed = r.remove(r.storno);
        EXPECT_EQ(failed.status, 500) << failed.body;
        EXPECT_EQ(json::parse(failed.body, nullptr, false).value("error_key", ""), "error.storage");
        EXPECT_EQ(db_scalar(r.b.db, "SELECT COUNT(*) FROM transactions WHERE id = " + std::to_string(r.storno)), 1);
        EXPECT_EQ(r.b.staged(r.line.id), "unbooked:-");
        EXPECT_EQ(r.b.held("11000"), "0.00");
    }
    db_exec(r.b.db, "UPDATE server_marks SET value = '" + good + "' WHERE key = '" + r.mark_key() + "'");
    const auto deleted = r.remove(r.storno);
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(r.b.staged(r.line.id), "booked:" + std::to_string(r.booking));
    EXPECT_EQ(r.mark(), "-");
    EXPECT_EQ(r.b.held("11000"), "9.75");
}

// A backup made while the storno stood brings its mark back when restored: the storno deleted there lets #1 stand again and book its line
// once more, as it did in the books the backup was made of.
TEST(ServerMarks, ABackupRestoredHoldsTheMarksAndTheStornoDeletedThereBooksTheLineAgain) {
    Reversed r;
    const auto image = r.b.get("/api/v1/settings/backup/download");
    ASSERT_EQ(image.status, 200) << image.body.substr(0, 200);
    // The books go on: the storno deleted here books the line again and drops the mark.
    ASSERT_EQ(r.remove(r.storno).status, 200);
    ASSERT_EQ(r.b.staged(r.line.id), "booked:" + std::to_string(r.booking));
    ASSERT_EQ(r.mark(), "-");

    // Another installation takes the backup in and starts on it.
    TempDir keep;
    const auto db = keep.path() / "v.db";
    const EnvOverrides env = {{"DATABASE_URL", "sqlite:" + db.string()}};
    {
        TestServer first(env);
        const Headers admin = session_headers(create_user_with_session(db, "beheer"));
        const auto staged = first.client().request(
            "POST", "/api/v1/settings/backup/restore",
            "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"v.db\"\r\n\r\n" + image.body +
                "\r\n--B--\r\n",
            admin, "multipart/form-data; boundary=B");
        ASSERT_EQ(staged.status, 200) << staged.body;
    }
    TestServer restored(env);
    EXPECT_EQ(db_text(db, "SELECT value FROM server_marks WHERE company_id = 'default' AND key = '" + r.mark_key() + "'"),
              std::to_string(r.line.id) + "|11000");
    EXPECT_EQ(db_text(db, "SELECT status FROM bank_staging_lines WHERE id = " + std::to_string(r.line.id)), "unbooked");
    const auto deleted = restored.client().request(
        "DELETE", "/api/v1/transactions/delete?company_id=default&id=" + std::to_string(r.storno), "", r.b.auth);
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(db_text(db, "SELECT status || ':' || booked_transaction_id FROM bank_staging_lines WHERE id = " +
                              std::to_string(r.line.id)),
              "booked:" + std::to_string(r.booking));
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM server_marks"), 0);
}

// A copy of the books carries the marks with the bookings: a what-if scenario holds the
// storno's mark as its company does, and so does a backup restored as a scenario, also one
// of an earlier build that kept the mark among the settings (the copy moves it into the
// scenario's marks and leaves it out of its settings).
TEST(ServerMarks, EveryCopyOfTheBooksCarriesTheMarks) {
    Reversed r;
    const auto mark_of = [&](const std::string& company) {
        return db_text(r.b.db, "SELECT IFNULL((SELECT value FROM server_marks WHERE company_id = '" + company +
                                   "' AND key = '" + r.mark_key() + "'), '-')");
    };
    const json scenario = r.b.ok(r.b.post("/api/v1/scenarios", json{{"company_id", "default"}, {"label", "Plan"}}));
    EXPECT_EQ(scenario["rows_copied"]["server_marks"], 1);
    EXPECT_EQ(mark_of(scenario["scenario_id"].get<std::string>()), r.mark());

    const json made = r.b.ok(r.b.post("/api/v1/settings/backup-now", json::object()));
    const std::filesystem::path file = made["file"].get<std::string>();
    // As an earlier build wrote it: no store of marks, the mark among the settings.
    db_exec(file, "DROP TABLE server_marks; INSERT INTO settings (company_id, key, value) VALUES ('default', '" +
                      r.mark_key() + "', '" + r.mark() + "')");
    const json restored = r.b.ok(r.b.post("/api/v1/settings/backup/restore-as-scenario",
                                          json{{"filename", file.filename().string()}, {"source_company_id", "default"}}));
    const std::string copy = restored["scenario_id"];
    EXPECT_EQ(mark_of(copy), r.mark());
    EXPECT_EQ(db_scalar(r.b.db, "SELECT COUNT(*) FROM settings WHERE company_id = '" + copy + "' AND key = '" +
                                    r.mark_key() + "'"),
              0);
}
