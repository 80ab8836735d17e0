// The server started in-process on a loopback port with a temporary database.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>

#include "test_server.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
namespace fs = std::filesystem;

namespace {

// Starts the real server on temporary folders and checks what it leaves behind or answers: rows in
// the database, lines in the log, files in the folder and HTTP responses. The startup tests that
// need a restart give two servers the same TempDir through DATABASE_URL and let the first go out
// of scope before the files are changed and the second starts. What is staged between the two
// starts is what the second must act on. The static file and API tests use one running server and
// write the files to be served before requesting them.
void write(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the content is on disk before a
    // test reads it or starts a server. Binary mode keeps the bytes as given.
    std::ofstream(file, std::ios::binary) << content;
}

// Creates a database file with one statement run in it.
void db_exec_create(const fs::path& file, const std::string& sql) {
    // SQLite does not create a missing file without OPEN_CREATE. The connection closes on return,
    // so the caller can read the finished file back at once.
    SQLite::Database conn(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    conn.exec(sql);
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int count(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
}

// Values are compared whole, so a source added to the content policy, or a different order in it,
// fails here. Pages and raw docs are both held to this one set.
void expect_security_headers(const HttpResult& r) {
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("referrer-policy"), "strict-origin-when-cross-origin");
    EXPECT_EQ(r.header("permissions-policy"), "camera=(self), microphone=(), geolocation=(), payment=()");
    EXPECT_EQ(r.header("content-security-policy"),
              "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src "
              "'self' data: blob:; font-src 'self'; media-src 'self' blob:; connect-src 'self'; frame-ancestors "
              "'none'; base-uri 'self'; form-action 'self'");
}

}  // namespace

TEST(Startup, FreshDatabaseIsBuiltSeededAndKeyed) {
    std::string key;
    {
        TestServer server;
        const auto db = server.db_file();
        // The counts are exact, so a change to the schema has to be matched here. The pattern
        // leaves out SQLite's own tables. The 62 company_fk triggers counted next are part of the
        // 87 in total, which leaves 25 others.
        EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"), 79);
        EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'trg_%_company_fk'"),
                  62);
        EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger'"), 87);
        EXPECT_EQ(db_text(db, "SELECT group_concat(id || '|' || name, ',') FROM (SELECT * FROM companies ORDER BY id)"),
                  "default|Mijn Administratie,system|System");
        EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM currencies"), 20);
        key = db_text(db, "SELECT value FROM settings WHERE company_id='default' AND key='integrations_master_key'");
        // 43 base64 characters and one "=" make 44, which decode to 32 bytes. regex_match has to
        // cover the whole value, so a longer or shorter key fails.
        EXPECT_TRUE(std::regex_match(key, std::regex("[A-Za-z0-9+/]{43}="))) << key;

        const std::string log = server.log_text();
        EXPECT_NE(log.find("Vorandel v0.95.47 starting..."), std::string::npos);
        // The log gives the address as configured: port 0 asks the system for a free port, so this
        // is not the port the client connects to.
        EXPECT_NE(log.find("Server listening on http://127.0.0.1:0"), std::string::npos);
        EXPECT_NE(log.find("Database initialized at sqlite:"), std::string::npos);
        EXPECT_EQ(log.find("Migration statement FAILED"), std::string::npos) << log;
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
        // A default-constructed time point lies at the epoch, so a count above zero shows that the
        // start time was set.
        EXPECT_GT(server.state().started_at.time_since_epoch().count(), 0);
        EXPECT_EQ(server.state().login_limiter->max_attempts(), 5U);
        EXPECT_EQ(server.state().action_limiter->window_minutes(), 5);
    }
}

TEST(Startup, SecondStartSkipsAppliedStatementsAndKeepsTheKey) {
    TempDir keep;
    const auto db = keep.path() / "v.db";
    EnvOverrides env = {{"DATABASE_URL", "sqlite:" + db.string()}, {"SPDLOG_LEVEL", "debug"}};
    std::string key;
    { TestServer first(env); }
    key = db_text(db, "SELECT value FROM settings WHERE key='integrations_master_key'");
    // With the log of the first start gone, the counts below cover the second start alone.
    fs::remove(keep.path() / "vorandel.log");
    { TestServer second(env); }
    const std::string log = read_text_file(keep.path() / "vorandel.log");
    // Like the schema counts, 84 is exact and moves when a migration statement that gets skipped
    // on a second start is added or removed.
    EXPECT_EQ(count(log, "Migration statement skipped (already applied): "), 84);
    EXPECT_EQ(count(log, "ERROR"), 0) << log;
    EXPECT_EQ(db_text(db, "SELECT value FROM settings WHERE key='integrations_master_key'"), key);
}

TEST(Startup, OrphanRowsAreReportedAtTheNextStart) {
    TempDir keep;
    const auto db = keep.path() / "v.db";
    EnvOverrides env = {{"DATABASE_URL", "sqlite:" + db.string()}};
    { TestServer first(env); }
    {
        // SQLite enforces foreign keys only on connections that switch this on, and this one does
        // not. The delete therefore leaves the journal behind, with a company_id that names no
        // company.
        SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
        conn.exec("INSERT INTO companies (id, name) VALUES ('acme', 'Acme BV')");
        conn.exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('acme', 'MEMO', 'M', 'Memorial')");
        conn.exec("DELETE FROM companies WHERE id = 'acme'");
    }
    { TestServer second(env); }
    const std::string log = read_text_file(keep.path() / "vorandel.log");
    EXPECT_NE(log.find("company_id integrity: 1 orphan rows in table 'journals' (company_id not in companies)"),
              std::string::npos);
    // The line before this is the report for one table; this one gives the sum, also 1 because
    // journals is the only table with an orphan.
    EXPECT_NE(log.find("Found 1 rows with a company_id that no longer matches any company. Review the warnings above."),
              std::string::npos);
}

TEST(Startup, StagedRestoreIsActivatedAndTheLiveDatabaseKept) {
    TempDir keep;
    const auto db = keep.path() / "v.db";
    EnvOverrides env = {{"DATABASE_URL", "sqlite:" + db.string()}};
    { TestServer first(env); }
    // A copy of a database of ours, told apart by one more table.
    db_exec(db, "VACUUM INTO '" + (keep.path() / "pending_restore.db").string() + "'");
    // The table is made in the copy only, so finding it in v.db after the second start proves that
    // the staged file went live.
    db_exec(keep.path() / "pending_restore.db", "CREATE TABLE restored_marker (x)");
    // A leftover journal file of the live database must not be replayed into the restored one.
    write(keep.path() / "v.db-wal", "");
    { TestServer second(env); }

    // The staged file must be gone, or the next start would find it again.
    EXPECT_FALSE(fs::exists(keep.path() / "pending_restore.db"));
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'restored_marker'"), 1);
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(keep.path())) {
        const auto name = e.path().filename().string();
        // The name holds the time of the restore, so the file is found by its pattern and not by a
        // fixed name.
        if (std::regex_match(name, std::regex(R"(pre_restore_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.db)"))) kept.push_back(e.path());
    }
    // Stops the test here when the count is wrong, because kept[0] is read below.
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(db_scalar(kept[0], "SELECT COUNT(*) FROM companies"), 2) << "the set-aside copy is the old database";
    const std::string log = read_text_file(keep.path() / "vorandel.log");
    EXPECT_NE(log.find("Huidige database bewaard als " + kept[0].string()), std::string::npos);
    EXPECT_NE(log.find("Pending restore geactiveerd — nieuwe live database: " + db.string()), std::string::npos);
}

// A staged file that is damaged or no database of ours never replaces the live one: the
// server starts on the old database, the file is kept aside and the refusal is logged and
// shown by the monitor.
TEST(Startup, RefusedStagedRestoreIsKeptAsideAndTheLiveDatabaseStays) {
    std::string header;
    {
        TestServer model;
        // An SQLite file begins with a 100-byte header. Taking it from a real database makes the
        // damaged file look genuine at its start.
        header = read_text_file(model.db_file()).substr(0, 100);
    }
    // The fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 random(49);
    std::string noise(64 * 1024, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> stage;
        const char* reason;  // the start of the refusal
    };
    // The two cases fail at different checks. The first has a genuine header but broken content
    // and fails the integrity check; the second is a sound SQLite file and is refused for its
    // missing tables. Only the start of the reason is compared, as more text may follow it.
    const Case cases[] = {
        {"a valid header followed by random bytes", [&](const fs::path& f) { write(f, header + noise); },
         "integrity check failed: "},
        {"a database of another program",
         [](const fs::path& f) { db_exec_create(f, "CREATE TABLE restored_marker (x)"); }, "tables missing: companies"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir keep;
        const auto db = keep.path() / "v.db";
        EnvOverrides env = {{"DATABASE_URL", "sqlite:" + db.string()}};
        { TestServer first(env); }
        // Written after the first server has stopped and absent from both staged files, so reading
        // it back shows that the live database stayed in place.
        db_exec(db, "INSERT INTO settings (company_id, key, value) VALUES ('default', 'marker', 'live')");
        const fs::path pending = keep.path() / "pending_restore.db";
        c.stage(pending);
        // Read before the second start, which moves the file away, to compare it with the rejected
        // copy byte for byte.
        const std::string staged = read_text_file(pending);

        // This server stays up until the end of the round, because the monitor is asked about the
        // refusal below.
        TestServer second(env);
        EXPECT_EQ(db_text(db, "SELECT value FROM settings WHERE key = 'marker'"), "live");
        EXPECT_FALSE(fs::exists(pending));
        std::vector<fs::path> rejected, set_aside;
        for (const auto& e : fs::directory_iterator(keep.path())) {
            const auto name = e.path().filename().string();
            if (std::regex_match(name, std::regex(R"(rejected_restore_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.db)"))) {
                rejected.push_back(e.path());
            }
            if (name.starts_with("pre_restore_")) set_aside.push_back(e.path());
        }
        ASSERT_EQ(rejected.size(), 1U);
        // A pre_restore file would mean that the live database had been set aside for a restore
        // that was refused.
        EXPECT_TRUE(set_aside.empty());
        EXPECT_EQ(read_text_file(rejected[0]), staged) << "kept as it was staged";
        const std::string log = read_text_file(keep.path() / "vorandel.log");
        EXPECT_NE(log.find("Staged restore refused (" + std::string(c.reason)), std::string::npos) << log;
        EXPECT_NE(log.find("kept as " + rejected[0].string()), std::string::npos) << log;
        EXPECT_NE(log.find("ERROR"), std::string::npos) << log;

        const auto admin = session_headers(create_user_with_session(db, "boss"));
        auto monitor = second.client().get("/api/v1/monitor/status", admin);
        ASSERT_EQ(monitor.status, 200) << monitor.body;
        const auto shown = nlohmann::json::parse(monitor.body)["restore"];
        // The monitor shows the bare file name, while the log line above holds the full path.
        EXPECT_EQ(shown["last_rejected_file"], rejected[0].filename().string());
        EXPECT_TRUE(shown["last_rejected_reason"].get<std::string>().starts_with(c.reason)) << shown;
        EXPECT_TRUE(shown["last_rejected_at"].is_string()) << shown;
    }
}

TEST(StaticFiles, ServedWithCacheHeadersCompressionAndSecurityHeaders) {
    TestServer server;
    write(server.static_dir() / "index.html", "<!doctype html><title>Vorandel</title><h1>Vorandel</h1>");
    // The sizes matter for the compression cases below: this file is 201 bytes, the SVG 146 and
    // tiny.txt 20.
    write(server.static_dir() / "app.js", std::string(200, 'x') + ";");
    write(server.static_dir() / "logo.png", std::string(500, '\x89'));
    write(server.static_dir() / "icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\">" + std::string(100, ' ') + "</svg>");
    write(server.static_dir() / "tiny.txt", "twenty bytes exactly");
    write(server.docs_dir() / "guide" / "intro.md", "# Handleiding\n");
    const auto client = server.client();

    auto root = client.get("/");
    EXPECT_EQ(root.status, 200);
    EXPECT_NE(root.body.find("<h1>Vorandel</h1>"), std::string::npos);
    EXPECT_EQ(root.header("cache-control"), "public, max-age=300, must-revalidate");
    expect_security_headers(root);

    auto head = client.request("HEAD", "/");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());

    auto missing = client.get("/nope.html");
    EXPECT_EQ(missing.status, 404);
    // A 404 for a page carries the same cache header as a page that was found.
    EXPECT_EQ(missing.header("cache-control"), "public, max-age=300, must-revalidate");

    auto docs = client.get("/docs-raw/guide/intro.md");
    EXPECT_EQ(docs.status, 200);
    EXPECT_EQ(docs.body, "# Handleiding\n");
    EXPECT_EQ(docs.header("cache-control"), "no-cache, no-store, must-revalidate");
    expect_security_headers(docs);

    struct Case {
        std::string path;
        std::string accept;
        // nullopt means that the response must have no Content-Encoding header at all.
        std::optional<std::string> encoding;
    };
    // The higher q value wins, so br at 0.9 beats gzip at 0.5 although gzip is listed first. An
    // encoding the server does not offer, such as zstd, gives the plain file, and so does a PNG
    // whatever its size. SVG is an image too, but is text and gets compressed.
    const Case cases[] = {
        {"/app.js", "gzip", "gzip"},
        {"/app.js", "br", "br"},
        {"/app.js", "gzip;q=0.5, br;q=0.9", "br"},
        {"/app.js", "zstd", std::nullopt},
        {"/app.js", "", std::nullopt},
        {"/icon.svg", "gzip", "gzip"},
        {"/logo.png", "gzip, br", std::nullopt},
        {"/tiny.txt", "gzip", std::nullopt},
        {"/docs-raw/guide/intro.md", "gzip", std::nullopt},
    };
    for (const auto& c : cases) {
        std::multimap<std::string, std::string> headers;
        // An empty accept stands for a request without the header, not for one with an empty
        // value.
        if (!c.accept.empty()) headers.emplace("Accept-Encoding", c.accept);
        auto r = client.get(c.path, headers);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.header("content-encoding"), c.encoding) << c.path << " with " << c.accept;
    }
}

TEST(StaticFiles, NeverLeaveTheirFolder) {
    TestServer server;
    write(server.dir() / "secret.txt", "top secret");
    write(server.static_dir() / "index.html", "ok");
    // This path contains no "..", so a check on the text of the path would let it through; the
    // link's target has to be looked at.
    fs::create_symlink(server.dir() / "secret.txt", server.static_dir() / "link.txt");
    const auto client = server.client();
    // The paths try plain dots, encoded dots in both cases, an encoded slash and an encoded
    // backslash, against both the static and the docs folder.
    for (const char* path : {"/../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt", "/docs-raw/../secret.txt",
                             "/docs-raw/%2e%2e/secret.txt", "/..%5csecret.txt", "/link.txt"}) {
        auto r = client.get(path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body.find("top secret"), std::string::npos) << path;
    }
}

TEST(Api, UnknownApiPathsFallThroughAndAreNotCompressed) {
    TestServer server;
    // The request offers gzip, so the missing encoding below is the server's choice and not the
    // client's.
    auto r = server.client().get("/api/v1/does-not-exist", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(r.status, 404);
    EXPECT_FALSE(r.header("content-encoding"));
}
