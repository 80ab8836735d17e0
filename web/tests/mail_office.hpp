/*
 * Starts a web server and a loopback SMTP peer side by side and points the mail settings of
 * company "default" at that peer, so a test can post a request and then read the resulting mail
 * from the peer. Each step builds on the one before: the database path comes from the running
 * server, the users need the database, and the settings need the port on which the peer listens.
 * The seed therefore runs last, from the constructor body.
 */
#pragma once
// An office whose mail goes to a loopback SMTP peer, for the tests of outgoing mail.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "smtp_server.hpp"
#include "test_server.hpp"

namespace vorandel::test_support {

// Company "default" with a few accounts, one posted booking in March 2024, an approver
// with an address and a client company; mail goes to the loopback peer.
struct Office {
    explicit Office(SmtpServerOptions smtp_options = {}, EnvOverrides env = {})
        : server(std::move(env)), smtp(std::move(smtp_options)) {
        seed();
    }

    TestServer server;
    // Members are initialised in the order declared here, whatever the constructor's list says:
    // server must stay above db, and db above the two users who are written into it.
    std::filesystem::path db = server.db_file();
    TestUser admin = create_user_with_session(db, "boss");
    TestUser approver = create_user_with_session(db, "u", {}, {"default"});
    SmtpServer smtp;

    // The booking balances, 1125.00 debit against 1000.00 + 125.00 credit. The group and address
    // rows name the approver as 'u-u', so that must be the id given to user "u".
    void seed() const {
        create_company(db, "acme", "Acme BV");
        db_exec(db,
                "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                "('default', '1100', 'Bank', 'Balance'), ('default', '4000', 'Huur', 'ProfitLoss'), "
                "('default', '8000', 'Omzet', 'ProfitLoss');"
                "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('default', 'MEMO', "
                "'Memoriaal', 'Memorial');"
                "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                "date, is_posted) VALUES ('default', 900, 'MEMO', 'maart', 3, 2024, '2024-03-15', 1);"
                "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                "description, amount, debit_credit) VALUES "
                "('default', 900, 1, '4000', '2024-03-15', 'huur', '1125.00', 'Debit'), "
                "('default', 900, 2, '8000', '2024-03-15', 'omzet', '1000.00', 'Credit'), "
                "('default', 900, 3, '1100', '2024-03-15', 'bank', '125.00', 'Credit');"
                "INSERT INTO groups (id, company_id, name) VALUES ('G', 'default', 'Goedkeurders');"
                "INSERT INTO user_groups (company_id, user_id, group_id) VALUES ('default', 'u-u', 'G');"
                "UPDATE users SET email = 'u@example.nl' WHERE id = 'u-u'");
        // The port is known only at run time, hence a loop after the fixed rows. Keys and values
        // are spliced into the SQL, so none may hold a single quote.
        for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
                 {"smtp_host", "127.0.0.1"},
                 {"smtp_port", std::to_string(smtp.port())},
                 {"smtp_tls", "none"},
                 {"smtp_from", "Vorandel <boekhouding@kantoor.example.nl>"},
                 {"notification_email", "eigenaar@example.nl"},
                 {"backup_enabled", "true"},
                 {"backup_notify_success", "true"}}) {
            db_exec(db, "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', '" + key +
                            "', '" + value + "')");
        }
    }

    [[nodiscard]] HttpResult post(const std::string& path, const nlohmann::ordered_json& body,
                                  const std::multimap<std::string, std::string>& who) const {
        return server.client().post(path, body.dump(), who);
    }
    [[nodiscard]] HttpResult post(const std::string& path, const nlohmann::ordered_json& body) const {
        return post(path, body, session_headers(admin));
    }
};

}  // namespace vorandel::test_support
