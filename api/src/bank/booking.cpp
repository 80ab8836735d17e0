// Booking reviewed bank lines: one transaction per line, all lines of a request in one
// write (all or nothing), each staged line marked as booked in the same write.
#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/api/app_state.hpp"
#include "vorandel/api/approvals.hpp"
#include "vorandel/api/bank/bank.hpp"
#include "vorandel/import_export/bank/readers.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/records.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/api/journal/booking_gate.hpp"

namespace vorandel::api::bank {

namespace {

struct Prepared {
    Transaction t;
    std::string hash;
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
    p.hash = staging_dedup_hash(company, e.date, e.amount, received ? "Credit" : "Debit", e.description);
    return p;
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

    const auto path = journal::BookingPath::BankBooking;
    const std::string base_currency = storage::load_setting_or_default(*state.pool, company, "base_currency", "EUR");
    std::vector<ApprovalNotice> notices;
    auto ids = storage::with_transaction<std::vector<std::int64_t>>(
        *state.pool, [&](SQLite::Database& db) -> Result<std::vector<std::int64_t>> {
            std::vector<std::int64_t> out;
            notices.clear();
            for (auto& p : prepared) {
                SQLite::Statement staged(db, "SELECT status, currency FROM bank_staging_lines WHERE company_id = ?1 AND "
                                             "dedup_hash = ?2");
                staged.bind(1, company);
                staged.bind(2, p.hash);
                while (staged.executeStep()) {
                    if (staged.getColumn(0).getString() == "booked") {
                        return fail(CoreError::validation("error.bank.already_booked"));
                    }
                    // The amounts of a statement in another currency are not amounts of the
                    // books: such a line is not booked as if it were.
                    const std::string currency = staged.getColumn(1).getString();
                    if (currency != base_currency) {
                        return fail(CoreError::validation("error.bank.foreign_currency|currency=" + currency +
                                                          "&base_currency=" + base_currency + "&date=" +
                                                          format_date(p.t.date)));
                    }
                }
                auto gated = journal::book_in(db, p.t, path, notices);
                if (!gated) return fail(gated.error());
                const std::int64_t id = gated->number;
                SQLite::Statement mark(db, "UPDATE bank_staging_lines SET status = 'booked', booked_transaction_id = ?1, "
                                           "booked_at = datetime('now') WHERE company_id = ?2 AND dedup_hash = ?3 AND "
                                           "status = 'unbooked'");
                mark.bind(1, id);
                mark.bind(2, company);
                mark.bind(3, p.hash);
                mark.exec();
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
