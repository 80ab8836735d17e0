// The server executable run as its own process: start-up stops and listening messages.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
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
            {"VORANDEL_BIND", std::nullopt},
            {"PORT", std::nullopt}};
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
    auto env = base_env(dir);
    const auto port = static_cast<std::uint16_t>(free_port());
    env["PORT"] = std::to_string(port);
    ChildProcess server(server_executable(), env, dir.path());
    const HttpClient client("127.0.0.1", port);
    ASSERT_TRUE(eventually([&] { return client.get("/api/v1/settings/version").status == 200; }, 30s))
        << server.stderr_text();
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
        ChildProcess server(server_executable(), env, dir.path());
        const auto status = server.wait_for_exit(30s);
        ASSERT_TRUE(status) << bind;
        EXPECT_EQ(*status, 101);
        EXPECT_NE(server.stderr_text().find("VORANDEL_BIND must be a valid IP address (e.g. 127.0.0.1 or 0.0.0.0)"),
                  std::string::npos)
            << server.stderr_text();
    }
}

TEST(Process, TakenPortStopsTheSecondInstanceAfterItsListeningLines) {
    TempDir first_dir;
    TempDir second_dir;
    const auto port = std::to_string(free_port());
    auto env1 = base_env(first_dir);
    env1["PORT"] = "+" + port;
    ChildProcess first(server_executable(), env1, first_dir.path());
    ASSERT_TRUE(log_contains(first_dir, "Server listening on http://127.0.0.1:" + port));
    EXPECT_TRUE(log_contains(first_dir, "Open http://127.0.0.1:" + port + " in your browser"));
    ASSERT_TRUE(eventually([&] { return HttpClient("127.0.0.1", static_cast<std::uint16_t>(std::stoi(port))).get("/").status != 0; }, 10s));

    auto env2 = base_env(second_dir);
    env2["PORT"] = port;
    ChildProcess second(server_executable(), env2, second_dir.path());
    const auto status = second.wait_for_exit(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 101);
    EXPECT_NE(second.stderr_text().find("Failed to bind address"), std::string::npos) << second.stderr_text();
    EXPECT_TRUE(log_contains(second_dir, "Server listening on http://127.0.0.1:" + port));
    EXPECT_FALSE(first.wait_for_exit(10ms)) << "the first instance keeps serving";
}

TEST(Process, NonLoopbackBindOnlyWarns) {
    TempDir dir;
    auto env = base_env(dir);
    env["VORANDEL_BIND"] = "0.0.0.0";
    env["PORT"] = std::to_string(free_port());
    ChildProcess server(server_executable(), env, dir.path());
    ASSERT_TRUE(log_contains(dir, "WARN vorandel: Server bound on 0.0.0.0:" + *env["PORT"] +
                                      " (not loopback) — exposed to network. Use a reverse proxy with TLS for remote "
                                      "access."));
    EXPECT_EQ(read_text_file(dir.path() / "vorandel.log").find("Server listening on"), std::string::npos);
}

TEST(Process, ConfigFileBesideTheExecutableWinsOverTheWorkingDirectory) {
    TempDir exe_dir;
    TempDir cwd;
    TempDir data;
    const fs::path exe = exe_dir.path() / "vorandel";
    fs::copy_file(server_executable(), exe);
    fs::permissions(exe, fs::perms::owner_all);
    const auto port = std::to_string(free_port());
    std::ofstream(exe_dir.path() / "config.env") << "PORT=" << port << "\nDATABASE_URL=sqlite:"
                                                 << (data.path() / "v.db").string() << "\n";
    std::ofstream(cwd.path() / "config.env") << "PORT=1\nDATABASE_URL=sqlite:" << (cwd.path() / "wrong.db").string()
                                             << "\n";
    auto env = base_env(data);
    env["PORT"] = "9";  // the file replaces what the environment says
    ChildProcess server(exe, env, cwd.path());
    ASSERT_TRUE(log_contains(data, "Server listening on http://127.0.0.1:" + port)) << server.stderr_text();
    EXPECT_FALSE(fs::exists(cwd.path() / "wrong.db"));
}
