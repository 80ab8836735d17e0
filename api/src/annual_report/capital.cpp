// The capital roll-forward of the stakeholders for a year, and the two bookings of the
// year-end file: the capital correction of a partner's opening balance and the
// inventory mutation against cost of sales.

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "vorandel/api/annual_report/partners.hpp"
#include "vorandel/api/perf/balances.hpp"
#include "vorandel/api/journal/booking_gate.hpp"
#include "vorandel/api/yearend/yearend.hpp"
#include "vorandel/ledger/validation.hpp"
#include "vorandel/storage/server_marks.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/sqlite_journal_store.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::annual_report {
namespace {

CoreError out_of_range() { return CoreError::validation("error.amount_out_of_range"); }

// Turns a failed decimal operation into the one amount-out-of-range validation error, dropping the
// DecimalError detail. The sums, products and differences in these functions pass through here, so
// an overflow ends the report or booking instead of yielding a wrong amount.
Result<Decimal> checked(std::expected<Decimal, DecimalError> value) {
    if (!value) return fail(out_of_range());
    return *value;
}

// A stored decimal text: 0 when it is no decimal.
Decimal stored_decimal(const std::string& text) {
    auto value = Decimal::parse(text);
    return value ? *value : Decimal{};
}

// A group total written by decimal_sum.
Result<Decimal> total_of(const SQLite::Column& column) {
    // The type is tested before the text is read, because SQLite would convert a NULL or a number
    // to text on request. A total that is not text means the sum did not come out as an exact
    // decimal, and that is a storage error, not a zero.
    if (column.getType() != SQLITE_TEXT) return fail(CoreError::storage("line total is not decimal text"));
    auto value = Decimal::parse(column.getString());
    if (!value) return fail(CoreError::storage("line total '" + column.getString() + "' is not a decimal"));
    return *value;
}

// The net result of a year: credits minus debits of the posted ProfitLoss lines outside
// the opening (period 0 and Opening journals).
Result<Decimal> net_result(SQLite::Database& db, const std::string& company_id, std::int32_t year) {
    // The LEFT JOIN keeps lines whose journal is not found. Their journal_type is NULL, and NULL
    // <> 'Opening' is not true in SQL, so without the IS NULL test those lines would drop out of
    // the result. base_amount goes before amount where it is filled.
    storage::CachedStatement q(
        db,
        "SELECT tl.debit_credit, decimal_sum(COALESCE(tl.base_amount, tl.amount)) FROM transaction_lines tl "
        "JOIN transactions t ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
        "JOIN ledger_accounts la ON tl.company_id = la.company_id AND tl.account_id = la.id "
        "LEFT JOIN journals j ON tl.company_id = j.company_id AND t.journal_id = j.id "
        "WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1 AND la.account_type = 'ProfitLoss' "
        "AND t.period_number <> 0 AND (j.journal_type IS NULL OR j.journal_type <> 'Opening') "
        "GROUP BY tl.debit_credit");
    q->bind(1, company_id);
    q->bind(2, year);
    // A side without lines returns no row from the GROUP BY and stays at zero.
    Decimal debit;
    Decimal credit;
    while (q->executeStep()) {
        const std::string side = q->getColumn(0).getString();
        if (side != "Debit" && side != "Credit") continue;
        auto total = total_of(q->getColumn(1));
        if (!total) return fail(total.error());
        (side == "Debit" ? debit : credit) = *total;
    }
    // A profit comes out positive and a loss negative: 1000 credit of revenue and 600 debit of
    // costs give 400.
    return checked(credit.sub(debit));
}

// Sums the posted lines of all given accounts together, split by side and by whether they belong
// to the opening. The opening is netted to one balance, credit minus debit as fits capital, while
// the debits and credits of the year stay apart. The opening test is the mirror of the one in
// net_result and the two must change together, or a line could count in both or in neither.
Result<CapitalMovements> movements_on(SQLite::Database& db, const std::string& company_id, std::int32_t year,
                                      const std::vector<std::string>& accounts) {
    CapitalMovements out;
    if (accounts.empty()) return out;
    // The number of placeholders follows the number of accounts, so the text differs per call.
    // Numbering starts at 3 because ?1 and ?2 are the company and the year; the bind loop below
    // relies on that offset. The account ids themselves are bound and never become part of the
    // SQL. A line without a journal falls to ELSE 0 unless its period is 0.
    const std::string sql =
        "SELECT tl.debit_credit, "
        "CASE WHEN t.period_number = 0 OR j.journal_type = 'Opening' THEN 1 ELSE 0 END AS opening, "
        "decimal_sum(COALESCE(tl.base_amount, tl.amount)) FROM transaction_lines tl "
        "JOIN transactions t ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
        "LEFT JOIN journals j ON tl.company_id = j.company_id AND t.journal_id = j.id "
        "WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1 AND tl.account_id IN (" +
        perf::join_placeholders(perf::build_placeholder_list_from_3(accounts.size())) +
        ") GROUP BY tl.debit_credit, opening";
    SQLite::Statement q(db, sql);
    q.bind(1, company_id);
    q.bind(2, year);
    for (std::size_t i = 0; i < accounts.size(); ++i) q.bind(static_cast<int>(i) + 3, accounts[i]);
    Decimal opening_debit;
    Decimal opening_credit;
    while (q.executeStep()) {
        const std::string side = q.getColumn(0).getString();
        if (side != "Debit" && side != "Credit") continue;
        auto total = total_of(q.getColumn(2));
        if (!total) return fail(total.error());
        const bool opening = q.getColumn(1).getInt64() != 0;
        // Grouping by side and opening gives at most one row per combination, which is why the
        // total is assigned and not added. If another column joins the GROUP BY, this must become
        // a sum.
        Decimal& target = opening ? (side == "Debit" ? opening_debit : opening_credit)
                                  : (side == "Debit" ? out.debits : out.credits);
        target = *total;
    }
    auto balance = checked(opening_credit.sub(opening_debit));
    if (!balance) return fail(balance.error());
    out.opening_balance = *balance;
    return out;
}

// A day that stored dates can carry (four-digit years).
std::optional<Date> booking_day(std::int32_t year, unsigned month, unsigned day) {
    // Only the year is checked here. Month and day must already form a real date: the callers pass
    // day 1, day 28 or the last day of the month.
    if (year < 1 || year > 9999) return std::nullopt;
    return Date{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
}

// The line carries no sign of its own: callers pass the absolute amount and express the direction
// through `side`.
TransactionLine booking_line(std::int64_t nr, const std::string& account, DebitCredit side, const Decimal& amount,
                             std::string description, const Date& date) {
    TransactionLine line;
    line.line_nr = nr;
    line.account_id = account;
    line.effective_date = date;
    line.description = std::move(description);
    line.amount = amount;
    line.debit_credit = side;
    return line;
}

// Creates the journal when the company lacks it and books the transaction through the
// booking gate, on `db` inside the caller's write: a refused booking leaves no journal behind.
Result<std::int64_t> book_with_journal_in(SQLite::Database& db, Transaction t, journal::BookingPath path,
                                          const char* journal_sql) {
    // The statement must take the company as ?1 and the journal id as ?2. With INSERT OR IGNORE a
    // journal that already exists keeps its own description and type. The insert comes first so
    // that the journal is there when the gate books on it.
    storage::CachedStatement journal(db, journal_sql);
    journal->bind(1, t.company_id);
    journal->bind(2, t.journal_id);
    journal->exec();
    std::vector<ApprovalNotice> no_mail;  // exempt from approval: nobody is mailed
    auto booked = journal::book_in(db, t, path, no_mail);
    if (!booked) return std::unexpected(booked.error());
    return booked->number;
}

// Marks booking `id` as a capital correction, in its booking's write (see
// storage::kCapitalCorrectionMark).
Result<void> mark_capital_correction(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                                     std::int32_t fiscal_year) {
    return storage::write_mark_in(db, company_id, storage::mark_key(storage::kCapitalCorrectionMark, id),
                                  std::to_string(fiscal_year));
}

// The value to the cent at or below it.
Result<Decimal> cent_floor(const Decimal& value) {
    // Rounding toward zero is already the floor for positive values, but lies above a negative
    // one. So 3.337 gives 3.33, while -3.337 is first cut to -3.33 and then lowered to -3.34;
    // -3.30 equals its cut and stays. The remainder against this floor is therefore never negative
    // and always less than a cent, which split_result_by_shares depends on.
    const Decimal cut = value.round_dp(2, RoundingMode::TowardZero);
    if (!value.is_negative() || cut == value) return cut;
    return checked(cut.sub(*Decimal::parse("0.01")));
}

}  // namespace

// Divides by largest remainder: each share is floored to the cent, then the cents still missing go
// one by one to the largest remainders. Dividing 10.00 by 33.33, 33.33 and 33.34 percent gives
// 3.333, 3.333 and 3.334, floored to 3.33 each. The floors add up to 9.99, so one cent is missing
// and the third share becomes 3.34. The answer keeps the order of share_pcts, and an empty list
// gives an empty answer.
Result<std::vector<Decimal>> split_result_by_shares(const Decimal& result, const std::vector<Decimal>& share_pcts) {
    const Decimal hundred = Decimal::from_int(100);
    const Decimal cent = *Decimal::parse("0.01");
    std::vector<Decimal> shares;
    std::vector<Decimal> remainders;
    // The target is the sum of the exact shares, not `result` itself: percentages that add up to
    // 90 hand out 90 percent and the rest stays undivided.
    Decimal exact_total;
    Decimal floor_total;
    for (const auto& pct : share_pcts) {
        auto product = checked(result.mul(pct));
        if (!product) return fail(product.error());
        auto exact = checked(product->div(hundred));
        if (!exact) return fail(exact.error());
        auto floor = cent_floor(*exact);
        if (!floor) return fail(floor.error());
        auto remainder = checked(exact->sub(*floor));
        if (!remainder) return fail(remainder.error());
        auto total = checked(exact_total.add(*exact));
        if (!total) return fail(total.error());
        exact_total = *total;
        auto floors = checked(floor_total.add(*floor));
        if (!floors) return fail(floors.error());
        floor_total = *floors;
        shares.push_back(*floor);
        remainders.push_back(*remainder);
    }
    // The cents the floors leave of the total: never more than the shares that have a remainder.
    auto missing = checked(exact_total.round_dp(2, RoundingMode::HalfEven).sub(floor_total));
    if (!missing) return fail(missing.error());
    // Expresses the missing amount in cents. Both terms have at most two decimals, so the product
    // is whole and the truncation below loses nothing. For a loss of -0.05 over two halves, the
    // floors are -0.03 each, the total is -0.05 and one cent is missing, which brings the first
    // share to -0.02.
    auto count = checked(missing->mul(hundred));
    if (!count) return fail(count.error());
    auto cents = count->to_int64_truncated();
    if (!cents) return fail(out_of_range());
    // Positions are sorted instead of the shares, so that the shares stay in input order and
    // callers can match them by index.
    std::vector<std::size_t> order(shares.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The stable sort lets equal remainders keep the input order, so the earlier share gets the
    // odd cent and the same input always gives the same division.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return remainders[a] > remainders[b]; });
    for (std::size_t i = 0; i < order.size() && static_cast<std::int64_t>(i) < *cents; ++i) {
        auto raised = checked(shares[order[i]].add(cent));
        if (!raised) return fail(raised.error());
        shares[order[i]] = *raised;
    }
    return shares;
}

// Uses the same measure as capital_mutations and book_capital_correction, so that figures for the
// same accounts and year agree across the three.
Result<CapitalMovements> load_capital_account_movements(storage::Pool& pool, const std::string& company_id,
                                                        std::int32_t fiscal_year,
                                                        const std::vector<std::string>& account_ids) {
    return storage::with_connection<CapitalMovements>(pool, [&](SQLite::Database& db) -> Result<CapitalMovements> {
        return movements_on(db, company_id, fiscal_year, account_ids);
    });
}

// Builds the roll-forward in one connection: the net result of the year, the stakeholders, their
// profit shares for the year, the division of the result, and then the account movements of each
// partner. An error in any step fails the whole report; no partial list is returned.
Result<CapitalMutations> capital_mutations(storage::Pool& pool, const std::string& company_id,
                                           std::int32_t fiscal_year) {
    return storage::with_connection<CapitalMutations>(pool, [&](SQLite::Database& db) -> Result<CapitalMutations> {
        CapitalMutations out;
        auto result = net_result(db, company_id, fiscal_year);
        if (!result) return fail(result.error());
        out.net_result = *result;

        struct Row {
            std::string id, name, role, share_pct;
            std::optional<std::string> capital, current;
        };
        std::vector<Row> rows;
        {
            // The sort order fixes the order of the partners in the report and, through the stable
            // sort in split_result_by_shares, who receives the odd cent when remainders are equal.
            storage::CachedStatement q(db,
                                       "SELECT id, name, role, share_pct, capital_account_id, current_account_id "
                                       "FROM stakeholders WHERE company_id = ?1 ORDER BY sort_order, name");
            q->bind(1, company_id);
            while (q->executeStep()) {
                Row r{q->getColumn(0).getString(), q->getColumn(1).getString(), q->getColumn(2).getString(),
                      q->getColumn(3).getString(), std::nullopt, std::nullopt};
                if (!q->getColumn(4).isNull()) r.capital = q->getColumn(4).getString();
                if (!q->getColumn(5).isNull()) r.current = q->getColumn(5).getString();
                rows.push_back(std::move(r));
            }
        }
        std::map<std::string, std::pair<Decimal, Decimal>> shares;  // stakeholder -> share, interest
        {
            storage::CachedStatement q(db,
                                       "SELECT stakeholder_id, share_pct, fixed_interest_amount FROM "
                                       "partner_profit_shares WHERE company_id = ?1 AND fiscal_year = ?2");
            q->bind(1, company_id);
            q->bind(2, fiscal_year);
            while (q->executeStep()) {
                // A percentage or interest text that is no decimal counts as zero here, unlike a
                // line total, which stops the report with a storage error.
                shares[q->getColumn(0).getString()] = {stored_decimal(q->getColumn(1).getString()),
                                                       stored_decimal(q->getColumn(2).getString())};
            }
        }
        // Every stakeholder's share of the result, divided so the shares add up.
        std::vector<Decimal> pcts;
        // One percentage is pushed per row, without skipping any, because (*divided)[index] below
        // is matched to rows[index]. The choice between the year's share and the stakeholder's own
        // must stay equal to the one in the loop further down, or the percentage shown would not
        // be the one that was divided by.
        for (const auto& row : rows) {
            const auto it = shares.find(row.id);
            pcts.push_back(it != shares.end() ? it->second.first : stored_decimal(row.share_pct));
        }
        auto divided = split_result_by_shares(out.net_result, pcts);
        if (!divided) return fail(divided.error());
        for (std::size_t index = 0; index < rows.size(); ++index) {
            const Row& row = rows[index];
            PartnerMutation p;
            p.stakeholder_id = row.id;
            p.name = row.name;
            p.role = row.role;
            // A profit share of the year takes precedence over the stakeholder's own share.
            if (const auto it = shares.find(row.id); it != shares.end()) {
                p.share_pct = it->second.first;
                p.interest_allowance = it->second.second;
            } else {
                p.share_pct = stored_decimal(row.share_pct);
            }
            // Capital and current account are measured as one balance. When both name the same
            // account its lines still count once, since IN matches a line only once.
            if (row.capital) p.account_ids.push_back(*row.capital);
            if (row.current) p.account_ids.push_back(*row.current);
            // Without accounts there is nothing to measure: the partner is listed with its
            // percentage and interest, and the movements, profit share amount and closing balance
            // keep their defaults. Its percentage did take part in the division above.
            if (p.account_ids.empty()) {
                out.partners.push_back(std::move(p));
                continue;
            }
            auto moved = movements_on(db, company_id, fiscal_year, p.account_ids);
            if (!moved) return fail(moved.error());
            p.movements = *moved;
            p.profit_share_amount = (*divided)[index];
            // Opening plus credits minus debits plus interest plus profit share: 1000 + 200 - 300
            // + 50 + 400 closes at 1350. Each step runs only when the one before succeeded, so the
            // single check at the end reports the first failure.
            auto closing = checked(p.movements.opening_balance.add(p.movements.credits));
            if (closing) closing = checked(closing->sub(p.movements.debits));
            if (closing) closing = checked(closing->add(p.interest_allowance));
            if (closing) closing = checked(closing->add(p.profit_share_amount));
            if (!closing) return fail(closing.error());
            p.closing_balance = *closing;
            out.partners.push_back(std::move(p));
        }
        return out;
    });
}

// Brings a partner's opening balance to the requested target by booking the difference against the
// offset account. The request is checked and the accounts are chosen first; measuring and booking
// then happen inside one transaction.
Result<BookingOutcome> book_capital_correction(storage::Pool& pool, const std::string& company_id,
                                               const CapitalCorrectionRequest& request) {
    auto target = Decimal::parse_exact(request.target_opening_balance);
    if (!target) {
        return fail(CoreError::validation("target_opening_balance '" + request.target_opening_balance +
                                          "' is geen geldig getal"));
    }
    struct Partner {
        std::string name;
        std::optional<std::string> capital, current;
    };
    // The answer has two layers: an error means the query failed, an empty optional means no such
    // stakeholder in this company. They lead to different errors below.
    auto partner = storage::with_connection<std::optional<Partner>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<Partner>> {
            storage::CachedStatement q(db,
                                       "SELECT name, capital_account_id, current_account_id FROM stakeholders "
                                       "WHERE id = ?1 AND company_id = ?2");
            q->bind(1, request.stakeholder_id);
            q->bind(2, company_id);
            if (!q->executeStep()) return std::optional<Partner>{};
            Partner p{q->getColumn(0).getString(), std::nullopt, std::nullopt};
            if (!q->getColumn(1).isNull()) p.capital = q->getColumn(1).getString();
            if (!q->getColumn(2).isNull()) p.current = q->getColumn(2).getString();
            return std::optional<Partner>(std::move(p));
        });
    if (!partner) return fail(partner.error());
    if (!*partner) return fail(CoreError::not_found("Stakeholder", request.stakeholder_id));
    const Partner& who = **partner;

    std::string target_account;
    if (request.target_account_id) {
        target_account = *request.target_account_id;
    } else if (who.capital) {
        target_account = *who.capital;
    } else {
        return fail(CoreError::validation("Geen target_account_id opgegeven en vennoot heeft geen capital_account_id"));
    }
    // With one account on both lines the debit and the credit would cancel out and the balance
    // would not move.
    if (target_account == request.offset_account_id) {
        return fail(CoreError::validation("target_account_id en offset_account_id moeten verschillend zijn"));
    }
    // The opening is measured over the partner's capital and current account together, as in
    // capital_mutations, although the correction is booked on target_account alone. The target
    // account is measured only for a partner that has neither.
    std::vector<std::string> measured;
    if (who.capital) measured.push_back(*who.capital);
    if (who.current) measured.push_back(*who.current);
    if (measured.empty()) measured.push_back(target_account);

    const std::string journal_id =
        request.journal_id ? *request.journal_id
                           : storage::load_setting_or_default(pool, company_id, "opening_journal", "BEGIN");
    const std::string year = std::to_string(request.fiscal_year);

    // The check, the measure and the booking with its mark in one write: a correction
    // measured and booked at once by two requests is booked once.
    return storage::with_transaction<BookingOutcome>(pool, [&](SQLite::Database& db) -> Result<BookingOutcome> {
        // A correction lies on top of the year's opening. While the latest earlier year with
        // bookings has no close standing and the year holds no opening of its own, nothing
        // carries that year's balances in yet: the opening measured would be nothing, and the
        // correction would book the whole capital once more.
        auto left_out = yearend::earlier_year_left_out(db, company_id, request.fiscal_year);
        if (!left_out) return std::unexpected(left_out.error());
        if (*left_out) {
            return fail(CoreError::validation("error.capital_correction.earlier_year_open|fiscal_year=" +
                                              std::to_string(**left_out)));
        }
        auto movements = movements_on(db, company_id, request.fiscal_year, measured);
        if (!movements) return fail(movements.error());
        // A target of 5000 against a measured opening of 4200 gives 800, booked as a credit on the
        // target account; against an opening of 5600 it gives -600, booked as a debit.
        auto correction = checked(target->sub(movements->opening_balance));
        if (!correction) return fail(correction.error());

        BookingOutcome out;
        out.current = movements->opening_balance;
        out.target = *target;
        out.correction = *correction;
        out.first_account = target_account;
        out.second_account = request.offset_account_id;
        // Nothing to correct: the caller gets the measured and target balances without a booking,
        // and no journal is created. A repeated request ends here when the first correction was
        // posted on a measured account.
        if (correction->is_zero()) return out;
        // On the first day of the fiscal year, whose opening it corrects.
        auto start = storage::fiscal_year_start_month_of(db, company_id, request.fiscal_year);
        if (!start) return fail(start.error());
        const auto date = booking_day(request.fiscal_year, *start, 1);
        if (!date) {
            return fail(CoreError::validation("error.invalid_date|year=" + year + "&month=" + std::to_string(*start) +
                                              "&day=1"));
        }
        const bool raise = correction->is_positive();
        Transaction t;
        t.company_id = company_id;
        t.journal_id = journal_id;
        t.description = request.description.value_or("Kapitaal-correctie " + who.name + " volgens accountant " + year);
        // Period 0 makes movements_on count the correction as opening and keeps it out of the
        // year's debits and credits. In another period, in a journal of another type, it would
        // show up as a movement of the year.
        t.period_number = 0;
        t.fiscal_year = request.fiscal_year;
        t.date = *date;
        t.lines.push_back(booking_line(1, target_account, raise ? DebitCredit::Credit : DebitCredit::Debit,
                                       correction->abs(), "Correctie opening 1-" + std::to_string(*start) + "-" + year, *date));
        // The same absolute amount on the opposite side keeps the transaction in balance.
        t.lines.push_back(booking_line(2, request.offset_account_id, raise ? DebitCredit::Debit : DebitCredit::Credit,
                                       correction->abs(), "Tegenrekening kapitaal-correctie " + who.name, *date));
        auto booked = book_with_journal_in(db, t, journal::BookingPath::CapitalCorrection,
                                           "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) "
                                           "VALUES (?1, ?2, 'Opening balance', 'Opening')");
        if (!booked) return fail(booked.error());
        // A failed mark fails the write as a whole, so a correction does not stay behind without
        // its mark.
        if (auto marked = mark_capital_correction(db, company_id, *booked, request.fiscal_year); !marked) {
            return fail(marked.error());
        }
        out.booked = true;
        out.transaction_id = *booked;
        return out;
    });
}

// Books a change in stock value against cost of sales. The change is either given directly or
// derived from a wanted closing balance; when both are given, mutation_amount wins and `current`
// and `target` keep their defaults. Both ways end in out.correction, whose sign decides the sides
// of the two lines.
Result<BookingOutcome> book_voorraad_mutation(storage::Pool& pool, const std::string& company_id,
                                              const InventoryMutationRequest& request) {
    if (request.voorraad_account_id == request.kostprijs_account_id) {
        return fail(CoreError::validation("voorraad_account_id en kostprijs_account_id moeten verschillend zijn"));
    }
    BookingOutcome out;
    out.first_account = request.voorraad_account_id;
    out.second_account = request.kostprijs_account_id;
    if (request.mutation_amount) {
        auto amount = Decimal::parse_exact(*request.mutation_amount);
        if (!amount) {
            return fail(CoreError::validation("mutation_amount '" + *request.mutation_amount + "' is geen geldig getal"));
        }
        out.correction = *amount;
    } else if (request.target_closing_balance) {
        auto target = Decimal::parse_exact(*request.target_closing_balance);
        if (!target) {
            return fail(CoreError::validation("target_closing_balance '" + *request.target_closing_balance +
                                              "' is geen geldig getal"));
        }
        auto balances = perf::load_balances_by_account(pool, company_id, request.fiscal_year,
                                                       std::vector<std::string>{request.voorraad_account_id});
        if (!balances) return fail(balances.error());
        // Stock is measured as debit minus credit, the reverse of the capital accounts above. A
        // current balance of 15000 and a target of 12000 give a mutation of -3000.
        const auto& totals = (*balances)[request.voorraad_account_id];
        auto current = checked(totals.debit.sub(totals.credit));
        if (!current) return fail(current.error());
        auto mutation = checked(target->sub(*current));
        if (!mutation) return fail(mutation.error());
        out.current = *current;
        out.target = *target;
        out.correction = *mutation;
    } else {
        return fail(CoreError::validation("Geef mutation_amount \u00f3f target_closing_balance mee"));
    }
    // A zero mutation returns before the transaction starts, so it leaves neither a booking nor a
    // new journal.
    if (out.correction.is_zero()) return out;

    const std::string journal_id =
        request.journal_id ? *request.journal_id
                           : storage::load_setting_or_default(pool, company_id, "memo_journal", "MEMO");
    const unsigned period = request.period_number.value_or(12);
    const bool raise = out.correction.is_positive();
    auto booked = storage::with_transaction<std::int64_t>(pool, [&](SQLite::Database& db) -> Result<std::int64_t> {
        // The 28th of the period's month in the company's fiscal year, or the month's last
        // day in period 12 (the 28th of December and the 31st for a calendar year).
        auto month = storage::fiscal_period_month_in(db, company_id, request.fiscal_year, std::clamp(period, 1U, 12U));
        if (!month) return std::unexpected(month.error());
        // The year is taken from the month that was found and not from request.fiscal_year,
        // because a fiscal year that does not start in January runs into a second calendar year.
        // The clamp above serves this date only; period_number below comes from the unclamped
        // period.
        const auto date = booking_day(static_cast<int>(month->year()), static_cast<unsigned>(month->month()),
                                      period == 12 ? static_cast<unsigned>(last_day_of(*month).day()) : 28);
        if (!date) {
            return fail(CoreError::validation("Ongeldige periode/datum: " + std::to_string(period) + "/" +
                                              std::to_string(request.fiscal_year)));
        }
        Transaction t;
        t.company_id = company_id;
        t.journal_id = journal_id;
        t.description = request.description.value_or("Voorraadmutatie " + std::to_string(request.fiscal_year) +
                                                     " (correctie naar target)");
        t.period_number = static_cast<std::uint8_t>(period);
        t.fiscal_year = request.fiscal_year;
        t.date = *date;
        // A rise debits stock and credits cost of sales, a fall does the reverse: for -3000, stock
        // is credited and cost of sales debited for 3000.
        t.lines.push_back(booking_line(1, request.voorraad_account_id, raise ? DebitCredit::Debit : DebitCredit::Credit,
                                       out.correction.abs(), "Voorraad correctie", *date));
        t.lines.push_back(booking_line(2, request.kostprijs_account_id, raise ? DebitCredit::Credit : DebitCredit::Debit,
                                       out.correction.abs(), "Kostprijs aanpassing", *date));
        return book_with_journal_in(db, t, journal::BookingPath::InventoryMutation,
                                    "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) "
                                    "VALUES (?1, ?2, 'Memoriaal', 'Memorial')");
    });
    if (!booked) return fail(booked.error());
    // Set only after with_transaction has succeeded, so a failed write never reports a booking.
    out.booked = true;
    out.transaction_id = *booked;
    return out;
}

}  // namespace vorandel::api::annual_report
