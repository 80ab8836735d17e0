// The store of the server's own marks (server_marks.hpp).

#include "vorandel/storage/server_marks.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <array>
#include <functional>

#include "vorandel/storage/pool.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::storage {

namespace {

constexpr const char* kRead = "SELECT value FROM server_marks WHERE company_id = ?1 AND key = ?2";
// ?2 the kind, ?3 the kind with its last character raised by one: the keys that start with
// the kind, by the table's key.
constexpr const char* kOfKind =
    "SELECT key, value FROM server_marks WHERE company_id = ?1 AND key >= ?2 AND key < ?3 ORDER BY key";
// Company and key together identify one mark, so writing a key again replaces its value instead of
// adding a second row.
constexpr const char* kWrite =
    "INSERT INTO server_marks (company_id, key, value) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (company_id, key) DO UPDATE SET value = excluded.value";
constexpr const char* kDrop = "DELETE FROM server_marks WHERE company_id = ?1 AND key = ?2";

// These are prefixes that is_server_kept_key matches; a kind left out of this list is not
// recognised there as the server's own.
constexpr std::array<std::string_view, 5> kKinds = {kBankLineGivenBackMark, kDraftsGivenBackMark,
                                                    kMarginGoodsGivenBackMark, kCapitalCorrectionMark,
                                                    kYearEndCloseMark};

// The records of the server's own runs kept among the settings: each written by one job
// of the server (named), read where that job's Part puts it.
constexpr std::array<std::string_view, 7> kRunRecords = {
    "integrity_last_check",             // the integrity check
    "integrity_off_amount",             // the integrity check
    "integrity_last_error",             // the integrity check
    "integrity_last_error_at",          // the integrity check
    "weekly_summary_last_sent_at",      // the weekly summary mail
    "legacy_roles_to_groups_migrated",  // the one-time conversion of legacy roles into groups
    "fx_line_counts_given",             // the one-time count of foreign lines in their items' currencies
};
constexpr std::array<std::string_view, 2> kRunRecordPrefixes = {
    "monitor.",               // the backup loop's and the restore's figures for the monitor
    "ob_deadline_notified_",  // the VAT-return reminder of one quarter
};

// Runs the body and turns a std::exception, such as SQLiteCpp throws on a failed statement, into a
// storage error. A failure the body returns itself passes through unchanged.
template <class T>
Result<T> guarded(const std::function<Result<T>()>& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        return fail(storage_error_from(e));
    }
}

}  // namespace

// The number follows the kind with no separator, so the kind brings its own:
// "bank_line_given_back_" and 42 give "bank_line_given_back_42".
std::string mark_key(std::string_view kind, std::int64_t of) { return std::string(kind) + std::to_string(of); }

Result<std::optional<std::string>> read_mark_in(SQLite::Database& db, const std::string& company_id,
                                                std::string_view key) {
    return guarded<std::optional<std::string>>([&]() -> Result<std::optional<std::string>> {
        CachedStatement q(db, kRead);
        q->bind(1, company_id);
        q->bind(2, std::string(key));
        // No row is a success holding an empty optional, so callers can tell a missing mark from a
        // failed read.
        if (!q->executeStep()) return std::optional<std::string>{};
        const SQLite::Column value = q->getColumn(0);
        // getString would turn a number or NULL into text, so the stored type is checked first.
        if (!value.isText()) return fail(CoreError::storage("Unreadable server mark " + std::string(key)));
        return std::optional<std::string>(value.getString());
    });
}

// Marks come in the text order of their keys, not by number: a key ending in 10 precedes one
// ending in 9. One value that is not text fails the whole read.
Result<std::vector<ServerMark>> marks_of_kind_in(SQLite::Database& db, const std::string& company_id,
                                                 std::string_view kind) {
    return guarded<std::vector<ServerMark>>([&]() -> Result<std::vector<ServerMark>> {
        std::string past(kind);
        // Builds the excluded upper bound of the key range: a kind ending in "_" (95) gets a bound
        // ending in "`" (96), above every key that continues the kind. The kind must not be empty,
        // since back() needs a character.
        past.back() = static_cast<char>(past.back() + 1);
        CachedStatement q(db, kOfKind);
        q->bind(1, company_id);
        q->bind(2, std::string(kind));
        q->bind(3, past);
        std::vector<ServerMark> out;
        while (q->executeStep()) {
            const std::string key = q->getColumn(0).getString();
            const SQLite::Column value = q->getColumn(1);
            if (!value.isText()) return fail(CoreError::storage("Unreadable server mark " + key));
            out.push_back(ServerMark{key, value.getString()});
        }
        return out;
    });
}

Result<void> write_mark_in(SQLite::Database& db, const std::string& company_id, std::string_view key,
                           std::string_view value) {
    return guarded<void>([&]() -> Result<void> {
        CachedStatement q(db, kWrite);
        q->bind(1, company_id);
        q->bind(2, std::string(key));
        q->bind(3, std::string(value));
        q->exec();
        return {};
    });
}

// Dropping a mark that does not exist succeeds and changes nothing, so callers need not look
// first.
Result<void> drop_mark_in(SQLite::Database& db, const std::string& company_id, std::string_view key) {
    return guarded<void>([&]() -> Result<void> {
        CachedStatement q(db, kDrop);
        q->bind(1, company_id);
        q->bind(2, std::string(key));
        q->exec();
        return {};
    });
}

// Moves marks kept among a company's settings into server_marks. A second run finds nothing left
// to move. It opens no transaction, so copy and delete are atomic only inside one the caller
// holds.
Result<void> adopt_marks_from_settings_in(SQLite::Database& db, const std::string& company_id) {
    return guarded<void>([&]() -> Result<void> {
        std::string kept_there;
        // The prefix is compared through substr because "_" in a LIKE pattern would match any
        // character. The kinds are constants of the code, so they can be pasted into the SQL.
        for (const auto kind : {kBankLineGivenBackMark, kCapitalCorrectionMark, kYearEndCloseMark}) {
            kept_there += std::string(kept_there.empty() ? "" : " OR ") + "substr(key, 1, " +
                          std::to_string(kind.size()) + ") = '" + std::string(kind) + "'";
        }
        // The copy must come before the delete. A mark already in server_marks wins over the one
        // in settings, which is then deleted all the same.
        SQLite::Statement move(db,
                               "INSERT OR IGNORE INTO server_marks (company_id, key, value) SELECT company_id, key, "
                               "value FROM settings WHERE company_id = ?1 AND (" + kept_there + ")");
        move.bind(1, company_id);
        move.exec();
        SQLite::Statement drop(db, "DELETE FROM settings WHERE company_id = ?1 AND (" + kept_there + ")");
        drop.bind(1, company_id);
        drop.exec();
        return {};
    });
}

// Gives a condition for use inside a larger query. "||" binds tighter than "=", so the key is
// compared with kind plus id, the form mark_key writes. The alias is pasted in as it stands: it
// must name a table with company_id and id, and not be "cm", which the subquery uses itself.
std::string capital_correction_marked_sql(std::string_view alias) {
    const std::string a(alias);
    return "EXISTS (SELECT 1 FROM server_marks cm WHERE cm.company_id = " + a + ".company_id AND cm.key = '" +
           std::string(kCapitalCorrectionMark) + "' || " + a + ".id)";
}

bool is_server_kept_key(std::string_view key) {
    for (const auto kind : kKinds) {
        if (key.starts_with(kind)) return true;
    }
    // Run records must match whole, while kinds and record prefixes match by their start:
    // "monitor.x" is kept, "integrity_last_check_x" is not.
    for (const auto record : kRunRecords) {
        if (key == record) return true;
    }
    for (const auto prefix : kRunRecordPrefixes) {
        if (key.starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace vorandel::storage
