// Saved report layouts of a company: one statement per operation on saved_reports.

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "vorandel/api/auth_admin/secrets.hpp"
#include "vorandel/api/custom_reports/custom_reports.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/binding.hpp"

namespace vorandel::api::custom_reports {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Gives a JSON string for a TEXT cell and JSON null for any other storage type, so a NULL
// description or owner appears as an explicit null and is neither left out nor turned into an
// empty string.
OrderedJson text_or_null(const SQLite::Column& c) {
    if (c.getType() != SQLITE_TEXT) return nullptr;
    return c.getString();
}

// Shared by the list item and the full record: the columns after `config`.
void add_tail(OrderedJson& o, SQLite::Statement& q, int first) {
    // `first` is the index of the visibility column, and the five columns after it must follow in
    // the order read here. The list passes 4 and the full record passes 5, because only the full
    // record selects config_json. Adding a column to either SELECT means moving that offset too.
    o["visibility"] = q.getColumn(first).getString();
    o["owner_user_id"] = text_or_null(q.getColumn(first + 1));
    const auto chart = q.getColumn(first + 2);
    o["chart_type"] = chart.getType() == SQLITE_TEXT ? chart.getString() : std::string("none");
    const auto pinned = q.getColumn(first + 3);
    // The storage type is tested first, so NULL or text counts as not pinned and only a non-zero
    // integer gives true.
    o["pinned_dashboard"] = pinned.getType() == SQLITE_INTEGER && pinned.getInt64() != 0;
    o["created_at"] = q.getColumn(first + 4).getString();
    o["updated_at"] = q.getColumn(first + 5).getString();
}

}  // namespace

// The array is created before the loop, so a company without reports gets {"items":[]} and not
// null. ordered_json keeps keys in insertion order, which makes the order of the assignments the
// order in the output.
Result<std::string> list_saved_reports_json(storage::Pool& pool, const std::string& company) {
    return storage::with_connection<std::string>(pool, [&](SQLite::Database& db) -> Result<std::string> {
        SQLite::Statement q(db,
                            "SELECT id, name, description, report_type, visibility, owner_user_id, chart_type, "
                            "pinned_dashboard, created_at, updated_at FROM saved_reports WHERE company_id = ?1 "
                            "ORDER BY updated_at DESC");
        q.bind(1, company);
        OrderedJson items = OrderedJson::array();
        while (q.executeStep()) {
            OrderedJson o = OrderedJson::object();
            o["id"] = q.getColumn(0).getString();
            o["name"] = q.getColumn(1).getString();
            o["description"] = text_or_null(q.getColumn(2));
            o["report_type"] = q.getColumn(3).getString();
            add_tail(o, q, 4);
            items.push_back(std::move(o));
        }
        OrderedJson body = OrderedJson::object();
        body["items"] = std::move(items);
        return body.dump();
    });
}

// The row is looked up by company and id together, so another company's report gives the same
// NotFound as an id that does not exist.
Result<std::string> get_saved_report_json(storage::Pool& pool, const std::string& company, const std::string& id) {
    return storage::with_connection<std::string>(pool, [&](SQLite::Database& db) -> Result<std::string> {
        SQLite::Statement q(db,
                            "SELECT id, name, description, report_type, config_json, visibility, owner_user_id, "
                            "chart_type, pinned_dashboard, created_at, updated_at FROM saved_reports WHERE "
                            "company_id = ?1 AND id = ?2");
        q.bind(1, company);
        q.bind(2, id);
        if (!q.executeStep()) return fail(CoreError::not_found("SavedReport", id));
        OrderedJson o = OrderedJson::object();
        o["id"] = q.getColumn(0).getString();
        o["name"] = q.getColumn(1).getString();
        o["description"] = text_or_null(q.getColumn(2));
        o["report_type"] = q.getColumn(3).getString();
        const auto cfg = q.getColumn(4);
        // A config cell that is not text is shown as an empty object, while text that is not valid
        // JSON ends up as null two lines below.
        const std::string text = cfg.getType() == SQLITE_TEXT ? cfg.getString() : std::string("{}");
        // The last argument turns parse exceptions off. Bad text then yields a discarded value,
        // which must be replaced before it is put into the record because it is not valid JSON
        // output.
        auto parsed = OrderedJson::parse(text, nullptr, false);
        o["config"] = parsed.is_discarded() ? OrderedJson(nullptr) : std::move(parsed);
        add_tail(o, q, 5);
        return o.dump();
    });
}

// The checks run in the order name, layout, chart type, and the first failure is the one returned.
// All of them come before the transaction, so a refused report never reaches the database. The
// INSERT names neither created_at nor updated_at and leaves both to the table.
Result<std::string> create_saved_report(storage::Pool& pool, const std::string& company, NewSavedReport report) {
    // The trimmed copy is what gets stored: "  Q1  " is saved as "Q1", and a name of spaces alone
    // becomes empty and is refused.
    const std::string name(trim_unicode_space(report.name));
    if (name.empty()) return fail(CoreError::validation("error.report.name_required"));
    // The two validators signal failure in opposite ways. This one returns a message key when
    // something is wrong, while validate_chart_type returns a result that is false on failure and
    // carries the error itself.
    if (auto key = validate_report_config(report.config)) return fail(CoreError::validation(*key));
    if (auto chart = validate_chart_type(report.chart_type); !chart) return std::unexpected(chart.error());
    // The id is made here and not by the database, so it can be bound and then returned without
    // reading the row back.
    const std::string id = "rep_" + auth_admin::random_simple_uuid();
    const std::string config_text = report_config_to_json(report.config);
    return storage::with_transaction<std::string>(pool, [&](SQLite::Database& db) -> Result<std::string> {
        SQLite::Statement q(db,
                            "INSERT INTO saved_reports (id, company_id, name, description, report_type, config_json, "
                            "visibility, owner_user_id, chart_type, pinned_dashboard) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                            "?7, ?8, ?9, ?10)");
        q.bind(1, id);
        q.bind(2, company);
        q.bind(3, name);
        storage::bind_optional(q, 4, report.description);
        q.bind(5, report.report_type);
        q.bind(6, config_text);
        q.bind(7, report.visibility);
        storage::bind_optional(q, 8, report.owner_user_id);
        q.bind(9, report.chart_type);
        // The flag is stored as the integer 1 or 0. add_tail and the dashboard query, which
        // compares with 1, both depend on that form.
        q.bind(10, report.pinned_dashboard ? 1 : 0);
        q.exec();
        return id;
    });
}

// A partial update in one statement: COALESCE keeps the stored value wherever its parameter is
// NULL, so the row need not be read first. updated_at is set on every successful call, so even a
// change with no fields moves the report to the top of the list.
Result<void> update_saved_report(storage::Pool& pool, const std::string& company, const SavedReportChange& change) {
    const std::string now = format_rfc3339(std::chrono::system_clock::now());
    std::optional<std::string> config_text;
    if (change.config) {
        if (auto key = validate_report_config(*change.config)) return fail(CoreError::validation(*key));
        config_text = report_config_to_json(*change.config);
    }
    if (change.chart_type) {
        if (auto chart = validate_chart_type(*change.chart_type); !chart) return std::unexpected(chart.error());
    }
    // Only a name that was sent is checked. A missing name means the stored one stays.
    if (change.name && trim_unicode_space(*change.name).empty()) {
        return fail(CoreError::validation("error.report.name_required"));
    }
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db,
                            "UPDATE saved_reports SET name = COALESCE(?1, name), description = CASE WHEN ?2 = 1 THEN "
                            "?3 ELSE description END, visibility = COALESCE(?4, visibility), config_json = "
                            "COALESCE(?5, config_json), chart_type = COALESCE(?6, chart_type), pinned_dashboard = "
                            "COALESCE(?7, pinned_dashboard), updated_at = ?8 WHERE company_id = ?9 AND id = ?10");
        storage::bind_optional(q, 1, change.name);
        // The description may be cleared, so NULL is a valid new value and COALESCE could not tell
        // "clear" from "leave alone". The flag decides: 1 writes ?3 even when it is NULL, 0 keeps
        // the old text whatever ?3 holds.
        q.bind(2, change.description_given ? 1 : 0);
        storage::bind_optional(q, 3, change.description);
        storage::bind_optional(q, 4, change.visibility);
        storage::bind_optional(q, 5, config_text);
        storage::bind_optional(q, 6, change.chart_type);
        if (change.pinned_dashboard) {
            q.bind(7, *change.pinned_dashboard ? 1 : 0);
        } else {
            // Binding without a value sets NULL, so the stored flag is kept. Binding 0 here would
            // unpin the report.
            q.bind(7);
        }
        q.bind(8, now);
        q.bind(9, company);
        q.bind(10, change.id);
        // exec returns the number of rows matched by the WHERE clause. SQLite counts a row even
        // when its new values equal the old ones, so zero means the report is not there, not that
        // nothing differed.
        if (q.exec() == 0) return fail(CoreError::not_found("SavedReport", change.id));
        return {};
    });
}

// The row count tells a real deletion from a miss, so deleting the same report twice gives
// NotFound the second time.
Result<void> delete_saved_report(storage::Pool& pool, const std::string& company, const std::string& id) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db, "DELETE FROM saved_reports WHERE company_id = ?1 AND id = ?2");
        q.bind(1, company);
        q.bind(2, id);
        if (q.exec() == 0) return fail(CoreError::not_found("SavedReport", id));
        return {};
    });
}

// Reads the stored text inside the connection, then parses it and applies the dates after the
// connection has been given back. The dates change only the returned layout, never the saved row.
Result<ReportConfig> load_saved_report_config(storage::Pool& pool, const std::string& company, const std::string& id,
                                              const std::optional<std::string>& date_from,
                                              const std::optional<std::string>& date_to) {
    auto text = storage::with_connection<std::string>(pool, [&](SQLite::Database& db) -> Result<std::string> {
        SQLite::Statement q(db, "SELECT config_json FROM saved_reports WHERE company_id = ?1 AND id = ?2");
        q.bind(1, company);
        q.bind(2, id);
        if (!q.executeStep()) return fail(CoreError::not_found("SavedReport", id));
        return q.getColumn(0).getString();
    });
    if (!text) return std::unexpected(text.error());
    auto config = parse_report_config(*text);
    if (!config) {
        // A validation message is passed on so the caller sees what is wrong with the layout. Any
        // other kind of error is reduced to "unreadable".
        const auto* v = config.error().get<error_case::Validation>();
        return fail(CoreError::validation("config JSON: " + (v ? v->message : std::string("unreadable"))));
    }
    if (date_from || date_to) {
        // Each bound is replaced on its own. A stored range 2024-01-01 to 2024-12-31 with only
        // date_from 2024-07-01 gives 2024-07-01 to 2024-12-31. With no stored range and only
        // date_to 2024-03-31, the result is 1970-01-01 to 2024-03-31.
        DateRange base = config->filter.date_range.value_or(DateRange{"1970-01-01", "2099-12-31"});
        if (date_from) base.from = *date_from;
        if (date_to) base.to = *date_to;
        config->filter.date_range = base;
    }
    return std::move(*config);
}

}  // namespace vorandel::api::custom_reports

namespace vorandel::api::custom_reports {
namespace {

// Holds copies of the columns a widget needs, so the reports can be evaluated after the statement
// and its connection are gone.
struct WidgetRow {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    std::string chart_type;
    std::string config_json;
};

// The indexes are fixed, so both SELECTs in dashboard_widgets_json must list id, name,
// description, chart_type and config_json in this order. Cells that are not text become an unset
// description, the chart type "none" and the layout "{}".
WidgetRow read_widget_row(SQLite::Statement& q) {
    WidgetRow w;
    w.id = q.getColumn(0).getString();
    w.name = q.getColumn(1).getString();
    if (q.getColumn(2).getType() == SQLITE_TEXT) w.description = q.getColumn(2).getString();
    w.chart_type = q.getColumn(3).getType() == SQLITE_TEXT ? q.getColumn(3).getString() : std::string("none");
    w.config_json = q.getColumn(4).getType() == SQLITE_TEXT ? q.getColumn(4).getString() : std::string("{}");
    return w;
}

// The text a widget shows for a failed run: the message of a refused layout, and only
// "error.storage" for a database failure (its detail is in the log).
std::string widget_error_text(const CoreError& e) {
    if (const auto* v = e.get<error_case::Validation>()) return v->message;
    if (e.is<error_case::NotFound>()) return "error.not_found";
    return "error.storage";
}

// Returns an object even when the layout cannot be decoded or the run fails. Such a widget carries
// "error" in place of "result", so one broken report does not take the other widgets of the
// dashboard with it.
OrderedJson widget_json(storage::Pool& pool, const std::string& company, const WidgetRow& w) {
    OrderedJson o = OrderedJson::object();
    o["id"] = w.id;
    o["name"] = w.name;
    o["description"] = w.description ? OrderedJson(*w.description) : OrderedJson(nullptr);
    o["chart_type"] = w.chart_type;
    auto parsed = json::decode_text<ReportConfig>(w.config_json, json::Source::Stored);
    if (!parsed) {
        o["error"] = "config JSON parse: " + parsed.error().to_string();
        return o;
    }
    auto result = evaluate_custom_report(pool, company, *parsed);
    if (!result) {
        o["error"] = widget_error_text(result.error());
    } else {
        // The result arrives as JSON text. Parsing it again nests it as an object; assigning the
        // text directly would put an escaped string into the widget.
        o["result"] = OrderedJson::parse(report_result_json(*result));
    }
    return o;
}

}  // namespace

// `ids` has three cases. Unset means the pinned reports, latest update first. An empty list skips
// the database and gives {"items":[]}. A filled list gives those reports in the order asked for,
// pinned or not.
Result<std::string> dashboard_widgets_json(storage::Pool& pool, const std::string& company,
                                           const std::optional<std::vector<std::string>>& ids) {
    if (ids && ids->size() > kMaxDashboardIds) {
        return fail(CoreError::validation("error.report.too_many_ids|max=" + std::to_string(kMaxDashboardIds)));
    }
    std::vector<WidgetRow> rows;
    if (!ids || !ids->empty()) {
        auto read = storage::with_connection<std::vector<WidgetRow>>(
            pool, [&](SQLite::Database& db) -> Result<std::vector<WidgetRow>> {
                std::vector<WidgetRow> out;
                if (!ids) {
                    SQLite::Statement q(db,
                                        "SELECT id, name, description, chart_type, config_json FROM saved_reports "
                                        "WHERE company_id = ?1 AND pinned_dashboard = 1 ORDER BY updated_at DESC");
                    q.bind(1, company);
                    while (q.executeStep()) out.push_back(read_widget_row(q));
                    return out;
                }
                SQLite::Statement q(db,
                                    "SELECT id, name, description, chart_type, config_json FROM saved_reports "
                                    "WHERE company_id = ?1 AND id = ?2");
                for (const auto& id : *ids) {
                    // SQLite refuses new bindings on a statement that has been stepped and not
                    // reset, so the reset must come before the two binds on each turn.
                    q.reset();
                    q.bind(1, company);
                    q.bind(2, id);
                    // An id that is unknown or belongs to another company is passed over, so there
                    // can be fewer widgets than ids. An id given twice gives two widgets.
                    if (q.executeStep()) out.push_back(read_widget_row(q));
                }
                return out;
            });
        if (!read) return std::unexpected(read.error());
        rows = std::move(*read);
    }
    // The reports run one after another, outside the connection used to read them.
    OrderedJson items = OrderedJson::array();
    for (const auto& w : rows) items.push_back(widget_json(pool, company, w));
    OrderedJson body = OrderedJson::object();
    body["items"] = std::move(items);
    return body.dump();
}

}  // namespace vorandel::api::custom_reports
