// Stakeholders and their profit shares per fiscal year.

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/api/annual_report/annual_report.hpp"
#include "vorandel/api/annual_report/partners.hpp"
#include "vorandel/api/auth_admin/secrets.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/statement_cache.hpp"
#include "vorandel/storage/binding.hpp"

namespace vorandel::api::annual_report {
namespace {

using storage::bind_optional;

// SQL NULL and empty text stay distinct: NULL becomes nullopt, while an empty string comes back as
// a present, empty value. The null test has to come first, because getString() on a NULL column
// also yields an empty string.
std::optional<std::string> optional_text(const SQLite::Column& c) {
    return c.isNull() ? std::nullopt : std::optional<std::string>(c.getString());
}

// Trimming serves only this test, so a name made of spaces is refused just like an empty one, and
// nothing is changed for the caller.
Result<void> require_name(std::string_view name) {
    if (trim_unicode_space(name).empty()) return fail(CoreError::validation("error.annual_report.name_required"));
    return {};
}

// A decimal sent by the client for a profit share: kept exactly, else refused.
Result<void> share_number(std::string_view text, std::string_view field) {
    // Only the success of the parse counts. The parsed value is dropped, and save_profit_share
    // later stores the client's own text.
    if (Decimal::parse_exact(text)) return {};
    return fail(CoreError::validation(std::string(field) + " '" + std::string(text) + "' is geen geldig getal"));
}

}  // namespace

// Roles are compared exactly, letter case included. The list for the error message grows during
// the same pass, so it holds every known role by the time no match is certain.
Result<void> validate_stakeholder_role(std::string_view role) {
    std::string names;
    for (const auto known : kStakeholderRoles) {
        if (known == role) return {};
        // The separator goes in front of each name but the first, so the list has no trailing
        // comma.
        if (!names.empty()) names += ", ";
        names += known;
    }
    return fail(CoreError::validation("Invalid stakeholder role '" + std::string(role) + "' (must be one of: " + names +
                                      ")"));
}

Result<std::vector<Stakeholder>> list_stakeholders(storage::Pool& pool, const std::string& company_id) {
    using Rows = std::vector<Stakeholder>;
    return storage::with_connection<Rows>(pool, [&](SQLite::Database& db) -> Result<Rows> {
        // The getColumn indexes below follow the order of this SELECT list, so a column added or
        // moved here means renumbering them. Sections with equal sort_order fall back to the name
        // for their order.
        storage::CachedStatement q(db,
                                   "SELECT id, company_id, name, role, share_pct, capital_account_id, "
                                   "current_account_id, interest_rate_pct, sort_order FROM stakeholders "
                                   "WHERE company_id = ?1 ORDER BY sort_order, name");
        q->bind(1, company_id);
        Rows rows;
        while (q->executeStep()) {
            Stakeholder s;
            s.id = q->getColumn(0).getString();
            s.company_id = q->getColumn(1).getString();
            s.name = q->getColumn(2).getString();
            s.role = q->getColumn(3).getString();
            // Percentages travel as text from column to struct, so no floating-point step here can
            // alter their digits.
            s.share_pct = q->getColumn(4).getString();
            s.capital_account_id = optional_text(q->getColumn(5));
            s.current_account_id = optional_text(q->getColumn(6));
            s.interest_rate_pct = optional_text(q->getColumn(7));
            s.sort_order = q->getColumn(8).getInt64();
            rows.push_back(std::move(s));
        }
        return rows;
    });
}

// Checks the values that create_stakeholder will store, defaults included, and returns the first
// failure in the order name, role, share, interest. The defaults here and in the INSERT bindings
// must stay equal, otherwise a value that was never checked could be written. The two account ids
// are not checked here.
Result<void> check_new_stakeholder(const NewStakeholder& fields) {
    if (auto r = require_name(fields.name); !r) return r;
    // An omitted role is tested as "partner", so kStakeholderRoles has to contain that word for
    // such a request to pass. The temporary string made by value_or lives until the call has
    // returned, which is long enough for the string_view parameter.
    if (auto r = validate_stakeholder_role(fields.role.value_or("partner")); !r) return r;
    if (auto r = parse_decimal_field(fields.share_pct.value_or("100.00"), "share_pct"); !r) return r;
    return parse_decimal_field(fields.interest_rate_pct.value_or("0"), "interest_rate_pct");
}

Result<std::string> create_stakeholder(storage::Pool& pool, const std::string& company_id,
                                       const NewStakeholder& fields) {
    // Validation comes before the pool is used, so a refused request opens no transaction.
    if (auto checked = check_new_stakeholder(fields); !checked) return fail(checked.error());
    // The id is made here rather than by the database, so it can be returned after the insert
    // without reading the row back.
    const std::string id = auth_admin::random_uuid();
    auto stored = storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        storage::CachedStatement q(db,
                                   "INSERT INTO stakeholders (id, company_id, name, role, share_pct, "
                                   "capital_account_id, current_account_id, interest_rate_pct, sort_order) "
                                   "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)");
        q->bind(1, id);
        q->bind(2, company_id);
        q->bind(3, fields.name);  // as sent: the trimmed form only decides whether it is blank
        q->bind(4, fields.role.value_or("partner"));
        q->bind(5, fields.share_pct.value_or("100.00"));
        // The account ids get no default, unlike role, share and interest.
        bind_optional(*q, 6, fields.capital_account_id);
        bind_optional(*q, 7, fields.current_account_id);
        // A stakeholder created without an interest rate is stored with "0", not NULL. Readers
        // still treat the column as nullable.
        q->bind(8, fields.interest_rate_pct.value_or("0"));
        q->bind(9, fields.sort_order.value_or(0));
        q->exec();
        return {};
    });
    if (!stored) return fail(stored.error());
    return id;
}

// Reads the stored row, lays the sent fields over it and writes all seven columns back, within one
// transaction. An unset field in the change means "keep what is stored": with only share_pct "40"
// sent, the name, role and the rest are written back as they were read.
Result<void> update_stakeholder(storage::Pool& pool, const std::string& company_id, const std::string& id,
                                const StakeholderChange& change) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        // The change type doubles as the merged row. After the SELECT its name, role, share_pct
        // and sort_order are always set, which is what allows them to be dereferenced without a
        // test in the bindings below.
        StakeholderChange row;
        {
            // The enclosing block ends this statement's lifetime before the UPDATE is prepared.
            storage::CachedStatement q(db,
                                       "SELECT name, role, share_pct, capital_account_id, current_account_id, "
                                       "interest_rate_pct, sort_order FROM stakeholders WHERE id = ?1 "
                                       "AND company_id = ?2");
            q->bind(1, id);
            q->bind(2, company_id);
            // An id that belongs to another company gives the same answer as one that does not
            // exist.
            if (!q->executeStep()) return fail(CoreError::not_found("Stakeholder", id));
            row.name = q->getColumn(0).getString();
            row.role = q->getColumn(1).getString();
            row.share_pct = q->getColumn(2).getString();
            row.capital_account_id = optional_text(q->getColumn(3));
            row.current_account_id = optional_text(q->getColumn(4));
            row.interest_rate_pct = optional_text(q->getColumn(5));
            row.sort_order = q->getColumn(6).getInt64();
        }
        // Sent fields are checked; stored ones are taken as they are.
        if (change.name) row.name = change.name;
        // This runs on the merged name, whether or not one was sent. A row whose stored name is
        // blank therefore accepts no update until the change brings a proper name.
        if (auto r = require_name(*row.name); !r) return r;
        if (change.role) {
            // A role is checked only when sent, so a row holding a role outside the current list
            // can still have its other fields changed.
            if (auto r = validate_stakeholder_role(*change.role); !r) return r;
            row.role = change.role;
        }
        if (change.share_pct) {
            if (auto r = parse_decimal_field(*change.share_pct, "share_pct"); !r) return r;
            row.share_pct = change.share_pct;
        }
        if (change.interest_rate_pct) {
            if (auto r = parse_decimal_field(*change.interest_rate_pct, "interest_rate_pct"); !r) return r;
            row.interest_rate_pct = change.interest_rate_pct;
        }
        // Account ids are taken over without a check in this method; an unset one keeps the stored
        // id.
        if (change.capital_account_id) row.capital_account_id = change.capital_account_id;
        if (change.current_account_id) row.current_account_id = change.current_account_id;
        if (change.sort_order) row.sort_order = change.sort_order;

        storage::CachedStatement q(db,
                                   "UPDATE stakeholders SET name = ?1, role = ?2, share_pct = ?3, "
                                   "capital_account_id = ?4, current_account_id = ?5, interest_rate_pct = ?6, "
                                   "sort_order = ?7 WHERE id = ?8 AND company_id = ?9");
        q->bind(1, *row.name);
        q->bind(2, *row.role);
        q->bind(3, *row.share_pct);
        bind_optional(*q, 4, row.capital_account_id);
        bind_optional(*q, 5, row.current_account_id);
        // A stored NULL rate stays NULL when no rate is sent, whereas create_stakeholder would
        // have written "0".
        bind_optional(*q, 6, row.interest_rate_pct);
        q->bind(7, *row.sort_order);
        q->bind(8, id);
        q->bind(9, company_id);
        // exec() returns the number of rows changed. SQLite counts a matched row even when its new
        // values equal the old ones, so a change that alters nothing is not mistaken for a missing
        // stakeholder.
        if (q->exec() == 0) return fail(CoreError::not_found("Stakeholder", id));
        return {};
    });
}

Result<void> delete_stakeholder(storage::Pool& pool, const std::string& company_id, const std::string& id) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        // Its profit shares go with it through the foreign key's cascade.
        storage::CachedStatement q(db, "DELETE FROM stakeholders WHERE id = ?1 AND company_id = ?2");
        q->bind(1, id);
        q->bind(2, company_id);
        // Deleting the same stakeholder twice reports not_found the second time, as does an id of
        // another company.
        if (q->exec() == 0) return fail(CoreError::not_found("Stakeholder", id));
        return {};
    });
}

// With a year, returns that year's shares by stakeholder. Without one, returns the shares of all
// years, newest year first.
Result<std::vector<ProfitShare>> list_profit_shares(storage::Pool& pool, const std::string& company_id,
                                                    std::optional<std::int32_t> fiscal_year) {
    using Rows = std::vector<ProfitShare>;
    return storage::with_connection<Rows>(pool, [&](SQLite::Database& db) -> Result<Rows> {
        // Both queries select the same columns in the same order, so one reading loop serves them.
        // They differ in parameters: only the first has ?2.
        storage::CachedStatement q(
            db, fiscal_year ? "SELECT id, stakeholder_id, fiscal_year, share_pct, fixed_interest_amount, notes "
                              "FROM partner_profit_shares WHERE company_id = ?1 AND fiscal_year = ?2 "
                              "ORDER BY stakeholder_id"
                            : "SELECT id, stakeholder_id, fiscal_year, share_pct, fixed_interest_amount, notes "
                              "FROM partner_profit_shares WHERE company_id = ?1 "
                              "ORDER BY fiscal_year DESC, stakeholder_id");
        q->bind(1, company_id);
        // This condition must match the choice of query above, since binding an index that the
        // statement lacks is an error in SQLite.
        if (fiscal_year) q->bind(2, *fiscal_year);
        Rows rows;
        while (q->executeStep()) {
            ProfitShare p;
            p.id = q->getColumn(0).getInt64();
            p.stakeholder_id = q->getColumn(1).getString();
            p.fiscal_year = static_cast<std::int32_t>(q->getColumn(2).getInt64());
            p.share_pct = q->getColumn(3).getString();
            p.fixed_interest_amount = q->getColumn(4).getString();
            p.notes = optional_text(q->getColumn(5));
            rows.push_back(std::move(p));
        }
        return rows;
    });
}

// Inserts or overwrites the one share a stakeholder has per company and fiscal year, and returns
// its row id. The id inside `share` is not used: saving "40" and then "50" for the same
// stakeholder and year leaves one row with "50", and both calls return the same id.
Result<std::int64_t> save_profit_share(storage::Pool& pool, const std::string& company_id, const ProfitShare& share) {
    if (trim_unicode_space(share.stakeholder_id).empty()) {
        return fail(CoreError::validation("stakeholder_id is verplicht"));
    }
    // The two amounts are stored as the texts received, so they have to be proven decimals before
    // that.
    if (auto r = share_number(share.share_pct, "share_pct"); !r) return fail(r.error());
    if (auto r = share_number(share.fixed_interest_amount, "fixed_interest_amount"); !r) return fail(r.error());
    return storage::with_transaction<std::int64_t>(pool, [&](SQLite::Database& db) -> Result<std::int64_t> {
        {
            // The foreign key knows every company's stakeholders; a share may only name
            // one of its own company's, so any other id is refused the same way.
            storage::CachedStatement q(db, "SELECT 1 FROM stakeholders WHERE id = ?1 AND company_id = ?2");
            q->bind(1, share.stakeholder_id);
            q->bind(2, company_id);
            if (!q->executeStep()) return fail(CoreError::validation("error.invalid_reference"));
        }
        // The conflict target needs a unique index on exactly these three columns, or SQLite
        // refuses the statement. On a conflict the share, interest and notes are all replaced by
        // this call's values; nothing is merged, unlike in update_stakeholder.
        storage::CachedStatement q(db,
                                   "INSERT INTO partner_profit_shares (company_id, stakeholder_id, fiscal_year, "
                                   "share_pct, fixed_interest_amount, notes, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, "
                                   "?6, datetime('now')) ON CONFLICT(company_id, stakeholder_id, fiscal_year) DO "
                                   "UPDATE SET share_pct = excluded.share_pct, fixed_interest_amount = "
                                   "excluded.fixed_interest_amount, notes = excluded.notes, updated_at = "
                                   "datetime('now') RETURNING id");
        q->bind(1, company_id);
        q->bind(2, share.stakeholder_id);
        q->bind(3, share.fiscal_year);
        q->bind(4, share.share_pct);
        q->bind(5, share.fixed_interest_amount);
        bind_optional(*q, 6, share.notes);
        // RETURNING makes the statement yield a row, so it is run with executeStep(); exec() does
        // not accept results. SQLite finishes the write during this first step, before it hands
        // out the row.
        if (!q->executeStep()) return fail(CoreError::storage("profit share was not stored"));
        // RETURNING gives the id for an insert and an update alike, while the last inserted rowid
        // would not change on the update path.
        return q->getColumn(0).getInt64();
    });
}

// The company is part of the condition, so a row id from another company deletes nothing and ends
// in not_found.
Result<void> delete_profit_share(storage::Pool& pool, const std::string& company_id, std::int64_t id) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        storage::CachedStatement q(db, "DELETE FROM partner_profit_shares WHERE id = ?1 AND company_id = ?2");
        q->bind(1, id);
        q->bind(2, company_id);
        if (q->exec() == 0) return fail(CoreError::not_found("ProfitShare", std::to_string(id)));
        return {};
    });
}

}  // namespace vorandel::api::annual_report
