// Removing a company's administration.

#include "vorandel/storage/purge.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ledger_store_fixture.hpp"
#include "vorandel/storage/open_items.hpp"

using namespace vorandel;
using namespace vorandel::storage;
using ledger_store_testing::StoreDb;

namespace {

// Rows in many kinds of tables, including some without a company trigger
// (vat_rate_periods) and the mailbox attachments that have no company_id at all.
void seed(StoreDb& t, const std::string& c) {
    t.set_setting(c, "smtp_host", "mail." + c);
    // Parent rows come before the rows that name them, such as the relation before its bank
    // account. The ids 'R1', 'd1' and 'v1' are the same for each seeded company, so only
    // company_id tells their rows apart. The attachment carries no company, so it looks up its
    // message through a SELECT.
    t.exec(fmt::format(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('{0}', '1000', 'Kas', "
        "'Balance');"
        "INSERT INTO fiscal_periods (company_id, fiscal_year, period_number, description, start_date, end_date) "
        "VALUES ('{0}', 2025, 1, 'Periode 1', '2025-01-01', '2025-01-31');"
        "INSERT INTO vat_codes (company_id, id, description, rate) VALUES ('{0}', 'H', 'Hoog', '21');"
        "INSERT INTO vat_rate_periods (company_id, vat_code_id, rate, valid_from) VALUES ('{0}', 'H', '19', "
        "'2012-01-01');"
        "INSERT INTO relations (company_id, id, name) VALUES ('{0}', 'R1', 'Klant');"
        "INSERT INTO relation_bank_accounts (company_id, relation_id, account_nr) VALUES ('{0}', 'R1', 'NL01');"
        "INSERT INTO mailbox_messages (company_id, imap_uid, received_at) VALUES ('{0}', 1, '2025-01-01');"
        "INSERT INTO mailbox_attachments (message_id, filename, bytes) "
        "  SELECT id, 'factuur.pdf', x'25504446' FROM mailbox_messages WHERE company_id = '{0}';"
        "INSERT INTO analysis_dimensions (id, company_id, code, name) VALUES ('d1', '{0}', 'KP', 'Kostenplaats');"
        "INSERT INTO analysis_values (id, company_id, dimension_id, code, name) VALUES ('v1', '{0}', 'd1', 'A', 'A');"
        "INSERT INTO audit_log (company_id, action, entity_type, entity_id) VALUES ('{0}', 'create', 'relation', "
        "'R1');",
        c));
    // The transaction must exist before its lines. Its two lines balance, 10.00 Debit against
    // 10.00 Credit, and both name relation R1.
    t.add_transaction(c, 1);
    t.add_line(c, 1, 1, "1000", "10.00", "Debit", "'R1'");
    t.exec(fmt::format("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                       "description, amount, debit_credit, relation_id, invoice_ref) VALUES ('{}', 1, 2, '1300', "
                       "'2025-01-15', 'factuur', '10.00', 'Credit', 'R1', 'F1')",
                       c));
    // The open item is kept beside the lines (counted here as open, whatever it holds).
    const OpenItemCount open = [](SQLite::Database&, const std::string&,
                                  const OpenItemKey&) -> Result<std::optional<OpenItemState>> {
        // The same state comes back for any key, an amount of 10 and no second value, so the seed
        // does not depend on how open items are calculated.
        return OpenItemState{Decimal::from_int(10), std::nullopt};
    };
    // This read is made for what it leaves behind: the purge test expects one open_items row per
    // seeded company afterwards.
    EXPECT_TRUE(read_open_items(*t.pool, c, open).has_value());
    t.exec(
        fmt::format("INSERT INTO transaction_line_analysis (company_id, transaction_id, line_nr, dimension_id, "
                    "value_id) VALUES ('{}', 1, 1, 'd1', 'v1')",
                    c));
}

// Rows per company for every table that has a company_id column, plus the attachments.
std::map<std::string, std::int64_t> census(StoreDb& t, const std::string& c) {
    std::map<std::string, std::int64_t> out;
    std::vector<std::string> tables;
    auto r = with_connection<void>(*t.pool, [&](SQLite::Database& db) -> Result<void> {
        // The table list comes from the database's own catalogue, so a table a test creates
        // itself, or one added to the schema later, is counted without a change here.
        SQLite::Statement q(db,
                            "SELECT m.name FROM sqlite_master m WHERE m.type = 'table' AND EXISTS "
                            "(SELECT 1 FROM pragma_table_info(m.name) WHERE name = 'company_id')");
        while (q.executeStep()) tables.push_back(q.getColumn(0).getString());
        return {};
    });
    EXPECT_TRUE(r.has_value());
    for (const auto& table : tables) {
        std::string quoted;
        // Inside a quoted SQL identifier a double quote is written twice: the table odd "name
        // becomes "odd ""name" in the query below.
        for (char ch : table) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
        // The company id goes into the SQL text as it is, so it must not contain a single quote.
        out[table] = t.scalar("SELECT COUNT(*) FROM \"" + quoted + "\" WHERE company_id = '" + c + "'");
    }
    // These rows are reached through their message. An attachment whose message is gone drops out
    // of this count, which is why all_attachments counts without the join. The parentheses set the
    // key apart from the plain table names.
    out["(attachments)"] = t.scalar(
        "SELECT COUNT(*) FROM mailbox_attachments a JOIN mailbox_messages m ON m.id = a.message_id "
        "WHERE m.company_id = '" +
        c + "'");
    // The companies table names its company in id, not company_id, so the catalogue query above
    // does not cover it.
    out["(companies)"] = t.scalar("SELECT COUNT(*) FROM companies WHERE id = '" + c + "'");
    return out;
}

std::int64_t all_attachments(StoreDb& t) { return t.scalar("SELECT COUNT(*) FROM mailbox_attachments"); }

}  // namespace

// Both companies get the same rows; the test then compares a census of each from before and after
// the purge.
TEST(CompanyPurge, RemovesEveryRowOfTheCompanyAndKeepsOthersAndTheAuditLog) {
    StoreDb t;
    // A parent table listed before its child with a plain (non-cascading) foreign key, and a
    // table whose name needs quoting: both must be purged.
    t.exec(
        "CREATE TABLE zz_parent (company_id TEXT NOT NULL, id TEXT NOT NULL, PRIMARY KEY (company_id, id));"
        "CREATE TABLE zz_child (company_id TEXT NOT NULL, parent_id TEXT NOT NULL, "
        "  FOREIGN KEY (company_id, parent_id) REFERENCES zz_parent (company_id, id));"
        "CREATE TABLE \"odd \"\"name\" (company_id TEXT)");
    // Seeding both companies with equal ids makes a delete that forgets the company filter show up
    // as a loss in beta.
    for (const char* c : {"acme", "beta"}) {
        seed(t, c);
        t.exec(
            fmt::format("INSERT INTO zz_parent VALUES ('{0}', 'p'); INSERT INTO zz_child VALUES ('{0}', 'p');"
                        "INSERT INTO \"odd \"\"name\" VALUES ('{0}')",
                        c));
    }
    const auto beta_before = census(t, "beta");
    const auto acme_before = census(t, "acme");
    // These three checks prove that the seed reached the less direct tables. Without them a count
    // of 0 after the purge could mean that nothing was ever there.
    ASSERT_EQ(acme_before.at("transaction_line_analysis"), 1);
    ASSERT_EQ(acme_before.at("(attachments)"), 1);
    ASSERT_EQ(acme_before.at("open_items"), 1);

    ASSERT_TRUE(delete_company_data(*t.pool, "acme").has_value());

    // The census is taken anew and includes the company's own row, so that must be gone too. Only
    // the audit_log entry from the seed stays, hence 1.
    for (const auto& [table, rows] : census(t, "acme")) {
        EXPECT_EQ(rows, table == "audit_log" ? 1 : 0) << table;
    }
    // Comparing the maps checks the set of tables as well as each count.
    EXPECT_EQ(census(t, "beta"), beta_before);
    // Two attachments were seeded and beta's is left. An acme attachment orphaned by the purge
    // would make this 2.
    EXPECT_EQ(all_attachments(t), 1);

    // Purging what is no longer there changes nothing and succeeds.
    ASSERT_TRUE(delete_company_data(*t.pool, "acme").has_value());
    ASSERT_TRUE(delete_company_data(*t.pool, "nobody").has_value());
    EXPECT_EQ(census(t, "beta"), beta_before);
}

TEST(CompanyPurge, AFailingDeleteUndoesTheWholePurge) {
    StoreDb t;
    // The trigger below fires per deleted row, so the company needs the VAT code that the seed
    // gives it.
    seed(t, "acme");
    const auto before = census(t, "acme");
    // vat_codes comes after several purged tables in the catalogue.
    t.exec("CREATE TRIGGER zz_block BEFORE DELETE ON vat_codes BEGIN SELECT RAISE(ABORT, 'blocked for test'); END");

    auto r = delete_company_data(*t.pool, "acme");
    ASSERT_FALSE(r.has_value());
    // The error kind is asserted first, because the next line dereferences the pointer that get
    // returns for that kind.
    ASSERT_TRUE(r.error().is<error_case::Storage>());
    EXPECT_NE(r.error().get<error_case::Storage>()->message.find("blocked for test"), std::string::npos);
    // RAISE(ABORT) undoes only the statement that failed and leaves the transaction open. Equal
    // counts therefore show that the purge rolled back its earlier deletes as well.
    EXPECT_EQ(census(t, "acme"), before);
}

TEST(CompanyPurge, RefusesTheBuiltInCompanies) {
    StoreDb t;
    // This gives the default company a row to lose, which the last check of the test counts.
    t.set_setting("default", "smtp_host", "x");
    for (const char* c : {"default", "system"}) {
        auto r = delete_company_data(*t.pool, c);
        ASSERT_FALSE(r.has_value()) << c;
        EXPECT_EQ(r.error().to_string(), "Validation error: error.company.purge_protected") << c;
    }
    // Both company rows are still there after the refusals.
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM companies WHERE id IN ('default', 'system')"), 2);
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM settings WHERE company_id = 'default'"), 1);
}

// The purge answers what its deleted document rows named on disk, and the folders those
// files may lie in, for the caller to remove after the commit; another company's stay.
TEST(CompanyPurge, AnswersTheFilesOfTheCompanysDocuments) {
    StoreDb t;
    t.set_setting("acme", "document_storage_path", "/srv/acme-docs");
    // Four cases: d1 lies in the folder from the setting, d2 in ./data/documents/, d3 belongs to
    // beta, and d4 has no storage_path.
    t.exec("INSERT INTO documents (id, company_id, filename, mime_type, size_bytes, storage_path) VALUES "
           "('d1', 'acme', 'a.pdf', 'application/pdf', 1, '/srv/acme-docs/acme/d1_a.pdf'), "
           "('d2', 'acme', 'b.pdf', 'application/pdf', 1, './data/documents/acme/d2_b.pdf'), "
           "('d3', 'beta', 'c.pdf', 'application/pdf', 1, './data/documents/beta/d3_c.pdf');"
           "INSERT INTO documents (id, company_id, filename, mime_type, size_bytes) VALUES "
           "('d4', 'acme', 'in-db.pdf', 'application/pdf', 1)");

    auto files = delete_company_data(*t.pool, "acme");
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(files->company_id, "acme");
    // The order matters in this comparison: the folder from the company's setting comes first,
    // then the default one.
    EXPECT_EQ(files->base_folders, (std::vector<std::string>{"/srv/acme-docs", "./data/documents/"}));
    // Of acme's three documents d4 names no file, so two entries remain.
    ASSERT_EQ(files->files.size(), 2U);
    EXPECT_EQ(files->files[0].document_id, "d1");
    EXPECT_EQ(files->files[0].storage_path, "/srv/acme-docs/acme/d1_a.pdf");
    EXPECT_EQ(files->files[1].document_id, "d2");
    // Only beta's d3 is left; d4 was deleted too, although it gave no file.
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM documents"), 1);
}

// An id whose company was purged keeps its entries in the audit log and is not given out
// again; an existing company, or an id without a past, passes.
TEST(CompanyPurge, AnIdWithHistoryAndNoCompanyIsRefused) {
    StoreDb t;
    // The seed writes an audit_log entry for acme, and that entry is the history the check finds
    // after the purge.
    seed(t, "acme");
    ASSERT_TRUE(delete_company_data(*t.pool, "acme").has_value());
    const auto judged = [&](const std::string& id) {
        return with_connection<void>(*t.pool, [&](SQLite::Database& db) { return refuse_id_of_ended_company(db, id); });
    };
    auto refused = judged("acme");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "Validation error: error.company.exists|id=acme");
    // Now beta has history as well, but its company row still exists, so the id passes. The id
    // nobody has neither and passes too.
    t.exec("INSERT INTO audit_log (company_id, action, entity_type, entity_id) VALUES ('beta', 'x', 'y', 'z')");
    EXPECT_TRUE(judged("beta").has_value());
    EXPECT_TRUE(judged("nobody").has_value());
}
