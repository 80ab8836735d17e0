// Staged bank lines under many clients at once: they book lines from the inbox, delete,
// bulk-delete and reverse those bookings, delete stornos, move bookings onto the savings
// account or change their texts, upload the statement again and book the lines given back
// once more. At rest every staged line is booked by exactly one standing booking that books
// its amount on the bank account, or waits in the inbox with no such booking, no booking
// books two lines, and the bank account holds exactly the booked lines. The drafts of a
// payment provider's payments are held to the same under clients that confirm them and
// reverse, delete and bring back their bookings.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "bank_lines_books.hpp"
#include "provider_fixture.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using namespace vorandel::test_support::bank_lines;
using currency_books::cents;
using currency_books::db_rows;
using currency_books::dec;
using currency_books::scale_of;

namespace {

// The JSON of the requests and answers (vorandel::json names the decoders).
using json = nlohmann::ordered_json;
using Json = json;
using Clock = std::chrono::steady_clock;
using Headers = std::multimap<std::string, std::string>;

// The bookings the clients made of staged lines, as their answers left them, with what was
// asked of each; shared by all clients, so that one deletes what another booked.
class Shared {
public:
    void add(std::int64_t id) {
        std::lock_guard lock(mutex_);
        live_.push_back(id);
    }
    void drop(std::int64_t id) {
        std::lock_guard lock(mutex_);
        std::erase(live_, id);
    }
    void reversed(std::int64_t id, std::int64_t storno) {
        std::lock_guard lock(mutex_);
        std::erase(live_, id);
        stornos_[storno] = id;
    }
    // A storno deleted: the booking it reversed stands again.
    void storno_gone(std::int64_t storno) {
        std::lock_guard lock(mutex_);
        if (const auto it = stornos_.find(storno); it != stornos_.end()) {
            live_.push_back(it->second);
            stornos_.erase(it);
        }
    }
    std::int64_t pick(std::mt19937& rng) {
        std::lock_guard lock(mutex_);
        if (live_.empty()) return 0;
        return live_[std::uniform_int_distribution<std::size_t>(0, live_.size() - 1)(rng)];
    }
    std::int64_t pick_storno(std::mt19937& rng) {
        std::lock_guard lock(mutex_);
        if (stornos_.empty()) return 0;
        auto it = stornos_.begin();
        std::advance(it, std::uniform_int_distribution<std::size_t>(0, stornos_.size() - 1)(rng));
        return it->first;
    }
    void note(std::int64_t id, const std::string& what) {
        std::lock_guard lock(mutex_);
        history_[id].push_back(what);
    }
    std::string history(std::int64_t id) {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& h : history_[id]) out += "    " + h + "\n";
        return out;
    }
    void fault(const std::string& what) {
        std::lock_guard lock(mutex_);
        faults_.push_back(what);
    }
    std::vector<std::string> faults() {
        std::lock_guard lock(mutex_);
        return faults_;
    }

private:
    std::mutex mutex_;
    std::vector<std::int64_t> live_;
    std::map<std::int64_t, std::int64_t> stornos_;  // storno -> the booking it reverses
    std::map<std::int64_t, std::vector<std::string>> history_;
    std::vector<std::string> faults_;
};

// A client acting on the bookings that its own and the other clients' answers left
// standing: it deletes, bulk-deletes and reverses them and deletes their stornos, noting
// each answer against the booking and any 5xx or dropped answer as a fault.
class BookingsClient {
protected:
    BookingsClient(HttpClient client, const Headers& auth, Shared& shared, unsigned seed, std::string who)
        : client_(std::move(client)), auth_(auth), shared_(shared), rng_(seed), who_(std::move(who)) {}

    int roll(int below) { return std::uniform_int_distribution<int>(0, below - 1)(rng_); }

    HttpResult send(const std::string& method, const std::string& path, const std::string& body) {
        HttpResult r = client_.request(method, path, body, auth_);
        if (r.status == 0 || r.status >= 500) {
            shared_.fault(method + " " + path + " " + body.substr(0, 200) + " answered " + std::to_string(r.status) +
                          ": " + r.body.substr(0, 300));
        }
        return r;
    }
    std::string at() const {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count()) +
               " ms " + who_ + " ";
    }

    void remove() {
        const std::int64_t id = shared_.pick(rng_);
        if (id == 0) return;
        const auto r = send("DELETE", "/api/v1/transactions/delete?company_id=default&id=" + std::to_string(id), "");
        shared_.note(id, at() + "deleted -> " + std::to_string(r.status));
        if (r.status == 200) shared_.drop(id);
    }

    // Up to three standing bookings, and with `with_storno` a storno among them: the bulk
    // delete judges it as the delete does.
    void remove_some(bool with_storno) {
        std::set<std::int64_t> chosen;
        for (int k = 0; k < 3; ++k) {
            if (const auto id = shared_.pick(rng_)) chosen.insert(id);
        }
        if (with_storno) {
            if (const auto storno = shared_.pick_storno(rng_)) chosen.insert(storno);
        }
        if (chosen.empty()) return;
        const json ids(chosen);
        const auto r = send("POST", "/api/v1/transactions/bulk", json{{"ids", ids}, {"action", "delete"}}.dump());
        for (const auto id : chosen) shared_.note(id, at() + "bulk delete of " + ids.dump() + " -> " + r.body.substr(0, 200));
        if (r.status != 200) return;
        const json answer = json::parse(r.body, nullptr, false);
        for (const auto& id : answer["succeeded"]) {
            shared_.drop(id.get<std::int64_t>());
            shared_.storno_gone(id.get<std::int64_t>());
        }
    }

    void reverse() {
        const std::int64_t id = shared_.pick(rng_);
        if (id == 0) return;
        const auto r = send("POST", "/api/v1/transactions/reverse", json{{"id", id}}.dump());
        shared_.note(id, at() + "reversed -> " + std::to_string(r.status) + " " + r.body.substr(0, 80));
        if (r.status != 200) return;
        shared_.reversed(id, json::parse(r.body, nullptr, false).value("reversal_id", std::int64_t{0}));
    }

    void remove_storno() {
        const std::int64_t storno = shared_.pick_storno(rng_);
        if (storno == 0) return;
        const auto r = send("DELETE", "/api/v1/transactions/delete?company_id=default&id=" + std::to_string(storno), "");
        shared_.note(storno, at() + "storno deleted -> " + std::to_string(r.status) + " " + r.body.substr(0, 160));
        if (r.status == 200) shared_.storno_gone(storno);
    }

    HttpClient client_;
    const Headers& auth_;
    Shared& shared_;
    std::mt19937 rng_;
    std::string who_;
    Clock::time_point start_ = Clock::now();
};

class Client : public BookingsClient {
public:
    Client(const BankBooks& b, const std::string& statement, Shared& shared, unsigned seed, int who)
        : BookingsClient(b.server.client(), b.auth, shared, seed, "c" + std::to_string(who)), b_(b),
          statement_(statement) {}

    void run(int actions, Clock::time_point until) {
        for (int i = 0; i < actions && Clock::now() < until; ++i) {
            const int pick = roll(100);
            if (pick < 50) {
                book(i);
            } else if (pick < 58) {
                remove();
            } else if (pick < 63) {
                remove_some(false);
            } else if (pick < 71) {
                reverse();
            } else if (pick < 77) {
                remove_storno();
            } else if (pick < 86) {
                update(true);
            } else if (pick < 97) {
                update(false);
            } else {
                upload();
            }
        }
    }

private:
    void book(int i) {
        const auto listed = send("GET", "/api/v1/bank/staging?company_id=default", "");
        if (listed.status != 200) return;
        const json items = json::parse(listed.body, nullptr, false)["items"];
        if (!items.is_array() || items.empty()) return;
        const json& item = items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(rng_)];
        const InboxLine line{item["id"].get<std::int64_t>(), item["date"].get<std::string>(),
                             item["amount"].get<std::string>(), item["credit_debit"].get<std::string>(), ""};
        // "L<line> ": the line a booking was made of, whatever texts it gets later.
        const std::string description = "L" + std::to_string(line.id) + " " + who_ + " n" + std::to_string(i);
        const auto r = send("POST", "/api/v1/bank/book", BankBooks::book_request(line, description, "12000").dump());
        if (r.status != 200) return;
        const std::int64_t id = b_.booking_described(description);
        if (id == 0) {
            shared_.fault("booking " + description + " answered 200 but is not stored");
            return;
        }
        shared_.note(id, at() + "booked line " + std::to_string(line.id));
        shared_.add(id);
    }

    // Onto the savings account, or new texts only.
    void update(bool onto_savings) {
        const std::int64_t id = shared_.pick(rng_);
        if (id == 0) return;
        const auto read = send("GET", "/api/v1/transactions/get?company_id=default&id=" + std::to_string(id), "");
        if (read.status != 200) return;
        json t = json::parse(read.body, nullptr, false);
        if (onto_savings) {
            for (auto& l : t["lines"]) {
                if (l["line_nr"] == 1) l["account_id"] = "11100";
            }
        } else {
            t["description"] = t["description"].get<std::string>() + " (tekst)";
            for (auto& l : t["lines"]) l["description"] = "tekst";
        }
        const auto r = send("PUT", "/api/v1/transactions/update", t.dump());
        shared_.note(id, at() + (onto_savings ? "onto 11100 -> " : "texts -> ") + std::to_string(r.status));
    }

    void upload() {
        const std::string answer = b_.upload(statement_);
        if (answer != "0/" + std::to_string(kLines)) shared_.fault("the statement uploaded again staged " + answer);
    }

public:
    static constexpr int kLines = 48;

private:
    const BankBooks& b_;
    const std::string& statement_;
};

// Whether booking `id` as stored moves 11000 by the line's amount on the bank's side.
bool books_on_the_bank(const BankBooks& b, std::int64_t id, const Decimal& amount, bool received) {
    Decimal net;
    for (const auto& r : db_rows(b.db, "SELECT debit_credit || '|' || COALESCE(base_amount, amount) AS r FROM "
                                       "transaction_lines WHERE account_id = '11000' AND transaction_id = " +
                                           std::to_string(id))) {
        if (r.size() != 2 || r[0].empty()) continue;
        net = r[0] == "Debit" ? *net.add(dec(r[1])) : *net.sub(dec(r[1]));
    }
    return net == (received ? amount : amount.negated());
}

}  // namespace

// Five clients for about twenty seconds (bounded in requests too), from a fixed seed.
// VORANDEL_AT_ONCE_SECONDS, VORANDEL_AT_ONCE_ACTIONS (per client) and VORANDEL_AT_ONCE_SEED
// set a longer run.
TEST(BankLinesAtOnce, EveryStagedLineIsBookedByOneStandingBookingOrWaitsInTheInbox) {
    const int seconds = scale_of("VORANDEL_AT_ONCE_SECONDS", 20);
    const int actions = scale_of("VORANDEL_AT_ONCE_ACTIONS", 600);
    const auto seed = static_cast<unsigned>(scale_of("VORANDEL_AT_ONCE_SEED", 20250304));
    constexpr int kClients = 5;
    BankBooks b;
    std::mt19937 rng(seed);
    std::vector<StatementEntry> entries;
    for (int i = 0; i < Client::kLines; ++i) {
        const auto cents_of = std::uniform_int_distribution<unsigned>(100, 250'000)(rng);
        char day[11];
        std::snprintf(day, sizeof day, "2025-03-%02d", 1 + i % 28);
        entries.push_back({currency_books::cents(*Decimal::from_parts(cents_of, 2, false)).to_string(), i % 3 != 2, day,
                           "NTRY-" + std::to_string(1000 + i), "Betaling " + std::to_string(i + 1)});
    }
    const std::string statement = camt053(entries);
    ASSERT_EQ(b.upload(statement), std::to_string(Client::kLines) + "/0");

    Shared shared;
    std::vector<std::unique_ptr<Client>> clients;
    for (int k = 0; k < kClients; ++k) {
        clients.push_back(std::make_unique<Client>(b, statement, shared, seed + 1000U + static_cast<unsigned>(k), k));
    }
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> running;
    for (auto& c : clients) running.emplace_back([&, client = c.get()] { client->run(actions, until); });
    for (auto& t : running) t.join();

    EXPECT_TRUE(shared.faults().empty()) << testing::PrintToString(shared.faults());

    // At rest: each line and the standing bookings made of it that book its amount on 11000.
    Decimal booked_on_the_bank;
    int booked = 0;
    for (const auto& row : db_rows(b.db, "SELECT b.id || '|' || b.status || '|' || IFNULL(b.booked_transaction_id, 0) "
                                         "|| '|' || b.amount || '|' || b.debit_credit || '|' || IFNULL((SELECT "
                                         "group_concat(t.id, ' ') FROM transactions t WHERE t.company_id = b.company_id "
                                         "AND t.description LIKE 'L' || b.id || ' %' AND NOT EXISTS (SELECT 1 FROM "
                                         "transactions s WHERE s.company_id = t.company_id AND s.reverses_id = t.id)), '') "
                                         "AS r FROM bank_staging_lines b ORDER BY b.id")) {
        ASSERT_EQ(row.size(), 6U);
        const Decimal amount = dec(row[3]);
        const bool received = row[4] == "Credit";
        std::vector<std::int64_t> holding;
        std::string made;
        for (std::size_t at = 0; at < row[5].size();) {
            const std::size_t end = std::min(row[5].find(' ', at), row[5].size());
            const std::int64_t id = std::stoll(row[5].substr(at, end - at));
            if (books_on_the_bank(b, id, amount, received)) holding.push_back(id);
            made += "  booking " + std::to_string(id) + " (" + b.lines_of(id) + "):\n" + shared.history(id);
            at = end + 1;
        }
        SCOPED_TRACE("line " + row[0] + " " + row[3] + " " + row[4] + ", " + row[1] + " by " + row[2] +
                     "; its standing bookings:\n" + made);
        const std::int64_t by = std::stoll(row[2]);
        if (row[1] == "booked") {
            ++booked;
            booked_on_the_bank = *booked_on_the_bank.add(received ? amount : amount.negated());
            EXPECT_EQ(holding, std::vector<std::int64_t>{by});
        } else {
            EXPECT_EQ(row[1], "unbooked");
            EXPECT_EQ(by, 0);
            EXPECT_TRUE(holding.empty());
        }
    }
    EXPECT_EQ(db_scalar(b.db, "SELECT COUNT(*) FROM (SELECT booked_transaction_id FROM bank_staging_lines WHERE "
                              "booked_transaction_id IS NOT NULL GROUP BY booked_transaction_id HAVING COUNT(*) > 1)"),
              0);
    EXPECT_EQ(b.inbox_count(), Client::kLines - booked);
    EXPECT_EQ(b.held("11000"), cents(booked_on_the_bank).to_string());
    EXPECT_EQ(b.upload(statement), "0/" + std::to_string(Client::kLines));
    RecordProperty("booked_at_rest", booked);
    RecordProperty("bookings_made", static_cast<int>(db_scalar(b.db, "SELECT COUNT(*) FROM transactions WHERE description LIKE 'L%'")));
}

// ---------------------------------------------------------------- drafts of a provider

namespace {

// Clients confirming a payment provider's drafts, reversing, deleting and bulk-deleting
// their bookings, deleting stornos, changing the bookings' texts and syncing again, from a
// shared list of the bookings their answers left standing.
class DraftClient : public BookingsClient {
public:
    DraftClient(const provider_testing::ProviderFixture& f, const std::string& integration, Shared& shared,
                unsigned seed, int who)
        : BookingsClient(f.server.client(), f.admin, shared, seed, "d" + std::to_string(who)),
          integration_(integration) {}

    void run(int actions, Clock::time_point until) {
        for (int i = 0; i < actions && Clock::now() < until; ++i) {
            const int pick = roll(100);
            if (pick < 40) {
                confirm();
            } else if (pick < 55) {
                reverse();
            } else if (pick < 63) {
                remove();
            } else if (pick < 68) {
                remove_some(true);
            } else if (pick < 85) {
                remove_storno();
            } else if (pick < 97) {
                retext();
            } else {
                sync();
            }
        }
    }

private:
    void confirm() {
        const auto listed = send("GET", "/api/v1/integrations/drafts/?company_id=default", "");
        if (listed.status != 200) return;
        const json items = json::parse(listed.body, nullptr, false)["items"];
        if (!items.is_array() || items.empty()) return;
        const std::string draft =
            items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(rng_)]["id"].get<std::string>();
        const auto r = send("POST", "/api/v1/integrations/drafts/confirm?company_id=default&id=" + draft, "{}");
        if (r.status != 200) return;
        const std::int64_t id = json::parse(r.body, nullptr, false).value("transaction_id", std::int64_t{0});
        shared_.note(id, at() + "confirmed draft " + draft);
        shared_.add(id);
    }

    // New texts only: the draft stays confirmed into the booking.
    void retext() {
        const std::int64_t id = shared_.pick(rng_);
        if (id == 0) return;
        const auto read = send("GET", "/api/v1/transactions/get?company_id=default&id=" + std::to_string(id), "");
        if (read.status != 200) return;
        json t = json::parse(read.body, nullptr, false);
        for (auto& l : t["lines"]) l["description"] = "tekst " + who_;
        const auto r = send("PUT", "/api/v1/transactions/update", t.dump());
        shared_.note(id, at() + "texts -> " + std::to_string(r.status));
    }

    void sync() {
        const auto r = send("POST", "/api/v1/integrations/sync?id=" + integration_, "");
        if (r.status == 200 && json::parse(r.body, nullptr, false).value("events_processed", -1) != 0) {
            shared_.fault("a sync again drafted " + r.body.substr(0, 200));
        }
    }

    std::string integration_;
};

}  // namespace

// Five clients for about twenty seconds (bounded in requests too) on the drafts of 36
// payments of one Mollie connection, from a fixed seed (the same switches as above). At rest
// every payment's draft is either confirmed into the one standing booking that books it or
// waits in review with none, no booking books two payments, 12100 holds exactly the
// confirmed payments, and a sync again drafts and books nothing.
TEST(BankLinesAtOnce, EveryPaymentIsBookedByOneStandingBookingOrWaitsInReview) {
    const int seconds = scale_of("VORANDEL_AT_ONCE_SECONDS", 20);
    const int actions = scale_of("VORANDEL_AT_ONCE_ACTIONS", 500);
    const auto seed = static_cast<unsigned>(scale_of("VORANDEL_AT_ONCE_SEED", 20250304));
    constexpr int kClients = 5;
    constexpr int kPayments = 36;
    provider_testing::ProviderFixture f;
    f.ok("POST", "/api/v1/coa-templates/apply", {{"company_id", "default"}, {"template_id", "detailhandel"}});

    std::mt19937 rng(seed);
    Json payments = Json::array();
    std::map<std::string, Decimal> amount_of;  // by payment id
    for (int i = 1; i <= kPayments; ++i) {
        const auto cents_of = std::uniform_int_distribution<unsigned>(100, 90'000)(rng);
        const Decimal amount = cents(*Decimal::from_parts(cents_of, 2, false));
        const std::string pid = "tr_" + std::to_string(i);
        amount_of[pid] = amount;
        const Json eur{{"currency", "EUR"}, {"value", amount.to_string()}};
        payments.push_back({{"resource", "payment"}, {"id", pid}, {"status", "paid"}, {"amount", eur},
                            {"settlementAmount", eur}, {"description", "Order " + std::to_string(i)},
                            {"paidAt", "2024-03-04T10:00:00+00:00"}});
    }
    const auto page = [](const char* key, const Json& items) {
        return Json{{"_embedded", {{key, items}}}, {"_links", {{"next", nullptr}}}}.dump();
    };
    f.fake.reply("GET", "/payments", 200, page("payments", payments));
    for (const char* none : {"settlements", "refunds", "chargebacks"}) {
        f.fake.reply("GET", std::string("/") + none, 200, page(none, Json::array()));
    }
    const std::string integration = f.create(
        "mollie", {{"api_key", "test_x"}},
        {{"bank_mollie_account_id", "12100"}, {"default_revenue_account_id", "80000"}, {"auto_confirm_mode", "never"}},
        true);
    f.confirm_into_memorial(integration);
    const auto synced = f.sync(integration);
    ASSERT_EQ(synced.status, 200) << synced.body;
    ASSERT_EQ(Json::parse(synced.body)["events_processed"], kPayments);

    Shared shared;
    std::vector<std::unique_ptr<DraftClient>> clients;
    for (int k = 0; k < kClients; ++k) {
        clients.push_back(
            std::make_unique<DraftClient>(f, integration, shared, seed + 2000U + static_cast<unsigned>(k), k));
    }
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> running;
    for (auto& c : clients) running.emplace_back([&, client = c.get()] { client->run(actions, until); });
    for (auto& t : running) t.join();

    EXPECT_TRUE(shared.faults().empty()) << testing::PrintToString(shared.faults());

    // At rest: each payment's draft, and the standing bookings made of it (described
    // "Mollie <payment> — ...", neither a storno nor reversed).
    Decimal confirmed_total;
    int confirmed = 0;
    for (const auto& row : db_rows(f.db, "SELECT e.external_id || '|' || e.match_status || '|' || "
                                         "IFNULL(e.transaction_id, 0) || '|' || IFNULL((SELECT group_concat(t.id, ' ') "
                                         "FROM transactions t WHERE t.company_id = e.company_id AND t.reverses_id IS "
                                         "NULL AND t.description LIKE 'Mollie ' || e.external_id || ' %' AND NOT "
                                         "EXISTS (SELECT 1 FROM transactions s WHERE s.company_id = t.company_id AND "
                                         "s.reverses_id = t.id)), '') AS r FROM integration_events e WHERE "
                                         "e.integration_id = '" + integration + "' ORDER BY e.external_id")) {
        ASSERT_EQ(row.size(), 4U);
        std::string made;
        for (std::size_t at = 0; at < row[3].size();) {
            const std::size_t end = std::min(row[3].find(' ', at), row[3].size());
            const std::int64_t id = std::stoll(row[3].substr(at, end - at));
            made += "  booking " + std::to_string(id) + ":\n" + shared.history(id);
            at = end + 1;
        }
        SCOPED_TRACE("payment " + row[0] + " " + row[1] + " into " + row[2] + "; its standing bookings:\n" + made);
        if (row[1] == "confirmed") {
            ++confirmed;
            confirmed_total = *confirmed_total.add(amount_of.at(row[0]));
            EXPECT_EQ(row[3], row[2]);
        } else {
            EXPECT_EQ(row[1], "pending_review");
            EXPECT_EQ(row[2], "0");
            EXPECT_EQ(row[3], "");
        }
    }
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM (SELECT transaction_id FROM integration_events WHERE "
                              "transaction_id IS NOT NULL GROUP BY transaction_id HAVING COUNT(*) > 1)"),
              0);
    Decimal on_12100;
    for (const auto& r : db_rows(f.db, "SELECT debit_credit || '|' || amount AS r FROM transaction_lines WHERE "
                                       "account_id = '12100'")) {
        on_12100 = r[0] == "Debit" ? *on_12100.add(dec(r[1])) : *on_12100.sub(dec(r[1]));
    }
    EXPECT_EQ(cents(on_12100).to_string(), cents(confirmed_total).to_string());
    const std::int64_t bookings = db_scalar(f.db, "SELECT COUNT(*) FROM transactions");
    const auto again = f.sync(integration);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(Json::parse(again.body)["events_processed"], 0);
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM transactions"), bookings);
    RecordProperty("confirmed_at_rest", confirmed);
    RecordProperty("stornos_made", static_cast<int>(db_scalar(f.db, "SELECT COUNT(*) FROM transactions WHERE "
                                                                    "reverses_id IS NOT NULL")));
}
