// The server executable run as its own process: start-up stops and listening messages.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zip.h>

#include <fstream>
#include <sstream>

#include "test_server.hpp"

using namespace vorandel::test_support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

EnvOverrides base_env(const TempDir& dir) {
    return {{"DATABASE_URL", "sqlite:" + (dir.path() / "v.db").string()},
            {"STATIC_DIR", (dir.path() / "static").string()},
            {"ADMIN_PASSWORD", std::nullopt},
            {"VORANDEL_SINGLE_USER", std::nullopt},
            {"SPDLOG_LEVEL", std::nullopt},
            {"VORANDEL_BIND", std::nullopt}};
}

bool log_contains(const TempDir& dir, const std::string& needle) {
    return eventually([&] { return read_text_file(dir.path() / "vorandel.log").find(needle) != std::string::npos; },
                      15s);
}

// The resident memory of a process, in bytes (0 when it cannot be read).
std::uint64_t resident_bytes(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("VmRSS:")) continue;
        std::istringstream fields(line.substr(6));
        std::uint64_t kib = 0;
        fields >> kib;
        return kib * 1024;
    }
    return 0;
}

// A trial-balance workbook of `rows` accounts, every cell present.
std::string trial_balance_workbook(const fs::path& folder, int rows) {
    std::string sheet = "<worksheet><sheetData>";
    for (int r = 1; r <= rows; ++r) {
        const std::string n = std::to_string(r);
        sheet += "<row r=\"" + n + "\">";
        const std::string cells[] = {std::to_string(1000 + r), "Rekening " + n, n + ",25", "0,00"};
        for (int c = 0; c < 4; ++c) {
            sheet += "<c r=\"" + std::string(1, static_cast<char>('A' + c)) + n + "\" t=\"inlineStr\"><is><t>" +
                     cells[c] + "</t></is></c>";
        }
        sheet += "</row>";
    }
    sheet += "</sheetData></worksheet>";
    const std::pair<std::string, std::string> entries[] = {
        {"xl/workbook.xml",
         "<workbook xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
         "<sheet name=\"Blad1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
        {"xl/worksheets/sheet1.xml", sheet},
    };
    const fs::path file = folder / "balans.xlsx";
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) return {};
    for (const auto& [name, data] : entries) {
        zip_file_add(archive, name.c_str(), zip_source_buffer(archive, data.data(), data.size(), 0), ZIP_FL_OVERWRITE);
    }
    if (zip_close(archive) != 0) return {};
    return read_text_file(file);
}

}  // namespace

// Memory that large requests took is given back once they are done: the process does not
// keep the peak of every thread that served one. (A generous bound on the server's own
// resident memory, as the operator sees it.)
TEST(Process, MemoryOfLargeRequestsIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in its quarantine: the resident figure of this "
                    "build says nothing about what the server gives back";
#endif
    TempDir dir;
    ServerProcess server(base_env(dir), dir.path());
    ASSERT_TRUE(server.wait_listening()) << server.failure();
    const HttpClient client = server.client();
    ASSERT_EQ(client.get("/api/v1/settings/version").status, 200);
    const auto admin = session_headers(create_user_with_session(dir.path() / "v.db", "boss"));

    const std::string workbook = trial_balance_workbook(dir.path(), 40'000);
    ASSERT_FALSE(workbook.empty());
    const std::string boundary = "memoryTestBoundary";
    const std::string body = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"balans.xlsx\"\r\n\r\n" +
                             workbook + "\r\n--" + boundary + "--\r\n";
    const auto upload = [&] {
        return client.request("POST", "/api/v1/journals/parse-saldibalans", body, admin,
                              "multipart/form-data; boundary=" + boundary);
    };
    ASSERT_NE(upload().status, 0);
    const std::uint64_t after_first = resident_bytes(server.pid());
    ASSERT_GT(after_first, 0U);
    for (int i = 1; i < 20; ++i) ASSERT_NE(upload().status, 0) << "upload " << i;
    constexpr std::uint64_t kAllowed = 100ULL * 1024 * 1024;
    std::uint64_t now = 0;
    EXPECT_TRUE(eventually(
        [&] {
            now = resident_bytes(server.pid());
            return now < after_first + kAllowed;
        },
        10s))
        << "resident after the first upload " << after_first / (1024 * 1024) << " MiB, after twenty "
        << now / (1024 * 1024) << " MiB";
}

TEST(Process, InvalidBindAddressStopsStartUp) {
    for (const char* bind : {"localhost", "", " 127.0.0.1"}) {
        TempDir dir;
        auto env = base_env(dir);
        env["VORANDEL_BIND"] = bind;
        ServerProcess server(env, dir.path());
        ASSERT_FALSE(server.wait_listening()) << bind;
        EXPECT_EQ(server.wait_for_exit(0ms), std::optional<int>(101));
        EXPECT_NE(server.stderr_text().find("VORANDEL_BIND must be a valid IP address (e.g. 127.0.0.1 or 0.0.0.0)"),
                  std::string::npos)
            << server.stderr_text();
    }
}

// A start on a port another server holds writes its listening lines naming that port (given
// with a leading "+", read as the number) and then stops; the first serves on.
TEST(Process, TakenPortStopsTheSecondInstanceAfterItsListeningLines) {
    TempDir first_dir;
    TempDir second_dir;
    ServerProcess first(base_env(first_dir), first_dir.path());
    ASSERT_TRUE(first.wait_listening()) << first.failure();
    ASSERT_EQ(first.client().get("/api/v1/settings/version").status, 200);
    const auto port = std::to_string(first.port());

    auto env2 = base_env(second_dir);
    env2["PORT"] = "+" + port;
    ServerProcess second(env2, second_dir.path());
    ASSERT_FALSE(second.wait_listening());
    EXPECT_EQ(second.wait_for_exit(0ms), std::optional<int>(101));
    EXPECT_NE(second.stderr_text().find("Failed to bind address"), std::string::npos) << second.stderr_text();
    EXPECT_TRUE(log_contains(second_dir, "Server listening on http://127.0.0.1:" + port));
    EXPECT_TRUE(log_contains(second_dir, "Open http://127.0.0.1:" + port + " in your browser"));
    EXPECT_FALSE(first.wait_for_exit(10ms)) << "the first instance keeps serving";
    EXPECT_EQ(first.client().get("/api/v1/settings/version").status, 200);
}

// A server child counts as started only once it names the port it holds. Given a port that
// another process took before the child could bind it, the start fails naming the child's
// exit and its message, and the test is never pointed at the port's holder.
TEST(Process, AServerChildIsKnownByThePortItNames) {
    // A port this test holds and listens on before the child starts.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 8), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string held = std::to_string(ntohs(addr.sin_port));

    TempDir dir;
    auto env = base_env(dir);
    env["PORT"] = held;
    {
        ServerProcess taken(env, dir.path());
        EXPECT_FALSE(taken.wait_listening());
        EXPECT_EQ(taken.port(), 0);
        EXPECT_EQ(taken.client().get("/api/v1/settings/version").status, 0);
        EXPECT_EQ(taken.wait_for_exit(0ms), std::optional<int>(101));
        const std::string named = "the server child (process " + std::to_string(taken.pid()) +
                                  ") ended with status 101 before it listened; its standard error: Failed to bind address";
        EXPECT_TRUE(taken.failure().starts_with(named)) << taken.failure();
    }
    // Nothing of the test connected to the holder.
    pollfd waiting{holder, POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 0), 0);
    ::close(holder);

    // Given no port, the child names the one the system gave it, and answers there.
    env.erase("PORT");
    ServerProcess server(env, dir.path());
    ASSERT_TRUE(server.wait_listening()) << server.failure();
    ASSERT_NE(server.port(), 0);
    EXPECT_TRUE(server.failure().empty());
    EXPECT_TRUE(log_contains(dir, " INFO vorandel: Listening on 127.0.0.1:" + std::to_string(server.port()) +
                                      " (process " + std::to_string(server.pid()) + ")\n"));
    EXPECT_EQ(server.client().get("/api/v1/settings/version").status, 200);
}

TEST(Process, NonLoopbackBindOnlyWarns) {
    TempDir dir;
    auto env = base_env(dir);
    env["VORANDEL_BIND"] = "0.0.0.0";
    ServerProcess server(env, dir.path());
    ASSERT_TRUE(server.wait_listening()) << server.failure();
    EXPECT_TRUE(log_contains(dir, "WARN vorandel: Server bound on 0.0.0.0:0 (not loopback) — exposed to network. Use a "
                                  "reverse proxy with TLS for remote access."));
    EXPECT_TRUE(log_contains(dir, "Listening on 0.0.0.0:" + std::to_string(server.port()) + " (process "));
    EXPECT_EQ(read_text_file(dir.path() / "vorandel.log").find("Server listening on"), std::string::npos);
}

TEST(Process, ConfigFileBesideTheExecutableWinsOverTheWorkingDirectory) {
    TempDir exe_dir;
    TempDir cwd;
    TempDir data;
    const fs::path exe = exe_dir.path() / "vorandel";
    fs::copy_file(server_executable(), exe);
    fs::permissions(exe, fs::perms::owner_all);
    // The file asks for any free port: the server then names the one it holds.
    std::ofstream(exe_dir.path() / "config.env") << "PORT=0\nDATABASE_URL=sqlite:" << (data.path() / "v.db").string()
                                                 << "\n";
    std::ofstream(cwd.path() / "config.env") << "PORT=1\nDATABASE_URL=sqlite:" << (cwd.path() / "wrong.db").string()
                                             << "\n";
    auto env = base_env(data);
    env["PORT"] = "9";  // the file replaces what the environment says
    ServerProcess server(env, cwd.path(), exe);
    ASSERT_TRUE(server.wait_listening()) << server.failure();
    EXPECT_TRUE(log_contains(data, "Server listening on http://127.0.0.1:0\n"));
    EXPECT_EQ(server.client().get("/api/v1/settings/version").status, 200);
    EXPECT_FALSE(fs::exists(cwd.path() / "wrong.db"));
}
