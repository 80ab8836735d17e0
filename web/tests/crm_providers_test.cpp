// Pipedrive and HubSpot: outside organisations merged into the company's relations over
// real HTTP, with a recording stand-in for the CRM on loopback.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "jobs_fixture.hpp"
#include "provider_fixture.hpp"
#include "vorandel/api/integrations/crm.hpp"
#include "vorandel/api/integrations/integrations.hpp"

namespace ig = vorandel::api::integrations;
namespace api = vorandel::api;
using provider_testing::error_key;
using provider_testing::json;

namespace {

const std::string kPipedrivePath = "/organizations";
const std::string kHubSpotPath = "/crm/v3/objects/companies";
// The exact raw query of a first page. A later page has "&after=" and the cursor added behind it,
// and the tests compare text, so the order of the properties counts.
const std::string kHubSpotQuery = "limit=100&properties=name,domain,phone,city,country,zip,address,vat_id";

// The CRM stand-in answers a page by one query parameter ("start" or "after"); the page
// under "*" answers any value without a page of its own, a value without either is 404.
struct CrmFixture : provider_testing::ProviderFixture {
    // Guards pages, which the route handler reads while answering and the test body rewrites
    // between syncs.
    std::mutex mutex;
    // Body text by the value of the paging parameter; the key "" is the request that carries no
    // such parameter.
    std::map<std::string, std::string> pages;

    // The page is looked up when a request comes in, so set_page may be called before or after
    // serve and a test can swap pages between syncs. The handler holds this, so the fixture must
    // outlive the requests.
    void serve(const std::string& path, const std::string& param) {
        fake.route("GET", path, [this, param](const api::Request& r) {
            std::lock_guard lock(mutex);
            auto it = pages.find(r.query_param(param).value_or(""));
            if (it == pages.end()) it = pages.find("*");
            return it == pages.end() ? api::Response::json(404, "{}") : api::Response::json(200, it->second);
        });
    }
    void set_page(const std::string& key, const json& body) {
        std::lock_guard lock(mutex);
        pages[key] = body.dump();
    }
    // Drops the recorded requests together with the pages, so that a table-driven test sees just
    // the requests of its current case.
    void clear_pages() {
        std::lock_guard lock(mutex);
        pages.clear();
        fake.clear_requests();
    }
    // A further integration of the same service needs a name of its own.
    std::string create_named(const std::string& provider, const std::string& name, const json& credentials,
                             json config = json::object()) {
        // An address given by the caller wins, which lets a test point an integration at a port
        // where nothing answers.
        if (!config.contains("mock_base_url")) config["mock_base_url"] = fake.base_url();
        return ok("POST", "/api/v1/integrations/",
                  {{"provider", provider}, {"name", name}, {"credentials", credentials}, {"config", config}})
            .value("id", "");
    }
    // Uses EXPECT because ASSERT can't be used in a function that returns a value. The body comes
    // back on a failure too, so the caller's comparison then fails as well.
    std::string sync_reply(const std::string& id) {
        auto r = sync(id);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.body;
    }
    // Gives the queries undecoded and in order of arrival, so that percent-encoding and parameter
    // order can be checked.
    std::vector<std::string> queries(const std::string& path) const {
        std::vector<std::string> out;
        for (const auto& r : fake.requests_to(path)) out.push_back(r.raw_query);
        return out;
    }
    // Reads one SQL expression for the relation linked to an outside id. In expr, "r" is the
    // relation and "m" is its link; several columns are checked at once by joining them with '|'.
    std::string column(const std::string& source, const std::string& external_id, const std::string& expr) const {
        return text("SELECT " + expr +
                    " FROM relations r JOIN relation_external_mappings m ON m.company_id = r.company_id AND "
                    "m.relation_id = r.id WHERE m.source = '" +
                    source + "' AND m.external_id = '" + external_id + "'");
    }
};

// The whole reply as text, with note fixed at null. A sync that leaves a note can't be compared
// with this, so the country tests parse the reply instead.
std::string counts(int processed, int skipped) {
    return R"({"events_processed":)" + std::to_string(processed) + R"(,"events_skipped":)" + std::to_string(skipped) +
           R"(,"new_cursor":null,"note":null})";
}

// The start and limit in the answer stay 0 and 500 on every page; just the flag for more items
// varies. Passing nullptr as the organisations gives "data": null.
json pipedrive_page(json organisations, bool more) {
    return {{"success", true},
            {"data", std::move(organisations)},
            {"additional_data", {{"pagination", {{"start", 0}, {"limit", 500}, {"more_items_in_collection", more}}}}}};
}

// Takes the id as text, since a company with a numeric id is passed over by the sync.
json hubspot_company(const std::string& id, json properties) {
    return {{"id", id}, {"properties", std::move(properties)}};
}

}  // namespace

// ---- Pipedrive ----

TEST(CrmPipedrive, OrganisationBecomesOneLinkedRelationReadByTheRelationsArea) {
    CrmFixture f;
    f.serve(kPipedrivePath, "start");
    // json::array is spelled out because nlohmann turns a braced list of name and value pairs into
    // an object; here the list must stay a list of one organisation.
    f.set_page("0", pipedrive_page(json::array({{{"id", 42},
                                                 {"name", "Bakkerij X"},
                                                 {"email", json::array({{{"value", "a@b.nl"}, {"primary", true}}})}}}),
                                   false));
    // The token holds a space and a slash on purpose: it must arrive as tok%20en%2F1, or it would
    // break the query string.
    const std::string id = f.create("pipedrive", {{"api_token", "tok en/1"}});

    EXPECT_EQ(f.sync_reply(id), counts(1, 0));
    EXPECT_EQ(f.queries(kPipedrivePath), std::vector<std::string>{"api_token=tok%20en%2F1&start=0&limit=500"});
    // ASSERT, since the checks below read this one relation and mean nothing without it.
    ASSERT_EQ(f.count("SELECT COUNT(*) FROM relations"), 1);
    const std::string rel = f.column("pipedrive", "42", "r.id");
    EXPECT_TRUE(std::regex_match(rel, std::regex("rel_[0-9a-f]{32}"))) << rel;
    // The link's own id is a UUID; the fixed 4 that opens the third group is its version digit.
    EXPECT_TRUE(std::regex_match(f.text("SELECT id FROM relation_external_mappings"),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));
    EXPECT_EQ(f.text("SELECT integration_id FROM relation_external_mappings"), id);
    // One time for the relation's and the link's stamps, RFC 3339 with "+00:00".
    const std::string created = f.column("pipedrive", "42", "r.created_at");
    // The fraction may be absent or have 3, 6 or 9 digits, so a time that falls on a whole second
    // passes too.
    EXPECT_TRUE(std::regex_match(created, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << created;
    EXPECT_EQ(f.column("pipedrive", "42", "r.updated_at || '|' || m.created_at || '|' || m.last_synced_at"),
              created + "|" + created + "|" + created);

    // The relations area reads it as any other relation: defaults for what the CRM left
    // out, and no country where it gives none.
    auto shown = f.call("GET", "/api/v1/relations/get?id=" + rel);
    ASSERT_EQ(shown.status, 200) << shown.body;
    // Compared as text, so the order of the fields counts as well. The tax registration country is
    // "NL" by default, while the country of the address stays empty.
    EXPECT_EQ(shown.body, R"({"company_id":"default","id":")" + rel +
                              R"(","name":"Bakkerij X","contact":null,"telephone":null,"fax":null,)"
                              R"("email":"a@b.nl","website":null,"commerce_nr":null,"tax_registration_country":"NL",)"
                              R"("tax_ident":null,"street_address":{"street":"","city":"","postal_code":"",)"
                              R"("country":""},"postal_address":null,"bank_accounts":[],"buyer_reference":null,)"
                              R"("oin":null})");

    // The second sync finds the link: still one relation, counted as updated.
    EXPECT_EQ(f.sync_reply(id), counts(1, 0));
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM relations"), 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM relation_external_mappings"), 1);
    // Both the id and the creation time are the old ones, which shows that the row was updated and
    // not deleted and made anew.
    EXPECT_EQ(f.column("pipedrive", "42", "r.id || r.created_at"), rel + created);
    EXPECT_EQ(f.text("SELECT last_sync_status FROM integrations WHERE id = '" + id + "'"), "ok");
}

TEST(CrmPipedrive, OrganisationFieldsAndWhatASecondSyncKeeps) {
    CrmFixture f;
    f.serve(kPipedrivePath, "start");
    // Nine records of which four are usable. Passed over are an id with a fraction, an id as text,
    // a null name, a missing id, and 9223372036854775808, which is one more than a signed 64-bit
    // integer holds. The largest such integer and a negative id are taken.
    f.set_page("0", pipedrive_page(
                        json::parse(R"([
        {"id": 12.5, "name": "Komma"},
        {"id": "7", "name": "Tekst-id"},
        {"id": 9223372036854775808, "name": "Te groot"},
        {"id": 8, "name": null},
        {"name": "Zonder id"},
        {"id": 9223372036854775807, "name": "Grootste"},
        {"id": -7, "name": "Negatief"},
        {"id": 9, "name": "Negen", "phone": "0612345678", "website": "https://w.nl", "address": "Straat 1",
         "email": [{"value": ""}, {"label": "werk"}, "los", {"value": 5}, {"value": "tweede@x.nl"}]},
        {"id": 10, "name": "Tien", "email": "los@x.nl", "phone": [{"value": "030-1"}], "website": "https://oud.nl"}
    ])"),
                        false));
    const std::string id = f.create("pipedrive", {{"api_token", "t"}});
    // Four records are processed, and the five unusable ones do not show up as skipped: that count
    // stays 0.
    EXPECT_EQ(f.sync_reply(id), counts(4, 0));
    // The ids are stored as text and sort that way: "-7" comes first because '-' sorts before the
    // digits, and "10" comes before "9". The inner query fixes the order before the ids are
    // joined.
    EXPECT_EQ(f.text("SELECT group_concat(external_id, ',') FROM (SELECT external_id FROM relation_external_mappings "
                     "ORDER BY external_id)"),
              "-7,10,9,9223372036854775807");
    // IFNULL shows a NULL as '-', which keeps it apart from a stored empty text, and keeps one
    // NULL from making the whole joined text NULL.
    const std::string fields =
        "r.name || '|' || IFNULL(r.email,'-') || '|' || IFNULL(r.telephone,'-') || '|' || IFNULL(r.website,'-') || "
        "'|' || r.street_address_street || '|' || r.street_address_country";
    EXPECT_EQ(f.column("pipedrive", "9", fields), "Negen|tweede@x.nl|-|https://w.nl|Straat 1|");
    // The other way round: here the email is bare text and stays NULL, while the phone is a list
    // and is read.
    EXPECT_EQ(f.column("pipedrive", "10", fields), "Tien|-|030-1|https://oud.nl||");

    // A present field overwrites, also with an empty text; an absent or null one keeps.
    f.set_page("0", pipedrive_page(json::parse(R"([
        {"id": 9, "name": "Negen BV", "website": "", "address": null},
        {"id": 10, "name": "", "website": null, "email": [{"value": "nieuw@x.nl"}]}
    ])"),
                                   false));
    EXPECT_EQ(f.sync_reply(id), counts(2, 0));
    EXPECT_EQ(f.column("pipedrive", "9", fields), "Negen BV|tweede@x.nl|-||Straat 1|");
    // An empty name is accepted and stored; a null name makes the record unusable.
    EXPECT_EQ(f.column("pipedrive", "10", fields), "|nieuw@x.nl|030-1|https://oud.nl||");
    // Organisations that are absent from a later answer keep their relation: a sync does not
    // delete, so the total below stays 4.
    EXPECT_EQ(f.column("pipedrive", "-7", "r.name"), "Negatief");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM relations"), 4);
}

TEST(CrmPipedrive, PagesByOffsetUntilNoMoreItemsOrNothingNew) {
    const json three = json::array({{{"id", 1}, {"name", "Een"}}, {{"id", 2}, {"name", "Twee"}}, {{"id", 3}, {"name", "Drie"}}});
    const json fourth = json::array({{{"id", 4}, {"name", "Vier"}}});
    // The starts are the offsets the sync must ask for, in order. They show where it stops, which
    // the processed count alone would not.
    struct Case {
        const char* name;
        std::map<std::string, json> pages;
        std::vector<std::string> starts;
        int processed;
    };
    // Trace of the service that ignores start: offset 0 brings 1, 2 and 3 and claims more, offset
    // 500 brings the same three, and nothing new ends the sync. The repeats are not counted again,
    // so 3 are processed. Without that stop the claim of more items would keep the sync going for
    // ever.
    const Case cases[] = {
        {"more items: start goes up by 500 whatever the page held",
         {{"0", pipedrive_page(three, true)}, {"500", pipedrive_page(fourth, false)}},
         {"0", "500"},
         4},
        {"no more items ends the sync", {{"0", pipedrive_page(three, false)}}, {"0"}, 3},
        {"a service that ignores start answers the same organisations again",
         {{"*", pipedrive_page(three, true)}},
         {"0", "500"},
         3},
        {"data null ends the sync whatever the pagination says",
         {{"0", pipedrive_page(three, true)}, {"500", pipedrive_page(nullptr, true)}},
         {"0", "500"},
         3},
        {"an empty first page", {{"0", pipedrive_page(json::array(), true)}}, {"0"}, 0},
    };
    CrmFixture f;
    f.serve(kPipedrivePath, "start");
    const std::string id = f.create("pipedrive", {{"api_token", "t"}});
    // One integration and one database serve all cases. An organisation linked in an earlier case
    // is updated in a later one and still counts as processed.
    for (const Case& c : cases) {
        f.clear_pages();
        for (const auto& [key, page] : c.pages) f.set_page(key, page);
        EXPECT_EQ(f.sync_reply(id), counts(c.processed, 0)) << c.name;
        std::vector<std::string> starts;
        // A request without a start would show as "?" and fail the comparison, instead of passing
        // for an offset.
        for (const auto& r : f.fake.requests_to(kPipedrivePath)) starts.push_back(r.query_param("start").value_or("?"));
        EXPECT_EQ(starts, c.starts) << c.name;
    }
    // The cases together use the ids 1 to 4, so repeated syncs left one relation for each.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM relations"), 4);
}

TEST(CrmPipedrive, ClientNeedsATokenAndADomainOfOneLabel) {
    // The rows with a mock_base_url depend on this; the end of the test unsets the variable and
    // the same key is then ignored.
    provider_testing::TestUrlsAllowed allowed;
    struct Case {
        json credentials;
        json config;
        std::string expected;  // the base URL, or the error's display text
    };
    // The domain becomes part of the host name, so it has to be a single label: letters, digits
    // and inner hyphens. A dot, slash, "@", space or leading hyphen is refused, and so are 64
    // characters, one above the DNS limit of 63 for a label. A refused value gives the same error
    // as a missing one.
    const Case cases[] = {
        {json::object(), {{"company_domain", "acme"}}, "credentials invalid: api_token missing"},
        {{{"api_token", ""}}, {{"company_domain", "acme"}}, "credentials invalid: api_token missing"},
        {{{"api_token", 5}}, {{"company_domain", "acme"}}, "credentials invalid: api_token missing"},
        {{{"api_token", "t"}}, {{"company_domain", "acme"}}, "https://acme.pipedrive.com/api/v1"},
        {{{"api_token", "t"}}, {{"company_domain", "Bakker-2"}}, "https://Bakker-2.pipedrive.com/api/v1"},
        {{{"api_token", "t"}}, json::object(), "config invalid: company_domain missing"},
        {{{"api_token", "t"}}, {{"company_domain", ""}}, "config invalid: company_domain missing"},
        {{{"api_token", "t"}}, {{"company_domain", 7}}, "config invalid: company_domain missing"},
        {{{"api_token", "t"}}, {{"company_domain", "evil.example/x?"}}, "config invalid: company_domain missing"},
        {{{"api_token", "t"}}, {{"company_domain", "a.b"}}, "config invalid: company_domain missing"},
        {{{"api_token", "t"}}, {{"company_domain", "acme "}}, "config invalid: company_domain missing"},
        {{{"api_token", "t"}}, {{"company_domain", "-acme"}}, "config invalid: company_domain missing"},
        {{{"api_token", "t"}}, {{"company_domain", "user@host"}}, "config invalid: company_domain missing"},
        {{{"api_token", "t"}}, {{"company_domain", std::string(64, 'a')}}, "config invalid: company_domain missing"},
        {{{"api_token", "t"}}, {{"mock_base_url", "http://127.0.0.1:9/x"}}, "http://127.0.0.1:9/x"},
        {{{"api_token", "t"}}, {{"mock_base_url", ""}}, ""},
    };
    for (const Case& c : cases) {
        // The context holds pointers to the config and the credentials, so both must live until
        // the client is made.
        ig::ProviderContext ctx;
        ctx.config = &c.config;
        ctx.credentials = &c.credentials;
        auto client = ig::pipedrive_client_from_context(ctx);
        // One expected text serves both outcomes: the base URL of a client, or the display text of
        // the error.
        EXPECT_EQ(client ? client->base_url : client.error().display(), c.expected) << c.config.dump();
    }

    // Outside test installations the test address is not honoured.
    vorandel::test_support::ScopedEnv off;
    off.set("VORANDEL_TEST_PROVIDER_URLS", std::nullopt);
    const json creds{{"api_token", "t"}};
    const json config{{"mock_base_url", "http://127.0.0.1:9"}};
    ig::ProviderContext ctx;
    ctx.config = &config;
    ctx.credentials = &creds;
    auto client = ig::pipedrive_client_from_context(ctx);
    // Reading the error is valid just for a failed result, so the test stops here if a client was
    // made after all.
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().display(), "config invalid: company_domain missing");
}

TEST(CrmPipedrive, ConnectionTestAndSyncErrors) {
    CrmFixture f;
    // Set up before the integration is created, so the check for the token near the end also
    // covers what creation logs.
    jobs_testing::LogCapture log;
    const std::string secret = "geheim-token";
    const std::string id = f.create("pipedrive", {{"api_token", secret}});

    // The first status and body are what the CRM answers; reply and answer are what our own API
    // makes of them.
    struct Case {
        int status;
        std::string body;
        int reply;
        std::string answer;  // the reply's body or error key
        std::string logged;
    };
    // The connection test goes by the status: 299 with an empty body is fine. A 401 gets an error
    // key of its own, and another failure is logged with the path, the status and the body.
    const Case tests[] = {
        {200, R"({"data":{}})", 200, R"({"status":"ok"})", ""},
        {401, "{}", 400, "error.integrations.invalid_credentials", "Pipedrive wees het API-token af (401)"},
        {404, "nope", 400, "error.integrations.provider", "Pipedrive /users/me returned 404 Not Found: nope"},
        {299, "", 200, R"({"status":"ok"})", ""},
    };
    for (const Case& c : tests) {
        f.fake.reply("GET", "/users/me", c.status, c.body);
        auto r = f.test(id);
        EXPECT_EQ(r.status, c.reply) << c.status;
        EXPECT_EQ(r.status == 200 ? r.body : error_key(r), c.answer) << c.status;
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.has(c.logged)) << log.text();
        }
    }
    // The token travels in the query here, which is why the logged messages have to name the path
    // without its query.
    EXPECT_EQ(f.fake.requests_to("/users/me").back().raw_query, "api_token=" + secret);

    // A 401 during a sync is a provider error, unlike in the connection test. The logged body is
    // cut: of 250 characters 200 are kept, followed by an ellipsis, written here as its three
    // UTF-8 bytes.
    const Case syncs[] = {
        {401, std::string(250, 'x'), 400, "error.integrations.provider",
         "Pipedrive /organizations returned 401 Unauthorized: " + std::string(200, 'x') + "\xE2\x80\xA6"},
        {200, "geen json", 400, "error.integrations.provider", "parse JSON: "},
    };
    for (const Case& c : syncs) {
        f.fake.reply("GET", kPipedrivePath, c.status, c.body);
        auto r = f.sync(id);
        EXPECT_EQ(r.status, c.reply);
        EXPECT_EQ(error_key(r), c.answer);
        EXPECT_TRUE(log.has(c.logged)) << log.text();
        // The failure is also stored with the integration, as the same error key that the caller
        // gets and not the CRM's own text.
        EXPECT_EQ(f.text("SELECT last_sync_status || '|' || last_sync_error FROM integrations WHERE id = '" + id + "'"),
                  "error|" + c.answer);
    }
    // Looks through the text of the whole test, so neither the failed connection tests nor the
    // failed syncs may have logged the token.
    EXPECT_EQ(log.text().find(secret), std::string::npos);

    // Nothing listens on port 1.
    const std::string unreachable =
        f.create_named("pipedrive", "onbereikbaar", {{"api_token", "t"}}, {{"mock_base_url", "http://127.0.0.1:1"}});
    EXPECT_EQ(error_key(f.test(unreachable)), "error.integrations.network");
    EXPECT_EQ(error_key(f.sync(unreachable)), "error.integrations.network");

    // A missing key is refused before any request.
    f.fake.clear_requests();
    // The empty token is not refused when the integration is created but when it is used, in the
    // connection test as well as in the sync.
    const std::string tokenless = f.create_named("pipedrive", "zonder token", {{"api_token", ""}});
    EXPECT_EQ(error_key(f.test(tokenless)), "error.integrations.invalid_credentials");
    EXPECT_EQ(error_key(f.sync(tokenless)), "error.integrations.invalid_credentials");
    EXPECT_TRUE(f.fake.requests().empty());
}

TEST(CrmPipedrive, AddressPartsAndCountryCodeOverTheWholeText) {
    CrmFixture f;
    f.serve(kPipedrivePath, "start");
    // Pipedrive writes the address whole and in parts; parts left out are null.
    f.set_page("0", pipedrive_page(json::parse(R"([
        {"id": 1, "name": "Utrecht BV", "address": "Oudegracht 231, 3511 NK Utrecht, Netherlands",
         "address_route": "Oudegracht", "address_street_number": "231", "address_subpremise": null,
         "address_postal_code": "3511 NK", "address_locality": "Utrecht", "address_country": "Netherlands",
         "address_formatted_address": "Oudegracht 231, 3511 NK Utrecht, Netherlands"},
        {"id": 2, "name": "Tallinn OÜ", "address": "Narva mnt 5, 10117 Tallinn, Estonia",
         "address_route": "Narva mnt", "address_street_number": "5", "address_postal_code": "10117",
         "address_locality": "Tallinn", "address_country": "Estonia"},
        {"id": 3, "name": "Alleen tekst", "address": "Kerkstraat 1, Ergens", "address_route": null,
         "address_street_number": null, "address_postal_code": null, "address_locality": null,
         "address_country": null},
        {"id": 4, "name": "Zonder nummer", "address": "Markt, Gouda", "address_route": "Markt",
         "address_street_number": null, "address_locality": "Gouda", "address_country": "Nederland"},
        {"id": 5, "name": "Onbekend land", "address": "Main Road 1, Utopia", "address_route": "Main Road",
         "address_street_number": "1", "address_country": "Utopia"}
    ])"),
                                   false));
    const std::string id = f.create("pipedrive", {{"api_token", "t"}});
    // The reply carries a note this time, so its fields are read one by one.
    const json reply = json::parse(f.sync_reply(id));
    EXPECT_EQ(reply["events_processed"], 5);
    // The note is a message key followed by its parameter, naming the country that could not be
    // turned into a code.
    EXPECT_EQ(reply["note"], "integrations.crm.country_unknown|countries=Utopia");
    const std::string address = "r.street_address_street || '|' || r.street_address_postal_code || '|' || "
                                "r.street_address_city || '|' || r.street_address_country || '|' || "
                                "r.tax_registration_country";
    // Route and number are joined to "Oudegracht 231", and the parts win over the whole text. The
    // country name becomes the code NL for the address and for the tax registration.
    EXPECT_EQ(f.column("pipedrive", "1", address), "Oudegracht 231|3511 NK|Utrecht|NL|NL");
    EXPECT_EQ(f.column("pipedrive", "2", address), "Narva mnt 5|10117|Tallinn|EE|EE");
    // With all parts null the whole address text goes into the street. Nothing is guessed from it,
    // so postal code, city and country stay empty and the tax registration keeps its default.
    EXPECT_EQ(f.column("pipedrive", "3", address), "Kerkstraat 1, Ergens||||NL");
    // A missing number leaves the route alone, without a trailing space. The Dutch name
    // "Nederland" is known as well as the English one.
    EXPECT_EQ(f.column("pipedrive", "4", address), "Markt||Gouda|NL|NL");
    // An unknown country does not stop the record: street and number are stored, the country stays
    // empty and the tax registration stays NL.
    EXPECT_EQ(f.column("pipedrive", "5", address), "Main Road 1||||NL");

    // A second sync with the same data changes nothing and adds no relation.
    EXPECT_EQ(json::parse(f.sync_reply(id))["events_processed"], 5);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM relations"), 5);
    EXPECT_EQ(f.column("pipedrive", "2", address), "Narva mnt 5|10117|Tallinn|EE|EE");
}

// ---- HubSpot ----

TEST(CrmHubSpot, CompaniesPagedByCursorBecomeRelations) {
    CrmFixture f;
    f.serve(kHubSpotPath, "after");
    // Of these six companies just 101 is usable. 102 has a numeric id, 103 has no name, 104 has no
    // properties, 105 has a null name and 106 has a text for properties. The cursor holds "=" and
    // "/" so that its encoding can be checked.
    f.set_page("", {{"results", json::array({hubspot_company("101", {{"name", "Acme"},
                                                                     {"domain", "acme.nl"},
                                                                     {"phone", ""},
                                                                     {"city", "Utrecht"},
                                                                     {"country", "Netherlands"},
                                                                     {"zip", "3511 AA"},
                                                                     {"address", "Straat 2"},
                                                                     {"vat_id", "NL001B01"}}),
                                             {{"id", 102}, {"properties", {{"name", "Getal-id"}}}},
                                             hubspot_company("103", json::object()),
                                             {{"id", "104"}},
                                             hubspot_company("105", {{"name", nullptr}}),
                                             {{"id", "106"}, {"properties", "tekst"}}})},
                    {"paging", {{"next", {{"after", "a=b/c"}}}}}});
    f.set_page("a=b/c", {{"results", json::array({hubspot_company("107", {{"name", "Zonder land"}, {"city", ""}})})}});
    const std::string id = f.create("hubspot", {{"access_token", "pat-eu1-x"}});

    // One usable company from each page makes two; the five others are not reported as skipped.
    EXPECT_EQ(f.sync_reply(id), counts(2, 0));
    // The first request carries no cursor. The second sends it percent-encoded, because a bare "="
    // or "/" might be read as part of the query's own syntax.
    EXPECT_EQ(f.queries(kHubSpotPath), (std::vector<std::string>{kHubSpotQuery, kHubSpotQuery + "&after=a%3Db%2Fc"}));
    for (const auto& r : f.fake.requests_to(kHubSpotPath)) {
        // The token goes in a header, and must do so on each page, not just the first.
        EXPECT_EQ(r.header("authorization").value_or(""), "Bearer pat-eu1-x");
    }
    const std::string fields =
        "r.name || '|' || IFNULL(r.email,'-') || '|' || IFNULL(r.telephone,'-') || '|' || IFNULL(r.website,'-') || "
        "'|' || r.street_address_street || '|' || r.street_address_city || '|' || r.street_address_postal_code || "
        "'|' || r.street_address_country || '|' || IFNULL(r.tax_ident,'-')";
    // The domain ends up as the website and vat_id as the tax number. The empty phone was not
    // stored and shows as NULL.
    EXPECT_EQ(f.column("hubspot", "101", fields), "Acme|-|-|acme.nl|Straat 2|Utrecht|3511 AA|NL|NL001B01");
    // Address columns hold an empty text where nothing was given, while telephone, website and tax
    // number are NULL. The empty city makes no difference.
    EXPECT_EQ(f.column("hubspot", "107", fields), "Zonder land|-|-|-|||||-");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM relations"), 2);

    // An empty or null phone leaves the stored telephone alone.
    f.exec("UPDATE relations SET telephone = '030-123'");
    // Replaces the first page with one that has no cursor, so the old second page is not asked
    // for; company 107 therefore moves to this page.
    f.set_page("", {{"results", json::array({hubspot_company("101", {{"name", "Acme BV"}, {"phone", nullptr}}),
                                             hubspot_company("107", {{"name", "Met land"}, {"phone", ""}})})}});
    EXPECT_EQ(f.sync_reply(id), counts(2, 0));
    // Just the name changed: properties left out of the second answer keep their stored values, as
    // the null phone does.
    EXPECT_EQ(f.column("hubspot", "101", fields), "Acme BV|-|030-123|acme.nl|Straat 2|Utrecht|3511 AA|NL|NL001B01");
    EXPECT_EQ(f.column("hubspot", "107", "r.name || '|' || r.telephone"), "Met land|030-123");
}

TEST(CrmHubSpot, CountryNamesBecomeIsoCodesAndAnUnknownOneIsNamedInTheNote) {
    CrmFixture f;
    f.serve(kHubSpotPath, "after");
    // Four ways to give a country: an English name, a Dutch name in lower case, a name that does
    // not exist and a code in lower case.
    f.set_page("", {{"results", json::array({hubspot_company("201", {{"name", "Tallinn OÜ"}, {"country", "Estonia"}}),
                                             hubspot_company("202", {{"name", "Gent NV"}, {"country", "belgië"}}),
                                             hubspot_company("203", {{"name", "Nergens"}, {"country", "Atlantis"}}),
                                             hubspot_company("204", {{"name", "Code"}, {"country", "de"}})})}});
    const std::string id = f.create("hubspot", {{"access_token", "pat-eu1-x"}});
    const json reply = json::parse(f.sync_reply(id));
    EXPECT_EQ(reply["events_processed"], 4);
    EXPECT_EQ(reply["note"], "integrations.crm.country_unknown|countries=Atlantis");
    const std::string countries = "r.street_address_country || '|' || r.tax_registration_country";
    EXPECT_EQ(f.column("hubspot", "201", countries), "EE|EE");
    EXPECT_EQ(f.column("hubspot", "202", countries), "BE|BE");
    // The unknown country is left empty in the address and does not touch the default tax
    // registration; the company itself is still stored.
    EXPECT_EQ(f.column("hubspot", "203", countries), "|NL");
    EXPECT_EQ(f.column("hubspot", "204", countries), "DE|DE");
}

TEST(CrmHubSpot, PagingEndsOnAnEmptyOrRepeatedCursorOrAnEmptyPage) {
    // The company's id doubles as its name. A null cursor leaves paging out altogether, while an
    // empty text or a number is written as given, so that the odd cursors can be tested.
    auto page = [](const std::string& company, const json& after) {
        json p{{"results", json::array({hubspot_company(company, {{"name", company}})})}};
        if (!after.is_null()) p["paging"] = {{"next", {{"after", after}}}};
        return p;
    };
    struct Case {
        const char* name;
        std::map<std::string, json> pages;
        std::vector<std::string> afters;
        int processed;
    };
    const Case cases[] = {
        {"an empty cursor ends the sync", {{"", page("1", "")}}, {""}, 1},
        {"a cursor met before ends the sync", {{"", page("1", "x")}, {"x", page("2", "x")}}, {"", "x"}, 2},
        {"a cursor that is no text ends the sync", {{"", page("1", 5)}}, {""}, 1},
        {"a cursor that answers the same companies again ends the sync",
         {{"", page("1", "x")}, {"x", page("1", "y")}},
         {"", "x"},
         1},
        {"an empty page ends it even with a cursor",
         {{"", page("1", "x")}, {"x", json{{"results", json::array()}, {"paging", {{"next", {{"after", "y"}}}}}}}},
         {"", "x"},
         1},
        {"no results at all", {{"", json{{"results", json::array()}}}}, {""}, 0},
    };
    CrmFixture f;
    f.serve(kHubSpotPath, "after");
    const std::string id = f.create("hubspot", {{"access_token", "pat-1"}});
    for (const Case& c : cases) {
        f.clear_pages();
        for (const auto& [key, body] : c.pages) f.set_page(key, body);
        EXPECT_EQ(f.sync_reply(id), counts(c.processed, 0)) << c.name;
        std::vector<std::string> afters;
        // A request without a cursor is recorded as "", the same key under which the first page is
        // stored.
        for (const auto& r : f.fake.requests_to(kHubSpotPath)) afters.push_back(r.query_param("after").value_or(""));
        EXPECT_EQ(afters, c.afters) << c.name;
    }
}

TEST(CrmHubSpot, ConnectionTestAndSyncErrors) {
    CrmFixture f;
    jobs_testing::LogCapture log;
    const std::string id = f.create("hubspot", {{"access_token", "pat-geheim"}});

    f.fake.reply("GET", "/account-info/v3/details", 200, "{}");
    auto ok = f.test(id);
    EXPECT_EQ(ok.body, R"({"status":"ok"})");
    // ASSERT guards the index in the next check: with no recorded request there would be no
    // element 0.
    ASSERT_EQ(f.fake.requests_to("/account-info/v3/details").size(), 1U);
    EXPECT_EQ(f.fake.requests_to("/account-info/v3/details")[0].header("authorization").value_or(""),
              "Bearer pat-geheim");

    f.fake.reply("GET", "/account-info/v3/details", 401, "{}");
    EXPECT_EQ(error_key(f.test(id)), "error.integrations.invalid_credentials");
    EXPECT_TRUE(log.has("HubSpot wees het access-token af (401)"));
    f.fake.reply("GET", "/account-info/v3/details", 503, "down");
    EXPECT_EQ(error_key(f.test(id)), "error.integrations.provider");
    // The log names the shorter "/account-info", not the full path of the request.
    EXPECT_TRUE(log.has("HubSpot /account-info returned 503 Service Unavailable: down"));

    // During a sync a 401 is the service's refusal of the request, not a credentials text.
    f.fake.reply("GET", kHubSpotPath, 401, R"({"status":"error"})");
    EXPECT_EQ(error_key(f.sync(id)), "error.integrations.provider");
    EXPECT_TRUE(log.has(R"(HubSpot /companies returned 401 Unauthorized: {"status":"error"})")) << log.text();
    // The token must stay out of the log in the failed connection tests and in the failed sync
    // alike.
    EXPECT_EQ(log.text().find("pat-geheim"), std::string::npos);

    // Refused before any request: no token, or one that would break the header line.
    f.fake.clear_requests();
    int n = 0;
    // The last token holds a line break: sent as it is, it would end the Authorization line and
    // start a header of its own.
    for (const json& creds : {json::object(), json{{"access_token", ""}}, json{{"access_token", nullptr}},
                              json{{"access_token", "pat-1\r\nX-Extra: 1"}}}) {
        const std::string bad = f.create_named("hubspot", "fout " + std::to_string(++n), creds);
        EXPECT_EQ(error_key(f.test(bad)), "error.integrations.invalid_credentials") << creds.dump();
        EXPECT_EQ(error_key(f.sync(bad)), "error.integrations.invalid_credentials") << creds.dump();
    }
    EXPECT_TRUE(f.fake.requests().empty());
}

// ---- a page that is not the list ----

// A second page answered with 200 but holding the CRM's error object instead of its list
// fails the run, shown failed; the relations of page 1 stay, and the next healthy run
// links every organisation once.
TEST(CrmSyncs, APageThatIsNotTheListFailsTheRun) {
    // What differs between the two CRMs, so that one loop can run the same story for both. The
    // keys are the paging values of page 1 and page 2: offsets "0" and "500" for one, no cursor
    // and "c2" for the other.
    struct Crm {
        const char* provider;
        json credentials;
        std::string path, param, first_key, second_key;
        // A plain function pointer; the lambdas below fit because they capture nothing.
        json (*page)(const std::vector<int>& ids, bool more);
        json error_object;
        // The start of the logged line, up to the first field of the answer. One CRM is caught by
        // its "success": false, the other by the missing list.
        const char* logged;
    };
    const Crm crms[] = {
        {"pipedrive",
         {{"api_token", "t"}},
         kPipedrivePath,
         "start",
         "0",
         "500",
         [](const std::vector<int>& ids, bool more) {
             json organisations = json::array();
             for (const int id : ids) organisations.push_back({{"id", id}, {"name", "Org " + std::to_string(id)}});
             return pipedrive_page(organisations, more);
         },
         {{"success", false},
          {"error", "Internal server error"},
          {"errorCode", 500},
          {"error_info", "Please check developers.pipedrive.com for more information about Pipedrive API."}},
         R"(Pipedrive /organizations page 2: the answer reports a failure: {"success":false)"},
        {"hubspot",
         {{"access_token", "pat-1"}},
         kHubSpotPath,
         "after",
         "",
         "c2",
         [](const std::vector<int>& ids, bool more) {
             json results = json::array();
             for (const int id : ids) {
                 results.push_back(hubspot_company(std::to_string(id), {{"name", "Org " + std::to_string(id)}}));
             }
             json page{{"results", results}};
             // The cursor has to equal second_key, or page 2 would be asked for under a key that
             // has no page.
             if (more) page["paging"] = {{"next", {{"after", "c2"}, {"link", "https://api.hubapi.com/x?after=c2"}}}};
             return page;
         },
         {{"status", "error"},
          {"message", "internal error"},
          {"correlationId", "6b1e7c0e-8a5c-4f1e-9d3a-2f0c1b7a9e11"},
          {"category", "INTERNAL_ERROR"}},
         R"(HubSpot /companies page 2: the answer has no list at /results: {"status":"error")"},
    };
    CrmFixture f;
    for (const Crm& crm : crms) {
        SCOPED_TRACE(crm.provider);
        f.clear_pages();
        f.serve(crm.path, crm.param);
        const std::string id = f.create(crm.provider, crm.credentials);
        // Counts the links, the distinct outside ids and the distinct relations of this
        // integration. Three equal numbers mean that nothing was linked twice; the other CRM's
        // rows are left out by the integration id.
        const auto linked = [&] {
            return f.text("SELECT COUNT(*) || ' ' || COUNT(DISTINCT m.external_id) || ' ' || COUNT(DISTINCT r.id) FROM "
                          "relation_external_mappings m JOIN relations r ON r.company_id = m.company_id AND r.id = "
                          "m.relation_id WHERE m.integration_id = '" + id + "'");
        };

        jobs_testing::LogCapture log;
        // Page 1 claims that more follows, so the sync has to ask for page 2 and meets the error
        // object there.
        f.set_page(crm.first_key, crm.page({1, 2}, true));
        f.set_page(crm.second_key, crm.error_object);
        EXPECT_EQ(error_key(f.sync(id)), "error.integrations.provider");
        EXPECT_TRUE(log.has(crm.logged)) << log.text();
        EXPECT_EQ(f.shown(id), "error|error.integrations.provider|null run error|error.integrations.provider");
        // The two relations of page 1 were kept although the run as a whole failed.
        EXPECT_EQ(linked(), "2 2 2");

        // Page 1 is still being served. The new run starts there again, updates 1 and 2 and adds 3
        // and 4, which makes four processed and four links.
        f.set_page(crm.second_key, crm.page({3, 4}, false));
        EXPECT_EQ(f.sync_reply(id), counts(4, 0));
        EXPECT_EQ(f.shown(id), "ok|null|null run ok|null");
        EXPECT_EQ(linked(), "4 4 4");
    }
}

// ---- the merge ----

TEST(CrmMerge, AFailingRecordLeavesNothingHalfAndKeepsTheRecordsBeforeIt) {
    CrmFixture f;
    f.serve(kPipedrivePath, "start");
    f.set_page("0", pipedrive_page(json::array({{{"id", 1}, {"name", "Een"}},
                                                {{"id", 2}, {"name", "Twee"}},
                                                {{"id", 3}, {"name", "Drie"}}}),
                                   false));
    const std::string id = f.create("pipedrive", {{"api_token", "t"}});
    // The link of record 2 cannot be written: its relation must not stay behind alone.
    f.exec("CREATE TRIGGER test_refuse_link BEFORE INSERT ON relation_external_mappings "
           "WHEN NEW.external_id = '2' BEGIN SELECT RAISE(ABORT, 'link refused'); END");
    // The refusal comes from the database, so the key is the storage one and not the provider's.
    EXPECT_EQ(error_key(f.sync(id)), "error.integrations.storage");
    // Record 1 was complete before the failure and stays. Record 2 is undone with its link, and
    // the run stops there, so record 3 is not stored either.
    EXPECT_EQ(f.text("SELECT group_concat(name, ',') FROM relations"), "Een");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM relation_external_mappings"), 1);

    f.exec("DROP TRIGGER test_refuse_link");
    // Record 1 is found by its link and updated, 2 and 3 are created: three processed and no
    // doubles.
    EXPECT_EQ(f.sync_reply(id), counts(3, 0));
    EXPECT_EQ(f.text("SELECT group_concat(name, ',') FROM (SELECT name FROM relations ORDER BY name)"),
              "Drie,Een,Twee");
}

TEST(CrmMerge, LinksAreKeptPerSourceAndALinkWithoutRelationOnlyMovesItsTime) {
    CrmFixture f;
    // The merge is called directly on the pool here, without a CRM or a sync in between, so that
    // its outcome can be checked.
    auto& pool = *f.server.state().pool;
    ig::CrmCompany company;
    company.external_id = "77";
    company.name = "Zelfde id";
    for (const char* source : {"pipedrive", "hubspot"}) {
        auto merged = ig::upsert_crm_relation(pool, "default", "int-1", source, company);
        ASSERT_TRUE(merged) << merged.error().to_string();
        EXPECT_EQ(*merged, ig::CrmUpsertOutcome::Created) << source;
    }
    // The same outside id in two CRMs means two different companies, so the source is part of what
    // identifies a link.
    EXPECT_EQ(f.count("SELECT COUNT(DISTINCT relation_id) FROM relation_external_mappings WHERE external_id = '77'"), 2);
    EXPECT_EQ(ig::upsert_crm_relation(pool, "default", "int-1", "hubspot", company), ig::CrmUpsertOutcome::Updated);

    // A link whose relation row is gone (only possible with foreign keys off).
    f.exec("PRAGMA foreign_keys = OFF; INSERT INTO relation_external_mappings (id, company_id, relation_id, source, "
           "external_id, integration_id, last_synced_at, created_at) VALUES ('m-gone', 'default', 'rel_gone', "
           "'pipedrive', '88', NULL, '2020-01-01T00:00:00+00:00', '2020-01-01T00:00:00+00:00')");
    company.external_id = "88";
    // The relation is not created again for the orphaned link: the count stays 2, and just the
    // time of the link moves on from 2020.
    EXPECT_EQ(ig::upsert_crm_relation(pool, "default", "int-1", "pipedrive", company), ig::CrmUpsertOutcome::Unchanged);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM relations"), 2);
    EXPECT_NE(f.text("SELECT last_synced_at FROM relation_external_mappings WHERE id = 'm-gone'"),
              "2020-01-01T00:00:00+00:00");

    // A company that does not exist is refused by the tables' triggers, and nothing is kept.
    company.external_id = "99";
    auto refused = ig::upsert_crm_relation(pool, "nope", "int-1", "pipedrive", company);
    // The error is read below, which is valid just when the merge failed.
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("company_id does not reference an existing company"), std::string::npos);
    // The relation that the refused merge tried to write is not there: the count is the same as
    // before the call.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM relations"), 2);
}
