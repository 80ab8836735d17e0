// The look-ups that recognise what the books already hold run once per booking of an
// import: an audit file's booking under its number and its stored lines, an imported
// entry's invoice. On the schema as the migrations leave it and without planner
// statistics (as right after the first import of a year), each must seek by its index,
// never read a company's or a journal's bookings or lines once per booking of the file.
// Beside the look-ups named here, every statement an audit-file import runs per booking
// (found or stored) is recorded as SQLite runs it and held to the same rule, so a
// statement added to that road later is held to it too.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "query_plan.hpp"
#include "unanalyzed_schema.hpp"
#include "vorandel/api/journal/duplicates.hpp"
#include "vorandel/api/xaf/xaf.hpp"
#include "vorandel/import_export/audit/audit_file.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/storage/database.hpp"
#include "vorandel/storage/pool.hpp"

using namespace vorandel;
using test_support::expect_plan;
using test_support::UnanalyzedSchema;

namespace {

// What no plan of a per-booking statement holds: a table walked whole, or the books'
// bookings or lines read by the company alone.
const std::vector<std::string> kNeverPerBooking = {
    R"(^SCAN )",
    R"(^SEARCH (transactions|transaction_lines|l|t|s) .*\(company_id=\?\)$)",
};

}  // namespace

TEST(ImportLookupPlans, WhatTheBooksHoldIsFoundByItsIndex) {
    UnanalyzedSchema database;
    struct Case {
        const char* sql;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {api::xaf::queries::kBookingsUnderNumber,
         {R"(^SEARCH transactions USING INDEX idx_transactions_source_ref \(company_id=\? AND fiscal_year=\? AND )"
          R"(journal_id=\? AND source_ref=\?\)$)"}},
        {api::xaf::queries::kUnnumberedBookingsOn,
         {R"(^SEARCH transactions USING INDEX idx_transactions_(journal_year \(company_id=\? AND journal_id=\? AND )"
          R"(fiscal_year=\?\)|date \(company_id=\? AND date=\?\))$)"}},
        {api::xaf::queries::kLineContent,
         {R"(^SEARCH transaction_lines USING INDEX sqlite_autoindex_transaction_lines_1 \(company_id=\? AND )"
          R"(transaction_id=\?\)$)"}},
        {api::journal::queries::kBookedInvoice,
         {R"(^SEARCH l USING INDEX idx_tl_relation_invoice \(company_id=\? AND relation_id=\? AND invoice_ref=\?\)$)",
          R"(^SEARCH t USING .*\(company_id=\? AND id=\?\)$)",
          R"(^SEARCH s USING .*INDEX idx_transactions_reverses \(company_id=\? AND reverses_id=\?\)$)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        expect_plan(database.db(), c.sql, c.expected, kNeverPerBooking);
    }
}

namespace {

namespace fs = std::filesystem;

constexpr int kBookings = 40;

Decimal amount(const char* text) { return *Decimal::parse(text); }

// An audit file of kBookings sales on account, each with the customer and its invoice;
// every other one in dollars, so the import's check of a foreign booking runs per booking
// too. Three accounts, one customer and one journal: the statements run per row of the
// master data run far fewer times than those run per booking.
audit::ParsedAuditFile audit_file() {
    audit::ParsedAuditFile f;
    f.header.fiscalYear = 2025;
    f.company_name = "Plannen BV";
    f.accounts = {{"1100", "Bank", AccountType::Balance, std::nullopt, std::nullopt},
                  {"1300", "Debiteuren", AccountType::Balance, std::nullopt, std::nullopt},
                  {"8000", "Omzet", AccountType::ProfitLoss, std::nullopt, std::nullopt}};
    audit::ImportedRelation customer;
    customer.id = "K1";
    customer.name = "Klant";
    f.relations.push_back(customer);
    f.journals = {{"VK", "Verkoop", JournalType::Sales}};
    for (int i = 0; i < kBookings; ++i) {
        audit::ImportedTransaction t;
        t.id = i + 1;
        t.nr = std::to_string(i + 1);
        t.journal_id = "VK";
        t.description = "Factuur " + t.nr;
        t.period_number = 3;
        t.date = *parse_date("2025-03-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1));
        const bool dollars = i % 2 == 1;
        if (dollars) {
            t.currency = "USD";
            t.exchange_rate = amount("0.9");
        }
        for (const bool debit : {true, false}) {
            audit::ImportedTransactionLine l;
            l.line_nr = debit ? 1 : 2;
            l.account_id = debit ? "1300" : "8000";
            l.effective_date = t.date;
            l.description = t.description;
            l.amount = amount("90.00");
            l.debit_credit = debit ? DebitCredit::Debit : DebitCredit::Credit;
            if (debit) {
                l.relation_id = "K1";
                l.invoice_ref = "F" + t.nr;
            }
            if (dollars) l.foreign = audit::ForeignAmount{"USD", amount("100.00")};
            t.lines.push_back(std::move(l));
        }
        f.transactions.push_back(std::move(t));
    }
    f.total_debit = amount("3600.00");
    f.total_credit = amount("3600.00");
    f.lines_count = 2 * kBookings;
    return f;
}

// The texts of the top-level statements run on a connection, each with its number of runs.
int record_statement(unsigned type, void* runs, void* /*statement*/, void* text) {
    if (type != SQLITE_TRACE_STMT || text == nullptr) return 0;
    const std::string_view sql(static_cast<const char*>(text));
    if (sql.starts_with("--")) return 0;  // a trigger's program, not a statement of the import
    ++(*static_cast<std::map<std::string, int>*>(runs))[std::string(sql)];
    return 0;
}

}  // namespace

TEST(ImportLookupPlans, EveryStatementAnAuditFileImportRunsPerBookingSeeksByItsIndex) {
    std::random_device rd;
    const fs::path dir =
        fs::temp_directory_path() / ("vorandel-import-plans-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir);
    std::map<std::string, int> runs;
    {
        auto pool = storage::Pool::open((dir / "books.db").string());
        ASSERT_TRUE(pool.has_value());
        ASSERT_TRUE(storage::migrate(**pool));
        // Every write runs on the writer's one connection: the import's statements are
        // recorded there.
        sqlite3* writer = nullptr;
        ASSERT_TRUE(storage::with_transaction<void>(**pool, [&](SQLite::Database& db) -> Result<void> {
            writer = db.getHandle();
            sqlite3_trace_v2(writer, SQLITE_TRACE_STMT, &record_statement, &runs);
            return {};
        }));
        const auto file = audit_file();
        // The first import stores every booking, the second finds every one held.
        const auto first = api::xaf::import_parsed_audit_file(*pool, "plannen", "keep_existing", file);
        ASSERT_TRUE(first) << first.error().to_string();
        EXPECT_EQ(first->transactions, kBookings);
        const auto again = api::xaf::import_parsed_audit_file(*pool, "plannen", "keep_existing", file);
        ASSERT_TRUE(again) << again.error().to_string();
        EXPECT_EQ(again->transactions, 0);
        EXPECT_EQ(again->transactions_already_present, kBookings);
        EXPECT_TRUE(again->already_imported);
        ASSERT_TRUE(storage::with_transaction<void>(**pool, [&](SQLite::Database&) -> Result<void> {
            sqlite3_trace_v2(writer, 0, nullptr, nullptr);
            return {};
        }));
    }
    std::error_code ec;
    fs::remove_all(dir, ec);

    // Run once per booking of one kind at least (the held look-ups twice a booking, the
    // check of a foreign booking once per dollar booking).
    std::vector<std::string> per_booking;
    for (const auto& [sql, count] : runs) {
        if (count >= kBookings / 2) per_booking.push_back(sql);
    }
    for (const char* lookup : {api::xaf::queries::kBookingsUnderNumber, api::xaf::queries::kLineContent}) {
        EXPECT_NE(std::find(per_booking.begin(), per_booking.end(), lookup), per_booking.end()) << lookup;
    }
    UnanalyzedSchema database;
    for (const auto& sql : per_booking) {
        SCOPED_TRACE(sql);
        expect_plan(database.db(), sql, {}, kNeverPerBooking);
    }
}
