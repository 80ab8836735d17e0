// The HTTP listener on raw sockets: request records, framing and keep-alive, the read
// deadlines that keep idle and slow clients from holding the server, and the body limits
// judged from the head before a body is read.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "raw_connection.hpp"
#include "test_server.hpp"
#include "vorandel/web/http_shell.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTooLarge = "Failed to buffer the request body: length limit exceeded";

// A listener with a dispatcher of the test's choosing, serving on its own thread.
class ShellUnderTest {
public:
    explicit ShellUnderTest(web::HttpShell::Dispatch dispatch, web::HttpShellOptions options = {},
                            const std::string& ip = "127.0.0.1")
        : shell_(std::move(dispatch), std::move(options)) {
        auto bound = shell_.bind(web::parse_bind_address(ip).value(), 0);
        if (!bound) {
            error_ = bound.error();
            return;
        }
        port_ = *bound;
        thread_ = std::thread([this] { shell_.serve(); });
    }
    ~ShellUnderTest() {
        shell_.stop();
        if (thread_.joinable()) thread_.join();
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] const std::string& error() const { return error_; }

private:
    web::HttpShell shell_;
    std::uint16_t port_ = 0;
    std::string error_;
    std::thread thread_;
};

api::Response echo(api::Request& request) {
    std::string text = request.method + "|" + request.path + "|" + request.raw_path + "|" + request.raw_query + "|";
    for (const auto& [k, v] : request.query) text += k + "=" + v + ";";
    text += "|" + request.header("x-custom-name").value_or("-") + "|" + request.remote_addr + ":" +
            std::to_string(request.remote_port) + "|" + request.body;
    api::Response response = api::Response::text(200, text);
    for (const auto& [name, value] : request.headers) {
        if (name == "x-custom-name") response.headers.emplace("x-seen-name", name);
    }
    return response;
}

void write_file(const std::filesystem::path& file, const std::string& content) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

}  // namespace

// With one I/O thread every handler runs on a worker, which sends its answer itself.
web::HttpShellOptions handlers_on_workers() {
    web::HttpShellOptions options;
    options.io_threads = 1;
    return options;
}

class AnswerPaths : public ::testing::TestWithParam<bool> {
protected:
    [[nodiscard]] web::HttpShellOptions options() const {
        return GetParam() ? handlers_on_workers() : web::HttpShellOptions{};
    }
};
INSTANTIATE_TEST_SUITE_P(HttpShell, AnswerPaths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnWorkers" : "OnIoThread"; });

TEST_P(AnswerPaths, RequestsArriveAsOurRecordsAndAnswersAreFramed) {
    ShellUnderTest shell(echo, options());
    RawConnection c(shell.port());
    ASSERT_TRUE(c.connected());

    // Decoding as the rest of the server expects it: the path without "+" as blank, the
    // query as form text, header names in lower case, the peer's address.
    c.send("GET /a%20b/c+d?x=1+2&y=%C3%A9 HTTP/1.1\r\nHost: t\r\nX-Custom-Name: V\r\n\r\n");
    auto a = c.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "GET|/a b/c+d|/a%20b/c+d|x=1+2&y=%C3%A9|x=1 2;y=\xC3\xA9;|V|127.0.0.1:" +
                           std::to_string(c.local_port()) + "|");
    EXPECT_EQ(a->header("x-seen-name"), "x-custom-name");
    EXPECT_EQ(a->header("content-length"), std::to_string(a->body.size()));
    EXPECT_FALSE(a->header("connection"));

    // Two requests sent at once are answered in order on the same connection; a HEAD
    // answer has the GET's length and no body.
    c.send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
           "HEAD /h HTTP/1.1\r\nHost: t\r\n\r\n");
    auto post = c.read_answer();
    ASSERT_TRUE(post);
    EXPECT_TRUE(post->body.ends_with("|hello")) << post->body;
    auto head = c.read_answer(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    const std::string head_body = "HEAD|/h|/h|||-|127.0.0.1:" + std::to_string(c.local_port()) + "|";
    EXPECT_EQ(head->header("content-length"), std::to_string(head_body.size()));
    EXPECT_TRUE(head->body.empty());

    // A chunked body is read whole.
    c.send("PUT /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    auto chunked = c.read_answer();
    ASSERT_TRUE(chunked);
    EXPECT_TRUE(chunked->body.ends_with("|abcde")) << chunked->body;

    // A long run of requests in one send, heads and bodies of every framing back to back:
    // each is answered once, whole and in order.
    std::string burst;
    for (int i = 0; i < 300; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 3) {
            case 0:
                burst += "GET /g" + n + " HTTP/1.1\r\nHost: t\r\n\r\n";
                break;
            case 1:
                burst += "POST /p" + n + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(n.size() + 1) +
                         "\r\n\r\nb" + n;
                break;
            default:
                burst += "PUT /c" + n + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nc\r\n" +
                         std::to_string(n.size()) + "\r\n" + n + "\r\n0\r\n\r\n";
        }
    }
    c.send(burst);
    for (int i = 0; i < 300; ++i) {
        const std::string n = std::to_string(i);
        auto answer = c.read_answer();
        ASSERT_TRUE(answer) << "request " << i;
        const std::string expected = i % 3 == 0 ? "GET|/g" + n + "|" : i % 3 == 1 ? "POST|/p" + n + "|" : "PUT|/c" + n + "|";
        EXPECT_TRUE(answer->body.starts_with(expected)) << i << ": " << answer->body;
        if (i % 3 == 1) {
            EXPECT_TRUE(answer->body.ends_with("|b" + n)) << answer->body;
        }
        if (i % 3 == 2) {
            EXPECT_TRUE(answer->body.ends_with("|c" + n)) << answer->body;
        }
    }

    // "Connection: close" is honoured: the answer says so and the connection ends.
    c.send("GET /last HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    auto last = c.read_answer();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->header("connection"), "close");
    EXPECT_TRUE(c.closed_by_server());
}

// An answer larger than the socket takes at once: the part the worker could not send
// follows from the I/O thread, and the connection goes on with the next request.
TEST_P(AnswerPaths, AnAnswerLargerThanTheSocketTakesArrivesWholeAndInOrder) {
    std::string large(24 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + (i * 7919) % 26);
    ShellUnderTest shell(
        [&large](api::Request& request) {
            return request.path == "/large" ? api::Response::text(200, large) : api::Response::text(200, "small");
        },
        options());
    RawConnection c(shell.port());
    ASSERT_TRUE(c.connected());
    c.send("GET /large HTTP/1.1\r\nHost: t\r\n\r\nGET /next HTTP/1.1\r\nHost: t\r\n\r\n");
    auto first = c.read_answer();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header("content-length"), std::to_string(large.size()));
    EXPECT_TRUE(first->body == large) << "the large answer arrived changed";
    auto second = c.read_answer();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "small");
}

TEST(HttpShell, Http10AndTheListenersOwnRefusals) {
    web::HttpShellOptions options;
    options.decorate_refusal = [](api::Response& r) { r.set_header("x-decorated", "yes"); };
    ShellUnderTest shell(
        [](api::Request& request) -> api::Response {
            if (request.path == "/throw") throw std::runtime_error("handler failed");
            return echo(request);
        },
        options);

    struct Case {
        const char* name;
        std::string request;
        int status;
        std::optional<std::string> connection;  // the answer's Connection header
        bool kept_open;
    };
    const Case cases[] = {
        {"HTTP/1.0 closes by default", "GET /x HTTP/1.0\r\n\r\n", 200, "close", false},
        {"HTTP/1.0 asking to keep alive", "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, "keep-alive", true},
        {"head too large", "GET /x HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431, "close",
         false},
        {"not HTTP", "NOT HTTP AT ALL\r\n\r\n", 400, "close", false},
        {"bad content length", "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 1x\r\n\r\n", 400, "close", false},
        {"handler throws", "GET /throw HTTP/1.1\r\nHost: t\r\n\r\n", 500, std::nullopt, true},
    };
    for (const auto& c : cases) {
        RawConnection conn(shell.port());
        ASSERT_TRUE(conn.send(c.request)) << c.name;
        auto a = conn.read_answer();
        ASSERT_TRUE(a) << c.name;
        EXPECT_EQ(a->status, c.status) << c.name;
        EXPECT_EQ(a->header("connection"), c.connection) << c.name;
        EXPECT_TRUE(a->header("content-length")) << c.name;
        if (c.status != 200) {
            EXPECT_EQ(a->header("x-decorated"), "yes") << c.name;
        }
        if (c.kept_open) {
            conn.send("GET /again HTTP/1.1\r\nHost: t\r\n\r\n");
            auto again = conn.read_answer();
            ASSERT_TRUE(again) << c.name;
            EXPECT_EQ(again->status, 200) << c.name;
        } else {
            EXPECT_TRUE(conn.closed_by_server()) << c.name;
        }
    }
}

TEST(HttpShell, BindsPortZeroAndIPv6AndNeverSharesAPort) {
    ShellUnderTest first(echo);
    ASSERT_NE(first.port(), 0);
    web::HttpShell second(echo);
    auto taken = second.bind(web::parse_bind_address("127.0.0.1").value(), first.port());
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().find("(os error 98)"), std::string::npos) << taken.error();

    ShellUnderTest v6(echo, {}, "::1");
    if (!v6.error().empty()) GTEST_SKIP() << "no IPv6 loopback here: " << v6.error();
    auto r = HttpClient("::1", v6.port()).get("/six");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.starts_with("GET|/six|/six|||-|::1:")) << r.body;
}

// Slow and idle clients cost no thread and are cut off at their deadlines; a handler that
// takes long does not stop the network side.
TEST(HttpShell, DeadlinesEndSlowAndIdleConnectionsWhileOthersAreServed) {
    web::HttpShellOptions options;
    options.head_timeout = 1s;
    options.idle_timeout = 1s;
    options.io_threads = 1;
    options.worker_threads = 4;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ShellUnderTest shell(
        [&entered, released](api::Request& request) {
            if (request.path == "/block") {
                entered.set_value();
                released.wait_for(10s);
            }
            return echo(request);
        },
        options);
    const HttpClient client("127.0.0.1", shell.port());

    // One handler stays busy; the single I/O thread goes on serving everyone else.
    auto blocked = std::async(std::launch::async, [&] { return client.get("/block"); });
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(client.get("/ping").status, 200);
    EXPECT_EQ(blocked.wait_for(0s), std::future_status::timeout) << "answered only after the busy handler";

    // A head sent one line at a time, slower than its deadline: the server closes the
    // connection without answering long before the head would be complete.
    RawConnection slow(shell.port());
    ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nHost: t\r\n"));
    bool cut_off = false;
    for (int line = 0; line < 50 && !cut_off; ++line) {
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(client.get("/ping").status, 200) << "line " << line;
        // Once the server has closed, a send fails (at the latest the one after its reset).
        cut_off = !slow.send("X-Line-" + std::to_string(line) + ": 1\r\n");
    }
    EXPECT_TRUE(slow.closed_by_server());
    EXPECT_FALSE(slow.read_answer());

    // A kept-alive connection that stays silent is closed after its idle deadline.
    RawConnection idle(shell.port());
    idle.send("GET /once HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(idle.read_answer());
    EXPECT_TRUE(idle.closed_by_server());

    release.set_value();
    EXPECT_EQ(blocked.get().status, 200);
}

TEST(HttpShell, TwoHundredIdleConnectionsDoNotKeepANormalRequestWaiting) {
    TestServer server;
    write_file(server.static_dir() / "index.html", "<h1>Vorandel</h1>");
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(std::make_unique<RawConnection>(server.port()));
        ASSERT_TRUE(idle.back()->connected());
        // Half of them start a request and never finish its head.
        if (i % 2 == 0) idle.back()->send("GET / HTTP/1.1\r\nHost: t\r\n");
    }
    auto r = server.client().get("/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<h1>Vorandel</h1>");
    EXPECT_EQ(server.client().get("/api/v1/periods").status, 401);
}

// The body limit is judged from the head: a declared length above it is refused before a
// byte of the body is read, in the same form as the JSON extractor's refusal.
TEST(BodyLimits, RefusedFromTheHeadBeforeTheBodyIsRead) {
    TestServer server;
    constexpr std::size_t MiB = 1024 * 1024;
    const TestUser admin = create_user_with_session(server.db_file(), "boss");
    const std::string admin_session = "X-Session-Id: " + admin.session + "\r\n";
    struct Case {
        const char* name;
        std::string head;
    };
    const auto post = [](const std::string& path, const std::string& type, std::size_t length,
                         const std::string& extra = "") {
        return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Type: " + type +
               "\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
    };
    const Case cases[] = {
        {"JSON over 2 MiB", post("/api/v1/auth/login", "application/json", 2 * MiB + 1)},
        {"JSON over 2 MiB with a session", post("/api/v1/relations", "application/json", 3 * MiB, "X-Session-Id: s\r\n")},
        {"upload over 25 MiB", post("/api/v1/relations", "multipart/form-data; boundary=b", 25 * MiB + 1,
                                    "X-Session-Id: s\r\n")},
        {"upload over 2 MiB from nobody", post("/api/v1/relations", "multipart/form-data; boundary=b", 3 * MiB)},
        // Only an administrator's session lifts a backup restore to 1 GiB.
        {"restore over 25 MiB without an administrator's session",
         post("/api/v1/settings/backup/restore", "multipart/form-data; boundary=b", 25 * MiB + 1,
              "X-Session-Id: s\r\n")},
        // An audit file or a statement file of a year: 256 MiB with its form around it,
        // and only from a caller who may import.
        {"audit-file import over 256 MiB", post("/api/v1/xaf/import?company_id=default",
                                                "multipart/form-data; boundary=b", 257 * MiB + 1, admin_session)},
        {"audit-file preview over 256 MiB",
         post("/api/v1/xaf/peek", "multipart/form-data; boundary=b", 257 * MiB + 1, admin_session)},
        {"statement upload over 256 MiB", post("/api/v1/bank/parse?company_id=default",
                                               "multipart/form-data; boundary=b", 257 * MiB + 1, admin_session)},
        {"statement upload over 25 MiB without a session that may import",
         post("/api/v1/bank/parse?company_id=default", "multipart/form-data; boundary=b", 25 * MiB + 1,
              "X-Session-Id: s\r\n")},
        {"upload outside the API", post("/files", "application/octet-stream", 3 * MiB, "Authorization: Bearer k\r\n")},
        {"a body on a GET", "GET /api/v1/periods HTTP/1.1\r\nHost: t\r\nContent-Length: 3000000\r\n\r\n"},
    };
    for (const auto& c : cases) {
        RawConnection conn(server.port());
        ASSERT_TRUE(conn.send(c.head)) << c.name;
        auto a = conn.read_answer();
        ASSERT_TRUE(a) << c.name;
        EXPECT_EQ(a->status, 413) << c.name;
        EXPECT_EQ(a->body, kTooLarge) << c.name;
        EXPECT_EQ(a->header("content-type"), "text/plain; charset=utf-8") << c.name;
        EXPECT_EQ(a->header("x-frame-options"), "DENY") << c.name;
        EXPECT_EQ(a->header("cache-control"), "no-cache, no-store, must-revalidate") << c.name;
        EXPECT_EQ(a->header("connection"), "close") << c.name;
    }

    // A chunked body is cut off once it passes the limit.
    {
        RawConnection conn(server.port());
        conn.send("POST /api/v1/auth/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n");
        const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
        for (int i = 0; i < 40 && conn.send(chunk); ++i) {
        }
        auto a = conn.read_answer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 413);
        EXPECT_EQ(a->body, kTooLarge);
    }

    // Bodies within their limit are read and reach the server's own checks; the client
    // below asks "100-continue" for these sizes, and a refusal reaches it as an answer.
    const auto client = server.client();
    const std::string upload(3 * MiB, 'x');
    EXPECT_EQ(client.request("POST", "/api/v1/relations", upload, {{"X-Session-Id", "unknown"}},
                             "multipart/form-data; boundary=b")
                  .status,
              401);
    auto refused = client.request("POST", "/api/v1/relations", upload, {}, "multipart/form-data; boundary=b");
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body, kTooLarge);
    const std::string json = R"({"username":")" + std::string(2 * MiB - 32, 'u') + R"(","password":"p"})";
    ASSERT_LE(json.size(), 2 * MiB);
    const auto login = client.post("/api/v1/auth/login", json);
    EXPECT_NE(login.status, 413);
    EXPECT_NE(login.status, 0);
}

// A client that writes its whole request before it reads anything (as many upload tools
// do) reads the refusal: the server takes in and drops the rest of the body instead of
// resetting the connection under it.
TEST(BodyLimits, AClientThatSendsItsWholeBodyFirstReadsTheRefusal) {
    TestServer server;
    constexpr std::size_t kBody = 3 * 1000 * 1000;
    const std::string head = "POST /api/v1/auth/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n";
    std::string chunked;
    for (std::size_t sent = 0; sent < kBody; sent += 0x10000) chunked += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    chunked += "0\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
    };
    const Case cases[] = {
        {"declared length", head + "Content-Length: " + std::to_string(kBody) + "\r\n\r\n" + std::string(kBody, ' ')},
        {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked},
    };
    for (const Case& c : cases) {
        RawConnection conn(server.port());
        ASSERT_TRUE(conn.connected()) << c.name;
        EXPECT_TRUE(conn.send(c.request)) << c.name << ": the server stopped taking the body";
        auto a = conn.read_answer();
        ASSERT_TRUE(a) << c.name << ": no answer to read";
        EXPECT_EQ(a->status, 413) << c.name;
        EXPECT_EQ(a->body, kTooLarge) << c.name;
        EXPECT_TRUE(conn.closed_by_server()) << c.name;
    }
}

// What a refused client goes on sending is taken in for a short while only: a client
// that never stops is cut off.
TEST(BodyLimits, ARefusedBodyIsDrainedWithinABound) {
    TestServer server;
    constexpr std::size_t MiB = 1024 * 1024;
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send("POST /api/v1/auth/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(1024 * MiB) + "\r\n\r\n"));
    const std::string piece(MiB, ' ');
    std::size_t sent = 0;
    while (sent < 1024 * MiB && conn.send(piece)) sent += piece.size();
    EXPECT_LT(sent, 128 * MiB) << "the server went on reading the refused body";
}

namespace {

// A body whose limit passes the spool mark reaches the handler from a file, whole and
// unchanged, and leaves no named file behind; smaller ones stay in memory.
TEST(HttpShell, LargeBodiesAreSpooledToAnUnnamedFile) {
    TempDir tmp;
    ScopedEnv scoped;
    scoped.set("TMPDIR", tmp.path().string());
    web::HttpShellOptions options;
    options.body_limit = [](const api::Request& head) -> std::size_t {
        return head.path == "/big" ? 64 * 1024 * 1024 : 1024 * 1024;
    };
    options.spool_bodies_above = 8 * 1024 * 1024;
    std::size_t spooled_files = 0;
    ShellUnderTest shell(
        [&](api::Request& request) {
            spooled_files = static_cast<std::size_t>(
                std::distance(std::filesystem::directory_iterator(tmp.path()), std::filesystem::directory_iterator{}));
            const std::string_view bytes = request.body_view();
            std::string reply = request.spooled_body ? "file|" : "memory|";
            reply += std::to_string(bytes.size()) + "|" + std::to_string(std::hash<std::string_view>{}(bytes));
            return api::Response::text(200, reply);
        },
        options);
    const HttpClient client("127.0.0.1", shell.port());
    std::string body(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) % 251);
    const std::string digest = std::to_string(body.size()) + "|" + std::to_string(std::hash<std::string_view>{}(body));

    auto big = client.request("POST", "/big", body, {}, "application/octet-stream");
    EXPECT_EQ(big.status, 200);
    EXPECT_EQ(big.body, "file|" + digest);
    EXPECT_EQ(spooled_files, 0U) << "the spool file has no name";
    auto small = client.request("POST", "/small", std::string(1000, 'x'), {}, "application/octet-stream");
    EXPECT_EQ(small.body.substr(0, 7), "memory|");
    EXPECT_EQ(client.request("POST", "/small", body, {}, "application/octet-stream").status, 413);
}

}  // namespace
