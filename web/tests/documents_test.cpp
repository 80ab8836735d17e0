// The document store (upload, list, download, delete in database and file mode) and the
// mobile receipt capture, over HTTP.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "test_server.hpp"
#include "vorandel/api/documents/documents.hpp"

namespace vorandel {
namespace {

using nlohmann::json;
using test_support::HttpResult;
namespace fs = std::filesystem;

// Sends multipart and plain requests to a test server and checks the outcome in up to three
// places: the reply, the database rows read with direct SQL, and the files on disk. DocumentRoutes
// gives each test its own server and admin; form builds the request bodies that send posts, and
// call covers requests without a body. Uploads go to the database until a test changes the
// settings rows to file mode, so that change must come before the upload. The signature check is
// the exception: it is called directly, with no server.
const std::string kBoundary = "----vorandelTestBoundary";

// One part of a multipart body. A part without a filename is sent as an ordinary form field; one
// without a type gets no Content-Type line, which lets a test leave the declaration out.
struct Part {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> type;
    std::string data;
};

// Parts are written in the given order and their data goes in unescaped, so it must not contain
// the boundary. A field "amount" with data "3" becomes a boundary line, its disposition line, an
// empty line and then 3; the closing boundary with two extra hyphens follows the last part.
std::string form(const std::vector<Part>& parts) {
    std::string out;
    for (const auto& p : parts) {
        out += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (p.filename) out += "; filename=\"" + *p.filename + "\"";
        out += "\r\n";
        if (p.type) out += "Content-Type: " + *p.type + "\r\n";
        out += "\r\n" + p.data + "\r\n";
    }
    return out + "--" + kBoundary + "--\r\n";
}

// Throws when the body is not JSON, which fails the running test. Hence the status is often
// asserted first, with the raw body as the message.
json body_of(const HttpResult& r) { return json::parse(r.body); }

class DocumentRoutes : public ::testing::Test {
protected:
    // admin_ is created in the server's database, so server_ must stay declared before it.
    DocumentRoutes() : admin_(test_support::create_user_with_session(server_.db_file(), "admin")) {}

    // Without a user the request is made as the admin; tests of permissions pass another user by
    // pointer, which has to live until the call returns.
    HttpResult send(const std::string& method, const std::string& path, const std::vector<Part>& parts,
                    const test_support::TestUser* user = nullptr) {
        return server_.client().request(method, path, form(parts), test_support::session_headers(user ? *user : admin_),
                                        "multipart/form-data; boundary=" + kBoundary);
    }
    HttpResult call(const std::string& method, const std::string& path, const test_support::TestUser* user = nullptr) {
        return server_.client().request(method, path, "", test_support::session_headers(user ? *user : admin_));
    }
    // This and the two helpers below go straight to the database, past the routes and their
    // permission checks, to look at results and to set up states that a route would not produce.
    std::int64_t scalar(const std::string& sql) { return test_support::db_scalar(server_.db_file(), sql); }
    std::string text(const std::string& sql) { return test_support::db_text(server_.db_file(), sql); }
    void exec(const std::string& sql) { test_support::db_exec(server_.db_file(), sql); }

    test_support::TestServer server_;
    test_support::TestUser admin_;
};

TEST(DocumentFormats, SignaturesDecideNotNamesOrTypes) {
    using api::documents::is_supported_document_format;
    // Near misses sit beside accepted values: "%PDF" lacks the hyphen, GIF88a differs from GIF89a
    // in one digit, and three JPEG bytes are too few where four pass. For RIFF the kind at bytes 8
    // to 11 decides, whatever stands in bytes 4 to 7. Two entries give their length as 4 because a
    // plain literal would stop at the NUL.
    const struct {
        std::string bytes;
        bool ok;
    } cases[] = {
        {"%PDF", false},
        {"%PDF-", true},
        {std::string("\xFF\xD8\xFF\x00", 4), true},
        {"\xFF\xD8\xFF", false},
        {"GIF88a", false},
        {"GIF89a", true},
        {"RIFF1234WEBP", true},
        {"RIFF1234WAVE", false},
        {std::string("II*\0", 4), true},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_supported_document_format(c.bytes), c.ok) << c.bytes;
}

TEST_F(DocumentRoutes, UploadListDownloadDeleteInTheDatabase) {
    // The booking the receipt belongs to.
    exec("INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
         "VALUES ('default', 17, 'MEMO', 'Bon', 3, 2024, '2024-03-05')");
    const std::string pdf = "%PDF-1.4 receipt\n<script>";
    // The field is called "foo" and the declared type is wrong on purpose: neither stops the
    // upload, since the content starts as a PDF.
    auto up = send("POST", "/api/v1/documents?transaction_id=17", {{"foo", "r.pdf", "text/html", pdf}});
    ASSERT_EQ(up.status, 200) << up.body;
    auto reply = body_of(up);
    const std::string id = reply["id"];
    EXPECT_EQ(id.size(), 36u);
    // Compared as text, so the order of the keys and the lack of spaces are part of what is
    // checked. The size is the content's length, here 25 bytes.
    EXPECT_EQ(up.body, R"({"status":"uploaded","id":")" + id + R"(","filename":"r.pdf","size":)" +
                                std::to_string(pdf.size()) + "}");
    EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE action = 'upload' AND entity_id = '" + id + "'"), 1);

    auto list = body_of(call("GET", "/api/v1/documents?transaction_id=17"));
    ASSERT_EQ(list["items"].size(), 1u);
    EXPECT_EQ(list["items"][0]["transaction_id"], 17);
    // The list repeats the type declared at upload; only the download works the type out from the
    // content.
    EXPECT_EQ(list["items"][0]["mime_type"], "text/html");
    // Zero is treated as a booking without documents, not as a missing filter that would list
    // everything.
    EXPECT_EQ(body_of(call("GET", "/api/v1/documents?transaction_id=0"))["items"].size(), 0u);

    auto down = call("GET", "/api/v1/documents/download?id=" + id);
    ASSERT_EQ(down.status, 200) << down.body;
    EXPECT_EQ(down.body, pdf);
    // The declared type was text/html: the content goes out as what it is, sandboxed.
    EXPECT_EQ(down.header("content-type"), "application/pdf");
    EXPECT_EQ(down.header("content-disposition"), "inline; filename=\"r.pdf\"");
    // The sandbox policy makes a browser run no scripts from the document, which matters because
    // it is shown inline.
    EXPECT_EQ(down.header("content-security-policy"), "sandbox");

    auto deleted = call("DELETE", "/api/v1/documents/delete?id=" + id);
    EXPECT_EQ(body_of(deleted), (json{{"status", "deleted"}}));
    EXPECT_EQ(call("GET", "/api/v1/documents/download?id=" + id).status, 404);
    // Deleting twice is not silently accepted: the second request finds no row and answers 404.
    EXPECT_EQ(call("DELETE", "/api/v1/documents/delete?id=" + id).status, 404);
}

// A document belongs to a booking only while that booking is in the company's books: one for
// a booking deleted since, never made, or of another company is refused naming the booking
// (404), in both modes, and nothing is stored and no file written. A booking in the books
// takes it.
TEST_F(DocumentRoutes, ADocumentNamesOnlyABookingInTheBooks) {
    // The second company exists so that booking 5 is real, but in books other than those the
    // upload is made for.
    test_support::create_company(server_.db_file(), "acme", "Acme");
    exec("INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) VALUES "
         "('default', 1, 'MEMO', 'Bon', 3, 2024, '2024-03-05'), ('default', 2, 'MEMO', 'Weg', 3, 2024, '2024-03-05'), "
         "('acme', 5, 'MEMO', 'Van Acme', 3, 2024, '2024-03-05')");
    // Booking 2 is made and then deleted through the route, so the id was once valid; this differs
    // from 987654, which never existed.
    ASSERT_EQ(call("DELETE", "/api/v1/transactions/delete?id=2").status, 200);
    const fs::path base = server_.dir() / "docs-store";
    for (const bool files : {false, true}) {
        SCOPED_TRACE(files ? "file mode" : "database mode");
        if (files) {
            // These updates change existing settings rows and add none, so both keys must already
            // be there for the default company. They run only in the second round, which leaves
            // the first in database mode.
            exec("UPDATE settings SET value = 'filesystem' WHERE company_id = 'default' AND key = 'document_storage'");
            exec("UPDATE settings SET value = '" + base.string() + "' WHERE company_id = 'default' AND key = "
                 "'document_storage_path'");
        }
        for (const char* booking : {"2", "987654", "5"}) {
            auto refused = send("POST", std::string("/api/v1/documents?transaction_id=") + booking,
                                {{"file", "bon.pdf", "application/pdf", "%PDF-1 bon"}});
            EXPECT_EQ(refused.status, 404) << booking << " " << refused.body;
            EXPECT_EQ(body_of(refused)["error_key"], "error.not_found") << booking;
            // The id comes back as a string, and the entity is the booking, so the caller can tell
            // that the booking is missing and not the document.
            EXPECT_EQ(body_of(refused)["error_params"], (json{{"entity", "Transaction"}, {"id", booking}}));
            EXPECT_EQ(scalar("SELECT count(*) FROM documents"), 0);
        }
        // In file mode the company folder may be absent or empty after the refusals; both mean
        // that no file was written.
        EXPECT_TRUE(!fs::exists(base / "default") || fs::is_empty(base / "default"));
        auto kept = send("POST", "/api/v1/documents?transaction_id=1", {{"file", "bon.pdf", "application/pdf", "%PDF-1 bon"}});
        ASSERT_EQ(kept.status, 200) << kept.body;
        EXPECT_EQ(text("SELECT transaction_id FROM documents WHERE id = '" + body_of(kept)["id"].get<std::string>() + "'"),
                  "1");
        // Removes the row just kept, as the file-mode round again expects a count of zero after
        // each refusal.
        exec("DELETE FROM documents");
    }
}

TEST_F(DocumentRoutes, UploadRefusalsStoreNothing) {
    // Five signature bytes plus 26,214,396 make 26,214,401, one byte over 25 MiB (25 × 1024 × 1024
    // = 26,214,400). The signature is valid, so size is the reason for the refusal.
    auto big = send("POST", "/api/v1/documents", {{"file", "big.pdf", "application/pdf", "%PDF-" + std::string(26'214'396, 'x')}});
    EXPECT_EQ(big.status, 400) << big.body;
    EXPECT_EQ(body_of(big)["error_key"], "error.upload.too_large");
    EXPECT_EQ(body_of(big)["error_params"]["max_mb"], "25");
    auto gif = send("POST", "/api/v1/documents", {{"file", "a.gif", "image/gif", "GIF88a...."}});
    EXPECT_EQ(body_of(gif)["error_key"], "error.upload.unsupported_format");
    // Uploading needs client.upload; deleting needs booking.delete, which a book-keeper lacks.
    const auto reader = test_support::create_user_with_session(server_.db_file(), "reader", {{"default", "Readonly"}});
    // The content would be accepted from the admin, so only the role can be the cause. The zero
    // count that follows covers all three refusals.
    auto refused = send("POST", "/api/v1/documents", {{"file", "r.pdf", std::nullopt, "%PDF-1"}}, &reader);
    EXPECT_NE(refused.status, 200);
    EXPECT_EQ(scalar("SELECT count(*) FROM documents"), 0);

    // One byte less than the refused upload, exactly 26,214,400: the limit itself is still
    // allowed. The missing content type does no harm.
    auto exact = send("POST", "/api/v1/documents", {{"file", "ok.pdf", std::nullopt, "%PDF-" + std::string(26'214'395, 'x')}});
    ASSERT_EQ(exact.status, 200) << exact.body.substr(0, 200);
    const auto clerk = test_support::create_user_with_session(server_.db_file(), "clerk", {{"default", "Boekhouder"}});
    auto kept = call("DELETE", "/api/v1/documents/delete?id=" + body_of(exact)["id"].get<std::string>(), &clerk);
    EXPECT_EQ(body_of(kept)["error_key"], "error.permission_denied");
    // The row is still there, so the refused delete took nothing away.
    EXPECT_EQ(scalar("SELECT count(*) FROM documents"), 1);
}

TEST_F(DocumentRoutes, FileModeStaysInsideTheBaseFolder) {
    const fs::path base = server_.dir() / "docs-store";
    exec("UPDATE settings SET value = 'filesystem' WHERE company_id = 'default' AND key = 'document_storage'");
    exec("UPDATE settings SET value = '" + base.string() + "' WHERE company_id = 'default' AND key = "
         "'document_storage_path'");

    // The name tries to climb out of the folder. The reply keeps it as sent, but on disk each
    // slash becomes an underscore and the id goes in front, so the result is one file name inside
    // the company folder.
    auto up = send("POST", "/api/v1/documents", {{"file", "../../etc/passwd", std::nullopt, "%PDF-1 data"}});
    ASSERT_EQ(up.status, 200) << up.body;
    const std::string id = body_of(up)["id"];
    EXPECT_EQ(body_of(up)["filename"], "../../etc/passwd");
    const fs::path stored = base / "default" / (id + "_.._.._etc_passwd");
    EXPECT_TRUE(fs::exists(stored));
    EXPECT_EQ(text("SELECT storage_path FROM documents WHERE id = '" + id + "'"), stored.string());
    EXPECT_EQ(call("GET", "/api/v1/documents/download?id=" + id).body, "%PDF-1 data");

    // A row whose path points outside the base is never served or removed.
    const fs::path outside = server_.dir() / "secret.txt";
    // No WHERE clause is needed because the table holds just this one document. The file is
    // created next, so the 404 answers cannot be explained by a missing file.
    test_support::db_exec(server_.db_file(), "UPDATE documents SET storage_path = '" + outside.string() + "'");
    { std::ofstream(outside) << "secret"; }
    EXPECT_EQ(call("GET", "/api/v1/documents/download?id=" + id).status, 404);
    EXPECT_EQ(call("DELETE", "/api/v1/documents/delete?id=" + id).status, 404);
    EXPECT_TRUE(fs::exists(outside));

    // With the original path back, the delete succeeds. This also shows that the refused delete
    // had left both the row and the stored file in place.
    exec("UPDATE documents SET storage_path = '" + stored.string() + "'");
    EXPECT_EQ(call("DELETE", "/api/v1/documents/delete?id=" + id).status, 200);
    EXPECT_FALSE(fs::exists(stored));
    EXPECT_EQ(scalar("SELECT count(*) FROM documents"), 0);

    // A name longer than the file system allows is a failed write, not a company error, and
    // leaves neither a row nor a file.
    auto too_long = send("POST", "/api/v1/documents", {{"file", std::string(300, 'a') + ".pdf", std::nullopt, "%PDF-1"}});
    // The stored name would be 36 characters of id, an underscore and 304 of file name, 341 in
    // all, while common Linux file systems stop at 255 bytes.
    EXPECT_EQ(too_long.status, 500) << too_long.body;
    EXPECT_EQ(body_of(too_long)["error_key"], "error.storage");
    // The system's reason is looked for in the server log, with up to ten seconds for the line to
    // arrive.
    EXPECT_TRUE(test_support::eventually(
        [&] { return server_.log_text().find("Failed to write file: File name too long") != std::string::npos; },
        std::chrono::seconds(10)));
    EXPECT_EQ(scalar("SELECT count(*) FROM documents"), 0);
    // The earlier document was deleted above, so anything found here would be left over from the
    // failed write.
    EXPECT_TRUE(fs::is_empty(base / "default"));
}

TEST_F(DocumentRoutes, MobileCaptureFilesAPendingInboxMessage) {
    // The values are untidy on purpose: the amount has spaces around it, which are trimmed, and
    // the currency is in lower case and comes back as EUR. The field "other" is unknown and does
    // not make the request fail.
    auto saved = send("POST", "/api/v1/mobile-capture",
                      {{"file", "bon.jpg", "image/jpeg", "\xFF\xD8\xFF photo"},
                       {"amount", std::nullopt, std::nullopt, " 12,50 "},
                       {"currency", std::nullopt, std::nullopt, "eur"},
                       {"category", std::nullopt, std::nullopt, "brandstof"},
                       {"other", std::nullopt, std::nullopt, "ignored"}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    auto reply = body_of(saved);
    EXPECT_EQ(reply["status"], "saved");
    EXPECT_EQ(reply["currency"], "EUR");
    EXPECT_EQ(reply["amount"], "12,50");
    // Three signature bytes and the six characters of " photo" make nine.
    EXPECT_EQ(reply["bytes"], 9);
    const auto id = reply["mailbox_message_id"].get<std::int64_t>();
    // One joined string checks several columns at once. The subject is put together from the
    // cleaned amount, the currency and the category, and the sender is the user's id.
    EXPECT_EQ(text("SELECT folder || '|' || subject || '|' || status || '|' || sender FROM mailbox_messages WHERE id = " +
                   std::to_string(id)),
              "MOBILE|Mobile capture 12,50 EUR (brandstof)|pending|" + admin_.id);
    EXPECT_EQ(text("SELECT currency || '|' || category FROM mobile_captures WHERE mailbox_message_id = " +
                   std::to_string(id)),
              "EUR|brandstof");
    // The audit text is compared literally, so a change in how optional values are written there
    // breaks this check.
    EXPECT_EQ(text("SELECT details FROM audit_log WHERE action = 'mobile_capture'"),
              "amount=Some(\"12,50\") category=Some(\"brandstof\") bytes=9");

    // Each case carries one fault. The PDF fails on its type, the second has two file parts under
    // different field names, and the third has a field but no file. The last has 10 × 1024 × 1024
    // + 1 = 10,485,761 bytes; its image/png type carries a parameter, yet the answer is about
    // size, not type.
    const struct {
        std::vector<Part> parts;
        std::string key;
    } refusals[] = {
        {{{"file", "b.pdf", "application/pdf; charset=binary", "%PDF-"}}, "error.mobile_capture.bad_content_type"},
        {{{"file", "a.jpg", "image/jpeg", "x"}, {"photo", "b.jpg", "image/jpeg", "y"}},
         "error.mobile_capture.multiple_files"},
        {{{"amount", std::nullopt, std::nullopt, "3"}}, "error.mobile_capture.no_file"},
        {{{"file", "a.jpg", "image/png; name=x", std::string(10 * 1024 * 1024 + 1, 'x')}},
         "error.mobile_capture.too_large"},
    };
    for (const auto& r : refusals) {
        auto refused = send("POST", "/api/v1/mobile-capture", r.parts);
        EXPECT_EQ(refused.status, 400) << r.key;
        EXPECT_EQ(body_of(refused)["error_key"], r.key);
    }
    // Both counts are still 1, from the successful capture at the start, so none of the refusals
    // left a message or a capture behind.
    EXPECT_EQ(scalar("SELECT count(*) FROM mailbox_messages"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM mobile_captures"), 1);
}

}  // namespace
}  // namespace vorandel
