// The writes around receivables and payables in dollars and pounds, one at a time in an
// order a fixed seed draws, with every count in the books judged after every write against
// the writes that made it: a line of a payment in another currency than its item's carries
// its count in the item's currency, at the rate that stood for its day when the write that
// last changed it ran.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "currency_books.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using namespace vorandel::test_support::currency_books;

namespace {

// A date some days from another, kept within January to August 2025.
std::string moved(const std::string& date, int days) {
    const auto d = std::chrono::sys_days{*parse_date(date)} + std::chrono::days{days};
    return format_date(std::chrono::year_month_day{std::clamp(d, std::chrono::sys_days{std::chrono::year{2025} / 1 / 2},
                                                              std::chrono::sys_days{std::chrono::year{2025} / 8 / 28})});
}

// A line as sent, with the euros the books stored for it and the step of the write that last
// changed it.
struct Line : SentLine {
    Decimal euros = {};
    int step = 0;
};

Line line_of(const std::vector<std::string>& f, std::size_t at) {
    return Line{{f[at], f[at + 1] == "Debit", dec(f[at + 2]), f[at + 3].empty() ? std::nullopt : std::optional(f[at + 3]),
                 f[at + 4].empty() ? std::nullopt : std::optional(f[at + 4])}};
}

// What a stored line holds: account, side, amount, relation, invoice, then its euros.
constexpr const char* kLineFields =
    "tl.account_id || '|' || tl.debit_credit || '|' || tl.amount || '|' || COALESCE(tl.relation_id, '') || '|' || "
    "COALESCE(tl.invoice_ref, '') || '|' || COALESCE(tl.base_amount, tl.amount)";
constexpr const char* kGenerated =
    "EXISTS (SELECT 1 FROM fx_settlement_lines s WHERE s.transaction_id = tl.transaction_id AND s.line_nr = tl.line_nr)";

struct Booking {
    std::int64_t id = 0;
    std::string date;
    std::string currency;
    std::vector<Line> lines;
    int item = 0;
    bool invoice = false;
    int booked = 0;  // the step of its first write
    bool deleted = false;
    bool reversed = false;
    bool stands() const { return !deleted && !reversed; }
};

// An invoice number of a relation: the item its invoice, its payments and their results name.
struct Item {
    std::string account, relation, ref, currency;
    int invoiced = 0;        // the step its last invoice was booked
    int invoice_gone = -1;   // the step that deleted that invoice, -1 while it is there
};

struct Rate {
    std::string currency, date;
    Decimal rate;
    int step;
};

class Walk {
public:
    explicit Walk(unsigned seed) : rng_(seed) {
        for (int month = 1; month <= 12; ++month) {
            for (const auto& [currency, base] : {std::pair{"USD", 8800}, std::pair{"GBP", 11400}}) {
                const Decimal rate = *Decimal::from_parts(static_cast<unsigned>(base + roll(700)), 4, false);
                b_.rate(currency, rate.to_string(), day_of(month, 1));
                rates_.push_back({currency, day_of(month, 1), rate, 0});
            }
        }
        for (int i = 0; i < 4; ++i) {
            const bool payable = i == 2;
            items_.push_back({payable ? "16000" : "13000", payable ? "SUP" : "ACME", "R" + std::to_string(i),
                              i % 2 == 0 ? "USD" : "GBP"});
            invoice(i);
        }
    }

    // One write drawn by the seed; answers what it asked and the answer.
    std::string step(int n) {
        step_ = n;
        const int pick = roll(100);
        if (pick < 30) return pay();
        if (pick < 55) return change();
        if (pick < 62) return remove(live(false));
        if (pick < 68) return reverse(live(false));
        if (pick < 73) return remove_some();
        if (pick < 77) {
            Booking* standing = live(true);
            return roll(2) == 0 ? reverse(standing) : remove(standing);
        }
        if (pick < 80) return invoice(roll(static_cast<int>(items_.size())));
        if (pick < 90) return revalue();
        return save_rate();
    }

    // What is wrong with the counts of the books as they stand, "" when nothing.
    std::string fault() const {
        std::map<std::int64_t, std::vector<std::vector<std::string>>> stored;
        for (auto& row : db_rows(b_.db, std::string("SELECT tl.transaction_id || '|' || ") + kLineFields + " || '|' || " +
                                            kGenerated + " || '|' || COALESCE(c.currency, '') || '|' || "
                                            "COALESCE(c.amount, '') AS r FROM transaction_lines tl LEFT JOIN fx_line_counts c "
                                            "ON c.transaction_id = tl.transaction_id AND c.line_nr = tl.line_nr ORDER BY "
                                            "tl.transaction_id, tl.line_nr")) {
            stored[std::stoll(row[0])].push_back(std::move(row));
        }
        // Per item whose invoice is gone: the currencies its counts are in, and those of the
        // bookings of its counted lines.
        std::map<int, std::pair<std::set<std::string>, std::set<std::string>>> told;
        for (const auto& booking : bookings_) {
            if (booking.invoice || !booking.stands()) continue;
            const Item& item = items_[static_cast<std::size_t>(booking.item)];
            // Where its invoice is gone the item stays in its currency while a payment in euros
            // booked before still stands; else whatever its counts tell, so long as they agree.
            const bool kept = item.invoice_gone < 0 || std::any_of(bookings_.begin(), bookings_.end(), [&](const Booking& o) {
                                  return o.item == booking.item && !o.invoice && o.stands() && o.currency == "EUR" &&
                                         o.booked > item.invoiced && o.booked < item.invoice_gone;
                              });
            if (booking.currency == item.currency) continue;
            auto& rows = stored[booking.id];
            for (const auto& sent : booking.lines) {
                if (!sent.invoice) continue;
                const auto row = std::find_if(rows.begin(), rows.end(),
                                              [&](const auto& r) { return r[7] == "0" && line_of(r, 1).same(sent); });
                const std::string where = "booking " + std::to_string(booking.id) + " (" + booking.currency + " " +
                                          sent.amount.to_string() + " of " + item.ref + " " + item.currency +
                                          ", last written at step " + std::to_string(sent.step) + ")";
                if (row == rows.end()) return where + " lacks a line it was sent";
                const std::string currency = (*row)[8];
                const std::string counted = (*row)[9];
                const Decimal euros = dec((*row)[6]);
                rows.erase(row);
                if (!kept) {
                    if (currency.empty()) continue;
                    told[booking.item].first.insert(currency);
                    told[booking.item].second.insert(booking.currency);
                    continue;
                }
                if (currency != item.currency) return where + " counted in '" + currency + "'";
                if (sent.step < item.invoiced) continue;  // counted when its invoice came
                const Decimal rate = rate_at(item.currency, booking.date, sent.step);
                const Decimal want = cents(*euros.abs().div(rate));
                if (dec(counted).sub(want)->abs() > dec("0.01")) {
                    return where + " counted " + counted + " where its write's rate " + rate.to_string() + " gives " +
                           want.to_string();
                }
            }
        }
        for (const auto& [item, held] : told) {
            const auto& [counted, of] = held;
            const std::string ref = items_[static_cast<std::size_t>(item)].ref;
            if (counted.size() > 1) return "the counts of " + ref + " are in more currencies than one";
            if (of.contains(*counted.begin())) return "a line of " + ref + " counts in its own currency";
        }
        return "";
    }

    // The stored lines of an item, for a failure's message.
    std::string lines_of_item(const std::string& ref) const {
        return db_text(b_.db, "SELECT group_concat(t.date || ' #' || t.id || '.' || tl.line_nr || ' ' || t.currency || ' ' || "
                              "tl.account_id || ' ' || tl.debit_credit || ' ' || tl.amount || ' ' || COALESCE(tl.base_amount, '-') "
                              "|| ' generated ' || " + std::string(kGenerated) + " || ' count ' || COALESCE(c.currency || ' ' || "
                              "c.amount, '-'), char(10)) FROM transaction_lines tl JOIN transactions t ON t.id = tl.transaction_id "
                              "LEFT JOIN fx_line_counts c ON c.transaction_id = tl.transaction_id AND c.line_nr = tl.line_nr "
                              "WHERE tl.invoice_ref = '" + ref + "'");
    }

private:
    int roll(int below) { return std::uniform_int_distribution<int>(0, below - 1)(rng_); }

    Decimal rate_at(const std::string& currency, const std::string& date, int step) const {
        const Rate* found = nullptr;
        for (const auto& r : rates_) {
            if (r.currency == currency && r.step <= step && r.date <= date && (found == nullptr || r.date >= found->date)) {
                found = &r;
            }
        }
        return found->rate;
    }

    HttpResult send(const std::string& method, const std::string& path, const json& body = {}) {
        return client_.request(method, path, method == "DELETE" ? std::string() : body.dump(), b_.auth);
    }

    static json body_of(const Booking& booking) {
        std::vector<EntryLine> lines;
        for (const auto& l : booking.lines) {
            lines.push_back({l.account, l.amount.to_string(), l.debit ? "Debit" : "Credit", l.relation, l.invoice});
        }
        return Books::entry(booking.date, lines,
                            booking.currency == "EUR" ? std::nullopt : std::optional<std::string>(booking.currency));
    }

    // The booking's lines become `lines`: each takes the euros stored for it, and a line of a
    // change that stayed the same line (the same date and euros) keeps the step of its write.
    void written(Booking& booking, std::vector<Line> lines, const std::string& date, bool changed) {
        std::vector<Line> stored;
        for (const auto& f : db_rows(b_.db, std::string("SELECT ") + kLineFields + " AS r FROM transaction_lines tl WHERE "
                                                "tl.transaction_id = " + std::to_string(booking.id) + " AND NOT " + kGenerated +
                                                " ORDER BY tl.line_nr")) {
            stored.push_back(line_of(f, 0));
            stored.back().euros = dec(f[5]);
        }
        for (auto& l : lines) {
            l.step = step_;
            if (const auto s = std::find_if(stored.begin(), stored.end(), [&](const Line& o) { return o.same(l); });
                s != stored.end()) {
                l.euros = s->euros;
                stored.erase(s);
            }
            if (!changed || date != booking.date) continue;
            for (auto& before : booking.lines) {
                if (before.step >= 0 && before.same(l) && before.euros == l.euros) {
                    l.step = before.step;
                    before.step = -1;
                    break;
                }
            }
        }
        booking.lines = std::move(lines);
        booking.date = date;
    }

    Booking* invoice_of(int item) {
        for (auto& booking : bookings_) {
            if (booking.invoice && booking.item == item && !booking.deleted) return &booking;
        }
        return nullptr;
    }

    Booking* live(bool invoices) {
        std::vector<Booking*> out;
        for (auto& booking : bookings_) {
            if (booking.stands() && booking.invoice == invoices) out.push_back(&booking);
        }
        return out.empty() ? nullptr : out[static_cast<std::size_t>(roll(static_cast<int>(out.size())))];
    }

    // An invoice of the item, where it has none standing.
    std::string invoice(int i) {
        if (invoice_of(i) != nullptr) return "";
        Item& item = items_[static_cast<std::size_t>(i)];
        Booking booking{.date = day_of(1 + roll(6), 1 + roll(27)), .currency = item.currency, .item = i, .invoice = true};
        const Decimal amount = *Decimal::from_parts(static_cast<unsigned>(50'000 + roll(500'000)), 2, false);
        const Line own{{item.account, item.account == "13000", amount, item.relation, item.ref}};
        booking.lines = {own, Line{{item.account == "13000" ? "80004" : "40060", !own.debit, amount}}};
        const auto r = send("POST", "/api/v1/journals/book?force=true", body_of(booking));
        if (r.status == 200) {
            booking.id = json::parse(r.body).value("id", std::int64_t{0});
            written(booking, booking.lines, booking.date, false);
            bookings_.push_back(std::move(booking));
            item.invoiced = step_;
            item.invoice_gone = -1;
        }
        return "invoice " + item.ref + " " + amount.to_string() + " " + item.currency + " -> " + std::to_string(r.status);
    }

    // In euros mostly, else in the item's currency or the other one; on a day after its
    // invoice mostly, else on its day or before it.
    std::string pay() {
        const int i = roll(static_cast<int>(items_.size()));
        const Item& item = items_[static_cast<std::size_t>(i)];
        const Booking* invoiced = invoice_of(i);
        const std::string from = invoiced != nullptr ? invoiced->date : day_of(1 + roll(6), 1 + roll(27));
        const int when = roll(10);
        const int in = roll(10);
        Booking p{.date = when == 0 ? moved(from, -1 - roll(30)) : when == 1 ? from : moved(from, 1 + roll(90)),
                  .currency = in < 6 ? "EUR" : in < 9 ? item.currency : (item.currency == "USD" ? "GBP" : "USD"),
                  .item = i,
                  .booked = step_};
        const Decimal amount = *Decimal::from_parts(static_cast<unsigned>(1'000 + roll(400'000)), 2, false);
        const bool received = item.account == "13000";
        p.lines = {Line{{"11000", received, amount}}, Line{{item.account, !received, amount, item.relation, item.ref}}};
        const auto r = send("POST", "/api/v1/journals/book?force=true", body_of(p));
        if (r.status == 200) {
            p.id = json::parse(r.body).value("id", std::int64_t{0});
            written(p, p.lines, p.date, false);
            bookings_.push_back(p);
        }
        return "pay " + item.ref + " " + p.currency + " " + amount.to_string() + " on " + p.date + " as " +
               std::to_string(p.id) + " -> " + std::to_string(r.status);
    }

    // Lowered as sent, as read (the exchange results the machinery added among its lines)
    // or sent back whole as read; moved to another day; sent again; raised.
    std::string change() {
        Booking* p = live(false);
        if (p == nullptr) return "";
        const int how = roll(6);
        std::vector<Line> lines = p->lines;
        std::string date = p->date;
        const auto lowered = [](const Decimal& amount) { return cents(*amount.mul(dec("0.8"))); };
        json body;
        if (how < 2) {
            const auto r = client_.get("/api/v1/transactions/get?company_id=default&id=" + std::to_string(p->id), b_.auth);
            if (r.status != 200) return "read " + std::to_string(p->id) + " -> " + std::to_string(r.status);
            body = json::parse(r.body);
            lines.clear();
            for (auto& l : body["lines"]) {
                if (l["amount"] == "0.00") continue;
                const auto text = [&](const char* key) {
                    return l.contains(key) && l[key].is_string() ? std::optional(l[key].get<std::string>()) : std::nullopt;
                };
                lines.push_back(Line{{*text("account_id"), l["debit_credit"] == "Debit", lowered(dec(*text("amount"))),
                                      text("relation_id"), text("invoice_ref")}});
                l["amount"] = lines.back().amount.to_string();
            }
        } else {
            if (how == 2) {
                for (auto& l : lines) l.amount = lowered(l.amount);
            } else if (how == 3) {
                date = moved(date, roll(2) == 0 ? 5 + roll(20) : -5 - roll(20));
            } else if (how == 5) {
                for (auto& l : lines) l.amount = cents(*l.amount.mul(dec("1.1")));
            }
        }
        if (how != 1) {
            Booking sent = *p;
            sent.lines = lines;
            sent.date = date;
            body = body_of(sent);
            body["id"] = p->id;
        }
        const auto r = send("PUT", "/api/v1/transactions/update", body);
        if (r.status == 200) written(*p, lines, date, true);
        static constexpr const char* kHow[] = {"lower as read", "send back lowered", "lower", "move", "send again", "raise"};
        return std::string(kHow[how]) + " " + std::to_string(p->id) + " (" + date + ", " +
               (lines.size() > 1 ? lines[1].amount.to_string() : "-") + ") -> " + std::to_string(r.status);
    }

    void gone(Booking& booking) {
        booking.deleted = true;
        if (booking.invoice) items_[static_cast<std::size_t>(booking.item)].invoice_gone = step_;
    }

    std::string remove(Booking* booking) {
        if (booking == nullptr) return "";
        const auto r = send("DELETE", "/api/v1/transactions/delete?id=" + std::to_string(booking->id));
        if (r.status == 200) gone(*booking);
        return "delete " + std::to_string(booking->id) + " -> " + std::to_string(r.status);
    }

    std::string reverse(Booking* booking) {
        if (booking == nullptr) return "";
        const auto r = send("POST", "/api/v1/transactions/reverse", json{{"id", booking->id}});
        booking->reversed = r.status == 200;
        return "reverse " + std::to_string(booking->id) + " -> " + std::to_string(r.status);
    }

    // Up to three payments, now and then an invoice among them.
    std::string remove_some() {
        std::set<Booking*> chosen;
        for (int k = 0; k < 3; ++k) {
            if (Booking* booking = live(roll(8) == 0)) chosen.insert(booking);
        }
        if (chosen.empty()) return "";
        json ids = json::array();
        for (const auto* booking : chosen) ids.push_back(booking->id);
        const auto r = send("POST", "/api/v1/transactions/bulk", json{{"ids", ids}, {"action", "delete"}});
        if (r.status == 200) {
            const json answer = json::parse(r.body);
            for (const auto& id : answer["succeeded"]) {
                for (auto* booking : chosen) {
                    if (booking->id == id.get<std::int64_t>()) gone(*booking);
                }
            }
        }
        return "bulk delete " + ids.dump() + " -> " + std::to_string(r.status) + " " + r.body.substr(0, 120);
    }

    std::string revalue() {
        const int period = 1 + roll(8);
        const auto r = client_.post(b_.revalue("apply", 2025, period), "", b_.auth);
        return "revalue " + std::to_string(period) + " -> " + std::to_string(r.status) + " " + r.body.substr(0, 100);
    }

    // A day's rate anew, up to three per cent either way of the one standing.
    std::string save_rate() {
        const std::string currency = roll(2) == 0 ? "USD" : "GBP";
        const int month = 1 + roll(8);
        const std::string date = roll(3) == 0 ? day_of(month, 1) : day_of(month, 1 + roll(27));
        const Decimal rate = rate_at(currency, date, step_)
                                 .mul(*Decimal::from_parts(static_cast<unsigned>(9700 + roll(600)), 4, false))
                                 ->round_dp(4, RoundingMode::HalfAwayFromZero);
        const auto r = client_.post("/api/v1/currency/rates",
                                    json{{"from_currency", currency}, {"rate", rate.to_string()}, {"date", date}}.dump(),
                                    b_.auth);
        if (r.status == 200) rates_.push_back({currency, date, rate, step_});
        return "rate " + currency + " " + date + " " + rate.to_string() + " -> " + std::to_string(r.status);
    }

    Books b_;
    HttpClient client_ = b_.server.client();
    std::mt19937 rng_;
    int step_ = 0;
    std::vector<Rate> rates_;
    std::vector<Item> items_;
    std::vector<Booking> bookings_;
};

}  // namespace

// Four invoices (dollars and pounds, a supplier's among them) and a thousand writes drawn by
// the seed: payments in euros, in their item's currency and in the other one, on their
// invoice's day, after it or before it; payments lowered (as sent, as read with the results
// the machinery added, or sent back whole), moved, sent again and raised; payments and
// invoices deleted, reversed and bulk-deleted, invoices booked again under their number;
// month-end revaluations in any order; rates of past days saved anew. After every write
// every line of a payment in another currency than its item's carries its count in the
// item's currency at the rate its day had when the write that last changed it ran (a line
// written before its invoice at the rate when the invoice came). Where the invoice is gone,
// the item stays in its currency while a payment in euros booked before still stands, and
// else its counts agree on one. VORANDEL_ORDERS_STEPS and VORANDEL_ORDERS_SEED set a
// longer walk.
TEST(CurrencyOrders, EveryWriteOneAtATimeLeavesTheCountsItsWritesGave) {
    const int steps = scale_of("VORANDEL_ORDERS_STEPS", 1000);
    Walk walk(static_cast<unsigned>(scale_of("VORANDEL_ORDERS_SEED", 30)));
    std::vector<std::string> done;
    for (int n = 1; n <= steps; ++n) {
        const std::string what = walk.step(n);
        if (what.empty()) continue;
        done.push_back(std::to_string(n) + " " + what);
        ASSERT_EQ(what.find("-> 5"), std::string::npos) << what;
        if (const std::string fault = walk.fault(); !fault.empty()) {
            std::string last;
            for (std::size_t k = done.size() > 80 ? done.size() - 80 : 0; k < done.size(); ++k) last += done[k] + "\n";
            const std::size_t of = fault.find(" of R") + 4;
            FAIL() << "after write " << n << ": " << fault << "\nthe last writes:\n" << last << "its item's lines:\n"
                   << walk.lines_of_item(fault.substr(of, fault.find(' ', of) - of));
        }
    }
}
