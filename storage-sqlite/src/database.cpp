#include "vorandel/storage/database.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>

#include "vorandel/storage/integrity.hpp"
#include "vorandel/storage/migrations.hpp"

namespace vorandel::storage {
namespace {

std::string_view trim(std::string_view s) {
    const auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The first n characters (not bytes) of a UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < s.size() && count < n) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        i = std::min(s.size(), i + len);
        ++count;
    }
    return std::string(s.substr(0, i));
}

}  // namespace

Result<std::string> database_file_from_url(std::string_view url) {
    constexpr std::string_view prefix = "sqlite:";
    if (!url.starts_with(prefix)) {
        return std::unexpected(CoreError::storage("unsupported database URL (expected sqlite:<path>): " +
                                                  std::string(url)));
    }
    std::string_view path = url.substr(prefix.size());
    if (path.starts_with("//")) path.remove_prefix(2);
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    if (path.empty()) return std::unexpected(CoreError::storage("database URL names no file"));
    return std::string(path);
}

Result<PoolHandle> open_database(std::string_view url) {
    auto path = database_file_from_url(url);
    if (!path) return std::unexpected(path.error());
    return Pool::open(*path);
}

std::vector<std::string> split_sql_statements(std::string_view script) {
    std::vector<std::string> out;
    std::string current;
    bool in_trigger = false;

    std::size_t pos = 0;
    while (pos < script.size()) {
        std::size_t nl = script.find('\n', pos);
        std::string_view line = nl == std::string_view::npos ? script.substr(pos) : script.substr(pos, nl - pos);
        pos = nl == std::string_view::npos ? script.size() : nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);

        const std::string_view trimmed = trim(line);
        if (trimmed.size() >= 2 && trimmed.starts_with("--")) continue;

        current.append(line);
        current.push_back('\n');
        if (trimmed.empty()) continue;

        const std::string upper = ascii_upper(trimmed);
        if (in_trigger) {
            if (upper == "END;") {
                out.push_back(std::move(current));
                current.clear();
                in_trigger = false;
            }
        } else if (upper == "BEGIN" || upper.ends_with(" BEGIN")) {
            in_trigger = true;
        } else if (trimmed.ends_with(';')) {
            out.push_back(std::move(current));
            current.clear();
        }
    }
    if (!trim(current).empty()) out.push_back(std::move(current));
    return out;
}

bool is_already_applied_error(std::string_view message) {
    const std::string lower = ascii_lower(message);
    for (std::string_view needle : {"duplicate column name", "already exists", "duplicate", "no such column",
                                    "no such table", "no such index"}) {
        if (lower.find(needle) != std::string::npos) return true;
    }
    return false;
}

void migrate(Pool& pool) {
    for (const auto& script : migrations()) {
        for (const auto& raw : split_sql_statements(script.text)) {
            const std::string_view statement = trim(raw);
            if (statement.empty()) continue;
            auto outcome = run_on_connection(pool, [&](SQLite::Database& db) -> Result<void> {
                db.exec(std::string(statement));
                return {};
            });
            if (outcome) continue;
            const auto* storage = outcome.error().get<error_case::Storage>();
            const std::string message = storage ? storage->message : outcome.error().to_string();
            if (is_already_applied_error(message)) {
                spdlog::debug("Migration statement skipped (already applied): {}", message);
            } else {
                spdlog::error(
                    "Migration statement FAILED (not an 'already applied' error — check the schema): {}\n  statement: {}",
                    message, first_chars(statement, 200));
            }
        }
    }
    check_tenant_triggers(pool);
}

}  // namespace vorandel::storage
