// Receipt reading over HTTP: the OCR status, the extraction of a booking proposal from
// a PDF's text layer, from the OCR service's positioned lines and from the local
// program (an image, a phone photo, a scanned PDF page by page), the refusal of what is
// no image or PDF, the engine refusals, the learned supplier rules, and the reading of a
// receipt captured on a phone.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <hpdf.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "fake_http_server.hpp"
#include "test_server.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using json = nlohmann::ordered_json;

namespace {

using Headers = std::multimap<std::string, std::string>;
// The delimiters in the body and the boundary in the Content-Type header must be the same text, so
// both are built from this constant. A part whose content held "--ocrTestBoundary7" at the start
// of a line would end there.
constexpr const char* kBoundary = "ocrTestBoundary7";

struct FormPart {
    std::string name;
    // Without a value the filename attribute is left out altogether, as in a plain form field; an
    // empty string would still write filename="".
    std::optional<std::string> filename;
    std::string content;
};

// Contents are appended by length, so binary data with zero bytes passes unchanged. Names and
// filenames go into the header as they are: a quote or line break in one would break it. An empty
// list gives just the closing delimiter.
std::string form_body(const std::vector<FormPart>& parts) {
    std::string body;
    for (const auto& p : parts) {
        body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (p.filename) body += "; filename=\"" + *p.filename + "\"";
        body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + p.content + "\r\n";
    }
    return body + "--" + kBoundary + "--\r\n";
}

// The document's bytes; the document is freed.
std::string saved_pdf(HPDF_Doc doc) {
    // The PDF is written to a stream inside the document. Its size is known only after this call,
    // and its bytes have to be copied out before HPDF_Free releases document and stream together.
    HPDF_SaveToStream(doc);
    std::string out(HPDF_GetStreamSize(doc), '\0');
    HPDF_UINT32 size = static_cast<HPDF_UINT32>(out.size());
    // The size goes in as the room available and comes back as the number of bytes read, which is
    // why the string is cut to it afterwards.
    HPDF_ReadFromStream(doc, reinterpret_cast<HPDF_BYTE*>(out.data()), &size);
    out.resize(size);
    HPDF_Free(doc);
    return out;
}

// Each string becomes a text object of its own, so the PDF has a real text layer with one entry
// per line. The first stands 60 points below the top and each next one 24 lower: the five lines of
// kReceipt sit at 60, 84, 108, 132 and 156. Nothing wraps or starts a second page, so long lists
// would run off the sheet.
std::string make_pdf(const std::vector<std::string>& lines) {
    HPDF_Doc pdf = HPDF_New(nullptr, nullptr);
    HPDF_Page page = HPDF_AddPage(pdf);
    HPDF_Font font = HPDF_GetFont(pdf, "Helvetica", nullptr);
    HPDF_Page_SetFontAndSize(page, font, 14);
    float y = HPDF_Page_GetHeight(page) - 60;
    for (const auto& line : lines) {
        HPDF_Page_BeginText(page);
        HPDF_Page_TextOut(page, 50, y, line.c_str());
        HPDF_Page_EndText(page);
        y -= 24;
    }
    return saved_pdf(pdf);
}

// A loopback address where nothing answers: the port is held by a socket that does not
// listen, so a connection is refused, and no other test can start a server on it.
class RefusingAddress {
public:
    RefusingAddress() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // The address is zeroed, which leaves the port at 0 and lets the system pick a free one at
        // bind. The number chosen is known only by asking getsockname afterwards.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    // Closing gives the port back to the system, so the object must outlive every request that is
    // meant to be refused; the string from base_url() does not hold the port.
    ~RefusingAddress() { ::close(fd_); }
    // A copy would share the descriptor: the first of the two to be destroyed would release the
    // port, and the second would close a number that may by then belong to something else.
    RefusingAddress(const RefusingAddress&) = delete;
    RefusingAddress& operator=(const RefusingAddress&) = delete;
    [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// The PDF rendered to a PNG by pdftoppm.
std::string make_png(const std::filesystem::path& dir, const std::string& pdf) {
    const auto in = dir / "receipt.pdf";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before pdftoppm opens it. The names are fixed: a second call with the same folder
    // overwrites the first call's files.
    std::ofstream(in, std::ios::binary) << pdf;
    // With -singlefile the output name gets the extension but no page number, hence receipt.png
    // below.
    const std::string cmd = "pdftoppm -png -r 150 -singlefile '" + in.string() + "' '" + (dir / "receipt").string() + "'";
    if (std::system(cmd.c_str()) != 0) return {};
    return read_text_file(dir / "receipt.png");
}

// Both output streams are merged so that the banner is found on whichever one it is printed. One
// line of at most 255 characters is read, and its line end is stripped to allow an exact
// comparison with the version in the status reply.
std::string first_line_of_tesseract_version() {
    FILE* p = ::popen("tesseract --version 2>&1", "r");
    if (p == nullptr) return {};
    char buf[256] = {0};
    std::string line = std::fgets(buf, sizeof buf, p) != nullptr ? buf : "";
    ::pclose(p);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// The amounts agree with each other: 21% of 10,00 is 2,10, and 10,00 + 2,10 = 12,10. The tests
// expect a consistent VAT check from them, and look for "12,10" to tell whether the receipt was
// really read.
const std::vector<std::string> kReceipt = {"BAKKERIJ DE ZON", "Datum 12-03-2024", "Subtotaal 10,00", "BTW 21% 2,10",
                                           "Totaal 12,10"};

// Members are initialised in the order they are declared: the server supplies the database path,
// and the administrator's session is created in that database. Each test builds its own, so
// settings, learned rules and the count of attempts start afresh.
struct Ocr {
    TestServer server;
    std::filesystem::path db = server.db_file();
    Headers admin = session_headers(create_user_with_session(db, "boss"));

    // Writes straight to the database, past the settings endpoint and its permission check, while
    // the server runs; the tests rely on the next request seeing the new value. The arguments are
    // pasted into the SQL, so they must not contain a single quote.
    void set(const std::string& key, const std::string& value, const std::string& company = "default") const {
        db_exec(db, "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('" + company + "', '" + key +
                        "', '" + value + "')");
    }
    // The query is appended to the path as given, so it has to bring its own "?". An empty header
    // map stands for the administrator, which means a request without a session cannot be made
    // through this helper.
    HttpResult extract(const std::vector<FormPart>& parts, const std::string& query = "",
                       const Headers& who = {}) const {
        return server.client().request("POST", "/api/v1/ocr/extract" + query, form_body(parts),
                                       who.empty() ? admin : who,
                                       std::string("multipart/form-data; boundary=") + kBoundary);
    }
    HttpResult call(const std::string& method, const std::string& path, const json& body = nullptr,
                    const Headers& who = {}) const {
        // A null body is sent as no body at all, not as the text "null".
        return server.client().request(method, path, body.is_null() ? "" : body.dump(), who.empty() ? admin : who);
    }
};

// Text that is not JSON gives a discarded value instead of a parse exception. The ordered JSON
// type keeps the keys in the order of the reply, which the key list in PdfTextLayerNeedsNoEngine
// depends on.
json parsed(const HttpResult& r) { return json::parse(r.body, nullptr, false); }

}  // namespace

TEST(OcrStatus, ReportsSwitchProgramAndVersion) {
    Ocr f;
    const auto banner = first_line_of_tesseract_version();
    // The reply is expected to say the program is installed, so this test needs a real tesseract
    // on the machine. Reading its banner here keeps the expectation independent of the version
    // installed.
    ASSERT_FALSE(banner.empty());
    auto r = f.call("GET", "/api/v1/ocr/status");
    ASSERT_EQ(r.status, 200) << r.body;
    // Comparing the dumped text, not the parsed values, also fixes the order of the keys.
    EXPECT_EQ(r.body, json({{"enabled", false}, {"binary", "tesseract"}, {"languages", "nld+eng"}, {"installed", true},
                            {"version", banner}})
                          .dump());

    // The switch of another company does not count; the program is trimmed, the
    // languages are not; a missing program is reported, not an error.
    create_company(f.db, "x", "X BV");
    f.set("ocr_enabled", "true", "x");
    f.set("ocr_binary_path", "  /nonexistent/tess  ");
    f.set("ocr_languages", " nld ");
    // Company x is asked for by name and its own switch is "true", yet the answer is false: the
    // switch that counts is the one stored for "default".
    r = f.call("GET", "/api/v1/ocr/status?company_id=x");
    EXPECT_EQ(r.body, json({{"enabled", false}, {"binary", "/nonexistent/tess"}, {"languages", " nld "},
                            {"installed", false}, {"version", nullptr}})
                          .dump());

    // Only "tesseract" or an absolute path to an executable file is started.
    const auto plain = f.server.dir() / "not-executable";
    std::ofstream(plain) << "#!/bin/sh\necho tesseract 9\n";
    // One case per way to fail: a file written without execute permission, a bare name that a PATH
    // search would find, and a folder, which has execute bits but is no file.
    for (const std::string& p : {plain.string(), std::string("sh"), f.server.dir().string()}) {
        f.set("ocr_binary_path", p);
        EXPECT_EQ(parsed(f.call("GET", "/api/v1/ocr/status"))["installed"], false) << p;
    }
    EXPECT_EQ(f.call("DELETE", "/api/v1/ocr/status").status, 405);
}

TEST(OcrExtract, RefusalsBeforeAnyReading) {
    Ocr f;
    create_company(f.db, "x", "X BV");
    // The content starts with the genuine PNG signature, so the refusals in the loop below come
    // from the switch and not from the file type.
    const std::vector<FormPart> file = {{"file", "r.png", "\x89PNG\r\n\x1a\nnot really a png"}};
    // OCR off: refused, also when only company x switched it on; refusals are not counted.
    f.set("ocr_enabled", "true", "x");
    // One more than the 20 attempts allowed further down. If refusals while OCR is off counted,
    // the 21st would answer 429 instead of 400.
    for (int i = 0; i < 21; ++i) {
        auto r = f.extract(file, i % 2 == 0 ? "" : "?company_id=x");
        ASSERT_EQ(r.status, 400);
        ASSERT_EQ(parsed(r)["error_key"], "error.ocr.disabled");
    }
    // Neither another case, nor a leading space, nor "1" switches OCR on.
    for (const char* off : {"TRUE", " true", "1"}) {
        f.set("ocr_enabled", off);
        EXPECT_EQ(parsed(f.extract(file))["error_key"], "error.ocr.disabled") << off;
    }
    // Not a multipart body: the decoder's own plain text.
    auto r = f.call("POST", "/api/v1/ocr/extract", json{{"a", 1}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Invalid `boundary` for `multipart/form-data` request");

    f.set("ocr_enabled", "true");
    // A text naming a file on the server is no image: nothing reads it. The attempt counts.
    const auto secret = f.server.dir() / "other-company-bon.png";
    // The file named in the upload is a genuine, readable receipt. Had its path been followed,
    // "12,10" could show up in the reply, which is what the search below rules out.
    std::ofstream(secret, std::ios::binary) << make_png(f.server.dir(), make_pdf(kReceipt));
    // Tesseract also accepts a text file that lists image paths, one per line, and the upload has
    // exactly that form.
    r = f.extract({{"file", "bon.jpg", secret.string() + "\n"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(parsed(r)["error"], "not an image or PDF");
    EXPECT_EQ(r.body.find("12,10"), std::string::npos);
    // The upload above was attempt 1 and these nineteen are attempts 2 to 20, so the next one is
    // the 21st and gets 429. Empty uploads therefore use up the allowance too.
    for (int i = 1; i < 20; ++i) {
        r = f.extract({{"file", "empty.png", ""}});
        ASSERT_EQ(r.status, 400) << i;
        ASSERT_EQ(parsed(r)["error"], "No file uploaded");
    }
    r = f.extract(file);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(parsed(r)["error_key"], "error.rate_limited");
    EXPECT_EQ(parsed(r)["error"], "error.ocr.rate_limited");
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM ocr_supplier_rules"), 0);
}

TEST(OcrExtract, PdfTextLayerNeedsNoEngine) {
    Ocr f;
    f.set("ocr_enabled", "true");
    f.set("ocr_engine", "tesseract");
    // Engine and path are set so that running the program would fail; a 200 therefore shows that
    // the text layer alone was enough.
    f.set("ocr_binary_path", "/nonexistent");
    // A text field before the file is the upload only when it has content; the empty
    // named field still names the file.
    auto r = f.extract({{"note", "r.pdf", ""}, {"file", std::nullopt, make_pdf(kReceipt)}});
    ASSERT_EQ(r.status, 200) << r.body;
    const json body = parsed(r);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"filename", "source", "date", "total", "currency", "vat_amount",
                                              "vat_rate", "vat_lines", "subtotal", "supplier_guess", "supplier_match",
                                              "validation", "guessed", "raw_text", "suggested_account_id",
                                              "suggested_vat_rate", "suggested_relation_id", "matched_pattern",
                                              "match_times_used", "match_kind", "confidence"}));
    EXPECT_EQ(body["filename"], "r.pdf");
    EXPECT_EQ(body["source"], "pdf");
    // The date is read day first, so 12-03-2024 is 12 March. Amounts come back as strings with a
    // decimal point, 12,10 as "12.10".
    EXPECT_EQ(body["date"], "2024-03-12");
    EXPECT_EQ(body["total"], "12.10");
    EXPECT_EQ(body["currency"], "EUR");
    EXPECT_EQ(body["vat_amount"], "2.10");
    EXPECT_EQ(body["vat_rate"], 21);
    // The base is null because the line "BTW 21% 2,10" gives a rate and an amount but no net
    // figure.
    EXPECT_EQ(body["vat_lines"], json::parse(R"([{"rate":21,"amount":"2.10","base":null}])"));
    EXPECT_EQ(body["subtotal"], "10.00");
    EXPECT_EQ(body["supplier_guess"], "BAKKERIJ DE ZON");
    EXPECT_EQ(body["supplier_match"], nullptr);
    EXPECT_EQ(body["validation"], json::parse(R"({"vat_consistent":true,"warnings":[]})"));
    EXPECT_EQ(body["guessed"], json::parse(R"(["supplier_guess"])"));
    // Keys 0 to 13, filename to raw_text, describe the receipt itself. From 14,
    // suggested_account_id, the fields come from a learned supplier rule, and with no rule in the
    // database they are all null. A key added before that point shifts this index.
    for (std::size_t i = 14; i < keys.size(); ++i) EXPECT_EQ(body[keys[i]], nullptr) << keys[i];

    // A relation of that name is proposed.
    db_exec(f.db, "INSERT INTO relations (company_id, id, name) VALUES ('default', 'R9', 'Bakkerij de Zon')");
    // The receipt prints the name in capitals and the relation has it in mixed case, so the match
    // ignores case.
    const json again = parsed(f.extract({{"file", "r.pdf", make_pdf(kReceipt)}}));
    EXPECT_EQ(again["supplier_match"]["relation_id"], "R9");
    EXPECT_EQ(again["supplier_match"]["relation_name"], "Bakkerij de Zon");
}

TEST(OcrExtract, EngineFailuresAreReportedPerEngine) {
    Ocr f;
    f.set("ocr_enabled", "true");
    const std::vector<FormPart> png = {{"file", "bon.png", make_png(f.server.dir(), make_pdf(kReceipt))}};
    // An empty string would mean the conversion failed, and the upload would then be refused as
    // "No file uploaded" before any engine was tried.
    ASSERT_FALSE(png[0].content.empty());

    f.set("ocr_engine", "tesseract");
    f.set("ocr_binary_path", "/nonexistent/tess");
    auto r = f.extract(png);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(parsed(r)["error_key"], "error.ocr.binary_missing");
    EXPECT_TRUE(parsed(r)["error_params"]["reason"].get<std::string>().starts_with(
        "cannot run tesseract at /nonexistent/tess: "))
        << r.body;

    // Must live until the end of the test: its address is used again for the last case, after the
    // fake service has had its turn.
    const RefusingAddress down;
    const std::string stopped = down.base_url();
    f.set("telvo_service_url", stopped);
    f.set("ocr_engine", "auto");
    r = f.extract(png);
    EXPECT_EQ(r.status, 400);
    const json refused = parsed(r);
    EXPECT_EQ(refused["error_key"], "error.ocr.no_engine_available");
    // The program path still points to nothing here, so "auto" has no engine left. The parameters
    // nevertheless hold a single entry, the failure of the service.
    ASSERT_EQ(refused["error_params"].size(), 1U) << r.body;
    EXPECT_TRUE(refused["error_params"]["telvo"].get<std::string>().starts_with("telvo call failed: ")) << r.body;

    FakeHttpServer service;
    service.route("POST", "/v1/ocr", [](const api::Request&) { return api::Response::text(500, "boom"); });
    // The trailing slash must not end up doubled in the request path; the "boom" in the error
    // below shows that the route was reached.
    f.set("telvo_service_url", service.base_url() + "/");
    f.set("ocr_engine", "telvo");
    r = f.extract(png);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(parsed(r)["error_key"], "error.import");
    EXPECT_EQ(parsed(r)["error"], "telvo failed: telvo returned 500 Internal Server Error: boom");

    // "auto" with the service down and the program installed reads with the program.
    f.set("telvo_service_url", stopped);
    // The engine's name is accepted in any case, unlike the on/off switch. The blank path on the
    // next line counts as not set and falls back to the installed tesseract.
    f.set("ocr_engine", "Auto");
    f.set("ocr_binary_path", "  ");
    r = f.extract(png);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parsed(r)["source"], "tesseract");
    EXPECT_NE(parsed(r)["raw_text"].get<std::string>().find("12,10"), std::string::npos) << r.body;
}

TEST(OcrExtract, ServiceLinesGiveTheVatTable) {
    Ocr f;
    f.set("ocr_enabled", "true");
    f.set("ocr_engine", "telvo");
    FakeHttpServer service;
    // The handler may run on another thread than the test, so the recorded requests are touched
    // under this lock on both sides.
    std::mutex seen_mutex;
    std::vector<api::Request> seen;
    service.route("POST", "/v1/ocr", [&](const api::Request& r) {
        {
            std::lock_guard lock(seen_mutex);
            seen.push_back(r);
        }
        json lines = json::array();
        // Builds a table by position: columns at x 0, 100, 200 and 300, rows at y 100, 120 and
        // 140. Cells of one row share their y, and an amount shares its x with its heading, so
        // 0,90 can be placed under BTW in the 9% row.
        auto add = [&](const char* text, int x, int y) {
            lines.push_back({{"text", text}, {"bbox", {{"x", x}, {"y", y}, {"width", 40}, {"height", 20}}}});
        };
        add("BTW%", 0, 100), add("Netto", 100, 100), add("BTW", 200, 100), add("Bruto", 300, 100);
        add("9%", 0, 120), add("10,00", 100, 120), add("0,90", 200, 120), add("10,90", 300, 120);
        add("21%", 0, 140), add("20,00", 100, 140), add("4,20", 200, 140), add("24,20", 300, 140);
        // This line has no box and the next has a fraction and a string for coordinates. Neither
        // may spoil the reading of the others.
        lines.push_back({{"text", ""}});
        lines.push_back({{"text", "x"}, {"bbox", {{"x", 12.5}, {"y", "7"}}}});
        // The plain text holds a total but no VAT, so the VAT lines expected below can come from
        // nowhere but the positioned lines. The total fits them: 10,90 + 24,20 = 35,10.
        return api::Response::json(200, json{{"text", "Winkel De Hoek\nTotaal 35,10\n"}, {"lines", lines}}.dump());
    });
    f.set("telvo_service_url", service.base_url());
    // The field is called "photo" here, so the upload is not tied to the name "file". It is passed
    // on to the service as "image", under its own filename.
    auto r = f.extract({{"photo", "Bon.JPG", "\xff\xd8\xffjpegbytes"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const json body = parsed(r);
    EXPECT_EQ(body["source"], "telvo");
    EXPECT_EQ(body["filename"], "Bon.JPG");
    EXPECT_EQ(body["vat_lines"], json::parse(R"([{"rate":9,"amount":"0.90","base":"10.00"},)"
                                             R"({"rate":21,"amount":"4.20","base":"20.00"}])"));
    // Both rates' VAT is the receipt's; together with their bases they make the total.
    EXPECT_EQ(body["vat_amount"], "5.10");
    // With two rates there is no single one to report. The sums still agree: 0.90 + 4.20 = 5.10
    // VAT, and 30.00 of bases + 5.10 = 35.10.
    EXPECT_EQ(body["vat_rate"], nullptr);
    EXPECT_EQ(body["validation"]["vat_consistent"], true);
    std::lock_guard lock(seen_mutex);
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].raw_query, "profile=mobile");
    const std::string sent(seen[0].body_view());
    std::size_t parts = 0;
    // Each part of a form has one Content-Disposition header, so counting them counts the parts:
    // the image is sent with no further fields beside it.
    for (std::size_t at = sent.find("Content-Disposition"); at != std::string::npos;
         at = sent.find("Content-Disposition", at + 1)) {
        ++parts;
    }
    EXPECT_EQ(parts, 1U);
    EXPECT_NE(sent.find("name=\"image\"; filename=\"Bon.JPG\""), std::string::npos) << sent;
}

TEST(OcrSupplierRules, LearnSuggestListDeleteDismiss) {
    Ocr f;
    create_company(f.db, "other", "Other BV");
    const Headers clerk = session_headers(create_user_with_session(f.db, "clerk", {{"default", "Boekhouder"}}, {"default"}));
    // A client of the office may use the company but not book.
    const Headers client = session_headers(create_user_with_session(f.db, "client", {{"default", "Klant"}}, {"default"}));
    const json learn = {{"supplier", "Bakkerij De Vries 12"}, {"account_id", "4000"}, {"vat_rate", 21}};
    // Learning the same supplier twice leaves one rule with its counter at 2, stored under the
    // lower-case form of the name.
    for (int i = 0; i < 2; ++i) {
        auto r = f.call("POST", "/api/v1/ocr/learn", learn, clerk);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, R"({"status":"learned","supplier_pattern":"bakkerij de vries 12"})");
    }
    auto rules = parsed(f.call("GET", "/api/v1/ocr/rules"))["items"];
    ASSERT_EQ(rules.size(), 1U);
    EXPECT_EQ(rules[0]["times_used"], 2);
    EXPECT_EQ(rules[0]["vat_rate"], 21);
    EXPECT_EQ(rules[0]["relation_id"], nullptr);

    // Listing by supplier: a contained or containing normalised text.
    for (const auto& [supplier, count] : std::vector<std::pair<std::string, std::size_t>>{
             {"De%20Vries%20Bakkerij%20Utrecht", 0}, {"Bakkerij%20De%20Vries%2012%20Utrecht", 1}, {"vries", 1}, {"!!", 1}}) {
        // The text is compared as a whole, not word by word: the same words in another order find
        // nothing, while a longer name containing the pattern, or just "vries", finds it. "!!"
        // lists the rule too, although learning treats "!!!" as no supplier at all.
        EXPECT_EQ(parsed(f.call("GET", "/api/v1/ocr/rules?supplier=" + supplier))["items"].size(), count) << supplier;
    }

    // A receipt of that supplier gets the rule's account.
    f.set("ocr_enabled", "true");
    const json body = parsed(f.extract({{"file", "r.pdf", make_pdf({"Bakkerij De Vries 12", "Datum 12-03-2024",
                                                                    "Totaal 12,10"})}}));
    EXPECT_EQ(body["suggested_account_id"], "4000");
    EXPECT_EQ(body["suggested_vat_rate"], 21);
    EXPECT_EQ(body["matched_pattern"], "bakkerij de vries 12");
    // The counter reports the two times the rule was learned. Proposing it does not raise it, as
    // the check after the refusals shows.
    EXPECT_EQ(body["match_times_used"], 2);
    EXPECT_EQ(body["match_kind"], "exact");
    EXPECT_EQ(body["confidence"], "medium");

    // Refusals.
    struct Refusal {
        std::string method, path;
        json body;
        Headers who;
        int status;
        // Left empty where just the status is checked. An empty "who" likewise stands for the
        // administrator, and a null body for none.
        std::string error;
    };
    // Similar inputs get different answers: a pattern of two spaces is looked up by the delete
    // (404) but counts as missing for the dismissal (400). A company outside the clerk's reach
    // gives 403, whereas the client, who may use the company but not book, gets 400 with a
    // permission error.
    const std::vector<Refusal> refusals = {
        {"DELETE", "/api/v1/ocr/rules?supplier_pattern=nope", nullptr, {}, 404, "OCR rule 'nope' not found"},
        {"DELETE", "/api/v1/ocr/rules", nullptr, {}, 400, "supplier_pattern required"},
        {"DELETE", "/api/v1/ocr/rules?supplier_pattern=%20%20", nullptr, {}, 404, "OCR rule '  ' not found"},
        {"POST", "/api/v1/ocr/rules/dismiss", {{"supplier_pattern", "  "}}, {}, 400, "supplier_pattern required"},
        {"POST", "/api/v1/ocr/rules/dismiss", {{"supplier_pattern", "nope"}}, {}, 404, "OCR rule 'nope' not found"},
        {"POST", "/api/v1/ocr/learn", {{"supplier", "!!!"}, {"account_id", "4000"}}, {}, 400, "supplier + account_id required"},
        {"POST", "/api/v1/ocr/learn", {{"supplier", "Winkel"}, {"account_id", "  "}}, {}, 400, "supplier + account_id required"},
        {"POST", "/api/v1/ocr/learn", {{"supplier", "Winkel"}, {"account_id", "4000"}, {"company_id", "other"}}, clerk, 403, ""},
        {"GET", "/api/v1/ocr/rules?company_id=other", nullptr, clerk, 403, ""},
        {"POST", "/api/v1/ocr/learn", learn, client, 400, "error.permission_denied"},
        {"DELETE", "/api/v1/ocr/rules?supplier_pattern=bakkerij%20de%20vries%2012", nullptr, client, 400, "error.permission_denied"},
        {"POST", "/api/v1/ocr/rules/dismiss", {{"supplier_pattern", "bakkerij de vries 12"}}, client, 400, "error.permission_denied"},
        {"POST", "/api/v1/ocr/learn", {{"supplier", "Winkel"}, {"account_id", "4000"}, {"vat_rate", 256}}, {}, 422, ""},
    };
    for (const auto& c : refusals) {
        auto r = f.call(c.method, c.path, c.body, c.who);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
        if (!c.error.empty()) {
            EXPECT_EQ(parsed(r)["error"], c.error) << c.path;
        }
    }
    // The client's attempt to learn the same supplier would have made this 3.
    EXPECT_EQ(db_scalar(f.db, "SELECT times_used FROM ocr_supplier_rules"), 2);

    // A dismissed rule is listed but no longer proposed; learning it again keeps it dismissed.
    auto dismissed = f.call("POST", "/api/v1/ocr/rules/dismiss", {{"supplier_pattern", "bakkerij de vries 12"}}, clerk);
    ASSERT_EQ(dismissed.status, 200) << dismissed.body;
    EXPECT_TRUE(parsed(dismissed)["dismissed_at"].get<std::string>().ends_with("+00:00"));
    f.call("POST", "/api/v1/ocr/learn", {{"supplier", "Bakkerij De Vries 12"}, {"account_id", "4100"}}, clerk);
    // The third learning raises the counter from 2 to 3 and replaces the account. It also clears
    // the rate, since the request named none: the earlier 21 is not kept. COALESCE is needed
    // because joining a NULL with || would make the whole text NULL.
    EXPECT_EQ(db_text(f.db, "SELECT times_used || '|' || account_id || '|' || COALESCE(vat_rate, 'null') || '|' || "
                            "(dismissed_at IS NOT NULL) FROM ocr_supplier_rules"),
              "3|4100|null|1");
    const json after = parsed(f.extract({{"file", "r.pdf", make_pdf({"Bakkerij De Vries 12", "Totaal 12,10 en meer tekst"})}}));
    EXPECT_EQ(after["suggested_account_id"], nullptr);
    EXPECT_EQ(parsed(f.call("GET", "/api/v1/ocr/rules"))["items"].size(), 1U);

    EXPECT_EQ(f.call("DELETE", "/api/v1/ocr/rules?supplier_pattern=bakkerij%20de%20vries%2012", nullptr, clerk).body,
              R"({"status":"deleted"})");
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM ocr_supplier_rules"), 0);
}

TEST(OcrSettings, OnlyTheSystemAdministratorNamesTheProgram) {
    Ocr f;
    // A group that may save installation-wide settings is still not enough.
    db_exec(f.db, "INSERT INTO group_permissions (company_id, group_id, permission_key) SELECT 'default', id, "
                  "'admin.settings' FROM groups WHERE company_id = 'default' AND name = 'Boekhouder'");
    const Headers clerk = session_headers(create_user_with_session(f.db, "clerk", {{"default", "Boekhouder"}}, {"default"}));
    // This save succeeds first to prove that the granted permission works, so the refusal that
    // follows concerns the key and not the group.
    EXPECT_EQ(f.call("POST", "/api/v1/settings", {{"key", "telvo_service_url"}, {"value", "http://127.0.0.1:9"}}, clerk).status,
              200);
    auto r = f.call("POST", "/api/v1/settings", {{"key", "ocr_binary_path"}, {"value", "/bin/sh"}}, clerk);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(parsed(r)["error_key"], "error.permission_denied");
    // Checks the table as well as the answer: a refusal must not leave the value behind.
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM settings WHERE key = 'ocr_binary_path' AND value = '/bin/sh'"), 0);
    // The administrator may save the very key the clerk was refused.
    r = f.call("POST", "/api/v1/settings", {{"key", "ocr_binary_path"}, {"value", "/usr/bin/tesseract"}});
    EXPECT_EQ(r.status, 200) << r.body;
}

TEST(OcrExtract, ProgramRunsInAPrivateFolderThatIsRemoved) {
    Ocr f;
    // A temporary folder used by this test alone, so anything left in it after a reading was left
    // by that reading.
    const auto tmp = f.server.dir() / "tmp";
    std::filesystem::create_directories(tmp);
    ScopedEnv env;
    // Set when the fixture already exists, so the folder has to be looked up at the time of the
    // reading.
    env.set("TMPDIR", tmp.string());
    // A stand-in program: answers the version probe, notes its arguments and the mode of
    // its folder, then fails or writes its text as asked.
    const auto program = f.server.dir() / "fake-tesseract";
    const auto args_file = f.server.dir() / "args.txt";
    // The arguments arrive as input file, output name without extension, "-l" and the languages.
    // Like tesseract itself, the script adds ".txt" to the output name. The presence of a file
    // called "fail" turns its next runs into failures without rewriting the script.
    std::ofstream(program) << "#!/bin/sh\n"
                              "if [ \"$1\" = \"--version\" ]; then echo 'tesseract 0.fake'; exit 0; fi\n"
                              "echo \"$1|$2|$3|$4|$(stat -c %a \"$(dirname \"$1\")\")\" > '" + args_file.string() + "'\n"
                              "if [ -f '" + (f.server.dir() / "fail").string() + "' ]; then echo 'bad image' >&2; exit 1; fi\n"
                              "printf 'Winkel Abc\\nTotaal 3,50\\n\\n' > \"$2.txt\"\n";
    // A newly written file has no execute permission, and without it the program would be refused
    // as not executable.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    f.set("ocr_enabled", "true");
    f.set("ocr_engine", "tesseract");
    f.set("ocr_binary_path", " " + program.string() + " ");
    // Blank languages fall back to "eng", as the noted arguments show further down.
    f.set("ocr_languages", "   ");

    const std::string png = "\x89PNG\r\n\x1a\npng bytes";
    auto r = f.extract({{"file", "Bon.PNG", png}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parsed(r)["source"], "tesseract");
    // The program's output is kept as it is, including the empty line at the end.
    EXPECT_EQ(parsed(r)["raw_text"], "Winkel Abc\nTotaal 3,50\n\n");
    EXPECT_EQ(parsed(r)["total"], "3.50");
    const std::string args = read_text_file(args_file);
    EXPECT_TRUE(args.starts_with(tmp.string() + "/vorandel-ocr-")) << args;
    EXPECT_NE(args.find(".png|"), std::string::npos) << args;
    // The end of the noted line: an output name in "-out", the language option, the fallback
    // language, and 700 as the folder's mode, open to its owner alone.
    EXPECT_NE(args.find("-out|-l|eng|700"), std::string::npos) << args;
    EXPECT_TRUE(std::filesystem::is_empty(tmp));

    // The input is named for what its bytes are, whatever the upload's name says; a
    // failing run reports its error output.
    std::ofstream(f.server.dir() / "fail") << "";
    f.set("ocr_languages", "nld+eng");
    r = f.extract({{"file", "../x.png", "\xff\xd8\xff jpeg bytes"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(parsed(r)["error"], "OCR failed: tesseract exited with exit status: 1: bad image\n");
    EXPECT_NE(read_text_file(args_file).find(".jpg|"), std::string::npos);
    EXPECT_NE(read_text_file(args_file).find("|-l|nld+eng|"), std::string::npos);
    // The folder is cleared away after a failed run just as after a successful one.
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

TEST(OcrExtract, ScannedPdfPagesGoToTheServiceBatch) {
    Ocr f;
    // JPEG pages inside a PDF without a text layer.
    const auto dir = f.server.dir();
    std::ofstream(dir / "receipt.pdf", std::ios::binary) << make_pdf(kReceipt);
    ASSERT_EQ(std::system(("pdftoppm -jpeg -r 40 -singlefile '" + (dir / "receipt.pdf").string() + "' '" +
                           (dir / "page").string() + "'")
                              .c_str()),
              0);
    const std::string jpeg = read_text_file(dir / "page.jpg");
    HPDF_Doc doc = HPDF_New(nullptr, nullptr);
    for (int i = 0; i < 2; ++i) {
        HPDF_Page page = HPDF_AddPage(doc);
        // The library stores the JPEG data in the PDF unchanged, which is why the page sent to the
        // service can later be searched for these exact bytes.
        HPDF_Image image = HPDF_LoadJpegImageFromMem(doc, reinterpret_cast<const HPDF_BYTE*>(jpeg.data()),
                                                     static_cast<HPDF_UINT>(jpeg.size()));
        HPDF_Page_DrawImage(page, image, 0, 0, 200, 300);
    }
    const std::string scanned = saved_pdf(doc);

    FakeHttpServer service;
    std::mutex seen_mutex;
    std::string sent;
    // Three kinds of page: one with text, one without a "text" field and one with blanks. The
    // second is dropped and the third kept, so the joined text below has one page break followed
    // by two spaces.
    std::string reply = R"({"results":[{"text":"Winkel Abc\nTotaal 3,50"},{"x":1},{"text":"  "}]})";
    service.route("POST", "/v1/ocr/batch", [&](const api::Request& r) {
        std::lock_guard lock(seen_mutex);
        sent = std::string(r.body_view());
        return api::Response::json(200, reply);
    });
    f.set("telvo_service_url", service.base_url());
    f.set("ocr_enabled", "true");
    // The engine named here cannot run, yet the scanned PDF succeeds: its page images go to the
    // service's batch call first, even when "tesseract" is configured.
    f.set("ocr_engine", "tesseract");
    f.set("ocr_binary_path", "/nonexistent");
    auto r = f.extract({{"file", "scan.pdf", scanned}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parsed(r)["source"], "pdf-images");
    EXPECT_EQ(parsed(r)["raw_text"], "Winkel Abc\nTotaal 3,50\n\n--- page break ---\n\n  ");
    {
        // The inner block releases the lock before the next upload. The handler takes the same
        // mutex, so holding it during that request would block both sides.
        std::lock_guard lock(seen_mutex);
        const auto first = sent.find("filename=\"page-1.jpg\"");
        EXPECT_NE(first, std::string::npos);
        EXPECT_GT(sent.find("filename=\"page-2.jpg\""), first);
        EXPECT_NE(sent.find(jpeg), std::string::npos);  // the stream as stored
        reply = R"({"items":[{"text":" "}]})";
    }
    // Blank pages: the configured engine runs on the upload.
    r = f.extract({{"file", "scan.pdf", scanned}});
    EXPECT_EQ(parsed(r)["error_key"], "error.ocr.binary_missing") << r.body;
}

namespace {

// A PDF whose pages are JPEG scans of the given pages of text, without a text layer.
std::string scanned_pdf(const std::filesystem::path& dir, const std::vector<std::vector<std::string>>& pages) {
    HPDF_Doc doc = HPDF_New(nullptr, nullptr);
    std::vector<std::string> jpegs;  // the images stay alive until the document is saved
    for (std::size_t i = 0; i < pages.size(); ++i) {
        // Each page goes from text to a PDF, from there to a JPEG, and back into the new document
        // as a picture, so no text layer survives. The index in the names keeps the pages' files
        // apart.
        const auto text_pdf = dir / ("page-src-" + std::to_string(i) + ".pdf");
        std::ofstream(text_pdf, std::ios::binary) << make_pdf(pages[i]);
        const auto stem = dir / ("page-scan-" + std::to_string(i));
        const std::string cmd = "pdftoppm -jpeg -r 150 -singlefile '" + text_pdf.string() + "' '" + stem.string() + "'";
        if (std::system(cmd.c_str()) != 0) return {};
        // When the vector grows its strings are moved, which leaves the bytes of ones this long
        // where they are.
        jpegs.push_back(read_text_file(stem.string() + ".jpg"));
        HPDF_Page page = HPDF_AddPage(doc);
        HPDF_Image image = HPDF_LoadJpegImageFromMem(doc, reinterpret_cast<const HPDF_BYTE*>(jpegs.back().data()),
                                                     static_cast<HPDF_UINT>(jpegs.back().size()));
        // The picture fills the page, because here the real program has to read the words from the
        // rendered page.
        HPDF_Page_DrawImage(page, image, 0, 0, HPDF_Page_GetWidth(page), HPDF_Page_GetHeight(page));
    }
    return saved_pdf(doc);
}

}  // namespace

TEST(OcrExtract, PhonePhotoSizesUpToTheFileLimit) {
    Ocr f;
    f.set("ocr_enabled", "true");
    f.set("ocr_engine", "tesseract");
    // A 5 MB photo: the receipt's image with the rest of a camera file behind it.
    std::string photo = make_png(f.server.dir(), make_pdf(kReceipt));
    ASSERT_FALSE(photo.empty());
    // A PNG decoder stops at the closing chunk of the image, so the zero bytes added up to
    // 5,000,000 do not hinder the reading.
    photo.resize(5 * 1000 * 1000, '\0');
    auto r = f.extract({{"file", "IMG_2041.png", photo}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parsed(r)["source"], "tesseract");
    EXPECT_EQ(parsed(r)["total"], "12.10") << r.body;
    EXPECT_EQ(parsed(r)["date"], "2024-03-12");
    EXPECT_EQ(parsed(r)["guessed"], json::parse(R"(["supplier_guess"])"));

    // Exactly 25 MiB reaches the reading (and is refused there for what it is); one byte
    // more is refused for its size, naming the limit.
    std::string junk(25 * 1024 * 1024, 'x');
    r = f.extract({{"file", "big.png", junk}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(parsed(r)["error"], "not an image or PDF");
    // Overwrites eight characters with the eight-byte PNG signature, leaving the length at
    // 26,214,400; the character added next makes it 26,214,401. As the file now looks like a PNG,
    // the refusal is about its size.
    junk.replace(0, 8, "\x89PNG\r\n\x1a\n");
    junk.push_back('x');
    r = f.extract({{"file", "big.png", junk}});
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(parsed(r)["error_key"], "error.upload.too_large");
    EXPECT_EQ(parsed(r)["error_params"], json::parse(R"({"max_mb":"25"})"));
}

TEST(OcrExtract, ScannedPdfIsReadPageByPage) {
    Ocr f;
    // Supplier and date are on the first page and the amounts on the second, so the proposal comes
    // out complete only if both pages are read and joined.
    const std::string scan = scanned_pdf(f.server.dir(), {{"BAKKERIJ DE ZON B.V.", "Datum 12-03-2024", "Brood 3,50"},
                                                          {"Subtotaal 10,00", "BTW 21% 2,10", "Totaal 12,10"}});
    ASSERT_FALSE(scan.empty());
    // Neither the OCR service nor a text layer: the configured "auto" reads with the
    // program, each page rendered in turn.
    const RefusingAddress down;
    f.set("telvo_service_url", down.base_url());
    f.set("ocr_enabled", "true");
    auto r = f.extract({{"file", "scan.pdf", scan}});
    ASSERT_EQ(r.status, 200) << r.body;
    const json body = parsed(r);
    EXPECT_EQ(body["source"], "tesseract");
    const std::string text = body["raw_text"];
    const auto first = text.find("BAKKERIJ");
    const auto page_break = text.find("--- page break ---");
    // "Subtotaal" on the same page has a small t, so this search finds the line with the total.
    const auto second = text.find("Totaal");
    // Has to be asserted before the comparisons: a missing page break is npos, the largest value,
    // and would let the first of them pass.
    ASSERT_NE(page_break, std::string::npos) << text;
    EXPECT_LT(first, page_break) << text;
    EXPECT_LT(page_break, second) << text;
    EXPECT_EQ(body["total"], "12.10") << text;
    EXPECT_EQ(body["date"], "2024-03-12") << text;
    EXPECT_EQ(body["vat_lines"], json::parse(R"([{"rate":21,"amount":"2.10","base":null}])")) << text;
    EXPECT_EQ(body["supplier_guess"], "BAKKERIJ DE ZON B.V.") << text;
    // The name with "B.V." does not count as a guess, whereas the plain "BAKKERIJ DE ZON" of the
    // other receipts is listed as one.
    EXPECT_EQ(body["guessed"], json::array());
}

TEST(OcrCapture, ProcessedByTheConfiguredEngine) {
    Ocr f;
    const RefusingAddress down;
    // The OCR switch is not set anywhere in this test, yet the captures are processed, although
    // the extraction endpoint refuses while it is off.
    f.set("telvo_service_url", down.base_url());
    auto capture = [&](const std::string& content) {
        auto r = f.server.client().request("POST", "/api/v1/mobile-capture", form_body({{"file", "bon.png", content}}),
                                           f.admin, std::string("multipart/form-data; boundary=") + kBoundary);
        // An EXPECT and not an ASSERT, since a failing ASSERT returns without a value and this
        // lambda has to return the message's id.
        EXPECT_EQ(r.status, 200) << r.body;
        return parsed(r)["mailbox_message_id"].get<std::int64_t>();
    };
    auto process = [&](std::int64_t id) {
        return f.call("POST", "/api/v1/mailbox/messages/" + std::to_string(id) + "/process");
    };
    // Joins status and error into one text, so "processed|" means done without an error. COALESCE
    // keeps a missing message from making the whole result NULL.
    auto status_of = [&](std::int64_t id) {
        return db_text(f.db, "SELECT status || '|' || COALESCE(error_message, '') FROM mailbox_messages WHERE id = " +
                                 std::to_string(id));
    };

    // "auto" with the program installed: read here, without the OCR service.
    const auto photo = capture(make_png(f.server.dir(), make_pdf(kReceipt)));
    auto r = process(photo);
    ASSERT_EQ(r.status, 200) << r.body;
    json body = parsed(r);
    EXPECT_EQ(body["succeeded"], 1);
    EXPECT_EQ(body["failed"], 0);
    EXPECT_EQ(body["items"][0]["source"], "tesseract");
    EXPECT_EQ(body["draft"]["total"], "12.10") << r.body;
    EXPECT_EQ(body["draft"]["currency"], "EUR");
    EXPECT_EQ(status_of(photo), "processed|");

    // A capture that is no image is not read.
    const auto text = capture("/etc/passwd\n");
    body = parsed(process(text));
    EXPECT_EQ(body["failed"], 1);
    EXPECT_EQ(body["items"][0]["error"], "not an image or PDF");
    EXPECT_EQ(body["draft"], nullptr);

    // "tesseract" without the program: refused, and the message says why.
    f.set("ocr_engine", "tesseract");
    f.set("ocr_binary_path", "/nonexistent/tess");
    // The photo was already processed successfully. It can be processed again, and the failure
    // replaces its earlier status.
    r = process(photo);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(parsed(r)["error_key"], "error.ocr.binary_missing");
    EXPECT_EQ(status_of(photo), "error|cannot run tesseract at /nonexistent/tess: not an executable file");
    // "telvo": the OCR service, as for mail.
    f.set("ocr_engine", "telvo");
    r = process(photo);
    // A service that cannot be reached gives 500 here, where the missing program gave 400. The
    // stored message speaks of the batch call, unlike the one from the extraction endpoint.
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(db_text(f.db, "SELECT error_message FROM mailbox_messages WHERE id = " + std::to_string(photo))
                    .starts_with("telvo batch call failed: "));
}
