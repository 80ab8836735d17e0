// A margin good names its purchase booking and its sale booking: the good follows them,
// or the write is refused naming it.
//
// - Deleted: refused while a good names the booking.
// - StandsAgain: refused while a good names the booking or its reversed sale (the good has
//   followed the reversal: the storno of a good's booking stays).
// - Wiped: a good the booking bought or sold goes with the books, with its reversed sales.
// - Reversed: a reversed sale puts the good back in stock, its sale fields cleared, and the
//   sale is kept in margin_reversed_sales so that the VAT return and the margin report count
//   it and its storno each in its own period. A reversed purchase takes a good in stock out
//   of stock (written off, as a good no longer held); a sold good's purchase is not
//   reversed while its sale stands.
// - Changed: the booking must still carry the good's amounts: a purchase its price on the
//   stock account; a sale the purchase price off the stock account, the margin VAT on the
//   margin VAT account and the sale and purchase price as its total. Otherwise the change
//   is refused naming the good.
// - Unposted (a decision left the held booking unposted): the good as its standing bookings
//   say, as for a storno: a sale that does not stand puts the good back in stock, its sale
//   fields cleared; a purchase that does not stand takes a good in stock out of stock, and a
//   sold good's purchase is not left unposted while its sale stands (the decision is
//   refused naming the good). Nothing is kept among the reversed sales, as the sale was never
//   in the books; the booking keeps the mark of what it gave back instead.
// - Reheld (the booking changed after that, so that it stands or waits again): a good it
//   gave back is its own again, sold with the sale it had while still in stock, in stock
//   again after its purchase; the change is refused, naming the good, while another booking
//   has sold it meanwhile (or it is out of stock). The changed booking must then carry the
//   good's amounts, as for Changed.

#include <SQLiteCpp/SQLiteCpp.h>

#include <map>
#include <optional>
#include <vector>

#include "rests_on.hpp"
#include "vorandel/ledger/amounts.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/storage/server_marks.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::storage::rests_on {
namespace {

struct NamingGood {
    std::string id;
    bool sale = false;  // the booking is the good's sale (else its purchase)
    std::string status;
    std::string purchase_price;
    std::optional<std::string> sale_price;
};

// ?1 company, ?2 booking: the goods whose purchase or sale the booking is.
constexpr const char* kGoodsOfBooking =
    "SELECT id, CASE WHEN sale_transaction_id = ?2 THEN 1 ELSE 0 END, status, purchase_price, sale_price "
    "FROM margin_goods WHERE company_id = ?1 AND (sale_transaction_id = ?2 OR purchase_transaction_id = ?2) "
    "ORDER BY id";
// ?1 company, ?2 booking: the good whose earlier sale, since reversed, the booking is.
constexpr const char* kReversedSaleOfBooking =
    "SELECT good_id FROM margin_reversed_sales WHERE company_id = ?1 AND sale_transaction_id = ?2 "
    "ORDER BY good_id LIMIT 1";
// ?1 company, ?2 booking, ?3 good.
constexpr const char* kKeepReversedSale =
    "INSERT OR IGNORE INTO margin_reversed_sales (company_id, sale_transaction_id, good_id, sale_date, sale_price, "
    "sale_relation_id) SELECT company_id, ?2, id, sale_date, sale_price, sale_relation_id FROM margin_goods "
    "WHERE company_id = ?1 AND id = ?3";
constexpr const char* kBackInStock =
    "UPDATE margin_goods SET status = CASE status WHEN 'sold' THEN 'in_stock' ELSE status END, sale_date = NULL, "
    "sale_price = NULL, sale_relation_id = NULL, sale_transaction_id = NULL WHERE company_id = ?1 AND id = ?2";
constexpr const char* kNoLongerHeld =
    "UPDATE margin_goods SET status = 'written_off' WHERE company_id = ?1 AND id = ?2 AND status = 'in_stock'";
// ?1 company, ?2 booking: a good it bought or sold, and its reversed sales, go with the books.
constexpr const char* kWipeReversedSales =
    "DELETE FROM margin_reversed_sales WHERE company_id = ?1 AND (sale_transaction_id = ?2 OR good_id IN "
    "(SELECT id FROM margin_goods WHERE company_id = ?1 AND (purchase_transaction_id = ?2 OR "
    "sale_transaction_id = ?2)))";
constexpr const char* kWipeGoods =
    "DELETE FROM margin_goods WHERE company_id = ?1 AND (purchase_transaction_id = ?2 OR sale_transaction_id = ?2)";
// ?1 company, ?2 booking: what a decision that leaves the booking unposted gives back, as the
// mark keeps it: the goods it sold and those in stock it bought.
constexpr const char* kGivenBack =
    "SELECT json_group_array(json_object('good', id, 'sale', CASE WHEN sale_transaction_id = ?2 THEN 1 ELSE 0 "
    "END, 'sale_date', sale_date, 'sale_price', sale_price, 'sale_relation_id', sale_relation_id)) FROM (SELECT * "
    "FROM margin_goods WHERE company_id = ?1 AND (sale_transaction_id = ?2 OR (purchase_transaction_id = ?2 AND "
    "status = 'in_stock')) ORDER BY id)";
// ?1 the mark's value: its entries, none when it is no array of them.
constexpr const char* kMarkEntries =
    "SELECT json_extract(value, '$.good'), json_extract(value, '$.sale'), json_extract(value, '$.sale_date'), "
    "json_extract(value, '$.sale_price'), json_extract(value, '$.sale_relation_id') FROM json_each(CASE WHEN "
    "json_valid(?1) AND json_type(?1) = 'array' THEN ?1 ELSE '[]' END)";
// ?1 company, ?2 good.
constexpr const char* kGoodState = "SELECT status, sale_transaction_id FROM margin_goods WHERE company_id = ?1 AND id = ?2";
// ?1 company, ?2 good, ?3 booking, ?4 date, ?5 price, ?6 relation: sold by the booking again.
constexpr const char* kSoldAgain =
    "UPDATE margin_goods SET status = 'sold', sale_date = ?4, sale_price = ?5, sale_relation_id = ?6, "
    "sale_transaction_id = ?3 WHERE company_id = ?1 AND id = ?2 AND status = 'in_stock' AND sale_transaction_id IS NULL";
constexpr const char* kHeldAgain =
    "UPDATE margin_goods SET status = 'in_stock' WHERE company_id = ?1 AND id = ?2 AND status = 'written_off'";
constexpr const char* kLinesOfBooking =
    "SELECT account_id, debit_credit, COALESCE(base_amount, amount) FROM transaction_lines "
    "WHERE company_id = ?1 AND transaction_id = ?2";

CoreError refusal(std::int64_t booking, const std::string& good, bool sale) {
    return CoreError::validation(std::string(kMarginGoodRefusal) + "|id=" + std::to_string(booking) +
                                 "&good_id=" + good + "&booking=" + (sale ? "sale" : "purchase"));
}

std::optional<std::string> optional_text(const SQLite::Column& c) {
    if (c.isNull()) return std::nullopt;
    return c.getString();
}

std::vector<NamingGood> goods_of(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    CachedStatement q(db, kGoodsOfBooking);
    q->bind(1, company_id);
    q->bind(2, static_cast<int64_t>(id));
    std::vector<NamingGood> out;
    while (q->executeStep()) {
        NamingGood g;
        g.id = q->getColumn(0).getString();
        g.sale = q->getColumn(1).getInt() != 0;
        g.status = q->getColumn(2).getString();
        g.purchase_price = q->getColumn(3).getString();
        g.sale_price = optional_text(q->getColumn(4));
        out.push_back(std::move(g));
    }
    return out;
}

void write(SQLite::Database& db, const char* sql, const std::string& company_id, const std::string& good) {
    SQLite::Statement q(db, sql);
    q.bind(1, company_id);
    q.bind(2, good);
    q.exec();
}

// A stored price as the register reads it: 0 when it is no decimal.
Decimal price(const std::optional<std::string>& text) {
    if (!text) return Decimal{};
    auto value = Decimal::parse(*text);
    return value ? *value : Decimal{};
}

bool add_to(Decimal& total, const Decimal& amount) {
    auto sum = total.add(amount);
    if (!sum) return false;
    total = *sum;
    return true;
}

Result<void> follow_delete(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    const auto goods = goods_of(db, company_id, id);
    if (!goods.empty()) return fail(refusal(id, goods.front().id, goods.front().sale));
    return {};
}

// A good that followed the booking away (in stock again after its sale was reversed, out
// of stock after its purchase was) keeps the storno that took it there.
Result<void> follow_standing_again(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                                   std::int64_t by) {
    const auto goods = goods_of(db, company_id, id);
    if (!goods.empty()) return fail(refusal(by, goods.front().id, goods.front().sale));
    CachedStatement sale(db, kReversedSaleOfBooking);
    sale->bind(1, company_id);
    sale->bind(2, static_cast<int64_t>(id));
    if (sale->executeStep()) return fail(refusal(by, sale->getColumn(0).getString(), true));
    return {};
}

void follow_wipe(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    for (const char* sql : {kWipeReversedSales, kWipeGoods}) {
        CachedStatement q(db, sql);
        q->bind(1, company_id);
        q->bind(2, static_cast<int64_t>(id));
        q->exec();
    }
}

Result<void> follow_reversal(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    const auto goods = goods_of(db, company_id, id);
    // A sold good was held when it was sold: its purchase goes back only after its sale.
    for (const auto& g : goods) {
        if (!g.sale && g.status == "sold") return fail(refusal(id, g.id, false));
    }
    for (const auto& g : goods) {
        if (g.sale) {
            SQLite::Statement keep(db, kKeepReversedSale);
            keep.bind(1, company_id);
            keep.bind(2, static_cast<int64_t>(id));
            keep.bind(3, g.id);
            keep.exec();
            write(db, kBackInStock, company_id, g.id);
        } else {
            write(db, kNoLongerHeld, company_id, g.id);
        }
    }
    return {};
}

std::string given_back_mark(std::int64_t booking) { return mark_key(kMarginGoodsGivenBackMark, booking); }

Result<void> follow_unposting(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    const auto goods = goods_of(db, company_id, id);
    if (goods.empty()) return {};
    for (const auto& g : goods) {
        if (!g.sale && g.status == "sold") return fail(refusal(id, g.id, false));
    }
    std::string given_back;
    {
        CachedStatement q(db, kGivenBack);
        q->bind(1, company_id);
        q->bind(2, static_cast<int64_t>(id));
        if (q->executeStep()) given_back = q->getColumn(0).getString();
    }
    if (given_back != "[]") {
        if (auto marked = write_mark_in(db, company_id, given_back_mark(id), given_back); !marked) return marked;
    }
    for (const auto& g : goods) write(db, g.sale ? kBackInStock : kNoLongerHeld, company_id, g.id);
    return {};
}

Result<void> follow_change(SQLite::Database& db, const std::string& company_id, std::int64_t id);

Result<void> follow_reheld(SQLite::Database& db, const std::string& company_id, std::int64_t id, std::int64_t by) {
    const std::string key = given_back_mark(id);
    auto marked = read_mark_in(db, company_id, key);
    if (!marked) return std::unexpected(marked.error());
    if (*marked) {
        const CoreError unreadable = CoreError::storage("Unreadable server mark " + key + ": '" + **marked + "'");
        struct Entry {
            std::string good;
            bool sale = false;
            std::optional<std::string> date, price, relation;
        };
        std::vector<Entry> entries;
        {
            CachedStatement q(db, kMarkEntries);
            q->bind(1, **marked);
            while (q->executeStep()) {
                if (!q->getColumn(0).isText() || !q->getColumn(1).isInteger()) return fail(unreadable);
                Entry e{q->getColumn(0).getString(), q->getColumn(1).getInt() != 0, optional_text(q->getColumn(2)),
                        optional_text(q->getColumn(3)), optional_text(q->getColumn(4))};
                if (e.sale && (!e.date || !e.price)) return fail(unreadable);
                entries.push_back(std::move(e));
            }
        }
        if (entries.empty()) return fail(unreadable);
        for (const auto& e : entries) {
            CachedStatement state(db, kGoodState);
            state->bind(1, company_id);
            state->bind(2, e.good);
            if (!state->executeStep()) continue;  // gone from the register
            const std::string status = state->getColumn(0).getString();
            const std::optional<std::int64_t> sold_by =
                state->getColumn(1).isNull() ? std::nullopt : std::optional<std::int64_t>(state->getColumn(1).getInt64());
            if (!e.sale) {
                write(db, kHeldAgain, company_id, e.good);
                continue;
            }
            if (status == "sold" && sold_by && *sold_by != id) {
                return fail(CoreError::validation(std::string(kTakenMeanwhileKey) + "|id=" + std::to_string(by) +
                                                  "&good_id=" + e.good + "&booking=" + std::to_string(*sold_by)));
            }
            if (status != "in_stock" || sold_by) return fail(refusal(by, e.good, true));
            SQLite::Statement q(db, kSoldAgain);
            q.bind(1, company_id);
            q.bind(2, e.good);
            q.bind(3, static_cast<int64_t>(id));
            q.bind(4, *e.date);
            q.bind(5, *e.price);
            if (e.relation) {
                q.bind(6, *e.relation);
            } else {
                q.bind(6);
            }
            q.exec();
        }
        if (auto dropped = drop_mark_in(db, company_id, key); !dropped) return dropped;
    }
    // The changed booking carries what its goods say, or the change is refused.
    return follow_change(db, company_id, id);
}

Result<void> follow_change(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    const auto goods = goods_of(db, company_id, id);
    if (goods.empty()) return {};
    const std::string stock = setting_or_default_in(db, company_id, "margin_stock_account", "30000");
    const std::string vat_account = setting_or_default_in(db, company_id, "margin_vat_account", "15030");

    // What the booking holds: each account's debit less its credit, and its debit total.
    std::map<std::string, Decimal> net;
    Decimal debits;
    {
        CachedStatement q(db, kLinesOfBooking);
        q->bind(1, company_id);
        q->bind(2, static_cast<int64_t>(id));
        while (q->executeStep()) {
            auto amount = Decimal::parse(q->getColumn(2).getString());
            if (!amount) return fail(CoreError::storage("Invalid amount in DB on booking " + std::to_string(id)));
            const bool debit = q->getColumn(1).getString() == "Debit";
            if (debit && !add_to(debits, *amount)) return fail(CoreError::validation("error.amount_out_of_range"));
            if (!add_to(net[q->getColumn(0).getString()], debit ? *amount : amount->negated())) {
                return fail(CoreError::validation("error.amount_out_of_range"));
            }
        }
    }
    // What the goods say it holds.
    std::map<std::string, Decimal> expected{{stock, Decimal{}}, {vat_account, Decimal{}}};
    Decimal expected_debits;
    bool purchases = false;
    for (const auto& g : goods) {
        const Decimal purchase = price(g.purchase_price);
        if (!g.sale) {
            purchases = true;
            if (!add_to(expected[stock], purchase)) return fail(refusal(id, g.id, false));
            continue;
        }
        const Decimal sale = price(g.sale_price);
        // The VAT on the margin as the sale booked it.
        const auto figures = compute_margin_and_vat(purchase, sale);
        auto total = sale.add(purchase);
        if (!figures || !total || !add_to(expected[stock], purchase.negated()) ||
            !add_to(expected[vat_account], figures->second.negated()) || !add_to(expected_debits, *total)) {
            return fail(refusal(id, g.id, true));
        }
    }
    const NamingGood& named = goods.front();
    for (const auto& [account, amount] : expected) {
        if (net[account] != amount) return fail(refusal(id, named.id, named.sale));
    }
    if (!purchases && debits != expected_debits) return fail(refusal(id, named.id, named.sale));
    return {};
}

}  // namespace

Result<void> follow_margin_goods_in(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                                    BookingFate fate, std::int64_t by) {
    switch (fate) {
        case BookingFate::Deleted:
            if (auto refused = follow_delete(db, company_id, id); !refused) return refused;
            // Nothing is marked for a booking that is gone.
            return drop_mark_in(db, company_id, given_back_mark(id));
        case BookingFate::Reversed:
            return follow_reversal(db, company_id, id);
        case BookingFate::Changed:
            return follow_change(db, company_id, id);
        case BookingFate::StandsAgain:
            return follow_standing_again(db, company_id, id, by);
        case BookingFate::Wiped:
            follow_wipe(db, company_id, id);
            return drop_mark_in(db, company_id, given_back_mark(id));
        case BookingFate::Unposted:
            return follow_unposting(db, company_id, id);
        case BookingFate::Reheld:
            return follow_reheld(db, company_id, id, by);
    }
    return {};
}

}  // namespace vorandel::storage::rests_on
