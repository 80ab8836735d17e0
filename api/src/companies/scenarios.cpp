// What-if scenarios: creation (one transaction copying the whitelisted tables), list,
// deletion (one transaction removing every row that carries the scenario's id) and the
// comparison of a scenario's headline figures with its parent's.

#include "vorandel/api/companies/scenarios.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <algorithm>
#include <ctime>
#include <map>

#include "vorandel/api/audit.hpp"
#include "vorandel/api/auth_admin/secrets.hpp"
#include "vorandel/api/documents/documents.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/purge.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/sql_identifiers.hpp"

namespace vorandel::api::companies {
namespace {

// Only a value stored as TEXT comes through; NULL, numbers and blobs all read as absent, so no
// number is turned into text on the way.
std::optional<std::string> optional_text(const SQLite::Column& column) {
    if (column.getType() != SQLite::TEXT) return std::nullopt;
    return column.getString();
}

// Fixed width, so stamps sort in time order as text: 5 March 2031 at 14:05:07 UTC gives
// 20310305_140507. That is 15 characters, well within the buffer. gmtime_r writes to the local tm,
// so calls on several threads share no state.
std::string utc_stamp(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y%m%d_%H%M%S", &tm);
    return std::string(buffer, n);
}

// Exact, case-sensitive match. copy_tenant_table relies on it before a table name becomes part of
// SQL text.
bool is_whitelisted(std::string_view table) {
    for (const auto t : SCENARIO_TABLE_WHITELIST) {
        if (t == table) return true;
    }
    return false;
}

// Gives a failed addition the error type that compute_compare_totals returns, so each running
// total there can stop with the same message.
Result<Decimal> add(const Decimal& a, const Decimal& b) {
    auto sum = a.add(b);
    if (!sum) return fail(CoreError::storage("comparison total out of range"));
    return *sum;
}

}  // namespace

// The validation errors here have the form code|key=value&key=value, so a '|' or '&' inside a
// database message would look like a separator. Both are swapped for a harmless neighbour: "a|b&c"
// becomes "a;b+c". Other characters, '=' included, stay as they are.
std::string sanitize_error_detail(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '|') c = ';';
        if (c == '&') c = '+';
    }
    return out;
}

// Copies the parent's rows of one table to the scenario with a single INSERT ... SELECT and
// returns how many were written. The column list comes from the live schema, so a column added to
// the table later needs no change here. It opens no transaction of its own: the caller must hold
// one, or a failure halfway through the whitelist would leave the earlier tables copied.
Result<std::uint64_t> copy_tenant_table(SQLite::Database& db, std::string_view table, const std::string& scenario_id,
                                        const std::string& parent_id) {
    if (!is_whitelisted(table)) {
        return fail(CoreError::storage("copy_tenant_table: '" + std::string(table) + "' niet in scenario-whitelist"));
    }
    const std::string quoted = storage::quote_sql_identifier(table);
    std::vector<std::string> columns;
    {
        SQLite::Statement q(db, "SELECT name FROM pragma_table_info(?1)");
        q.bind(1, std::string(table));
        while (q.executeStep()) columns.push_back(q.getColumn(0).getString());
    }
    if (columns.empty()) return fail(CoreError::storage("table_info leeg voor '" + std::string(table) + "'"));
    // company_id is both the filter on the parent's rows and the column that must take the
    // scenario's id; without it the copy could not tell one company's rows from another's.
    if (std::find(columns.begin(), columns.end(), "company_id") == columns.end()) {
        return fail(CoreError::storage("'" + std::string(table) + "' heeft geen company_id-kolom"));
    }
    // Two unnumbered placeholders are bound below in order of appearance: the first comes from the
    // select list and takes the scenario's id, the second is the one in WHERE and takes the
    // parent's. Anything added before WHERE with a placeholder of its own would shift them.
    std::string sql = "INSERT INTO " + quoted + " (" + storage::join_sql_list(storage::quote_sql_identifiers(columns)) +
                      ") SELECT " + storage::join_sql_list(storage::quote_sql_select_list(columns)) + " FROM " +
                      quoted + " WHERE company_id = ?";
    // Secrets stay with their company.
    if (table == "settings") sql += " AND NOT " + storage::secret_setting_key_condition("key");
    // SQLiteCpp throws when a statement cannot be prepared or a constraint fails; the catch turns
    // that into an error naming the table, which create_scenario passes on. A parent without rows
    // in this table is no failure and returns 0.
    try {
        SQLite::Statement q(db, sql);
        q.bind(1, scenario_id);
        q.bind(2, parent_id);
        return static_cast<std::uint64_t>(q.exec());
    } catch (const std::exception& e) {
        return fail(CoreError::validation("error.scenario.copy_failed|table=" + std::string(table) +
                                          "&detail=" + sanitize_error_detail(e.what())));
    }
}

// Checks the label and the parent first, then writes the company row, the table copies and the
// audit entry in one transaction, so they stand or fall together. The parent is read on an earlier
// connection, which is why the insert checks its row count again.
Result<ScenarioCreated> create_scenario(storage::Pool& pool, const std::string& parent_id, const std::string& label,
                                        const std::optional<std::string>& note,
                                        const std::optional<std::string>& user_id) {
    // "  Budget  " is stored as "Budget", and a label of nothing but spaces counts as empty. The
    // trimmed form is used from here on, in the name, the row and the audit entry.
    const std::string trimmed_label(trim_unicode_space(label));
    if (trimmed_label.empty()) return fail(CoreError::validation("error.scenario.empty_label"));

    struct Parent {
        std::string name;
        bool is_scenario = false;
    };
    // Two layers of outcome: the Result fails when the database does, while an empty optional
    // means that no company has this id. The checks after the call report them as different
    // errors.
    auto parent = storage::with_connection<std::optional<Parent>>(pool, [&](SQLite::Database& db) -> Result<std::optional<Parent>> {
        SQLite::Statement q(db, "SELECT name, is_scenario FROM companies WHERE id = ?1");
        q.bind(1, parent_id);
        if (!q.executeStep()) return std::optional<Parent>{};
        Parent p;
        p.name = q.getColumn(0).getType() == SQLite::TEXT ? q.getColumn(0).getString() : std::string();
        p.is_scenario = q.getColumn(1).getType() == SQLite::INTEGER && q.getColumn(1).getInt64() != 0;
        return std::optional<Parent>(std::move(p));
    });
    if (!parent) return fail(std::move(parent.error()));
    if (!*parent) return fail(CoreError::not_found("Company", parent_id));
    // A scenario cannot be the parent of another, so the tree stays one level deep and
    // list_scenarios need not search further down.
    if ((*parent)->is_scenario) return fail(CoreError::validation("error.scenario.parent_is_scenario"));

    // Read once, so the stamp in the id and scenario_created_at describe the same moment. For
    // parent "acme" the id starts with "acme__scn_20310305_140507_", followed by the six random
    // characters.
    const auto now = std::chrono::system_clock::now();
    ScenarioCreated created;
    // The time to the second, then six random hex digits: scenarios made in the same second
    // (two users at once) get ids of their own.
    created.scenario_id = parent_id + "__scn_" + utc_stamp(now) + "_" + auth_admin::random_uuid().substr(0, 6);
    // Parent "Acme" with label "Budget" is shown as "Acme", a long dash and "Budget". The name is
    // fixed at this point; renaming the parent later does not change it.
    created.name = (*parent)->name + " \u2014 " + trimmed_label;
    created.parent_company_id = parent_id;
    created.label = trimmed_label;
    const std::string created_at = format_rfc3339(now);

    auto written = storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        // `created` lives outside the body, so the counts are emptied first; if the body is run
        // again, none are listed twice.
        created.rows_copied.clear();
        try {
            // Tax and address fields are taken straight from the parent's row. ?3 serves twice, as
            // the new row's parent_company_id and as the filter that finds the parent.
            SQLite::Statement q(db,
                                "INSERT INTO companies (id, name, tax_registration_country, tax_ident, street, city, "
                                "postal_code, country, parent_company_id, is_scenario, scenario_label, scenario_note, "
                                "scenario_created_at, scenario_created_by) SELECT ?1, ?2, tax_registration_country, "
                                "tax_ident, street, city, postal_code, country, ?3, 1, ?4, ?5, ?6, ?7 FROM companies "
                                "WHERE id = ?3");
            q.bind(1, created.scenario_id);
            q.bind(2, created.name);
            q.bind(3, parent_id);
            q.bind(4, trimmed_label);
            // A bind with only an index stores NULL, so a missing note is later read back as
            // absent, while an empty one stays an empty text. The user id below works the same
            // way.
            if (note) q.bind(5, *note); else q.bind(5);
            q.bind(6, created_at);
            if (user_id) q.bind(7, *user_id); else q.bind(7);
            // No row is inserted if the parent was removed after the check above, since the SELECT
            // then finds nothing to copy.
            if (q.exec() != 1) return fail(CoreError::validation("error.scenario.company_insert_no_rows"));
        } catch (const std::exception& e) {
            return fail(CoreError::validation("error.scenario.company_insert_failed|detail=" + sanitize_error_detail(e.what())));
        }
        // The company row is in place by now, so copied rows that refer to the new id find it. The
        // first table that fails ends the transaction with its error.
        for (const auto table : SCENARIO_TABLE_WHITELIST) {
            auto copied = copy_tenant_table(db, table, created.scenario_id, parent_id);
            if (!copied) return fail(std::move(copied.error()));
            created.rows_copied.emplace_back(std::string(table), *copied);
        }
        // Builds a text such as label='Budget' tables=["settings:3", "transactions:12"], in the
        // order the tables were copied. Tables with 0 rows are listed too.
        std::string details = "label='" + trimmed_label + "' tables=[";
        for (std::size_t i = 0; i < created.rows_copied.size(); ++i) {
            if (i > 0) details += ", ";
            details += "\"" + created.rows_copied[i].first + ":" + std::to_string(created.rows_copied[i].second) + "\"";
        }
        details += "]";
        // Filed under the parent, with the scenario as its subject, so the entry does not belong
        // to the company that delete_scenario removes.
        return append_audit_entry_on(db, parent_id, user_id, "scenario_create", "company", created.scenario_id, details);
    });
    if (!written) return fail(std::move(written.error()));
    return created;
}

// Newest first, entries without a creation time last, and the id settling ties so the order is
// stable. The LEFT JOIN keeps scenarios whose creator is unset or no longer among the users. An
// unknown parent gives an empty list, not an error.
Result<std::vector<ScenarioListEntry>> list_scenarios(storage::Pool& pool, const std::string& parent_id) {
    return storage::with_connection<std::vector<ScenarioListEntry>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<ScenarioListEntry>> {
            SQLite::Statement q(db,
                                "SELECT c.id, c.name, c.parent_company_id, c.scenario_label, c.scenario_note, "
                                "c.scenario_created_at, c.scenario_created_by, u.display_name, u.username "
                                "FROM companies c LEFT JOIN users u ON u.id = c.scenario_created_by "
                                "WHERE c.is_scenario = 1 AND c.parent_company_id = ?1 "
                                "ORDER BY c.scenario_created_at DESC NULLS LAST, c.id");
            q.bind(1, parent_id);
            std::vector<ScenarioListEntry> out;
            while (q.executeStep()) {
                ScenarioListEntry e;
                e.id = q.getColumn(0).getString();
                e.name = q.getColumn(1).getString();
                e.parent_company_id = optional_text(q.getColumn(2));
                e.label = optional_text(q.getColumn(3));
                e.note = optional_text(q.getColumn(4));
                e.created_at = optional_text(q.getColumn(5));
                e.created_by = optional_text(q.getColumn(6));
                e.created_by_name = optional_text(q.getColumn(7));
                // The name falls back from display name to username to the bare user id, so a
                // removed user still shows as something. Without a creator it stays absent.
                if (!e.created_by_name) e.created_by_name = optional_text(q.getColumn(8));
                if (!e.created_by_name) e.created_by_name = e.created_by;
                out.push_back(std::move(e));
            }
            return out;
        });
}

// Tells an unknown id, reported as not found, from an ordinary company, reported as a validation
// error. The flag must be the integer 1; NULL or any other value counts as no scenario.
Result<ScenarioRef> find_scenario(storage::Pool& pool, const std::string& id) {
    return storage::with_connection<ScenarioRef>(pool, [&](SQLite::Database& db) -> Result<ScenarioRef> {
        SQLite::Statement q(db, "SELECT name, parent_company_id, is_scenario FROM companies WHERE id = ?1");
        q.bind(1, id);
        if (!q.executeStep()) return fail(CoreError::not_found("Scenario", id));
        if (q.getColumn(2).getType() != SQLite::INTEGER || q.getColumn(2).getInt64() != 1) {
            return fail(CoreError::validation("error.scenario.not_a_scenario"));
        }
        ScenarioRef ref;
        ref.name = q.getColumn(0).getType() == SQLite::TEXT ? q.getColumn(0).getString() : std::string();
        ref.parent_company_id = optional_text(q.getColumn(1));
        return ref;
    });
}

// Checks the flag, removes the rows and writes the audit entry in one transaction, then removes
// the files. The parent comes from the caller and only decides where the audit entry is filed.
Result<void> delete_scenario(storage::Pool& pool, const std::string& id, const std::optional<std::string>& parent,
                             const std::optional<std::string>& user_id) {
    // Declared outside the transaction body because it is filled there and needed after the
    // transaction has ended.
    storage::CompanyFiles files;
    auto deleted = storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        {
            // Looked at again inside the write: only a scenario is ever deleted here.
            SQLite::Statement q(db, "SELECT is_scenario FROM companies WHERE id = ?1");
            q.bind(1, id);
            if (!q.executeStep()) return fail(CoreError::not_found("Scenario", id));
            if (q.getColumn(0).getType() != SQLite::INTEGER || q.getColumn(0).getInt64() != 1) {
                return fail(CoreError::validation("error.scenario.not_a_scenario"));
            }
        }
        files = storage::delete_company_rows_on(db, id);
        // The scenario's own rows have just been deleted, so the entry goes to the parent if its
        // row still exists, and otherwise to "default".
        std::string audit_company = "default";
        if (parent) {
            SQLite::Statement q(db, "SELECT 1 FROM companies WHERE id = ?1");
            q.bind(1, *parent);
            if (q.executeStep()) audit_company = *parent;
        }
        // The user is written as Some("u1"), or None when there is none. Quotes and backslashes
        // get a backslash in front, so an id holding a quote cannot end the quoted part early.
        std::string details = "user=";
        if (user_id) {
            details += "Some(\"";
            for (const char c : *user_id) {
                if (c == '"' || c == '\\') details += '\\';
                details += c;
            }
            details += "\")";
        } else {
            details += "None";
        }
        return append_audit_entry_on(db, audit_company, user_id, "scenario_delete", "company", id, details);
    });
    // Removing files cannot be rolled back, so a failed transaction returns here with them
    // untouched.
    if (!deleted) return deleted;
    // The scenario's files go once its rows are gone for good.
    documents::remove_company_files(files);
    return {};
}

// An empty optional means no such company; an empty string means the company exists but its name
// is not stored as text. Works for ordinary companies and scenarios alike.
Result<std::optional<std::string>> company_name(storage::Pool& pool, const std::string& id) {
    return storage::with_connection<std::optional<std::string>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<std::string>> {
            SQLite::Statement q(db, "SELECT name FROM companies WHERE id = ?1");
            q.bind(1, id);
            if (!q.executeStep()) return std::optional<std::string>{};
            return std::optional<std::string>(q.getColumn(0).getType() == SQLite::TEXT ? q.getColumn(0).getString()
                                                                                        : std::string());
        });
}

// Takes any company id, scenario or not, so both sides of a comparison come from the same
// calculation. `name` is passed through unread. Example: ProfitLoss lines of 300 debit and 500
// credit give a net result of 200; a Balance account with 1000 debit and 400 credit adds 600 to
// the assets. A company without lines gets zero totals.
Result<CompareTotals> compute_compare_totals(storage::Pool& pool, const std::string& company_id,
                                             const std::string& name) {
    return storage::with_connection<CompareTotals>(pool, [&](SQLite::Database& db) -> Result<CompareTotals> {
        // Amounts are added exactly in the database, per account and side.
        SQLite::Statement q(db,
                            "SELECT la.account_type, tl.account_id, tl.debit_credit, "
                            "decimal_sum(COALESCE(tl.base_amount, tl.amount)) FROM transaction_lines tl "
                            "JOIN ledger_accounts la ON tl.company_id = la.company_id AND tl.account_id = la.id "
                            "WHERE tl.company_id = ?1 AND la.account_type IN ('ProfitLoss', 'Balance') "
                            "GROUP BY la.account_type, tl.account_id, tl.debit_credit");
        q.bind(1, company_id);
        Decimal debit, credit;
        std::map<std::string, Decimal> balances;
        while (q.executeStep()) {
            const std::string type = q.getColumn(0).getString();
            const std::string account = q.getColumn(1).getString();
            const std::string side = q.getColumn(2).getType() == SQLite::TEXT ? q.getColumn(2).getString() : std::string();
            auto amount = Decimal::parse(q.getColumn(3).getString());
            if (!amount) return fail(CoreError::storage("amount total of account '" + account + "' is not a decimal"));
            // The query lets through only two account types, so the else branch below means
            // Balance. A third type added to the IN list would land there as well.
            if (type == "ProfitLoss") {
                if (side == "Debit") {
                    auto s = add(debit, *amount);
                    if (!s) return fail(std::move(s.error()));
                    debit = *s;
                } else if (side == "Credit") {
                    auto s = add(credit, *amount);
                    if (!s) return fail(std::move(s.error()));
                    credit = *s;
                }
            } else {
                // An account comes back once per side, so its net balance builds up over several
                // rows: debit 1000 makes 1000, then credit 400 brings it to 600. The map starts an
                // account at zero on first use.
                auto s = add(balances[account], side == "Debit" ? *amount : amount->negated());
                if (!s) return fail(std::move(s.error()));
                balances[account] = *s;
            }
        }
        // The sign of the net balance decides the side, not the kind of account: a bank account at
        // -50 adds 50 to the liabilities. This has to wait until all rows are read, as the sign is
        // not settled before. A zero balance counts for neither.
        Decimal assets, liabilities;
        for (const auto& [account, balance] : balances) {
            if (balance.is_positive()) {
                auto s = add(assets, balance);
                if (!s) return fail(std::move(s.error()));
                assets = *s;
            } else if (balance.is_negative()) {
                auto s = add(liabilities, balance.abs());
                if (!s) return fail(std::move(s.error()));
                liabilities = *s;
            }
        }
        // Credit less debit makes a profit positive and a loss negative: credit 500 against debit
        // 800 gives -300.
        auto net = credit.sub(debit);
        if (!net) return fail(CoreError::storage("comparison total out of range"));

        SQLite::Statement count(db, "SELECT COUNT(*) FROM transactions WHERE company_id = ?1");
        count.bind(1, company_id);
        // COUNT(*) without GROUP BY gives exactly one row, 0 included, so there is no empty case
        // to handle.
        count.executeStep();

        CompareTotals totals;
        totals.company_id = company_id;
        totals.name = name;
        totals.net_result = net->to_string();
        totals.total_assets = assets.to_string();
        totals.total_liabilities = liabilities.to_string();
        totals.transaction_count = count.getColumn(0).getInt64();
        return totals;
    });
}

}  // namespace vorandel::api::companies
