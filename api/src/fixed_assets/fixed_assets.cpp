// The fixed-asset register, its depreciation schedule, the yearly depreciation booking
// and the investment deduction over the year's purchases.

#include "vorandel/api/fixed_assets/fixed_assets.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "vorandel/api/annual_report/annual_report.hpp"
#include "vorandel/api/auth_admin/secrets.hpp"
#include "vorandel/api/journal/booking_gate.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/ledger/validation.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/sqlite_journal_store.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"
#include "vorandel/storage/statement_cache.hpp"
#include "vorandel/storage/binding.hpp"

namespace vorandel::api::fixed_assets {
namespace {

// The text ends inside an open WHERE clause with the company as ?1: list_fixed_assets appends its
// own conditions, numbered from ?2 on, and the ordering. A condition added here with a parameter
// of its own would shift those numbers.
constexpr const char* kListColumns =
    "SELECT id, company_id, description, category, purchase_date, purchase_price, depreciation_method, "
    "depreciation_years, asset_account_id, accumulated_depreciation_account_id, expense_account_id, "
    "disposed_date, residual_value, notes FROM fixed_assets WHERE company_id = ?1";

// Years whose dates the register can write as "%Y-%m-%d".
bool is_date_year(std::int64_t year) { return year >= 0 && year <= 9999; }

using storage::bind_optional;

// Only NULL becomes nullopt. An empty string stays a value, so it does not trigger a fallback
// account when booking, and stored_disposal has to test for it separately.
std::optional<std::string> optional_text(const SQLite::Column& c) {
    return c.isNull() ? std::nullopt : std::optional<std::string>(c.getString());
}

// A whole number of years as stored; anything else is reported, never read as 0.
Result<std::int64_t> stored_years(const SQLite::Column& c, const std::string& asset_id) {
    // SQLite can hold any type in a column, and getInt64 would turn a text such as "five" into 0.
    // The type of the stored value is therefore tested before it is read; a NULL or a real number
    // is refused too.
    if (c.getType() != SQLITE_INTEGER) {
        return fail(CoreError::storage("fixed asset '" + asset_id + "' has no whole number of depreciation years"));
    }
    return c.getInt64();
}

// The description must hold more than white space.
Result<void> require_description(std::string_view description) {
    if (trim_unicode_space(description).empty()) return fail(CoreError::validation("description is required"));
    return {};
}

// A decimal sent for an amount field: kept exactly and within the booking range.
Result<void> check_amount(const std::string& text, std::string_view field) {
    // The order matters: the dereference of parse_exact below has no check of its own and relies
    // on this call having refused text that is no decimal.
    if (auto r = annual_report::parse_decimal_field(text, field); !r) return r;
    if (!is_amount_in_range(*Decimal::parse_exact(text))) {
        return fail(CoreError::validation("error.amount_out_of_range|field=" + std::string(field)));
    }
    return {};
}

// A date sent by a client, in the register's stored form.
Result<std::string> normalised_date(const std::string& text) {
    // parse_asset_date accepts a month or day of one digit, so "2024-3-5" reads and is stored as
    // "2024-03-05". The list compares and sorts dates as text, which follows the calendar only
    // with the padded form.
    auto date = parse_asset_date(text);
    if (!date) return fail(date.error());
    return format_date(*date);
}

// The depreciation divides by this number, and Shape takes a life below 1 to mean that nothing
// depreciates, without an error. Refusing it here keeps a linear asset from silently never being
// booked.
Result<void> check_years(std::int64_t years) {
    if (years < 1) return fail(CoreError::validation("depreciation_years must be >= 1"));
    return {};
}

// A stored amount: 0 when the text is no decimal. One beyond the booking range cannot
// come from the register's routes and is refused rather than computed with.
Result<Decimal> stored_amount(const std::string& text, std::string_view field) {
    auto value = Decimal::parse_exact(text);
    if (!value) return Decimal{};
    if (!is_amount_in_range(*value)) {
        return fail(CoreError::validation("error.amount_out_of_range|field=" + std::string(field)));
    }
    return *value;
}

// A stored disposal date: none when NULL or empty.
Result<std::optional<Date>> stored_disposal(const std::optional<std::string>& text) {
    // A date that does not read is passed on as an error, whereas asset_year drops it and goes on
    // as if the asset were in use. Here one such date fails the whole schedule, booking or
    // deduction.
    if (!text || text->empty()) return std::optional<Date>{};
    auto date = parse_asset_date(*text);
    if (!date) return fail(date.error());
    return std::optional<Date>(*date);
}

// Reads by column name, so the order of the SELECT is free but it must return every column named
// here. Amounts and dates stay the stored text, to be parsed by whoever computes with them; of the
// values only the years are checked, and a bad one fails the row.
Result<FixedAsset> fixed_asset_from_row(SQLite::Statement& q) {
    FixedAsset a;
    a.id = q.getColumn("id").getString();
    a.company_id = q.getColumn("company_id").getString();
    a.description = q.getColumn("description").getString();
    a.category = optional_text(q.getColumn("category"));
    a.purchase_date = q.getColumn("purchase_date").getString();
    a.purchase_price = q.getColumn("purchase_price").getString();
    a.depreciation_method = q.getColumn("depreciation_method").getString();
    auto years = stored_years(q.getColumn("depreciation_years"), a.id);
    if (!years) return fail(years.error());
    a.depreciation_years = *years;
    a.asset_account_id = optional_text(q.getColumn("asset_account_id"));
    a.accumulated_depreciation_account_id = optional_text(q.getColumn("accumulated_depreciation_account_id"));
    a.expense_account_id = optional_text(q.getColumn("expense_account_id"));
    a.disposed_date = optional_text(q.getColumn("disposed_date"));
    a.residual_value = q.getColumn("residual_value").getString();
    a.notes = optional_text(q.getColumn("notes"));
    return a;
}

// One asset as the booking reads it, with its figures for the year.
struct BookedAsset {
    std::string id;
    std::string description;
    std::optional<std::string> expense_account_id;
    std::optional<std::string> accumulated_account_id;
    Decimal amount;
};

// Called twice per asset with the same amount, text and date, so the two lines balance. The amount
// stays positive on both; `side` alone tells them apart.
TransactionLine booking_line(std::int64_t nr, const std::string& account, DebitCredit side, const Decimal& amount,
                             const std::string& text, const Date& date) {
    TransactionLine line;
    line.line_nr = nr;
    line.account_id = account;
    line.effective_date = date;
    line.description = text;
    line.amount = amount;
    line.debit_credit = side;
    return line;
}

// The lines of the standing depreciation postings that name an asset: a posting counts
// while no posted storno reverses it. A row whose line is gone still marks its year.
constexpr const char* kBookedDepreciation =
    "SELECT d.asset_id, t.fiscal_year, tl.debit_credit, tl.amount FROM fixed_asset_depreciation_lines d "
    "JOIN transactions t ON t.company_id = d.company_id AND t.id = d.transaction_id "
    "LEFT JOIN transaction_lines tl ON tl.company_id = d.company_id AND tl.transaction_id = d.transaction_id "
    "AND tl.line_nr = d.line_nr "
    "WHERE d.company_id = ?1 AND t.is_posted = 1 AND NOT EXISTS (SELECT 1 FROM transactions x "
    "WHERE x.company_id = t.company_id AND x.reverses_id = t.id AND x.is_posted = 1)";

// The year's posting as the check for an earlier one finds it: one of the memorial
// journal under the year's prefix, neither a storno nor reversed by a posted one.
constexpr const char* kStandingPosting =
    "SELECT id FROM transactions t WHERE company_id = ?1 AND fiscal_year = ?2 AND journal_id = ?3 "
    "AND description LIKE ?4 AND reverses_id IS NULL AND NOT EXISTS (SELECT 1 FROM transactions x "
    "WHERE x.company_id = t.company_id AND x.reverses_id = t.id AND x.is_posted = 1) ORDER BY id LIMIT 1";

// One asset's figures as the closed years' schedules show them: when it came and went,
// its cost while held and its depreciation. An asset disposed of after the year was held
// all of it, as one still in use: the year shows both alike. A disposal within the year
// shows its day.
struct ClosedYearView {
    // The place is kept instead of the year itself: for closed year 2024 a purchase moved from
    // 2021 to 2022 is -1 both times, and the amounts below decide whether the move shows.
    int bought = 0;    // -1 before the year, 0 in it, 1 after it
    int disposed = 1;  // likewise; 1 also when not disposed
    std::optional<Date> disposed_on;  // when disposed of in the year
    Decimal cost;
    // The balance before the year is compared along with the balance after it. A change that moves
    // depreciation from an earlier year into this one would leave `accumulated` alike, but not
    // this field and `this_year`.
    Decimal accumulated_before;
    Decimal this_year;
    Decimal accumulated;
    // Compares every member, so a field added to this struct at once becomes a reason to refuse a
    // change in ensure_closed_years_kept.
    bool operator==(const ClosedYearView&) const = default;
};

// place_against(2023, 2024) is -1, place_against(2024, 2024) is 0 and place_against(2025, 2024) is
// 1.
int place_against(std::int32_t year, std::int32_t reference) { return year < reference ? -1 : (year > reference ? 1 : 0); }

// Builds the view that ensure_closed_years_kept compares before and after a change. With a closed
// 2024, entering a disposal in 2026 leaves `disposed` at 1 and the 2024 amounts as they were, so
// the change passes; a disposal in 2024 turns it into 0 with a date, and the change is refused.
std::optional<ClosedYearView> closed_year_view(const FixedAsset& a, std::int32_t year, unsigned start_month,
                                               const std::map<std::int32_t, Decimal>& booked) {
    auto figures = asset_year(a.purchase_date, a.disposed_date, a.purchase_price, a.residual_value,
                              a.depreciation_method, a.depreciation_years, year, start_month, booked);
    // No view when the purchase date does not read. Two missing views compare as equal, a missing
    // one and a present one as different.
    if (!figures) return std::nullopt;
    ClosedYearView view;
    view.bought = place_against(figures->bought, year);
    if (figures->disposed) view.disposed = place_against(*figures->disposed, year);
    // `value()` cannot fail here: `disposed` leaves its default of 1 only when asset_year has read
    // this same date.
    if (view.disposed == 0) view.disposed_on = parse_asset_date(*a.disposed_date).value();
    // For a year before the purchase the cost stays zero, so a new price does not disturb closed
    // years in which the asset was not there yet. From the purchase year on the price is part of
    // the view.
    if (view.bought <= 0) view.cost = figures->price;
    view.accumulated_before = figures->before.accumulated_depreciation;
    view.this_year = figures->figures.depreciation_this_year;
    view.accumulated = figures->figures.accumulated_depreciation;
    return view;
}

// A change applies from the first open year on: one that would alter what a closed year's
// asset schedule shows for the asset is refused, naming the first such year.
Result<void> ensure_closed_years_kept(SQLite::Database& db, const std::string& company_id, const FixedAsset& stored,
                                      const FixedAsset& changed) {
    const std::vector<std::int32_t> closed = storage::closed_fiscal_years_in(db, company_id);
    if (closed.empty()) return {};
    // The bookings are read once and used for both versions of the asset, so a difference between
    // the two views can come only from the changed fields.
    auto booked = booked_depreciation_in(db, company_id);
    if (!booked) return fail(booked.error());
    const auto of_asset = booked->of(stored.id);
    for (const std::int32_t year : closed) {
        // Asked for per closed year, because the start month is looked up by year. It decides
        // which fiscal year a purchase or disposal date falls in, for both versions alike.
        auto start = storage::fiscal_year_start_month_of(db, company_id, year);
        if (!start) return fail(start.error());
        // Take a base of 1,000.00 over 5 years from January 2023, with 200.00 booked in the closed
        // 2023. Stretching the life to 10 years passes, as 2023 still shows its booked 200.00. The
        // open 2024 then spreads the remaining 800.00 over 108 months: 7.4074 a month, 88.89 for
        // the year. Description, category, accounts and notes are not in the view and never cause
        // a refusal.
        if (closed_year_view(stored, year, *start, of_asset) == closed_year_view(changed, year, *start, of_asset)) {
            continue;
        }
        return fail(CoreError::validation("Cannot change fixed asset '" + stored.id + "': closed fiscal year " +
                                          std::to_string(year) +
                                          " shows it as booked; a change of its price, residual value, life, "
                                          "method or dates may only alter open years"));
    }
    return {};
}

}  // namespace

// Gives depreciation_as_booked the asset's booked amount by year. A year in the map is taken as
// settled and is not planned again, so it matters which years are present as well as what they
// hold.
std::map<std::int32_t, Decimal> BookedDepreciation::of(const std::string& asset_id) const {
    std::map<std::int32_t, Decimal> out;
    // Every year the company has booked starts at zero, even when no line names this asset. With a
    // base of 1,000.00 over 5 years from January 2023 and a 2023 posting that passed the asset by,
    // 2023 counts as 0.00 and 2024 takes 1,000.00 / 48 = 20.8333 a month, 250.00 in all, instead
    // of the planned 200.00.
    for (const std::int32_t year : years) out.emplace(year, Decimal{});
    if (auto found = by_asset.find(asset_id); found != by_asset.end()) {
        // Assignment, not emplace: the year already stands in the map with zero, and emplace would
        // leave that zero in place.
        for (const auto& [year, amount] : found->second) out[year] = amount;
    }
    return out;
}

// Collects what the standing postings booked, per asset and fiscal year, plus the set of years
// that have such a posting. Reversed postings are left out by the query, so after a storno the
// year is open again for the depreciation. Takes an open database so that post_depreciation can
// call it inside its own transaction.
Result<BookedDepreciation> booked_depreciation_in(SQLite::Database& db, const std::string& company_id) {
    BookedDepreciation out;
    storage::CachedStatement q(db, kBookedDepreciation);
    q->bind(1, company_id);
    while (q->executeStep()) {
        const std::string asset_id = q->getColumn(0).getString();
        const auto year = static_cast<std::int32_t>(q->getColumn(1).getInt64());
        // Comes before the test for a missing line, so that the year counts as booked for the
        // whole company and BookedDepreciation::of hands it to the other assets as well.
        out.years.insert(year);
        // The lookup creates a zero entry when there is none, so the asset holds the year even if
        // its line is gone. Several lines for one asset and year add up in the same sum.
        Decimal& sum = out.by_asset[asset_id][year];
        if (q->getColumn(3).isNull()) continue;
        auto amount = Decimal::parse(q->getColumn(3).getString());
        if (!amount) {
            return fail(CoreError::storage("depreciation line of asset '" + asset_id + "' holds no amount"));
        }
        // Depreciation is credited to the accumulated account, so a credit raises the sum and a
        // debit lowers it: a credit of 200.00 and a debit of 50.00 in one year leave 150.00.
        auto added = q->getColumn(2).getString() == "Debit" ? sum.sub(*amount) : sum.add(*amount);
        if (!added) return fail(CoreError::validation("error.amount_out_of_range"));
        sum = *added;
    }
    return out;
}

// Lenient reading of one asset for a single fiscal year: an unreadable purchase date gives no
// result, an unreadable disposal date counts as none and an unreadable amount as zero. The
// schedule and the booking do not use it, as they must report a bad date.
std::optional<AssetYear> asset_year(const std::string& purchase_date, const std::optional<std::string>& disposed_date,
                                    const std::string& purchase_price, const std::string& residual_value,
                                    const std::string& method, std::int64_t years, std::int32_t fiscal_year,
                                    unsigned start_month, const std::map<std::int32_t, Decimal>& booked) {
    auto purchased = parse_asset_date(purchase_date);
    if (!purchased) return std::nullopt;
    std::optional<Date> disposal;
    if (disposed_date && !disposed_date->empty()) {
        if (auto d = parse_asset_date(*disposed_date)) disposal = *d;
    }
    const auto read = [](const std::string& text) { return Decimal::parse(text).value_or(Decimal{}); };
    AssetYear out;
    out.price = read(purchase_price);
    out.residual = read(residual_value);
    // Purchase and disposal are placed by fiscal year, with the same start month that the
    // depreciation gets, so `bought` and `disposed` can be compared with `fiscal_year` directly.
    const auto year_of = [&](const Date& date) { return storage::fiscal_place_of(date, start_month).fiscal_year; };
    out.bought = year_of(*purchased);
    if (disposal) out.disposed = year_of(*disposal);
    const auto at = [&](std::int32_t year) {
        return depreciation_as_booked(out.price, out.residual, *purchased, disposal, method, years, year, start_month,
                                      booked);
    };
    // The opening balance is the accumulated amount at the end of the year before, computed by the
    // same function and from the same bookings, so that it joins up with the year's own figures.
    out.before = at(fiscal_year - 1);
    out.figures = at(fiscal_year);
    return out;
}

// The match is exact, capitals included. Shape depreciates for "linear" alone, so an asset with
// "none" stays in the register at its full price and gets no booking lines of its own.
Result<void> validate_depreciation_method(std::string_view method) {
    if (method == "linear" || method == "none") return {};
    return fail(CoreError::validation("Invalid depreciation_method '" + std::string(method) +
                                      "' (must be 'linear' or 'none')"));
}

// Checks the fields without touching the database and stops at the first failure, so the order
// here decides which message a client with several bad fields sees.
Result<void> check_new_fixed_asset(const NewFixedAsset& fields) {
    if (auto r = require_description(fields.description); !r) return r;
    if (auto r = parse_asset_date(fields.purchase_date); !r) return fail(r.error());
    if (auto r = check_amount(fields.purchase_price, "purchase_price"); !r) return r;
    // The defaults "linear", 5 years and residual "0" are repeated in create_fixed_asset where the
    // row is written. Change them in both places, or the value that is checked is not the one that
    // is stored.
    if (auto r = validate_depreciation_method(fields.depreciation_method.value_or("linear")); !r) return r;
    if (auto r = check_years(fields.depreciation_years.value_or(5)); !r) return r;
    if (auto r = check_amount(fields.residual_value.value_or("0"), "residual_value"); !r) return r;
    // An empty disposal date is a date that does not read, like any other.
    if (fields.disposed_date) {
        if (auto r = parse_asset_date(*fields.disposed_date); !r) return fail(r.error());
    }
    return {};
}

// The checks and the reshaping of dates come before the transaction, so refused input never starts
// one. The accounts are stored as sent, without a look at whether they exist; a missing one falls
// back to the company's setting when depreciation is booked.
Result<std::string> create_fixed_asset(storage::Pool& pool, const std::string& company_id,
                                       const NewFixedAsset& fields) {
    if (auto checked = check_new_fixed_asset(fields); !checked) return fail(checked.error());
    auto purchase_date = normalised_date(fields.purchase_date);
    if (!purchase_date) return fail(purchase_date.error());
    std::optional<std::string> disposed_date;
    if (fields.disposed_date) {
        auto normal = normalised_date(*fields.disposed_date);
        if (!normal) return fail(normal.error());
        disposed_date = *normal;
    }
    // Made outside the transaction because the write itself returns nothing; the id goes back to
    // the caller only after the write has succeeded.
    const std::string id = auth_admin::random_uuid();
    auto stored = storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        storage::CachedStatement q(db,
                                   "INSERT INTO fixed_assets (id, company_id, description, category, purchase_date, "
                                   "purchase_price, depreciation_method, depreciation_years, asset_account_id, "
                                   "accumulated_depreciation_account_id, expense_account_id, disposed_date, "
                                   "residual_value, notes) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)");
        q->bind(1, id);
        q->bind(2, company_id);
        q->bind(3, fields.description);  // as sent: the trimmed form only decides whether it is blank
        bind_optional(*q, 4, fields.category);
        q->bind(5, *purchase_date);
        // Bound as the text that was sent, which check_amount has parsed, so no digit is lost to a
        // floating-point column value on the way in.
        q->bind(6, fields.purchase_price);
        q->bind(7, fields.depreciation_method.value_or("linear"));
        q->bind(8, static_cast<int64_t>(fields.depreciation_years.value_or(5)));
        bind_optional(*q, 9, fields.asset_account_id);
        bind_optional(*q, 10, fields.accumulated_depreciation_account_id);
        bind_optional(*q, 11, fields.expense_account_id);
        bind_optional(*q, 12, disposed_date);
        q->bind(13, fields.residual_value.value_or("0"));
        bind_optional(*q, 14, fields.notes);
        q->exec();
        return {};
    });
    if (!stored) return fail(stored.error());
    return id;
}

// Reads the row, lays the sent fields over it, checks the result against the closed years and
// writes the whole row back. The steps share one transaction, so the row that was checked is the
// row that is replaced.
Result<void> update_fixed_asset(storage::Pool& pool, const std::string& company_id, const std::string& id,
                                const FixedAssetChange& change) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        FixedAsset row;
        {
            storage::CachedStatement q(db,
                                       "SELECT id, company_id, description, category, purchase_date, purchase_price, "
                                       "depreciation_method, depreciation_years, asset_account_id, "
                                       "accumulated_depreciation_account_id, expense_account_id, disposed_date, "
                                       "residual_value, notes FROM fixed_assets WHERE id = ?1 AND company_id = ?2");
            q->bind(1, id);
            q->bind(2, company_id);
            if (!q->executeStep()) return fail(CoreError::not_found("FixedAsset", id));
            auto read = fixed_asset_from_row(*q);
            if (!read) return fail(read.error());
            row = std::move(*read);
        }
        // Copied before the first field changes: the closed-year check at the end needs the asset
        // both as it was and as it would become.
        const FixedAsset stored = row;
        // Sent fields are checked; stored ones are taken as they are.
        if (change.description) row.description = *change.description;
        // Runs on the merged row, so a blank description already in the register also stops a
        // change that does not send a new one.
        if (auto r = require_description(row.description); !r) return r;
        // A field that is not sent keeps its stored value. Category, accounts and notes therefore
        // cannot go back to NULL this way; an empty text is stored as an empty text.
        if (change.category) row.category = change.category;
        if (change.purchase_date) {
            auto normal = normalised_date(*change.purchase_date);
            if (!normal) return fail(normal.error());
            row.purchase_date = *normal;
        }
        if (change.purchase_price) {
            if (auto r = check_amount(*change.purchase_price, "purchase_price"); !r) return r;
            row.purchase_price = *change.purchase_price;
        }
        if (change.depreciation_method) {
            if (auto r = validate_depreciation_method(*change.depreciation_method); !r) return r;
            row.depreciation_method = *change.depreciation_method;
        }
        if (change.depreciation_years) row.depreciation_years = *change.depreciation_years;
        // Also checked on the merged row: a stored life below 1 has to be corrected before, or
        // together with, any other change.
        if (auto r = check_years(row.depreciation_years); !r) return r;
        if (change.asset_account_id) row.asset_account_id = change.asset_account_id;
        if (change.accumulated_depreciation_account_id) {
            row.accumulated_depreciation_account_id = change.accumulated_depreciation_account_id;
        }
        if (change.expense_account_id) row.expense_account_id = change.expense_account_id;
        // Three cases: not sent keeps the date, empty removes it, and other text must read as a
        // date. On creation an empty date is refused instead, as there is nothing to remove.
        if (change.disposed_date) {
            if (change.disposed_date->empty()) {
                row.disposed_date.reset();  // back in use
            } else {
                auto normal = normalised_date(*change.disposed_date);
                if (!normal) return fail(normal.error());
                row.disposed_date = *normal;
            }
        }
        if (change.residual_value) {
            if (auto r = check_amount(*change.residual_value, "residual_value"); !r) return r;
            row.residual_value = *change.residual_value;
        }
        if (change.notes) row.notes = change.notes;
        // Must follow the last merged field and precede the UPDATE. Placed earlier it would miss
        // later fields, and several changes can alter a closed year only in combination.
        if (auto kept = ensure_closed_years_kept(db, company_id, stored, row); !kept) return kept;

        storage::CachedStatement q(db,
                                   "UPDATE fixed_assets SET description = ?1, category = ?2, purchase_date = ?3, "
                                   "purchase_price = ?4, depreciation_method = ?5, depreciation_years = ?6, "
                                   "asset_account_id = ?7, accumulated_depreciation_account_id = ?8, "
                                   "expense_account_id = ?9, disposed_date = ?10, residual_value = ?11, notes = ?12 "
                                   "WHERE id = ?13 AND company_id = ?14");
        q->bind(1, row.description);
        bind_optional(*q, 2, row.category);
        q->bind(3, row.purchase_date);
        q->bind(4, row.purchase_price);
        q->bind(5, row.depreciation_method);
        q->bind(6, static_cast<int64_t>(row.depreciation_years));
        bind_optional(*q, 7, row.asset_account_id);
        bind_optional(*q, 8, row.accumulated_depreciation_account_id);
        bind_optional(*q, 9, row.expense_account_id);
        bind_optional(*q, 10, row.disposed_date);
        q->bind(11, row.residual_value);
        bind_optional(*q, 12, row.notes);
        q->bind(13, id);
        q->bind(14, company_id);
        // SQLite counts a matched row as changed even when each value stays the same, so 0 means
        // that no row has this id, not that nothing was altered.
        if (q->exec() == 0) return fail(CoreError::not_found("FixedAsset", id));
        return {};
    });
}

// Removes an asset no depreciation line refers to. Otherwise the refusal lists the postings
// concerned, and the asset can still leave use through update_fixed_asset with a disposal date.
Result<void> delete_fixed_asset(storage::Pool& pool, const std::string& company_id, const std::string& id) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        // Depreciation booked for the asset names it: the asset stays with its bookings.
        std::string bookings;
        int held_by = 0;
        {
            // Looks at the links alone, not at whether the posting still stands. A posting that a
            // storno has reversed keeps the asset in the register too, since its line still names
            // it.
            storage::CachedStatement held(db,
                                          "SELECT DISTINCT transaction_id FROM fixed_asset_depreciation_lines "
                                          "WHERE company_id = ?1 AND asset_id = ?2 ORDER BY transaction_id");
            held->bind(1, company_id);
            held->bind(2, id);
            while (held->executeStep()) {
                // Builds "#12, #15" for two postings; the count then selects "bookings #12, #15
                // name it" over "booking #12 names it".
                bookings += (bookings.empty() ? "#" : ", #") + std::to_string(held->getColumn(0).getInt64());
                ++held_by;
            }
        }
        if (!bookings.empty()) {
            return fail(CoreError::validation("Cannot delete fixed asset '" + id + "': depreciation booking" +
                                              (held_by > 1 ? "s " : " ") + bookings +
                                              (held_by > 1 ? " name" : " names") +
                                              " it; record its disposal date instead"));
        }
        storage::CachedStatement q(db, "DELETE FROM fixed_assets WHERE id = ?1 AND company_id = ?2");
        q->bind(1, id);
        q->bind(2, company_id);
        if (q->exec() == 0) return fail(CoreError::not_found("FixedAsset", id));
        return {};
    });
}

// Lists a company's assets, optionally of one category and optionally those held at some moment in
// a calendar year. The query text depends on the filters given, and the binding below has to
// follow the same order as the text.
Result<std::vector<FixedAsset>> list_fixed_assets(storage::Pool& pool, const std::string& company_id,
                                                  const std::optional<std::string>& category,
                                                  std::optional<std::int32_t> year) {
    // Outside 0 to 9999 a year does not fit the four digits of the stored form, and comparing
    // dates as text would no longer follow the calendar.
    if (year && !is_date_year(*year)) return fail(CoreError::validation("Invalid year: " + std::to_string(*year)));
    std::string sql = kListColumns;
    int next = 2;
    // `next` moves on only when the category is there: the dates of the year are ?3 and ?4 with a
    // category, ?2 and ?3 without. The category text is bound, never joined to the query.
    if (category) sql += " AND category = ?" + std::to_string(next++);
    if (year) {
        // Two periods overlap when each starts before the other ends. For 2025 an asset must be
        // bought by 2025-12-31 and not be disposed of before 2025-01-01; one that left on 1
        // January itself is still listed.
        sql += " AND purchase_date <= ?" + std::to_string(next) + " AND (disposed_date IS NULL OR disposed_date >= ?" +
               std::to_string(next + 1) + ")";
    }
    sql += " ORDER BY purchase_date, description";
    using Rows = std::vector<FixedAsset>;
    return storage::with_connection<Rows>(pool, [&](SQLite::Database& db) -> Result<Rows> {
        storage::CachedStatement q(db, sql);
        int index = 1;
        q->bind(index++, company_id);
        if (category) q->bind(index++, *category);
        if (year) {
            const std::chrono::year y{*year};
            // The last day of the year comes first, as the limit for the purchase date, and the
            // first day second, as the limit for the disposal. Swapping them would drop assets
            // bought during the year.
            q->bind(index++, format_date(Date{y, std::chrono::December, std::chrono::day{31}}));
            q->bind(index++, format_date(Date{y, std::chrono::January, std::chrono::day{1}}));
        }
        Rows rows;
        while (q->executeStep()) {
            auto asset = fixed_asset_from_row(*q);
            if (!asset) return fail(asset.error());
            rows.push_back(std::move(*asset));
        }
        return rows;
    });
}

// Reads the start month, the bookings and the assets over one connection, then computes a line per
// asset and the totals from those copies. Nothing is written. An asset without depreciation in the
// year still gets its line, and one that cannot be read fails the schedule as a whole.
Result<DepreciationSchedule> depreciation_schedule(storage::Pool& pool, const std::string& company_id,
                                                   std::int32_t year) {
    // Holds the stored text as it is; dates and amounts are parsed after the connection has done
    // its work.
    struct Row {
        std::string id, description;
        std::optional<std::string> category;
        std::string purchase_date, purchase_price, method;
        std::int64_t years = 0;
        std::optional<std::string> disposed_date;
        std::string residual_value;
    };
    using Rows = std::vector<Row>;
    unsigned start_month = 1;
    BookedDepreciation booked;
    auto rows = storage::with_connection<Rows>(pool, [&](SQLite::Database& db) -> Result<Rows> {
        // The start month of the requested year is applied to the whole life of each asset, since
        // the depreciation counts its earlier years by the same month.
        auto start = storage::fiscal_year_start_month_of(db, company_id, year);
        if (!start) return fail(start.error());
        start_month = *start;
        auto read = booked_depreciation_in(db, company_id);
        if (!read) return fail(read.error());
        booked = std::move(*read);
        storage::CachedStatement q(db,
                                   "SELECT id, description, category, purchase_date, purchase_price, "
                                   "depreciation_method, depreciation_years, disposed_date, residual_value "
                                   "FROM fixed_assets WHERE company_id = ?1 ORDER BY purchase_date, description");
        q->bind(1, company_id);
        Rows out;
        while (q->executeStep()) {
            Row r;
            r.id = q->getColumn(0).getString();
            r.description = q->getColumn(1).getString();
            r.category = optional_text(q->getColumn(2));
            r.purchase_date = q->getColumn(3).getString();
            r.purchase_price = q->getColumn(4).getString();
            r.method = q->getColumn(5).getString();
            auto years = stored_years(q->getColumn(6), r.id);
            if (!years) return fail(years.error());
            r.years = *years;
            r.disposed_date = optional_text(q->getColumn(7));
            r.residual_value = q->getColumn(8).getString();
            out.push_back(std::move(r));
        }
        return out;
    });
    if (!rows) return fail(rows.error());

    DepreciationSchedule schedule;
    for (const auto& row : *rows) {
        auto purchased = parse_asset_date(row.purchase_date);
        if (!purchased) return fail(purchased.error());
        auto disposed = stored_disposal(row.disposed_date);
        if (!disposed) return fail(disposed.error());
        auto price = stored_amount(row.purchase_price, "purchase_price");
        if (!price) return fail(price.error());
        auto residual = stored_amount(row.residual_value, "residual_value");
        if (!residual) return fail(residual.error());

        DepreciationLine line;
        line.asset_id = row.id;
        line.description = row.description;
        line.category = row.category;
        line.purchase_date = row.purchase_date;
        line.purchase_price = *price;
        line.residual_value = *residual;
        line.depreciation_method = row.method;
        line.depreciation_years = row.years;
        // For a price of 1,200.00, residual 200.00 and 5 years from January 2023, with 200.00
        // booked in 2023, the line for 2024 has 200.00 for the year, 400.00 accumulated and a book
        // value of 800.00. A booking that differs from the plan would change the years after it.
        line.result = depreciation_as_booked(*price, *residual, *purchased, *disposed, row.method, row.years, year,
                                             start_month, booked.of(row.id));
        // Every figure lies within twice the booking range, so the sums stay exact.
        auto total = schedule.total_depreciation.add(line.result.depreciation_this_year);
        auto accumulated = schedule.total_accumulated.add(line.result.accumulated_depreciation);
        auto book_value = schedule.total_book_value.add(line.result.book_value_end_of_year);
        if (!total || !accumulated || !book_value) return fail(CoreError::validation("error.amount_out_of_range"));
        schedule.total_depreciation = *total;
        schedule.total_accumulated = *accumulated;
        schedule.total_book_value = *book_value;
        schedule.lines.push_back(std::move(line));
    }
    return schedule;
}

// Books a year's depreciation for all assets as one transaction with a debit and a credit line per
// asset. It returns early, without writing, when the year's posting is already there or no asset
// has an amount. Otherwise the journal, the posting and the links from lines to assets are written
// together, and the links are what later years and delete_fixed_asset go by.
Result<DepreciationPosting> post_depreciation(storage::Pool& pool, const std::string& company_id,
                                              std::int32_t year) {
    const std::string journal_id = storage::load_setting_or_default(pool, company_id, "memo_journal", "MEMO");
    const std::string expense_setting =
        storage::load_setting_or_default(pool, company_id, "depreciation_expense_account", "44400");
    const std::string accumulated_setting =
        storage::load_setting_or_default(pool, company_id, "depreciation_accumulated_account", "00400");
    // Both the search for an earlier posting and the description of the new one start from this
    // text. If the two drift apart, a second request for the year no longer finds the first
    // booking.
    const std::string prefix = "Afschrijving " + std::to_string(year);

    // The look for an earlier booking of the year and the booking are one job of the
    // single writer: a request racing this one finds the booking made here.
    return storage::with_transaction<DepreciationPosting>(
        pool, [&](SQLite::Database& db) -> Result<DepreciationPosting> {
            DepreciationPosting out;
            out.journal_id = journal_id;
            {
                storage::CachedStatement q(db, kStandingPosting);
                q->bind(1, company_id);
                q->bind(2, year);
                q->bind(3, journal_id);
                q->bind(4, prefix + "%");
                // Reported as an ordinary result with the id of the posting found, not as an
                // error, so repeating a request is harmless. A posted storno takes its posting out
                // of this search, after which the year can be booked anew.
                if (q->executeStep()) {
                    out.status = DepreciationPosting::Status::AlreadyPosted;
                    out.transaction_id = q->getColumn(0).getInt64();
                    return out;
                }
            }
            struct Row {
                std::string id, description, purchase_date, purchase_price, method;
                std::int64_t years = 0;
                std::optional<std::string> disposed_date;
                std::string residual_value;
                std::optional<std::string> expense_account, accumulated_account;
            };
            std::vector<Row> rows;
            {
                storage::CachedStatement q(db,
                                           "SELECT id, description, purchase_date, purchase_price, "
                                           "depreciation_method, depreciation_years, disposed_date, residual_value, "
                                           "expense_account_id, accumulated_depreciation_account_id FROM "
                                           "fixed_assets WHERE company_id = ?1 ORDER BY purchase_date, id");
                q->bind(1, company_id);
                while (q->executeStep()) {
                    Row r;
                    r.id = q->getColumn(0).getString();
                    r.description = q->getColumn(1).getString();
                    r.purchase_date = q->getColumn(2).getString();
                    r.purchase_price = q->getColumn(3).getString();
                    r.method = q->getColumn(4).getString();
                    auto years = stored_years(q->getColumn(5), r.id);
                    if (!years) return fail(years.error());
                    r.years = *years;
                    r.disposed_date = optional_text(q->getColumn(6));
                    r.residual_value = q->getColumn(7).getString();
                    r.expense_account = optional_text(q->getColumn(8));
                    r.accumulated_account = optional_text(q->getColumn(9));
                    rows.push_back(std::move(r));
                }
            }
            // Comes after the search and the reading of the assets, so a year that already has its
            // posting is answered with that posting first.
            if (year < 1 || year > 9999) {
                return fail(CoreError::validation("error.invalid_date|year=" + std::to_string(year) +
                                                  "&month=12&day=31"));
            }
            // The year's depreciation is booked on its last day, in its period 12, and counts
            // the months of its own periods.
            auto bounds = storage::fiscal_year_bounds_in(db, company_id, year);
            if (!bounds) return fail(bounds.error());
            // Two layers: a failure of the lookup itself is returned above, while an empty result
            // means that there are no bounds for this year and becomes an invalid date.
            if (!*bounds) {
                return fail(CoreError::validation("error.invalid_date|year=" + std::to_string(year) +
                                                  "&month=12&day=31"));
            }
            const Date booking_date = (*bounds)->last_day;
            // Taken from the same bounds as the booking date, so the months counted and the day
            // booked on belong to one and the same fiscal year.
            const auto start_month = static_cast<unsigned>((*bounds)->first_day.month());
            // Each asset takes what is left after what the standing postings booked for it.
            auto booked = booked_depreciation_in(db, company_id);
            if (!booked) return fail(booked.error());
            // Filled while the lines are made and used after the booking, because the links need
            // the transaction number that book_in hands back.
            std::vector<std::pair<std::int64_t, std::string>> credit_lines;  // line number, asset

            Transaction t;
            t.company_id = company_id;
            t.journal_id = journal_id;
            t.description = prefix + " - vaste activa";
            t.period_number = 12;
            t.fiscal_year = year;
            t.date = booking_date;
            // Every stored date is read before anything is booked: one bad date fails it all.
            for (const auto& row : rows) {
                auto purchased = parse_asset_date(row.purchase_date);
                if (!purchased) return fail(purchased.error());
                auto disposed = stored_disposal(row.disposed_date);
                if (!disposed) return fail(disposed.error());
                auto price = stored_amount(row.purchase_price, "purchase_price");
                if (!price) return fail(price.error());
                auto residual = stored_amount(row.residual_value, "residual_value");
                if (!residual) return fail(residual.error());
                // A price of 1,200.00 without residual over 5 years gives 240.00 a year and 20.00
                // a month. Bought in July 2025, with a fiscal year from January and nothing booked
                // for it, the asset has six months in 2025 and an amount of 120.00.
                const Decimal amount = depreciation_as_booked(*price, *residual, *purchased, *disposed, row.method,
                                                              row.years, year, start_month, booked->of(row.id))
                                           .depreciation_this_year;
                // Passes over assets with method "none", those already written down to the
                // residual value, those disposed of in an earlier year and those not yet bought.
                // They get no link either, so such an asset can still be deleted.
                if (!amount.is_positive()) continue;
                const std::string text = row.description + " (" + row.id + ")";
                const auto n = static_cast<std::int64_t>(t.lines.size()) + 1;
                // The asset's own account goes before the company's setting, on the debit side
                // here and on the credit side below, each independently of the other.
                t.lines.push_back(booking_line(n, row.expense_account.value_or(expense_setting), DebitCredit::Debit,
                                               amount, text, booking_date));
                t.lines.push_back(booking_line(n + 1, row.accumulated_account.value_or(accumulated_setting),
                                               DebitCredit::Credit, amount, text, booking_date));
                // It is the credit line that is remembered. booked_depreciation_in adds credits
                // and subtracts debits, so a link to the debit line would count the depreciation
                // as negative.
                credit_lines.emplace_back(n + 1, row.id);
                auto total = out.total_depreciation.add(amount);
                if (!total) return fail(CoreError::validation("error.amount_out_of_range"));
                out.total_depreciation = *total;
                ++out.asset_count;
            }
            // Returns before the journal is made, so an empty year leaves no trace and can be
            // requested again once there is something to depreciate.
            if (t.lines.empty()) {
                out.status = DepreciationPosting::Status::NoDepreciation;
                return out;
            }
            // The memorial journal is made when the company lacks it, in this same write:
            // a refused booking leaves no journal behind.
            {
                storage::CachedStatement journal(db,
                                                 "INSERT OR IGNORE INTO journals (company_id, id, description, "
                                                 "journal_type) VALUES (?1, ?2, 'Memoriaal', 'Memorial')");
                journal->bind(1, company_id);
                journal->bind(2, journal_id);
                journal->exec();
            }
            // Exempt from approval, so the gate sends no approver mail.
            std::vector<ApprovalNotice> no_mail;
            // Runs on the transaction already open here. A refusal is passed on as a failure, and
            // the links below are reached only when there is a stored posting to refer to.
            auto stored = journal::book_in(db, t, journal::BookingPath::Depreciation, no_mail);
            if (!stored) return fail(stored.error());
            // Which line booked which asset, in this same write.
            storage::CachedStatement link(db,
                                          "INSERT INTO fixed_asset_depreciation_lines (company_id, transaction_id, "
                                          "line_nr, asset_id) VALUES (?1, ?2, ?3, ?4)");
            for (const auto& [line_nr, asset_id] : credit_lines) {
                // SQLite refuses new bindings on a statement that has been stepped until it is
                // reset, so from the second asset on the loop would fail without this.
                link->reset();
                link->bind(1, company_id);
                link->bind(2, static_cast<int64_t>(stored->number));
                link->bind(3, static_cast<int64_t>(line_nr));
                link->bind(4, asset_id);
                link->exec();
            }
            out.status = DepreciationPosting::Status::Posted;
            out.transaction_id = stored->number;
            return out;
        });
}

// Gathers the year's qualifying purchases and their total, lists disposals that came soon after
// the purchase, and looks the deduction up from the total. Years here are calendar years of the
// dates; the company's fiscal year plays no part.
Result<KiaReport> investment_deduction(storage::Pool& pool, const std::string& company_id, std::int32_t year) {
    struct Row {
        std::string id, description, purchase_date, purchase_price;
        std::optional<std::string> disposed_date;
    };
    using Rows = std::vector<Row>;
    auto rows = storage::with_connection<Rows>(pool, [&](SQLite::Database& db) -> Result<Rows> {
        storage::CachedStatement q(db,
                                   "SELECT id, description, purchase_date, purchase_price, disposed_date FROM "
                                   "fixed_assets WHERE company_id = ?1 ORDER BY purchase_date, description");
        q->bind(1, company_id);
        Rows out;
        while (q->executeStep()) {
            out.push_back({q->getColumn(0).getString(), q->getColumn(1).getString(), q->getColumn(2).getString(),
                           q->getColumn(3).getString(), optional_text(q->getColumn(4))});
        }
        return out;
    });
    if (!rows) return fail(rows.error());

    KiaReport report;
    const Decimal minimum = Decimal::from_int(kKiaMinimumPerAsset);
    for (const auto& row : *rows) {
        auto purchased = parse_asset_date(row.purchase_date);
        if (!purchased) return fail(purchased.error());
        auto price = stored_amount(row.purchase_price, "purchase_price");
        if (!price) return fail(price.error());
        auto disposed = stored_disposal(row.disposed_date);
        if (!disposed) return fail(disposed.error());
        const int purchase_year = static_cast<int>(purchased->year());
        const KiaAsset asset{row.id, row.description, row.purchase_date, *price, *disposed};
        // The price must exceed the minimum; one exactly equal to it does not count. The full
        // price goes into the total, with the residual value left aside.
        if (purchase_year == year && *price > minimum) {
            auto total = report.total_investment.add(*price);
            if (!total) return fail(CoreError::validation("error.amount_out_of_range"));
            report.total_investment = *total;
            report.qualifying.push_back(asset);
        }
        // Separate from the test above: the price does not matter here, and an asset bought and
        // disposed of in the same year can stand in both lists.
        if (*disposed) {
            const int disposal_year = static_cast<int>((*disposed)->year());
            // Whole calendar years are compared, not days. For 2026 a purchase in 2022 differs by
            // 4 and is listed, one in 2021 differs by 5 and is not, whatever the month.
            if (disposal_year == year && disposal_year - purchase_year < 5) report.disposal_candidates.push_back(asset);
        }
    }
    // Needs the finished total, as the rate depends on the sum and not on single assets. For 2026
    // a total of 150,000 lies 17,254 above 132,746; 7.56% of that rounds to 1,304, leaving 20,072
    // - 1,304 = 18,768. For another year `kia` stays empty while the total and both lists are
    // still filled.
    report.kia = compute_small_investment_deduction(year, report.total_investment);
    return report;
}

}  // namespace vorandel::api::fixed_assets
