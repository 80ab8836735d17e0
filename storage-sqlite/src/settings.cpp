// The per-company settings lookup.

#include "vorandel/storage/settings.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <optional>

#include "vorandel/storage/sql_identifiers.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::storage {
namespace {

constexpr std::string_view kSecretKeyEndings[] = {"password", "secret", "token", "api_key"};
constexpr std::string_view kMasterKey = "integrations_master_key";

// The value of one settings row, or nullopt when there is none, when the query fails,
// or when the stored value is not text (a BLOB written from outside the system).
std::optional<std::string> read_setting(SQLite::Database& db, std::string_view company_id, std::string_view key) {
    try {
        CachedStatement q(db, "SELECT value FROM settings WHERE company_id = ?1 AND key = ?2");
        q->bind(1, std::string(company_id));
        q->bind(2, std::string(key));
        if (!q->executeStep()) return std::nullopt;
        const SQLite::Column column = q->getColumn(0);
        if (column.getType() != SQLITE_TEXT) return std::nullopt;
        return column.getString();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The company's own row of `key`, else that of "default" (both on the same connection).
std::optional<std::string> read_setting_or_default_row(SQLite::Database& db, std::string_view company_id,
                                                        std::string_view key) {
    if (auto own = read_setting(db, company_id, key)) return own;
    // For "default" itself the installation-wide row was the one just read.
    if (company_id == "default") return std::nullopt;
    return read_setting(db, "default", key);
}

}  // namespace

std::vector<std::string> load_settings_or_default(Pool& pool, std::string_view company_id,
                                                  std::span<const std::string_view> keys,
                                                  std::string_view default_value) {
    // All rows are read on one borrowed connection, in one read.
    auto values = with_read<std::vector<std::optional<std::string>>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<std::optional<std::string>>> {
            std::vector<std::optional<std::string>> found;
            found.reserve(keys.size());
            for (const auto key : keys) found.push_back(read_setting_or_default_row(db, company_id, key));
            return found;
        });
    std::vector<std::string> out;
    out.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const bool have = values && (*values)[i].has_value();
        out.push_back(have ? std::move(*(*values)[i]) : std::string(default_value));
    }
    return out;
}

std::string load_setting_or_default(Pool& pool, std::string_view company_id, std::string_view key,
                                    std::string_view default_value) {
    return std::move(load_settings_or_default(pool, company_id, std::span(&key, 1), default_value).front());
}

std::string setting_or_default_in(SQLite::Database& db, std::string_view company_id, std::string_view key,
                                  std::string_view default_value) {
    auto value = read_setting_or_default_row(db, company_id, key);
    return value ? std::move(*value) : std::string(default_value);
}

std::string load_own_setting(Pool& pool, std::string_view company_id, std::string_view key,
                             std::string_view default_value) {
    auto value = with_read<std::optional<std::string>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<std::string>> { return read_setting(db, company_id, key); });
    return value && value->has_value() ? std::move(**value) : std::string(default_value);
}

bool is_secret_setting_key(std::string_view key) {
    std::string lower(key);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == kMasterKey) return true;
    for (const auto ending : kSecretKeyEndings) {
        if (lower == ending) return true;
        if (lower.size() > ending.size() && lower.ends_with(ending) && lower[lower.size() - ending.size() - 1] == '_') {
            return true;
        }
    }
    return false;
}

std::string secret_setting_key_condition(std::string_view column) {
    // lower() folds ASCII letters only, as is_secret_setting_key does.
    const std::string lowered = "lower(" + quote_sql_identifier(column) + ")";
    std::string out = "(" + lowered + " = " + quote_sql_string(kMasterKey);
    for (const auto ending : kSecretKeyEndings) {
        out += " OR " + lowered + " = " + quote_sql_string(ending);
        // '_' is a LIKE wild card: escaped to match itself.
        std::string pattern = "%\\_";
        for (const char c : ending) {
            if (c == '_') pattern += "\\";
            pattern += c;
        }
        out += " OR " + lowered + " LIKE " + quote_sql_string(pattern) + " ESCAPE '\\'";
    }
    return out + ")";
}

}  // namespace vorandel::storage
