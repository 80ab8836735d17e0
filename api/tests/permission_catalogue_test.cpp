// The permission catalogue, the default grants of the system groups, their seeding and
// the one-time conversion of legacy user roles into group memberships.

#include "vorandel/api/permission_catalogue.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "vorandel/storage/database.hpp"
#include "vorandel/storage/seeds.hpp"

using namespace vorandel;
using namespace vorandel::api;
namespace fs = std::filesystem;

namespace {

// A migrated database with the companies "default", "system" and "acme".
class CatalogueDb {
public:
    CatalogueDb() {
        std::random_device rd;
        // Two random numbers in the name keep test processes that run side by side out of each
        // other's folder.
        dir_ = fs::temp_directory_path() / ("vorandel-catalogue-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir_);
        pool = storage::open_database("sqlite:" + (dir_ / "c.db").string()).value();
        EXPECT_TRUE(storage::migrate(*pool));
        for (const char* id : {"default", "system", "acme"}) {
            EXPECT_TRUE(storage::ensure_company_row(*pool, id, id).has_value());
        }
    }
    ~CatalogueDb() {
        // The pool goes first so that its database file is no longer held open when the folder is
        // deleted. The error_code overload keeps a failed removal from throwing out of the
        // destructor.
        pool.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    CatalogueDb(const CatalogueDb&) = delete;
    CatalogueDb& operator=(const CatalogueDb&) = delete;

    // Runs one or more statements outside any explicit transaction. A statement SQLite refuses
    // throws, which fails the test at that point instead of letting it go on with half its setup.
    void exec(const std::string& sql) {
        auto c = pool->acquire().value();
        c.db().exec(sql);
    }
    // Reads the first column of the first row, so the query must yield a row; a COUNT(*) does so
    // even when nothing matches.
    std::int64_t count(const std::string& sql) {
        auto c = pool->acquire().value();
        return c.db().execAndGet(sql).getInt64();
    }
    // Gives the first column of the rows in the order the query returns them. A test that expects
    // several rows in a fixed order therefore needs an ORDER BY in its query.
    std::vector<std::string> column(const std::string& sql) {
        auto c = pool->acquire().value();
        SQLite::Statement q(c.db(), sql);
        std::vector<std::string> out;
        while (q.executeStep()) out.push_back(q.getColumn(0).getString());
        return out;
    }
    // Grant counts per system group name of one company.
    std::map<std::string, std::int64_t> grants(const std::string& company) {
        auto c = pool->acquire().value();
        // The count is a subquery rather than a join, so a system group without grants still
        // appears, with 0. The reseeding test relies on that for the emptied Boekhouder group.
        SQLite::Statement q(c.db(),
                            "SELECT g.name, (SELECT COUNT(*) FROM group_permissions gp WHERE gp.company_id = "
                            "g.company_id AND gp.group_id = g.id) FROM groups g WHERE g.company_id = ?1 AND "
                            "g.is_system = 1");
        q.bind(1, company);
        std::map<std::string, std::int64_t> out;
        while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
        return out;
    }
    // Looks the group up by its present name, so a renamed group is no longer found under its old
    // one. The result is empty when there is no such group. Both arguments go into the SQL as they
    // are and must hold no single quote.
    std::string group_id(const std::string& company, const std::string& name) {
        auto ids = column("SELECT id FROM groups WHERE company_id = '" + company + "' AND name = '" + name + "'");
        return ids.empty() ? std::string() : ids.front();
    }

    storage::PoolHandle pool;

private:
    fs::path dir_;
};

// Compared both with the lists from default_group_permissions and with the rows seeding writes, so
// a change to a group's defaults has to be made here too.
const std::map<std::string, std::int64_t> kDefaultGrantCounts = {
    {"Admin", 27}, {"Boekhouder", 21}, {"Readonly", 2}, {"Api", 6}, {"Klant", 5}};

// Copies the views into strings, so that the lists compare directly with vectors of strings. Such
// a comparison also checks the order of the keys.
std::vector<std::string> as_strings(const std::vector<std::string_view>& keys) {
    return {keys.begin(), keys.end()};
}

}  // namespace

TEST(PermissionCatalogue, TwentySevenUniqueKeysInTheirFixedOrder) {
    // Asserted rather than expected, because front() and back() below are undefined on an empty
    // catalogue.
    ASSERT_EQ(ALL_PERMISSIONS.size(), 27U);
    std::set<std::string_view> keys;
    for (const auto& p : ALL_PERMISSIONS) {
        // insert() reports false in its second member when the key is already in the set, which is
        // how a duplicate shows up.
        EXPECT_TRUE(keys.insert(p.key).second) << p.key;
        // The namespace is one of the seven areas.
        EXPECT_TRUE((std::set<std::string_view>{"booking", "report", "data", "integration", "workflow", "admin",
                                                "client"}.contains(p.namespace_)))
            << p.key;
        EXPECT_FALSE(p.description.empty()) << p.key;
    }
    // Of the order, only the two ends are pinned here; a new key put before the first or after the
    // last entry fails these lines, as well as the count.
    EXPECT_EQ(ALL_PERMISSIONS.front().key, "booking.create");
    EXPECT_EQ(ALL_PERMISSIONS.front().description, "Nieuwe boekingen maken");
    EXPECT_EQ(ALL_PERMISSIONS.back().key, "client.tag_private");
    EXPECT_EQ(ALL_PERMISSIONS.back().namespace_, "client");
    EXPECT_EQ(ALL_PERMISSIONS.back().description, "Boekingen als privé markeren");
}

// First checks rules that hold for the five groups alike, then the content of each one, and last
// that names which differ at all from a system name yield nothing.
TEST(PermissionCatalogue, DefaultGrantsOfTheSystemGroups) {
    for (const auto& [name, expected] : kDefaultGrantCounts) {
        const auto keys = default_group_permissions(name);
        EXPECT_EQ(static_cast<std::int64_t>(keys.size()), expected) << name;
        const std::set<std::string_view> unique(keys.begin(), keys.end());
        EXPECT_EQ(unique.size(), keys.size()) << name << " holds a key twice";
        for (auto key : keys) EXPECT_TRUE(is_known_permission_key(key)) << name << ": " << key;
        EXPECT_FALSE(system_group_description(name).empty()) << name;
    }

    std::vector<std::string> catalogue_order;
    for (const auto& p : ALL_PERMISSIONS) catalogue_order.emplace_back(p.key);
    // Admin must list the whole catalogue in the catalogue's own order, not just the same set of
    // keys.
    EXPECT_EQ(as_strings(default_group_permissions("Admin")), catalogue_order);

    const auto boekhouder = as_strings(default_group_permissions("Boekhouder"));
    EXPECT_EQ(std::vector<std::string>(boekhouder.begin(), boekhouder.begin() + 3),
              (std::vector<std::string>{"booking.create", "booking.update", "booking.reverse"}));
    // With the checks above this fixes the whole set: 21 distinct known keys that leave out these
    // six can only be the other 21 of the 27.
    for (const char* refused :
         {"booking.delete", "admin.users", "admin.groups", "admin.companies", "admin.api_keys", "admin.settings"}) {
        EXPECT_EQ(std::ranges::count(boekhouder, refused), 0) << refused;
    }
    EXPECT_EQ(std::ranges::count(boekhouder, "admin.audit"), 1);

    EXPECT_EQ(as_strings(default_group_permissions("Klant")),
              (std::vector<std::string>{"client.view", "client.upload", "client.tag_private", "report.view",
                                        "report.export"}));
    EXPECT_EQ(as_strings(default_group_permissions("Api")),
              (std::vector<std::string>{"booking.create", "booking.update", "report.view", "report.export",
                                        "relations.manage", "integration.confirm"}));
    EXPECT_EQ(as_strings(default_group_permissions("Readonly")),
              (std::vector<std::string>{"report.view", "report.export"}));

    // Names match exactly: a change of case, an added letter or a trailing space gives an empty
    // list and an empty description, not an error.
    for (const char* other : {"admin", "ADMIN", "Admins", "", "Klant "}) {
        EXPECT_TRUE(default_group_permissions(other).empty()) << other;
        EXPECT_TRUE(system_group_description(other).empty()) << other;
    }
}

TEST(PermissionCatalogue, KnownKeysAreExactMatches) {
    for (const auto& p : ALL_PERMISSIONS) EXPECT_TRUE(is_known_permission_key(p.key)) << p.key;
    // Near misses of one real key: other case, a trailing space, one letter short and one letter
    // more. They rule out matching by prefix or with case folded.
    for (const char* unknown : {"Booking.create", "booking.create ", "booking.creat", "booking.creates", ""}) {
        EXPECT_FALSE(is_known_permission_key(unknown)) << unknown;
    }
}

TEST(SeedPermissions, FreshDatabaseGetsTheCatalogueAndFiveSystemGroupsPerCompany) {
    CatalogueDb t;
    ASSERT_TRUE(seed_permissions(*t.pool).has_value());

    EXPECT_EQ(t.count("SELECT COUNT(*) FROM permissions"), 27);
    EXPECT_EQ(t.column("SELECT namespace || '|' || description FROM permissions WHERE key = 'client.tag_private'"),
              std::vector<std::string>{"client|Boekingen als privé markeren"});
    for (const char* company : {"default", "system", "acme"}) {
        EXPECT_EQ(t.grants(company), kDefaultGrantCounts) << company;
        // grants() sees only groups marked as system groups; this count takes in the others too,
        // so the five must be the only groups the company has.
        EXPECT_EQ(t.count(std::string("SELECT COUNT(*) FROM groups WHERE company_id = '") + company + "'"), 5);
        for (const auto& id : t.column(std::string("SELECT id FROM groups WHERE company_id = '") + company + "'")) {
            // regex_match must cover the whole id: the prefix and exactly 32 lowercase hexadecimal
            // digits.
            EXPECT_TRUE(std::regex_match(id, std::regex("grp_[0-9a-f]{32}"))) << id;
        }
    }
    EXPECT_EQ(t.column("SELECT description FROM groups WHERE company_id = 'acme' AND name = 'Boekhouder'"),
              std::vector<std::string>{"Boekingen, rapportages en stamdata — geen user-beheer."});
    // Every grant names a group of its own company.
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM group_permissions gp WHERE NOT EXISTS (SELECT 1 FROM groups g "
                      "WHERE g.company_id = gp.company_id AND g.id = gp.group_id)"),
              0);
}

// Seeds, changes the data the way administrators and older catalogues might leave it, and seeds
// again. The second run may add what is missing and refresh the catalogue's texts, but must not
// restore rights in groups that exist.
TEST(SeedPermissions, ReseedingKeepsTheRightsOfExistingGroupsAndMakesMissingOnes) {
    CatalogueDb t;
    ASSERT_TRUE(seed_permissions(*t.pool).has_value());
    // The ids are read before the changes, because the Admin group is renamed below and could then
    // not be found by name.
    const std::string readonly = t.group_id("acme", "Readonly");
    const std::string admin = t.group_id("default", "Admin");
    const std::string acme_boekhouder = t.group_id("acme", "Boekhouder");

    // Readonly starts with report.view and report.export; losing one and gaining admin.users
    // leaves it two grants that differ from its defaults. Its count alone would not show a reset,
    // so the keys themselves are compared later.
    t.exec("DELETE FROM group_permissions WHERE company_id = 'acme' AND group_id = '" + readonly +
           "' AND permission_key = 'report.export'");
    t.exec("INSERT INTO group_permissions VALUES ('acme', '" + readonly + "', 'admin.users')");
    // An emptied group looks much like one just made; seeding must tell them apart by the group's
    // existence, not by its number of grants.
    t.exec("DELETE FROM group_permissions WHERE company_id = 'acme' AND group_id = '" + acme_boekhouder + "'");
    t.exec("UPDATE permissions SET description = 'edited', namespace = 'x' WHERE key = 'report.view'");
    t.exec("INSERT INTO permissions (key, namespace) VALUES ('old.key', 'old')");
    t.exec("INSERT INTO groups (id, company_id, name) VALUES ('mine', 'acme', 'Eigen groep')");
    t.exec("INSERT INTO group_permissions VALUES ('acme', 'mine', 'booking.delete')");
    // With the name gone, the next seeding finds no Admin group in this company and makes a second
    // one, while this row keeps its id.
    t.exec("UPDATE groups SET name = 'Beheer', description = 'eigen tekst' WHERE company_id = 'default' AND "
           "id = '" + admin + "'");
    t.exec("DELETE FROM group_permissions WHERE company_id = 'default' AND group_id = '" + admin +
           "' AND permission_key = 'admin.audit'");
    t.exec("DELETE FROM groups WHERE company_id = 'system' AND name = 'Klant'");
    // This company did not exist at the first seeding, so its groups can only come from the
    // second.
    t.exec("INSERT INTO companies (id, name) VALUES ('later', 'Later BV')");

    ASSERT_TRUE(seed_permissions(*t.pool).has_value());

    // Existing system groups keep their ids and the rights their administrators left them,
    // also when emptied.
    EXPECT_EQ(t.group_id("acme", "Readonly"), readonly);
    EXPECT_EQ(t.column("SELECT permission_key FROM group_permissions WHERE company_id = 'acme' AND group_id = '" +
                       readonly + "' ORDER BY permission_key"),
              (std::vector<std::string>{"admin.users", "report.view"}));
    // at() throws when the name is absent, so this shows that the group is still there and has no
    // grants.
    EXPECT_EQ(t.grants("acme").at("Boekhouder"), 0);
    EXPECT_EQ(t.column("SELECT namespace || '|' || description FROM permissions WHERE key = 'report.view'"),
              std::vector<std::string>{"report|Rapportages bekijken"});
    // A key the catalogue does not name stays in the table: seeding refreshes and adds rows but
    // does not prune them.
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM permissions WHERE key = 'old.key'"), 1);
    // A group of the users' own is untouched.
    EXPECT_EQ(t.column("SELECT permission_key FROM group_permissions WHERE company_id = 'acme' AND group_id = 'mine'"),
              std::vector<std::string>{"booking.delete"});
    // A renamed system group keeps its grants; a new Admin group takes the system name.
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM group_permissions WHERE company_id = 'default' AND group_id = '" + admin +
                      "'"),
              26);
    // The Admin group had 27 grants and lost admin.audit, hence 26 above; its own description is
    // not overwritten either.
    EXPECT_EQ(t.column("SELECT description FROM groups WHERE id = '" + admin + "'"),
              std::vector<std::string>{"eigen tekst"});
    // An empty id would also differ, so it is the next line, with its 27 grants, that proves the
    // new group exists.
    EXPECT_NE(t.group_id("default", "Admin"), admin);
    EXPECT_EQ(t.grants("default").at("Admin"), 27);
    // A missing group is made with its defaults, and so are those of a company added since.
    EXPECT_EQ(t.grants("system"), kDefaultGrantCounts);
    EXPECT_EQ(t.grants("later"), kDefaultGrantCounts);
}

TEST(SeedPermissions, AKeyNewToTheCatalogueGoesToTheAdminGroupsOnceAndOnly) {
    CatalogueDb t;
    ASSERT_TRUE(seed_permissions(*t.pool).has_value());
    // As a database of a build whose catalogue lacked admin.audit: no group holds it and
    // the table of known keys does not name it.
    t.exec("DELETE FROM group_permissions WHERE permission_key = 'admin.audit'");
    // The missing row in permissions is what marks the key as new. Deleting the grants alone would
    // look like a choice of the administrators, which seeding respects, as the last part of this
    // test shows.
    t.exec("DELETE FROM permissions WHERE key = 'admin.audit'");
    // This key keeps its row in permissions and so counts as known. The acme Admin group now has
    // 27 - 2 = 25 grants, and seeding may give back only admin.audit, which makes 26.
    t.exec("DELETE FROM group_permissions WHERE company_id = 'acme' AND group_id = '" + t.group_id("acme", "Admin") +
           "' AND permission_key = 'booking.delete'");

    ASSERT_TRUE(seed_permissions(*t.pool).has_value());
    const std::string holders =
        "SELECT g.company_id || ':' || g.name FROM group_permissions gp JOIN groups g ON g.company_id = "
        "gp.company_id AND g.id = gp.group_id WHERE gp.permission_key = 'admin.audit' ORDER BY 1";
    // Boekhouder has admin.audit among its defaults as well, but its existing groups do not get
    // the key back; only the Admin groups do.
    EXPECT_EQ(t.column(holders), (std::vector<std::string>{"acme:Admin", "default:Admin", "system:Admin"}));
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM permissions WHERE key = 'admin.audit'"), 1);
    // Only the new key is handed out: a right taken away earlier stays away.
    EXPECT_EQ(t.grants("acme").at("Admin"), 26);

    // Once known, the key is not handed out again.
    t.exec("DELETE FROM group_permissions WHERE company_id = 'acme' AND permission_key = 'admin.audit'");
    ASSERT_TRUE(seed_permissions(*t.pool).has_value());
    EXPECT_EQ(t.column(holders), (std::vector<std::string>{"default:Admin", "system:Admin"}));
}

TEST(SeedPermissions, AFailingCompanyIsLeftWithoutHalfMadeGroups) {
    CatalogueDb t;
    ASSERT_TRUE(seed_permissions(*t.pool).has_value());
    // Raises Api from 6 grants to 7, so the final comparison also shows that the failed run left
    // an existing group's extra right alone.
    t.exec("INSERT INTO group_permissions VALUES ('acme', '" + t.group_id("acme", "Api") + "', 'admin.users')");
    // Two groups are missing, but the trigger below refuses a grant of Klant only. Readonly could
    // be made without trouble, so its absence afterwards shows that the company is rolled back as
    // a whole.
    t.exec("DELETE FROM groups WHERE company_id = 'acme' AND name IN ('Readonly', 'Klant')");
    // Refuse one grant of the Klant group in company acme: the whole company is rolled
    // back, so no group of it is made without all its grants.
    t.exec("CREATE TRIGGER refuse_grant BEFORE INSERT ON group_permissions WHEN NEW.company_id = 'acme' AND "
           "NEW.permission_key = 'client.upload' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto r = seed_permissions(*t.pool);
    ASSERT_FALSE(r.has_value());
    // The text raised by the trigger must reach the caller inside the error, not be replaced by a
    // general message.
    EXPECT_NE(r.error().to_string().find("refused"), std::string::npos);
    // The map compares names as well as counts, so a Readonly or Klant group left behind without
    // grants would fail here with a count of 0.
    EXPECT_EQ(t.grants("acme"), (std::map<std::string, std::int64_t>{{"Admin", 27}, {"Api", 7}, {"Boekhouder", 21}}));

    // A database whose companies cannot be read reports it.
    CatalogueDb broken;
    // Without the table under its expected name, the list of companies cannot be read, and seeding
    // must fail rather than succeed with nothing done.
    broken.exec("ALTER TABLE companies RENAME TO companies_gone");
    EXPECT_FALSE(seed_permissions(*broken.pool).has_value());
}

// The groups must be seeded first, since a legacy role is turned into membership of the system
// group with the same name.
TEST(LegacyRoles, ConvertedOnceSoLaterRemovalsLast) {
    CatalogueDb t;
    ASSERT_TRUE(seed_permissions(*t.pool).has_value());
    t.exec("INSERT INTO users (id, username, password_hash, display_name, role, active) VALUES "
           "('u1', 'anna', 'h', 'Anna', 'Boekhouder', 1), ('u2', 'bram', 'h', 'Bram', 'Readonly', 1), "
           "('u3', 'cor', 'h', 'Cor', 'Admin', 0), ('u4', 'dirk', 'h', 'Dirk', 'Api', 1)");
    // Each user stands for one case: Anna has two companies, Bram none, Cor is inactive and Dirk
    // already belongs to a group in his company.
    t.exec("INSERT INTO user_companies (user_id, company_id) VALUES ('u1', 'acme'), ('u1', 'default'), "
           "('u3', 'acme'), ('u4', 'acme')");
    // Dirk already has a group in acme and is left alone there.
    t.exec("INSERT INTO user_groups (company_id, user_id, group_id) VALUES ('acme', 'u4', '" +
           t.group_id("acme", "Klant") + "')");

    auto first = migrate_legacy_roles_once(*t.pool);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    // True means that this run did the conversion; the second run below returns false because it
    // finds it already done.
    EXPECT_TRUE(*first);
    // Anna gets her role's group in both companies, and Bram, without a company, gets his in
    // default. Cor gets nothing although he is linked to acme, and Dirk keeps Klant without
    // gaining Api.
    EXPECT_EQ(t.column("SELECT ug.user_id || '@' || ug.company_id || ':' || g.name FROM user_groups ug JOIN groups g "
                       "ON g.company_id = ug.company_id AND g.id = ug.group_id ORDER BY 1"),
              (std::vector<std::string>{"u1@acme:Boekhouder", "u1@default:Boekhouder", "u2@default:Readonly",
                                        "u4@acme:Klant"}));
    // The conversion leaves one settings row under the company system as its mark, so it is done
    // once for the whole database, not per company.
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM settings WHERE company_id = 'system' AND key = '" +
                      std::string(kLegacyRolesMigratedKey) + "'"),
              1);

    // An administrator takes Anna out of every group of acme: that lasts.
    t.exec("DELETE FROM user_groups WHERE user_id = 'u1' AND company_id = 'acme'");
    auto second = migrate_legacy_roles_once(*t.pool);
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(*second);
    // Anna still has her role and her link to acme but no group there, the same state as before
    // the first run. Only the mark keeps her from being put back.
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM user_groups WHERE user_id = 'u1' AND company_id = 'acme'"), 0);
}
