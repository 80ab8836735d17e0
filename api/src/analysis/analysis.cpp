// Analysis dimensions, values and line tags: the statements behind the analysis routes.

#include "vorandel/api/analysis/analysis.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>

#include "vorandel/api/auth_admin/secrets.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/binding.hpp"

namespace vorandel::api::analysis {
namespace {

// Stores and reads analysis dimensions, their values, and the tags that attach a value to a
// booking line, all in SQLite. Reads run through storage::with_connection and writes through
// storage::with_transaction, and the statements are bound to a company id, so an id of another
// company behaves like an unknown one. Single and batch tagging both go through write_tag, which
// checks that value, dimension and line fit together before it inserts. The tag queries share one
// SELECT and one row reader, whose column positions must stay in step. Updates distinguish a field
// left alone from one set to null.
std::optional<std::string> nullable_text(const SQLite::Column& c) {
    if (c.isNull()) return std::nullopt;
    return c.getString();
}

using storage::bind_optional;

// Fills two neighbouring parameters: the flag at flag_index and the value right after it. The SQL
// reads them as CASE WHEN flag = 1 THEN value ELSE column END, so a present field without a value
// clears the column, while an absent one keeps it. Each pair therefore needs consecutive parameter
// numbers, such as ?3 and ?4.
void bind_tri(SQLite::Statement& q, int flag_index, const TriText& field) {
    q.bind(flag_index, field.present ? 1 : 0);
    bind_optional(q, flag_index + 1, field.present ? field.value : std::nullopt);
}

std::string now_text() { return format_rfc3339(std::chrono::system_clock::now()); }

// Whether the company holds the booking `transaction_id`, and that booking a line `line_nr`.
struct LinePlace {
    bool booking = false;
    bool line = false;
};
// Answers both questions in one query, so write_tag can tell a missing booking from an existing
// booking that lacks the line.
LinePlace line_place(SQLite::Database& db, const std::string& company, std::int64_t transaction_id,
                     std::int64_t line_nr) {
    SQLite::Statement q(db,
                        "SELECT EXISTS (SELECT 1 FROM transactions WHERE company_id = ?1 AND id = ?2), "
                        "EXISTS (SELECT 1 FROM transaction_lines WHERE company_id = ?1 AND transaction_id = ?2 AND "
                        "line_nr = ?3)");
    q.bind(1, company);
    q.bind(2, transaction_id);
    q.bind(3, line_nr);
    // A SELECT of two EXISTS expressions yields exactly one row whatever the tables hold, so the
    // result of the step needs no check.
    q.executeStep();
    return LinePlace{q.getColumn(0).getInt() != 0, q.getColumn(1).getInt() != 0};
}

// Runs the tag statement for one item on the writer's connection. The value must belong
// to the tag's dimension, and the line to the booking: a tag never names a line its
// booking does not hold. A booking or value the company does not have is left to the
// foreign keys.
Result<void> write_tag(SQLite::Database& db, const std::string& company, const Tag& tag) {
    SQLite::Statement owner(db, "SELECT dimension_id FROM analysis_values WHERE company_id = ?1 AND id = ?2");
    owner.bind(1, company);
    owner.bind(2, tag.value_id);
    // When no row is found the value is unknown to this company and the comparison is skipped; the
    // insert below then meets the foreign keys.
    if (owner.executeStep() && owner.getColumn(0).getString() != tag.dimension_id) {
        return fail(CoreError::validation("error.analysis.value.wrong_dimension"));
    }
    const LinePlace place = line_place(db, company, tag.transaction_id, tag.line_nr);
    // Only an existing booking without the line is reported here. For a booking that does not
    // exist both flags are false and the code goes on to the insert.
    if (place.booking && !place.line) {
        // The message carries its parameters after a "|", joined by "&", for example
        // "error.analysis.line_not_found|transaction_id=12&line_nr=3".
        return fail(CoreError::validation("error.analysis.line_not_found|transaction_id=" +
                                          std::to_string(tag.transaction_id) +
                                          "&line_nr=" + std::to_string(tag.line_nr)));
    }
    // OR REPLACE deletes a row that collides on a unique key and inserts the new one, so tagging
    // again overwrites the old tag instead of failing. A column added to this table later must be
    // listed here too, or a replacement resets it to its default.
    SQLite::Statement q(db,
                        "INSERT OR REPLACE INTO transaction_line_analysis (company_id, transaction_id, line_nr, "
                        "dimension_id, value_id) VALUES (?1, ?2, ?3, ?4, ?5)");
    q.bind(1, company);
    q.bind(2, tag.transaction_id);
    q.bind(3, tag.line_nr);
    q.bind(4, tag.dimension_id);
    q.bind(5, tag.value_id);
    q.exec();
    return {};
}

// Shared start of the tag queries. The column order is what read_tags relies on, and the trailing
// space lets callers append "AND ..." or "ORDER BY ...". The joins repeat the company id, so codes
// and names come from the same company as the tag. Neither the dimension's active flag nor the
// value's status is filtered, so tags on archived values still appear.
constexpr const char* kTagSelect =
    "SELECT tla.line_nr, tla.dimension_id, tla.value_id, d.code, d.name, d.icon, v.code, v.name "
    "FROM transaction_line_analysis tla "
    "JOIN analysis_dimensions d ON d.company_id = tla.company_id AND d.id = tla.dimension_id "
    "JOIN analysis_values v ON v.company_id = tla.company_id AND v.id = tla.value_id "
    "WHERE tla.company_id = ?1 AND tla.transaction_id = ?2 ";

// Expects a statement built from kTagSelect with its parameters already bound, and reads columns 0
// to 7 by position. No tags gives an empty vector, not an error.
std::vector<TagRow> read_tags(SQLite::Statement& q) {
    std::vector<TagRow> rows;
    while (q.executeStep()) {
        TagRow r;
        r.line_nr = q.getColumn(0).getInt64();
        r.dimension_id = q.getColumn(1).getString();
        r.value_id = q.getColumn(2).getString();
        r.dimension_code = q.getColumn(3).getString();
        r.dimension_name = q.getColumn(4).getString();
        r.dimension_icon = nullable_text(q.getColumn(5));
        r.value_code = q.getColumn(6).getString();
        r.value_name = q.getColumn(7).getString();
        rows.push_back(std::move(r));
    }
    return rows;
}

}  // namespace

// The prefixes "dim_" here and "av_" below let a reader tell the two kinds of id apart.
std::string new_dimension_id() { return "dim_" + auth_admin::random_simple_uuid(); }
std::string new_value_id() { return "av_" + auth_admin::random_simple_uuid(); }

// Returns inactive dimensions as well, with their flag, so callers filter if they need to. The
// code breaks ties between equal sort_order values, which keeps the order stable.
Result<std::vector<Dimension>> list_dimensions(storage::Pool& pool, const std::string& company) {
    return storage::with_connection<std::vector<Dimension>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<Dimension>> {
            SQLite::Statement q(db,
                                "SELECT id, code, name, description, icon, sort_order, active, created_at, updated_at "
                                "FROM analysis_dimensions WHERE company_id = ?1 ORDER BY sort_order, code");
            q.bind(1, company);
            std::vector<Dimension> out;
            while (q.executeStep()) {
                Dimension d;
                d.id = q.getColumn(0).getString();
                d.code = q.getColumn(1).getString();
                d.name = q.getColumn(2).getString();
                d.description = nullable_text(q.getColumn(3));
                d.icon = nullable_text(q.getColumn(4));
                d.sort_order = q.getColumn(5).getInt64();
                d.active = q.getColumn(6).getInt64() != 0;
                d.created_at = q.getColumn(7).getString();
                d.updated_at = q.getColumn(8).getString();
                out.push_back(std::move(d));
            }
            return out;
        });
}

// Takes the dimension by value so that code and name can be trimmed in place; the trimmed text is
// what gets stored. A name made only of blanks becomes empty and is refused before a transaction
// is opened.
Result<std::string> create_dimension(storage::Pool& pool, const std::string& company, NewDimension dimension) {
    dimension.code = std::string(trim_unicode_space(dimension.code));
    dimension.name = std::string(trim_unicode_space(dimension.name));
    if (dimension.code.empty() || dimension.name.empty()) {
        return fail(CoreError::validation("error.analysis.dimension.code_or_name_empty"));
    }
    const std::string id = new_dimension_id();
    auto written = storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        // created_at and updated_at are not listed, so their initial values are left to the table
        // definition.
        SQLite::Statement q(db,
                            "INSERT INTO analysis_dimensions (id, company_id, code, name, description, icon, "
                            "sort_order, active) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        q.bind(1, id);
        q.bind(2, company);
        q.bind(3, dimension.code);
        q.bind(4, dimension.name);
        bind_optional(q, 5, dimension.description);
        bind_optional(q, 6, dimension.icon);
        q.bind(7, dimension.sort_order);
        q.bind(8, dimension.active ? 1 : 0);
        q.exec();
        return {};
    });
    // The transaction yields no value of its own, so its error is passed on under this function's
    // result type. The id is returned only after the write succeeded.
    if (!written) return std::unexpected(written.error());
    return id;
}

// Changes only the fields the caller supplied, in one statement. Code, name, sort_order and active
// use COALESCE, where null means "keep", so they cannot be set to null this way. Description and
// icon can be cleared, which is why they take a flag and a value through bind_tri.
Result<void> update_dimension(storage::Pool& pool, const std::string& company, const DimensionUpdate& update) {
    const std::string now = now_text();
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(
            db,
            "UPDATE analysis_dimensions SET code = COALESCE(?1, code), name = COALESCE(?2, name), "
            "description = CASE WHEN ?3 = 1 THEN ?4 ELSE description END, "
            "icon = CASE WHEN ?5 = 1 THEN ?6 ELSE icon END, sort_order = COALESCE(?7, sort_order), "
            "active = COALESCE(?8, active), updated_at = ?9 WHERE company_id = ?10 AND id = ?11");
        bind_optional(q, 1, update.code);
        bind_optional(q, 2, update.name);
        bind_tri(q, 3, update.description);
        bind_tri(q, 5, update.icon);
        if (update.sort_order) {
            q.bind(7, *update.sort_order);
        } else {
            // Binding without a value sets the parameter to NULL, so COALESCE falls back to the
            // stored sort_order.
            q.bind(7);
        }
        if (update.active) {
            q.bind(8, *update.active ? 1 : 0);
        } else {
            q.bind(8);
        }
        q.bind(9, now);
        q.bind(10, company);
        q.bind(11, update.id);
        // SQLite counts the rows matched by the WHERE clause, even if the new values equal the old
        // ones. Zero therefore means that this company has no such dimension, not that nothing
        // changed.
        if (q.exec() == 0) return fail(CoreError::not_found("AnalysisDimension", update.id));
        return {};
    });
}

// Does not count dependent values or tags first, as delete_value does for tags; how such rows are
// treated is up to the foreign keys of the schema. An unknown id is reported as not found.
Result<void> delete_dimension(storage::Pool& pool, const std::string& company, const std::string& id) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db, "DELETE FROM analysis_dimensions WHERE company_id = ?1 AND id = ?2");
        q.bind(1, company);
        q.bind(2, id);
        if (q.exec() == 0) return fail(CoreError::not_found("AnalysisDimension", id));
        return {};
    });
}

// A missing and an empty dimension_id both mean values of every dimension. The result is then
// ordered by code across dimensions, not grouped by dimension.
Result<std::vector<Value>> list_values(storage::Pool& pool, const std::string& company,
                                       const std::optional<std::string>& dimension_id, bool include_archived) {
    const bool filtered = dimension_id && !dimension_id->empty();
    return storage::with_connection<std::vector<Value>>(pool, [&](SQLite::Database& db) -> Result<std::vector<Value>> {
        // One fixed statement serves all filter combinations. With ?2 = 0 the dimension test is
        // true for each row and ?3 has no effect; with ?4 = 1 the status test is switched off in
        // the same way. Without include_archived only rows whose status is exactly 'active'
        // remain.
        SQLite::Statement q(db,
                            "SELECT id, dimension_id, code, name, description, parent_id, status, start_date, "
                            "end_date, lead_user_id, budget_amount, created_at, updated_at FROM analysis_values "
                            "WHERE company_id = ?1 AND (?2 = 0 OR dimension_id = ?3) AND (?4 = 1 OR status = "
                            "'active') ORDER BY code");
        q.bind(1, company);
        q.bind(2, filtered ? 1 : 0);
        q.bind(3, filtered ? *dimension_id : std::string());
        q.bind(4, include_archived ? 1 : 0);
        std::vector<Value> out;
        while (q.executeStep()) {
            Value v;
            v.id = q.getColumn(0).getString();
            v.dimension_id = q.getColumn(1).getString();
            v.code = q.getColumn(2).getString();
            v.name = q.getColumn(3).getString();
            v.description = nullable_text(q.getColumn(4));
            v.parent_id = nullable_text(q.getColumn(5));
            v.status = q.getColumn(6).getString();
            v.start_date = nullable_text(q.getColumn(7));
            v.end_date = nullable_text(q.getColumn(8));
            v.lead_user_id = nullable_text(q.getColumn(9));
            // The budget is carried as text here and in the create and update paths, so this code
            // never turns it into a floating-point number.
            v.budget_amount = nullable_text(q.getColumn(10));
            v.created_at = q.getColumn(11).getString();
            v.updated_at = q.getColumn(12).getString();
            out.push_back(std::move(v));
        }
        return out;
    });
}

// Follows the same path as create_dimension: trim, refuse an empty code or name, then insert under
// a fresh id. The dimension id and parent id are passed on without a lookup.
Result<std::string> create_value(storage::Pool& pool, const std::string& company, NewValue value) {
    value.code = std::string(trim_unicode_space(value.code));
    value.name = std::string(trim_unicode_space(value.name));
    if (value.code.empty() || value.name.empty()) {
        return fail(CoreError::validation("error.analysis.value.code_or_name_empty"));
    }
    const std::string id = new_value_id();
    auto written = storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        // Status and both timestamps are left out, so a new value starts with whatever the table
        // defines for them.
        SQLite::Statement q(db,
                            "INSERT INTO analysis_values (id, company_id, dimension_id, code, name, description, "
                            "parent_id, start_date, end_date, lead_user_id, budget_amount) VALUES (?1, ?2, ?3, ?4, "
                            "?5, ?6, ?7, ?8, ?9, ?10, ?11)");
        q.bind(1, id);
        q.bind(2, company);
        q.bind(3, value.dimension_id);
        q.bind(4, value.code);
        q.bind(5, value.name);
        bind_optional(q, 6, value.description);
        bind_optional(q, 7, value.parent_id);
        bind_optional(q, 8, value.start_date);
        bind_optional(q, 9, value.end_date);
        bind_optional(q, 10, value.lead_user_id);
        bind_optional(q, 11, value.budget_amount);
        q.exec();
        return {};
    });
    if (!written) return std::unexpected(written.error());
    return id;
}

// Works like update_dimension. Code, name and status are kept when absent and cannot be cleared,
// while the other six fields can be set to null.
Result<void> update_value(storage::Pool& pool, const std::string& company, const ValueUpdate& update) {
    const std::string now = now_text();
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        // The parameter numbers are tied to the bind calls below. A bind_tri field takes two
        // numbers, for example 8 and 9 for start_date, so adding a field shifts those after it.
        SQLite::Statement q(
            db,
            "UPDATE analysis_values SET code = COALESCE(?1, code), name = COALESCE(?2, name), "
            "description = CASE WHEN ?3 = 1 THEN ?4 ELSE description END, "
            "parent_id = CASE WHEN ?5 = 1 THEN ?6 ELSE parent_id END, status = COALESCE(?7, status), "
            "start_date = CASE WHEN ?8 = 1 THEN ?9 ELSE start_date END, "
            "end_date = CASE WHEN ?10 = 1 THEN ?11 ELSE end_date END, "
            "lead_user_id = CASE WHEN ?12 = 1 THEN ?13 ELSE lead_user_id END, "
            "budget_amount = CASE WHEN ?14 = 1 THEN ?15 ELSE budget_amount END, updated_at = ?16 "
            "WHERE company_id = ?17 AND id = ?18");
        bind_optional(q, 1, update.code);
        bind_optional(q, 2, update.name);
        bind_tri(q, 3, update.description);
        bind_tri(q, 5, update.parent_id);
        bind_optional(q, 7, update.status);
        bind_tri(q, 8, update.start_date);
        bind_tri(q, 10, update.end_date);
        bind_tri(q, 12, update.lead_user_id);
        bind_tri(q, 14, update.budget_amount);
        q.bind(16, now);
        q.bind(17, company);
        q.bind(18, update.id);
        if (q.exec() == 0) return fail(CoreError::not_found("AnalysisValue", update.id));
        return {};
    });
}

Result<void> delete_value(storage::Pool& pool, const std::string& company, const std::string& id) {
    // The count and the delete share one transaction, so no tag can slip in between.
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement count(db,
                                "SELECT COUNT(*) FROM transaction_line_analysis WHERE company_id = ?1 AND value_id = ?2");
        count.bind(1, company);
        count.bind(2, id);
        // COUNT(*) returns a row even when nothing matches, so the step always has a result to
        // read.
        count.executeStep();
        // Refuses the deletion while a single tag still uses the value. An unknown id has a count
        // of zero, passes this test and is reported as not found by the delete below.
        if (count.getColumn(0).getInt64() > 0) return fail(CoreError::validation("error.analysis.value.in_use"));
        SQLite::Statement q(db, "DELETE FROM analysis_values WHERE company_id = ?1 AND id = ?2");
        q.bind(1, company);
        q.bind(2, id);
        if (q.exec() == 0) return fail(CoreError::not_found("AnalysisValue", id));
        return {};
    });
}

// Tags of one line, in the display order of their dimensions. A line that does not exist gives the
// same empty list as a line without tags.
Result<std::vector<TagRow>> line_tags(storage::Pool& pool, const std::string& company, std::int64_t transaction_id,
                                      std::int64_t line_nr) {
    return storage::with_connection<std::vector<TagRow>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<TagRow>> {
            std::string sql(kTagSelect);
            // Adds the third parameter, which kTagSelect itself does not have.
            sql += "AND tla.line_nr = ?3 ORDER BY d.sort_order, d.code";
            SQLite::Statement q(db, sql);
            q.bind(1, company);
            q.bind(2, transaction_id);
            q.bind(3, line_nr);
            return read_tags(q);
        });
}

Result<std::vector<TagRow>> transaction_tags(storage::Pool& pool, const std::string& company,
                                             std::int64_t transaction_id) {
    return storage::with_connection<std::vector<TagRow>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<TagRow>> {
            std::string sql(kTagSelect);
            // Ordering by line first keeps the tags of one line together, so callers can group
            // them in a single pass.
            sql += "ORDER BY tla.line_nr, d.sort_order, d.code";
            SQLite::Statement q(db, sql);
            q.bind(1, company);
            q.bind(2, transaction_id);
            return read_tags(q);
        });
}

// Runs the checks and the insert of write_tag in one transaction, so they see the same state of
// the tables.
Result<void> tag_line(storage::Pool& pool, const std::string& company, const Tag& tag) {
    return storage::with_transaction<void>(pool,
                                           [&](SQLite::Database& db) { return write_tag(db, company, tag); });
}

// Removes the tag by dimension, so the caller need not know which value was set.
Result<void> untag_line(storage::Pool& pool, const std::string& company, std::int64_t transaction_id,
                        std::int64_t line_nr, const std::string& dimension_id) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db,
                            "DELETE FROM transaction_line_analysis WHERE company_id = ?1 AND transaction_id = ?2 AND "
                            "line_nr = ?3 AND dimension_id = ?4");
        q.bind(1, company);
        q.bind(2, transaction_id);
        q.bind(3, line_nr);
        q.bind(4, dimension_id);
        // The number of deleted rows is ignored on purpose of the result: removing a tag that is
        // not there succeeds, and repeating the call does no harm.
        q.exec();
        return {};
    });
}

// Writes a batch in one transaction, in the order given. If two entries collide on the table's
// unique key, the later one wins because of the replace in write_tag.
Result<void> tag_lines(storage::Pool& pool, const std::string& company, const std::vector<Tag>& tags) {
    // An empty batch succeeds without opening a transaction.
    if (tags.empty()) return {};
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        for (const auto& tag : tags) {
            // The first failing tag ends the loop, and its error is handed to with_transaction;
            // later tags are not looked at.
            if (auto written = write_tag(db, company, tag); !written) return written;
        }
        return {};
    });
}

// Counts the distinct bookings and the tag rows that use a value. With the value on two lines of
// booking 7 and one line of booking 9, the result is 2 and 3. An unused or unknown value gives 0
// and 0, not an error.
Result<Usage> value_usage(storage::Pool& pool, const std::string& company, const std::string& value_id) {
    return storage::with_connection<Usage>(pool, [&](SQLite::Database& db) -> Result<Usage> {
        SQLite::Statement q(db,
                            "SELECT COUNT(DISTINCT transaction_id), COUNT(*) FROM transaction_line_analysis "
                            "WHERE company_id = ?1 AND value_id = ?2");
        q.bind(1, company);
        q.bind(2, value_id);
        q.executeStep();
        // Usage is filled by position, so the order of the two counts in the SELECT must match the
        // order of its fields.
        return Usage{q.getColumn(0).getInt64(), q.getColumn(1).getInt64()};
    });
}

}  // namespace vorandel::api::analysis
