// Routes under /api/v1/settings. Settings reads rely on the authentication middleware's
// company test (plus the company guard); saving needs the guard and `admin.settings`:
// in the company for a company setting, system-wide for an installation-wide key.
// Backups, restores, the preview and the test mail (which uses the installation's mail
// server) are installation-wide (`admin.settings`), the restart needs `admin.users`.

#include "vorandel/api/routes/settings.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/mail.hpp"
#include "vorandel/api/multipart.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/audit.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/api/rate_limiter.hpp"
#include "vorandel/api/settings/settings.hpp"
#include "vorandel/ledger/records_json.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api {

namespace {

using settings::Json;

// The permission the save and backup handlers ask for. The same key is checked in one company or
// system-wide depending on which guard function receives it, so the scope of a check is decided at
// the call and not here.
constexpr std::string_view kSettingsKey = "admin.settings";

// ---- request records ----

struct SettingsQuery {
    // On a save this is only looked at when the body names no company.
    std::optional<std::string> company_id;
    // On the list route a key that is present narrows the answer to that one setting. On /get a
    // missing key is read as the empty string.
    std::optional<std::string> key;
};
void describe_query(QueryDecoder& d, SettingsQuery& q) {
    d.optional("company_id", q.company_id).optional("key", q.key);
}

struct BackupFileQuery {
    // Stays optional all the way into settings::download_backup, so a request without a name is
    // answered there and not refused while decoding.
    std::optional<std::string> filename;
};
void describe_query(QueryDecoder& d, BackupFileQuery& q) { d.optional("filename", q.filename); }

// Only key and value must be present. The value travels as text whatever the setting is about;
// check_setting_value judges it later, once the writer is known to be allowed.
struct SaveSettingBody {
    std::optional<std::string> company_id;
    std::string key;
    std::string value;
    std::optional<std::string> description;
};
json::Status decode_record(json::Reader& r, SaveSettingBody& out) {
    return json::RecordDecoder(r, "SaveSettingBody")
        .optional("company_id", out.company_id)
        .required("key", out.key)
        .required("value", out.value)
        .optional("description", out.description)
        .run();
}

// Shared by delete, restore-from-list and preview. The two that have to open the backup pass the
// password on; delete reads just the file name.
struct BackupFileBody {
    std::string filename;
    std::optional<std::string> password;
};
json::Status decode_record(json::Reader& r, BackupFileBody& out) {
    return json::RecordDecoder(r, "BackupFileBody")
        .required("filename", out.filename)
        .optional("password", out.password)
        .run();
}

struct RestoreAsScenarioBody {
    std::string filename;
    std::optional<std::string> password;
    // The company inside the backup, not one of the running installation. A body that leaves it
    // out gets "default", so this field always has a value after decoding.
    std::string source_company_id;
};
json::Status decode_record(json::Reader& r, RestoreAsScenarioBody& out) {
    return json::RecordDecoder(r, "RestoreAsScenarioBody")
        .required("filename", out.filename)
        .optional("password", out.password)
        .with_default("source_company_id", out.source_company_id, std::string("default"))
        .run();
}

struct TestEmailBody {
    // Optional here so that a missing address and an empty one reach send_test_email alike and get
    // the same validation error there.
    std::optional<std::string> to;
};
json::Status decode_record(json::Reader& r, TestEmailBody& out) {
    return json::RecordDecoder(r, "TestEmailBody").optional("to", out.to).run();
}

// The system-wide gate's refusal, if it refuses.
std::optional<CoreError> gate_refusal(const AppState& state, const Request& request, std::string_view key) {
    // Turns the permission result inside out: a pass becomes nullopt and a refusal becomes a
    // value, so a handler can test and return it in one line. The user id of a pass is dropped;
    // handlers that need it for the audit trail call require_global_permission themselves.
    auto gate = require_global_permission(state, request, key);
    if (gate) return std::nullopt;
    return std::move(gate.error());
}

Response json_reply(const Json& body) { return Response::json(200, json_text(body)); }

// Joins the settings layer to HTTP: a value becomes a 200 with its JSON, and an error is passed on
// unchanged for the caller of the handler to turn into a response.
Result<Response> reply_or_error(Result<Json> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return json_reply(*result);
}

// The company named by a request, trimmed; none when absent or blank.
std::optional<std::string> requested_company(const std::optional<std::string>& value) {
    // " acme " gives "acme" and "   " gives nullopt. Treating blank as absent is what lets
    // save_setting fall through from the body to the query string. The trimmed text is a view into
    // the argument, hence the copy on return.
    if (!value) return std::nullopt;
    const std::string_view trimmed = trim_unicode_space(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// ---- settings ----

Result<Response> list_settings(AppState& state, Request& request) {
    auto query = decode_query<SettingsQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    // A key in the query turns the list into a single lookup with the same reply shape as /get.
    // The guard has already run at this point, so both forms pass the same company check.
    if (query->key) {
        Json reply = Json::object();
        reply["key"] = *query->key;
        reply["value"] = settings::read_setting_for_display(*state.pool, *company, *query->key);
        return json_reply(reply);
    }
    return reply_or_error(settings::list_settings(*state.pool, *company));
}

Result<Response> get_setting(AppState& state, Request& request) {
    auto query = decode_query<SettingsQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    // A missing key is no error: it is looked up as "" and echoed back as "", so the reply still
    // has both fields.
    const std::string key = query->key.value_or("");
    Json reply = Json::object();
    reply["key"] = key;
    reply["value"] = settings::read_setting_for_display(*state.pool, *company, key);
    return json_reply(reply);
}

// The company a save writes for and the user it is recorded under. Installation keys
// (and the master key, which the save then refuses) need `admin.settings` system-wide,
// whichever company is named; every other key needs it in the company the guard settled.
Result<GuardedWrite> guarded_setting_writer(AppState& state, const Request& request,
                                            const std::optional<std::string>& wanted, const std::string& key) {
    // The company branch is taken only when the key is in neither group. A key in one of them goes
    // on to the system-wide check below, even when the user holds the permission in the named
    // company.
    if (!settings::is_global_setting_key(key) && !settings::is_protected_setting_key(key)) {
        return ensure_company_write_access(state, request.headers, wanted, kSettingsKey);
    }
    // The permission below is system-wide, but the company is still settled by the guard first,
    // because the GuardedWrite handed back must name one for store_setting.
    auto company = ensure_company_access(state.pool, request.headers, wanted);
    if (!company) return std::unexpected(company.error());
    auto user = require_global_permission(state, request, kSettingsKey);
    if (!user) return std::unexpected(user.error());
    // For these keys the system-wide permission is not enough; the user must be an administrator
    // as well. The refusal is a validation error with the permission text.
    if (settings::is_admin_only_setting_key(key) && !user_is_admin(state.pool, *user)) {
        return fail(CoreError::validation("error.permission_denied"));
    }
    return GuardedWrite{std::move(*company), std::move(*user)};
}

Result<Response> save_setting(AppState& state, Request& request) {
    auto query = decode_query<SettingsQuery>(request);
    if (!query) return std::move(query.error());
    auto body = decode_json_body<SaveSettingBody>(request);
    if (!body) return std::move(body.error());

    // What the server keeps for itself is refused to everyone, before anything else.
    if (auto own = settings::refuse_server_kept_key(body->key); !own) return std::unexpected(own.error());
    // The body goes before the query string. With a body company of "  " and a query company of
    // "acme", the first call gives nothing and "acme" is used; with neither, the guard receives
    // nullopt and settles the company itself.
    auto wanted = requested_company(body->company_id);
    if (!wanted) wanted = requested_company(query->company_id);
    auto writer = guarded_setting_writer(state, request, wanted, body->key);
    if (!writer) return std::unexpected(writer.error());
    // Comes after the permission check, so a user who may not write the key is told that and not
    // whether the value would have been accepted. It must stay before the store, which is where
    // the value becomes permanent.
    if (auto checked = settings::check_setting_value(body->key, body->value); !checked) {
        return std::unexpected(checked.error());
    }
    // Written under the company and user the guard returned, not under the names in the request,
    // so what was checked is also what is stored.
    if (auto stored = settings::store_setting(*state.pool, writer->company, body->key, body->value,
                                              body->description, writer->user);
        !stored) {
        return std::unexpected(stored.error());
    }
    // This one key is also copied to config.env. The copy follows the store, so when it fails the
    // setting is already saved: the failure is logged and the reply still says "saved".
    if (body->key == "browser_path") {
        if (auto synced = settings::sync_setting_to_config_env(body->key, body->value); !synced) {
            spdlog::warn("Could not sync {} to config.env: {}", body->key, synced.error());
        }
    }
    Json reply = Json::object();
    reply["status"] = "saved";
    reply["key"] = body->key;
    return json_reply(reply);
}

// ---- backups ----

Result<Response> backup_now(AppState& state, Request& request) {
    if (auto refusal = gate_refusal(state, request, kSettingsKey)) return std::unexpected(*refusal);
    return reply_or_error(settings::backup_now(*state.pool));
}

Result<Response> list_backups(AppState& state, Request& request) {
    if (auto refusal = gate_refusal(state, request, kSettingsKey)) return std::unexpected(*refusal);
    return reply_or_error(settings::list_backups(*state.pool));
}

// "attachment; filename=\"…\"" without double quotes in the name; "attachment" alone
// when the name holds a control character.
std::string content_disposition(std::string name) {
    // A double quote would end the quoted name early, so my"file.db becomes myfile.db before it is
    // put between quotes.
    std::erase(name, '"');
    // The loop variable is unsigned on purpose: where char is signed, a UTF-8 byte such as 0xC3
    // would be negative, fall below 0x20 and make the whole name count as unusable.
    for (unsigned char c : name) {
        // A carriage return or line feed would end the header line, so one such character drops
        // the name altogether. Tab is let through, as it may stand inside a header value.
        if ((c < 0x20 && c != '\t') || c == 0x7F) return "attachment";
    }
    return "attachment; filename=\"" + name + "\"";
}

Result<Response> download_backup(AppState& state, Request& request) {
    auto query = decode_query<BackupFileQuery>(request);
    if (!query) return std::move(query.error());
    if (auto refusal = gate_refusal(state, request, kSettingsKey)) return std::unexpected(*refusal);
    auto download = settings::download_backup(*state.pool, query->filename);
    if (!download) return std::unexpected(download.error());
    Response response;
    response.status = 200;
    response.set_header("Content-Type", "application/octet-stream");
    response.set_header("Content-Disposition", content_disposition(download->file_name));
    // The file itself is moved into the response and its bytes are not copied into a body string,
    // so the size of a backup does not matter to this handler.
    response.body_file = std::move(download->file);
    return response;
}

Result<Response> delete_backup(AppState& state, Request& request) {
    auto body = decode_json_body<BackupFileBody>(request);
    if (!body) return std::move(body.error());
    if (auto refusal = gate_refusal(state, request, kSettingsKey)) return std::unexpected(*refusal);
    return reply_or_error(settings::delete_backup(*state.pool, body->filename));
}

// The staged restore is audited under the administrator who asked for it.
Result<Response> staged_reply(AppState& state, const std::string& user, Result<Json> staged) {
    // Both restore routes end here. A failed staging returns before the audit call, so the trail
    // holds only restores that were really staged.
    if (!staged) return std::unexpected(std::move(staged.error()));
    // Filed under company "default", as a restore concerns the whole installation. The staging
    // reply must hold "filename" as a string and "bytes" as a number: with either missing, get()
    // would meet a null and throw.
    append_audit_entry_for_user(state.pool, "default", user, "backup_restore_staged", "backup",
                                (*staged)["filename"].get<std::string>(),
                                "bytes=" + std::to_string((*staged)["bytes"].get<std::uint64_t>()));
    return json_reply(*staged);
}

// The file's bytes of an upload: its data parts one after the other (nearly always one
// part), read in place. In a body spooled to a file, the pages read are handed back as
// the restore goes on, so the process never holds the whole upload; they stay in the file.
class UploadedBackup final : public storage::BackupSource {
public:
    // The pieces are views, so the request body they point into must outlive this object. Their
    // sizes are added up once here; size() and the bounds check in read_at both rest on that sum.
    UploadedBackup(std::vector<std::string_view> pieces, bool spooled) : pieces_(std::move(pieces)), spooled_(spooled) {
        for (const auto piece : pieces_) size_ += piece.size();
    }
    [[nodiscard]] std::uint64_t size() const override { return size_; }
    std::expected<void, std::string> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        // Either the whole range is there or nothing is copied. With 100 bytes, reading 20 at
        // offset 90 fails because 20 > 10. Testing the offset first keeps the subtraction from
        // wrapping, and subtracting instead of adding keeps a huge offset from overflowing. An
        // empty read at the very end succeeds.
        if (offset > size_ || out.size() > size_ - offset) return std::unexpected(std::string("short read"));
        std::size_t done = 0;
        for (const auto piece : pieces_) {
            if (done == out.size()) break;
            // Pieces that lie wholly before the range are skipped, and the offset is lowered to
            // count from the start of the next one. An empty piece is passed over the same way.
            if (offset >= piece.size()) {
                offset -= piece.size();
                continue;
            }
            // Takes what this piece still has or what is still wanted, whichever is less. With
            // pieces of 100 and 50 bytes, 20 bytes at offset 90 are 10 from the end of the first
            // and 10 from the start of the second.
            const std::size_t n = std::min<std::size_t>(piece.size() - offset, out.size() - done);
            std::memcpy(out.data() + done, piece.data() + offset, n);
            // Has to follow the copy, since only then is this range of the mapping no longer
            // needed. A body held in memory is left alone.
            if (spooled_) release_mapped_pages(piece.substr(offset, n));
            done += n;
            // The range continues at the first byte of the next piece.
            offset = 0;
        }
        return {};
    }

private:
    std::vector<std::string_view> pieces_;
    bool spooled_;
    std::uint64_t size_ = 0;
};

Result<Response> restore_backup_upload(AppState& state, Request& request) {
    // A missing content type is read as empty text, which holds no boundary. The refusal is plain
    // text with status 400, not one of the JSON errors, and it comes before the permission check.
    const auto boundary = multipart_boundary(request.header("content-type").value_or(""));
    if (!boundary) return Response::text(400, std::string(kInvalidBoundary));
    // Asked before the body is parsed, so a refused request does not cost a pass over a large
    // upload. The user is kept because staged_reply records the restore under that name.
    auto user = require_global_permission(state, request, kSettingsKey);
    if (!user) return std::unexpected(user.error());
    // The parts are read in place: a large upload stays in the file the listener spooled it to.
    auto parts = parse_multipart_views(request.body_view(), *boundary, request.spooled_body != nullptr);
    if (!parts) {
        return std::unexpected(CoreError::import("Upload error: Error parsing `multipart/form-data` request"));
    }
    // These views point into the request body, which lives until the handler returns and so
    // outlasts the UploadedBackup built from them.
    std::vector<std::string_view> pieces;
    std::string reported_name;
    std::optional<std::string> password;
    for (const auto& part : *parts) {
        // Only the name "password" is special; the data of every other part counts as file
        // content, in the order received. A password field left blank is the same as none.
        if (part.name == "password") {
            if (!part.data.empty()) password = std::string(part.data);
            continue;
        }
        // With more than one file part the name of the last one is reported, and a part without a
        // file name sets it back to empty.
        reported_name = part.filename.value_or("");
        if (!part.data.empty()) pieces.push_back(part.data);
    }
    UploadedBackup upload(std::move(pieces), request.spooled_body != nullptr);
    // Tests the summed size, so a form without a file part and one with an empty file get the same
    // answer, before anything is staged.
    if (upload.size() == 0) return std::unexpected(CoreError::validation("Geen bestand ontvangen"));
    return staged_reply(state, *user, settings::stage_restore(*state.pool, upload, password, reported_name));
}

Result<Response> restore_backup_from_list(AppState& state, Request& request) {
    auto body = decode_json_body<BackupFileBody>(request);
    if (!body) return std::move(body.error());
    // Calls the permission check directly, not through gate_refusal, because the audit entry needs
    // the user it returns.
    auto user = require_global_permission(state, request, kSettingsKey);
    if (!user) return std::unexpected(user.error());
    return staged_reply(state, *user, settings::restore_listed_backup(*state.pool, body->filename, body->password));
}

Result<Response> preview_backup(AppState& state, Request& request) {
    auto body = decode_json_body<BackupFileBody>(request);
    if (!body) return std::move(body.error());
    if (auto refusal = gate_refusal(state, request, kSettingsKey)) return std::unexpected(*refusal);
    return reply_or_error(settings::preview_backup(*state.pool, body->filename, body->password));
}

Result<Response> restore_backup_as_scenario(AppState& state, Request& request) {
    auto body = decode_json_body<RestoreAsScenarioBody>(request);
    if (!body) return std::move(body.error());
    if (auto refusal = gate_refusal(state, request, kSettingsKey)) return std::unexpected(*refusal);
    return reply_or_error(
        settings::restore_backup_as_scenario(state.pool, body->filename, body->password, body->source_company_id));
}

// ---- restart, release, country, mail ----

Result<Response> restart_server(AppState& state, Request& request) {
    // Asks for a different permission from the backup routes: holding `admin.settings` alone does
    // not allow a restart.
    if (auto refusal = gate_refusal(state, request, "admin.users")) return std::unexpected(*refusal);
    spdlog::info("restart_app: admin requested process restart");
    (void)settings::request_restart(settings::current_executable_path());
    Json reply = Json::object();
    reply["status"] = "restarting";
    reply["message"] =
        "Server-proces sluit af; zelf-respawn-helper is gestart. UI ververst zichzelf zodra de server weer reageert.";
    return json_reply(reply);
}

Result<Response> check_for_update(AppState& state, Request& /*request*/) {
    // Has no error branch: whatever the check yields is sent with status 200.
    return json_reply(settings::check_for_update(*state.pool));
}

Result<Response> get_version(AppState& /*state*/, Request& /*request*/) {
    Json reply = Json::object();
    // Reads neither the state nor the request, so this answer does not depend on the database.
    reply["current"] = settings::kVersion;
    return json_reply(reply);
}

Result<Response> get_country_profile(AppState& state, Request& request) {
    auto query = decode_query<SettingsQuery>(request);
    if (!query) return std::move(query.error());
    // Only a missing id falls back to "default"; an empty one is passed on as given.
    const std::string company = query->company_id.value_or("default");
    return json_reply(settings::country_profile_reply(*state.pool, company));
}

// Error texts here have the form code|name=value, so a "|" or "&" from the mail server's own
// message could be taken for the start of another parameter. "550|user&host" becomes "550 user
// host".
std::string without_separators(std::string text) {
    std::replace(text.begin(), text.end(), '|', ' ');
    std::replace(text.begin(), text.end(), '&', ' ');
    return text;
}

Result<Response> send_test_email(AppState& state, Request& request) {
    auto body = decode_json_body<TestEmailBody>(request);
    if (!body) return std::move(body.error());
    if (auto refusal = gate_refusal(state, request, kSettingsKey)) return std::unexpected(*refusal);
    // Stands before the rate limiter, so a request without an address does not use up one of the
    // client's attempts.
    if (!body->to || body->to->empty()) return std::unexpected(CoreError::validation("Email address is required"));
    // A true answer from the limiter means refuse. The call also records the attempt, so sends
    // that fail later count too. Without a limiter in the state there is no limit.
    if (state.action_limiter &&
        state.action_limiter->check_and_record(client_rate_limit_key(request.headers), "send_test_email")) {
        return std::unexpected(CoreError::rate_limited("error.rate_limited"));
    }
    // Subject and text are fixed; the request decides only the recipient.
    auto sent = send_email(*state.pool, *body->to, "Vorandel - Test Email",
                           "Dit is een test email van uw Vorandel applicatie.\n\nAls u dit bericht ontvangt, is de "
                           "SMTP configuratie correct.");
    if (!sent) {
        // The mail server's reason goes into the error text, cleaned of separators first so that
        // it stays one parameter.
        return std::unexpected(
            CoreError::validation("error.email_send_failed|reason=" + without_separators(sent.error())));
    }
    Json reply = Json::object();
    reply["status"] = "ok";
    reply["message"] = "Test email sent successfully";
    return json_reply(reply);
}

}  // namespace

Router build_settings_router() {
    // The paths are relative to where this router is mounted. No permission is attached to a route
    // here: each handler makes its own checks, so a new route has to bring its own as well.
    Router r;
    r.get("/", list_settings);
    r.post("/", save_setting);
    r.get("/get", get_setting);
    r.post("/backup-now", backup_now);
    r.get("/backup/list", list_backups);
    r.get("/backup/download", download_backup);
    r.post("/backup/restore", restore_backup_upload);
    r.post("/backup/delete", delete_backup);
    r.post("/backup/restore-from-list", restore_backup_from_list);
    r.post("/backup/preview", preview_backup);
    r.post("/backup/restore-as-scenario", restore_backup_as_scenario);
    r.post("/restart", restart_server);
    r.post("/send-test-email", send_test_email);
    r.get("/version-check", check_for_update);
    r.get("/version", get_version);
    r.get("/country-profile", get_country_profile);
    return r;
}

}  // namespace vorandel::api
