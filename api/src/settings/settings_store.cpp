// Reading and saving settings, and the config.env line rule.

#include <SQLiteCpp/SQLiteCpp.h>
#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <vector>

#include "vorandel/api/audit.hpp"
#include "vorandel/api/settings/settings.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/server_marks.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"

namespace vorandel::api::settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGlobalPrefixes[] = {
    "smtp_",         "mailbox_imap_",     "backup_",      "document_storage_path",
    "browser_path",  "telvo_service_url", "kvk_api_key",  "kvk_api_url",
    "ocr_",          "auto_lock_",        "company_size", "ui_complexity",
    "update_check_", "monitor.",
};

// Installation keys that count only when equal. The server reads the last three from
// company "default" alone, for every user of every company: the length of a new
// session, the address that invitation links and the sign-in provider's return
// address are built on, and whether receipts read by OCR get learned suggestions.
constexpr std::string_view kGlobalKeys[] = {
    "single_user_mode", "company_mode", "session_duration_hours", "public_base_url", "account_suggestions_enabled",
};

// The line without its leading white space (Unicode White_Space).
std::string_view trim_leading_white(std::string_view line) {
    const std::string_view trimmed = trim_unicode_space(line);
    if (trimmed.empty()) return trimmed;
    return line.substr(static_cast<std::size_t>(trimmed.data() - line.data()));
}

// The two settings that name the currency the books are kept in: the company's currency
// and the currency foreign amounts are converted into.
bool is_base_currency_key(std::string_view key) { return key == "default_currency" || key == "base_currency"; }

// Every amount a company has booked is in its base currency, and the audit file names
// that currency for all of them: once a company has bookings, its base currency stays.
// A save for company "default" changes it as well for every company without a value of
// its own. Saving the value that already holds changes nothing and passes.
Result<void> ensure_base_currency_change_allowed(SQLite::Database& db, const std::string& company,
                                                 const std::string& key, const std::string& value) {
    // As the company's books read it: its own value, else that of company "default", else "EUR".
    const std::string current = storage::setting_or_default_in(db, company, key, "EUR");
    if (value == current) return {};
    SQLite::Statement q(db,
                        "SELECT id, n FROM (SELECT c.id AS id, (SELECT COUNT(*) FROM transactions t WHERE "
                        "t.company_id = c.id) AS n FROM companies c WHERE c.id = ?1 OR (?1 = 'default' AND NOT "
                        "EXISTS (SELECT 1 FROM settings s WHERE s.company_id = c.id AND s.key = "
                        "?2))) WHERE n > 0 ORDER BY id");
    q.bind(1, company);
    q.bind(2, key);
    constexpr std::size_t kNamed = 3;
    std::vector<std::string> holders;
    std::size_t more = 0;
    while (q.executeStep()) {
        if (holders.size() == kNamed) {
            ++more;
            continue;
        }
        const std::int64_t count = q.getColumn(1).getInt64();
        holders.push_back("company '" + q.getColumn(0).getString() + "' has " + std::to_string(count) +
                          (count == 1 ? " booking" : " bookings"));
    }
    if (holders.empty()) return {};
    std::string text = "Cannot change the base currency from " + current + " to " + value + ": ";
    for (std::size_t i = 0; i < holders.size(); ++i) text += (i > 0 ? ", " : "") + holders[i];
    if (more > 0) text += " and " + std::to_string(more) + " more companies have bookings";
    return fail(CoreError::validation(text));
}

// The month a year starts in, as the refusals name it.
std::string month_name(unsigned month) {
    static constexpr std::string_view kNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                                  "July",    "August",   "September", "October", "November",
                                                  "December"};
    return std::string(kNames[(month - 1) % 12]);
}

// The refusal of a start month whose years would not meet a year that keeps its periods.
std::string years_apart_text(const std::string& company, const storage::YearApartFromStartMonth& found,
                             unsigned wanted) {
    std::string text = "fiscal year " + std::to_string(found.fiscal_year) + " of company '" + company + "' " +
                       (found.booked ? "holds bookings" : "has closed periods") + " and runs from " +
                       format_date(found.bounds.first_day) + " to " + format_date(found.bounds.last_day) +
                       ", so with fiscal years from " + month_name(wanted) + " ";
    for (std::size_t i = 0; i < found.apart.size(); ++i) {
        const storage::YearsApart& a = found.apart[i];
        if (i > 0) text += " and ";
        text += "the dates " + format_date(a.first_day) + " to " + format_date(a.last_day) +
                (a.overlap ? " would lie in both fiscal years " + std::to_string(a.earlier_year) + " and " +
                                 std::to_string(a.later_year)
                           : " would lie in no fiscal year");
    }
    return text + " (a changed fiscal year needs a transition year, which the system does not make)";
}

// A booking lies in the period whose dates hold its date, for good, and every date lies in
// exactly one fiscal year: the start month of the fiscal year changes only while no stored
// booking would move by it (one in a year whose periods are not laid out yet, or in the
// dates a year laid out anew would cover) and the years it gives meet every year that keeps
// its periods (one that holds bookings or a closed period). A save for company "default"
// changes it as well for every company without a value of its own. Saving a value that
// reads as the month that already holds changes nothing and passes. The answer is the
// companies whose start month the save changes.
Result<std::vector<std::string>> ensure_start_month_change_allowed(SQLite::Database& db, const std::string& company,
                                                                   const std::string& value) {
    const unsigned wanted = storage::fiscal_year_start_month_from(value);
    SQLite::Statement q(db,
                        "SELECT id FROM companies c WHERE c.id = ?1 OR (?1 = 'default' AND NOT EXISTS (SELECT 1 "
                        "FROM settings s WHERE s.company_id = c.id AND s.key = 'fiscal_year_start_month')) "
                        "ORDER BY id");
    q.bind(1, company);
    std::vector<std::string> changed;
    while (q.executeStep()) {
        const std::string id = q.getColumn(0).getString();
        const unsigned current = storage::fiscal_year_start_month_in(db, id);
        if (current == wanted) continue;
        const std::string refused = "Cannot change the fiscal year start month from " + std::to_string(current) +
                                    " to " + std::to_string(wanted) + ": ";
        if (const auto moved = storage::booking_moved_by_start_month_in(db, id, wanted)) {
            std::string text = refused + "fiscal year " + std::to_string(moved->fiscal_year) + " of company '" + id +
                               "' holds booking " + std::to_string(moved->transaction_id);
            if (moved->relaid_year) {
                text += ", whose date fiscal year " + std::to_string(*moved->relaid_year) +
                        " would cover once its periods are laid out anew";
            } else {
                text += ", which would then lie in another fiscal year or period";
            }
            return fail(CoreError::validation(text));
        }
        auto apart = storage::year_apart_from_start_month_in(db, id, wanted);
        if (!apart) return std::unexpected(apart.error());
        if (*apart) return fail(CoreError::validation(refused + years_apart_text(id, **apart, wanted)));
        changed.push_back(id);
    }
    return changed;
}

// The route that alone writes a key of the small-business scheme; none for other keys.
std::optional<std::string_view> setting_owner_route(std::string_view key, std::string_view value) {
    constexpr std::string_view kEnable = "/api/v1/kor/enable";
    constexpr std::string_view kDisable = "/api/v1/kor/disable";
    if (key == "kor_enabled") return value == "true" ? kEnable : kDisable;
    if (key == "kor_start_date") return kEnable;
    if (key == "kor_history") return kDisable;
    return std::nullopt;
}

// What the audit log keeps of a save: the value, or for a secret whether it is set.
std::string setting_change_details(std::string_view key, std::string_view value) {
    if (is_secret_setting_key(key)) return value.empty() ? "cleared" : "set";
    return "value=" + std::string(value);
}

}  // namespace

bool is_global_setting_key(std::string_view key) {
    for (auto exact : kGlobalKeys) {
        if (key == exact) return true;
    }
    for (auto prefix : kGlobalPrefixes) {
        if (key.starts_with(prefix)) return true;
    }
    return false;
}

bool is_protected_setting_key(std::string_view key) { return key == "integrations_master_key"; }

Result<void> refuse_server_kept_key(std::string_view key) {
    if (!is_server_kept_key(key)) return {};
    // The key is a parameter of the refusal: the characters that separate parameters stand
    // in as other ones.
    std::string named(key);
    for (char& c : named) {
        if (c == '|') c = ';';
        if (c == '&') c = '+';
    }
    return std::unexpected(CoreError::validation("error.settings.server_mark|key=" + named));
}

// The OCR program is started by the server: only a system-wide administrator names it.
bool is_admin_only_setting_key(std::string_view key) { return key == "ocr_binary_path"; }

std::string displayed_setting_value(std::string_view key, std::string value) {
    if (!is_secret_setting_key(key)) return value;
    return value.empty() ? std::string() : std::string(kSecretMask);
}

Result<Json> list_settings(storage::Pool& pool, const std::string& company) {
    return storage::with_connection<Json>(pool, [&](SQLite::Database& db) -> Result<Json> {
        std::optional<SQLite::Statement> q;
        if (company == "default") {
            q.emplace(db, "SELECT key, value, description FROM settings WHERE company_id = 'default' ORDER BY key");
        } else {
            q.emplace(db,
                      "SELECT s.key AS key, COALESCE(c.value, d.value) AS value, "
                      "COALESCE(c.description, d.description) AS description FROM (SELECT key FROM settings WHERE "
                      "company_id = ?1 UNION SELECT key FROM settings WHERE company_id = 'default') s LEFT JOIN "
                      "settings c ON c.company_id = ?1 AND c.key = s.key LEFT JOIN settings d ON d.company_id = "
                      "'default' AND d.key = s.key ORDER BY s.key");
            q->bind(1, company);
        }
        Json items = Json::array();
        while (q->executeStep()) {
            const std::string key = q->getColumn("key").getString();
            if (is_protected_setting_key(key) || is_server_kept_key(key)) continue;
            Json item = Json::object();
            item["key"] = key;
            item["value"] = displayed_setting_value(key, q->getColumn("value").getString());
            const auto description = q->getColumn("description");
            item["description"] = description.isNull() ? Json(nullptr) : Json(description.getString());
            items.push_back(std::move(item));
        }
        Json reply = Json::object();
        reply["items"] = std::move(items);
        return reply;
    });
}

std::string read_setting_for_display(storage::Pool& pool, std::string_view company, std::string_view key) {
    if (is_protected_setting_key(key) || is_server_kept_key(key)) return {};
    return displayed_setting_value(key, storage::load_setting_or_default(pool, company, key, ""));
}

Result<void> check_setting_value(std::string_view key, std::string_view value) {
    if (auto own = refuse_server_kept_key(key); !own) return own;
    if (is_protected_setting_key(key)) {
        return std::unexpected(CoreError::validation("error.settings.protected_key"));
    }
    if (const auto route = setting_owner_route(key, value)) {
        return std::unexpected(
            CoreError::validation("error.settings.use_route|key=" + std::string(key) + "&route=" + std::string(*route)));
    }
    if (key == "update_check_url") {
        const std::string lower = ascii_lower(value.substr(0, 8));
        if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
            return std::unexpected(CoreError::validation("update_check_url must start with http:// or https://"));
        }
    }
    if (key == "browser_path" && value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return std::unexpected(CoreError::validation("browser_path must not contain a line break or NUL"));
    }
    return {};
}

Result<void> store_setting(storage::Pool& pool, const std::string& company, const std::string& key,
                           const std::string& value, const std::optional<std::string>& description,
                           const std::optional<std::string>& user) {
    // The mask that a read showed comes back unchanged: the stored secret stays.
    if (is_secret_setting_key(key) && value == kSecretMask) return {};
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        if (is_base_currency_key(key)) {
            if (auto allowed = ensure_base_currency_change_allowed(db, company, key, value); !allowed) return allowed;
        }
        std::vector<std::string> new_start_month;
        if (key == "fiscal_year_start_month") {
            auto allowed = ensure_start_month_change_allowed(db, company, value);
            if (!allowed) return std::unexpected(allowed.error());
            new_start_month = std::move(*allowed);
        }
        SQLite::Statement q(db,
                            "INSERT OR REPLACE INTO settings (company_id, key, value, description) "
                            "VALUES (?1, ?2, ?3, ?4)");
        q.bind(1, company);
        q.bind(2, key);
        q.bind(3, value);
        if (description) {
            q.bind(4, *description);
        } else {
            q.bind(4);
        }
        q.exec();
        // The years laid out by the month before that hold nothing follow the new month at once.
        for (const std::string& id : new_start_month) {
            if (auto relaid = storage::relay_fiscal_years_in(db, id); !relaid) return relaid;
        }
        // On record with the row, in the same write: who changed which setting of which company.
        return append_audit_entry_on(db, company, user, "setting_save", "setting", key,
                                     setting_change_details(key, value));
    });
}

std::string replace_config_env_line(std::string_view line, std::string_view prefix, std::string_view new_line) {
    if (trim_leading_white(line).starts_with(prefix)) return std::string(new_line);
    return std::string(line);
}

std::string rewrite_config_env_text(std::string_view text, std::string_view key, std::string_view value) {
    const std::string prefix = std::string(key) + "=";
    const std::string new_line = prefix + std::string(value);
    if (text.find(prefix) != std::string_view::npos) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            std::string_view line =
                end == std::string_view::npos ? text.substr(start) : text.substr(start, end - start);
            if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
            lines.push_back(replace_config_env_line(line, prefix, new_line));
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
        std::string out;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i > 0) out += "\r\n";
            out += lines[i];
        }
        return out;
    }
    std::string out(text);
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\r' || out.back() == '\n' ||
                            out.back() == '\f' || out.back() == '\v')) {
        out.pop_back();
    }
    out += "\r\n" + new_line + "\r\n";
    return out;
}

std::expected<void, std::string> sync_setting_to_config_file(const fs::path& file, std::string_view key,
                                                             std::string_view value) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return {};
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(std::string("cannot open ") + file.string());
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    if (!is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    const std::string rewritten = rewrite_config_env_text(text, key, value);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(std::string("cannot write ") + file.string());
    out << rewritten;
    out.close();
    if (!out) return std::unexpected(std::string("write failed: ") + file.string());
    return {};
}

std::expected<void, std::string> sync_setting_to_config_env(std::string_view key, std::string_view value) {
    const auto exe = current_executable_path();
    if (!exe) return std::unexpected(std::string("current exe"));
    const fs::path parent = fs::path(*exe).parent_path();
    if (parent.empty()) return std::unexpected(std::string("exe parent"));
    return sync_setting_to_config_file(parent / "config.env", key, value);
}

}  // namespace vorandel::api::settings
