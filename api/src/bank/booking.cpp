// Booking reviewed bank lines: one transaction per line, all lines of a request in one
// write (all or nothing), and for each booked line one staged line marked as booked in the
// same write: the one the entry names, else the first unbooked one with the entry's texts.
#include <SQLiteCpp/SQLiteCpp.h>

#include <set>

#include "vorandel/api/app_state.hpp"
#include "vorandel/api/approvals.hpp"
#include "vorandel/api/bank/bank.hpp"
#include "vorandel/api/bank/staged_lines.hpp"
#include "vorandel/import_export/bank/readers.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/records.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/api/journal/booking_gate.hpp"

namespace vorandel::api::bank {

namespace {

struct Prepared {
    Transaction t;
    const BookEntry* entry = nullptr;
    Decimal amount;
};

Result<Prepared> prepare_entry(const std::string& company, const BookRequest& request, const BookEntry& e) {
    auto date = vorandel::bank::parse_date_pattern(e.date, "%Y-%m-%d");
    if (!date) return fail(CoreError::import("Invalid date: " + date.error()));
    auto amount = Decimal::parse(e.amount);
    if (!amount) return fail(CoreError::import("Invalid amount: " + amount.error().message));
    if (e.credit_debit != "Credit" && e.credit_debit != "Debit") {
        return fail(CoreError::validation("credit_debit must be \"Credit\" or \"Debit\", not \"" + e.credit_debit + "\""));
    }
    const bool received = e.credit_debit == "Credit";
    const auto bank_side = received ? DebitCredit::Debit : DebitCredit::Credit;
    const auto counter_side = received ? DebitCredit::Credit : DebitCredit::Debit;

    Prepared p;
    Transaction& t = p.t;
    t.company_id = company;
    t.journal_id = request.journal_id;
    t.description = e.description;
    t.date = *date;
    // A year sent with the request must be that of the period holding the date; without
    // one the gate takes the year from the date as well.
    t.fiscal_year = request.fiscal_year.value_or(0);

    TransactionLine bank;
    bank.line_nr = 1;
    bank.account_id = request.bank_account_id;
    bank.debit_credit = bank_side;
    bank.amount = *amount;
    bank.description = e.description;
    bank.effective_date = *date;
    t.lines.push_back(bank);

    if (!e.splits) {
        TransactionLine c;
        c.line_nr = 2;
        c.account_id = e.counter_account_id;
        c.debit_credit = counter_side;
        c.amount = *amount;
        c.description = e.description;
        c.relation_id = e.relation_id;
        c.doc_ref = e.invoice_ref;
        c.invoice_ref = e.invoice_ref;
        c.effective_date = *date;
        t.lines.push_back(std::move(c));
    } else {
        Decimal sum;
        std::vector<Decimal> amounts;
        for (std::size_t i = 0; i < e.splits->size(); ++i) {
            const auto& text = (*e.splits)[i].amount;
            auto a = Decimal::parse(text);
            if (!a) {
                return fail(CoreError::validation("Invalid split[" + std::to_string(i) + "].amount '" + text +
                                                  "': " + a.error().message));
            }
            auto next = sum.add(*a);
            if (!next) return fail(CoreError::validation("Split amounts out of range"));
            sum = *next;
            amounts.push_back(*a);
        }
        const auto diff = sum.sub(*amount);
        if (!diff || diff->abs() > *Decimal::parse("0.01")) {
            return fail(CoreError::validation("Som van splits (" + sum.to_string() +
                                              ") klopt niet met bank-regel bedrag (" + amount->to_string() + ")"));
        }
        for (std::size_t i = 0; i < e.splits->size(); ++i) {
            const auto& s = (*e.splits)[i];
            TransactionLine c;
            c.line_nr = static_cast<std::int64_t>(i + 2);
            c.account_id = e.counter_account_id;
            c.debit_credit = counter_side;
            c.amount = amounts[i];
            c.description = e.description + " (factuur " + s.invoice_ref + ")";
            c.relation_id = e.relation_id;
            c.doc_ref = s.invoice_ref;
            c.invoice_ref = s.invoice_ref;
            c.effective_date = *date;
            t.lines.push_back(std::move(c));
        }
    }
    p.entry = &e;
    p.amount = *amount;
    return p;
}

CoreError foreign_currency(const std::string& currency, const std::string& base_currency, const Prepared& p) {
    // The amounts of a statement in another currency are not amounts of the books: such a
    // line is not booked as if it were.
    return CoreError::validation("error.bank.foreign_currency|currency=" + currency + "&base_currency=" +
                                 base_currency + "&date=" + format_date(p.t.date));
}

bool same_amount(const std::string& stored, const Decimal& amount) {
    auto parsed = Decimal::parse(stored);
    return parsed && *parsed == amount;
}

// The staged line the entry books: the line it names by `staging_id`, else the first
// unbooked line in the books' currency with the entry's date, amount, direction and
// description texts that no entry of the request names (`named`). None when the entry has
// no staged line (it is booked all the same). A named line must be one of the company's,
// unbooked, in the books' currency and of the entry's date, direction and amount; an entry
// whose lines are all booked already, or named by other entries, is refused.
Result<std::optional<std::int64_t>> staged_line_of(SQLite::Database& db, const std::string& company,
                                                   const std::string& base_currency, const Prepared& p,
                                                   const std::set<std::int64_t>& named) {
    const BookEntry& e = *p.entry;
    if (e.staging_id) {
        const auto line = find_staged_line(db, company, *e.staging_id);
        if (!line) return fail(CoreError::not_found("BankStagingLine", std::to_string(*e.staging_id)));
        const std::string id = "id=" + std::to_string(line->id);
        if (line->status == "booked") return fail(CoreError::validation("error.bank.already_booked|" + id));
        if (line->status != "unbooked") return fail(CoreError::validation("error.bank.line_dismissed|" + id));
        if (line->currency != base_currency) return fail(foreign_currency(line->currency, base_currency, p));
        // A feed may have staged its date with a time of day ("2024-03-05T00:00:00Z").
        const bool same_date = line->date.substr(0, 10) == format_date(p.t.date);
        if (!same_date || line->direction != e.credit_debit || !same_amount(line->amount, p.amount)) {
            return fail(CoreError::validation("error.bank.staging_line_mismatch|" + id));
        }
        return std::optional<std::int64_t>(line->id);
    }
    const auto lines = find_staged_lines(db, company, e.date, e.amount, e.credit_debit, e.description);
    for (const auto& line : lines) {
        if (line.status == "unbooked" && line.currency == base_currency && !named.contains(line.id)) {
            return std::optional<std::int64_t>(line.id);
        }
    }
    for (const auto& line : lines) {
        if (line.status == "booked" || named.contains(line.id)) {
            return fail(CoreError::validation("error.bank.already_booked"));
        }
    }
    for (const auto& line : lines) {
        if (line.currency != base_currency) return fail(foreign_currency(line.currency, base_currency, p));
    }
    return std::optional<std::int64_t>();
}

}  // namespace

Result<std::size_t> book_staged_lines(AppState& state, std::string_view company_id, std::string_view user_id,
                                      const BookRequest& request) {
    const std::string company(company_id);
    std::vector<Prepared> prepared;
    for (const auto& e : request.entries) {
        auto p = prepare_entry(company, request, e);
        if (!p) return fail(p.error());
        prepared.push_back(std::move(*p));
    }

    // Lines the entries name are theirs: an entry that names none takes another.
    std::set<std::int64_t> named;
    for (const auto& e : request.entries) {
        if (e.staging_id) named.insert(*e.staging_id);
    }
    const auto path = journal::BookingPath::BankBooking;
    const std::string base_currency = storage::load_setting_or_default(*state.pool, company, "base_currency", "EUR");
    std::vector<ApprovalNotice> notices;
    auto ids = storage::with_transaction<std::vector<std::int64_t>>(
        *state.pool, [&](SQLite::Database& db) -> Result<std::vector<std::int64_t>> {
            std::vector<std::int64_t> out;
            notices.clear();
            for (auto& p : prepared) {
                auto line = staged_line_of(db, company, base_currency, p, named);
                if (!line) return fail(line.error());
                auto gated = journal::book_in(db, p.t, path, notices);
                if (!gated) return fail(gated.error());
                const std::int64_t id = gated->number;
                if (*line && !mark_staged_line_booked(db, company, **line, id)) {
                    return fail(CoreError::internal("staged line " + std::to_string(**line) + " was not marked booked"));
                }
                out.push_back(id);
            }
            return out;
        });
    if (!ids) return fail(ids.error());
    (void)user_id;
    notify_approvers(state, notices);
    return ids->size();
}

}  // namespace vorandel::api::bank
