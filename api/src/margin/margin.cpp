// The margin-scheme goods register, its bookings and its reports.

#include "vorandel/api/margin/margin.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/api/auth_admin/secrets.hpp"
#include "vorandel/api/journal/booking.hpp"
#include "vorandel/api/journal/booking_gate.hpp"
#include "vorandel/ledger/amounts.hpp"
#include "vorandel/ledger/records.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/ledger/validation.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/binding.hpp"

namespace vorandel::api::margin {
namespace {

// good_from_row reads these columns by position, from 0 for id to 13 for created_at, so a column
// added or moved here must change there too, and in all three branches of kSalesOfPeriod. The text
// stops after the table name so that list_margin_goods and get_margin_good can append their own
// WHERE clause.
constexpr const char* kGoodColumns =
    "SELECT id, company_id, description, purchase_date, purchase_price, purchase_relation_id, "
    "purchase_transaction_id, sale_date, sale_price, sale_relation_id, sale_transaction_id, status, category, "
    "created_at FROM margin_goods";

using storage::optional_text;

// Every sale booking of a good: the one that stands (the good's own) and those a storno
// reversed since, with the good, its price and its date.
constexpr const char* kSaleBookings =
    "(SELECT company_id, id AS good_id, sale_date, sale_price, sale_relation_id, sale_transaction_id FROM margin_goods "
    "WHERE sale_transaction_id IS NOT NULL UNION ALL SELECT company_id, good_id, sale_date, sale_price, "
    "sale_relation_id, sale_transaction_id FROM margin_reversed_sales)";

// ?1 company, ?2 first day, ?3 last day: the sales of the period as the books hold them,
// each with its sign: the goods sold, the sales reversed since (on their own dates), and
// the stornos of reversed sales (on the storno's date, taking the sale back). Columns as
// kGoodColumns, then the sign.
constexpr const char* kSalesOfPeriod =
    "SELECT id, company_id, description, purchase_date, purchase_price, purchase_relation_id, "
    "purchase_transaction_id, sale_date, sale_price, sale_relation_id, sale_transaction_id, status, category, "
    "created_at, 1 FROM margin_goods WHERE company_id = ?1 AND status = 'sold' AND sale_date >= ?2 AND "
    "sale_date <= ?3 "
    "UNION ALL SELECT g.id, g.company_id, g.description, g.purchase_date, g.purchase_price, g.purchase_relation_id, "
    "g.purchase_transaction_id, r.sale_date, r.sale_price, r.sale_relation_id, r.sale_transaction_id, g.status, "
    "g.category, g.created_at, 1 FROM margin_reversed_sales r JOIN margin_goods g ON g.company_id = r.company_id "
    "AND g.id = r.good_id WHERE r.company_id = ?1 AND r.sale_date >= ?2 AND r.sale_date <= ?3 "
    "UNION ALL SELECT g.id, g.company_id, g.description, g.purchase_date, g.purchase_price, g.purchase_relation_id, "
    "g.purchase_transaction_id, x.date, r.sale_price, r.sale_relation_id, x.id, g.status, g.category, g.created_at, "
    "-1 FROM margin_reversed_sales r JOIN margin_goods g ON g.company_id = r.company_id AND g.id = r.good_id "
    "JOIN transactions x ON x.company_id = r.company_id AND x.reverses_id = r.sale_transaction_id "
    "AND x.is_posted = 1 WHERE r.company_id = ?1 AND x.date >= ?2 AND x.date <= ?3 ORDER BY 8";

// Keeps NULL apart from 0: SQLite reads a NULL column as the integer 0, which would look like a
// booking number.
std::optional<std::int64_t> optional_int(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getInt64();
}

using storage::bind_optional;

// A stored price as a decimal: the text exactly as stored, 0 when it is no decimal.
Decimal stored_price(const std::optional<std::string>& text) {
    // Missing text and unreadable text both end as zero, so a caller cannot tell them from a
    // stored zero. The monthly totals need that difference and parse the text themselves.
    if (!text) return Decimal{};
    auto value = Decimal::parse(*text);
    return value ? *value : Decimal{};
}

// A price from a request: plain decimal notation, kept exactly and within the booking range.
Result<Decimal> request_price(std::string_view text, const char* field) {
    // Unreadable text and a value outside the range give the same message, with the field's name
    // in it, such as "Invalid sale_price".
    auto value = Decimal::parse_exact(text);
    if (!value || !is_amount_in_range(*value)) return fail(CoreError::validation(std::string("Invalid ") + field));
    return *value;
}

// The shared error for Decimal additions and subtractions, which return an empty result when they
// have no valid answer; callers must test that result before using it.
CoreError out_of_range() { return CoreError::validation("error.amount_out_of_range"); }

// A day of a year that stored dates can carry (four digits).
Result<Date> day_of(std::int32_t year, unsigned month, unsigned day) {
    // The period queries compare dates as text, and that keeps calendar order only while years
    // have equal width: as text, "10000" sorts before "9999".
    if (year < 1 || year > 9999) {
        // The part after the bar carries the rejected values as name=value pairs. A yearly report
        // for year 0 gives error.invalid_date|year=0&month=1&day=1.
        return fail(CoreError::validation("error.invalid_date|year=" + std::to_string(year) +
                                          "&month=" + std::to_string(month) + "&day=" + std::to_string(day)));
    }
    // Month and day are taken as they come, so the caller must pass real ones. quarter_date_range
    // derives 1, 4, 7 or 10 as the month, and margin_period_totals counts from 1 to 12.
    return Date{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
}

// Reads a row of kGoodColumns; a sold good gets its margin and VAT.
Result<MarginGood> good_from_row(SQLite::Statement& q) {
    // The statement must already stand on a row. Rows of kSalesOfPeriod fit as well, because their
    // extra sign column comes after the fourteen columns read here.
    MarginGood g;
    g.id = q.getColumn(0).getString();
    g.company_id = q.getColumn(1).getString();
    g.description = q.getColumn(2).getString();
    g.purchase_date = q.getColumn(3).getString();
    g.purchase_price = q.getColumn(4).getString();
    g.purchase_relation_id = optional_text(q.getColumn(5));
    g.purchase_transaction_id = optional_int(q.getColumn(6));
    g.sale_date = optional_text(q.getColumn(7));
    g.sale_price = optional_text(q.getColumn(8));
    g.sale_relation_id = optional_text(q.getColumn(9));
    g.sale_transaction_id = optional_int(q.getColumn(10));
    g.status = q.getColumn(11).getString();
    g.category = q.getColumn(12).getString();
    g.created_at = q.getColumn(13).getString();
    // The test is on the sale price and not on the status, so a reversed sale read through
    // kSalesOfPeriod gets its figures whatever the good's present status is. Without a sale price,
    // margin and VAT are left unset.
    if (g.sale_price) {
        auto figures = compute_margin_and_vat(stored_price(g.purchase_price), stored_price(g.sale_price));
        // An error here ends the caller's whole read: list_margin_goods and margin_report return
        // it rather than leave the good out.
        if (!figures) return std::unexpected(figures.error());
        g.margin = figures->first.to_string();
        g.vat_on_margin = figures->second.to_string();
    }
    return g;
}

// Builds one line of a booking. Account and description are taken by value and moved in, while the
// relation is copied, so one relation can serve several lines. Callers pass the same date here as
// to booking(), which keeps line and transaction together.
TransactionLine line(std::int64_t nr, std::string account, DebitCredit side, const Decimal& amount,
                     std::string description, const Date& date, const std::optional<std::string>& relation) {
    TransactionLine l;
    l.line_nr = nr;
    l.account_id = std::move(account);
    l.debit_credit = side;
    l.amount = amount;
    l.description = std::move(description);
    l.effective_date = date;
    l.relation_id = relation;
    return l;
}

// Takes fiscal year and period from the calendar date, so a sale on 15 March 2024 is booked in
// year 2024, period 3. The transaction starts without lines; the caller must add a balanced set.
Transaction booking(const std::string& company_id, const std::string& journal, std::string description,
                    const Date& date) {
    Transaction t;
    t.company_id = company_id;
    t.journal_id = journal;
    t.description = std::move(description);
    t.fiscal_year = journal::calendar_year(date);
    t.period_number = journal::calendar_month(date);
    t.date = date;
    return t;
}

// Returns an empty string when the company has no such good, which callers read as not found. The
// two pointers are optional outputs and are written only when a row exists. It reads on the
// caller's connection, so within a transaction it sees that transaction's own changes.
std::string good_status(SQLite::Database& db, const std::string& company_id, const std::string& good_id,
                        std::string* purchase_price = nullptr, std::string* description = nullptr) {
    SQLite::Statement q(db,
                        "SELECT status, purchase_price, description FROM margin_goods "
                        "WHERE company_id = ?1 AND id = ?2");
    q.bind(1, company_id);
    q.bind(2, good_id);
    if (!q.executeStep()) return {};
    if (purchase_price) *purchase_price = q.getColumn(1).getString();
    if (description) *description = q.getColumn(2).getString();
    return q.getColumn(0).getString();
}

// Puts the status that was found into the message, so the user can tell a good already sold from
// one written off.
CoreError not_in_stock(const std::string& status) {
    return CoreError::validation("Good is not in stock (status: " + status + ")");
}


}  // namespace

// Writes one month's totals and replaces the row already held for the same company, year and
// period, so storing again refreshes the figures instead of adding a second row. The conflict
// clause depends on a unique key over those three columns. No transaction is opened here; the
// callers in this file provide one.
void store_margin_period_totals_in(SQLite::Database& db, const std::string& company_id, const PeriodTotalRow& row) {
    SQLite::Statement q(db,
                        "INSERT INTO margin_period_totals (company_id, fiscal_year, period_number, total_purchases, "
                        "total_sales, margin, vat_on_margin) VALUES (?1,?2,?3,?4,?5,?6,?7) "
                        "ON CONFLICT(company_id, fiscal_year, period_number) DO UPDATE SET "
                        "total_purchases = excluded.total_purchases, total_sales = excluded.total_sales, "
                        "margin = excluded.margin, vat_on_margin = excluded.vat_on_margin");
    q.bind(1, company_id);
    q.bind(2, row.fiscal_year);
    q.bind(3, row.period_number);
    // Amounts are bound as decimal text rather than as floating point, so binding them does not
    // round.
    q.bind(4, row.total_purchases.to_string());
    q.bind(5, row.total_sales.to_string());
    q.bind(6, row.margin.to_string());
    q.bind(7, row.vat_on_margin.to_string());
    q.exec();
}

Result<std::pair<Date, Date>> quarter_date_range(std::int32_t year, std::uint8_t quarter) {
    // This must come before the month arithmetic, which is unsigned: quarter 0 would wrap round to
    // a huge month number.
    if (quarter < 1 || quarter > 4) return fail(CoreError::validation("quarter must be 1, 2, 3 or 4"));
    // Quarters 1 to 4 start in months 1, 4, 7 and 10; for quarter 3, (3 - 1) * 3 + 1 = 7.
    const unsigned first_month = (quarter - 1u) * 3u + 1u;
    auto first = day_of(year, first_month, 1);
    if (!first) return std::unexpected(first.error());
    const unsigned last_month = first_month + 2u;
    // The conversion from "last day of month" picks the month's real length, so quarter 2 ends on
    // 30 June and quarter 4 on 31 December. The year was already checked by day_of.
    const Date last{std::chrono::year_month_day_last{std::chrono::year{year},
                                                     std::chrono::month_day_last{std::chrono::month{last_month}}}};
    return std::pair{*first, last};
}

// Turns any parse failure into one error key, so that purchases and sales report a bad date alike.
Result<Date> parse_margin_date(std::string_view text) {
    auto date = parse_date(text);
    if (!date) return fail(CoreError::validation("error.margin.invalid_date"));
    return *date;
}

// Registers a good as in stock and, when auto_book is set, books its purchase in the same
// transaction. Date and price are checked before the transaction opens, so rejected input writes
// no row.
Result<CreatedGood> create_margin_good(const AppState& state, const std::string& company_id, const NewGood& good) {
    auto date = parse_margin_date(good.purchase_date);
    if (!date) return std::unexpected(date.error());
    auto price = request_price(good.purchase_price, "purchase_price");
    if (!price) return std::unexpected(price.error());
    const std::string stock_account =
        storage::load_setting_or_default(*state.pool, company_id, "margin_stock_account", "30000");

    CreatedGood out;
    // The id is drawn outside the transaction body, so the insert, the later update and the
    // returned result all use the same one, even if the body should run more than once.
    out.id = auth_admin::random_uuid();
    std::vector<ApprovalNotice> mail;
    auto created = storage::with_transaction<CreatedGood>(*state.pool, [&](SQLite::Database& db) -> Result<CreatedGood> {
        // Each run of the body starts with an empty list; otherwise notices collected by a run
        // that did not last would be sent as well.
        mail.clear();
        {
            SQLite::Statement q(db,
                                "INSERT INTO margin_goods (id, company_id, description, purchase_date, purchase_price, "
                                "purchase_relation_id, status, category) VALUES (?1,?2,?3,?4,?5,?6,'in_stock',?7)");
            q.bind(1, out.id);
            q.bind(2, company_id);
            q.bind(3, good.description);
            // The date is stored in the form format_date gives and not as typed, because the
            // queries compare and sort it as text.
            q.bind(4, format_date(*date));
            // The price is stored as the request wrote it, once request_price has accepted it, so
            // "125.50" is not reformatted.
            q.bind(5, good.purchase_price);
            bind_optional(q, 6, good.purchase_relation_id);
            q.bind(7, good.category.value_or("general"));
            q.exec();
        }
        // Without auto_book the register entry stands alone: no booking is made and no booking
        // number is linked to the good.
        if (!good.auto_book) return out;

        // The purchase booking lands with the good, or neither does.
        const std::string text = "Inkoop margegoed: " + good.description;
        Transaction t = booking(company_id, good.journal_id.value_or("INKOOP"), text, *date);
        // Both lines carry the full price, so they balance: a good bought for 100 debits stock
        // with 100 and credits the payment account with 100. There is no VAT line on the purchase.
        t.lines.push_back(line(1, stock_account, DebitCredit::Debit, *price, text, *date, good.purchase_relation_id));
        t.lines.push_back(line(2, good.payment_account.value_or("11000"), DebitCredit::Credit, *price, text, *date,
                               good.purchase_relation_id));
        auto booked = journal::book_in(db, t, journal::BookingPath::MarginPurchase, mail);
        if (!booked) return std::unexpected(booked.error());
        // The booking number exists only after book_in, hence this second write to the row. The
        // monthly totals need the link: they recognise the storno of a purchase by comparing its
        // reverses_id with this number.
        SQLite::Statement q(db,
                            "UPDATE margin_goods SET purchase_transaction_id = ?1 WHERE company_id = ?2 AND id = ?3");
        q.bind(1, booked->number);
        q.bind(2, company_id);
        q.bind(3, out.id);
        q.exec();
        out.transaction_id = booked->number;
        return out;
    });
    // Notices go out only once the transaction has succeeded; sent from inside the body, they
    // could announce a booking that was then undone.
    if (created) notify_approvers(state, mail);
    return created;
}

// Takes a good out of stock by changing its status alone; no booking is made. Only a good that is
// in stock qualifies.
Result<void> write_off_margin_good(storage::Pool& pool, const std::string& company_id, const std::string& good_id) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        const std::string status = good_status(db, company_id, good_id);
        if (status.empty()) return fail(CoreError::not_found("MarginGood", good_id));
        if (status != "in_stock") return fail(not_in_stock(status));
        // The status is tested again in the UPDATE, so the write itself decides and not just the
        // earlier read.
        SQLite::Statement q(db,
                            "UPDATE margin_goods SET status = 'written_off' WHERE company_id = ?1 AND id = ?2 "
                            "AND status = 'in_stock'");
        q.bind(1, company_id);
        q.bind(2, good_id);
        // No changed row means the good left the stock after the first read, so its status is read
        // again to report the current one.
        if (q.exec() == 0) return fail(not_in_stock(good_status(db, company_id, good_id)));
        return {};
    });
}

// Sells one good from stock. Dates, prices and account settings are read first; then one
// transaction checks the good and the accounts, books the sale and marks the good sold. Approvers
// are notified and the month's totals refreshed only after that transaction has succeeded.
Result<SaleOutcome> sell_margin_good(const AppState& state, const std::string& company_id, const Sale& sale) {
    auto date = parse_margin_date(sale.sale_date);
    if (!date) return std::unexpected(date.error());
    auto price = request_price(sale.sale_price, "sale_price");
    if (!price) return std::unexpected(price.error());

    storage::Pool& pool = *state.pool;
    const std::string payment_account = sale.payment_account.value_or("13000");
    const std::string journal_id = sale.journal_id.value_or("VERKAE");
    const std::string sales_account =
        storage::load_setting_or_default(pool, company_id, "margin_sales_account", "80000");
    const std::string vat_account = storage::load_setting_or_default(pool, company_id, "margin_vat_account", "15030");
    const std::string stock_account =
        storage::load_setting_or_default(pool, company_id, "margin_stock_account", "30000");
    const std::string cost_account =
        storage::load_setting_or_default(pool, company_id, "margin_purchase_account", "30100");

    std::vector<ApprovalNotice> mail;
    auto sold = storage::with_transaction<SaleOutcome>(pool, [&](SQLite::Database& db) -> Result<SaleOutcome> {
        mail.clear();
        std::string stored_purchase;
        std::string description;
        const std::string status = good_status(db, company_id, sale.good_id, &stored_purchase, &description);
        if (status.empty()) return fail(CoreError::not_found("MarginGood", sale.good_id));
        // Sold and written-off goods both stop here, before any booking is made, so the same good
        // is not booked as sold twice.
        if (status != "in_stock") return fail(not_in_stock(status));

        // The cost side uses the purchase price from the register, not one from the request.
        const Decimal purchase = stored_price(stored_purchase);
        auto figures = compute_margin_and_vat(purchase, *price);
        if (!figures) return std::unexpected(figures.error());
        const auto& [margin, vat] = *figures;

        // Every account of the booking must exist; all of them are named at once.
        const std::pair<const char*, const std::string*> accounts[] = {{"payment_account", &payment_account},
                                                                       {"margin_sales_account", &sales_account},
                                                                       {"margin_vat_account", &vat_account},
                                                                       {"margin_stock_account", &stock_account},
                                                                       {"margin_purchase_account", &cost_account}};
        std::string missing;
        for (const auto& [key, account] : accounts) {
            SQLite::Statement q(db, "SELECT COUNT(*) FROM ledger_accounts WHERE company_id = ?1 AND id = ?2");
            q.bind(1, company_id);
            q.bind(2, *account);
            // COUNT(*) without grouping yields exactly one row, even when nothing matches, so the
            // column can be read without testing the step.
            q.executeStep();
            if (q.getColumn(0).getInt64() > 0) continue;
            if (!missing.empty()) missing += ",";
            // Each entry pairs the setting's name with the account looked for. With two defaults
            // missing, the list reads margin_vat_account=15030,margin_stock_account=30000.
            missing += std::string(key) + "=" + *account;
        }
        if (!missing.empty()) return fail(CoreError::validation("error.margin.accounts_missing|accounts=" + missing));

        // The VAT is contained in the sale price, so revenue is the price less the VAT: a price of
        // 200 with 15 VAT leaves 185.
        auto net_sale = price->sub(vat);
        if (!net_sale) return fail(out_of_range());
        const std::string text = "Verkoop margegoed: " + description;
        Transaction t = booking(company_id, journal_id, text, *date);
        std::int64_t nr = 1;
        // The lines must balance. For a purchase of 100, a price of 200 and 15 VAT, the debits are
        // 200 payment and 100 cost; the credits are 185 sales, 15 VAT and 100 stock. Both sides
        // come to 300.
        t.lines.push_back(line(nr++, payment_account, DebitCredit::Debit, *price, text, *date, sale.sale_relation_id));
        t.lines.push_back(
            line(nr++, sales_account, DebitCredit::Credit, *net_sale, text, *date, sale.sale_relation_id));
        if (vat.is_positive()) {
            t.lines.push_back(
                line(nr++, vat_account, DebitCredit::Credit, vat, "BTW marge: " + description, *date, std::nullopt));
        }
        // This line and the next move the purchase price from stock to cost. They cancel each
        // other, so they do not affect the balance of the sale lines above.
        t.lines.push_back(line(nr++, stock_account, DebitCredit::Credit, purchase, "Uitboeken voorraad: " + description,
                               *date, std::nullopt));
        t.lines.push_back(line(nr++, cost_account, DebitCredit::Debit, purchase, "Kostprijs margegoed: " + description,
                               *date, std::nullopt));
        // book_in works on the transaction's own connection, so the booking and the good's new
        // status land together or not at all.
        auto gated = journal::book_in(db, t, journal::BookingPath::MarginSale, mail);
        if (!gated) return std::unexpected(gated.error());
        const std::int64_t* booked = &gated->number;

        // Records price, date, relation and booking number on the good itself. The reports read
        // the sale from these columns, and a later storno is matched through sale_transaction_id.
        SQLite::Statement q(db,
                            "UPDATE margin_goods SET status = 'sold', sale_date = ?1, sale_price = ?2, "
                            "sale_relation_id = ?3, sale_transaction_id = ?4 "
                            "WHERE company_id = ?5 AND id = ?6 AND status = 'in_stock'");
        q.bind(1, format_date(*date));
        q.bind(2, sale.sale_price);
        bind_optional(q, 3, sale.sale_relation_id);
        q.bind(4, *booked);
        q.bind(5, company_id);
        q.bind(6, sale.good_id);
        // The booking has already been written at this point. Returning an error makes the
        // transaction drop it, so no sale stays in the journal for a good that was not marked
        // sold.
        if (q.exec() == 0) return fail(not_in_stock(good_status(db, company_id, sale.good_id)));
        return SaleOutcome{*booked, margin, vat};
    });
    // After a failed sale nothing below may run: there is nothing to announce, and the stored
    // totals are still right as they were.
    if (!sold) return sold;
    notify_approvers(state, mail);

    // The month's totals follow the sale; they are a summary, so their failure does not
    // undo it.
    const auto year = journal::calendar_year(*date);
    const auto month = static_cast<std::int32_t>(journal::calendar_month(*date));
    // Reads the register after the sale is committed, so the new sale is included. If the
    // computation fails, the row stored earlier stays as it was. Only the month of the sale is
    // refreshed.
    if (auto row = compute_margin_period_totals(pool, company_id, year, month)) {
        (void)storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
            store_margin_period_totals_in(db, company_id, *row);
            return {};
        });
    }
    return sold;
}

// Lists the company's goods, latest purchase first, narrowed by whichever filters are set. One
// good whose figures cannot be computed fails the whole list.
Result<std::vector<MarginGood>> list_margin_goods(storage::Pool& pool, const std::string& company_id,
                                                  const GoodsFilter& filter) {
    std::string sql(kGoodColumns);
    sql += " WHERE company_id = ?1";
    std::vector<const std::string*> values;
    int placeholder = 2;
    // Appends a clause with the next placeholder number and keeps the value in the same order, so
    // values[i] belongs to placeholder i + 2. With only status and date_to set, the clauses are
    // "status = ?2" and "purchase_date <= ?3". The values themselves do not enter the SQL text.
    auto add = [&](const std::optional<std::string>& value, const char* clause) {
        if (!value) return;
        sql += clause + std::to_string(placeholder++);
        // Stores a pointer into the filter instead of a copy. That holds because the query runs
        // before this function returns, while the caller's filter still exists.
        values.push_back(&*value);
    };
    add(filter.status, " AND status = ?");
    add(filter.category, " AND category = ?");
    // The bounds are compared as text and are not parsed here, so they need the same form as the
    // stored dates. Both ends are included.
    add(filter.date_from, " AND purchase_date >= ?");
    add(filter.date_to, " AND purchase_date <= ?");
    sql += " ORDER BY purchase_date DESC";
    return storage::with_connection<std::vector<MarginGood>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<MarginGood>> {
            SQLite::Statement q(db, sql);
            q.bind(1, company_id);
            for (std::size_t i = 0; i < values.size(); ++i) q.bind(static_cast<int>(i) + 2, *values[i]);
            std::vector<MarginGood> out;
            while (q.executeStep()) {
                auto good = good_from_row(q);
                if (!good) return std::unexpected(good.error());
                out.push_back(std::move(*good));
            }
            return out;
        });
}

Result<MarginGood> get_margin_good(storage::Pool& pool, const std::string& company_id, const std::string& id) {
    return storage::with_connection<MarginGood>(pool, [&](SQLite::Database& db) -> Result<MarginGood> {
        std::string sql(kGoodColumns);
        sql += " WHERE company_id = ?1 AND id = ?2";
        SQLite::Statement q(db, sql);
        q.bind(1, company_id);
        q.bind(2, id);
        // The company is part of the lookup, so the id of another company's good is reported as
        // not found.
        if (!q.executeStep()) return fail(CoreError::not_found("MarginGood", id));
        return good_from_row(q);
    });
}

// Reports the sales of a quarter, or of the whole year when no quarter is given. Items and totals
// come from one pass over kSalesOfPeriod, so the totals are the sums of the listed items, stornos
// included.
Result<MarginReport> margin_report(storage::Pool& pool, const std::string& company_id, std::int32_t year,
                                   std::optional<std::uint8_t> quarter) {
    MarginReport report;
    report.method = storage::load_setting_or_default(pool, company_id, "margin_scheme_method", "per_article");
    Date first{};
    Date last{};
    if (quarter) {
        auto range = quarter_date_range(year, *quarter);
        if (!range) return std::unexpected(range.error());
        first = range->first;
        last = range->second;
        report.period = "Q" + std::to_string(*quarter) + " " + std::to_string(year);
    } else {
        auto from = day_of(year, 1, 1);
        if (!from) return std::unexpected(from.error());
        first = *from;
        // The year has just passed day_of, so 31 December can be built without a further check.
        last = Date{std::chrono::year{year}, std::chrono::month{12}, std::chrono::day{31}};
        report.period = std::to_string(year);
    }
    auto filled = storage::with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db, kSalesOfPeriod);
        q.bind(1, company_id);
        q.bind(2, format_date(first));
        q.bind(3, format_date(last));
        while (q.executeStep()) {
            auto good = good_from_row(q);
            if (!good) return std::unexpected(good.error());
            // A storno takes its sale back in its own period: its item carries the sale's
            // figures negated, under the storno's date and number.
            const bool storno = q.getColumn(14).getInt() < 0;
            Decimal purchase = stored_price(good->purchase_price);
            Decimal sale = stored_price(good->sale_price);
            // Computed from the positive prices, before any sign is turned. The storno's margin
            // and VAT are thus exact opposites of the sale's; computing them from negated prices
            // would make that depend on how the function treats a negative margin.
            auto figures = compute_margin_and_vat(purchase, sale);
            if (!figures) return std::unexpected(figures.error());
            auto [margin, vat] = *figures;
            if (storno) {
                purchase = purchase.negated();
                sale = sale.negated();
                margin = margin.negated();
                vat = vat.negated();
                good->purchase_price = purchase.to_string();
                good->sale_price = sale.to_string();
                // A sale and its storno in the same period cancel to 0. A period holding only the
                // storno of an earlier sale counts -1, so the number can be negative.
                --report.goods_sold;
            } else {
                ++report.goods_sold;
            }
            // A good bought for 100, sold for 200 in March and reversed in May adds 200 to the
            // sales of quarter 1 and -200 to those of quarter 2, while the year's report nets to
            // 0.
            auto purchases = report.total_purchases.add(purchase);
            auto sales = report.total_sales.add(sale);
            auto margins = report.total_margin.add(margin);
            auto vats = report.total_vat.add(vat);
            if (!purchases || !sales || !margins || !vats) return fail(out_of_range());
            report.total_purchases = *purchases;
            report.total_sales = *sales;
            report.total_margin = *margins;
            report.total_vat = *vats;
            // Replaces the figures good_from_row filled in, which have the sale's sign even on a
            // storno row.
            good->margin = margin.to_string();
            good->vat_on_margin = vat.to_string();
            report.items.push_back(std::move(*good));
        }
        // Counts what is in stock at the moment of the report; the chosen year and quarter play no
        // part in it.
        SQLite::Statement stock(db, "SELECT COUNT(*) FROM margin_goods WHERE company_id = ?1 AND status = 'in_stock'");
        stock.bind(1, company_id);
        stock.executeStep();
        report.goods_in_stock = stock.getColumn(0).getInt64();
        return {};
    });
    if (!filled) return std::unexpected(filled.error());
    return report;
}

// Adds up the month's prices first and computes margin and VAT once, on the two sums, whereas
// margin_report works sale by sale. Purchases count in the month of purchase and sales in the
// month of sale, so the two sums need not concern the same goods.
Result<PeriodTotalRow> compute_margin_period_totals_in(SQLite::Database& db, const std::string& company_id,
                                                       std::int32_t year, std::int32_t month) {
    auto first = day_of(year, static_cast<unsigned>(month), 1);
    if (!first) return std::unexpected(first.error());
    // Takes the real end of the month, so February 2024 ends on the 29th and February 2023 on the
    // 28th.
    const Date last{std::chrono::year_month_day_last{
        std::chrono::year{year}, std::chrono::month_day_last{std::chrono::month{static_cast<unsigned>(month)}}}};
    const std::string first_text = format_date(*first);
    const std::string last_text = format_date(last);
    // A price that is no decimal fails the month: a total is only made of prices that were
    // all read.
    auto sum = [&](const char* sql) -> Result<Decimal> {
        // Each query passed in must use ?1 for the company, ?2 and ?3 for the first and last day,
        // and return the price as its first column.
        SQLite::Statement q(db, sql);
        q.bind(1, company_id);
        q.bind(2, first_text);
        q.bind(3, last_text);
        Decimal total;
        while (q.executeStep()) {
            const SQLite::Column c = q.getColumn(0);
            const std::string text(trim_unicode_space(c.isNull() ? std::string() : c.getString()));
            // NULL or blank text counts as no price and is skipped; only text that is present but
            // unreadable fails the month.
            if (text.empty()) continue;
            const auto value = Decimal::parse(text);
            if (!value) return fail(CoreError::storage("Invalid margin price in DB: '" + text + "' is not a decimal"));
            auto next = total.add(*value);
            if (!next) return fail(out_of_range());
            total = *next;
        }
        return total;
    };
    // What the month's bookings bought and sold: a sale reversed since counts in its own
    // month and its storno takes it back in the storno's, and so does the storno of a purchase
    // (a storno once posted: one that waits for a decision, or that a decision rejected,
    // takes nothing back).
    const auto net = [&](const char* booked, const char* reversed) -> Result<Decimal> {
        // The result may be negative: a month without sales in which an earlier sale of 200 is
        // reversed nets to -200.
        auto in = sum(booked);
        if (!in) return in;
        auto out = sum(reversed);
        if (!out) return out;
        auto left = in->sub(*out);
        if (!left) return fail(out_of_range());
        return *left;
    };
    // Purchases have no status filter: a good counts in its purchase month whether it is in stock,
    // sold or written off. A good without a purchase booking cannot match the storno query, since
    // a NULL number equals nothing.
    auto purchases = net("SELECT purchase_price FROM margin_goods WHERE company_id = ?1 AND purchase_date >= ?2 "
                         "AND purchase_date <= ?3",
                         "SELECT g.purchase_price FROM margin_goods g JOIN transactions x ON x.company_id = "
                         "g.company_id AND x.reverses_id = g.purchase_transaction_id AND x.is_posted = 1 "
                         "WHERE g.company_id = ?1 AND x.date >= ?2 AND x.date <= ?3");
    if (!purchases) return std::unexpected(purchases.error());
    // A reversed sale is read from margin_reversed_sales, because the good's own columns hold only
    // the sale that stands. UNION ALL matters here: a plain UNION merges equal rows, so two goods
    // sold at 150 each would total 150 instead of 300.
    auto sales = net("SELECT sale_price FROM margin_goods WHERE company_id = ?1 AND status = 'sold' AND sale_date >= ?2 "
                     "AND sale_date <= ?3 UNION ALL SELECT sale_price FROM margin_reversed_sales WHERE company_id = ?1 "
                     "AND sale_date >= ?2 AND sale_date <= ?3",
                     "SELECT r.sale_price FROM margin_reversed_sales r JOIN transactions x ON x.company_id = "
                     "r.company_id AND x.reverses_id = r.sale_transaction_id AND x.is_posted = 1 "
                     "WHERE r.company_id = ?1 AND x.date >= ?2 AND x.date <= ?3");
    if (!sales) return std::unexpected(sales.error());
    auto figures = compute_margin_and_vat(*purchases, *sales);
    if (!figures) return std::unexpected(figures.error());
    return PeriodTotalRow{year, month, *purchases, *sales, figures->first, figures->second};
}

// For callers without a connection of their own; code already working on one uses the _in form,
// which also sees that connection's uncommitted changes.
Result<PeriodTotalRow> compute_margin_period_totals(storage::Pool& pool, const std::string& company_id,
                                                    std::int32_t year, std::int32_t month) {
    return storage::with_connection<PeriodTotalRow>(pool, [&](SQLite::Database& db) {
        return compute_margin_period_totals_in(db, company_id, year, month);
    });
}

// Computes the twelve months of a year and stores them on request. The first month that fails ends
// the run, and since storing comes after the loop, no row has been written by then.
Result<std::vector<PeriodTotalRow>> margin_period_totals(storage::Pool& pool, const std::string& company_id,
                                                         std::int32_t year, bool store) {
    std::vector<PeriodTotalRow> rows;
    for (std::int32_t month = 1; month <= 12; ++month) {
        auto row = compute_margin_period_totals(pool, company_id, year, month);
        if (!row) return std::unexpected(row.error());
        rows.push_back(*row);
    }
    if (store) {
        // One transaction covers all twelve rows, so the stored year is replaced as a whole or not
        // at all.
        auto stored = storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
            for (const auto& row : rows) store_margin_period_totals_in(db, company_id, row);
            return {};
        });
        if (!stored) return std::unexpected(stored.error());
    }
    return rows;
}

// Adds up margin less VAT for the margin sales in a range of periods, both ends included. Year and
// period come from the posted transaction and not from the good's sale date, so a storno counts in
// the period it was booked in.
Result<Decimal> margin_sales_turnover(storage::Pool& pool, const std::string& company_id, std::int32_t fiscal_year,
                                      std::int64_t from_period, std::int64_t to_period) {
    return storage::with_connection<Decimal>(pool, [&](SQLite::Database& db) -> Result<Decimal> {
        // Each sale booking in its period and each storno of one in its own.
        SQLite::Statement q(db,
                            std::string("SELECT g.purchase_price, s.sale_price, t.id = s.sale_transaction_id FROM ") +
                                kSaleBookings +
                                " s JOIN margin_goods g ON g.company_id = s.company_id AND g.id = s.good_id "
                                "JOIN transactions t ON t.company_id = s.company_id AND (t.id = s.sale_transaction_id "
                                "OR t.reverses_id = s.sale_transaction_id) WHERE s.company_id = ?1 AND "
                                "t.fiscal_year = ?2 AND t.period_number BETWEEN ?3 AND ?4 AND t.is_posted = 1");
        q.bind(1, company_id);
        q.bind(2, fiscal_year);
        q.bind(3, from_period);
        q.bind(4, to_period);
        Decimal total;
        while (q.executeStep()) {
            auto figures = compute_margin_and_vat(stored_price(optional_text(q.getColumn(0))),
                                                  stored_price(optional_text(q.getColumn(1))));
            if (!figures) return std::unexpected(figures.error());
            const auto& [margin, vat] = *figures;
            // A sale without a positive margin adds nothing. Its storno is computed from the same
            // prices and skipped by the same test, so nothing is taken off that was not added.
            if (!margin.is_positive()) continue;
            auto net = margin.sub(vat);
            if (!net) return fail(out_of_range());
            // Column 2 is 1 for the sale booking itself and 0 for its storno. With a margin of 100
            // and 15 VAT, the sale adds 85 in its period and the storno subtracts 85 in its own.
            auto sum = q.getColumn(2).getInt() != 0 ? total.add(*net) : total.sub(*net);
            if (!sum) return fail(out_of_range());
            total = *sum;
        }
        return total;
    });
}

// Builds an SQL condition that holds when a journal line belongs to a margin sale or to the storno
// of one. Both arguments are table aliases pasted into the text, so they must be fixed names from
// code, not input. They must also differ from g and r, which the subqueries use themselves and
// which would hide the outer table.
std::string margin_sale_condition(std::string_view line, std::string_view tx) {
    const std::string l(line);
    // For the aliases l and t this gives (l.transaction_id, t.reverses_id): the first matches the
    // sale's own booking, the second its storno. A NULL reverses_id matches nothing and does no
    // harm.
    const std::string bookings = "(" + l + ".transaction_id, " + std::string(tx) + ".reverses_id)";
    // The second EXISTS finds sales that were reversed and no longer stand on the good. The outer
    // brackets keep the OR together, so a caller can put NOT or AND in front of the whole
    // condition.
    return "(EXISTS (SELECT 1 FROM margin_goods g WHERE g.company_id = " + l +
           ".company_id AND g.sale_transaction_id IN " + bookings +
           ") OR EXISTS (SELECT 1 FROM margin_reversed_sales r WHERE r.company_id = " + l +
           ".company_id AND r.sale_transaction_id IN " + bookings + "))";
}

}  // namespace vorandel::api::margin
