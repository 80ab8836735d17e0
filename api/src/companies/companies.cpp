// The company records: visibility, list and detail, creation, update, workflow status
// and the dashboard. Every write runs in one transaction with its audit entry.

#include "vorandel/api/companies/companies.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "vorandel/api/approvals.hpp"
#include "vorandel/api/audit.hpp"
#include "vorandel/api/documents/documents.hpp"
#include "vorandel/api/permission_catalogue.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/purge.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"
#include "vorandel/storage/binding.hpp"

namespace vorandel::api::companies {
namespace {

// Accepts only values stored as text; a number counts as absent here and is not converted.
std::optional<std::string> optional_text(const SQLite::Column& column) {
    if (column.getType() != SQLite::TEXT) return std::nullopt;
    return column.getString();
}

// The fallback stands in for NULL and for values of another type, but not for empty text, which is
// returned as it is.
std::string text_or(const SQLite::Column& column, std::string fallback) {
    if (column.getType() != SQLite::TEXT) return fallback;
    return column.getString();
}

using storage::bind_optional;

std::string trimmed(std::string_view s) { return std::string(trim_unicode_space(s)); }

// A given text trimmed; nullopt when not given or nothing is left.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::string t = trimmed(*value);
    if (t.empty()) return std::nullopt;
    return t;
}

// An unset filter lets every company through, while a set that is empty lets none through. Mixing
// up the two would turn "sees nothing" into "sees everything".
bool passes(const CompanyFilter& filter, const std::string& id) { return !filter || filter->contains(id); }

// The companies the access rule grants a user who is no system-wide administrator.
Result<CompanyFilter> companies_of_user(storage::Pool& pool, const std::string& user_id) {
    return storage::with_connection<CompanyFilter>(pool, [&](SQLite::Database& db) -> Result<CompanyFilter> {
        // Access comes from two places: a direct link in user_companies, or membership of a
        // company's 'Admin' group. UNION drops duplicates, so a company reached both ways appears
        // once. Both halves share ?1, which is why one bind is enough.
        SQLite::Statement q(db,
                            "SELECT company_id FROM user_companies WHERE user_id = ?1 "
                            "UNION SELECT ug.company_id FROM user_groups ug JOIN groups g "
                            "ON g.company_id = ug.company_id AND g.id = ug.group_id "
                            "WHERE ug.user_id = ?1 AND g.name = 'Admin'");
        q.bind(1, user_id);
        std::set<std::string> ids;
        while (q.executeStep()) ids.insert(q.getColumn(0).getString());
        // A user without links gets an empty set, not an unset filter, and so sees no company.
        return CompanyFilter(std::move(ids));
    });
}

}  // namespace

bool is_workflow_status(std::string_view status) {
    for (const auto s : kWorkflowStatuses) {
        if (s == status) return true;
    }
    return false;
}

// Compares after trimming and without regard to ASCII case, so " System " matches "system". The
// reserved word must be passed in lower case, because only the id's letters are folded.
bool is_reserved_id(std::string_view id, std::string_view reserved) {
    const std::string_view t = trim_unicode_space(id);
    if (t.size() != reserved.size()) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != reserved[i]) return false;
    }
    return true;
}

// Works out which companies a request may see; an unset result means all of them. The first rule
// that applies decides: single-user mode if the caller asks for it, a key bound to a company, a
// missing user, the administrator, and last the user's own links.
Result<CompanyFilter> visible_companies(const AppState& state, const Headers& headers, bool single_user_sees_all) {
    if (!state.pool) return fail(CoreError::storage("no database connection pool"));
    if (single_user_sees_all && state.single_user) return CompanyFilter{};
    // The company header is looked at only for API key requests; on other requests it has no
    // effect. An empty header counts as an unbound key and falls through to the user's rights.
    if (is_api_key_request(headers)) {
        // A key bound to a company sees that company; an unbound key sees what its user sees.
        if (auto it = headers.find(kKeyCompanyHeader); it != headers.end() && !it->second.empty()) {
            return CompanyFilter(std::set<std::string>{it->second});
        }
    }
    const auto user = request_user_id(state.pool, headers);
    if (!user) {
        // Without a user, single-user mode still shows everything, even when the caller did not
        // ask for that shortcut; otherwise nobody is known and nothing is visible.
        if (state.single_user) return CompanyFilter{};
        return CompanyFilter(std::set<std::string>{});
    }
    if (user_is_admin(state.pool, *user)) return CompanyFilter{};
    return companies_of_user(*state.pool, *user);
}

// Lists the companies the filter admits, leaving out the internal 'system' row. Sorting by
// is_scenario first puts ordinary companies before scenarios, each group by name.
Result<std::vector<CompanyListItem>> list_companies(storage::Pool& pool, const CompanyFilter& filter) {
    return storage::with_connection<std::vector<CompanyListItem>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<CompanyListItem>> {
            SQLite::Statement q(db,
                                "SELECT id, name, created_at, parent_company_id, is_scenario, scenario_label, "
                                "workflow_status, workflow_status_at, workflow_note FROM companies "
                                "WHERE id <> 'system' ORDER BY is_scenario, name");
            std::vector<CompanyListItem> out;
            while (q.executeStep()) {
                CompanyListItem item;
                item.id = q.getColumn(0).getString();
                // The filter is applied here and not in SQL, so the id is read first and hidden
                // rows are dropped before the other columns are touched.
                if (!passes(filter, item.id)) continue;
                item.name = q.getColumn(1).getString();
                item.created_at = q.getColumn(2).getString();
                item.parent_company_id = optional_text(q.getColumn(3));
                // SQLite reads NULL as 0 here, so a company without the flag counts as an ordinary
                // one.
                item.is_scenario = q.getColumn(4).getInt64() != 0;
                item.scenario_label = optional_text(q.getColumn(5));
                item.workflow_status = text_or(q.getColumn(6), "active");
                item.workflow_status_at = optional_text(q.getColumn(7));
                item.workflow_note = optional_text(q.getColumn(8));
                out.push_back(std::move(item));
            }
            return out;
        });
}

// Reads one company with its registration number, which is kept in settings rather than in the
// companies row. Asking for 'system' gives not_found, as if the row did not exist.
Result<CompanyDetail> read_company(storage::Pool& pool, const std::string& id) {
    return storage::with_connection<CompanyDetail>(pool, [&](SQLite::Database& db) -> Result<CompanyDetail> {
        SQLite::Statement q(db,
                            "SELECT id, name, tax_ident, tax_registration_country, street, city, postal_code, "
                            "country, created_at FROM companies WHERE id = ?1 AND id <> 'system'");
        q.bind(1, id);
        if (!q.executeStep()) return fail(CoreError::not_found("Company", id));
        CompanyDetail d;
        d.id = q.getColumn(0).getString();
        d.name = q.getColumn(1).getString();
        d.tax_ident = optional_text(q.getColumn(2));
        // Both country fields fall back to "NL" when the column holds no text, so the caller
        // always gets a value for them.
        d.tax_registration_country = text_or(q.getColumn(3), "NL");
        d.street = optional_text(q.getColumn(4));
        d.city = optional_text(q.getColumn(5));
        d.postal_code = optional_text(q.getColumn(6));
        d.country = text_or(q.getColumn(7), "NL");
        d.created_at = text_or(q.getColumn(8), "");
        SQLite::Statement kvk(db, "SELECT value FROM settings WHERE company_id = ?1 AND key = 'company_kvk'");
        kvk.bind(1, id);
        // A missing setting leaves kvk_number unset and is no error.
        if (kvk.executeStep()) d.kvk_number = optional_text(kvk.getColumn(0));
        return d;
    });
}

// The ordered variant writes the keys in the order they are added here. Absent values are written
// as null instead of being left out, so each key is present in every answer.
nlohmann::ordered_json to_json(const CompanyDetail& detail) {
    const auto text_or_null = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = detail.id;
    o["name"] = detail.name;
    o["tax_ident"] = text_or_null(detail.tax_ident);
    o["tax_registration_country"] = detail.tax_registration_country;
    o["street"] = text_or_null(detail.street);
    o["city"] = text_or_null(detail.city);
    o["postal_code"] = text_or_null(detail.postal_code);
    o["country"] = detail.country;
    o["created_at"] = detail.created_at;
    o["kvk_number"] = text_or_null(detail.kvk_number);
    return o;
}

// Creates a company with its periods, groups and the creator's access, unless the change must
// first be approved. The outcome then carries true and the id of the pending change, and nothing
// has been created yet; a default ChangeOutcome means it is done.
Result<ChangeOutcome> create_company(const AppState& state, const std::string& user_id, const std::string& id,
                                     const std::string& name, std::int32_t year) {
    if (trim_unicode_space(id).empty() || trim_unicode_space(name).empty()) {
        return fail(CoreError::validation("error.company.id_name_required"));
    }
    if (is_reserved_id(id, "system")) return fail(CoreError::validation("error.company.reserved_system"));

    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["id"] = id;
    payload["name"] = name;
    // The request is filed under company "default" with an empty entity id, because the new
    // company does not exist yet; the wanted id travels in the payload.
    const auto decision =
        request_entity_change_approval(state, "default", "company", "", "create", payload.dump(), std::nullopt);
    if (!decision) return fail(decision.error());
    if (!decision->proceed) return ChangeOutcome{true, decision->pending_change_id};

    // The row, its periods, its system groups and the creator's links land together.
    auto created = storage::with_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        // Tested inside the transaction, next to the insert, so the answer still holds when the
        // row is written.
        if (storage::company_exists_on(db, id)) return fail(CoreError::validation("error.company.exists"));
        // An id that a purged company had carries its history in the audit log.
        if (auto fresh = storage::refuse_id_of_ended_company(db, id); !fresh) return fresh;
        {
            SQLite::Statement q(db, "INSERT INTO companies (id, name) VALUES (?1, ?2)");
            q.bind(1, id);
            q.bind(2, name);
            q.exec();
        }
        // A new company has no settings of its own: its fiscal year starts in the month
        // that company "default" names. Its periods are laid out as every later year's are.
        if (year >= 1 && year < 9999) {
            if (auto made = storage::ensure_fiscal_periods_in(db, id, year); !made) return made;
        }
        // Only the new company's groups: the grants of other companies stay as their
        // administrators left them.
        if (auto seeded = seed_company_system_groups(db, id); !seeded) return seeded;
        {
            // This has to follow the seeding, which works on the new company's system groups;
            // before that there would be no 'Admin' group to find.
            SQLite::Statement q(db, "SELECT id FROM groups WHERE company_id = ?1 AND name = 'Admin' LIMIT 1");
            q.bind(1, id);
            // Without an 'Admin' group the membership is skipped quietly, and the creator still
            // gets access through the user_companies link below.
            if (q.executeStep()) {
                SQLite::Statement link(db,
                                       "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) VALUES (?1, ?2, ?3)");
                link.bind(1, id);
                link.bind(2, user_id);
                link.bind(3, q.getColumn(0).getString());
                link.exec();
            }
        }
        // companies_of_user accepts either this link or the Admin membership. OR IGNORE lets a
        // link that is already there pass without an error.
        SQLite::Statement link(db, "INSERT OR IGNORE INTO user_companies (user_id, company_id) VALUES (?1, ?2)");
        link.bind(1, user_id);
        link.bind(2, id);
        link.exec();
        return {};
    });
    if (!created) return fail(std::move(created.error()));
    return ChangeOutcome{};
}

// Changes only what the caller gives, with two rules for blank input. A blank name or country
// counts as not given and keeps the old value, whereas a blank tax_ident, street, city or
// postal_code clears the column.
Result<ChangeOutcome> update_company(const AppState& state, const std::string& id, const CompanyUpdate& update) {
    // The length test limits this to an unpadded id of six bytes in any letter case; a padded id
    // goes on to the existence check.
    if (id.size() == 6 && is_reserved_id(id, "system")) return fail(CoreError::validation("error.company.reserved_system"));
    const std::optional<std::string> new_name = trimmed_or_none(update.name);

    // Looked up before approval is requested, so no pending change is filed for a company that
    // does not exist. The update checks again, because the row may vanish in between.
    auto exists = storage::with_connection<bool>(*state.pool, [&](SQLite::Database& db) -> Result<bool> {
        return storage::company_exists_on(db, id);
    });
    if (!exists) return fail(std::move(exists.error()));
    if (!*exists) return fail(CoreError::not_found("Company", id));

    // In the payload null means "not given", and blank text is passed on as it came. The name is
    // the exception: it is already trimmed, and both absent and blank become "".
    const auto as_json = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["id"] = id;
    payload["name"] = new_name.value_or("");
    payload["tax_ident"] = as_json(update.tax_ident);
    payload["tax_registration_country"] = as_json(update.tax_registration_country);
    payload["street"] = as_json(update.street);
    payload["city"] = as_json(update.city);
    payload["postal_code"] = as_json(update.postal_code);
    payload["country"] = as_json(update.country);
    payload["kvk_number"] = as_json(update.kvk_number);
    const auto decision =
        request_entity_change_approval(state, "default", "company", id, "update", payload.dump(), std::nullopt);
    // A failed request stops here, and so does one that waits for approval; the transaction below
    // runs only when the change may proceed at once.
    if (!decision) return fail(decision.error());
    if (!decision->proceed) return ChangeOutcome{true, decision->pending_change_id};

    auto updated = storage::with_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        // The CASE pairs carry a flag and a value, because NULL alone could not tell "leave it"
        // from "clear it". A street of "  " binds ?4 = 1 and ?5 = NULL and empties the column; a
        // street not given binds ?4 = 0 and keeps it. The COALESCE columns cannot be cleared.
        SQLite::Statement q(db,
                            "UPDATE companies SET name = COALESCE(?1, name), "
                            "tax_ident = CASE WHEN ?2 THEN ?3 ELSE tax_ident END, "
                            "street = CASE WHEN ?4 THEN ?5 ELSE street END, "
                            "city = CASE WHEN ?6 THEN ?7 ELSE city END, "
                            "postal_code = CASE WHEN ?8 THEN ?9 ELSE postal_code END, "
                            "tax_registration_country = COALESCE(?10, tax_registration_country), "
                            "country = COALESCE(?11, country) WHERE id = ?12");
        bind_optional(q, 1, new_name);
        int index = 2;
        // The order must match the CASE lines in the SQL. Starting at 2 and moving by two, the
        // fields fill the pairs 2/3, 4/5, 6/7 and 8/9, which leaves 10 to 12 for the binds after
        // the loop.
        for (const auto* field : {&update.tax_ident, &update.street, &update.city, &update.postal_code}) {
            q.bind(index, field->has_value() ? 1 : 0);
            bind_optional(q, index + 1, trimmed_or_none(*field));
            index += 2;
        }
        bind_optional(q, 10, trimmed_or_none(update.tax_registration_country));
        bind_optional(q, 11, trimmed_or_none(update.country));
        q.bind(12, id);
        // Gone since it was looked up: nothing is changed, nothing is written.
        if (q.exec() == 0) return fail(CoreError::not_found("Company", id));
        // A blank number is stored as empty text, not removed, so read_company then returns ""
        // rather than an absent value. OR REPLACE writes the row anew, which also resets its
        // description to NULL.
        if (update.kvk_number) {
            SQLite::Statement kvk(db,
                                  "INSERT OR REPLACE INTO settings (company_id, key, value, description) "
                                  "VALUES (?1, 'company_kvk', ?2, NULL)");
            kvk.bind(1, id);
            kvk.bind(2, trimmed(*update.kvk_number));
            kvk.exec();
        }
        // The audit entry uses the same connection and its result becomes the transaction's
        // result. The details hold the new name, or nothing when the name was not changed.
        return append_audit_entry_on(db, id, std::nullopt, "update", "company", id, new_name);
    });
    if (!updated) return fail(std::move(updated.error()));
    return ChangeOutcome{};
}

// Writes the user as Some("...") or None, with quotes and backslashes escaped so that the end of
// the id stays clear. For status active and user a"b the text is: status=active by=Some("a\"b").
std::string workflow_audit_details(std::string_view status, const std::optional<std::string>& user_id) {
    std::string out = "status=" + std::string(status) + " by=";
    if (!user_id) return out + "None";
    out += "Some(\"";
    for (const char c : *user_id) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\")";
}

// Sets the status of one company and returns the stored time. An absent user or note is written as
// NULL and so removes the previous one. Unlike apply_bulk_workflow, it does not look at the
// scenario flag.
Result<std::string> set_workflow_status(storage::Pool& pool, const std::string& id, const std::string& status,
                                        const std::optional<std::string>& note,
                                        const std::optional<std::string>& user_id) {
    // The rejected status is attached to the message key after a '|'. This test comes first, so an
    // invalid status is reported even for an unknown company.
    if (!is_workflow_status(status)) return fail(CoreError::validation("error.workflow.invalid_status|status=" + status));
    const std::string at = format_rfc3339(std::chrono::system_clock::now());
    auto written = storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db,
                            "UPDATE companies SET workflow_status = ?1, workflow_status_at = ?2, "
                            "workflow_status_by = ?3, workflow_note = ?4 WHERE id = ?5");
        q.bind(1, status);
        q.bind(2, at);
        bind_optional(q, 3, user_id);
        bind_optional(q, 4, note);
        q.bind(5, id);
        // No matching row means no such company; returning here keeps an audit entry from being
        // written for a change that did not happen.
        if (q.exec() == 0) return fail(CoreError::not_found("Company", id));
        return append_audit_entry_on(db, id, user_id, "workflow_status_change", "company", id,
                                     workflow_audit_details(status, user_id));
    });
    if (!written) return fail(std::move(written.error()));
    return at;
}

// Counts the days from today to the first date in the list that is not yet past. On 1 May that is
// 31 July, so the result is 91.
std::int64_t vat_deadline_days(const Date& today) {
    using namespace std::chrono;
    const year y = today.year();
    const std::array<Date, 4> deadlines = {Date{y, April, day{30}}, Date{y, July, day{31}}, Date{y, October, day{31}},
                                           Date{y + years{1}, January, day{31}}};
    // Converting to sys_days turns calendar dates into day numbers, so the subtraction takes month
    // lengths and leap years into account.
    const sys_days t{today};
    for (const Date& d : deadlines) {
        // The list is in ascending order, so the first hit is the nearest one in it. The deadline
        // day itself still counts: on 30 April the result is 0, and the switch to July comes a day
        // later.
        if (sys_days{d} >= t) return (sys_days{d} - t).count();
    }
    return 0;  // not reached: 31 January of the next year always lies ahead
}

// Builds one item per visible, non-scenario company with its review counts and the minutes booked
// in today's month. The date is passed in, so the month does not depend on the clock.
Result<std::vector<DashboardItem>> dashboard_items(storage::Pool& pool, const CompanyFilter& filter,
                                                   const Date& today) {
    // The first seven characters are year and month: 2024-05-17 gives "2024-05", which the minutes
    // query compares with the same part of entry_date.
    const std::string month = format_date(today).substr(0, 7);
    return storage::with_connection<std::vector<DashboardItem>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<DashboardItem>> {
            SQLite::Statement q(db,
                                "SELECT id, name, workflow_status, workflow_status_at, workflow_note FROM companies "
                                "WHERE COALESCE(is_scenario, 0) = 0 AND id <> 'system' ORDER BY name");
            // SUM over no rows is NULL, so COALESCE turns a company without transactions into
            // zeros. The fourth number counts all transactions and can exceed the sum of the other
            // three when other review states occur.
            SQLite::Statement review(db,
                                     "SELECT COALESCE(SUM(CASE WHEN review_status = 'open' THEN 1 ELSE 0 END), 0), "
                                     "COALESCE(SUM(CASE WHEN review_status = 'question' THEN 1 ELSE 0 END), 0), "
                                     "COALESCE(SUM(CASE WHEN review_status = 'approved' THEN 1 ELSE 0 END), 0), "
                                     "COUNT(*) FROM transactions WHERE company_id = ?1");
            SQLite::Statement minutes(db,
                                      "SELECT COALESCE(SUM(minutes), 0) FROM time_entries "
                                      "WHERE company_id = ?1 AND substr(entry_date, 1, 7) = ?2");
            std::vector<DashboardItem> out;
            while (q.executeStep()) {
                DashboardItem item;
                item.id = q.getColumn(0).getString();
                if (!passes(filter, item.id)) continue;
                item.name = q.getColumn(1).getString();
                item.workflow_status = text_or(q.getColumn(2), "active");
                item.workflow_status_at = optional_text(q.getColumn(3));
                item.workflow_note = optional_text(q.getColumn(4));
                review.bind(1, item.id);
                if (review.executeStep()) {
                    item.review = ReviewCounts{review.getColumn(0).getInt64(), review.getColumn(1).getInt64(),
                                               review.getColumn(2).getInt64(), review.getColumn(3).getInt64()};
                }
                // The statement serves the next company too, and SQLite accepts new bindings only
                // after a reset. The same goes for minutes below.
                review.reset();
                minutes.bind(1, item.id);
                minutes.bind(2, month);
                if (minutes.executeStep()) item.minutes_this_month = minutes.getColumn(0).getInt64();
                minutes.reset();
                out.push_back(std::move(item));
            }
            return out;
        });
}

// Deletes a company's rows and returns how many there were, as pairs of label and count.
// Afterwards it removes the company's files, which the transaction cannot undo and which therefore
// come last.
Result<std::vector<std::pair<std::string, std::int64_t>>> purge_company(storage::Pool& pool,
                                                                        const std::string& company_id,
                                                                        const std::optional<std::string>& user_id) {
    // Both internal companies are protected, also when written in another letter case or with
    // spaces around the id.
    if (is_reserved_id(company_id, "system")) return fail(CoreError::validation("error.company.reserved_system"));
    if (is_reserved_id(company_id, "default")) return fail(CoreError::validation("error.company.reserved_default"));
    using Counts = std::vector<std::pair<std::string, std::int64_t>>;
    std::vector<std::string> tables;
    // Keeps the order of kPurgeCountTables, because the counts are later matched to their labels
    // by position.
    for (const auto& [table, label] : kPurgeCountTables) tables.emplace_back(table);
    // What is counted is exactly what is deleted: both, and the audit entry, are one write.
    storage::CompanyFiles files;
    auto purged = storage::with_transaction<Counts>(pool, [&](SQLite::Database& db) -> Result<Counts> {
        // Counting has to come before the deletion, or the counts would be taken from tables
        // already emptied of this company's rows.
        Counts counts = storage::count_company_rows_on(db, company_id, tables);
        // Swaps the table name for its label from the same position in kPurgeCountTables, so
        // counts must come back in the order of the tables passed in.
        for (std::size_t i = 0; i < counts.size(); ++i) counts[i].first = std::string(kPurgeCountTables[i].second);
        files = storage::delete_company_rows_on(db, company_id);
        // Positions 0 and 2 are fixed here: reordering kPurgeCountTables would put other counts
        // behind the words "relations" and "transactions" in the audit text.
        const std::string details = "Purged: " + std::to_string(counts[0].second) + " relations, " +
                                    std::to_string(counts[2].second) + " transactions";
        // Filed under "system" (the company is gone) and naming who purged it.
        if (auto audited = append_audit_entry_on(db, "system", user_id, "purge", "company", company_id, details);
            !audited) {
            return fail(std::move(audited.error()));
        }
        return counts;
    });
    // When the transaction fails, the function leaves before any file is touched, so rows that
    // still exist keep their files.
    if (!purged) return purged;
    // The files go once their rows are gone for good; one that stays is logged by name.
    documents::remove_company_files(files);
    return purged;
}

}  // namespace vorandel::api::companies
