#pragma once
// Test rows for the access tables: companies, users, sessions, groups, grants and API
// keys, written straight into a migrated database.

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <optional>
#include <string>

#include "vorandel/api/auth/session_ids.hpp"
#include "vorandel/api/passwords.hpp"
#include "vorandel/ledger/dates.hpp"

namespace vorandel::test_rows {

inline std::string time_from_now(std::chrono::seconds offset) {
    return format_rfc3339(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) + offset);
}

class AccessRows {
public:
    explicit AccessRows(SQLite::Database& db) : db_(db) {}

    void company(const std::string& id) {
        SQLite::Statement q(db_, "INSERT OR IGNORE INTO companies (id, name) VALUES (?1, ?1)");
        q.bind(1, id);
        q.exec();
    }

    void user(const std::string& id, bool active = true) {
        SQLite::Statement q(db_,
                            "INSERT INTO users (id, username, password_hash, display_name, role, active) "
                            "VALUES (?1, ?1, 'x', ?1, 'Boekhouder', ?2)");
        q.bind(1, id);
        q.bind(2, active ? 1 : 0);
        q.exec();
    }

    // A session valid for an hour unless told otherwise. Stored under the digest of `id`,
    // as the server stores sessions; clients send `id` itself.
    void session(const std::string& id, const std::string& user, std::optional<std::string> expires_at = {},
                 int verified = 1) {
        SQLite::Statement q(db_, "INSERT INTO sessions (id, user_id, expires_at, verified) VALUES (?1, ?2, ?3, ?4)");
        q.bind(1, api::session_digest(id));
        q.bind(2, user);
        q.bind(3, expires_at.value_or(time_from_now(std::chrono::hours(1))));
        q.bind(4, verified);
        q.exec();
    }

    // Puts the user into the named group of the company (created when missing).
    std::string member(const std::string& user, const std::string& company, const std::string& group) {
        const std::string group_id = group_id_of(company, group);
        SQLite::Statement m(db_, "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) VALUES (?1, ?2, ?3)");
        m.bind(1, company);
        m.bind(2, user);
        m.bind(3, group_id);
        m.exec();
        return group_id;
    }

    void grant(const std::string& company, const std::string& group, const std::string& key) {
        SQLite::Statement q(db_,
                            "INSERT OR IGNORE INTO group_permissions (company_id, group_id, permission_key) "
                            "VALUES (?1, ?2, ?3)");
        q.bind(1, company);
        q.bind(2, group_id_of(company, group));
        q.bind(3, key);
        q.exec();
    }

    void link(const std::string& user, const std::string& company) {
        SQLite::Statement q(db_, "INSERT OR IGNORE INTO user_companies (user_id, company_id) VALUES (?1, ?2)");
        q.bind(1, user);
        q.bind(2, company);
        q.exec();
    }

    // An API key row for `token`; with_prefix false stores it as a key from before prefixes.
    void api_key(const std::string& id, const std::string& token, const std::string& user,
                 const std::string& company = "", bool with_prefix = true, bool active = true) {
        if (!company.empty()) company_row(company);
        // The insert trigger wants an existing company; an unbound key gets its empty
        // company afterwards.
        const std::string stored_company = company.empty() ? std::string("default") : company;
        const std::string hash = api::hash_password(token).value();
        SQLite::Statement q(db_,
                            "INSERT INTO api_keys (id, name, key_hash, user_id, company_id, active, key_prefix) "
                            "VALUES (?1, ?1, ?2, ?3, ?4, ?5, ?6)");
        q.bind(1, id);
        q.bind(2, hash);
        q.bind(3, user);
        q.bind(4, stored_company);
        q.bind(5, active ? 1 : 0);
        if (with_prefix) {
            q.bind(6, token.substr(0, 8));
        } else {
            q.bind(6);
        }
        q.exec();
        if (company.empty()) {
            SQLite::Statement u(db_, "UPDATE api_keys SET company_id = '' WHERE id = ?1");
            u.bind(1, id);
            u.exec();
        }
    }

    std::optional<std::string> key_prefix(const std::string& id) {
        SQLite::Statement q(db_, "SELECT key_prefix FROM api_keys WHERE id = ?1");
        q.bind(1, id);
        if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
        return q.getColumn(0).getString();
    }

    // The id of the company's group of that name, created when missing (the start-up
    // may already have seeded the system groups).
    std::string group_id_of(const std::string& company_id, const std::string& group) {
        company(company_id);
        SQLite::Statement g(db_, "INSERT OR IGNORE INTO groups (id, company_id, name) VALUES (?1, ?2, ?3)");
        g.bind(1, "grp_test_" + company_id + "_" + group);
        g.bind(2, company_id);
        g.bind(3, group);
        g.exec();
        SQLite::Statement q(db_, "SELECT id FROM groups WHERE company_id = ?1 AND name = ?2");
        q.bind(1, company_id);
        q.bind(2, group);
        q.executeStep();
        return q.getColumn(0).getString();
    }

private:
    void company_row(const std::string& id) { company(id); }
    SQLite::Database& db_;
};

}  // namespace vorandel::test_rows
