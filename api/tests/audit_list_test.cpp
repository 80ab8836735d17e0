// The audit list's count and page: each combination of filters has a statement of its own
// that seeks the company's entries by the index of the filters given, and every
// combination lists exactly what one statement testing the filters as flags listed.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "query_plan.hpp"
#include "unanalyzed_schema.hpp"
#include "vorandel/api/audit.hpp"
#include "vorandel/storage/database.hpp"
#include "vorandel/storage/pool.hpp"
#include "vorandel/storage/seeds.hpp"

using namespace vorandel;
using test_support::plan_text;
using test_support::query_plan;
using test_support::UnanalyzedSchema;
namespace fs = std::filesystem;

namespace {

// Matches on part of a plan row, so an expected text can name just the piece that matters, such as
// the seek columns without the index.
bool any_row_has(const std::vector<std::string>& plan, const std::string& text) {
    return std::any_of(plan.begin(), plan.end(), [&](const std::string& row) { return row.find(text) != std::string::npos; });
}

// The list as one statement answered it for every combination, the filters passed as
// flags; kept here as the measure of the statements chosen per combination.
constexpr const char* kFlaggedCount =
    "SELECT COUNT(*) FROM audit_log WHERE company_id = ?1 AND (?2 = 0 OR entity_type = ?3) AND (?4 = 0 OR entity_id = "
    "?5)";
// A flag of 0 switches its filter off. The left join keeps entries whose user is absent or no
// longer exists, with null names. The id settles the order of equal timestamps, without which
// pages could not be compared row by row. The comparison below reads these columns by position, so
// their order must not change on its own.
constexpr const char* kFlaggedPage =
    "SELECT a.id, a.timestamp, a.user_id, a.action, a.entity_type, a.entity_id, a.details, u.username, u.display_name "
    "FROM audit_log a LEFT JOIN users u ON u.id = a.user_id WHERE a.company_id = ?1 AND (?2 = 0 OR a.entity_type = ?3) "
    "AND (?4 = 0 OR a.entity_id = ?5) ORDER BY a.timestamp DESC, a.id DESC LIMIT ?6 OFFSET ?7";

// Fills ?1 to ?5, which mean the same in both flagged statements; the page's limit and offset are
// left to the caller. Flag and value are separate because an empty string is a real filter: it
// selects entries with an empty type or id, while an absent filter selects them all.
void bind_flagged(SQLite::Statement& q, const std::string& company, const api::AuditEntryFilter& filter) {
    q.bind(1, company);
    q.bind(2, filter.entity_type ? 1 : 0);
    q.bind(3, filter.entity_type.value_or(""));
    q.bind(4, filter.entity_id ? 1 : 0);
    q.bind(5, filter.entity_id.value_or(""));
}

// One entry as compared: every field the page gives.
std::string entry_text(std::int64_t id, const api::AuditCsvRow& f) {
    // Values are quoted and a missing one is the bare word null, so a null, an empty string and
    // the text "null" all compare as different.
    const auto opt = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : std::string("null"); };
    return std::to_string(id) + "|" + f.timestamp + "|" + opt(f.user_id) + "|" + opt(f.username) + "|" +
           opt(f.display_name) + "|" + f.action + "|" + f.entity_type + "|" + f.entity_id + "|" + opt(f.details);
}

}  // namespace

TEST(AuditListPlans, EachFilterCombinationSeeksByItsIndex) {
    UnanalyzedSchema schema;
    struct Case {
        const char* name;
        api::AuditEntryFilter filter;
        std::string count_seek;  // in the count's plan
        std::string page_seek;   // in the page's plan
        bool page_in_order;      // the page's rows come in list order from the index
    };
    // The closing bracket in "(company_id=?)" matters: a seek that goes on to a second column does
    // not contain that text. With type and id both given, the index finds the entries but not in
    // time order, so the page has to sort them, while the count is answered from the index alone.
    // An id without a type seeks by company only.
    const std::vector<Case> cases = {
        {"no filter", {}, "(company_id=?)", "SEARCH a USING INDEX idx_audit_timestamp (company_id=?)", true},
        {"entity type",
         {std::string("periods"), std::nullopt},
         "(company_id=? AND entity_type=?)",
         "SEARCH a USING INDEX idx_audit_entity_time (company_id=? AND entity_type=?)",
         true},
        {"entity type and id",
         {std::string("periods"), std::string("7")},
         "SEARCH a USING COVERING INDEX idx_audit_entity (company_id=? AND entity_type=? AND entity_id=?)",
         "SEARCH a USING INDEX idx_audit_entity (company_id=? AND entity_type=? AND entity_id=?)",
         false},
        {"entity id", {std::nullopt, std::string("7")}, "(company_id=?)", "(company_id=?)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The statements follow from which filters are present, so each case must ask for its own
        // pair.
        const api::AuditListStatements sql = api::audit_list_statements(c.filter);
        const auto count = query_plan(schema.db(), sql.count);
        const auto page = query_plan(schema.db(), sql.page);
        EXPECT_TRUE(any_row_has(count, c.count_seek)) << plan_text(count);
        EXPECT_TRUE(any_row_has(page, c.page_seek)) << plan_text(page);
        // Compared as an equality, so it fails both when a sort step appears where the index
        // should give the order and when an expected one is gone.
        EXPECT_EQ(any_row_has(page, "USE TEMP B-TREE FOR ORDER BY"), !c.page_in_order) << plan_text(page);
        // Never the whole table, and the user of an entry by its key.
        EXPECT_FALSE(any_row_has(count, "SCAN a")) << plan_text(count);
        // The page names the table by its alias a. The same text also covers the count, since
        // "SCAN a" is the beginning of "SCAN audit_log".
        EXPECT_FALSE(any_row_has(page, "SCAN a")) << plan_text(page);
        // This is the index SQLite itself creates for a key constraint on users; its name follows
        // the table and the order of its constraints, so changing those can change the expected
        // text.
        EXPECT_TRUE(any_row_has(page, "SEARCH u USING INDEX sqlite_autoindex_users_1 (id=?)")) << plan_text(page);
        // No request text in the statements: the filters are parameters.
        EXPECT_EQ(std::string(sql.page).find("periods"), std::string::npos);
    }
}

TEST(AuditList, EveryFilterCombinationListsWhatTheFlaggedStatementListed) {
    std::random_device rd;
    // The random part keeps simultaneous runs from sharing a directory and its database.
    const fs::path dir = fs::temp_directory_path() / ("vorandel-audit-list-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir);
    // Declared before the pool and the reader, and so destroyed after them: the database is closed
    // by the time its directory is removed. It also runs when an ASSERT leaves the test early. The
    // error_code form keeps a failed removal from throwing out of the destructor.
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};
    auto opened = storage::Pool::open((dir / "a.db").string());
    ASSERT_TRUE(opened.has_value());
    storage::PoolHandle pool = *opened;
    EXPECT_TRUE(storage::migrate(*pool));
    for (const char* id : {"default", "system", "acme"}) ASSERT_TRUE(storage::ensure_company_row(*pool, id, id).has_value());
    {
        // The writing connection lives in a block of its own, so it is closed before the
        // comparison starts reading.
        SQLite::Database db((dir / "a.db").string(), SQLite::OPEN_READWRITE);
        db.exec("INSERT INTO users (id, username, password_hash, display_name, role) VALUES "
                "('u1', 'anna', 'x', 'Anna A', 'Admin'), ('u2', 'bert', 'x', 'Bert B', 'Boekhouder')");
        // Entries of two companies, with repeated timestamps (the order falls back on the
        // id), a deleted user, no user, an empty entity type and id.
        SQLite::Statement insert(db,
                                 "INSERT INTO audit_log (company_id, timestamp, user_id, action, entity_type, entity_id, "
                                 "details) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        // The fixed seed gives the same build the same entries on each run, so a failing
        // combination can be repeated.
        std::mt19937 random(6);
        const std::vector<std::string> types = {"periods", "transactions", "user", ""};
        const std::vector<std::string> ids = {"1", "2", "7", ""};
        const std::vector<std::optional<std::string>> users = {std::string("u1"), std::string("u2"),
                                                                std::string("gone"), std::nullopt};
        for (int i = 0; i < 400; ++i) {
            // A reset makes the statement ready to run again but keeps the values bound before.
            // That is why the null cases below bind null explicitly: otherwise an entry would
            // inherit the user or details of the one before it.
            insert.reset();
            // One entry in five goes to acme, so 80 of the 400 belong to it and 320 to default; a
            // list that ignored the company would show the wrong total.
            insert.bind(1, i % 5 == 0 ? "acme" : "default");
            // Three days times four seconds allow at most 12 different timestamps for 400 entries,
            // so ties are certain and the order by id is put to the test.
            insert.bind(2, "2026-03-0" + std::to_string(1 + random() % 3) + " 10:00:0" + std::to_string(random() % 4));
            const auto& user = users[random() % users.size()];
            if (user) {
                insert.bind(3, *user);
            } else {
                insert.bind(3);
            }
            insert.bind(4, "act" + std::to_string(i));
            insert.bind(5, types[random() % types.size()]);
            insert.bind(6, ids[random() % ids.size()]);
            if (i % 3 == 0) {
                insert.bind(7);
            } else {
                insert.bind(7, "{\"n\":" + std::to_string(i) + "}");
            }
            insert.exec();
        }
    }

    SQLite::Database reader((dir / "a.db").string(), SQLite::OPEN_READONLY);
    // Absent, matching, empty and unknown are four different questions: "none" occurs in no entry,
    // while the empty string does occur.
    const std::vector<std::optional<std::string>> type_filters = {std::nullopt, std::string("periods"),
                                                                  std::string(""), std::string("none")};
    const std::vector<std::optional<std::string>> id_filters = {std::nullopt, std::string("7"), std::string(""),
                                                                std::string("none")};
    struct Paging {
        std::int64_t limit, offset;
    };
    // Counts comparisons with at least one row. At most 54 of the 192 can have any: two companies,
    // three types, three ids and three pagings, since "nobody", "none" and offset 1000 give
    // nothing.
    int compared = 0;
    for (const char* company : {"default", "acme", "nobody"}) {
        for (const auto& type : type_filters) {
            for (const auto& id : id_filters) {
                // A first page, a page starting mid-list at the fifteenth entry, a limit above the
                // 400 entries, and an offset past the end.
                for (const Paging paging : {Paging{50, 0}, Paging{7, 14}, Paging{500, 0}, Paging{10, 1000}}) {
                    const api::AuditEntryFilter filter{type, id};
                    SCOPED_TRACE(std::string(company) + " type=" + type.value_or("(absent)") +
                                 " id=" + id.value_or("(absent)") + " limit=" + std::to_string(paging.limit) +
                                 " offset=" + std::to_string(paging.offset));
                    auto page = api::read_audit_page(*pool, company, filter, paging.limit, paging.offset);
                    ASSERT_TRUE(page.has_value()) << page.error().to_string();

                    SQLite::Statement count(reader, kFlaggedCount);
                    bind_flagged(count, company, filter);
                    ASSERT_TRUE(count.executeStep());
                    // The total counts the entries the filter matches, not those on the page, so
                    // it must also be right when the offset lies past the end and the page is
                    // empty.
                    EXPECT_EQ(page->total, count.getColumn(0).getInt64());

                    SQLite::Statement rows(reader, kFlaggedPage);
                    bind_flagged(rows, company, filter);
                    rows.bind(6, paging.limit);
                    rows.bind(7, paging.offset);
                    std::vector<std::string> expected;
                    while (rows.executeStep()) {
                        // The reference row is put in the same struct the page returns, so one
                        // function turns both into text. Columns 7 and 8 are the joined user
                        // names, null when no user matches.
                        api::AuditCsvRow f;
                        const auto text = [&](int i) -> std::optional<std::string> {
                            if (rows.getColumn(i).isNull()) return std::nullopt;
                            return rows.getColumn(i).getString();
                        };
                        f.timestamp = rows.getColumn(1).getString();
                        f.user_id = text(2);
                        f.action = rows.getColumn(3).getString();
                        f.entity_type = rows.getColumn(4).getString();
                        f.entity_id = rows.getColumn(5).getString();
                        f.details = text(6);
                        f.username = text(7);
                        f.display_name = text(8);
                        expected.push_back(entry_text(rows.getColumn(0).getInt64(), f));
                    }
                    std::vector<std::string> got;
                    for (const auto& e : page->items) got.push_back(entry_text(e.id, e.fields));
                    // Whole lists are compared, so a wrong order, a missing entry or an extra one
                    // fails as surely as a wrong field.
                    EXPECT_EQ(got, expected);
                    if (!expected.empty()) ++compared;
                }
            }
        }
    }
    // The combinations above found entries, not only empty pages.
    EXPECT_GT(compared, 40);
}
