// The XAF export and the accountant package while bookings come in over HTTP: the file shows
// the books of one moment, each transaction exactly once, with a line count and totals that
// add up to the lines written.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_server.hpp"
#include "validators.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;

namespace {

// The constructor also sets the transaction sequence to this number, and it is the lowest value
// the newest transaction of an export may have.
constexpr int kSeeded = 12000;  // transactions already in the books when the export starts
constexpr int kBookers = 3;

// What an audit file says about its transactions, read from its text.
struct AuditFileContent {
    std::vector<std::int64_t> numbers;  // transaction numbers in file order
    // Stays -1 when there is no transactions block, a value that the counted lines can never
    // equal.
    std::int64_t declared_lines = -1;
    std::string declared_debit;
    std::string declared_credit;
    std::int64_t lines = 0;
    // Sums are kept in whole cents, so thousands of amounts add up without rounding and compare
    // exactly with the declared totals.
    std::int64_t debit_cents = 0;
    std::int64_t credit_cents = 0;
};

// Finds the first `open` at or after `from` and returns the text up to the next `close`. When
// either tag is missing the result is empty and `end` is left as it was; otherwise `end` points
// just past `close`, so a following search can go on from there.
std::string between(const std::string& text, const std::string& open, const std::string& close, std::size_t from,
                    std::size_t* end = nullptr) {
    const auto a = text.find(open, from);
    if (a == std::string::npos) return {};
    const auto b = text.find(close, a + open.size());
    if (b == std::string::npos) return {};
    if (end != nullptr) *end = b + close.size();
    return text.substr(a + open.size(), b - a - open.size());
}

// "12.34", "7", "0.5" in cents.
std::int64_t cents(const std::string& amount) {
    // An amount without a point gives npos here, and substr(0, npos) then takes the whole string
    // as the whole part.
    const auto dot = amount.find('.');
    std::int64_t whole = std::stoll(amount.substr(0, dot));
    std::string fraction = dot == std::string::npos ? "" : amount.substr(dot + 1);
    // Pads or cuts to exactly two digits: "0.5" has fraction "5", which becomes "50" and gives 50
    // cents, while "7" gets "00" and gives 700. A third decimal would be dropped, not rounded.
    fraction.resize(2, '0');
    return whole * 100 + std::stoll(fraction);
}

// Scans the text for tags without an XML parser. A number that is missing makes std::stoll throw,
// which fails the test.
AuditFileContent read_audit_file(const std::string& xml) {
    AuditFileContent c;
    const auto block = xml.find("<transactions>");
    EXPECT_NE(block, std::string::npos);
    // EXPECT_NE does not stop the function, and the ASSERT macros cannot be used where a value is
    // returned, so the early return is written out.
    if (block == std::string::npos) return c;
    // Each search starts at the block, so tags of the same name earlier in the file are not picked
    // up.
    c.declared_lines = std::stoll(between(xml, "<linesCount>", "</linesCount>", block));
    c.declared_debit = between(xml, "<totalDebit>", "</totalDebit>", block);
    c.declared_credit = between(xml, "<totalCredit>", "</totalCredit>", block);
    // The closing bracket in the search text keeps "<transactions>" from matching. Moving on by
    // one character is enough, as the next match can only be a later tag.
    for (auto at = xml.find("<transaction>", block); at != std::string::npos; at = xml.find("<transaction>", at + 1)) {
        const std::string nr = between(xml, "<nr>", "</nr>", at);
        c.numbers.push_back(std::stoll(nr));
    }
    for (auto at = xml.find("<trLine>", block); at != std::string::npos; at = xml.find("<trLine>", at + 1)) {
        std::size_t end = 0;
        const std::string amount = between(xml, "<amnt>", "</amnt>", at, &end);
        // Searching from the end of the amount keeps the side paired with the amount of the same
        // line.
        const std::string side = between(xml, "<amntTp>", "</amntTp>", end);
        // Only "D" counts as debit; any other side is added to the credit total.
        ++c.lines;
        (side == "D" ? c.debit_cents : c.credit_cents) += cents(amount);
    }
    return c;
}

// One entry of a ZIP archive, read with libzip.
std::string zip_entry(const std::string& archive, const std::string& name) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer. It reads straight from `archive`, which must
    // therefore outlive the zip handle.
    zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    EXPECT_NE(source, nullptr);
    zip_t* zip = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    EXPECT_NE(zip, nullptr) << zip_error_strerror(&error);
    std::string out;
    if (zip != nullptr) {
        zip_stat_t st;
        zip_stat_init(&st);
        EXPECT_EQ(zip_stat(zip, name.c_str(), 0, &st), 0) << name;
        if (zip_file_t* f = zip_fopen(zip, name.c_str(), 0)) {
            // The size from zip_stat is that of the uncompressed data, so one read has to fill the
            // string completely.
            out.resize(st.size);
            EXPECT_EQ(zip_fread(f, out.data(), st.size), static_cast<zip_int64_t>(st.size));
            zip_fclose(f);
        }
        // A successful open hands the source over to the archive, so closing frees both. Only
        // after a failed open does the source still belong to this function, as in the branch
        // below.
        zip_close(zip);
    } else if (source != nullptr) {
        zip_source_free(source);
    }
    zip_error_fini(&error);
    return out;
}

class ExportWhileBooking : public ::testing::Test {
protected:
    ExportWhileBooking() : db_(server_.db_file()), admin_(create_user_with_session(db_, "boss")) {
        // A journal of its own with a year of two-line bookings, numbered 1..kSeeded.
        seed_two_line_bookings(db_, kSeeded, "d");
        // The upsert also covers a counter row that already exists, which then gets the value
        // kSeeded.
        db_exec(db_, "INSERT INTO sequences (company_id, name, value) VALUES ('default', 'transaction_id', " +
                         std::to_string(kSeeded) + ") ON CONFLICT(company_id, name) DO UPDATE SET value = excluded.value");
    }

    // Books from kBookers clients while `download` runs: each booker starts before the
    // download is asked for and goes on until its answer is in. Returns the download.
    HttpResult download_while_booking(const std::string& path) {
        std::mutex m;
        std::condition_variable cv;
        int started = 0;
        std::atomic<bool> done{false};
        std::atomic<int> refused{0};
        std::atomic<int> booked{0};
        std::vector<std::thread> bookers;
        for (int b = 0; b < kBookers; ++b) {
            // The index is captured by value because the loop changes it. Everything else is
            // shared by reference, so the threads must be joined before this function returns.
            bookers.emplace_back([&, b] {
                const auto client = server_.client();
                for (int i = 0; !done.load() || i == 0; ++i) {
                    // The fraction runs from 10 to 99 and so always has two digits: booker 0
                    // starts at "1.10", and booker 2 at i = 95 sends "3.15".
                    const std::string amount = std::to_string(b + 1) + "." + std::to_string(10 + i % 90);
                    json t = {{"company_id", "default"},
                              {"id", 0},
                              {"journal_id", "EXP"},
                              {"description", "tijdens export"},
                              {"period_number", 3},
                              {"fiscal_year", 2024},
                              {"date", "2024-03-06"},
                              {"lines", json::array({json{{"line_nr", 1},
                                                          {"account_id", "1000"},
                                                          {"effective_date", "2024-03-06"},
                                                          {"description", "d"},
                                                          {"amount", amount},
                                                          {"debit_credit", "Debit"}},
                                                     json{{"line_nr", 2},
                                                          {"account_id", "8000"},
                                                          {"effective_date", "2024-03-06"},
                                                          {"description", "c"},
                                                          {"amount", amount},
                                                          {"debit_credit", "Credit"}}})}};
                    const auto r = client.request("POST", "/api/v1/journals/book?force=true", t.dump(),
                                                  session_headers(admin_));
                    (r.status == 200 ? booked : refused).fetch_add(1);
                    // Signalled once the first answer is in, whether booked or refused, so a
                    // refusal shows up in the counter instead of leaving the wait below hanging.
                    if (i == 0) {
                        std::lock_guard lock(m);
                        ++started;
                        cv.notify_all();
                    }
                }
            });
        }
        {
            std::unique_lock lock(m);
            // The predicate is checked before sleeping, so a booker that signalled earlier is not
            // missed.
            cv.wait(lock, [&] { return started == kBookers; });
        }
        auto r = server_.client().get(path, session_headers(admin_));
        done = true;
        // A booker finishes the request it is in before it sees `done`. After the joins the
        // counters are final and no booking is under way, so callers can compare the file with a
        // database at rest.
        for (auto& t : bookers) t.join();
        EXPECT_EQ(refused.load(), 0);
        EXPECT_GE(booked.load(), kBookers);
        return r;
    }

    // Every transaction of the file exactly once, newest number first; the file holds the
    // books of one moment (every posted transaction up to its newest, none after it), and
    // the declared count and totals are those of the lines written.
    void expect_one_moment_of_the_books(const std::string& xml) {
        EXPECT_TRUE(passes_xaf_schema(xml));
        const AuditFileContent c = read_audit_file(xml);
        // Guards front() below, which needs at least one number.
        ASSERT_FALSE(c.numbers.empty());
        EXPECT_EQ(std::set<std::int64_t>(c.numbers.begin(), c.numbers.end()).size(), c.numbers.size())
            << "a transaction is written twice";
        // Ascending when read backwards means newest first. Equal neighbours would pass here,
        // which is why duplicates are checked separately.
        EXPECT_TRUE(std::is_sorted(c.numbers.rbegin(), c.numbers.rend()));
        const std::int64_t newest = c.numbers.front();
        EXPECT_GE(newest, kSeeded);

        std::vector<std::int64_t> stored;
        // Read after the bookings have ended. If the file held 12003 and 12001 but the books also
        // have 12002, the lists differ and the export mixed two moments.
        const std::string ids = db_text(db_,
                                        "SELECT group_concat(id, ',') FROM (SELECT id FROM transactions WHERE "
                                        "company_id = 'default' AND journal_id = 'EXP' AND fiscal_year = 2024 AND "
                                        "is_posted = 1 AND id <= " +
                                            std::to_string(newest) + " ORDER BY id DESC)");
        for (std::size_t at = 0; at < ids.size();) {
            const auto comma = ids.find(',', at);
            // For the last id `comma` is npos, and substr cuts the oversized length off at the end
            // of the string.
            stored.push_back(std::stoll(ids.substr(at, comma - at)));
            at = comma == std::string::npos ? ids.size() : comma + 1;
        }
        EXPECT_EQ(c.numbers, stored);

        EXPECT_EQ(c.declared_lines, c.lines);
        // Seeded and booked transactions both have two lines, so a transaction written with only
        // part of its lines is noticed.
        EXPECT_EQ(c.lines, 2 * static_cast<std::int64_t>(c.numbers.size()));
        EXPECT_EQ(cents(c.declared_debit), c.debit_cents);
        EXPECT_EQ(cents(c.declared_credit), c.credit_cents);
        EXPECT_EQ(c.debit_cents, c.credit_cents);
    }

    // Order matters: members are initialised as declared, `db_` takes its path from the server and
    // `admin_` is created in that database.
    TestServer server_;
    std::filesystem::path db_;
    TestUser admin_;
};

}  // namespace

TEST_F(ExportWhileBooking, AuditFileHoldsEveryTransactionOnceWhileBookingsArrive) {
    const auto r = download_while_booking("/api/v1/xaf/export?company_id=default&year=2024");
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
    EXPECT_EQ(r.header("content-type"), "application/xml; charset=utf-8");
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    expect_one_moment_of_the_books(r.body);
    // A second export after the bookings holds them all.
    const auto after = server_.client().get("/api/v1/xaf/export?company_id=default&year=2024", session_headers(admin_));
    ASSERT_EQ(after.status, 200);
    const auto later = read_audit_file(after.body);
    // The bookers were joined inside the download helper, so the count cannot change between the
    // export and this query.
    EXPECT_EQ(static_cast<std::int64_t>(later.numbers.size()),
              db_scalar(db_, "SELECT COUNT(*) FROM transactions WHERE company_id = 'default' AND journal_id = 'EXP'"));
}

TEST_F(ExportWhileBooking, AccountantPackageAuditFileHoldsEveryTransactionOnce) {
    const auto r = download_while_booking("/api/v1/exports/accountant?year=2024&include_attachments=false");
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
    const std::string xml = zip_entry(r.body, "xaf-2024.xml");
    expect_one_moment_of_the_books(xml);
    // The trial balance and the README count are of the same moment as the audit file.
    const AuditFileContent c = read_audit_file(xml);
    const std::string csv = zip_entry(r.body, "proefbalans-2024.csv");
    // The last match is taken, and the label is 9 characters long, so the debit total starts at
    // total + 9 and runs to the next semicolon.
    const auto total = csv.rfind("TOTAAL;;;");
    ASSERT_NE(total, std::string::npos) << csv;
    std::string debit = csv.substr(total + 9, csv.find(';', total + 9) - total - 9);
    // The CSV writes a decimal comma and cents() looks for a point: "1234,50" becomes "1234.50",
    // or 123450 cents.
    std::replace(debit.begin(), debit.end(), ',', '.');
    EXPECT_EQ(cents(debit), c.debit_cents);
    const std::string readme = zip_entry(r.body, "README.txt");
    // The newline ends the number, so a count of 1200 is not found in a line that says 12003.
    EXPECT_NE(readme.find("Boekingen:      " + std::to_string(c.numbers.size()) + "\n"), std::string::npos) << readme;
}
