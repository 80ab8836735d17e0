// XAF export: the company's relations, chart, VAT codes, periods and each journal's posted
// transactions of the fiscal year, read from the store page by page and written as one
// XAF 3.2 document.
#include <SQLiteCpp/SQLiteCpp.h>

#include <ctime>

#include "vorandel/api/xaf/xaf.hpp"
#include "vorandel/import_export/audit/xaf_writer.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/sqlite_storage.hpp"

namespace vorandel::api::xaf {

namespace {

constexpr std::uint32_t kPage = 1000;

// Reads every page of a paged list into one vector.
template <class T, class F>
Result<std::vector<T>> all_pages(F&& page_of) {
    std::vector<T> out;
    for (std::uint32_t page = 1;; ++page) {
        ListParams params;
        params.page = page;
        params.per_page = kPage;
        Result<PaginatedResult<T>> r = page_of(params);
        if (!r) return fail(r.error());
        const std::size_t n = r->items.size();
        for (auto& item : r->items) out.push_back(std::move(item));
        if (n < kPage) break;
    }
    return out;
}

std::string country_or_nl(const std::string& country) { return country.empty() ? "NL" : country; }

Address schema_address(Address a) {
    a.country = country_or_nl(a.country);
    return a;
}

Date local_today() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return Date{std::chrono::year{tm.tm_year + 1900}, std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

std::string company_name_of(const storage::PoolHandle& pool, const std::string& company_id) {
    auto name = storage::with_connection<std::string>(*pool, [&](SQLite::Database& db) -> Result<std::string> {
        SQLite::Statement q(db, "SELECT name FROM companies WHERE id = ?1");
        q.bind(1, company_id);
        if (q.executeStep() && !q.getColumn(0).isNull()) return q.getColumn(0).getString();
        return company_id;
    });
    return name ? *name : company_id;
}

}  // namespace

Result<std::string> build_xaf_export(const storage::PoolHandle& pool, const std::string& company_id,
                                     std::int32_t fiscal_year) {
    const storage::SqliteStorage store(pool);
    audit::XafExportData doc;

    auto relations = all_pages<Relation>(
        [&](const ListParams& p) { return store.relations().list_relations_page(company_id, p, std::nullopt); });
    if (!relations) return fail(relations.error());
    auto accounts = all_pages<LedgerAccount>(
        [&](const ListParams& p) { return store.accounts().list_ledger_accounts_page(company_id, {}, p); });
    if (!accounts) return fail(accounts.error());
    auto vat_codes = store.vat_codes().list_vat_codes(company_id);
    if (!vat_codes) return fail(vat_codes.error());
    auto periods = store.periods().list_fiscal_periods(company_id, fiscal_year);
    if (!periods) return fail(periods.error());
    auto journals = store.journals().list_journals(company_id);
    if (!journals) return fail(journals.error());

    for (const Journal& j : *journals) {
        TransactionFilter filter;
        filter.journal_id = j.id;
        filter.fiscal_year = fiscal_year;
        filter.posted_only = true;
        auto transactions = all_pages<Transaction>(
            [&](const ListParams& p) { return store.journals().list_transactions_page(company_id, filter, p); });
        if (!transactions) return fail(transactions.error());
        if (transactions->empty()) continue;
        audit::XafExportJournal xj{j.id, j.description, j.journal_type, {}};
        for (const Transaction& t : *transactions) {
            audit::XafExportTransaction xt{t.id, t.description, t.period_number, t.date, {}};
            for (const TransactionLine& l : t.lines) {
                xt.lines.push_back({l.line_nr, l.account_id, l.doc_ref, l.effective_date, l.description,
                                    l.base_amount.value_or(l.amount), l.debit_credit, l.relation_id,
                                    l.invoice_ref});
            }
            xj.transactions.push_back(std::move(xt));
        }
        doc.journals.push_back(std::move(xj));
    }

    using namespace std::chrono;
    const Date start{year{fiscal_year}, month{1}, day{1}};
    const Date end{year{fiscal_year}, month{12}, day{31}};
    const auto year_text = std::to_string(fiscal_year);
    if (fiscal_year < static_cast<int>(year::min()) || fiscal_year > static_cast<int>(year::max()) || !start.ok()) {
        return fail(CoreError::validation("error.invalid_date|year=" + year_text + "&month=1&day=1"));
    }
    if (!end.ok()) return fail(CoreError::validation("error.invalid_date|year=" + year_text + "&month=12&day=31"));

    doc.fiscal_year = fiscal_year;
    doc.start_date = start;
    doc.end_date = end;
    doc.currency = storage::load_setting_or_default(*pool, company_id, "default_currency", "EUR");
    doc.date_created = local_today();
    doc.software_desc = std::string(kSoftwareDesc);
    doc.software_version = std::string(kSoftwareVersion);
    doc.company_ident = company_id;
    doc.company_name = company_name_of(pool, company_id);
    doc.tax_registration_country = "NL";
    doc.company_address = Address{"", "", "", "NL"};

    for (Relation& r : *relations) {
        audit::XafExportRelation x;
        x.id = r.id;
        x.name = r.name;
        x.contact = r.contact;
        x.telephone = r.telephone;
        x.fax = r.fax;
        x.email = r.email;
        x.website = r.website;
        x.commerce_nr = r.commerce_nr;
        x.tax_registration_country = country_or_nl(r.tax_registration_country);
        x.tax_ident = r.tax_ident;
        x.street_address = schema_address(r.street_address);
        if (r.postal_address) x.postal_address = schema_address(*r.postal_address);
        x.bank_accounts = r.bank_accounts;
        doc.customers_suppliers.push_back(std::move(x));
    }
    for (const LedgerAccount& a : *accounts) doc.accounts.push_back({a.id, a.description, a.account_type});
    for (const VatCode& v : *vat_codes) {
        doc.vat_codes.push_back({v.id, v.description, v.to_pay_account_id, v.to_claim_account_id});
    }
    for (const FiscalPeriod& p : *periods) {
        doc.periods.push_back({p.period_number, p.description, p.start_date, p.end_date});
    }

    std::string out;
    if (auto written = audit::write_xaf_document(out, doc); !written) return fail(written.error());
    return out;
}

}  // namespace vorandel::api::xaf
