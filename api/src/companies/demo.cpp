// The demonstration administration, written in one transaction.

#include "vorandel/api/companies/demo.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <array>
#include <chrono>
#include <string_view>
#include <vector>

#include "vorandel/api/audit.hpp"
#include "vorandel/api/documents/documents.hpp"
#include "vorandel/api/permission_catalogue.hpp"
#include "vorandel/api/journal/booking_gate.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/records.hpp"
#include "vorandel/storage/booking_dependents.hpp"
#include "vorandel/storage/purge.hpp"
#include "vorandel/storage/sqlite_journal_store.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"
#include "vorandel/storage/statement_cache.hpp"
#include "vorandel/storage/transaction_maintenance_store.hpp"

namespace vorandel::api::companies {
namespace {

// Fills one company's books with a fixed set of demo accounts, journals, relations, bookings and a
// recurring template, dated in the current year. The constant tables and demo_bookings hold the
// data, build_demo_lines turns a booking's line specs into ledger lines, and seed_demo_company
// writes it all inside one transaction. The order there matters: an optional wipe comes first,
// then the company, then the master data the bookings name by id, then the bookings, the template
// and an audit entry. Any failing step returns its error and ends the run, and document files are
// removed from disk only after success.
struct DemoAccount {
    std::string_view id;
    std::string_view description;
    std::string_view account_type;
};
// Each account named in demo_bookings or in kTemplateLines has its row here, so a new account in a
// booking needs an entry in this table too.
constexpr std::array<DemoAccount, 9> kAccounts = {{
    {"11001", "Bank INGB", "Balance"},
    {"13010", "Debiteuren", "Balance"},
    {"15020", "BTW af te dragen hoog", "Balance"},
    {"15220", "Voorbelasting", "Balance"},
    {"16010", "Crediteuren", "Balance"},
    {"40100", "Kantoorartikelen", "ProfitLoss"},
    {"40200", "Software / SaaS", "ProfitLoss"},
    {"80002", "Verkoop hoog 21%", "ProfitLoss"},
    {"80003", "Verkoop binnen EU", "ProfitLoss"},
}};

// The views point at string literals, which live as long as the program; each is copied into a
// std::string when bound to a statement.
struct DemoJournal {
    std::string_view id;
    std::string_view description;
    std::string_view journal_type;
};
constexpr std::array<DemoJournal, 4> kJournals = {{
    {"VERKOOP", "Verkoopboek", "Sales"},
    {"INKOOP", "Inkoopboek", "Purchase"},
    {"BANK", "Bank INGB", "Bank"},
    {"MEMO", "Memoriaal", "Memorial"},
}};

struct DemoRelation {
    std::string_view id;
    std::string_view name;
    std::string_view country;
    // Starts with the same two letters as `country`, so the two have to be changed together.
    std::string_view tax_ident;
};
constexpr std::array<DemoRelation, 4> kRelations = {{
    {"CUST-001", "Van Dalen Koffie BV", "NL", "NL001234567B01"},
    {"CUST-EU-001", "Berlin Retail GmbH", "DE", "DE987654321"},
    {"SUP-001", "Office Depot Nederland", "NL", "NL009876543B01"},
    {"SUP-EU-001", "Parisian Cloud SAS", "FR", "FR12345678901"},
}};

// DemoLineSpec: one line of a demo booking.
struct DemoLineSpec {
    std::string account_id;
    // An amount without a sign, as decimal text; `side` alone says which way it counts.
    std::string amount;
    // Left empty on the bank and tax lines, set on the debtor, creditor, cost and revenue lines.
    std::optional<std::string> relation_id;
    DebitCredit side;
    // Ties an invoice to its payment: build_demo_lines copies it into both doc_ref and
    // invoice_ref.
    std::optional<std::string> reference;
};

struct DemoBooking {
    // Serves twice: as the month of the date and as the period number within the fiscal year.
    unsigned month;
    unsigned day;
    std::string journal_id;
    std::string description;
    std::vector<DemoLineSpec> lines;
};

// Returns the bookings in the order they are to be booked, which is not date order. Debit equals
// credit within each, for example 121.00 against 21.00 + 100.00. A payment repeats the reference
// of its invoice: INV-001 puts 121.00 on 13010 in February and takes it off in March, while
// INV-002 gets no payment and keeps its 2500.00 open.
std::vector<DemoBooking> demo_bookings() {
    using enum DebitCredit;
    const std::optional<std::string> none;
    std::vector<DemoBooking> out = {
        {2, 15, "VERKOOP", "CUST-001 factuur 2025-001",
         {{"13010", "121.00", "CUST-001", Debit, "INV-001"},
          {"15020", "21.00", none, Credit, none},
          {"80002", "100.00", "CUST-001", Credit, "INV-001"}}},
        {3, 5, "BANK", "CUST-001 betaling INV-001",
         {{"11001", "121.00", none, Debit, none}, {"13010", "121.00", "CUST-001", Credit, "INV-001"}}},
        {5, 10, "VERKOOP", "CUST-EU-001 export invoice",
         {{"13010", "2500.00", "CUST-EU-001", Debit, "INV-002"}, {"80003", "2500.00", "CUST-EU-001", Credit, "INV-002"}}},
        {1, 20, "INKOOP", "Office Depot bestelling",
         {{"40100", "82.64", "SUP-001", Debit, "OD-2025-42"},
          {"15220", "17.36", none, Debit, none},
          {"16010", "100.00", "SUP-001", Credit, "OD-2025-42"}}},
        {2, 5, "BANK", "Office Depot betaling",
         {{"16010", "100.00", "SUP-001", Debit, "OD-2025-42"}, {"11001", "100.00", none, Credit, none}}},
    };
    // Yields three equal purchases of 50.00, on the first of April, May and June, each under its
    // own reference. None is paid, so 150.00 stays open on 16010 for SUP-EU-001.
    for (const auto& [month, reference] : std::array<std::pair<unsigned, const char*>, 3>{
             {{4, "PAR-042"}, {5, "PAR-043"}, {6, "PAR-044"}}}) {
        out.push_back({month, 1, "INKOOP", std::string("Parisian Cloud ") + reference,
                       {{"40200", "50.00", "SUP-EU-001", Debit, reference},
                        {"16010", "50.00", "SUP-EU-001", Credit, reference}}});
    }
    // No payment carries INV-099, which leaves 605.00 open on 13010 beside the 2500.00 of INV-002.
    out.push_back({8, 20, "VERKOOP", "CUST-001 factuur 2025-099 (open)",
                   {{"13010", "605.00", "CUST-001", Debit, "INV-099"},
                    {"15020", "105.00", none, Credit, none},
                    {"80002", "500.00", "CUST-001", Credit, "INV-099"}}});
    return out;
}

// One fixed id shared by all companies, so at most one of them can hold this template at a time.
constexpr std::string_view kTemplateId = "tpl-saas-parisian";
// The two literals join into one JSON array, stored as text in the template's `lines` column. Its
// accounts and relation must match ids in kAccounts and kRelations, and its two amounts must stay
// equal for the entry to balance.
constexpr std::string_view kTemplateLines =
    R"([{"account_id":"40200","description":"Parisian Cloud SaaS","amount":"50.00","debit_credit":"Debit","relation_id":"SUP-EU-001"},)"
    R"({"account_id":"16010","description":"Parisian Cloud SaaS","amount":"50.00","debit_credit":"Credit","relation_id":"SUP-EU-001"}])";

constexpr const char* kJournalExists = "SELECT 1 FROM journals WHERE company_id = ?1 AND id = ?2";
constexpr const char* kRelationExists = "SELECT 1 FROM relations WHERE company_id = ?1 AND id = ?2";

// build_demo_lines: the transaction lines of one booking.
std::vector<TransactionLine> build_demo_lines(const std::vector<DemoLineSpec>& specs, const Date& date,
                                              const std::string& description) {
    std::vector<TransactionLine> lines;
    // Numbering starts at 1 and follows the order of the specs.
    std::int64_t nr = 1;
    for (const auto& spec : specs) {
        TransactionLine line;
        line.line_nr = nr++;
        line.account_id = spec.account_id;
        line.effective_date = date;
        line.description = description;
        // Text that does not parse turns into a default Decimal without an error, so the amounts
        // in demo_bookings have to be well-formed decimals.
        line.amount = Decimal::parse(spec.amount).value_or(Decimal{});
        line.debit_credit = spec.side;
        line.relation_id = spec.relation_id;
        line.doc_ref = spec.reference;
        line.invoice_ref = spec.reference;
        lines.push_back(std::move(line));
    }
    return lines;
}

// Refuses a wipe while any of the company's bookings lies in a closed period (the period
// it names, or the one that holds its date), naming the closed fiscal years.
Result<void> refuse_wipe_over_closed_periods(SQLite::Database& db, const std::string& company_id) {
    // A booking can match two periods, one by its own year and number and one by its date: a
    // booking in period 3 dated 2 April matches both March and April. DISTINCT then names their
    // year once. Both ends of a period's date range count as inside it.
    SQLite::Statement q(db,
                        "SELECT DISTINCT p.fiscal_year FROM transactions t JOIN fiscal_periods p "
                        "ON p.company_id = t.company_id AND p.status = 'Closed' AND "
                        "((p.fiscal_year = t.fiscal_year AND p.period_number = t.period_number) OR "
                        "(t.date >= p.start_date AND t.date <= p.end_date)) "
                        "WHERE t.company_id = ?1 ORDER BY p.fiscal_year");
    q.bind(1, company_id);
    std::vector<std::int64_t> years;
    while (q.executeStep()) years.push_back(q.getColumn(0).getInt64());
    // No closed period touched, or no bookings at all, means the wipe may go on.
    if (years.empty()) return {};
    std::string named;
    // Joins the years with commas, so 2023 and 2024 become "2023, 2024"; the separator is skipped
    // while `named` is still empty.
    for (const std::int64_t year : years) named += (named.empty() ? "" : ", ") + std::to_string(year);
    return fail(CoreError::validation("Cannot wipe the books of company '" + company_id +
                                      "': it has bookings in " +
                                      (years.size() > 1 ? "closed periods of fiscal years " : "a closed period of fiscal year ") +
                                      named + "; load the demo data without wiping, or into another company"));
}

}  // namespace

// With wipe_existing off, accounts, journals, relations and the template that are already there
// are left as they are and not counted. Bookings have no such check here: each run passes the
// whole list to book_in again. The returned counts therefore tell what this run added, not what
// the company holds.
Result<SeedCounts> seed_demo_company(storage::Pool& pool, const std::string& company_id, bool wipe_existing,
                                     const std::optional<std::string>& user_id) {
    using namespace std::chrono;
    // Read once, so the booking year and the template's next run start from the same day even if
    // midnight passes meanwhile.
    const Date today = today_utc();
    const int y = static_cast<int>(today.year());
    // Adding in sys_days carries over month and year ends: 20 December plus 15 days gives 4
    // January of the next year.
    Date next_run{sys_days{today} + days{15}};
    // Keeps the year within four digits by falling back to today.
    if (!next_run.ok() || static_cast<int>(next_run.year()) > 9999) next_run = today;

    // Declared outside the transaction's lambda because the list is needed after it returns; it
    // stays empty when nothing is wiped.
    storage::CompanyFiles wiped_files;
    auto seeded = storage::with_transaction<SeedCounts>(pool, [&](SQLite::Database& db) -> Result<SeedCounts> {
        SeedCounts counts;
        if (wipe_existing) {
            // A closed year's books stay as they were: no wipe over them.
            if (auto open = refuse_wipe_over_closed_periods(db, company_id); !open) return fail(std::move(open.error()));
            // The wiped bookings' documents go with them, their files once this has committed.
            wiped_files = storage::company_document_files_on(db, company_id, true);
            {
                // The file list has to be taken before this delete, while the rows still exist.
                // Documents that hang on no booking are kept.
                SQLite::Statement q(db, "DELETE FROM documents WHERE company_id = ?1 AND transaction_id IS NOT NULL");
                q.bind(1, company_id);
                q.exec();
            }
            // What rests on each booking follows it, as for a delete (bank lines back in the
            // inbox, drafts back in review, goods gone with the books, the marks of the
            // bookings dropped), or the wipe is refused naming it; then the bookings go.
            if (auto wiped = storage::wipe_bookings_in(db, company_id); !wiped) return fail(std::move(wiped.error()));
            // Runs after the bookings are gone, and takes templates before the relations and
            // journals they name. All of the company's rows in these tables go, not just the demo
            // ones. The company row itself stays, so an existing company keeps its name.
            for (const char* sql : {"DELETE FROM booking_templates WHERE company_id = ?1",
                                    "DELETE FROM relations WHERE company_id = ?1",
                                    "DELETE FROM journals WHERE company_id = ?1",
                                    "DELETE FROM ledger_accounts WHERE company_id = ?1"}) {
                SQLite::Statement q(db, sql);
                q.bind(1, company_id);
                q.exec();
            }
            // Nobody is left asked to decide on a wiped held booking.
            storage::cancel_booking_requests_of_company_on(db, company_id);
        }
        // An existing company skips this whole block: it is neither renamed nor given its system
        // groups again.
        if (!storage::company_exists_on(db, company_id)) {
            // A new company: never under an id a purged company had, and with its system
            // groups from the start, so that others can be given access to it at once.
            if (auto fresh = storage::refuse_id_of_ended_company(db, company_id); !fresh) {
                return fail(std::move(fresh.error()));
            }
            SQLite::Statement q(db, "INSERT INTO companies (id, name) VALUES (?1, ?2)");
            q.bind(1, company_id);
            q.bind(2, "Demo Administratie VOF");
            q.exec();
            if (auto groups = seed_company_system_groups(db, company_id); !groups) {
                return fail(std::move(groups.error()));
            }
        }
        for (const auto& a : kAccounts) {
            const storage::LedgerAccountRow row{company_id, a.id, a.description, a.account_type, std::nullopt,
                                                std::nullopt};
            // Only a row really inserted counts, so a repeat run without a wipe reports 0
            // accounts.
            if (storage::insert_ledger_account_if_absent(db, row)) ++counts.accounts;
        }
        for (const auto& j : kJournals) {
            // Matches on the id alone: a journal already using it keeps its own description and
            // type.
            if (storage::company_row_exists(db, kJournalExists, company_id, std::string(j.id))) continue;
            SQLite::Statement q(db,
                                "INSERT INTO journals (company_id, id, description, journal_type) VALUES (?1, ?2, ?3, ?4)");
            q.bind(1, company_id);
            q.bind(2, std::string(j.id));
            q.bind(3, std::string(j.description));
            q.bind(4, std::string(j.journal_type));
            q.exec();
            ++counts.journals;
        }
        for (const auto& r : kRelations) {
            if (storage::company_row_exists(db, kRelationExists, company_id, std::string(r.id))) continue;
            // The country is bound once as ?4 and fills both the tax registration and the address
            // country; the other address columns get empty strings.
            SQLite::Statement q(db,
                                "INSERT INTO relations (company_id, id, name, tax_registration_country, tax_ident, "
                                "street_address_street, street_address_city, street_address_postal_code, "
                                "street_address_country) VALUES (?1, ?2, ?3, ?4, ?5, '', '', '', ?4)");
            q.bind(1, company_id);
            q.bind(2, std::string(r.id));
            q.bind(3, std::string(r.name));
            q.bind(4, std::string(r.country));
            q.bind(5, std::string(r.tax_ident));
            q.exec();
            ++counts.relations;
        }
        for (const auto& booking : demo_bookings()) {
            // The day and month are fixed but the year is the current one, so a run in March also
            // writes the August booking, dated ahead of today.
            const Date date{year{y}, month{booking.month}, day{booking.day}};
            // Catches an impossible day in an edited list, such as 30 February, before anything of
            // that booking is stored.
            if (!date.ok()) {
                return fail(CoreError::validation("invalid demo date " + std::to_string(y) + "-" +
                                                  std::to_string(booking.month) + "-" + std::to_string(booking.day)));
            }
            Transaction t;
            t.company_id = company_id;
            t.journal_id = booking.journal_id;
            t.description = booking.description;
            // The cast loses nothing, since the date check above has already held the month to 1
            // through 12.
            t.period_number = static_cast<std::uint8_t>(booking.month);
            t.fiscal_year = y;
            t.date = date;
            t.lines = build_demo_lines(booking.lines, date, booking.description);
            std::vector<ApprovalNotice> no_mail;  // exempt from approval: nobody is mailed
            auto stored = journal::book_in(db, t, journal::BookingPath::DemoSeed, no_mail);
            // One refused booking fails the whole seeding, so no partial set is reported as
            // success.
            if (!stored) return fail(std::move(stored.error()));
            ++counts.transactions;
        }
        {
            // The template id is unique across all companies.
            SQLite::Statement q(db, "SELECT id FROM booking_templates WHERE id = ?1");
            q.bind(1, std::string(kTemplateId));
            // The lookup leaves out the company on purpose of the unique id: if another company
            // holds the template, this one gets none and `templates` stays 0.
            if (!q.executeStep()) {
                SQLite::Statement insert(db,
                                         "INSERT INTO booking_templates (id, company_id, name, description, journal_id, "
                                         "lines, relation_id, is_recurring, recurrence_interval, recurring_day, "
                                         "next_run_date) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, 'monthly', 1, ?8)");
                insert.bind(1, std::string(kTemplateId));
                insert.bind(2, company_id);
                insert.bind(3, "Parisian Cloud SaaS (maandelijks)");
                insert.bind(4, "Demo terugkerende boeking");
                insert.bind(5, "INKOOP");
                insert.bind(6, std::string(kTemplateLines));
                insert.bind(7, "SUP-EU-001");
                insert.bind(8, format_date(next_run));
                insert.exec();
                ++counts.templates;
            }
        }
        // A first run on a new company, with the template id still free, gives "accounts=9
        // journals=4 relations=4 transactions=9 templates=1".
        const std::string details = "accounts=" + std::to_string(counts.accounts) +
                                    " journals=" + std::to_string(counts.journals) +
                                    " relations=" + std::to_string(counts.relations) +
                                    " transactions=" + std::to_string(counts.transactions) +
                                    " templates=" + std::to_string(counts.templates);
        // Written through the same connection inside the transaction, so the entry and the data
        // stand or fall together; if it cannot be written, the seeding fails.
        if (auto audited = append_audit_entry_on(db, company_id, user_id, "demo_seed", "company", company_id, details);
            !audited) {
            return fail(std::move(audited.error()));
        }
        return counts;
    });
    // Removing files cannot be rolled back, so a failed seeding must leave them: its document rows
    // are still there and refer to them.
    if (seeded && !wiped_files.files.empty()) documents::remove_company_files(wiped_files);
    return seeded;
}

}  // namespace vorandel::api::companies
