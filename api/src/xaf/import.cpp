// Audit-file import: one write for the whole file. Master data is matched by id and
// never changed; transactions are added under new numbers, except those the company
// already holds from an earlier import of the file, which are skipped and counted; the
// opening-balance mode decides about the file's opening rows when the company already has
// some for the year.
#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <tuple>

#include "vorandel/api/currency/items.hpp"
#include "vorandel/api/currency/line_counts.hpp"
#include "vorandel/api/currency/rates.hpp"
#include "vorandel/api/journal/booking_gate.hpp"
#include "vorandel/api/journal/exchange_results.hpp"
#include "vorandel/api/multipart.hpp"
#include "vorandel/api/xaf/xaf.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/sqlite_journal_store.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"
#include "vorandel/storage/binding.hpp"
#include "vorandel/storage/booking_dependents.hpp"
#include "vorandel/storage/purge.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/statement_cache.hpp"
#include "vorandel/storage/transaction_maintenance_store.hpp"

namespace vorandel::api::xaf {

namespace {

// Existence of a row of the company, by id.
constexpr const char* kRelationExists = "SELECT 1 FROM relations WHERE company_id = ?1 AND id = ?2";
constexpr const char* kVatCodeExists = "SELECT 1 FROM vat_codes WHERE company_id = ?1 AND id = ?2";
constexpr const char* kJournalExists = "SELECT 1 FROM journals WHERE company_id = ?1 AND id = ?2";

void insert_relation(SQLite::Database& db, const std::string& company, const audit::ImportedRelation& r) {
    SQLite::Statement q(db,
                        "INSERT INTO relations (company_id, id, name, contact, telephone, fax, email, website, "
                        "commerce_nr, tax_registration_country, tax_ident, street_address_street, "
                        "street_address_city, street_address_postal_code, street_address_country, "
                        "postal_address_street, postal_address_city, postal_address_postal_code, "
                        "postal_address_country) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                        "?13, ?14, ?15, ?16, ?17, ?18, ?19)");
    q.bind(1, company);
    q.bind(2, r.id);
    q.bind(3, r.name);
    storage::bind_optional(q, 4, r.contact);
    storage::bind_optional(q, 5, r.telephone);
    storage::bind_optional(q, 6, r.fax);
    storage::bind_optional(q, 7, r.email);
    storage::bind_optional(q, 8, r.website);
    storage::bind_optional(q, 9, r.commerce_nr);
    q.bind(10, r.tax_registration_country.value_or("NL"));
    storage::bind_optional(q, 11, r.tax_ident);
    q.bind(12, r.street_address.street);
    q.bind(13, r.street_address.city);
    q.bind(14, r.street_address.postal_code);
    q.bind(15, r.street_address.country);
    if (r.postal_address) {
        q.bind(16, r.postal_address->street);
        q.bind(17, r.postal_address->city);
        q.bind(18, r.postal_address->postal_code);
        q.bind(19, r.postal_address->country);
    } else {
        for (int i = 16; i <= 19; ++i) q.bind(i);
    }
    q.exec();
    SQLite::Statement b(db,
                        "INSERT INTO relation_bank_accounts (company_id, relation_id, account_nr, bank_id) "
                        "VALUES (?1, ?2, ?3, ?4)");
    for (const BankAccount& account : r.bank_accounts) {
        b.reset();
        b.bind(1, company);
        b.bind(2, r.id);
        b.bind(3, account.account_nr);
        storage::bind_optional(b, 4, account.bank_id);
        b.exec();
    }
}

constexpr const char* kOpeningCount =
    "SELECT COUNT(*) FROM transactions t LEFT JOIN journals j ON t.company_id = j.company_id AND "
    "t.journal_id = j.id WHERE t.company_id = ?1 AND t.fiscal_year = ?2 AND (t.period_number = 0 OR "
    "j.journal_type = 'Opening')";
constexpr const char* kOpeningIds =
    "SELECT t.id FROM transactions t LEFT JOIN journals j ON t.company_id = j.company_id AND t.journal_id = j.id "
    "WHERE t.company_id = ?1 AND t.fiscal_year = ?2 AND (t.period_number = 0 OR j.journal_type = 'Opening') "
    "ORDER BY t.id";
constexpr const char* kLinesDelete = "DELETE FROM transaction_lines WHERE company_id = ?1 AND transaction_id = ?2";
constexpr const char* kTransactionDelete = "DELETE FROM transactions WHERE company_id = ?1 AND id = ?2";

using queries::kBookingsUnderNumber;
using queries::kLineContent;
using queries::kUnnumberedBookingsOn;

// What a booking's lines say, in an order that does not depend on the order of the lines.
using LineContent = std::vector<std::tuple<std::string, std::string, Decimal>>;

LineContent content_of(const Transaction& t) {
    LineContent out;
    for (const auto& l : t.lines) out.emplace_back(l.account_id, std::string(to_string(l.debit_credit)), l.amount);
    std::sort(out.begin(), out.end());
    return out;
}

// The stored lines of a booking; nullopt when an amount is not a decimal (no file's line
// says that).
std::optional<LineContent> stored_content(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    LineContent out;
    storage::CachedStatement q(db, kLineContent);
    q->bind(1, company_id);
    q->bind(2, id);
    while (q->executeStep()) {
        auto amount = Decimal::parse(q->getColumn(2).getString());
        if (!amount) return std::nullopt;
        out.emplace_back(q->getColumn(0).getString(), q->getColumn(1).getString(), *amount);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Whether the company already holds a booking of the file: one of the same fiscal year,
// journal and file number, dated the same, with the same lines (account, side, amount).
// A stored booking stands for one booking of the file only (`claimed` holds those taken),
// so a file that holds a booking twice finds two, or stores the second.
struct Holding {
    std::optional<std::int64_t> same;  // the stored booking that is this one
    std::vector<std::int64_t> other;   // stored bookings under its number with other content
};

// The booking number a file's number names, when it is one (digits alone).
std::optional<std::int64_t> own_number(const std::string& nr) {
    const std::string digits(trim_unicode_space(nr));
    if (digits.empty() || digits.size() > 18 || !std::all_of(digits.begin(), digits.end(), [](char c) {
            return c >= '0' && c <= '9';
        })) {
        return std::nullopt;
    }
    return std::stoll(digits);
}

Holding holding_of(SQLite::Database& db, const Transaction& t, const std::set<std::int64_t>& claimed) {
    Holding out;
    const std::string date = format_date(t.date);
    std::vector<std::pair<std::int64_t, std::string>> rows;
    {
        storage::CachedStatement q(db, t.source_ref ? kBookingsUnderNumber : kUnnumberedBookingsOn);
        q->bind(1, t.company_id);
        q->bind(2, t.fiscal_year);
        q->bind(3, t.journal_id);
        q->bind(4, t.source_ref ? *t.source_ref : date);
        while (q->executeStep()) rows.emplace_back(q->getColumn(0).getInt64(), q->getColumn(1).getString());
    }
    std::sort(rows.begin(), rows.end());  // the oldest stands for the file's first copy
    const LineContent wanted = content_of(t);
    bool equal_but_taken = false;
    for (const auto& [id, stored_date] : rows) {
        const bool equal = stored_date == date && stored_content(db, t.company_id, id) == wanted;
        if (!equal) {
            out.other.push_back(id);
        } else if (claimed.contains(id)) {
            equal_but_taken = true;
        } else if (!out.same) {
            out.same = id;
        }
    }
    // A file this company wrote numbers each booking by its own number: the booking of
    // that number, dated the same with the same lines, is this one (one with other content
    // is another package's number that happens to meet it, and says nothing).
    if (!out.same && t.source_ref) {
        if (const auto own = own_number(*t.source_ref); own && !claimed.contains(*own)) {
            storage::CachedStatement q(db, queries::kOwnBookingUnderNumber);
            q->bind(1, t.company_id);
            q->bind(2, t.fiscal_year);
            q->bind(3, t.journal_id);
            q->bind(4, *own);
            if (q->executeStep() && q->getColumn(1).getString() == date &&
                stored_content(db, t.company_id, *own) == wanted) {
                out.same = *own;
            }
        }
    }
    // Other content under the number counts only where no stored booking is this one.
    if (out.same || equal_but_taken || !t.source_ref) out.other.clear();
    return out;
}

// Every foreign amount of a booking in another currency fits that currency's decimals.
Result<void> foreign_amounts_fit(SQLite::Database& db, const audit::ImportedTransaction& t) {
    const std::uint32_t decimals = currency::currency_decimals_on(db, *t.currency);
    for (const auto& l : t.lines) {
        if (fits_currency_decimals(l.foreign->amount, decimals)) continue;
        return fail(CoreError::import("The amount " + l.foreign->amount.to_string() + " " + *t.currency +
                                      " (curAmnt) on line " + std::to_string(l.line_nr) + " of transaction " + t.nr +
                                      " in journal " + t.journal_id + " has more decimals than " + *t.currency +
                                      " has (" + std::to_string(decimals) + ")"));
    }
    return {};
}

// A booking of the file as the company stores it: in the file's fiscal year, with the
// file's number as its source reference and as the reference of each line that gives none.
// The opening balance, which has no number, goes into `opening_journal`. A booking the
// file gives in another currency keeps it: each line's amount in that currency, its
// amount in the file as the base amount.
Transaction booking_of(const std::string& company_id, std::int32_t year, const audit::ImportedTransaction& t,
                       const std::string* opening_journal) {
    const bool is_opening_balance = opening_journal != nullptr;
    Transaction tx;
    tx.company_id = company_id;
    tx.journal_id = is_opening_balance ? *opening_journal : t.journal_id;
    tx.description =
        is_opening_balance && t.description.empty() ? "Opening balance " + std::to_string(year) : t.description;
    tx.date = t.date;
    tx.period_number = t.period_number;
    tx.fiscal_year = year;
    if (!is_opening_balance && !t.nr.empty()) tx.source_ref = t.nr;
    if (t.currency) {
        tx.currency = t.currency;
        tx.exchange_rate = t.exchange_rate;
    }
    for (const auto& l : t.lines) {
        TransactionLine line;
        line.line_nr = l.line_nr;
        line.account_id = l.account_id;
        line.doc_ref = l.doc_ref || is_opening_balance || t.nr.empty() ? l.doc_ref : std::optional(t.nr);
        line.effective_date = l.effective_date;
        line.description = l.description;
        line.amount = t.currency ? l.foreign->amount : l.amount;
        if (t.currency) line.base_amount = l.amount;
        line.debit_credit = l.debit_credit;
        line.relation_id = l.relation_id;
        line.invoice_ref = l.invoice_ref;
        tx.lines.push_back(std::move(line));
    }
    return tx;
}

// A booking the file gives in the base currency whose receivable or payable line carries
// an amount in another currency (the line's currency element): that amount is what the
// line counts for its item in that currency, as the books it came from counted it.
void record_item_counts(SQLite::Database& db, const std::string& company_id, std::int64_t booking,
                        const audit::ImportedTransaction& t) {
    if (t.currency) return;
    for (const auto& l : t.lines) {
        if (!l.foreign || !currency::names_item(l.account_id, l.invoice_ref)) continue;
        currency::record_line_count(db, company_id, booking, l.line_nr, l.foreign->currency, l.foreign->amount);
    }
}

// A booking of the file that the books refuse, named by the file's own journal and number
// (the opening balance, and the bookings the reader puts beside it in other currencies, by
// their element alone): a refusal with a key of its own keeps its key, status and
// parameters and gains the place as `journal_id` and `transaction_nr`; a refusal without
// one becomes the import's refusal naming the place. A storage failure is no fault of the
// file.
CoreError refusal_of_file_booking(const CoreError& error, const audit::ImportedTransaction& t, bool opening_balance) {
    if (error.is<error_case::Storage>() || error.is<error_case::Internal>()) return error;
    const auto* v = error.get<error_case::Validation>();
    const bool keyed = v != nullptr ? v->message.starts_with("error.") : !error.is<error_case::Import>();
    if (keyed) {
        CoreError named = error;
        if (!opening_balance) named.at("journal_id", t.journal_id);
        named.at("transaction_nr", t.nr);
        return named;
    }
    const std::string place =
        opening_balance ? "The " + t.nr : "Transaction " + t.nr + " in journal " + t.journal_id;
    const auto* import = error.get<error_case::Import>();
    return CoreError::import(place + " is refused: " + (v != nullptr ? v->message : import->message) +
                             "; nothing is imported");
}

}  // namespace

Result<AuditFileUpload> read_audit_file_upload(std::string_view boundary, std::string_view body) {
    auto parts = parse_multipart_views(body, boundary);
    if (!parts) return fail(CoreError::import("Failed to read upload: " + parts.error()));
    AuditFileUpload upload;
    std::size_t holding = 0;
    for (const auto& part : *parts) {
        if (part.data.empty()) continue;
        ++holding;
        upload.single = part.data;
    }
    if (holding == 0) return fail(CoreError::import("No file uploaded"));
    if (holding > 1) {
        upload.single = {};
        for (const auto& part : *parts) upload.joined += part.data;
    }
    return upload;
}

Result<bool> company_exists(const storage::PoolHandle& pool, const std::string& company_id) {
    return storage::with_connection<bool>(*pool, [&](SQLite::Database& db) -> Result<bool> {
        SQLite::Statement q(db, "SELECT COUNT(*) FROM companies WHERE id = ?1");
        q.bind(1, company_id);
        return q.executeStep() && q.getColumn(0).getInt64() > 0;
    });
}

Result<ImportOutcome> import_parsed_audit_file(const storage::PoolHandle& pool, const std::string& company_id,
                                               const std::string& opening_balance_mode,
                                               const audit::ParsedAuditFile& file) {
    const std::int32_t year = file.header.fiscalYear;
    // The file's opening balance goes into its first opening journal, else into the
    // company's opening journal.
    std::string opening_journal;
    for (const auto& j : file.journals) {
        if (j.journal_type == JournalType::Opening) {
            opening_journal = j.id;
            break;
        }
    }
    if (opening_journal.empty() && file.opening_balance) {
        opening_journal = storage::load_setting_or_default(*pool, company_id, "opening_journal", "BEGIN");
    }
    return storage::with_large_transaction<ImportOutcome>(*pool, [&](SQLite::Database& db) -> Result<ImportOutcome> {
        ImportOutcome out;
        out.company_id = company_id;
        out.name = file.company_name;
        out.fiscal_year = year;
        out.total_debit = file.total_debit.to_string();
        out.total_credit = file.total_credit.to_string();

        // A new company is never made under an id a purged company had.
        if (auto fresh = storage::refuse_id_of_ended_company(db, company_id); !fresh) return fail(fresh.error());
        {
            SQLite::Statement q(db, "INSERT OR IGNORE INTO companies (id, name) VALUES (?1, ?2)");
            q.bind(1, company_id);
            q.bind(2, file.company_name);
            q.exec();
        }
        // Joins this write (nested savepoint on the same connection).
        if (auto periods = storage::ensure_fiscal_periods_for_year(*pool, company_id, year); !periods) {
            return fail(periods.error());
        }

        for (const auto& r : file.relations) {
            if (storage::company_row_exists(db, kRelationExists, company_id, r.id)) {
                continue;
            }
            insert_relation(db, company_id, r);
            ++out.relations;
        }
        // Each relation the opening balance's sub-ledger lines name is one of the file or of
        // the books: a line of an unknown relation is no debt of anyone.
        std::vector<const audit::ImportedTransaction*> opening_balances;
        if (file.opening_balance) opening_balances.push_back(&*file.opening_balance);
        for (const auto& t : file.opening_in_currencies) opening_balances.push_back(&t);
        for (const auto* opening : opening_balances) {
            for (const auto& l : opening->lines) {
                if (!l.sub_ledger_line || !l.relation_id ||
                    storage::company_row_exists(db, kRelationExists, company_id, *l.relation_id)) {
                    continue;
                }
                return fail(CoreError::import(*l.sub_ledger_line + " names the relation '" + *l.relation_id +
                                              "', which neither the file nor the books hold; nothing is imported"));
            }
        }
        for (const auto& a : file.accounts) {
            const storage::LedgerAccountRow row{company_id, a.id, a.description, to_string(a.account_type),
                                                a.category, a.rgs_code};
            if (storage::insert_ledger_account_if_absent(db, row)) ++out.ledger_accounts;
        }
        for (const auto& v : file.vat_codes) {
            if (storage::company_row_exists(db, kVatCodeExists, company_id, v.id)) {
                continue;
            }
            SQLite::Statement q(db,
                                "INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id, "
                                "to_claim_account_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
            q.bind(1, company_id);
            q.bind(2, v.id);
            q.bind(3, v.description);
            q.bind(4, v.rate ? v.rate->to_string() : std::string("0"));
            storage::bind_optional(q, 5, v.to_pay_account_id);
            storage::bind_optional(q, 6, v.to_claim_account_id);
            q.exec();
            ++out.vat_codes;
        }
        for (const auto& j : file.journals) {
            if (storage::company_row_exists(db, kJournalExists, company_id, j.id)) {
                continue;
            }
            SQLite::Statement q(db,
                                "INSERT INTO journals (company_id, id, description, journal_type) VALUES (?1, ?2, "
                                "?3, ?4)");
            q.bind(1, company_id);
            q.bind(2, j.id);
            q.bind(3, j.description);
            q.bind(4, std::string(to_string(j.journal_type)));
            q.exec();
            ++out.journals;
        }

        std::set<std::string, std::less<>> opening_journals;
        for (const auto& j : file.journals) {
            if (j.journal_type == JournalType::Opening) opening_journals.insert(j.id);
        }
        const auto is_opening = [&](const audit::ImportedTransaction& t) {
            return t.period_number == 0 || opening_journals.contains(t.journal_id);
        };
        // The opening balance is booked first, as period 0 of the file's year, with its
        // sub-ledger lines in other currencies beside it.
        std::vector<const audit::ImportedTransaction*> bookings;
        if (file.opening_balance) {
            SQLite::Statement q(db,
                                "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) VALUES "
                                "(?1, ?2, 'Opening balance', 'Opening')");
            q.bind(1, company_id);
            q.bind(2, opening_journal);
            if (q.exec() > 0) ++out.journals;
            bookings = opening_balances;
        }
        for (const auto& t : file.transactions) bookings.push_back(&t);
        bool file_has_opening = false;
        for (const auto* t : bookings) file_has_opening = file_has_opening || is_opening(*t);
        std::int64_t stored_opening = 0;
        {
            SQLite::Statement q(db, kOpeningCount);
            q.bind(1, company_id);
            q.bind(2, year);
            if (q.executeStep()) stored_opening = q.getColumn(0).getInt64();
        }
        out.overlap = file_has_opening && stored_opening > 0;
        out.mode_applied = out.overlap ? opening_balance_mode : "merge";
        const bool keep_opening = out.overlap && out.mode_applied == "keep_existing";
        const bool replace_opening = out.overlap && opening_balance_mode == "overwrite";

        // Each booking as the company would store it, and whether it holds it already.
        // Looked up in this write, so two imports of one file at once store it once.
        std::vector<Transaction> planned;
        std::vector<Holding> held;
        std::set<std::int64_t> claimed;
        bool all_held = !bookings.empty();
        for (const auto* booking : bookings) {
            const bool is_opening_balance =
                std::find(opening_balances.begin(), opening_balances.end(), booking) != opening_balances.end();
            planned.push_back(booking_of(company_id, year, *booking, is_opening_balance ? &opening_journal : nullptr));
            Holding h = holding_of(db, planned.back(), claimed);
            if (h.same) claimed.insert(*h.same);
            all_held = all_held && h.same.has_value();
            held.push_back(std::move(h));
        }
        // Overwriting replaces the company's opening rows of the year by the file's; those
        // that already are the file's stay as they are.
        std::set<std::int64_t> replaced;
        if (replace_opening) {
            SQLite::Statement q(db, kOpeningIds);
            q.bind(1, company_id);
            q.bind(2, year);
            while (q.executeStep()) {
                const std::int64_t id = q.getColumn(0).getInt64();
                if (!claimed.contains(id)) replaced.insert(id);
            }
        }
        // A number the company holds with other content is not skipped, nor stored beside
        // it: the file and the books disagree, and the import is refused naming the booking
        // (an opening row the mode keeps out, or whose stored rows it replaces, excepted).
        for (std::size_t i = 0; i < bookings.size(); ++i) {
            const std::vector<std::int64_t>& other = held[i].other;
            if (other.empty()) continue;
            if (is_opening(*bookings[i])) {
                const bool all_replaced =
                    std::all_of(other.begin(), other.end(), [&](std::int64_t id) { return replaced.contains(id); });
                if (keep_opening || (replace_opening && all_replaced)) continue;
            }
            return fail(CoreError::import("Transaction " + planned[i].source_ref.value_or("") + " in journal " +
                                          planned[i].journal_id + " of " + std::to_string(year) +
                                          " is already in the books as booking " + std::to_string(other.front()) +
                                          " with other content; nothing is imported"));
        }
        for (const std::int64_t id : replaced) {
            // A reversed opening booking is not deleted while its storno stands: the storno
            // would go on cancelling a booking that is gone.
            auto link = storage::reversal_link_in(db, company_id, id);
            if (!link) return fail(link.error());
            if (link->storno_id && !replaced.contains(*link->storno_id)) {
                storage::ReversalLink storno;
                storno.storno_id = link->storno_id;
                return std::unexpected(storage::reversed_booking_refusal(id, storno));
            }
        }
        // The items of the opening rows this write replaces or adds, judged once the file's
        // rows are stored.
        std::set<currency::ItemKey> opening_items;
        for (const std::int64_t id : replaced) {
            opening_items.merge(currency::items_named_by(db, company_id, id));
            // What rests on a replaced opening follows it, or keeps it (the year-end close's
            // opening goes only with its reopen).
            if (auto followed = storage::follow_booking_in(db, company_id, id, storage::BookingFate::Deleted);
                !followed) {
                return fail(followed.error());
            }
            for (const char* sql : {kLinesDelete, kTransactionDelete}) {
                SQLite::Statement q(db, sql);
                q.bind(1, company_id);
                q.bind(2, id);
                q.exec();
            }
        }

        // The file's opening is its openingBalance with the bookings the reader puts beside
        // it in other currencies, and every transaction of period 0 it holds (in which a
        // file carries, among others, the opening's items in other currencies, in the
        // journal of the opening it was written from): one opening, whichever of them is
        // stored first, so none is a second opening beside another. Those the books already
        // hold are of it too.
        std::vector<std::int64_t> opening_parts;
        for (std::size_t i = 0; i < bookings.size(); ++i) {
            if (planned[i].period_number == 0 && held[i].same) opening_parts.push_back(*held[i].same);
        }
        std::vector<ApprovalNotice> no_mail;  // exempt from approval: nobody is mailed
        for (std::size_t i = 0; i < bookings.size(); ++i) {
            const audit::ImportedTransaction& t = *bookings[i];
            if (keep_opening && is_opening(t)) {
                ++out.opening_rows_skipped;
                continue;
            }
            if (held[i].same) {
                ++out.transactions_already_present;
                continue;
            }
            if (t.currency) {
                if (auto fits = foreign_amounts_fit(db, t); !fits) return fail(fits.error());
            }
            Transaction& tx = planned[i];
            const bool of_opening = tx.period_number == 0;
            auto id = journal::book_in(db, tx, journal::BookingPath::AuditFileImport, no_mail, {},
                                       of_opening ? std::span<const std::int64_t>(opening_parts)
                                                  : std::span<const std::int64_t>());
            if (!id) {
                const bool opening_balance =
                    std::find(opening_balances.begin(), opening_balances.end(), bookings[i]) != opening_balances.end();
                return fail(refusal_of_file_booking(id.error(), t, opening_balance));
            }
            if (of_opening) opening_parts.push_back(id->number);
            record_item_counts(db, company_id, id->number, t);
            if (is_opening(t)) opening_items.merge(currency::items_named_by(tx));
            out.transaction_lines += tx.lines.size();
            ++out.transactions;
        }
        // What the opening now holds of each such item is judged afresh, as after any
        // booking: an item the new opening settles in its currency books its result on the
        // booking that settles it.
        if (!opening_items.empty()) {
            if (auto judged = journal::judge_exchange_results_in(
                    db, company_id, opening_items, journal::WriteCause{"audit-file import of opening rows"});
                !judged) {
                return fail(judged.error());
            }
        }
        const bool master_data_added = out.relations + out.ledger_accounts + out.vat_codes + out.journals > 0;
        out.already_imported = all_held && out.transactions == 0 && replaced.empty() && !master_data_added;
        return out;
    });
}

}  // namespace vorandel::api::xaf
