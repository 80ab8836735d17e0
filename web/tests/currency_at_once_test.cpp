// Every line of a foreign-currency item keeps the count it was given in the write that
// stored it, whatever other writes do before and after: the wholesaler's dollar and pound
// books written by many clients at once, judged at rest against the lines the clients
// kept, and the one order of writes that lost a lowered payment's count, alone.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "currency_books.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using namespace vorandel::test_support::currency_books;

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds since the clients started, as the history of a booking names its writes.
Clock::time_point g_start = Clock::now();
std::string at(Clock::time_point t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - g_start).count());
}

Decimal plus(const Decimal& a, const Decimal& b) { return *a.add(b); }

// When a write was sent and when its answer came: it landed somewhere in between.
struct Span {
    Clock::time_point sent;
    Clock::time_point answered;
};

std::string text_of(const Span& s) { return at(s.sent) + ".." + at(s.answered) + " ms"; }

using Line = SentLine;

std::string text_of(const Line& l) {
    return l.account + " " + (l.debit ? "Debit" : "Credit") + " " + l.amount.to_string() + " " +
           l.relation.value_or("-") + " " + l.invoice.value_or("-");
}

// A booking as its last write answered 200 left it.
struct Booking {
    std::int64_t id = 0;
    std::string date;
    std::string currency;  // "EUR" or the foreign currency it was booked in
    std::vector<Line> lines;
    Span written;
    Span booked;    // its first write
    Span removed;   // the delete that answered 200, where one did
    bool deleted = false;
    std::int64_t storno = 0;  // the storno that reverses it, 0 for none
    std::vector<std::string> history;  // what its client asked of it, when, and the answer

    void note(const std::string& who, const std::string& what, const Span& span, int status) {
        history.push_back(text_of(span) + " " + who + " " + what + " -> " + std::to_string(status));
    }
};

std::string text_of(const std::vector<Line>& lines) {
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : ", ") + text_of(l);
    return out;
}

json body_of(const std::string& date, const std::string& currency, const std::vector<Line>& lines) {
    std::vector<EntryLine> sent;
    for (const auto& l : lines) sent.push_back({l.account, l.amount.to_string(), l.debit ? "Debit" : "Credit", l.relation, l.invoice});
    return Books::entry(date, sent, currency == "EUR" ? std::nullopt : std::optional<std::string>(currency));
}

// The rates each client relies on: the first of every month of 2025, saved before the
// clients start, and rates of past days saved (anew or for the first time) by one of them
// while the others write.
struct RateBook {
    struct Saved {
        std::string currency;
        std::string date;
        Decimal rate;
        Span at;
    };
    std::vector<Saved> saved;  // in the order saved

    Decimal nominal(const std::string& currency, int month) const {
        const std::string first = day_of(month, 1);
        for (const auto& s : saved) {
            if (s.currency == currency && s.date == first) return s.rate;
        }
        return Decimal{};
    }
    // The rates the lookup of a day could give during `write`: as the table stood after
    // the save that had answered when the write was sent, or after any later one sent
    // before the write answered.
    std::vector<Decimal> standing(const std::string& currency, const std::string& date, const Span& write) const {
        std::map<std::string, Decimal> rows;  // the currency's rows by day, as they stand
        std::vector<Decimal> out;
        const auto lookup = [&] {
            auto at = rows.upper_bound(date);
            if (at != rows.begin() && std::find(out.begin(), out.end(), std::prev(at)->second) == out.end()) {
                out.push_back(std::prev(at)->second);
            }
        };
        std::size_t i = 0;
        for (; i < saved.size() && saved[i].at.answered < write.sent; ++i) {
            if (saved[i].currency == currency) rows[saved[i].date] = saved[i].rate;
        }
        lookup();
        for (; i < saved.size() && saved[i].at.sent <= write.answered; ++i) {
            if (saved[i].currency != currency) continue;
            rows[saved[i].date] = saved[i].rate;
            lookup();
        }
        return out;
    }
};

// The writers' progress, on which the other clients pace themselves (no client sleeps).
class Progress {
public:
    void wrote() {
        {
            std::lock_guard lock(mutex_);
            ++writes_;
        }
        changed_.notify_all();
    }
    void finish() {
        {
            std::lock_guard lock(mutex_);
            ++finished_;
        }
        changed_.notify_all();
    }
    // Waits until the writers have made `writes` writes, all of `writers` are done or
    // `by` has come; answers whether any of them still writes.
    bool wait_for(int writes, int writers, std::optional<Clock::time_point> by = std::nullopt) {
        std::unique_lock lock(mutex_);
        const auto reached = [&] { return writes_ >= writes || finished_ >= writers; };
        if (by) {
            changed_.wait_until(lock, *by, reached);
        } else {
            changed_.wait(lock, reached);
        }
        return finished_ < writers;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int writes_ = 0;
    int finished_ = 0;
};

// What a client saw go wrong: an answer of 500 or more, or none at all.
struct Faults {
    std::mutex mutex;
    std::vector<std::string> seen;
    void check(const HttpResult& r, const std::string& what) {
        if (r.status > 0 && r.status < 500) return;
        std::lock_guard lock(mutex);
        seen.push_back(what + " answered " + std::to_string(r.status) + ": " + r.body.substr(0, 300));
    }
};

// An item of the books, by account, relation and invoice.
using ItemKey = std::tuple<std::string, std::string, std::string>;

// The wholesaler's invoices of 2025: dollar and pound customers (ACME, BRIT) and suppliers
// (SUP, ZUR), one every few days from January to October.
struct Invoice {
    Booking booking;
    ItemKey item;
    std::string currency;
    bool payable = false;
};

std::vector<Invoice> book_invoices(const Books& b, int count, std::mt19937& rng) {
    std::vector<Invoice> out;
    std::uniform_int_distribution<int> cents_of(50'000, 600'000);
    for (int i = 0; i < count; ++i) {
        Invoice inv;
        inv.payable = i % 2 == 1;
        inv.currency = i % 4 < 2 ? "USD" : "GBP";
        const std::string relation = inv.payable ? (inv.currency == "USD" ? "SUP" : "ZUR")
                                                 : (inv.currency == "USD" ? "ACME" : "BRIT");
        char ref[16];
        std::snprintf(ref, sizeof ref, "%c%04d", inv.payable ? 'I' : 'F', i + 1);
        const std::string date = day_of(1 + i % 10, 3 + (i * 7) % 24);
        const Decimal amount = *Decimal::from_parts(static_cast<unsigned>(cents_of(rng)), 2, false);
        const std::string account = inv.payable ? "16000" : "13000";
        inv.item = {account, relation, ref};
        inv.booking.date = date;
        inv.booking.currency = inv.currency;
        inv.booking.lines = inv.payable ? std::vector<Line>{{"40060", true, amount}, {account, false, amount, relation, ref}}
                                        : std::vector<Line>{{account, true, amount, relation, ref}, {"80004", false, amount}};
        const auto sent = Clock::now();
        inv.booking.id = b.book(body_of(date, inv.currency, inv.booking.lines));
        inv.booking.written = {sent, Clock::now()};
        inv.booking.note("setup", "invoiced " + text_of(inv.booking.lines), inv.booking.written, 200);
        out.push_back(std::move(inv));
    }
    return out;
}

std::string day_after(const std::string& date, int days) {
    const auto parsed = parse_date(date);
    auto day = std::chrono::sys_days{*parsed} + std::chrono::days{days};
    const auto last = std::chrono::sys_days{std::chrono::year{2025} / 12 / 28};
    return format_date(std::chrono::year_month_day{std::min(day, last)});
}

// Whether an invoice stands, and its history: shared by the payers where they share the
// invoices.
std::mutex g_invoices;

// One paying client: pays its invoices in part, in full or over, in their currency or in
// euros, lowers payments, deletes, reverses and bulk-deletes them and now and then an
// invoice, and keeps every booking as the answer left it.
class Payer {
public:
    Payer(const Books& b, std::vector<Invoice*> invoices, const RateBook& rates, unsigned seed, Faults& faults,
          std::string who)
        : b_(b), client_(b.server.client()), invoices_(std::move(invoices)), rates_(rates), rng_(seed), faults_(faults),
          who_(std::move(who)) {}

    void run(int actions, Clock::time_point until, Progress& progress) {
        for (int i = 0; i < actions && Clock::now() < until; ++i) {
            const int pick = roll(100);
            if (pick < 45) {
                pay();
            } else if (pick < 75) {
                lower();
            } else if (pick < 82) {
                remove_one();
            } else if (pick < 89) {
                reverse();
            } else if (pick < 97) {
                remove_some();
            } else {
                remove_invoice();
            }
            progress.wrote();
        }
    }

    std::vector<Booking> payments;
    std::map<std::string, std::pair<int, int>> tally;  // writes asked and answered 200, by route

private:
    int roll(int below) { return std::uniform_int_distribution<int>(0, below - 1)(rng_); }

    HttpResult send(const std::string& method, const std::string& path, const json& body, Span& span) {
        span.sent = Clock::now();
        HttpResult r = client_.request(method, path, method == "DELETE" ? std::string() : body.dump(), b_.auth);
        span.answered = Clock::now();
        faults_.check(r, method + " " + path + " " + body.dump().substr(0, 200));
        auto& [asked, done] = tally[method + " " + path.substr(0, path.find('?'))];
        ++asked;
        done += r.status == 200 ? 1 : 0;
        return r;
    }

    Booking* live_payment() {
        std::vector<Booking*> live;
        for (auto& p : payments) {
            if (!p.deleted && p.storno == 0) live.push_back(&p);
        }
        return live.empty() ? nullptr : live[static_cast<std::size_t>(roll(static_cast<int>(live.size())))];
    }

    // One of the invoices not deleted, by the plan's roll; none when every one is.
    Invoice* standing_invoice() {
        std::vector<Invoice*> standing;
        {
            std::lock_guard lock(g_invoices);
            for (auto* inv : invoices_) {
                if (!inv->booking.deleted) standing.push_back(inv);
            }
        }
        if (standing.empty()) return nullptr;
        return standing[static_cast<std::size_t>(roll(static_cast<int>(standing.size())))];
    }

    void pay() {
        Invoice* standing = standing_invoice();
        if (standing == nullptr) return;
        Invoice& inv = *standing;
        const Decimal invoiced = inv.booking.lines.front().amount;
        const auto& [account, relation, ref] = inv.item;
        const std::string date = early_ ? day_of(1 + roll(12), 1 + roll(28)) : day_after(inv.booking.date, 1 + roll(200));
        const int month = std::stoi(date.substr(5, 2));
        // What is left in the currency as this client reckons it, at the rates it started with.
        Decimal left = invoiced;
        for (const auto& p : payments) {
            if (p.deleted || p.storno != 0 || std::get<2>(inv.item) != p.lines[1].invoice.value_or("")) continue;
            const Decimal paid = p.currency == "EUR"
                                     ? *p.lines[0].amount.div(rates_.nominal(inv.currency, std::stoi(p.date.substr(5, 2))))
                                     : p.lines[0].amount;
            left = *left.sub(paid);
        }
        const int kind = roll(3);
        Decimal foreign = kind == 0 ? *left.mul(dec("0.4")) : kind == 1 ? left : *left.mul(dec("1.05"));
        if (!foreign.is_positive()) foreign = *invoiced.mul(dec("0.1"));
        const bool in_euros = roll(2) == 0;
        const Decimal amount = cents(in_euros ? *foreign.mul(rates_.nominal(inv.currency, month)) : foreign);
        if (!amount.is_positive()) return;
        Booking p;
        p.date = date;
        p.currency = in_euros ? "EUR" : inv.currency;
        // The bank first, the item second.
        p.lines = {{"11000", inv.payable ? false : true, amount}, {account, inv.payable, amount, relation, ref}};
        const auto r = send("POST", "/api/v1/journals/book?force=true", body_of(p.date, p.currency, p.lines), p.written);
        if (r.status != 200) return;
        p.id = json::parse(r.body, nullptr, false).value("id", std::int64_t{0});
        p.booked = p.written;
        p.note(who_, "paid " + p.currency + " " + text_of(p.lines), p.written, r.status);
        payments.push_back(std::move(p));
    }

    void lower() {
        Booking* p = live_payment();
        if (p == nullptr) return;
        const auto lowered = [](const Decimal& amount) { return cents(*amount.mul(dec("0.8"))); };
        std::vector<Line> lines = p->lines;
        json read;
        if (as_read_ || verbatim_) {
            // Every line as the books give it, the exchange results the machinery added too.
            const auto r = client_.get("/api/v1/transactions/get?company_id=default&id=" + std::to_string(p->id), b_.auth);
            faults_.check(r, "GET booking " + std::to_string(p->id));
            if (r.status != 200) return;
            read = json::parse(r.body, nullptr, false);
            lines.clear();
            for (auto& l : read["lines"]) {
                // A line of nothing in a foreign booking (an exchange result in euros alone)
                // carries nothing to lower.
                if (l["amount"] == "0.00") continue;
                const auto text = [&](const char* key) {
                    return l.contains(key) && l[key].is_string() ? std::optional(l[key].get<std::string>()) : std::nullopt;
                };
                lines.push_back({l["account_id"].get<std::string>(), l["debit_credit"] == "Debit", dec(*text("amount")),
                                 text("relation_id"), text("invoice_ref")});
                l["amount"] = lowered(lines.back().amount).to_string();
            }
        }
        for (auto& l : lines) l.amount = lowered(l.amount);
        json body = body_of(p->date, p->currency, lines);
        body["id"] = p->id;
        // Sent back whole: the booking as read, each amount lowered, every other field as it came.
        if (verbatim_) body = std::move(read);
        Span span;
        const int status = send("PUT", "/api/v1/transactions/update", body, span).status;
        p->note(who_, "lowered to " + text_of(lines), span, status);
        if (status != 200) return;
        p->lines = std::move(lines);
        p->written = span;
    }

    void remove_one() {
        Booking* p = live_payment();
        if (p == nullptr) return;
        Span span;
        const int status = send("DELETE", "/api/v1/transactions/delete?id=" + std::to_string(p->id), {}, span).status;
        p->note(who_, "deleted", span, status);
        if (status == 200) p->deleted = true;
    }

    void reverse() {
        Booking* p = live_payment();
        if (p == nullptr) return;
        Span span;
        const auto r = send("POST", "/api/v1/transactions/reverse", json{{"id", p->id}}, span);
        p->note(who_, "reversed: " + r.body.substr(0, 80), span, r.status);
        if (r.status == 200) p->storno = json::parse(r.body, nullptr, false).value("reversal_id", std::int64_t{0});
    }

    void remove_some() {
        std::set<Booking*> chosen;
        for (int i = 0; i < 3; ++i) {
            if (Booking* p = live_payment()) chosen.insert(p);
        }
        if (chosen.empty()) return;
        json ids = json::array();
        for (auto* p : chosen) ids.push_back(p->id);
        Span span;
        const auto r = send("POST", "/api/v1/transactions/bulk", json{{"ids", ids}, {"action", "delete"}}, span);
        for (auto* p : chosen) p->note(who_, "bulk delete of " + ids.dump() + ": " + r.body.substr(0, 200), span, r.status);
        if (r.status != 200) return;
        const json answer = json::parse(r.body, nullptr, false);
        for (const auto& id : answer["succeeded"]) {
            for (auto* p : chosen) {
                if (p->id == id.get<std::int64_t>()) p->deleted = true;
            }
        }
    }

    void remove_invoice() {
        if (++invoices_removed_ > 2) return;
        Invoice* standing = standing_invoice();
        if (standing == nullptr) return;
        Invoice& inv = *standing;
        Span span;
        const int how = roll(3);
        if (how == 0) {
            // Reversed, while its payments stand.
            if (inv.booking.storno != 0) return;
            const auto r = send("POST", "/api/v1/transactions/reverse", json{{"id", inv.booking.id}}, span);
            std::lock_guard lock(g_invoices);
            inv.booking.note(who_, "reversed: " + r.body.substr(0, 80), span, r.status);
            if (r.status == 200) inv.booking.storno = json::parse(r.body, nullptr, false).value("reversal_id", std::int64_t{0});
            return;
        }
        bool gone = false;
        if (how == 1) {
            const auto r = send("DELETE", "/api/v1/transactions/delete?id=" + std::to_string(inv.booking.id), {}, span);
            gone = r.status == 200;
            std::lock_guard lock(g_invoices);
            inv.booking.note(who_, "deleted", span, r.status);
        } else {
            const auto r = send("POST", "/api/v1/transactions/bulk", json{{"ids", {inv.booking.id}}, {"action", "delete"}}, span);
            const json answer = json::parse(r.body, nullptr, false);
            gone = r.status == 200 && answer.contains("succeeded") && answer["succeeded"].size() == 1;
            std::lock_guard lock(g_invoices);
            inv.booking.note(who_, "bulk delete: " + r.body.substr(0, 200), span, r.status);
        }
        std::lock_guard lock(g_invoices);
        if (!gone) return;
        inv.booking.deleted = true;
        inv.booking.removed = span;
    }

    const Books& b_;
    HttpClient client_;
    std::vector<Invoice*> invoices_;
    const RateBook& rates_;
    std::mt19937 rng_;
    Faults& faults_;
    std::string who_;
    // Lowers a payment as the books give it (VORANDEL_AT_ONCE_LOWER_AS_READ=1), not as sent;
    // or sends back the whole booking as read, every amount lowered and every other field as
    // it came (VORANDEL_AT_ONCE_VERBATIM=1).
    bool as_read_ = scale_of("VORANDEL_AT_ONCE_LOWER_AS_READ", 0) == 1;
    bool verbatim_ = scale_of("VORANDEL_AT_ONCE_VERBATIM", 0) == 1;
    // Pays on any day of the year, before the invoice too (VORANDEL_AT_ONCE_EARLY=1).
    bool early_ = scale_of("VORANDEL_AT_ONCE_EARLY", 0) == 1;
    int invoices_removed_ = 0;
};

// The books as stored, read at rest.
struct Stored {
    struct StoredLine {
        std::int64_t booking = 0;
        std::int64_t line_nr = 0;
        Line line;
        Decimal euros;  // debit minus credit, in the base currency
        bool generated = false;
        bool revalued = false;
    };
    // Currency, whether it is a revaluation, and the booking it reverses (0 for none).
    std::map<std::int64_t, std::tuple<std::string, bool, std::int64_t>> bookings;
    std::vector<StoredLine> lines;
    std::map<std::pair<std::int64_t, std::int64_t>, std::pair<std::string, Decimal>> counts;

    explicit Stored(const std::filesystem::path& db) {
        const auto rows = [&](const std::string& sql) { return db_rows(db, sql); };
        for (const auto& r : rows("SELECT id || '|' || currency || '|' || (description LIKE 'Herwaardering%') || '|' || "
                                  "COALESCE(reverses_id, 0) AS r FROM transactions ORDER BY id")) {
            bookings[std::stoll(r[0])] = {r[1], r[2] == "1", std::stoll(r[3])};
        }
        for (const auto& r : rows(
                 "SELECT tl.transaction_id || '|' || tl.line_nr || '|' || tl.account_id || '|' || tl.debit_credit || '|' || "
                 "tl.amount || '|' || COALESCE(tl.base_amount, tl.amount) || '|' || COALESCE(tl.relation_id, '') || '|' || "
                 "COALESCE(tl.invoice_ref, '') || '|' || EXISTS (SELECT 1 FROM fx_settlement_lines s WHERE "
                 "s.transaction_id = tl.transaction_id AND s.line_nr = tl.line_nr) || '|' || EXISTS (SELECT 1 FROM "
                 "fx_revaluation_items v WHERE v.transaction_id = tl.transaction_id AND v.line_nr = tl.line_nr) AS r "
                 "FROM transaction_lines tl ORDER BY tl.transaction_id, tl.line_nr")) {
            StoredLine l;
            l.booking = std::stoll(r[0]);
            l.line_nr = std::stoll(r[1]);
            l.line = Line{r[2], r[3] == "Debit", dec(r[4]), r[6].empty() ? std::nullopt : std::optional(r[6]),
                          r[7].empty() ? std::nullopt : std::optional(r[7])};
            l.euros = l.line.debit ? dec(r[5]) : dec(r[5]).negated();
            l.generated = r[8] == "1";
            l.revalued = r[9] == "1";
            lines.push_back(std::move(l));
        }
        for (const auto& r : rows("SELECT transaction_id || '|' || line_nr || '|' || currency || '|' || amount AS r "
                                  "FROM fx_line_counts")) {
            counts[{std::stoll(r[0]), std::stoll(r[1])}] = {r[2], dec(r[3])};
        }
    }
    std::int64_t storno_of(std::int64_t id) const {
        for (const auto& [storno, b] : bookings) {
            if (std::get<2>(b) == id) return storno;
        }
        return 0;
    }
};

// What an item holds by the lines the clients kept.
struct ItemState {
    std::string currency;  // empty: held in the base currency
    Decimal foreign;       // in it, debit minus credit
    Decimal euros;         // of the clients' lines
    Decimal results;       // of the lines the machinery put on it (settlement and revaluation)
    Decimal realised;      // of those the settlement put on it
    std::string relation;
    bool payable = false;
};

}  // namespace

// Four dozen invoices of 2025 in dollars and pounds; five clients pay, lower, delete,
// reverse and bulk-delete payments (and now and then an invoice), one applies the
// month-end revaluations in order as the payments come (asking one period twice now and
// then), one saves rates of past days, anew or for the first time, and one reads the open
// items and the revaluation's preview. An item is held in the currency of its invoice,
// reversed or not, and deleted while a payment in euros booked before stands. At rest the
// books hold what every answer of 200 said and nothing a
// refusal asked; every payment in euros of an item held in dollars or pounds carries its
// count at a rate that stood for its day while its last write ran; the
// open items, the debtors, the creditors and the ageing agree with the lines; and the
// result accounts hold what the items' own lines call for.
//
// A longer run sets its scale in the environment: VORANDEL_AT_ONCE_INVOICES,
// VORANDEL_AT_ONCE_SECONDS, VORANDEL_AT_ONCE_PAYERS, VORANDEL_AT_ONCE_ACTIONS (per payer)
// and VORANDEL_AT_ONCE_SEED; the payer names the opt-in ways of paying and lowering, and
// VORANDEL_AT_ONCE_KEEP a file the books are copied to at rest.
TEST(CurrencyAtOnce, ManyClientsLeaveTheBooksTheirLinesCallFor) {
    const int invoice_count = scale_of("VORANDEL_AT_ONCE_INVOICES", 48);
    const int seconds = scale_of("VORANDEL_AT_ONCE_SECONDS", 30);
    const int kPayers = scale_of("VORANDEL_AT_ONCE_PAYERS", 5);
    const int kActions = scale_of("VORANDEL_AT_ONCE_ACTIONS", 5000);
    constexpr unsigned kSuiteSeed = 20250930;
    const auto seed = static_cast<unsigned>(scale_of("VORANDEL_AT_ONCE_SEED", kSuiteSeed));
    Books b;
    std::mt19937 rng(seed);
    RateBook rates;
    for (int month = 1; month <= 12; ++month) {
        const std::string date = day_of(month, 1);
        for (const auto& [currency, base] : {std::pair{"USD", 8800}, std::pair{"GBP", 11400}}) {
            const Decimal rate = *Decimal::from_parts(static_cast<unsigned>(base + std::uniform_int_distribution<int>(0, 700)(rng)), 4, false);
            b.rate(currency, rate.to_string(), date);
            rates.saved.push_back({currency, date, rate, {Clock::time_point::min(), Clock::time_point::min()}});
        }
    }
    std::vector<Invoice> invoices = book_invoices(b, invoice_count, rng);
    ASSERT_FALSE(HasFailure());

    // Bounded by count and by time: each payer stops after its actions or once the run's
    // seconds (30 in the suite) have passed.
    g_start = Clock::now();
    const auto until = g_start + std::chrono::seconds(seconds);
    Faults faults;
    Progress progress;
    std::vector<std::unique_ptr<Payer>> payers;
    // Each payer its own invoices, or (VORANDEL_AT_ONCE_SHARED=1) all of them.
    const bool shared = scale_of("VORANDEL_AT_ONCE_SHARED", 0) == 1;
    for (int k = 0; k < kPayers; ++k) {
        std::vector<Invoice*> own;
        for (std::size_t i = static_cast<std::size_t>(k); i < invoices.size(); i += kPayers) own.push_back(&invoices[i]);
        if (shared) {
            own.clear();
            for (auto& inv : invoices) own.push_back(&inv);
        }
        payers.push_back(std::make_unique<Payer>(b, std::move(own), rates, seed - kSuiteSeed + 1000U + static_cast<unsigned>(k),
                                                 faults, "payer " + std::to_string(k)));
    }

    // The revaluer: each month end once the payers have written, or the run has gone, that
    // far.
    int posted = 0;
    std::vector<std::string> revalued;  // what it asked, when, and the answer
    std::thread revaluer([&] {
        HttpClient client = b.server.client();
        for (int period = 1; period <= 12; ++period) {
            progress.wait_for(period * kPayers * kActions / 14, kPayers, g_start + std::chrono::seconds(seconds) * period / 14);
            for (int again = 0; again < (period % 4 == 0 ? 2 : 1); ++again) {
                Span span{Clock::now(), {}};
                const auto r = client.post(b.revalue("apply", 2025, period), "", b.auth);
                span.answered = Clock::now();
                revalued.push_back(text_of(span) + " period " + std::to_string(period) + " -> " + std::to_string(r.status) +
                                   " " + r.body.substr(0, 160));
                faults.check(r, "revaluation of period " + std::to_string(period));
                if (r.status == 200 && json::parse(r.body, nullptr, false).value("status", "") == "posted") ++posted;
            }
        }
    });
    // The rate keeper: a past day's rate saved, anew or for the first time, every few
    // writes of the payers.
    std::vector<RateBook::Saved> saved;
    std::thread keeper([&] {
        HttpClient client = b.server.client();
        std::mt19937 own(7);
        for (int n = 1; progress.wait_for(n * 3, kPayers); ++n) {
            const std::string currency = n % 2 == 0 ? "USD" : "GBP";
            const int month = 1 + std::uniform_int_distribution<int>(0, 11)(own);
            const int day = n % 3 == 0 ? 1 : 1 + std::uniform_int_distribution<int>(0, 27)(own);
            // Up to three per cent either way of the month's first rate.
            const Decimal factor =
                *Decimal::from_parts(static_cast<unsigned>(9700 + std::uniform_int_distribution<int>(0, 600)(own)), 4, false);
            const Decimal rate = rates.nominal(currency, month).mul(factor)->round_dp(4, RoundingMode::HalfAwayFromZero);
            const std::string date = day_of(month, day);
            RateBook::Saved s{currency, date, rate, {Clock::now(), {}}};
            const auto r = client.post("/api/v1/currency/rates",
                                       json{{"from_currency", currency}, {"rate", rate.to_string()}, {"date", date}}.dump(), b.auth);
            s.at.answered = Clock::now();
            faults.check(r, "rate saved");
            if (r.status == 200) saved.push_back(std::move(s));
        }
    });
    // The reader: the open items and the preview, one read every other write.
    std::thread reader([&] {
        HttpClient client = b.server.client();
        for (int n = 1; progress.wait_for(n * 2, kPayers); ++n) {
            for (const std::string& path : {"/api/v1/bank/open-items?company_id=default&kind=" + std::string(n % 2 ? "debtor" : "creditor"),
                                           b.revalue("preview", 2025, 1 + n % 12)}) {
                faults.check(client.get(path, b.auth), "GET " + path);
            }
        }
    });
    std::vector<std::thread> paying;
    for (auto& p : payers) {
        paying.emplace_back([&, payer = p.get()] {
            payer->run(kActions, until, progress);
            progress.finish();
        });
    }
    for (auto& t : paying) t.join();
    revaluer.join();
    keeper.join();
    reader.join();
    rates.saved.insert(rates.saved.end(), saved.begin(), saved.end());

    EXPECT_TRUE(faults.seen.empty()) << testing::PrintToString(faults.seen);
    std::map<std::string, std::pair<int, int>> tally;
    for (const auto& p : payers) {
        for (const auto& [route, counts] : p->tally) {
            tally[route].first += counts.first;
            tally[route].second += counts.second;
        }
    }
    tally["POST revaluation"] = {static_cast<int>(revalued.size()), posted};
    tally["POST rates"] = {static_cast<int>(saved.size()), static_cast<int>(saved.size())};
    RecordProperty("writes", testing::PrintToString(tally));

    // The books as the clients' answers left them, and nothing else.
    if (const char* keep = std::getenv("VORANDEL_AT_ONCE_KEEP")) {
        db_exec(b.db, "VACUUM INTO '" + std::string(keep) + "'");
    }
    const Stored stored(b.db);
    std::map<std::int64_t, const Booking*> kept;
    for (const auto& inv : invoices) kept[inv.booking.id] = &inv.booking;
    for (const auto& p : payers) {
        for (const auto& booking : p->payments) kept[booking.id] = &booking;
    }
    std::set<std::int64_t> stornos;
    for (const auto& [id, booking] : kept) {
        SCOPED_TRACE("booking " + std::to_string(id));
        const bool found = stored.bookings.contains(id);
        EXPECT_EQ(found, !booking->deleted);
        if (!found) continue;
        EXPECT_EQ(std::get<0>(stored.bookings.at(id)), booking->currency);
        std::vector<std::string> lines;
        for (const auto& l : stored.lines) {
            if (l.booking == id && !l.generated) lines.push_back(text_of(l.line));
        }
        std::vector<std::string> sent;
        for (const auto& l : booking->lines) sent.push_back(text_of(l));
        EXPECT_EQ(lines, sent);
        EXPECT_EQ(stored.storno_of(id), booking->storno);
        if (booking->storno != 0) stornos.insert(booking->storno);
    }
    int revaluations = 0;
    for (const auto& [id, b_] : stored.bookings) {
        if (kept.contains(id) || stornos.contains(id)) continue;
        const bool revaluation = std::get<1>(b_);
        revaluations += revaluation ? 1 : 0;
        const bool results_alone = std::all_of(stored.lines.begin(), stored.lines.end(),
                                               [&](const Stored::StoredLine& l) { return l.booking != id || l.generated; });
        EXPECT_TRUE(revaluation || results_alone) << "booking " << id << " was asked by no answer of 200";
    }
    EXPECT_EQ(revaluations, posted);

    // Every item as the clients' lines make it, with the counts its lines in euros carry.
    std::map<ItemKey, ItemState> items;
    const auto item_of = [](const Line& l) { return ItemKey{l.account, l.relation.value_or(""), l.invoice.value_or("")}; };
    // The clients' lines that count on items: of bookings that stand and are not reversed,
    // in the order the books take them (date, number, line).
    std::vector<std::pair<const Booking*, const Line*>> counted;
    // Where a line's count is wrong: what its client asked of its booking and when, the
    // booking's lines and counts as stored, the trail of its booking and of its item, and
    // the revaluations and rates of its currency saved while its last write ran.
    const auto traced = [&](const Booking& booking, const ItemKey& item) {
        const std::string id = std::to_string(booking.id);
        std::string out = "booking " + id + " of " + booking.date + ", last written " + text_of(booking.written) + ":\n";
        for (const auto& h : booking.history) out += "  " + h + "\n";
        out += "  stored: " + b.lines_of(booking.id) + "\n  counts: " +
               db_text(b.db, "SELECT group_concat(line_nr || ' ' || currency || ' ' || amount, '; ') FROM fx_line_counts "
                             "WHERE transaction_id = " + id) + "\n";
        const std::string named = std::get<0>(item) + " " + std::get<1>(item) + " " + std::get<2>(item) + " ";
        out += "  trail:\n" + db_text(b.db, "SELECT group_concat('    ' || id || ' ' || action || ' ' || entity_id || ': ' || "
                                           "details, char(10)) FROM (SELECT * FROM audit_log WHERE entity_id = '" + id +
                                           "' OR details LIKE '%item " + named + "%' ORDER BY id)") + "\n";
        const Span& span = booking.written;
        for (const auto& r : revalued) out += "  revaluation " + r + "\n";
        for (const auto& r : rates.saved) {
            if (r.at.sent >= span.sent - std::chrono::seconds(2) && r.at.sent <= span.answered) {
                out += "  rate " + r.currency + " " + r.date + " " + r.rate.to_string() + " saved " + text_of(r.at) + "\n";
            }
        }
        return out;
    };
    for (const auto& [id, booking] : kept) {
        if (booking->deleted || booking->storno != 0) continue;
        for (const auto& l : booking->lines) {
            if (l.invoice && (l.account == "13000" || l.account == "16000")) counted.emplace_back(booking, &l);
        }
    }
    std::stable_sort(counted.begin(), counted.end(), [](const auto& a, const auto& c) {
        return std::tie(a.first->date, a.first->id) < std::tie(c.first->date, c.first->id);
    });
    // An item is held in the currency of its invoice, a reversed one too; where its invoice
    // is gone, in the one its lines in euros were counted in, else in that of its first line
    // in a foreign currency.
    for (const auto& [booking, line] : counted) {
        ItemState& item = items[item_of(*line)];
        if (item.relation.empty()) {
            item.relation = *line->relation;
            item.payable = line->account == "16000";
        }
        if (item.currency.empty() && booking->currency != "EUR") item.currency = booking->currency;
    }
    for (const auto& [booking, line] : counted) {
        if (booking->currency != "EUR") continue;
        for (const auto& l : stored.lines) {
            if (l.booking != booking->id || l.generated || text_of(l.line) != text_of(*line)) continue;
            if (const auto count = stored.counts.find({l.booking, l.line_nr}); count != stored.counts.end()) {
                items[item_of(*line)].currency = count->second.first;
            }
            break;
        }
    }
    // Where its invoice is gone, it stays held in the invoice's currency while a payment in
    // euros booked before the delete still stands: that payment's count keeps telling it.
    for (const auto& inv : invoices) {
        bool held = !inv.booking.deleted;
        for (const auto& p : payers) {
            for (const auto& payment : p->payments) {
                held = held || (payment.currency == "EUR" && !payment.deleted && payment.storno == 0 &&
                                item_of(payment.lines[1]) == inv.item && payment.booked.answered < inv.booking.removed.sent);
            }
        }
        if (held) items[inv.item].currency = inv.currency;
    }
    for (const auto& [booking, line] : counted) {
        SCOPED_TRACE("booking " + std::to_string(booking->id) + " line " + text_of(*line));
        ItemState& item = items[item_of(*line)];
        const auto at = std::find_if(stored.lines.begin(), stored.lines.end(), [&](const Stored::StoredLine& l) {
            return l.booking == booking->id && !l.generated && text_of(l.line) == text_of(*line);
        });
        ASSERT_NE(at, stored.lines.end());
        item.euros = plus(item.euros, at->euros);
        if (item.currency.empty()) continue;
        Decimal in_currency;
        if (booking->currency == item.currency) {
            in_currency = line->amount;
        } else {
            const auto count = stored.counts.find({booking->id, at->line_nr});
            if (count == stored.counts.end()) {
                ADD_FAILURE() << "line " << at->line_nr << " in euros of an item held in " << item.currency
                              << " has no count\n" << traced(*booking, item_of(*line));
                continue;
            }
            EXPECT_EQ(count->second.first, item.currency) << traced(*booking, item_of(*line));
            std::vector<std::string> could;
            for (const Decimal& rate : rates.standing(item.currency, booking->date, booking->written)) {
                could.push_back(cents(*line->amount.div(rate)).to_string());
            }
            EXPECT_NE(std::find(could.begin(), could.end(), count->second.second.to_string()), could.end())
                << "counted " << count->second.second.to_string() << "; the rates that stood during its write give "
                << testing::PrintToString(could) << "\n" << traced(*booking, item_of(*line));
            in_currency = count->second.second;
        }
        item.foreign = plus(item.foreign, line->debit ? in_currency : in_currency.negated());
    }
    // What the machinery put on the items: the results on bookings that count.
    for (const auto& l : stored.lines) {
        if (!l.line.invoice || (l.line.account != "13000" && l.line.account != "16000")) continue;
        const bool reversed = stored.storno_of(l.booking) != 0;
        if (reversed || (!l.generated && !l.revalued)) continue;
        // An item no client line holds any more is held in euros: what stands on it must net to nothing.
        ItemState none;
        none.relation = *l.line.relation;
        none.payable = l.line.account == "16000";
        const auto found = items.try_emplace(item_of(l.line), std::move(none)).first;
        found->second.results = plus(found->second.results, l.euros);
        if (l.generated) found->second.realised = plus(found->second.realised, l.euros);
    }

    // Settled in its currency: no euros left; open: no realised result standing. The
    // result accounts hold the opposite of every result the items call for.
    Decimal called;
    std::map<std::string, std::string> open_listed[2];
    std::map<std::string, Decimal> owed[2];
    for (const auto& [key, item] : items) {
        SCOPED_TRACE(std::get<2>(key));
        const Decimal held = plus(item.euros, item.results);
        const bool settled = !item.currency.empty() && item.foreign.is_zero();
        if (settled) {
            EXPECT_EQ(cents(held).to_string(), "0.00") << "euros left on a settled item";
            called = plus(called, item.euros.negated());
        } else {
            EXPECT_TRUE(item.realised.is_zero()) << "a realised result on an open item: " << item.realised.to_string();
            if (item.currency.empty()) {
                EXPECT_TRUE(item.results.is_zero()) << "a result on an item held in euros: " << item.results.to_string();
            }
            called = plus(called, item.results);
            const Decimal open = item.payable ? held.negated() : held;
            if (open.abs() >= dec("0.01")) open_listed[item.payable][std::get<2>(key)] = cents(open).to_string();
        }
        owed[item.payable][item.relation] = plus(owed[item.payable][item.relation], item.payable ? held.negated() : held);
    }
    const int year = this_year();
    const Decimal results = plus(plus(b.balance(2025, "40090"), b.balance(2025, "80090")),
                                 year == 2025 ? Decimal{} : plus(b.balance(year, "40090"), b.balance(year, "80090")));
    EXPECT_EQ(cents(results).to_string(), cents(called.negated()).to_string());

    for (const bool payable : {false, true}) {
        SCOPED_TRACE(payable ? "creditors" : "debtors");
        const json listed = b.ok(b.get("/api/v1/bank/open-items?company_id=default&kind=" + std::string(payable ? "creditor" : "debtor")));
        std::map<std::string, std::string> open;
        for (const auto& item : listed["items"]) open[item["invoice_ref"].get<std::string>()] = item["open_amount"].get<std::string>();
        EXPECT_EQ(open, open_listed[payable]);
        std::string expected;
        Decimal total;
        for (const auto& [relation, balance] : owed[payable]) {
            if (cents(balance).is_zero()) continue;
            expected += relation + " " + cents(balance).to_string() + "; ";
            total = plus(total, balance);
        }
        EXPECT_EQ(b.owed(payable ? "creditors" : "debtors", year), expected + "total " + cents(total).to_string());
        EXPECT_EQ(b.aged(payable ? "creditors" : "debtors", year), expected + "total " + cents(total).to_string());
    }
}

namespace {

// The payment of INV-K lowered (or sent again) to `amount`, with `description` when given.
void lower_to(const Books& b, std::int64_t id, const char* date, const char* amount,
              const char* description = nullptr) {
    json lowered = Books::entry(date, received("INV-K", amount), std::nullopt);
    lowered["id"] = id;
    if (description != nullptr) lowered["description"] = description;
    const auto r = b.server.client().request("PUT", "/api/v1/transactions/update", lowered.dump(), b.auth);
    ASSERT_EQ(r.status, 200) << r.body;
}

}  // namespace

// The writes that meet around a lowered payment, one at a time, each count read after its
// step. USD 1,000.00 invoiced on 5 March at 0.90; EUR 450.00 paid on 20 March counts as
// USD 500.00. March's rate saved anew at 0.80 moves no count, nor does March's revaluation
// (USD 500.00 open at 450.00, valued at 400.00). Lowered to EUR 360.00 the payment counts
// at the 0.80 standing then: USD 450.00; saved anew at 0.75 and sent again unchanged, it
// keeps that count. EUR 412.50 = USD 550.00 at 0.75 settles the item; lowered once more to
// EUR 288.00 = USD 384.00 the first payment opens it again (USD 166.00). The settling
// payment reversed and the first one deleted take their own counts alone.
TEST(CurrencyAtOnce, ALoweredPaymentCountsAtTheRateStandingWhenItIsWritten) {
    Books b;
    b.rate("USD", "0.90", "2025-03-01");
    b.book("2025-03-05", invoice("INV-K", "1000.00"), "USD");
    const auto save_rate = [&](const char* rate) {
        ASSERT_EQ(b.post("/api/v1/currency/rates", json{{"from_currency", "USD"}, {"rate", rate}, {"date", "2025-03-01"}})
                      .status,
                  200);
    };
    const auto first = b.book("2025-03-20", received("INV-K", "450.00"));
    const std::string p1 = std::to_string(first) + ":2 USD ";
    ASSERT_EQ(counts_of(b), p1 + "500.00");
    save_rate("0.80");
    ASSERT_EQ(counts_of(b), p1 + "500.00");
    ASSERT_EQ(b.ok(b.post(b.revalue("apply", 2025, 3)))["total_loss"], "50.00");
    ASSERT_EQ(counts_of(b), p1 + "500.00");

    lower_to(b, first, "2025-03-20", "360.00", "Betaling INV-K");
    ASSERT_EQ(counts_of(b), p1 + "450.00");
    save_rate("0.75");
    lower_to(b, first, "2025-03-20", "360.00", "Betaling INV-K, verlaagd");
    ASSERT_EQ(counts_of(b), p1 + "450.00");

    const auto second = b.book("2025-03-25", received("INV-K", "412.50"));
    const std::string p2 = std::to_string(second) + ":2 USD 550.00";
    ASSERT_EQ(counts_of(b), p1 + "450.00; " + p2);
    ASSERT_EQ(b.open_items(), "");
    lower_to(b, first, "2025-03-20", "288.00", "Betaling INV-K");
    ASSERT_EQ(counts_of(b), p1 + "384.00; " + p2);
    // Nothing of a result stands on the open item: 900.00 − 288.00 − 412.50 − 50.00.
    EXPECT_EQ(b.lines_of(second), "1 11000 Debit 412.50 - - -; 2 13000 Credit 412.50 - ACME INV-K");
    EXPECT_EQ(b.open_items(), "INV-K 149.50; ");

    ASSERT_EQ(b.post("/api/v1/transactions/reverse", json{{"id", second}}).status, 200);
    ASSERT_EQ(counts_of(b), p1 + "384.00; " + p2);
    const auto bulk = b.post("/api/v1/transactions/bulk", json{{"ids", {first}}, {"action", "delete"}});
    ASSERT_EQ(bulk.status, 200) << bulk.body;
    EXPECT_EQ(counts_of(b), p2);
}

// The order that lost the counts: an invoice reversed while euro payments of it stand. Its
// item keeps the currency its invoice told, so every payment in euros written or changed
// after the storno is counted in dollars at the rate of its own write, and a later line
// that comes before them moves none of those counts. USD 1,000.00 invoiced on 5 March at
// 0.90; EUR 450.00 paid on 20 March counts USD 500.00; the invoice is reversed; EUR 360.00
// paid on 10 April at 0.80 counts USD 450.00; the March payment lowered to EUR 270.00
// counts USD 300.00; April's rate saved anew at 0.75 and a payment of USD 100.00 (EUR
// 90.00) dated 10 March then change neither count. What stands is the customer's USD 850.00
// (EUR 720.00), worth EUR 637.50 at April's end: a gain of 82.50 there.
TEST(CurrencyAtOnce, PaymentsOfAReversedInvoiceKeepTheCountsOfTheirOwnWrites) {
    Books b;
    b.rate("USD", "0.90", "2025-03-01");
    b.rate("USD", "0.80", "2025-04-01");
    const auto invoiced = b.book("2025-03-05", invoice("INV-K", "1000.00"), "USD");
    const auto first = b.book("2025-03-20", received("INV-K", "450.00"));
    const std::string p1 = std::to_string(first) + ":2 USD ";
    ASSERT_EQ(counts_of(b), p1 + "500.00");
    ASSERT_EQ(b.post("/api/v1/transactions/reverse", json{{"id", invoiced}}).status, 200);
    ASSERT_EQ(counts_of(b), p1 + "500.00");

    const auto second = b.book("2025-04-10", received("INV-K", "360.00"));
    const std::string p2 = "; " + std::to_string(second) + ":2 USD 450.00";
    ASSERT_EQ(counts_of(b), p1 + "500.00" + p2);
    lower_to(b, first, "2025-03-20", "270.00");
    ASSERT_EQ(counts_of(b), p1 + "300.00" + p2);

    ASSERT_EQ(b.post("/api/v1/currency/rates", json{{"from_currency", "USD"}, {"rate", "0.75"}, {"date", "2025-04-01"}})
                  .status,
              200);
    b.book("2025-03-10", received("INV-K", "100.00"), "USD");
    EXPECT_EQ(counts_of(b), p1 + "300.00" + p2);
    EXPECT_EQ(b.open_items(), "INV-K -720.00; ");
    EXPECT_EQ(b.ok(b.get(b.revalue("preview", 2025, 4)))["items"],
              json::array({preview_item("13000", "ACME", "INV-K", "USD", "-850.00", "-720.00", "-637.50", "82.50")}));
}

// The orders that lost the counts where an invoice was deleted while a payment in euros of
// it stood: the payment's count is all that tells its item's currency, and the change of
// that payment took it away before the item was judged; and the revaluation's own line on
// such an item (a gain on a receivable, on the side an invoice books) was judged before it
// was marked as the revaluation's, so it opened the item in euros. USD 1,000.00 invoiced on
// 5 March at 0.90, EUR 450.00 paid on 20 March (USD 500.00), the invoice deleted: lowered
// to EUR 270.00 the payment counts USD 300.00 at 0.90; EUR 360.00 paid on 10 April counts
// USD 450.00 at 0.80. March's rate saved anew at 0.85 moves neither; March's revaluation
// values USD 300.00 owed back at 255.00 against 270.00 (a gain of 15.00) and a booking of
// April names the item, so the revaluation's write judges it: it stays in dollars.
TEST(CurrencyAtOnce, PaymentsOfADeletedInvoiceKeepTheCurrencyTheirCountsTell) {
    Books b;
    b.rate("USD", "0.90", "2025-03-01");
    b.rate("USD", "0.80", "2025-04-01");
    const auto invoiced = b.book("2025-03-05", invoice("INV-K", "1000.00"), "USD");
    const auto first = b.book("2025-03-20", received("INV-K", "450.00"));
    const std::string p1 = std::to_string(first) + ":2 USD ";
    ASSERT_EQ(counts_of(b), p1 + "500.00");
    ASSERT_EQ(remove_booking(b, invoiced).status, 200);
    ASSERT_EQ(counts_of(b), p1 + "500.00");

    lower_to(b, first, "2025-03-20", "270.00");
    ASSERT_EQ(counts_of(b), p1 + "300.00");
    const auto second = b.book("2025-04-10", received("INV-K", "360.00"));
    const std::string p2 = "; " + std::to_string(second) + ":2 USD 450.00";
    ASSERT_EQ(counts_of(b), p1 + "300.00" + p2);

    ASSERT_EQ(b.post("/api/v1/currency/rates", json{{"from_currency", "USD"}, {"rate", "0.85"}, {"date", "2025-03-01"}})
                  .status,
              200);
    ASSERT_EQ(counts_of(b), p1 + "300.00" + p2);
    const json revalued = b.ok(b.post(b.revalue("apply", 2025, 3)));
    ASSERT_EQ(revalued["total_gain"], "15.00") << revalued.dump();
    EXPECT_EQ(counts_of(b), p1 + "300.00" + p2);
    EXPECT_EQ(b.open_items(), "INV-K -615.00; ");
    EXPECT_EQ(b.ok(b.get(b.revalue("preview", 2025, 4)))["items"],
              json::array({preview_item("13000", "ACME", "INV-K", "USD", "-750.00", "-615.00", "-600.00", "15.00")}));
}

// The order that let a count outlive its item's currency: a payment in pounds of a dollar
// invoice counts in dollars; the invoice deleted, a pound invoice under the same number
// holds the item in pounds, so the payment counts its own amount and its dollar count no
// longer applies. Once the pound invoice is deleted too, the item stays in the pounds its
// payment in euros was counted in: the dollar count, of the line dated first, would have
// told dollars. GBP 100.00 paid on 10 March at 1.20 (EUR 120.00) counts USD 133.33 at
// 0.90; EUR 240.00 paid on 20 March counts GBP 200.00; EUR 120.00 paid on 25 March after
// the pound invoice is gone counts GBP 100.00.
TEST(CurrencyAtOnce, ACountGoesWhereItsItemIsHeldInTheLinesOwnCurrency) {
    Books b;
    b.rate("USD", "0.90", "2025-03-01");
    b.rate("GBP", "1.20", "2025-03-01");
    const auto dollars = b.book("2025-03-05", invoice("INV-K", "1000.00"), "USD");
    const auto pounds_paid = b.book("2025-03-10", received("INV-K", "100.00"), "GBP");
    ASSERT_EQ(counts_of(b), std::to_string(pounds_paid) + ":2 USD 133.33");
    ASSERT_EQ(remove_booking(b, dollars).status, 200);
    const auto pounds = b.book("2025-03-06", invoice("INV-K", "500.00"), "GBP");
    ASSERT_EQ(counts_of(b), "");

    const auto euros_paid = b.book("2025-03-20", received("INV-K", "240.00"));
    const std::string counted = std::to_string(euros_paid) + ":2 GBP 200.00";
    ASSERT_EQ(counts_of(b), counted);
    ASSERT_EQ(remove_booking(b, pounds).status, 200);
    ASSERT_EQ(counts_of(b), counted);
    const auto later = b.book("2025-03-25", received("INV-K", "120.00"));
    EXPECT_EQ(counts_of(b), counted + "; " + std::to_string(later) + ":2 GBP 100.00");
    EXPECT_EQ(b.open_items(), "INV-K -480.00; ");
}
