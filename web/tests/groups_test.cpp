// Permission groups over HTTP: the catalogue, the group list and detail, group changes,
// memberships, and who may make them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "test_server.hpp"

using namespace vorandel::test_support;
using nlohmann::json;

namespace {

// Fixture for the permission group API, tested from outside: a request goes out with a user's
// session headers, then the reply and, mostly, the database rows behind it are checked. GoogleTest
// builds a new fixture for each test, so the three users are created anew. Root stands for the
// installation's administrator, clerk and acme_admin for people with a role in company acme only.
// A request that names no company is about the company "default".
class GroupsApi : public ::testing::Test {
protected:
    // Acme comes first because clerk and acme_admin get their roles in it. Root is created without
    // roles or companies, which makes it a member of default's Admin group; the tests below count
    // on that membership.
    GroupsApi() {
        create_company(db(), "acme", "Acme BV");
        root = create_user_with_session(db(), "root");
        clerk = create_user_with_session(db(), "clerk", {{"acme", "Boekhouder"}}, {"acme"});
        acme_admin = create_user_with_session(db(), "acmeadmin", {{"acme", "Admin"}}, {"acme"});
    }

    // Lets a test read or prepare rows directly, past the HTTP rules. It needs the server member,
    // which is built before the constructor body runs.
    [[nodiscard]] std::filesystem::path db() const { return server.db_file(); }

    HttpResult get(const std::string& path, const TestUser& user) const {
        return server.client().get(path, session_headers(user));
    }
    HttpResult post(const std::string& path, const json& body, const TestUser& user) const {
        return server.client().post(path, body.dump(), session_headers(user));
    }
    // Throws on a body that is not JSON, which GoogleTest reports as a failure of the running
    // test.
    static json parse(const HttpResult& r) { return json::parse(r.body); }
    // A JSON object without an error_key gives "", so a reply that unexpectedly succeeds shows up
    // as a plain mismatch with the expected key.
    static std::string error_key(const HttpResult& r) { return json::parse(r.body).value("error_key", ""); }

    // Both arguments are needed: "Admin", for instance, exists in acme as well as in default, with
    // a different id in each.
    std::string group_id(const std::string& company, const std::string& name) const {
        return db_text(db(), "SELECT id FROM groups WHERE company_id = '" + company + "' AND name = '" + name + "'");
    }
    // Uses EXPECT because the ASSERT macros return without a value and do not compile in a
    // function that returns a string. After a failed create the test therefore goes on, with an
    // empty id if the reply has none.
    std::string create(const json& body, const TestUser& user) const {
        const auto r = post("/api/v1/groups/create", body, user);
        EXPECT_EQ(r.status, 200) << r.body;
        return parse(r).value("id", "");
    }

    // Declared ahead of the users, whose creation in the constructor body writes to this server's
    // database.
    TestServer server;
    TestUser root, clerk, acme_admin;
};

TEST_F(GroupsApi, CatalogueAndListStartWithTheSystemGroups) {
    const auto catalogue = get("/api/v1/groups/permissions?company_id=acme", clerk);
    ASSERT_EQ(catalogue.status, 200);
    // ordered_json keeps the keys as the server sent them. Plain json sorts them by name, so the
    // dumps below would start with "description" instead of "key".
    const auto items = nlohmann::ordered_json::parse(catalogue.body)["items"];
    // Fatal on purpose: front() and back() may not be called on an empty array.
    ASSERT_EQ(items.size(), 27u);
    EXPECT_EQ(items.front().dump(),
              R"({"key":"booking.create","namespace":"booking","description":"Nieuwe boekingen maken"})");
    EXPECT_EQ(items.back().dump(),
              R"({"key":"client.tag_private","namespace":"client","description":"Boekingen als privé markeren"})");

    // The new group goes to default, next to the five system groups. Sorted by name alone, "Audit"
    // would come third, between Api and Boekhouder; expecting it last shows that system groups are
    // listed first.
    create({{"name", "Audit"}}, root);
    const auto list = get("/api/v1/groups/list", root);
    ASSERT_EQ(list.status, 200);
    const auto groups = nlohmann::ordered_json::parse(list.body)["items"];
    ASSERT_EQ(groups.size(), 6u);
    const std::vector<std::string> names = {"Admin", "Api", "Boekhouder", "Klant", "Readonly", "Audit"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(groups[i]["name"], names[i]);
        // Indexes 0 to 4 are the system groups, index 5 is Audit.
        EXPECT_EQ(groups[i]["is_system"], i < 5);
    }
    std::vector<std::string> keys;
    // Collects the keys in the order of the reply, so a field that is added, dropped or moved
    // fails the comparison.
    for (const auto& [k, v] : groups[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "is_system", "created_at", "member_count",
                                              "permission_count"}));
    // The same number as the catalogue has items: Admin starts with every key.
    EXPECT_EQ(groups[0]["permission_count"], 27);
    EXPECT_EQ(groups[0]["member_count"], 1);  // root
    EXPECT_EQ(groups[5]["permission_count"], 0);

    // The list needs no admin.groups; the detail does.
    EXPECT_EQ(get("/api/v1/groups/list?company_id=acme", clerk).status, 200);
    // The clerk belongs to acme and names an acme group, so the missing permission is what stops
    // the request, not the company.
    const auto detail = get("/api/v1/groups/get?company_id=acme&id=" + group_id("acme", "Admin"), clerk);
    EXPECT_EQ(detail.status, 400);
    EXPECT_EQ(error_key(detail), "error.permission_denied");
}

TEST_F(GroupsApi, GetShowsKeysAndMembersOfTheCompanysGroupOnly) {
    const auto admin_group = group_id("acme", "Admin");
    const auto r = get("/api/v1/groups/get?company_id=acme&id=" + admin_group, acme_admin);
    ASSERT_EQ(r.status, 200) << r.body;
    const json body = parse(r);
    EXPECT_EQ(body["name"], "Admin");
    // The detail returns the keys themselves, where the list gives a count.
    EXPECT_EQ(body["permissions"].size(), 27u);
    ASSERT_EQ(body["members"].size(), 1u);
    EXPECT_EQ(body["members"][0]["username"], "acmeadmin");

    // The same id asked under another company is not found there.
    EXPECT_EQ(get("/api/v1/groups/get?company_id=default&id=" + admin_group, root).status, 404);
    EXPECT_EQ(get("/api/v1/groups/get?company_id=acme", root).status, 400);  // id missing
}

TEST_F(GroupsApi, CreateTrimsTheNameAndKeepsOnlyCatalogueKeys) {
    // Of the three keys sent, "Report.view" differs from a catalogue key in letter case and "x.y"
    // is in no catalogue entry. Both are dropped without an error and the create still answers
    // 200.
    const auto r = post("/api/v1/groups/create",
                        {{"name", "  Controle "}, {"permissions", {"report.view", "Report.view", "x.y"}}}, root);
    ASSERT_EQ(r.status, 200) << r.body;
    // Position 0 in the raw text pins the id as the first field of the reply, which the parsed
    // json can no longer show.
    EXPECT_EQ(r.body.find(R"({"id":"grp_)"), 0u) << r.body;
    const json body = parse(r);
    const std::string id = body["id"];
    // 12 + 1 + 3 + 1 + 15 makes 32 hex digits: a version 4 UUID without hyphens, with its version
    // digit at place 13 and its variant digit at place 17.
    EXPECT_TRUE(std::regex_match(id, std::regex("grp_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;
    EXPECT_EQ(body["status"], "created");
    // The empty part between the bars shows that a description left out is stored as an empty
    // string. A NULL would make the whole concatenation NULL.
    EXPECT_EQ(db_text(db(), "SELECT name || '|' || description || '|' || is_system FROM groups WHERE id = '" + id +
                                "'"),
              "Controle||0");
    EXPECT_EQ(db_text(db(), "SELECT group_concat(permission_key) FROM group_permissions WHERE group_id = '" + id + "'"),
              "report.view");
    EXPECT_NE(create({{"name", "Controle2"}}, root), id);
}

TEST_F(GroupsApi, CreateRefusals) {
    // Makes the first case below a duplicate; without it that create would succeed.
    create({{"name", "Controle"}}, root);
    struct Case {
        json body;
        int status;
        const char* key;
    };
    // Names are trimmed before they are judged, so a name of blanks counts as missing and "
    // Readonly " as reserved. A repeated key is a conflict, unlike an unknown key, which is
    // dropped.
    const std::vector<Case> cases = {
        {{{"name", "Controle"}}, 409, "error.already_exists"},
        {{{"name", " \t\n "}}, 400, "error.group.name_required"},
        {{{"name", "Admin"}}, 400, "error.group.reserved_name"},
        {{{"name", " Readonly "}}, 400, "error.group.reserved_name"},
        {{{"name", "Dubbel"}, {"permissions", {"report.view", "report.view"}}}, 409, "error.already_exists"},
        {{{"name", "Elders"}, {"company_id", "nope"}}, 400, "error.invalid_company_id"},
    };
    for (const auto& c : cases) {
        const auto r = post("/api/v1/groups/create", c.body, root);
        EXPECT_EQ(r.status, c.status) << c.body.dump() << " -> " << r.body;
        EXPECT_EQ(error_key(r), c.key) << c.body.dump();
    }
    // Another letter case is another name; the failed creates left nothing behind.
    EXPECT_EQ(post("/api/v1/groups/create", {{"name", "controle"}}, root).status, 200);
    // For "Dubbel" this shows that the create is all or nothing: a conflict among its keys may not
    // leave the group behind without them.
    EXPECT_EQ(db_scalar(db(), "SELECT COUNT(*) FROM groups WHERE name IN ('Dubbel', 'Elders')"), 0);
    EXPECT_EQ(db_scalar(db(), "SELECT COUNT(*) FROM groups WHERE company_id = 'default' AND name = 'Admin'"), 1);
    // A body without any name is refused as malformed with 422; a name that is present but blank
    // got 400 above.
    EXPECT_EQ(post("/api/v1/groups/create", json::parse(R"({"description":"x"})"), root).status, 422);
}

TEST_F(GroupsApi, SystemGroupsCannotBeDeleted) {
    const auto admin_group = group_id("default", "Admin");
    const auto r = post("/api/v1/groups/delete", {{"id", admin_group}}, root);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_key(r), "error.group.system_protected");
    // The refusal has to come before anything is removed: all 27 keys and root's membership are
    // still there.
    EXPECT_EQ(db_scalar(db(), "SELECT COUNT(*) FROM group_permissions WHERE group_id = '" + admin_group + "'"), 27);
    EXPECT_EQ(db_scalar(db(), "SELECT COUNT(*) FROM user_groups WHERE group_id = '" + admin_group + "'"), 1);
}

TEST_F(GroupsApi, DeleteRemovesKeysAndMembershipsButNotUsers) {
    const auto id = create({{"name", "Tijdelijk"}, {"permissions", {"report.view", "bank.import"}}}, root);
    // Gives the group a member, so that the zero count of memberships after the delete proves
    // something.
    ASSERT_EQ(post("/api/v1/groups/add-user", {{"group_id", id}, {"user_id", clerk.id}}, root).status, 200);
    const auto r = post("/api/v1/groups/delete", {{"id", id}}, root);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"status":"deleted"})");
    EXPECT_EQ(db_scalar(db(), "SELECT COUNT(*) FROM group_permissions WHERE group_id = '" + id + "'"), 0);
    EXPECT_EQ(db_scalar(db(), "SELECT COUNT(*) FROM user_groups WHERE group_id = '" + id + "'"), 0);
    EXPECT_EQ(db_scalar(db(), "SELECT COUNT(*) FROM users WHERE id = '" + clerk.id + "'"), 1);
    // Deleting is not repeatable: the second request finds no group and says so.
    EXPECT_EQ(post("/api/v1/groups/delete", {{"id", id}}, root).status, 404);
    // A group of another company is not found under this one.
    const auto acme_group = create({{"name", "AcmeOnly"}, {"company_id", "acme"}}, root);
    // Names no company, so the id is looked up in default. Root may manage acme's groups, as the
    // create just showed, so the 404 comes from the company and not from a missing right.
    EXPECT_EQ(post("/api/v1/groups/delete", {{"id", acme_group}}, root).status, 404);
    EXPECT_EQ(db_scalar(db(), "SELECT COUNT(*) FROM groups WHERE id = '" + acme_group + "'"), 1);
}

TEST_F(GroupsApi, UpdateAndSetPermissionsAddressExistingGroupsOnly) {
    const auto id = create({{"name", "Controle"}, {"description", "oud"}}, root);

    auto r = post("/api/v1/groups/update", {{"id", id}, {"description", "nieuw"}}, root);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"status":"updated"})");
    // Only the description was sent, and the name stayed: a field left out of an update keeps its
    // value.
    EXPECT_EQ(db_text(db(), "SELECT name || '|' || description FROM groups WHERE id = '" + id + "'"), "Controle|nieuw");
    // The reserved names hold for renaming too; otherwise an update would get round the check that
    // create makes.
    EXPECT_EQ(post("/api/v1/groups/update", {{"id", id}, {"name", "Admin"}}, root).status, 400);
    EXPECT_EQ(post("/api/v1/groups/update", {{"id", "grp_none"}, {"name", "X"}}, root).status, 404);
    // A system group may be renamed and described.
    EXPECT_EQ(post("/api/v1/groups/update", {{"id", group_id("default", "Klant")}, {"description", "d"}}, root).status,
              200);

    r = post("/api/v1/groups/set-permissions", {{"group_id", id}, {"permissions", {"booking.create", "nope"}}}, root);
    ASSERT_EQ(r.status, 200) << r.body;
    // The count is the number of keys sent, not stored: "nope" is counted here, yet the next check
    // finds just "booking.create".
    EXPECT_EQ(r.body, R"({"status":"updated","count":2})");
    EXPECT_EQ(db_text(db(), "SELECT group_concat(permission_key) FROM group_permissions WHERE group_id = '" + id + "'"),
              "booking.create");
    // A repeated key rolls the whole change back: the old keys stay.
    r = post("/api/v1/groups/set-permissions", {{"group_id", id}, {"permissions", {"report.view", "report.view"}}},
             root);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(db_text(db(), "SELECT group_concat(permission_key) FROM group_permissions WHERE group_id = '" + id + "'"),
              "booking.create");
    // An empty list is a valid set for an ordinary group and takes all its keys away.
    r = post("/api/v1/groups/set-permissions", {{"group_id", id}, {"permissions", json::array()}}, root);
    EXPECT_EQ(r.body, R"({"status":"updated","count":0})");
    EXPECT_EQ(post("/api/v1/groups/set-permissions", {{"group_id", "grp_none"}, {"permissions", {"report.view"}}}, root)
                  .status,
              404);
    // An unknown group must not leave key rows that belong to no group.
    EXPECT_EQ(db_scalar(db(), "SELECT COUNT(*) FROM group_permissions WHERE group_id = 'grp_none'"), 0);
}

TEST_F(GroupsApi, MembershipsAreAddedOnceAndRemovedWhenPresent) {
    const auto readonly = group_id("acme", "Readonly");
    const json body = {{"company_id", "acme"}, {"group_id", readonly}, {"user_id", clerk.id}};
    // The second round sends the same membership again. It gets the same answer, and the count
    // after the loop shows that still one row exists.
    for (int i = 0; i < 2; ++i) {
        const auto r = post("/api/v1/groups/add-user", body, root);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, R"({"status":"added"})");
    }
    EXPECT_EQ(db_scalar(db(), "SELECT COUNT(*) FROM user_groups WHERE group_id = '" + readonly + "'"), 1);

    EXPECT_EQ(post("/api/v1/groups/add-user", {{"company_id", "acme"}, {"group_id", readonly}, {"user_id", "u-ghost"}},
                   root)
                  .status,
              404);
    EXPECT_EQ(post("/api/v1/groups/add-user", {{"group_id", readonly}, {"user_id", clerk.id}}, root).status,
              404);  // that group is acme's, not default's

    auto r = post("/api/v1/groups/remove-user", body, root);
    EXPECT_EQ(r.body, R"({"status":"removed"})");
    // Removing is stricter than adding: a membership that is already gone gives 404.
    EXPECT_EQ(post("/api/v1/groups/remove-user", body, root).status, 404);

    r = post("/api/v1/groups/add-user", {{"group_id", readonly}}, root);
    EXPECT_EQ(r.status, 422);
    // The reply names the missing field, so a caller can tell what to add.
    EXPECT_NE(r.body.find("user_id"), std::string::npos);
}

TEST_F(GroupsApi, ChangesNeedAdminGroupsInTheCompanyTheGuardAllows) {
    // A Boekhouder lacks admin.groups.
    auto r = post("/api/v1/groups/create?company_id=acme", {{"name", "X"}}, clerk);
    // Two refusals to keep apart: 400 with error.permission_denied for a user who lacks the key
    // inside a company of their own, and 403 with error.access_denied for a company the user may
    // not enter.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_key(r), "error.permission_denied");
    // Acme's administrator manages acme's groups, and no other company's, also when the
    // company is named only in the body.
    r = post("/api/v1/groups/create?company_id=acme", {{"name", "AcmeTeam"}, {"company_id", "acme"}}, acme_admin);
    EXPECT_EQ(r.status, 200) << r.body;
    // The query names acme, which this user may manage, and the body names default. The body's
    // company has to be checked as well, or the group would be created there.
    r = post("/api/v1/groups/create?company_id=acme", {{"name", "Stiekem"}, {"company_id", "default"}}, acme_admin);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(error_key(r), "error.access_denied");
    r = post("/api/v1/groups/add-user?company_id=acme",
             {{"company_id", "default"}, {"group_id", group_id("default", "Admin")}, {"user_id", acme_admin.id}},
             acme_admin);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(db_scalar(db(), "SELECT COUNT(*) FROM groups WHERE name = 'Stiekem'"), 0);
    // Had the request passed, acme's administrator would have become a member of default's Admin
    // group.
    EXPECT_EQ(db_scalar(db(), "SELECT COUNT(*) FROM user_groups WHERE company_id = 'default' AND user_id = '" +
                                  acme_admin.id + "'"),
              0);
    // Without a session nothing passes.
    EXPECT_EQ(server.client().post("/api/v1/groups/create", R"({"name":"X"})").status, 401);
}

TEST_F(GroupsApi, NoGroupChangeLeavesTheSystemWithoutAnAdministrator) {
    const std::string admin = group_id("default", "Admin");
    // Puts the group's name, its number of keys and its member ids into one string, so a single
    // comparison notices a change in any of them. Without members group_concat yields NULL and so
    // does the whole text, which then no longer equals the earlier state.
    const auto admin_state = [&] {
        return db_text(db(), "SELECT name || '|' || (SELECT COUNT(*) FROM group_permissions WHERE company_id = "
                             "'default' AND group_id = g.id) || '|' || (SELECT group_concat(user_id) FROM user_groups "
                             "WHERE company_id = 'default' AND group_id = g.id) FROM groups g WHERE company_id = "
                             "'default' AND id = '" + admin + "'");
    };
    const std::string before = admin_state();
    ASSERT_EQ(before, "Admin|27|" + root.id);

    // root is the only administrator of the installation (acme's Admin is no such one).
    const std::vector<std::pair<std::string, json>> roads = {
        {"/api/v1/groups/remove-user", {{"group_id", admin}, {"user_id", root.id}}},
        {"/api/v1/groups/remove-user", {{"company_id", "default"}, {"group_id", admin}, {"user_id", root.id}}},
        {"/api/v1/groups/set-permissions", {{"group_id", admin}, {"permissions", json::array()}}},
        {"/api/v1/groups/set-permissions", {{"group_id", admin}, {"permissions", {"booking.create", "admin.groups"}}}},
        {"/api/v1/groups/set-permissions", {{"group_id", admin}, {"permissions", {"admin.users", "nope"}}}},
        {"/api/v1/groups/update", {{"id", admin}, {"name", "Beheer"}}},
        {"/api/v1/groups/update", {{"id", admin}, {"name", ""}, {"description", "weg"}}},
    };
    // The roads are taking out the last member, cutting the keys and renaming the group. Both
    // admin.users and admin.groups must stay: each of the two non-empty key lists lacks one of
    // them. An empty new name is refused in the same way.
    for (const auto& [path, body] : roads) {
        const auto r = post(path, body, root);
        EXPECT_EQ(r.status, 400) << path << " " << body.dump() << " -> " << r.body;
        EXPECT_EQ(error_key(r), "error.auth.last_admin_demote") << path << " " << body.dump();
        // Checked after each request, so a road that changes something before it is refused is
        // named in the failure.
        EXPECT_EQ(admin_state(), before) << path << " " << body.dump();
    }
    const auto deleted = post("/api/v1/groups/delete", {{"id", admin}}, root);
    EXPECT_EQ(deleted.status, 400);
    EXPECT_EQ(admin_state(), before);
    // admin_state leaves the description out, so it is read separately: "weg", sent along with the
    // refused empty name, may not have been saved.
    EXPECT_EQ(db_text(db(), "SELECT description FROM groups WHERE id = '" + admin + "'"),
              "Volledig systeembeheer en alle boekhoud-acties.");

    // What keeps an administrator passes: the name kept, the administration keys kept, a
    // company's own administrator leaving that company's Admin group.
    EXPECT_EQ(post("/api/v1/groups/update", {{"id", admin}, {"name", "Admin"}, {"description", "Beheer"}}, root).status,
              200);
    auto r = post("/api/v1/groups/set-permissions",
                  {{"group_id", admin}, {"permissions", {"admin.users", "admin.groups", "report.view"}}}, root);
    EXPECT_EQ(r.status, 200) << r.body;
    // Two administration keys and one other are left of the 27. The group still counts as
    // administrators, and the requests below run on these three keys.
    EXPECT_EQ(admin_state(), "Admin|3|" + root.id);
    r = post("/api/v1/groups/remove-user",
             {{"company_id", "acme"}, {"group_id", group_id("acme", "Admin")}, {"user_id", acme_admin.id}}, root);
    EXPECT_EQ(r.status, 200) << r.body;

    // With a second active administrator either may leave the group, but not both; an
    // inactive member does not count.
    const TestUser second = create_user_with_session(db(), "second");
    const TestUser dormant = create_user_with_session(db(), "dormant");
    // Set directly in the database, so dormant stays a member of the Admin group while being
    // inactive.
    db_exec(db(), "UPDATE users SET active = 0 WHERE id = '" + dormant.id + "'");
    r = post("/api/v1/groups/remove-user", {{"group_id", admin}, {"user_id", root.id}}, second);
    EXPECT_EQ(r.status, 200) << r.body;
    // The group still has two members, second and dormant, but one active administrator. Second
    // holds admin.groups, so it is the rule about the last administrator that refuses this, not a
    // missing permission.
    r = post("/api/v1/groups/remove-user", {{"group_id", admin}, {"user_id", second.id}}, second);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_key(r), "error.auth.last_admin_demote");
    EXPECT_EQ(db_scalar(db(), "SELECT COUNT(*) FROM user_groups WHERE group_id = '" + admin + "' AND user_id = '" +
                                  second.id + "'"),
              1);
}

// Two requests released together, each taking one of the last two administrators out,
// by the group's membership or by deactivation: one passes, the other is refused. The
// caller holds the administration keys through a group of its own, so neither request
// is stopped by its gate whatever the other did first.
TEST_F(GroupsApi, TwoAtOnceNeverTakeOutTheLastTwoAdministrators) {
    db_exec(db(), "INSERT INTO groups (company_id, id, name, description, is_system) VALUES "
                  "('default', 'grp_keepers', 'Keepers', '', 0)");
    // These two keys let the keeper make both kinds of request, but do not make it an
    // administrator for the rule: that takes membership of the Admin group. Otherwise both
    // removals could pass.
    db_exec(db(), "INSERT INTO group_permissions (company_id, group_id, permission_key) VALUES "
                  "('default', 'grp_keepers', 'admin.groups'), ('default', 'grp_keepers', 'admin.users')");
    // The empty role list and the explicit company keep this user out of default's Admin group,
    // where root and second were put by default.
    const TestUser keeper = create_user_with_session(db(), "keeper", {}, {"default"});
    db_exec(db(), "INSERT INTO user_groups (company_id, user_id, group_id) VALUES ('default', '" + keeper.id +
                      "', 'grp_keepers')");
    const TestUser second = create_user_with_session(db(), "second");
    const std::string admin = group_id("default", "Admin");

    const auto remove = [&](const TestUser& who) {
        return post("/api/v1/groups/remove-user", {{"group_id", admin}, {"user_id", who.id}}, keeper);
    };
    // Goes through the user endpoint, so the rule has to hold between two different endpoints and
    // not just within the group calls.
    const auto deactivate = [&](const TestUser& who) {
        return server.client().request("PUT", "/api/v1/auth/users/update",
                                       json{{"id", who.id}, {"active", false}}.dump(), session_headers(keeper));
    };
    // Counts active members of default's Admin group, so it drops by one whether a user is removed
    // from the group or deactivated.
    const std::string active_admins =
        "SELECT COUNT(DISTINCT u.id) FROM users u JOIN user_groups ug ON ug.user_id = u.id WHERE u.active = 1 AND "
        "ug.company_id = 'default' AND ug.group_id = '" + admin + "'";

    for (int round = 0; round < 6; ++round) {
        // Undoes the previous round, whichever road had passed: both users become active again and
        // both memberships exist. OR IGNORE skips the membership that is still there.
        db_exec(db(), "UPDATE users SET active = 1 WHERE id IN ('" + root.id + "', '" + second.id + "')");
        db_exec(db(), "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) VALUES ('default', '" +
                          root.id + "', '" + admin + "'), ('default', '" + second.id + "', '" + admin + "')");
        ASSERT_EQ(db_scalar(db(), active_admins), 2);

        std::promise<void> go;
        const std::shared_future<void> released = go.get_future().share();
        // launch::async forces a thread of its own. With the default policy the call could be put
        // off until get(), and the two requests would run one after the other.
        auto first = std::async(std::launch::async, [&] {
            released.wait();
            return remove(root);
        });
        auto other = std::async(std::launch::async, [&, round] {
            released.wait();
            // Even rounds set removal against removal, odd rounds removal against deactivation:
            // three rounds of each. The round is captured by value.
            return round % 2 == 0 ? remove(second) : deactivate(second);
        });
        // Has to come before the get() calls: both threads wait for this signal, and get() would
        // otherwise never return.
        go.set_value();
        const HttpResult a = first.get();
        const HttpResult b = other.get();

        // A sum of 2 would mean that both administrators went out, 0 that the requests blocked
        // each other.
        EXPECT_EQ((a.status == 200 ? 1 : 0) + (b.status == 200 ? 1 : 0), 1)
            << "round " << round << ": " << a.status << " " << a.body << " / " << b.status << " " << b.body;
        for (const HttpResult* r : {&a, &b}) {
            if (r->status == 200) continue;
            EXPECT_EQ(r->status, 400) << "round " << round << ": " << r->body;
            const std::string key = error_key(*r);
            // Either request can be the one that loses, so both keys for the last administrator
            // are accepted.
            EXPECT_TRUE(key == "error.auth.last_admin_demote" || key == "error.auth.last_admin")
                << "round " << round << ": " << key;
        }
        // The replies alone do not prove it: the database must have exactly one active
        // administrator left.
        EXPECT_EQ(db_scalar(db(), active_admins), 1) << "round " << round;
    }
}

TEST_F(GroupsApi, MyPermissionsAreTheCallersSortedKeys) {
    const auto reader = create_user_with_session(db(), "reader", {{"acme", "Readonly"}}, {"acme"});
    const auto r = get("/api/v1/groups/my-permissions?company_id=acme", reader);
    ASSERT_EQ(r.status, 200) << r.body;
    // Compared as raw text, which fixes the sorting, "report.export" before "report.view", as well
    // as the order of the two fields.
    EXPECT_EQ(r.body, R"({"permissions":["report.export","report.view"],"user_id":")" + reader.id + "\"}");
    // Without a company the keys are those held in default, where root has all 27 through Admin.
    EXPECT_EQ(parse(get("/api/v1/groups/my-permissions", root))["permissions"].size(), 27u);
}

}  // namespace
