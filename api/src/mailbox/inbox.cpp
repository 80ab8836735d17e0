// The inbox of a company: IMAP settings, the poll that stores accepted mail, the list,
// dismissal, attachment download, OCR processing and receipts filed from a phone.

#include <SQLiteCpp/SQLiteCpp.h>
#include <glib.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>

#include "vorandel/api/digest.hpp"
#include "vorandel/api/mailbox/mailbox.hpp"
#include "vorandel/api/currency/rates.hpp"
#include "vorandel/api/ocr/engine.hpp"
#include "vorandel/api/ocr/ocr_service.hpp"
#include "vorandel/api/ocr/proposal.hpp"
#include "vorandel/ledger/records_json.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/settings.hpp"

namespace vorandel::api::mailbox {
namespace {

// The loopback address process_mailbox_message falls back on when company default has no
// telvo_service_url of its own.
constexpr const char* kDefaultTelvoUrl = "http://127.0.0.1:8081";

// The company's own value of a setting ("" when it has no row or the read fails).
std::string own_setting(storage::Pool& pool, std::string_view company, std::string_view key) {
    // The query names one company and falls back on no other, so load_imap_settings can never
    // combine one company's host with another's login. A failed read looks the same as a missing
    // row to the caller.
    auto value = storage::with_connection<std::string>(pool, [&](SQLite::Database& db) -> Result<std::string> {
        SQLite::Statement q(db, "SELECT value FROM settings WHERE company_id = ?1 AND key = ?2");
        q.bind(1, std::string(company));
        q.bind(2, std::string(key));
        if (!q.executeStep()) return std::string();
        return q.getColumn(0).isText() ? q.getColumn(0).getString() : std::string();
    });
    return value ? *value : std::string();
}

// The first `max_chars` characters of a UTF-8 text.
std::string first_chars(const std::string& text, std::size_t max_chars) {
    // The text must be made valid first: g_utf8_next_char steps by the lead byte alone and could
    // jump past the end on a broken sequence. The limit counts characters, not bytes: "é€a" cut to
    // 2 characters keeps 2 + 3 = 5 bytes.
    const std::string valid = to_valid_utf8(text);
    const char* p = valid.c_str();
    const char* end = p + valid.size();
    for (std::size_t n = 0; p < end && n < max_chars; ++n) p = g_utf8_next_char(p);
    // p stands on a character boundary here, so the cut never splits a character; a text shorter
    // than the limit comes back whole.
    return valid.substr(0, static_cast<std::size_t>(p - valid.c_str()));
}

// Reads columns by position, so both SELECT lists in list_mailbox_messages_json must keep this
// order: a column added in the middle there shifts every index after it here.
OrderedJson message_json(SQLite::Statement& q) {
    const auto int_of = [&](int i) -> std::int64_t {
        const auto c = q.getColumn(i);
        return c.isInteger() ? c.getInt64() : 0;
    };
    const auto text_of = [&](int i) -> std::string {
        const auto c = q.getColumn(i);
        return c.isText() ? c.getString() : std::string();
    };
    OrderedJson m = OrderedJson::object();
    m["id"] = int_of(0);
    m["imap_uid"] = int_of(1);
    m["folder"] = text_of(2);
    m["sender"] = text_of(3);
    m["subject"] = text_of(4);
    m["received_at"] = text_of(5);
    m["attachment_count"] = int_of(6);
    m["status"] = text_of(7);
    // Unlike the other text columns, a missing error stays null in the JSON, so a reader can tell
    // "no error" from an empty text.
    m["error_message"] = q.getColumn(8).isText() ? OrderedJson(q.getColumn(8).getString()) : OrderedJson(nullptr);
    m["created_at"] = text_of(9);
    return m;
}

// What a message carries, for recognising it under another UIDVALIDITY: the SHA-256 of
// its attachments in order (for a message refused for its size, that size).
std::string content_digest_of(const FetchedMail& mail) {
    std::string parts;
    // Each part ends in ";", so a refused message of 30000000 bytes starts as "size:30000000;".
    // Filenames and content types do not enter the digest, and all mails with neither a refused
    // size nor attachments share one digest, which is why the lookup in the poll also compares the
    // Message-ID.
    if (mail.refused_size) parts = "size:" + std::to_string(*mail.refused_size) + ";";
    for (const auto& a : mail.attachments) parts += sha256_hex(a.bytes) + ";";
    return sha256_hex(parts);
}

// The SQL must number its parameters to suit the call: with a message, ?1 is the message and ?2
// the id; without one, ?1 is the id. The statements filter on the id alone, so the caller must
// first have established that the row belongs to the company, as process_mailbox_message does. An
// id that matches no row is not reported as an error.
Result<void> set_status(storage::Pool& pool, std::int64_t id, const char* sql,
                        const std::optional<std::string>& message = std::nullopt) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db, sql);
        int index = 1;
        if (message) q.bind(index++, *message);
        q.bind(index, static_cast<std::int64_t>(id));
        q.exec();
        return {};
    });
}

}  // namespace

// The poll keeps this text in error_message of the row it stores for a refused message, so the
// list shows why its attachments are absent.
std::string too_large_text(std::uint64_t size) {
    return "message too large: " + std::to_string(size) + " bytes, the limit is " + std::to_string(kMaxMessageBytes) +
           " bytes; it was not imported, fetch its attachments another way";
}

std::uint16_t parse_imap_port(std::string_view text) {
    std::string_view digits = text;
    // std::from_chars takes no leading plus, so one is removed by hand: "+143" gives 143, while
    // "++143" and "+-1" are caught by the next test and give 993.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return 993;
    std::uint16_t port = 0;
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The whole text must be a number that fits 16 bits. "143x" stops before the end and "65536"
    // is out of range, so both give 993 instead of a partial or wrapped port.
    if (ec != std::errc{} || p != digits.data() + digits.size()) return 993;
    return port;
}

std::optional<ImapSettings> load_imap_settings(storage::Pool& pool, std::string_view company) {
    ImapSettings s;
    s.host = own_setting(pool, company, "mailbox_imap_host");
    s.username = own_setting(pool, company, "mailbox_imap_username");
    s.password = own_setting(pool, company, "mailbox_imap_password");
    // Host, username and password have no defaults, and one empty value makes the mailbox count as
    // not configured. Port and folder do have defaults, so they are read only after this test.
    if (s.host.empty() || s.username.empty() || s.password.empty()) return std::nullopt;
    s.port = parse_imap_port(storage::load_setting_or_default(pool, company, "mailbox_imap_port", "993"));
    s.folder = storage::load_setting_or_default(pool, company, "mailbox_imap_folder", "INBOX");
    s.tls = true;
    return s;
}

Result<PollResult> poll_company_mailbox(storage::Pool& pool, std::string_view company, std::stop_token stop) {
    PollResult result;
    // Everything the exchange needs is read before it begins; no connection of the pool is
    // held while the mailbox server is waited on, and each message is written on its own.
    const auto settings = load_imap_settings(pool, company);
    // A company without a mailbox is not a failure: the result goes back with configured unset,
    // and poll_result_json turns it into "skipped".
    if (!settings) return result;
    result.configured = true;
    const FilterSet filters = load_mailbox_filter(pool, company);
    const std::string company_id(company);

    // One transaction per message: the message row and all its attachment rows land
    // together, or (for a message stored before) nothing is written. A message is stored
    // before when its folder, UIDVALIDITY and UID are, or when a row of another
    // UIDVALIDITY of the folder has its Message-ID and content digest.
    auto store = [&](const FetchedMail& mail) -> Result<void> {
        // A validity of 0 skips both the adoption and the Message-ID lookup below; then only the
        // INSERT OR IGNORE decides whether the message is new.
        const auto validity = static_cast<std::int64_t>(mail.uid_validity);
        // Hashed before the transaction opens, so large attachments do not lengthen the time it is
        // held.
        const std::string digest = content_digest_of(mail);
        auto inserted = storage::with_transaction<bool>(pool, [&](SQLite::Database& db) -> Result<bool> {
            if (validity != 0) {
                // Rows stored before UIDVALIDITY was kept belong to the one the folder has now.
                SQLite::Statement adopt(db,
                                        "UPDATE mailbox_messages SET imap_uidvalidity = ?3 WHERE company_id = ?1 AND "
                                        "folder = ?2 AND imap_uidvalidity = 0 AND source = 'imap' AND NOT EXISTS "
                                        "(SELECT 1 FROM mailbox_messages WHERE company_id = ?1 AND folder = ?2 AND "
                                        "imap_uidvalidity <> 0)");
                // This has to run before the lookup and the insert. With rows at 0 and the folder
                // now at 7, the rows become 7 and the insert can recognise their UIDs. If the
                // folder later moves to 9, the rows at 7 make NOT EXISTS false and nothing is
                // adopted, because UIDs of another validity cannot be compared.
                adopt.bind(1, company_id);
                adopt.bind(2, settings->folder);
                adopt.bind(3, validity);
                adopt.exec();
            }
            // Needs both Message-ID and digest to match, so a reused Message-ID with other
            // attachments is still stored. Rows of the current validity are left out because the
            // insert judges those by UID: after a change from 7 to 9, a mail stored as UID 12
            // under 7 is found here even if it now has UID 3.
            if (validity != 0 && !mail.message_id.empty()) {
                SQLite::Statement known(db,
                                        "SELECT 1 FROM mailbox_messages WHERE company_id = ?1 AND folder = ?2 AND "
                                        "message_id = ?3 AND content_digest = ?4 AND imap_uidvalidity <> ?5 LIMIT 1");
                known.bind(1, company_id);
                known.bind(2, settings->folder);
                known.bind(3, mail.message_id);
                known.bind(4, digest);
                known.bind(5, validity);
                if (known.executeStep()) return false;
            }
            SQLite::Statement m(db,
                                "INSERT OR IGNORE INTO mailbox_messages (company_id, imap_uid, folder, sender, "
                                "subject, received_at, attachment_count, status, imap_uidvalidity, error_message, "
                                "message_id, content_digest) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'pending', ?8, ?9, "
                                "?10, ?11)");
            m.bind(1, company_id);
            m.bind(2, static_cast<std::int64_t>(mail.uid));
            m.bind(3, settings->folder);
            m.bind(4, mail.sender);
            m.bind(5, mail.subject);
            m.bind(6, mail.received_at);
            m.bind(7, static_cast<std::int64_t>(mail.attachments.size()));
            m.bind(8, validity);
            // A refused message still gets its row, in status 'pending' and with the reason beside
            // it, so it appears in the inbox instead of vanishing.
            if (mail.refused_size) {
                m.bind(9, too_large_text(*mail.refused_size));
            } else {
                m.bind(9);
            }
            // Binding an index without a value stores NULL. NULL never equals anything in SQL, so
            // mails without a Message-ID are not taken for each other by the lookup above.
            if (mail.message_id.empty()) {
                m.bind(10);
            } else {
                m.bind(10, mail.message_id);
            }
            m.bind(11, digest);
            // exec returns the number of rows written, 0 when the insert was ignored. This must be
            // tested before the row id is read: after an ignored insert SQLite still reports the
            // id of an earlier insert, and the attachments would be filed under the wrong message.
            if (m.exec() == 0) return false;
            const std::int64_t message_id = db.getLastInsertRowid();
            for (const auto& a : mail.attachments) {
                SQLite::Statement q(db,
                                    "INSERT INTO mailbox_attachments (message_id, filename, content_type, bytes) "
                                    "VALUES (?1, ?2, ?3, ?4)");
                q.bind(1, static_cast<std::int64_t>(message_id));
                q.bind(2, a.filename);
                q.bind(3, a.content_type);
                // Bound by pointer and length as a blob, so zero bytes within the file are kept.
                q.bind(4, a.bytes.data(), static_cast<int>(a.bytes.size()));
                q.exec();
            }
            return true;
        });
        // A failed write goes back to the exchange as a CoreError, and neither counter moves. The
        // same kind of error is picked out again after fetch_unseen_messages, where it is kept
        // apart from a failure of the mail server.
        if (!inserted) return fail(CoreError::storage(storage_text(inserted.error())));
        if (*inserted) {
            ++result.saved;
        } else {
            ++result.skipped;
        }
        return {};
    };

    const std::string server = settings->host + ":" + std::to_string(settings->port);
    // The exchange to its end: each message is written as it arrives (a write holds no read
    // connection), and nothing of the pool is held while the server is waited on.
    storage::ReleaseForOutside outside("the mailbox server " + server);
    // The exchange calls store for the messages it hands over, and store updates saved and skipped
    // in result by reference. Those counts are therefore already final when this call returns.
    auto fetched = fetch_unseen_messages(*settings, filters, store, std::move(stop));
    if (!fetched) {
        if (const auto* m = std::get_if<MailboxError>(&fetched.error())) {
            // The mailbox server failed or ran past its time: the answer says so and names it,
            // as the connection test does; a failure to store stays a storage error.
            std::string reason = m->display();
            // The server is added only when the reason does not name it yet: "timed out" becomes
            // "timed out (the mailbox server host:993)", while a text that already holds host:993
            // stays as it is.
            if (reason.find(server) == std::string::npos) reason += " (the mailbox server " + server + ")";
            // Messages written before the failure stay stored, since each had its own transaction.
            // Only the counts are lost, because the error replaces the result.
            return fail(CoreError::validation("error.mailbox.connection_failed|reason=" + reason));
        }
        return fail(std::get<CoreError>(fetched.error()));
    }
    result.fetched = fetched->accepted;
    for (const auto& left : fetched->left) {
        spdlog::warn("mailbox: company={} message uid {} of folder {} on {} could not be fetched and is left "
                     "unseen: {}",
                     company_id, left.uid, settings->folder, server, left.reason);
    }
    // Moved only after the loop above has logged the entries, which reads the same list.
    result.left = std::move(fetched->left);
    return result;
}

std::string poll_result_json(const PollResult& result) {
    OrderedJson body = OrderedJson::object();
    // An unconfigured mailbox gets a different shape, with a reason and no counts, so readers must
    // look at "status" before the numbers.
    if (!result.configured) {
        body["status"] = "skipped";
        body["reason"] = "mailbox_not_configured";
        return json_text(body);
    }
    body["status"] = "ok";
    body["fetched"] = result.fetched;
    body["saved"] = result.saved;
    body["skipped"] = result.skipped;
    // The key is present only when something was left behind; its absence means that no message
    // was reported as left unseen.
    if (!result.left.empty()) {
        OrderedJson left = OrderedJson::array();
        for (const auto& m : result.left) {
            OrderedJson item = OrderedJson::object();
            item["uid"] = m.uid;
            item["reason"] = m.reason;
            left.push_back(std::move(item));
        }
        body["left_unseen"] = std::move(left);
    }
    return json_text(body);
}

Result<void> test_mailbox_connection(storage::Pool& pool, std::string_view company) {
    const auto settings = load_imap_settings(pool, company);
    // Here missing settings are an error, unlike in the poll, because the caller asked for this
    // very connection to be tried.
    if (!settings) return fail(CoreError::validation("error.mailbox.not_configured"));
    storage::ReleaseForOutside outside("the mailbox server " + settings->host + ":" + std::to_string(settings->port));
    auto session = connect_imap_session(*settings);
    if (!session) {
        return fail(CoreError::validation("error.mailbox.connection_failed|reason=" + session.error().display()));
    }
    // Opening the session is the whole test: no message is fetched and nothing is written to the
    // database.
    session->logout();
    return {};
}

Result<std::string> list_mailbox_messages_json(storage::Pool& pool, std::string_view company,
                                               std::string_view status_filter) {
    auto items = storage::with_connection<OrderedJson>(pool, [&](SQLite::Database& db) -> Result<OrderedJson> {
        // "all" is the one special value. Any other text is compared with the status column as it
        // stands, so an unknown status gives an empty list, not an error.
        const bool all = status_filter == "all";
        SQLite::Statement q(db, all ? "SELECT id, imap_uid, folder, sender, subject, received_at, attachment_count, "
                                      "status, error_message, created_at FROM mailbox_messages WHERE company_id = ?1 "
                                      "ORDER BY received_at DESC LIMIT 200"
                                    : "SELECT id, imap_uid, folder, sender, subject, received_at, attachment_count, "
                                      "status, error_message, created_at FROM mailbox_messages WHERE company_id = ?1 "
                                      "AND status = ?2 ORDER BY received_at DESC LIMIT 200");
        q.bind(1, std::string(company));
        // The statement for "all" has no ?2, and binding a parameter that does not exist makes
        // SQLiteCpp throw.
        if (!all) q.bind(2, std::string(status_filter));
        OrderedJson out = OrderedJson::array();
        while (q.executeStep()) out.push_back(message_json(q));
        return out;
    });
    if (!items) return std::unexpected(items.error());
    OrderedJson body = OrderedJson::object();
    body["items"] = std::move(*items);
    body["status_filter"] = std::string(status_filter);
    return json_text(body);
}

Result<void> dismiss_mailbox_message(storage::Pool& pool, std::string_view company, std::int64_t id) {
    auto changed = storage::with_transaction<int>(pool, [&](SQLite::Database& db) -> Result<int> {
        // The company in the condition keeps an id of another company from being changed; such an
        // id gives the same "not found" as one that does not exist. The current status is not
        // checked, and SQLite counts matched rows even when the value stays the same, so
        // dismissing a message twice succeeds both times.
        SQLite::Statement q(db, "UPDATE mailbox_messages SET status = 'dismissed' WHERE id = ?1 AND company_id = ?2");
        q.bind(1, static_cast<std::int64_t>(id));
        q.bind(2, std::string(company));
        return q.exec();
    });
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) return fail(CoreError::not_found("MailboxMessage", std::to_string(id)));
    return {};
}

Result<AttachmentFile> load_mailbox_attachment(storage::Pool& pool, std::string_view company, std::int64_t id) {
    auto file = storage::with_connection<std::optional<AttachmentFile>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<AttachmentFile>> {
            // An attachment row is tied to a company only through its message, so the join is what
            // stops one company from loading another's file by id.
            SQLite::Statement q(db,
                                "SELECT a.filename, a.content_type, a.bytes FROM mailbox_attachments a JOIN "
                                "mailbox_messages m ON m.id = a.message_id WHERE a.id = ?1 AND m.company_id = ?2");
            q.bind(1, static_cast<std::int64_t>(id));
            q.bind(2, std::string(company));
            if (!q.executeStep()) return std::nullopt;
            AttachmentFile f;
            f.filename = q.getColumn(0).getString();
            f.content_type = q.getColumn(1).getString();
            const auto blob = q.getColumn(2);
            // The blob pointer is valid only while the statement stays on this row, so the bytes
            // are copied before q goes away.
            f.bytes.assign(static_cast<const char*>(blob.getBlob()), static_cast<std::size_t>(blob.getBytes()));
            return f;
        });
    if (!file) return std::unexpected(file.error());
    // Two outcomes are kept apart: an error in the Result is a failed read, an empty optional is a
    // read that found no such attachment.
    if (!*file) return fail(CoreError::not_found("MailboxAttachment", std::to_string(id)));
    return std::move(**file);
}

namespace {

// Receipts captured on a phone read on this server, one file after the other, each into
// the proposal the extraction answers: {"filename", "source", "raw_text", "parsed"}, or
// {"filename", "error"} for a file that could not be read.
Result<std::string> read_captured_receipts(storage::Pool& pool, std::int64_t id, const std::string& program,
                                           const std::vector<ocr::OcrUpload>& files) {
    const std::string languages = storage::load_setting_or_default(pool, "default", "ocr_languages", "nld+eng");
    // Read once before the loop, so all files of one capture are parsed against the same currency.
    const std::string home_currency = currency::base_currency(pool);
    OrderedJson items = OrderedJson::array();
    OrderedJson draft = nullptr;
    std::int64_t succeeded = 0;
    std::int64_t failed = 0;
    for (const auto& file : files) {
        OrderedJson item = OrderedJson::object();
        item["filename"] = file.filename;
        auto read = ocr::read_upload_locally(program, file.bytes, languages);
        if (!read) {
            // One unreadable file does not stop the rest. Of three files with the second
            // unreadable, the reply has three items in the original order, succeeded 2 and failed
            // 1.
            item["error"] = read.error();
            ++failed;
        } else {
            const ocr::ParsedReceipt receipt = ocr::parse_receipt(read->text, nullptr, home_currency);
            item["source"] = read->source;
            item["raw_text"] = receipt.raw_text;
            item["parsed"] = ocr::proposal_json(receipt);
            // The draft is the proposal of the first file that could be read; later ones appear
            // only in their items. It stays null when no file could be read.
            if (draft.is_null()) draft = item["parsed"];
            ++succeeded;
        }
        items.push_back(std::move(item));
    }
    // Written after all files have been tried, whatever the counts are: individual failures are
    // told in the reply, not in the status. If this write fails, the caller gets the error and not
    // the proposals.
    if (auto r = set_status(pool, id, "UPDATE mailbox_messages SET status = 'processed' WHERE id = ?1"); !r) {
        return std::unexpected(r.error());
    }
    OrderedJson reply = OrderedJson::object();
    reply["status"] = "processed";
    reply["id"] = id;
    reply["items"] = std::move(items);
    reply["succeeded"] = succeeded;
    reply["failed"] = failed;
    reply["draft"] = std::move(draft);
    return json_text(reply);
}

}  // namespace

Result<std::string> process_mailbox_message(storage::Pool& pool, std::string_view company, std::int64_t id) {
    std::string folder;
    auto files = storage::with_connection<std::optional<std::vector<ocr::OcrUpload>>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<std::vector<ocr::OcrUpload>>> {
            SQLite::Statement m(db, "SELECT folder FROM mailbox_messages WHERE id = ?1 AND company_id = ?2");
            m.bind(1, static_cast<std::int64_t>(id));
            m.bind(2, std::string(company));
            // No value means that the company has no such message; an empty vector means a message
            // without attachments. The two part ways below, into "not found" and a finished reply.
            if (!m.executeStep()) return std::nullopt;
            folder = m.getColumn(0).isText() ? m.getColumn(0).getString() : std::string();
            // The ids follow the order in which the attachments were inserted, which fixes the
            // order of the files given to OCR and so which one can supply the draft.
            SQLite::Statement q(db, "SELECT filename, bytes FROM mailbox_attachments WHERE message_id = ?1 ORDER BY id");
            q.bind(1, static_cast<std::int64_t>(id));
            std::vector<ocr::OcrUpload> out;
            while (q.executeStep()) {
                ocr::OcrUpload f;
                f.filename = q.getColumn(0).getString();
                const auto blob = q.getColumn(1);
                f.bytes.assign(static_cast<const char*>(blob.getBlob()), static_cast<std::size_t>(blob.getBytes()));
                out.push_back(std::move(f));
            }
            return out;
        });
    if (!files) return std::unexpected(files.error());
    if (!*files) return fail(CoreError::not_found("MailboxMessage", std::to_string(id)));

    OrderedJson reply = OrderedJson::object();
    reply["status"] = "processed";
    reply["id"] = id;
    // With nothing to read, no OCR engine is contacted and the message is finished at once. This
    // reply has no "succeeded" or "failed" keys.
    if ((*files)->empty()) {
        if (auto r = set_status(pool, id, "UPDATE mailbox_messages SET status = 'processed' WHERE id = ?1"); !r) {
            return std::unexpected(r.error());
        }
        reply["items"] = OrderedJson::array();
        reply["draft"] = nullptr;
        return json_text(reply);
    }

    // A receipt captured on a phone is read by the configured engine: the local program for
    // "tesseract", and for "auto" when it is installed. The OCR configuration is the
    // installation's, company default's.
    if (folder == "MOBILE") {
        const std::string engine = storage::load_setting_or_default(pool, "default", "ocr_engine", "auto");
        // Only "telvo" rules out the local program. With "auto", a failed probe falls through to
        // the service below; with "tesseract" it ends the request. Any other value behaves like
        // "auto".
        if (engine != "telvo") {
            const std::string program = ocr::tesseract_program_or_default(
                storage::load_setting_or_default(pool, "default", "ocr_binary_path", ""));
            auto probe = ocr::probe_tesseract_version(program);
            if (probe) return read_captured_receipts(pool, id, program, **files);
            // The row keeps a shortened reason and the caller gets the full one. The result of the
            // status write is ignored on purpose, so that trouble in recording the error does not
            // hide the error itself.
            if (engine == "tesseract") {
                (void)set_status(pool, id,
                                 "UPDATE mailbox_messages SET status = 'error', error_message = ?1 WHERE id = ?2",
                                 first_chars(probe.error(), kMaxErrorMessageChars));
                return fail(CoreError::validation("error.ocr.binary_missing|reason=" + probe.error()));
            }
        }
    }

    // The OCR service is one for the whole installation: its address is company default's.
    const std::string base = storage::load_setting_or_default(pool, "default", "telvo_service_url", kDefaultTelvoUrl);
    auto answer = ocr::ocr_service_batch(base, **files);
    if (!answer) {
        // Cut by characters to the length kept for error_message; the error returned below carries
        // the whole text.
        const std::string stored = first_chars(answer.error(), kMaxErrorMessageChars);
        (void)set_status(pool, id, "UPDATE mailbox_messages SET status = 'error', error_message = ?1 WHERE id = ?2",
                         stored);
        return fail(CoreError::storage("ocr failed: " + answer.error()));
    }
    const OrderedJson& v = *answer;
    OrderedJson draft = nullptr;
    // The answer comes from another process, so its shape is tested first: operator[] on a const
    // JSON object requires the key to exist.
    if (v.is_object() && v.contains("items") && v["items"].is_array()) {
        for (const auto& item : v["items"]) {
            // Takes the first item that has a "parsed" member: for an error item followed by
            // proposals A and B, the draft is A.
            if (item.is_object() && item.contains("parsed")) {
                draft = item["parsed"];
                break;
            }
        }
    }
    // Set only once the service has answered, so a failed call leaves the message in 'error' and
    // not in 'processed'.
    if (auto r = set_status(pool, id, "UPDATE mailbox_messages SET status = 'processed' WHERE id = ?1"); !r) {
        return std::unexpected(r.error());
    }
    const auto member = [&](const char* key, OrderedJson fallback) {
        // A member the service left out is replaced by the fallback, so the reply has the same
        // keys whatever came back: an empty list for "items", null for the two counts.
        return v.is_object() && v.contains(key) ? v[key] : fallback;
    };
    reply["items"] = member("items", OrderedJson::array());
    reply["succeeded"] = member("succeeded", nullptr);
    reply["failed"] = member("failed", nullptr);
    reply["draft"] = draft;
    return json_text(reply);
}

std::string mobile_capture_subject(const std::optional<std::string>& amount, std::string_view currency,
                                   const std::optional<std::string>& category) {
    // The currency is shown only next to an amount. "12.50", "EUR" and "travel" give "Mobile
    // capture 12.50 EUR (travel)"; without the amount the same input gives "Mobile capture
    // (travel)".
    if (amount && category) return "Mobile capture " + *amount + " " + std::string(currency) + " (" + *category + ")";
    if (amount) return "Mobile capture " + *amount + " " + std::string(currency);
    if (category) return "Mobile capture (" + *category + ")";
    return "Mobile capture";
}

Result<std::int64_t> store_mobile_capture(storage::Pool& pool, const MobileCaptureInput& in) {
    const auto now = std::chrono::system_clock::now();
    // A capture has no IMAP UID, so the time in milliseconds fills that column. It comes from the
    // same clock reading as received_at, so the two agree.
    const std::int64_t millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    // Converts to UTC, into a local struct and not the shared buffer gmtime would use, so parallel
    // captures do not disturb each other.
    gmtime_r(&t, &tm);
    char received[32];
    // The text has 19 characters and fits the buffer with its terminator. Its fixed width, largest
    // unit first, makes text order equal to time order.
    std::strftime(received, sizeof received, "%Y-%m-%d %H:%M:%S", &tm);
    const std::string subject = mobile_capture_subject(in.amount, in.currency, in.category);

    // Stores NULL for a value the phone did not send, which keeps it distinct from an empty text
    // that it did send.
    const auto bind_opt = [](SQLite::Statement& q, int i, const std::optional<std::string>& v) {
        if (v) {
            q.bind(i, *v);
        } else {
            q.bind(i);
        }
    };
    // Message, attachment and capture details are written in one transaction, so the inbox never
    // shows a capture whose file or details are missing. The folder 'MOBILE' is what
    // process_mailbox_message looks for when it considers the local program, so the two must be
    // changed together.
    return storage::with_transaction<std::int64_t>(pool, [&](SQLite::Database& db) -> Result<std::int64_t> {
        SQLite::Statement m(db,
                            "INSERT INTO mailbox_messages (company_id, imap_uid, folder, sender, subject, received_at, "
                            "attachment_count, status) VALUES (?1, ?2, 'MOBILE', ?3, ?4, ?5, 1, 'pending')");
        m.bind(1, in.company);
        m.bind(2, millis);
        m.bind(3, in.user.value_or("mobile"));
        m.bind(4, subject);
        m.bind(5, std::string(received));
        m.exec();
        // Must be read before the attachment is inserted, because that insert replaces the last
        // row id; both rows below refer to this one.
        const std::int64_t message_id = db.getLastInsertRowid();
        SQLite::Statement a(db,
                            "INSERT INTO mailbox_attachments (message_id, filename, content_type, bytes) VALUES (?1, "
                            "?2, ?3, ?4)");
        a.bind(1, static_cast<std::int64_t>(message_id));
        a.bind(2, in.filename);
        a.bind(3, in.content_type);
        a.bind(4, in.bytes.data(), static_cast<int>(in.bytes.size()));
        a.exec();
        SQLite::Statement c(db,
                            "INSERT INTO mobile_captures (mailbox_message_id, company_id, amount, currency, category, "
                            "receipt_date, notes, captured_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        c.bind(1, static_cast<std::int64_t>(message_id));
        c.bind(2, in.company);
        bind_opt(c, 3, in.amount);
        c.bind(4, in.currency);
        bind_opt(c, 5, in.category);
        bind_opt(c, 6, in.receipt_date);
        bind_opt(c, 7, in.notes);
        bind_opt(c, 8, in.user);
        c.exec();
        // The id of the inbox message, not of the capture row, so it can be passed on to
        // process_mailbox_message or dismiss_mailbox_message.
        return message_id;
    });
}

}  // namespace vorandel::api::mailbox
