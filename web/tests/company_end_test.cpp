// The end of a company over HTTP: a purge and a scenario's deletion take the company's
// document files with its rows and leave every other company's in place, an id a purged
// company had is not handed to a new company, the purge is on record with who made it,
// and demo data never wipes a closed period and makes its company with its groups.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "test_server.hpp"
#include "vorandel/api/audit.hpp"
#include "vorandel/ledger/dates.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

using HeaderList = std::multimap<std::string, std::string>;

Json body_of(const HttpResult& r) { return Json::parse(r.body, nullptr, false); }

const std::string kBoundary = "----companyEndBoundary";

struct CompanyEnd : ::testing::Test {
    TestServer server;
    fs::path db = server.db_file();
    fs::path base = server.dir() / "document-store";
    TestUser root = create_user_with_session(db, "root");
    HeaderList auth = session_headers(root);

    CompanyEnd() {
        // Every company keeps its documents as files below `base`, in a folder of its own.
        db_exec(db, "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES "
                    "('default', 'document_storage', 'filesystem'), ('default', 'document_storage_path', '" +
                        base.string() + "')");
    }

    HttpResult call(const std::string& method, const std::string& path, const Json& body = nullptr,
                    const HeaderList* headers = nullptr) const {
        return server.client().request(method, path, body.is_null() ? std::string() : body.dump(),
                                       headers ? *headers : auth);
    }
    Json ok(const std::string& method, const std::string& path, const Json& body = nullptr) const {
        const auto r = call(method, path, body);
        EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
        return body_of(r);
    }
    // Uploads a PDF into `company` (tied to booking `transaction` when given); answers the
    // file it was stored as.
    fs::path upload(const std::string& company, const std::string& name, std::optional<std::int64_t> transaction = {}) {
        const std::string form = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                                 name + "\"\r\nContent-Type: application/pdf\r\n\r\n%PDF-1.4 " + company + " " + name +
                                 "\r\n--" + kBoundary + "--\r\n";
        std::string path = "/api/v1/documents?company_id=" + company;
        if (transaction) path += "&transaction_id=" + std::to_string(*transaction);
        const auto r = server.client().request("POST", path, form, auth, "multipart/form-data; boundary=" + kBoundary);
        EXPECT_EQ(r.status, 200) << r.body;
        const std::string id = body_of(r).value("id", "");
        const fs::path stored = db_text(db, "SELECT storage_path FROM documents WHERE id = '" + id + "'");
        EXPECT_TRUE(fs::is_regular_file(stored)) << stored;
        return stored;
    }
    std::int64_t count(const std::string& sql) const { return db_scalar(db, sql); }
    // The regular files below `folder` (none when it is missing).
    static std::vector<fs::path> files_in(const fs::path& folder) {
        std::vector<fs::path> out;
        std::error_code ec;
        if (!fs::exists(folder, ec)) return out;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.is_regular_file()) out.push_back(entry.path());
        }
        return out;
    }
    void expect_chain_verifies() const {
        auto report = api::check_audit_chain(*server.state().pool);
        ASSERT_TRUE(report.has_value());
        EXPECT_TRUE(report->ok);
    }
};

// ---------------------------------------------------------------- files

TEST_F(CompanyEnd, APurgeAndAScenariosDeletionTakeTheirFilesAndNoOtherCompanys) {
    ok("POST", "/api/v1/companies", Json{{"id", "citrus"}, {"name", "Citrus BV"}});
    ok("POST", "/api/v1/companies", Json{{"id", "acme"}, {"name", "Acme BV"}});
    const fs::path citrus_a = upload("citrus", "a.pdf");
    const fs::path citrus_b = upload("citrus", "b.pdf");
    const fs::path acme_file = upload("acme", "bon.pdf");
    ASSERT_EQ(citrus_a.parent_path(), base / "citrus");
    ASSERT_EQ(acme_file.parent_path(), base / "acme");
    // A row of citrus that names acme's file is not citrus's own: the purge leaves the file.
    db_exec(db, "INSERT INTO documents (id, company_id, filename, mime_type, size_bytes, storage_path) VALUES "
                "('forged', 'citrus', 'x.pdf', 'application/pdf', 1, '" + acme_file.string() + "')");

    const Json purged = ok("POST", "/api/v1/companies/purge?company_id=citrus&confirm=YES");
    EXPECT_EQ(purged["deleted"]["documenten"], 3);
    EXPECT_FALSE(fs::exists(citrus_a));
    EXPECT_FALSE(fs::exists(citrus_b));
    EXPECT_FALSE(fs::exists(base / "citrus")) << "the emptied company folder goes too";
    EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE company_id = 'citrus'"), 0);
    ASSERT_EQ(files_in(base), std::vector<fs::path>{acme_file});
    EXPECT_EQ(read_text_file(acme_file), "%PDF-1.4 acme bon.pdf");

    // A scenario of acme with a receipt of its own: its deletion takes that file only.
    const Json scenario = ok("POST", "/api/v1/scenarios", Json{{"company_id", "acme"}, {"label", "Plan B"}});
    const std::string sid = scenario["scenario_id"];
    const fs::path scenario_file = upload(sid, "plan.pdf");
    ASSERT_EQ(scenario_file.parent_path(), base / sid);
    ok("DELETE", "/api/v1/scenarios/" + sid);
    EXPECT_FALSE(fs::exists(scenario_file));
    EXPECT_FALSE(fs::exists(base / sid));
    EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE company_id = '" + sid + "'"), 0);
    EXPECT_EQ(files_in(base), std::vector<fs::path>{acme_file});
    EXPECT_EQ(call("GET", "/api/v1/documents/download?company_id=acme&id=" +
                              db_text(db, "SELECT id FROM documents WHERE company_id = 'acme'"))
                  .body,
              "%PDF-1.4 acme bon.pdf");
    expect_chain_verifies();
}

TEST_F(CompanyEnd, AFileThatCannotBeRemovedIsLoggedAndThePurgeStillSucceeds) {
    ok("POST", "/api/v1/companies", Json{{"id", "citrus"}, {"name", "Citrus BV"}});
    const fs::path kept = upload("citrus", "kept.pdf");
    const fs::path gone = upload("citrus", "gone.pdf");
    // The first file is already missing; the second is removed as ever.
    fs::remove(kept);
    const Json purged = ok("POST", "/api/v1/companies/purge?company_id=citrus&confirm=YES");
    EXPECT_EQ(purged["status"], "purged");
    EXPECT_EQ(purged["deleted"]["documenten"], 2);
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(eventually([&] { return server.log_text().find("Document file " + kept.string() + " not removed") !=
                                        std::string::npos; },
                           std::chrono::seconds(10)))
        << server.log_text();
    EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'citrus'"), 0);
}

// ---------------------------------------------------------------- an id's history

TEST_F(CompanyEnd, AnIdAPurgedCompanyHadIsRefusedNamingItAndThePurgeNamesWhoMadeIt) {
    ok("POST", "/api/v1/companies", Json{{"id", "citrus"}, {"name", "Citrus BV"}});
    ok("PUT", "/api/v1/companies/citrus", Json{{"name", "Citrus Holding"}});
    const auto history = count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'citrus'");
    ASSERT_GT(history, 0);
    ok("POST", "/api/v1/companies/purge?company_id=citrus&confirm=YES");

    // The purge's own entry and the request's trail entry both name the administrator; the
    // latter, of a company that is gone, is filed under "system".
    EXPECT_EQ(db_text(db, "SELECT company_id || '|' || user_id FROM audit_log WHERE action = 'purge'"),
              "system|u-root");
    EXPECT_EQ(db_text(db, "SELECT company_id || '|' || user_id || '|' || details FROM audit_log WHERE action = 'POST' "
                          "AND entity_type = 'companies' AND entity_id = 'purge'"),
              "system|u-root|POST /api/v1/companies/purge?company_id=citrus&confirm=YES");

    // Every road that makes a company refuses the id, naming it; nothing is made.
    for (const auto& [path, body] : std::vector<std::pair<std::string, Json>>{
             {"/api/v1/companies", Json{{"id", "citrus"}, {"name", "Nieuw BV"}}},
             {"/api/v1/demo/seed", Json{{"company_id", "citrus"}}}}) {
        const auto r = call("POST", path, body);
        EXPECT_EQ(r.status, 400) << path << ": " << r.body;
        EXPECT_EQ(body_of(r)["error_key"], "error.company.exists") << path;
        EXPECT_EQ(body_of(r)["error_params"], (Json{{"id", "citrus"}})) << path;
    }
    // An audit file imported under the id would make the company as well.
    const std::string xaf = read_text_file(fs::path(VORANDEL_SOURCE_DIR) / "tests/fixtures/audit/minimal.xaf");
    ASSERT_FALSE(xaf.empty());
    const auto imported = server.client().request(
        "POST", "/api/v1/xaf/import?company_id=citrus",
        "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.xaf\"\r\n\r\n" + xaf +
            "\r\n--" + kBoundary + "--\r\n",
        auth, "multipart/form-data; boundary=" + kBoundary);
    EXPECT_EQ(imported.status, 400) << imported.body;
    EXPECT_EQ(body_of(imported)["error_params"], (Json{{"id", "citrus"}})) << imported.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'citrus'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM groups WHERE company_id = 'citrus'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'citrus'"), 0);
    // The log stays whole.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'citrus'"), history);
    expect_chain_verifies();

    // An id without a past is free as ever.
    ok("POST", "/api/v1/companies", Json{{"id", "citrus2"}, {"name", "Nieuw BV"}});
}

// ---------------------------------------------------------------- demo data

TEST_F(CompanyEnd, DemoDataNeverWipesAClosedPeriodAndAWipeTakesTheBookingsDocuments) {
    const std::string year = std::to_string(static_cast<int>(today_utc().year()));
    ok("POST", "/api/v1/companies", Json{{"id", "echo"}, {"name", "Echo BV"}});
    ok("POST", "/api/v1/companies", Json{{"id", "delta"}, {"name", "Delta BV"}});
    for (const char* company : {"echo", "delta"}) ok("POST", "/api/v1/demo/seed", Json{{"company_id", company}});

    // echo: the period of its January booking closed.
    ok("POST", "/api/v1/periods/close?company_id=echo&year=" + year + "&period=1");
    const std::string balance_path = "/api/v1/reports/trial-balance?company_id=echo&fiscal_year=" + year;
    const std::string balance = call("GET", balance_path).body;
    ASSERT_NE(body_of(call("GET", balance_path)).dump().find("13010"), std::string::npos) << balance;
    const auto echo_lines = count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'echo'");
    const fs::path echo_receipt = upload("echo", "bon.pdf", db_scalar(db, "SELECT MIN(id) FROM transactions WHERE "
                                                                          "company_id = 'echo'"));

    const auto refused = call("POST", "/api/v1/demo/seed", Json{{"company_id", "echo"}, {"wipe_existing", true}});
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(body_of(refused)["error_key"], "error.validation");
    EXPECT_EQ(body_of(refused)["error"],
              "Cannot wipe the books of company 'echo': it has bookings in a closed period of fiscal year " + year +
                  "; load the demo data without wiping, or into another company");
    EXPECT_EQ(call("GET", balance_path).body, balance);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'echo'"), echo_lines);
    EXPECT_TRUE(fs::exists(echo_receipt));
    EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE company_id = 'echo'"), 1);

    // delta, all open: the wipe goes through and the documents of its bookings go with them;
    // a document tied to no booking stays.
    const fs::path booked = upload("delta", "factuur.pdf",
                                   db_scalar(db, "SELECT MIN(id) FROM transactions WHERE company_id = 'delta'"));
    const fs::path loose = upload("delta", "los.pdf");
    // A booking held for approval: nobody is left asked to decide on it once it is wiped.
    db_exec(db, "INSERT INTO approval_requests (id, company_id, transaction_id, rule_id, mode, required_group_id) "
                "SELECT 'apr_wiped', 'delta', MIN(id), 'r', 'hard', 'G' FROM transactions WHERE company_id = 'delta'");
    // A bank line booked by a wiped booking is back in the inbox.
    db_exec(db, "INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, description, "
                "status, booked_transaction_id, booked_account_id, dedup_hash) SELECT 'delta', '2024-03-04', '121.00', "
                "'Credit', 'Betaling F1', 'booked', MIN(id), '1100', 'h1' FROM transactions WHERE company_id = 'delta'");
    const Json wiped = ok("POST", "/api/v1/demo/seed", Json{{"company_id", "delta"}, {"wipe_existing", true}});
    EXPECT_EQ(wiped["transactions"], 9);
    EXPECT_EQ(db_text(db, "SELECT status || ':' || IFNULL(booked_transaction_id, '-') FROM bank_staging_lines WHERE "
                          "company_id = 'delta'"),
              "unbooked:-");
    EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'delta'"), 9);
    EXPECT_FALSE(fs::exists(booked));
    EXPECT_TRUE(fs::exists(loose));
    EXPECT_EQ(db_text(db, "SELECT status || ':' || decision_reason FROM approval_requests WHERE id = 'apr_wiped'"),
              "cancelled:auto: tx verwijderd");
    EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE company_id = 'delta'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM documents d WHERE d.transaction_id IS NOT NULL AND NOT EXISTS (SELECT 1 "
                    "FROM transactions t WHERE t.company_id = d.company_id AND t.id = d.transaction_id)"),
              0);
    EXPECT_TRUE(fs::exists(echo_receipt));
}

TEST_F(CompanyEnd, ACompanyMadeByDemoDataCanBeGivenToAClerkAtOnce) {
    const Json seeded = ok("POST", "/api/v1/demo/seed", Json{{"company_id", "demo3"}});
    EXPECT_EQ(seeded["accounts"], 9);
    EXPECT_EQ(db_text(db, "SELECT group_concat(name, ',') FROM (SELECT name FROM groups WHERE company_id = 'demo3' "
                          "ORDER BY name)"),
              "Admin,Api,Boekhouder,Klant,Readonly");

    const TestUser clerk = create_user_with_session(db, "clerk", {{"default", "Boekhouder"}});
    const HeaderList clerk_auth = session_headers(clerk);
    EXPECT_EQ(call("GET", "/api/v1/ledger/?company_id=demo3", nullptr, &clerk_auth).status, 403);

    const std::string group = db_text(db, "SELECT id FROM groups WHERE company_id = 'demo3' AND name = 'Boekhouder'");
    ok("PUT", "/api/v1/auth/users/companies", Json{{"user_id", clerk.id}, {"companies", {"default", "demo3"}}});
    ok("POST", "/api/v1/groups/add-user", Json{{"company_id", "demo3"}, {"group_id", group}, {"user_id", clerk.id}});
    const auto read = call("GET", "/api/v1/ledger/?company_id=demo3", nullptr, &clerk_auth);
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_NE(read.body.find("Debiteuren"), std::string::npos) << read.body;
}

}  // namespace
