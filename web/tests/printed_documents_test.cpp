// The printed documents over HTTP, read back from the PDF as a reader sees them: the annual
// report, the booking printout and the supplementary return worksheet, for a company of
// European names with long labels. Every stored text must read back whole, every word must
// stand inside the page's margins and its own column, no two words may be drawn over each
// other, and every page of a table of figures must say which column is which year.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <regex>
#include <tuple>

#include "test_server.hpp"
#include "validators.hpp"
#include "vorandel/api/journal_maintenance/transaction_pdf.hpp"

using namespace vorandel::test_support;
using json = nlohmann::ordered_json;

namespace {

using Headers = std::multimap<std::string, std::string>;

// One inch is 72 points and 25.4 mm, so 72 / 25.4 gives this factor. An A4 page 595.28 points wide
// comes out as 210 mm.
constexpr double kPointsPerMm = 2.834646;

// Names as European customers and suppliers write them.
const std::vector<std::string> kNames = {
    "Café 't Hoekje – Zoë & Bäckerei Müller B.V.",
    "Łódź Sp. z o.o.",
    "Dvořák & Čermák s.r.o.",
    "Ştefănescu",
    "Kovács és Őry",
    "Παπαδόπουλος Α.Ε. Ωμέγα",
    "ООО «Жуков и Щукин»",
};
// A trust office's name of 76 characters and more.
const std::string kCompanyName =
    "Stichting Administratiekantoor Café 't Hoekje – Zoë & Bäckerei Müller B.V. Łódź Holding";
// This label also serves as a lookup key: the annual report test maps accounts to a section by the
// section's exact label, so it must differ from the other labels there.
const std::string kCaption =
    "Vorderingen op andere rechtspersonen en vennootschappen die een deelneming hebben in de rechtspersoon "
    "of waarin de rechtspersoon een deelneming heeft";

// A word with its box in millimetres from the page's bottom-left corner.
struct Word {
    int page = 0;
    double left = 0, right = 0, bottom = 0, top = 0;
    double page_width = 0, page_height = 0;
    std::string text;
};

// The PDF reader measures y downwards from the top edge, so each box is flipped here: the lower
// edge of a word is the page height less its y_max. On a page 842 points high, a y_max of 785
// leaves 57 points, about 20.1 mm above the bottom edge.
std::vector<Word> words_of(const std::string& pdf) {
    std::vector<Word> out;
    for (const auto& w : pdf_words(pdf)) {
        // The values are matched to the fields of Word by position. Six of them are doubles in a
        // row, so swapping two fields in the struct would still compile and quietly mix up the
        // edges.
        out.push_back({w.page, w.x_min / kPointsPerMm, w.x_max / kPointsPerMm, (w.page_height - w.y_max) / kPointsPerMm,
                       (w.page_height - w.y_min) / kPointsPerMm, w.page_width / kPointsPerMm,
                       w.page_height / kPointsPerMm, w.text});
    }
    return out;
}

std::string describe(const Word& w) {
    // Only the numbers go into the fixed buffer. The word itself is joined on afterwards, so a
    // long one is shown whole in a failure message.
    char box[96];
    std::snprintf(box, sizeof box, " (page %d, x %.1f-%.1f, y %.1f-%.1f mm)", w.page, w.left, w.right, w.bottom, w.top);
    return "\"" + w.text + "\"" + box;
}

// Drops spaces, tabs and line feeds, so that a text compares equal wherever the printout wrapped
// it. The bytes of a multi-byte UTF-8 letter are all above the ASCII range, so no letter is
// damaged. Other blanks, such as a no-break space, stay in.
std::string without_blanks(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '\n') out += c;
    }
    return out;
}

// Every word inside the page and its margins; below `lowest` only the footer line, whose
// words end below `footer_top`.
void expect_within_margins(const std::vector<Word>& words, double left, double right, double lowest,
                           double footer_top) {
    // With no words at all the loop below would check nothing and pass. The assertion leaves this
    // helper only; the calling test goes on.
    ASSERT_FALSE(words.empty());
    for (const auto& w : words) {
        EXPECT_TRUE(w.left >= left - 0.3 && w.right <= right + 0.3) << "outside the margins: " << describe(w);
        EXPECT_TRUE(w.bottom >= 0 && w.top <= w.page_height && w.right <= w.page_width) << "off the page: " << describe(w);
        // With `lowest` 24 and `footer_top` 18, a word from 19 to 22 mm fails: too low for the
        // body, too high for the footer. A footer word whose top is at 17 mm passes. A
        // `footer_top` of 0 leaves no room for a footer.
        EXPECT_TRUE(w.bottom >= lowest || w.top <= footer_top) << "below the bottom margin: " << describe(w);
    }
}

// No word's box overlaps another's on the same page.
void expect_no_overlap(const std::vector<Word>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The inner loop stops at the first word of another page, which keeps the pairwise
        // comparison within one page. It relies on the words of a page standing together in the
        // list.
        for (std::size_t j = i + 1; j < words.size() && words[j].page == words[i].page; ++j) {
            const Word& a = words[i];
            const Word& b = words[j];
            // The width shared by the two boxes, negative when there is a gap between them. Boxes
            // at 20-40 and 39.9-50 share 0.1 mm. Width and height must both exceed 0.05 mm to
            // count, so boxes that merely touch pass, as do neighbours on one line or one above
            // the other.
            const double x = std::min(a.right, b.right) - std::max(a.left, b.left);
            const double y = std::min(a.top, b.top) - std::max(a.bottom, b.bottom);
            EXPECT_FALSE(x > 0.05 && y > 0.05) << describe(a) << " overlaps " << describe(b);
        }
    }
}

// The words that start in the column [left, right), in reading order: page, line, left to right.
std::vector<Word> column(const std::vector<Word>& words, double left, double right) {
    std::vector<Word> in;
    for (const auto& w : words) {
        // Only the left edge decides. A word that starts in the column and runs out of it is kept,
        // so that read_in_column can report it instead of missing it.
        if (w.left >= left - 0.3 && w.left < right) in.push_back(w);
    }
    // Bottoms within 0.5 mm count as one line, since words on a line may differ slightly in their
    // boxes. Heights are measured upwards, so the larger bottom comes first. The order holds as
    // long as separate lines lie clearly more than 0.5 mm apart.
    std::stable_sort(in.begin(), in.end(), [](const Word& a, const Word& b) {
        if (a.page != b.page) return a.page < b.page;
        if (std::abs(a.bottom - b.bottom) > 0.5) return a.bottom > b.bottom;
        return a.left < b.left;
    });
    return in;
}

// How often `expected` reads back in the column (its lines joined, blanks aside), each
// time with every word of it inside [left, right].
int read_in_column(const std::vector<Word>& words, double left, double right, const std::string& expected) {
    // Words that start outside the column are left out before joining. Otherwise an amount printed
    // beside a label of two lines would land in the middle of the label's text and the search
    // would fail.
    const auto in = column(words, left, right);
    std::string joined;
    std::vector<std::size_t> owner;  // the word of each byte
    for (std::size_t i = 0; i < in.size(); ++i) {
        const std::string t = without_blanks(in[i].text);
        joined += t;
        // One entry per byte rather than per letter, because the search below returns byte
        // positions. "Café" takes five bytes and so adds five entries with the same word index.
        owner.insert(owner.end(), t.size(), i);
    }
    const std::string wanted = without_blanks(expected);
    int found = 0;
    // The search looks for a substring, so a match may begin inside a word, and a short text is
    // also counted where it is part of a longer one. Callers that expect exactly one hit therefore
    // need a text that is unique in its column. The check for an empty text matters because an
    // empty string is found at every position.
    for (auto at = joined.find(wanted); at != std::string::npos && !wanted.empty(); at = joined.find(wanted, at + 1)) {
        ++found;
        // The owners of the first and last matched byte bound the run of words that make up this
        // occurrence; each of them must end before the column's right edge.
        for (std::size_t k = owner[at]; k <= owner[at + wanted.size() - 1]; ++k) {
            EXPECT_LE(in[k].right, right + 0.3) << "\"" << expected << "\" leaves its column: " << describe(in[k]);
        }
    }
    return found;
}

// Every word that is an amount lies wholly within one of the amount columns.
void expect_amounts_in_columns(const std::vector<Word>& words, const std::regex& amount, double from,
                               const std::vector<std::pair<double, double>>& columns) {
    int amounts = 0;
    for (const auto& w : words) {
        // Words that end at or left of `from` are skipped, so numbers in labels don't count. A
        // word that crosses the line is still tested: with `from` 118, an amount from 110 to 125
        // mm is examined and fails.
        if (w.right <= from || !std::regex_match(w.text, amount)) continue;
        ++amounts;
        const bool inside = std::any_of(columns.begin(), columns.end(), [&](const auto& c) {
            return w.left >= c.first - 0.3 && w.right <= c.second + 0.3;
        });
        EXPECT_TRUE(inside) << "an amount outside its column: " << describe(w);
    }
    // Guards against a pattern that matches nothing, for instance after a change of number format,
    // which would let the check pass without testing a single amount.
    EXPECT_GT(amounts, 0);
}

// The words less those on the lines that hold `marker`.
std::vector<Word> without_lines_of(const std::vector<Word>& words, const std::string& marker) {
    std::vector<Word> out;
    for (const auto& w : words) {
        // The marker must equal a whole word, punctuation included. Words count as being on its
        // line when they share its page and their bottoms differ by less than 0.5 mm.
        const bool marked = std::any_of(words.begin(), words.end(), [&](const Word& m) {
            return m.text == marker && m.page == w.page && std::abs(m.bottom - w.bottom) < 0.5;
        });
        if (!marked) out.push_back(w);
    }
    return out;
}

std::string layout_text(const std::string& pdf) { return pdf_text(pdf); }

// A booking of many lines through the booking route; accounts and journal made first.
void book(const TestServer& server, const Headers& headers, const std::string& date, const std::string& description,
          const std::vector<std::tuple<std::string, std::string, std::string, std::string>>& lines) {
    const auto db = server.db_file();
    // The journal is written straight to the database, and OR IGNORE lets one test book several
    // times on the same server. The ledger accounts are left to the caller.
    db_exec(db, "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) "
                "VALUES ('default','MEMO','Memoriaal','Memorial')");
    json list = json::array();
    int nr = 0;
    for (const auto& [account, side, amount, text] : lines) {
        list.push_back({{"line_nr", ++nr},
                        {"account_id", account},
                        {"debit_credit", side},
                        {"amount", amount},
                        {"effective_date", date},
                        {"description", text}});
    }
    // Period and year are cut from the date by position, so it must have the form YYYY-MM-DD:
    // "2024-08-31" gives period 8 and year 2024. The conversion is decimal, so the leading zero
    // does no harm.
    const json t = {{"company_id", "default"},
                    {"id", 0},
                    {"journal_id", "MEMO"},
                    {"description", description},
                    {"period_number", std::stoi(date.substr(5, 2))},
                    {"fiscal_year", std::stoi(date.substr(0, 4))},
                    {"date", date},
                    {"lines", list}};
    auto r = server.client().request("POST", "/api/v1/journals/book?force=true", t.dump(), headers);
    // A refused booking ends this helper but not the test that called it, so later failures in the
    // same test may only be a consequence of this one.
    ASSERT_EQ(r.status, 200) << r.body;
}

// The values are placed in the SQL text as they are, so a description that may hold an apostrophe
// must first go through sql_text.
void account(const std::filesystem::path& db, const std::string& id, const std::string& description,
             const std::string& type) {
    db_exec(db, "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('default', '" + id +
                    "', '" + description + "', '" + type + "')");
}

std::string sql_text(std::string text) {
    // Each quote is doubled and the search resumes two places on, past the pair; resuming any
    // earlier would find the inserted quote again and never end. In "Café 't Hoekje" the quote is
    // at byte 6, the pair fills 6 and 7, and the search goes on at 8.
    for (std::size_t at = text.find('\''); at != std::string::npos; at = text.find('\'', at + 2)) text.insert(at, "'");
    return text;
}

// Sections, accounts and texts go straight into the database, the bookings go through the API, and
// the report for 2024 is then fetched and measured. Bookings in 2023 as well as 2024 give both
// year columns figures to show.
TEST(PrintedDocuments, AnnualReportPrintsEveryNameWithinItsColumnAndYearsOnEveryPage) {
    TestServer server;
    const auto db = server.db_file();
    const Headers admin = session_headers(create_user_with_session(db, "boss"));
    db_exec(db, "UPDATE companies SET name = '" + sql_text(kCompanyName) + "', city = 'Łódź' WHERE id = 'default'");

    const std::string cost_label =
        "Afschrijvingen op immateriële en materiële vaste activa en bijzondere waardeverminderingen van vaste "
        "activa en van vlottende activa voor zover die niet gebruikelijk zijn";
    for (const auto& [parent, order, label, detail] : std::vector<std::tuple<std::string, int, std::string, int>>{
             {"balance_assets", 1, kCaption, 1},
             {"balance_assets", 2, "Liquide middelen", 1},
             {"balance_liabilities", 1, "Eigen vermogen", 0},
             {"balance_liabilities", 2, "Schulden aan leveranciers en handelskredieten", 1},
             {"pl_revenue", 1, "Netto-omzet", 1},
             {"pl_expenses", 1, cost_label, 1}}) {
        db_exec(db, "INSERT INTO annual_report_sections (company_id, parent, sort_order, label, show_detail) VALUES "
                    "('default', '" + parent + "', " + std::to_string(order) + ", '" + sql_text(label) + "', " +
                        std::to_string(detail) + ")");
    }
    // The section is found by its label, so the sections must be inserted first and the label
    // repeated exactly. A label that matches none inserts no row and raises no error; it would
    // only show later as missing figures.
    const auto map = [&](const std::string& id, const std::string& label) {
        db_exec(db, "INSERT INTO annual_report_section_accounts (section_id, company_id, account_id, sort_order) "
                    "SELECT id, 'default', '" + id + "', 0 FROM annual_report_sections WHERE label = '" +
                        sql_text(label) + "'");
    };
    // Seventy debtors: enough to carry the notes' table over a page.
    const std::string long_name = "Debiteur " + std::string(20, '-') + " " + kNames[0] + " " + kNames[2] + " " +
                                  kNames[4] + " " + "Rechtsopvolger van de handelsonderneming " + kNames[1] + " " +
                                  kNames[3] + " en " + kNames[5] + " en " + kNames[6];
    // Checks the test's own data: shortening the names above must not quietly turn this into an
    // easy case. The size is in bytes, not letters.
    ASSERT_GE(long_name.size(), 200u);
    std::vector<std::pair<std::string, std::string>> debtors;
    for (int i = 0; i < 70; ++i) {
        const std::string id = std::to_string(1300 + i);
        // The seven names recur ten times, so the account number is added to tell them apart:
        // index 7 takes the first name again and ends in 1307.
        const std::string name = i == 0 ? long_name : kNames[static_cast<std::size_t>(i) % kNames.size()] + " " + id;
        account(db, id, sql_text(name), "Balance");
        map(id, kCaption);
        debtors.emplace_back(id, name);
    }
    account(db, "1000", "Bank", "Balance");
    map("1000", "Liquide middelen");
    account(db, "0500", "Kapitaal", "Balance");
    map("0500", "Eigen vermogen");
    account(db, "1600", sql_text(kNames[6]), "Balance");
    map("1600", "Schulden aan leveranciers en handelskredieten");
    account(db, "8000", "Omzet", "ProfitLoss");
    map("8000", "Netto-omzet");
    account(db, "4000", sql_text(kNames[1] + " afschrijving"), "ProfitLoss");
    map("4000", cost_label);
    for (const std::string year : {"2023", "2024"}) {
        std::vector<std::tuple<std::string, std::string, std::string, std::string>> lines;
        long cents = 0;
        for (int i = 0; i < 70; ++i) {
            lines.emplace_back(debtors[static_cast<std::size_t>(i)].first, "Debit", std::to_string(100 + i) + ".25",
                               "factuur");
            cents += (100 + i) * 100 + 25;
        }
        // The credit balances the seventy debits of 100.25 up to 169.25, which add up to 943250
        // cents, or "9432.50". The remainder is written without a leading zero, so other amounts
        // must keep it at 10 or more.
        lines.emplace_back("8000", "Credit", std::to_string(cents / 100) + "." + std::to_string(cents % 100), "omzet");
        book(server, admin, year + "-06-30", "Omzet", lines);
        book(server, admin, year + "-07-31", "Afschrijving", {{"4000", "Debit", "1250.00", "a"}, {"1600", "Credit", "1250.00", "b"}});
    }
    // Booked in 2024 only, to bring an amount of ten digits into the figures. On 1300 it comes on
    // top of the invoice lines, while 0500 gets no other booking.
    book(server, admin, "2024-08-31", "Storting",
         {{"1300", "Debit", "1003739097.50", "storting"}, {"0500", "Credit", "1003739097.50", "storting"}});
    const std::string web_address = "https://www.example.org/jaarverslagen/" + std::string(60, 'x') +
                                    "/toelichting-op-de-grondslagen-van-waardering-en-resultaatbepaling.html";
    // The address has no blank at which a line could be broken, so it must be split inside the
    // word to stay between the margins. The later search still finds it, because the pieces are
    // joined again.
    ASSERT_GE(web_address.size(), 130u);
    const std::string activity = "De stichting houdt de aandelen van " + kNames[0] + " en " + kNames[1] +
                                 "; de volledige statuten staan op " + web_address + " en liggen ter inzage.";
    db_exec(db, "INSERT INTO annual_report_texts (company_id, key, value) VALUES ('default', 'business_activity', '" +
                    sql_text(activity) + "')");
    db_exec(db, "INSERT INTO stakeholders (id, company_id, name, share_pct, capital_account_id, sort_order) VALUES "
                "('s1', 'default', '" + sql_text(kNames[4] + " – " + kNames[3]) + "', '100', '0500', 1)");

    auto r = server.client().request("GET", "/api/v1/annual-report/pdf?fiscal_year=2024", "", admin);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto words = words_of(r.body);
    expect_within_margins(words, 20, 190, 24, 18);
    expect_no_overlap(words);

    // Full-width texts, labels in their column left of the amounts, accounts a little in.
    constexpr double kLabelRight = 118;
    EXPECT_GE(read_in_column(words, 20, 190, kCompanyName + " — Łódź — Jaarrekening 2024"), 2);
    EXPECT_EQ(read_in_column(words, 20, 190, activity), 1);
    EXPECT_EQ(read_in_column(words, 20, 190, kNames[4] + " – " + kNames[3]), 1);
    // Amounts start at 122 mm, beyond this column, so they do not interrupt a label that takes
    // several lines.
    EXPECT_EQ(read_in_column(words, 20, kLabelRight, kCaption), 3) << "balance sheet, note, note's total";
    EXPECT_EQ(read_in_column(words, 20, kLabelRight, cost_label), 3);
    for (const auto& [id, name] : debtors) {
        EXPECT_EQ(read_in_column(words, 20, kLabelRight, id + "  " + name), 1) << name;
    }
    const std::string text = layout_text(r.body);
    // None of the texts put in above holds a question mark, so one in the output would stand for a
    // letter lost on the way.
    EXPECT_EQ(text.find('?'), std::string::npos);
    EXPECT_EQ(text.find("\uFFFD"), std::string::npos);

    // Amounts stand in the two columns; every page with figures of both years says which is which.
    const std::regex amount(R"(\(?[0-9]{1,3}(\.[0-9]{3})*,[0-9]{2}\)?|-)");
    // The pattern takes amounts such as "1.250,00", the same in parentheses, and a lone hyphen.
    // Thousands need their dot: "9432,50" would not be recognised as an amount and so not be
    // checked.
    expect_amounts_in_columns(words, amount, kLabelRight, {{122, 155}, {157, 190}});
    EXPECT_EQ(std::count_if(words.begin(), words.end(), [](const Word& w) { return w.text == "1.003.739.097,50"; }),
              2);  // the debtor and the total
    int table_pages = 0;
    for (int page = 1; page <= words.back().page; ++page) {
        // Finds the uppermost figure in the right-hand column, that of 2023. Words at 20 mm or
        // lower are left out, which keeps the footer from counting as a figure. The start value of
        // -1 remains when the page has none, and such a page needs no year header.
        double highest_previous = -1;
        for (const auto& w : words) {
            if (w.page == page && w.left >= 157 && w.bottom > 20 && std::regex_match(w.text, amount)) {
                highest_previous = std::max(highest_previous, w.bottom);
            }
        }
        if (highest_previous < 0) continue;
        ++table_pages;
        const auto header = std::find_if(words.begin(), words.end(), [&](const Word& w) {
            return w.page == page && w.text == "2023" && w.left >= 157 && w.bottom > highest_previous;
        });
        // Has to be an assertion that stops the test, since the next check reads the header's
        // position.
        ASSERT_NE(header, words.end()) << "page " << page << " has figures without their years";
        EXPECT_TRUE(std::any_of(words.begin(), words.end(), [&](const Word& w) {
            return w.page == page && w.text == "2024" && w.left >= 122 && w.right <= 155.3 &&
                   std::abs(w.bottom - header->bottom) < 0.5;
        })) << "page " << page;
    }
    EXPECT_GE(table_pages, 5) << "balance sheet, profit and loss, notes over two pages and more";
}

// One booking of 150 lines, 149 debits and a credit for their sum, is printed and each line looked
// up again by its own text. The columns are narrow enough that the long account and the long
// descriptions have to wrap.
TEST(PrintedDocuments, BookingPrintoutKeepsEveryLineWithinItsColumns) {
    TestServer server;
    const auto db = server.db_file();
    const Headers admin = session_headers(create_user_with_session(db, "boss"));
    db_exec(db, "UPDATE companies SET name = '" + sql_text(kCompanyName) + "' WHERE id = 'default'");

    const std::string description = "Verkoop aan " + kNames[0] + ", " + kNames[1] + ", " + kNames[2] + ", " +
                                    kNames[3] + ", " + kNames[4] + ", " + kNames[5] + " en " + kNames[6] +
                                    " volgens de raamovereenkomsten van 2024, kenmerk " + std::string(30, 'X');
    ASSERT_GE(description.size(), 229u);
    const std::string long_account = "DEB-ŁÓDŹ-ČERMÁK-ŞTEFĂNESCU-ŐRY-0001";
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> lines;
    long cents = 0;
    for (int i = 1; i <= 149; ++i) {
        const std::string account_id = i == 7 ? long_account : "13" + std::to_string(10 + i % 50);
        {
            db_exec(db, "INSERT OR IGNORE INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                        "('default', '" + account_id + "', 'Debiteur', 'Balance')");
        }
        std::string text = "#" + std::to_string(i) + " " + kNames[static_cast<std::size_t>(i) % kNames.size()];
        if (i % 3 == 0) text += " factuur 2024-" + std::to_string(i) + " " + kNames[2];  // cut at 40 bytes
        // A word without blanks, 43 bytes long, so it meets both the cut, which leaves 37 of the
        // 40 letters, and the need to break inside a word.
        if (i == 10) text = "#10" + std::string(40, 'W');
        const std::string amount = i == 5 ? "1003739097.50" : std::to_string(i * 7) + ".13";
        cents += i == 5 ? 100373909750 : i * 700 + 13;
        lines.emplace_back(account_id, "Debit", amount, text);
    }
    db_exec(db, "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                "('default', '8000', 'Omzet', 'ProfitLoss')");
    // The lines add up to 100381730674 cents, giving "1003817306.74". As the remainder gets no
    // leading zero, changed amounts must keep it at 10 or more.
    const std::string total = std::to_string(cents / 100) + "." + std::to_string(cents % 100);
    lines.emplace_back("8000", "Credit", total, "#150 " + kNames[5]);
    book(server, admin, "2024-03-15", description, lines);
    // The server is new and holds just this one booking, so the highest id is the one just made.
    const std::string id = std::to_string(db_scalar(db, "SELECT MAX(id) FROM transactions"));

    auto r = server.client().request("GET", "/api/v1/transactions/pdf?id=" + id, "", admin);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto words = words_of(r.body);
    expect_within_margins(words, 20, 190, 15, 13);
    expect_no_overlap(words);

    EXPECT_EQ(read_in_column(words, 20, 190, kCompanyName), 1);
    EXPECT_EQ(read_in_column(words, 20, 190, "Omschrijving: " + description), 1);
    EXPECT_EQ(read_in_column(words, 30, 63, long_account), 1);
    int found = 0;
    for (const auto& [account_id, side, amount, text] : lines) {
        // The expected text is cut by the same function the program offers for this, so the test
        // follows its treatment of a multi-byte letter at the limit. A blank left at the end makes
        // no difference to the search.
        const std::string shown(vorandel::api::journal_maintenance::cut_utf8_bytes(text, 40));
        const int times = read_in_column(words, 65, 138, shown);
        EXPECT_EQ(times, 1) << shown;
        found += times;
        // Nothing past the cut.
        if (shown.size() < text.size()) {
            // The check above would also pass if the full text were printed, since the shortened
            // one is the beginning of it. Searching for the full text rules that out.
            EXPECT_EQ(read_in_column(words, 65, 138, text), 0) << text;
        }
    }
    EXPECT_EQ(found, 150);

    const std::regex amount(R"([0-9]+\.[0-9]{2})");
    expect_amounts_in_columns(words, amount, 139, {{140, 163}, {165, 190}});
    // Searching from the back finds the last "Totaal" in the document, in case the word also
    // occurs earlier.
    const auto last = std::find_if(words.rbegin(), words.rend(), [](const Word& w) { return w.text == "Totaal"; });
    ASSERT_NE(last, words.rend());
    for (const std::string& side : {std::string("Debet"), std::string("Credit")}) {
        const double left = side == "Debet" ? 140 : 165;
        // Debit and credit are equal in a balanced booking, so the same figure must appear twice
        // on the line, once at the left edge of each column. The position tells the two apart.
        EXPECT_TRUE(std::any_of(words.begin(), words.end(), [&](const Word& w) {
            return w.page == last->page && w.text == total && std::abs(w.left - left) < 0.3 &&
                   std::abs(w.bottom - last->bottom) < 0.5;
        })) << side << " total " << total;
    }
    EXPECT_EQ(layout_text(r.body).find("\uFFFD"), std::string::npos);
}

// This worksheet is printed from the figures in the request itself, so no accounts or bookings are
// needed, only a session.
TEST(PrintedDocuments, SupplementaryReturnKeepsBoxNamesInTheirColumn) {
    TestServer server;
    const Headers admin = session_headers(create_user_with_session(server.db_file(), "boss"));
    const std::vector<std::pair<std::string, std::string>> boxes = {
        {"1a", "Leveringen/diensten belast met hoog tarief"},
        {"1c", "Leveringen/diensten belast met andere tarieven, behalve 0%"},
        {"1e", "Leveringen/diensten belast met 0% of niet bij u belast"},
        {"2a", "Leveringen/diensten waarbij de heffing van omzetbelasting naar u is verlegd"},
        {"4b", "Leveringen/diensten uit landen binnen de EU: " + kNames[1] + ", " + kNames[2] + ", " + kNames[5]},
        {"rubriek-5b-voorbelasting", "Voorbelasting op inkopen bij " + kNames[6] + " en 中文 有限公司"},
    };
    json rows = json::array();
    for (const auto& [box, label] : boxes) {
        // The three amounts agree with each other: 12.50 less 1003739097.50 is -1003739085.00. The
        // second is written with a comma and a single decimal, so both ways of writing an amount
        // are sent.
        rows.push_back({{"rubriek", box}, {"label", label}, {"aangegeven", "1003739097.50"}, {"correct", "12,5"},
                        {"verschil", "-1003739085.00"}});
    }
    // The totals are six times the row amounts: 6022434585.00 declared, 75 correct and a
    // difference of -6022434510.00. A change in the number of boxes must be carried through here.
    const json body = {{"company_name", kCompanyName},         {"kvk", "12345678"},
                       {"fiscal_year", 2024},                  {"rows", rows},
                       {"total_aangegeven", "6022434585.00"}, {"total_correct", "75"},
                       {"total_verschil", "-6022434510.00"}};
    auto r = server.client().post("/api/v1/vat/suppletie/pdf", body.dump(), admin);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto words = words_of(r.body);
    // The right margin lies at 195 mm here, and a footer limit of 0 means that no word at all may
    // stand below 24 mm.
    expect_within_margins(words, 20, 195, 24, 0);
    expect_no_overlap(words);

    EXPECT_EQ(read_in_column(words, 20, 195, kCompanyName), 1);
    for (const auto& [box, label] : boxes) {
        // The column is only 10 mm wide, so the long box name has to be broken over several lines
        // and is read back from its pieces.
        EXPECT_EQ(read_in_column(words, 20, 30, box), 1) << box;
        // The label with Chinese letters cannot read back as it was sent; it is checked separately
        // below with the marks in place of those letters.
        if (label.find("中") == std::string::npos) {
            EXPECT_EQ(read_in_column(words, 32, 93, label), 1) << label;
        }
    }
    // Letters the font lacks are marked, one mark each, never dropped.
    const std::string marked = "Voorbelasting op inkopen bij " + kNames[6] + " en \uFFFD\uFFFD \uFFFD\uFFFD\uFFFD\uFFFD";
    // The two groups of two and four letters must give two and four marks, so the count shows that
    // none was merged or lost.
    EXPECT_EQ(read_in_column(words, 32, 93, marked), 1);
    const std::regex amount(R"(-?[0-9]+,[0-9]{2})");
    // The verdict, a sentence across the page, names the difference too.
    expect_amounts_in_columns(without_lines_of(words, "Belastingdienst:"), amount, 94,
                              {{95, 128}, {130, 163}, {165, 195}});
    // One for each of the six boxes. The total is a different figure, so it does not add to the
    // count, and the point that was sent must appear as a comma.
    EXPECT_EQ(std::count_if(words.begin(), words.end(), [](const Word& w) { return w.text == "1003739097,50"; }), 6);
}

}  // namespace
