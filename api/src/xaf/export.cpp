// XAF export: the company's relations, chart, VAT codes, periods and each journal's posted
// transactions of the fiscal year, read in one read transaction and written as one XAF 3.2
// document into a temporary file as it is read.
//
// The transactions are read twice, in batches keyed by number: once for the line count and
// totals that precede them in the file, once to write them. Both passes see the same
// snapshot, so the totals describe exactly the transactions written, each once, however
// many bookings are made meanwhile; and memory holds one batch, never the whole year.
#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "vorandel/api/currency/items.hpp"
#include "vorandel/api/currency/line_counts.hpp"
#include "vorandel/api/xaf/xaf.hpp"
#include "vorandel/api/yearend/yearend.hpp"
#include "vorandel/import_export/audit/xaf_writer.hpp"
#include "vorandel/import_export/exports/iso_codes.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"
#include "vorandel/storage/sqlite_journal_store.hpp"
#include "vorandel/storage/sqlite_storage.hpp"
#include "vorandel/storage/transaction_batches.hpp"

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

std::string company_name_of(SQLite::Database& db, const std::string& company_id) {
    try {
        SQLite::Statement q(db, "SELECT name FROM companies WHERE id = ?1");
        q.bind(1, company_id);
        if (q.executeStep() && !q.getColumn(0).isNull()) return q.getColumn(0).getString();
    } catch (const std::exception&) {
        // The company id stands in for a name that cannot be read.
    }
    return company_id;
}

using ItemCounts = std::map<std::pair<std::int64_t, std::int64_t>, currency::ForeignCount>;

// Whether the file can carry a line's count: in a currency of ISO 4217 other than the
// file's own, in the two decimals the file holds (a count it cannot carry is made again
// from the rates where the file is read).
bool carried(const currency::ForeignCount& count, const std::string& file) {
    return count.currency != file && vorandel::exports::iso_currency_code(count.currency) &&
           count.amount.normalized().scale() <= 2;
}

// Whether the booking is in the base currency `base` (one that names none is).
bool in_base_currency(const Transaction& t, const std::string& base) {
    return !t.currency || t.currency->empty() || *t.currency == base;
}

// The file's amounts are those of the base currency; a booking in another currency also
// gives each line's own amount in it (`base` is the base currency of the books, `file`
// the currency the file names). A line of a booking in the base currency that counts for
// a receivable or payable held in another currency gives what it counts there (`counts`:
// an exchange result as nothing), so that the books the file makes hold the same items.
audit::XafExportTransaction xaf_transaction(const Transaction& t, const std::string& base, const std::string& file,
                                            const ItemCounts& counts) {
    audit::XafExportTransaction xt{t.id, t.description, t.period_number, t.date, {}};
    const bool in_base = in_base_currency(t, base);
    const bool foreign = !in_base && *t.currency != file;
    xt.lines.reserve(t.lines.size());
    for (const TransactionLine& l : t.lines) {
        std::optional<audit::XafLineCurrency> currency;
        if (foreign) {
            currency = audit::XafLineCurrency{*t.currency, l.amount};
        } else if (const auto count = in_base ? counts.find({t.id, l.line_nr}) : counts.end();
                   count != counts.end() && carried(count->second, file)) {
            currency = audit::XafLineCurrency{count->second.currency, count->second.amount};
        }
        xt.lines.push_back({l.line_nr, l.account_id, l.doc_ref, l.effective_date, l.description,
                            l.base_amount.value_or(l.amount), l.debit_credit, l.relation_id, l.invoice_ref,
                            std::move(currency)});
    }
    return xt;
}

// The sub-ledger of a line's account: customers on the receivables, suppliers on the
// payables, another kind elsewhere.
std::string subledger_of(const std::string& account_id) {
    if (currency::payable_account(account_id)) return "SU";
    return account_id.starts_with("13") ? "CU" : "ZZ";
}

// The opening booking as the file's opening balance: one obLine per account holding the
// account's whole amount, and every line that names a relation or an invoice as a
// sub-ledger line of its account's obLine. Nothing where that section cannot carry the
// booking whole, which then stays a transaction of its journal: a line with an amount in
// another currency (a sub-ledger line has no currency element) or finer than cents, or an
// account whose sub-ledger lines go beyond its whole amount on its side (the reader of the
// file refuses that as a sub-ledger that does not reconcile).
std::optional<audit::XafExportOpening> opening_balance_of(const audit::XafExportTransaction& t) {
    struct Account {
        Decimal net;  // debit positive
        Decimal sub_net;
        std::vector<audit::XafOpeningSubLine> sub_lines;
    };
    std::vector<std::pair<std::string, Account>> accounts;  // in the order the lines name them
    for (const audit::XafExportLine& l : t.lines) {
        if (l.currency || l.amount.normalized().scale() > 2) return std::nullopt;
        auto at = std::find_if(accounts.begin(), accounts.end(), [&](const auto& a) { return a.first == l.account_id; });
        if (at == accounts.end()) {
            accounts.emplace_back(l.account_id, Account{});
            at = std::prev(accounts.end());
        }
        const Decimal signed_amount = l.debit_credit == DebitCredit::Debit ? l.amount : l.amount.negated();
        auto net = at->second.net.add(signed_amount);
        if (!net) return std::nullopt;
        at->second.net = *net;
        if (!l.relation_id && !l.invoice_ref) continue;
        auto sub_net = at->second.sub_net.add(signed_amount);
        if (!sub_net) return std::nullopt;
        at->second.sub_net = *sub_net;
        // A document reference without an invoice would be read back as the invoice.
        at->second.sub_lines.push_back({subledger_of(l.account_id), l.description, l.amount, l.debit_credit,
                                        l.invoice_ref ? l.doc_ref : std::nullopt, l.relation_id, l.invoice_ref});
    }
    audit::XafExportOpening opening{t.date, t.description, {}};
    for (auto& [account_id, a] : accounts) {
        if (a.net.is_zero() && a.sub_lines.empty()) continue;
        const bool same_side = a.net.is_negative() == a.sub_net.is_negative();
        if (!a.net.is_zero() && same_side && a.sub_net.abs() > a.net.abs()) return std::nullopt;
        // A whole amount of nothing stands on the side its sub-ledger lines leave it.
        const bool debit = a.net.is_zero() ? a.sub_net.is_negative() : a.net.is_positive();
        opening.lines.push_back({account_id, a.net.abs(), debit ? DebitCredit::Debit : DebitCredit::Credit,
                                 std::move(a.sub_lines)});
    }
    return opening;
}

// The items that earlier fiscal years hold, counted up to the year's first day as the
// open items count them (settled ones too: an opening line of such an item adds nothing).
Result<std::map<currency::ItemKey, currency::ItemBalance>> items_of_earlier_years(SQLite::Database& db,
                                                                                  const std::string& company_id,
                                                                                  std::int32_t fiscal_year) {
    currency::ItemCounter counter(db, company_id);
    currency::ItemScope scope;
    scope.up_to = std::pair<std::int32_t, std::uint32_t>{fiscal_year - 1, 255};
    if (auto counted = counter.count_stored(scope); !counted) return fail(counted.error());
    return counter.items();
}

// ?1 company, ?2 fiscal year: per receivable or payable account, relation and side, the
// euros of the posted lines of earlier fiscal years that name a relation and no invoice
// (what the relation owes beyond its items, as the debtors and creditors count it).
constexpr const char* kRelationLinesBefore =
    "SELECT tl.account_id, tl.relation_id, tl.debit_credit, decimal_sum(COALESCE(tl.base_amount, tl.amount)) "
    "FROM transactions t INDEXED BY idx_transactions_year_id CROSS JOIN transaction_lines tl ON "
    "tl.company_id = t.company_id AND tl.transaction_id = t.id WHERE t.company_id = ?1 AND t.fiscal_year < ?2 "
    "AND t.is_posted = 1 AND tl.relation_id IS NOT NULL AND (tl.invoice_ref IS NULL OR tl.invoice_ref = '') "
    "AND (tl.account_id LIKE '13%' OR tl.account_id LIKE '16%') GROUP BY tl.account_id, tl.relation_id, "
    "tl.debit_credit";

// What earlier fiscal years leave a relation on an account beyond its items, debit
// positive; none where that is nothing.
using RelationBalances = std::map<std::pair<std::string, std::string>, Decimal>;
Result<RelationBalances> relation_lines_of_earlier_years(SQLite::Database& db, const std::string& company_id,
                                                         std::int32_t fiscal_year) {
    RelationBalances out;
    SQLite::Statement q(db, kRelationLinesBefore);
    q.bind(1, company_id);
    q.bind(2, fiscal_year);
    while (q.executeStep()) {
        auto amount = Decimal::parse(q.getColumn(3).getString());
        if (!amount) return fail(CoreError::storage("relation total '" + q.getColumn(3).getString() + "' is not a decimal"));
        Decimal& net = out[{q.getColumn(0).getString(), q.getColumn(1).getString()}];
        auto next = q.getColumn(2).getString() == "Debit" ? net.add(*amount) : net.sub(*amount);
        if (!next) return fail(CoreError::storage("relation total out of range: " + next.error().message));
        net = *next;
    }
    std::erase_if(out, [](const auto& entry) { return entry.second.is_zero(); });
    return out;
}

// The lines of a year's opening row (period 0 or an opening journal) that name an item
// earlier years hold add nothing to it: they go out as lines of their accounts, so that
// the books the file makes count the item once. `in_base`: the booking is in the base
// currency, whose lines' currency elements are counts of the items they name.
void as_lines_of_accounts(audit::XafExportTransaction& t, bool in_base,
                          const std::map<currency::ItemKey, currency::ItemBalance>& earlier) {
    for (auto& l : t.lines) {
        const auto key = currency::item_named(l.account_id, l.relation_id, l.invoice_ref);
        if (!key || !earlier.contains(*key)) continue;
        l.relation_id.reset();
        l.invoice_ref.reset();
        if (in_base) l.currency.reset();
    }
}

// The opening as the file carries it, with what the books' open items hold on its day.
struct OpeningWithItems {
    audit::XafExportTransaction booking;  // the opening booking, with its items in its currency
    // Per other currency, the opening's items held in it: each at what is left of it, with
    // a line against it on its account (the booking keeps the account's whole amount).
    std::vector<audit::XafExportTransaction> in_currencies;
};

DebitCredit side_of(const Decimal& signed_amount) {
    return signed_amount.is_negative() ? DebitCredit::Credit : DebitCredit::Debit;
}

Decimal signed_of(const audit::XafExportLine& l) {
    return l.debit_credit == DebitCredit::Debit ? l.amount : l.amount.negated();
}

// An item's line on the opening's day; `currency` its amount in the item's currency.
audit::XafExportLine item_line(const audit::XafExportTransaction& opening, const currency::ItemKey& key,
                               const Decimal& euros, std::optional<audit::XafLineCurrency> currency) {
    return {0, key.account_id, key.invoice_ref, opening.date, key.invoice_ref, euros.abs(), side_of(euros),
            key.relation_id, key.invoice_ref, std::move(currency)};
}

// What the opening's day holds of the items earlier years keep: the opening names them
// per account alone (the close's own opening), or per invoice where it was typed again,
// and that line adds nothing to the item. So the file states each item open on the day
// at what is left of it, in its currency, and the opening's own lines of such an item as
// lines of their account; the opening's lines of items no earlier year holds stay as they
// are. What earlier years leave a relation beyond its items (`relations`) goes with them,
// naming the relation alone. `in_base`: the opening is a booking in the base currency `base`.
Result<OpeningWithItems> opening_with_items(audit::XafExportTransaction opening, bool in_base, const std::string& base,
                                            const std::map<currency::ItemKey, currency::ItemBalance>& earlier,
                                            const RelationBalances& relations) {
    OpeningWithItems out;
    as_lines_of_accounts(opening, in_base, earlier);
    std::vector<audit::XafExportLine> in_base_items;
    std::map<std::string, audit::XafExportTransaction> by_currency;
    for (const auto& [key, item] : earlier) {
        if (!item.open()) continue;
        const Decimal euros = item.euros();
        if (!item.currency) {
            in_base_items.push_back(item_line(opening, key, euros, std::nullopt));
            continue;
        }
        if (item.missing_rate_on) {
            return fail(CoreError::export_("The open item " + key.invoice_ref + " of " +
                                           key.relation_id.value_or("no relation") + " on account " + key.account_id +
                                           " cannot be written in " + *item.currency + ": no exchange rate serves " +
                                           *item.missing_rate_on));
        }
        auto [at, added] = by_currency.try_emplace(*item.currency);
        audit::XafExportTransaction& t = at->second;
        if (added) {
            t = {opening.id, opening.description, opening.period_number, opening.date, {}};
            t.nr = std::to_string(opening.id) + "-" + *item.currency;
        }
        const Decimal& left = item.foreign;
        // The euros go with the amount in the item's currency where they stand on its side;
        // else that amount carries as many euros and a line of euros alone the rest.
        const bool same_side = !euros.is_zero() && euros.is_negative() == left.is_negative();
        const Decimal carried = same_side ? euros : left;
        const auto rest = euros.sub(carried);
        if (!rest) return fail(CoreError::export_("The open item " + key.invoice_ref + " is too large to write"));
        for (const Decimal sign : {Decimal::from_int(1), Decimal::from_int(-1)}) {
            const bool item_side = sign.is_positive();
            const Decimal f = item_side ? left : left.negated();
            const Decimal e = item_side ? carried : carried.negated();
            audit::XafExportLine line = item_line(opening, key, e, audit::XafLineCurrency{*item.currency, f.abs()});
            if (!item_side) {
                line.relation_id.reset();
                line.invoice_ref.reset();
            }
            t.lines.push_back(line);
            if (!rest->is_zero()) {
                const Decimal r = item_side ? *rest : rest->negated();
                audit::XafExportLine alone = item_line(opening, key, r, audit::XafLineCurrency{*item.currency, {}});
                if (!item_side) {
                    alone.relation_id.reset();
                    alone.invoice_ref.reset();
                }
                t.lines.push_back(std::move(alone));
            }
        }
    }
    for (const auto& [at, net] : relations) {
        audit::XafExportLine line = item_line(opening, {at.first, at.second, {}}, net, std::nullopt);
        line.doc_ref.reset();
        line.invoice_ref.reset();
        line.description = opening.description;
        in_base_items.push_back(std::move(line));
    }
    // The items in the base currency: sub-ledger lines of a booking in the base currency,
    // whose lines of their accounts keep the accounts' whole amounts.
    audit::XafExportTransaction* target = &opening;
    audit::XafExportTransaction in_base_carrier{opening.id, opening.description, opening.period_number, opening.date,
                                                {}};
    if (!in_base) {
        in_base_carrier.nr = std::to_string(opening.id) + "-" + base;
        target = &in_base_carrier;
    }
    std::map<std::string, Decimal> item_totals;
    for (auto& l : in_base_items) {
        auto total = item_totals[l.account_id].add(signed_of(l));
        if (!total) return fail(CoreError::export_("The open items of account " + l.account_id + " are too large"));
        item_totals[l.account_id] = *total;
        target->lines.push_back(std::move(l));
    }
    for (const auto& [account, total] : item_totals) {
        auto own = std::find_if(target->lines.begin(), target->lines.end(), [&](const audit::XafExportLine& l) {
            return l.account_id == account && !l.relation_id && !l.invoice_ref && !l.currency;
        });
        if (own == target->lines.end()) {
            target->lines.push_back({0, account, std::nullopt, opening.date, opening.description, total.abs(),
                                     side_of(total.negated()), std::nullopt, std::nullopt, std::nullopt});
            continue;
        }
        auto kept = signed_of(*own).sub(total);
        if (!kept) return fail(CoreError::export_("The open items of account " + account + " are too large"));
        if (kept->is_zero()) {
            target->lines.erase(own);
            continue;
        }
        own->amount = kept->abs();
        own->debit_credit = side_of(*kept);
    }
    for (auto* t : {&opening, &in_base_carrier}) {
        for (std::size_t i = 0; i < t->lines.size(); ++i) t->lines[i].line_nr = static_cast<std::int64_t>(i) + 1;
    }
    out.booking = std::move(opening);
    if (!in_base_carrier.lines.empty()) out.in_currencies.push_back(std::move(in_base_carrier));
    for (auto& [code, t] : by_currency) {
        for (std::size_t i = 0; i < t.lines.size(); ++i) t.lines[i].line_nr = static_cast<std::int64_t>(i) + 1;
        out.in_currencies.push_back(std::move(t));
    }
    return out;
}

}  // namespace

Result<std::shared_ptr<TempFile>> build_xaf_export_in_snapshot(const storage::PoolHandle& pool,
                                                               const std::string& company_id,
                                                               std::int32_t fiscal_year) {
    auto file = TempFile::create();
    if (!file) return fail(file.error());
    // Every read below, the store's lists included, runs on the connection of this body and
    // in its read transaction.
    auto written = storage::with_read<void>(*pool, [&](SQLite::Database& db) -> Result<void> {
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

        // The header names the fiscal year's own first and last day: those of its periods,
        // else those its start month gives (1 January and 31 December for a calendar year).
        using namespace std::chrono;
        const auto year_text = std::to_string(fiscal_year);
        if (fiscal_year < static_cast<int>(year::min()) || fiscal_year > static_cast<int>(year::max()) ||
            !Date{year{fiscal_year}, month{1}, day{1}}.ok()) {
            return fail(CoreError::validation("error.invalid_date|year=" + year_text + "&month=1&day=1"));
        }
        auto bounds = storage::fiscal_year_bounds_in(db, company_id, fiscal_year);
        if (!bounds) return fail(bounds.error());
        if (!*bounds) return fail(CoreError::validation("error.invalid_date|year=" + year_text + "&month=12&day=31"));
        const Date start = (*bounds)->first_day;
        const Date end = (*bounds)->last_day;

        doc.fiscal_year = fiscal_year;
        doc.start_date = start;
        doc.end_date = end;
        doc.currency = storage::load_setting_or_default(*pool, company_id, "default_currency", "EUR");
        const std::string base = storage::setting_or_default_in(db, company_id, "base_currency", "EUR");
        doc.date_created = local_today();
        doc.software_desc = std::string(kSoftwareDesc);
        doc.software_version = std::string(kSoftwareVersion);
        doc.company_ident = company_id;
        doc.company_name = company_name_of(db, company_id);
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

        auto counts = currency::base_line_counts(db, company_id, fiscal_year);
        if (!counts) return fail(counts.error());

        // The year's opening booking goes out as the file's opening balance where that
        // carries it whole, and then not again among the transactions; else it stays a
        // transaction of its journal. Either way it carries the items open on its day per
        // relation and invoice, those in another currency as transactions in it beside it
        // in its journal. A capital correction on top of it goes out among the transactions.
        std::optional<std::int64_t> opening_id = yearend::posted_opening(db, company_id, fiscal_year);
        std::optional<OpeningWithItems> opening_out;
        std::string opening_journal;
        std::map<currency::ItemKey, currency::ItemBalance> earlier;  // the items earlier years hold
        if (opening_id) {
            auto opening = storage::SqliteJournalStore::fetch_transaction_in(db, company_id, *opening_id);
            if (!opening) return fail(opening.error());
            if (*opening) {
                const Transaction& t = **opening;
                auto counted = items_of_earlier_years(db, company_id, fiscal_year);
                if (!counted) return fail(counted.error());
                earlier = std::move(*counted);
                auto relations = relation_lines_of_earlier_years(db, company_id, fiscal_year);
                if (!relations) return fail(relations.error());
                auto with_items = opening_with_items(xaf_transaction(t, base, doc.currency, *counts),
                                                     in_base_currency(t, base), base,
                                                     earlier, *relations);
                if (!with_items) return fail(with_items.error());
                doc.opening_balance = opening_balance_of(with_items->booking);
                opening_journal = t.journal_id;
                opening_out = std::move(*with_items);
            } else {
                opening_id.reset();
            }
        }
        const auto in_opening = [&](const Transaction& t) { return opening_id && t.id == *opening_id; };
        // A transaction as the file carries it: a further opening row without what it names
        // of the items earlier years hold.
        const auto as_written = [&](const Transaction& t, const Journal& j) {
            audit::XafExportTransaction xt = xaf_transaction(t, base, doc.currency, *counts);
            if (!earlier.empty() && (t.period_number == 0 || j.journal_type == JournalType::Opening)) {
                as_lines_of_accounts(xt, in_base_currency(t, base), earlier);
            }
            return xt;
        };
        // The transactions the opening makes in its journal, before the journal's own.
        std::vector<const audit::XafExportTransaction*> opening_transactions;
        if (opening_out) {
            if (!doc.opening_balance) opening_transactions.push_back(&opening_out->booking);
            for (const auto& t : opening_out->in_currencies) opening_transactions.push_back(&t);
        }

        std::string text;
        auto opened = audit::XafStreamWriter::open(text, doc);
        if (!opened) return fail(opened.error());
        audit::XafStreamWriter& writer = **opened;

        // First pass: the checks, the line count and the totals. A journal without a posted
        // transaction in the year is left out of the file.
        std::vector<const Journal*> written_journals;
        for (const Journal& j : *journals) {
            bool any = false;
            if (j.id == opening_journal) {
                for (const auto* t : opening_transactions) {
                    if (!any) {
                        if (auto r = writer.count_journal(j.id); !r) return fail(r.error());
                        any = true;
                    }
                    if (auto r = writer.count_transaction(*t); !r) return fail(r.error());
                }
            }
            auto counted = storage::for_each_posted_transaction_batch(
                db, company_id, j.id, fiscal_year, [&](std::vector<Transaction>& batch) -> Result<void> {
                    for (const Transaction& t : batch) {
                        if (in_opening(t)) continue;
                        if (!any) {
                            if (auto r = writer.count_journal(j.id); !r) return r;
                            any = true;
                        }
                        if (auto r = writer.count_transaction(as_written(t, j)); !r) return r;
                    }
                    return {};
                });
            if (!counted) return fail(counted.error());
            if (any) written_journals.push_back(&j);
        }

        // Second pass: the same transactions, written as they are read.
        writer.write_head();
        for (const Journal* j : written_journals) {
            writer.start_journal({j->id, j->description, j->journal_type, {}});
            if (j->id == opening_journal) {
                for (const auto* t : opening_transactions) writer.write_transaction(*t);
            }
            auto put = storage::for_each_posted_transaction_batch(
                db, company_id, j->id, fiscal_year, [&](std::vector<Transaction>& batch) -> Result<void> {
                    for (const Transaction& t : batch) {
                        if (!in_opening(t)) writer.write_transaction(as_written(t, *j));
                    }
                    auto appended = (*file)->append(text);
                    text.clear();
                    return appended;
                });
            if (!put) return fail(put.error());
            writer.end_journal();
        }
        writer.finish();
        return (*file)->append(text);
    });
    if (!written) return fail(written.error());
    return std::move(*file);
}

Result<std::shared_ptr<TempFile>> build_xaf_export(const storage::PoolHandle& pool, const std::string& company_id,
                                                   std::int32_t fiscal_year) {
    // One read transaction for the whole file: the request's own when it has one.
    storage::ReadSnapshot snapshot(*pool);
    return storage::with_read<std::shared_ptr<TempFile>>(
        *pool, [&](SQLite::Database&) { return build_xaf_export_in_snapshot(pool, company_id, fiscal_year); });
}

}  // namespace vorandel::api::xaf
