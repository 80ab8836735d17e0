// The bulk edit: request reading, selection, preview and the apply of its four actions.

#include "vorandel/api/bulk_edit/bulk_edit.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "vorandel/api/currency/items.hpp"
#include "vorandel/api/error_response.hpp"
#include "vorandel/api/journal/booking_gate.hpp"
#include "vorandel/api/journal/exchange_results.hpp"
#include "vorandel/api/margin/margin.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/binding.hpp"
#include "vorandel/storage/booking_dependents.hpp"
#include "vorandel/storage/first_admin_store.hpp"
#include "vorandel/storage/sqlite_journal_store.hpp"
#include "vorandel/storage/transaction_maintenance_store.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t kPreviewSampleLimit = 50;
// The refusals a preview lists (it counts them all).
constexpr std::int64_t kPreviewRefusalLimit = 50;

const std::vector<std::string_view> kActionNames = {"move_account", "change_vat_code", "add_attachment",
                                                    "recompute_margin"};

// Document types a bulk attachment may have: documents and images that are shown as
// they are, never active content (HTML, SVG, scripts).
const std::set<std::string, std::less<>> kAttachmentTypes = {
    "application/pdf",
    "application/octet-stream",
    "application/xml",
    "text/xml",
    "text/plain",
    "text/csv",
    "application/zip",
    "application/msword",
    "application/vnd.ms-excel",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.oasis.opendocument.text",
    "application/vnd.oasis.opendocument.spreadsheet",
    "message/rfc822",
    "image/png",
    "image/jpeg",
    "image/gif",
    "image/webp",
    "image/tiff",
    "image/bmp",
    "image/heic",
    "image/heif",
};

std::string describe_json_kind(const nlohmann::json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "boolean `" + json_text(v) + "`";
    if (v.is_number_integer()) return "integer `" + json_text(v) + "`";
    if (v.is_number()) return "floating point `" + json_text(v) + "`";
    if (v.is_string()) return "string " + json_text(v);
    if (v.is_array()) return "sequence";
    return "map";
}

// The internally tagged action: {"type": <name>, ...fields of that case}.
json::Status decode_action(json::Reader& r, BulkAction& out) {
    if (r.peek() != json::Reader::Kind::Object) return std::unexpected(r.invalid_type("internally tagged enum BulkAction"));
    std::vector<std::pair<std::string, nlohmann::json>> fields;
    auto read = r.read_object([&](std::string_view key) -> json::Status {
        for (const auto& [k, v] : fields) {
            if (k == key) return std::unexpected(r.key_error("duplicate field `" + std::string(key) + "`"));
        }
        nlohmann::json value;
        if (auto s = json::decode_value(r, value); !s) return s;
        fields.emplace_back(std::string(key), std::move(value));
        return {};
    });
    if (!read) return read;

    const auto find = [&](std::string_view name) -> const nlohmann::json* {
        for (const auto& [k, v] : fields) {
            if (k == name) return &v;
        }
        return nullptr;
    };
    const auto* type = find("type");
    if (type == nullptr) return std::unexpected(r.data_error("missing field `type`"));
    if (!type->is_string()) {
        return std::unexpected(r.data_error("invalid type: " + describe_json_kind(*type) + ", expected variant identifier"));
    }
    const std::string name = type->get<std::string>();
    const auto text = [&](std::string_view field, std::string& target) -> json::Status {
        const auto* v = find(field);
        if (v == nullptr) return std::unexpected(r.data_error("missing field `" + std::string(field) + "`"));
        if (!v->is_string()) {
            return std::unexpected(r.data_error("invalid type: " + describe_json_kind(*v) + ", expected a string"));
        }
        target = v->get<std::string>();
        return {};
    };
    if (name == "move_account") {
        MoveAccount a;
        if (auto s = text("new_account_id", a.new_account_id); !s) return s;
        out = std::move(a);
    } else if (name == "change_vat_code") {
        ChangeVatCode a;
        if (auto s = text("from_vat_code_id", a.from_vat_code_id); !s) return s;
        if (auto s = text("to_vat_code_id", a.to_vat_code_id); !s) return s;
        out = std::move(a);
    } else if (name == "add_attachment") {
        AddAttachment a;
        if (auto s = text("filename", a.filename); !s) return s;
        if (auto s = text("mime_type", a.mime_type); !s) return s;
        if (auto s = text("data_base64", a.data_base64); !s) return s;
        out = std::move(a);
    } else if (name == "recompute_margin") {
        out = RecomputeMargin{};
    } else {
        return std::unexpected(r.data_error(json::unknown_variant_message(name, kActionNames)));
    }
    return {};
}

void bind_all(SQLite::Statement& q, const std::vector<std::string>& binds) {
    for (std::size_t i = 0; i < binds.size(); ++i) q.bind(static_cast<int>(i + 1), binds[i]);
}

// A count column: NULL or anything that is not a whole number counts as 0.
std::int64_t count_column(const SQLite::Column& c) {
    return c.getType() == SQLITE_INTEGER ? c.getInt64() : 0;
}

Json bulk_filter_json(const BulkFilter& f) {
    const auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json o = Json::object();
    o["account_id"] = opt(f.account_id);
    o["journal_id"] = opt(f.journal_id);
    o["date_from"] = opt(f.date_from);
    o["date_to"] = opt(f.date_to);
    o["fiscal_year"] = f.fiscal_year ? Json(*f.fiscal_year) : Json(nullptr);
    o["relation_id"] = opt(f.relation_id);
    o["period_from"] = f.period_from ? Json(*f.period_from) : Json(nullptr);
    o["period_to"] = f.period_to ? Json(*f.period_to) : Json(nullptr);
    return o;
}

// ---- actions, each on the connection of the write transaction they run in ----

// Moves the lines `where` selects (SET `set`), counting the lines it changed per booking,
// and noting the receivable and payable items the lines named before and name after the
// move, whose exchange results are judged afresh once the move stands.
void run_line_update(SQLite::Database& db, const std::string& set, const std::vector<std::string>& set_binds,
                     const std::string& where, const std::vector<std::string>& where_binds,
                     std::map<std::int64_t, std::int64_t>& lines_of, journal::WriteCause& items_of) {
    // Each item the lines leave or join, with the booking whose lines moved.
    const auto add_item = [&](const SQLite::Statement& q, int first) {
        if (auto item = currency::item_named(q.getColumn(first + 1).getString(),
                                             storage::optional_text(q.getColumn(first + 2)),
                                             storage::optional_text(q.getColumn(first + 3)))) {
            items_of.booking_of_item.emplace(std::move(*item), q.getColumn(first).getInt64());
        }
    };
    {
        SQLite::Statement before(db, "SELECT transaction_id, account_id, relation_id, invoice_ref FROM transaction_lines "
                                     "WHERE " + where + " AND invoice_ref IS NOT NULL AND invoice_ref <> ''");
        bind_all(before, where_binds);
        while (before.executeStep()) add_item(before, 0);
    }
    std::vector<std::string> binds = set_binds;
    binds.insert(binds.end(), where_binds.begin(), where_binds.end());
    SQLite::Statement q(db, "UPDATE transaction_lines SET " + set + " WHERE " + where +
                                " RETURNING transaction_id, account_id, relation_id, invoice_ref");
    bind_all(q, binds);
    while (q.executeStep()) {
        ++lines_of[q.getColumn(0).getInt64()];
        add_item(q, 0);
    }
}

// The items a bulk change moved lines of, judged afresh.
Result<void> judge_moved_items(SQLite::Database& db, const std::string& company_id, const journal::WriteCause& cause) {
    std::set<currency::ItemKey> items;
    for (const auto& [item, booking] : cause.booking_of_item) items.insert(item);
    return journal::judge_exchange_results_in(db, company_id, items, cause);
}

// The lines a change of VAT code moves, as (old account, new account): the from-code's
// payable account to the to-code's, then its reclaimable account to the to-code's. A pair
// that lacks either account moves nothing; an old account already moved by the payable
// pair is not moved again. The preview and the apply both take their lines from here.
Result<std::vector<std::pair<std::string, std::string>>> vat_account_moves(SQLite::Database& db,
                                                                         const std::string& company_id,
                                                                         const ChangeVatCode& action) {
    auto from = load_vat_code_accounts(db, company_id, action.from_vat_code_id);
    if (!from) return fail(from.error());
    auto to = load_vat_code_accounts(db, company_id, action.to_vat_code_id);
    if (!to) return fail(to.error());
    std::vector<std::pair<std::string, std::string>> moves;
    for (const auto& [old_account, new_account] : {std::pair{from->first, to->first}, std::pair{from->second, to->second}}) {
        if (!old_account || !new_account) continue;
        if (std::ranges::any_of(moves, [&](const auto& m) { return m.first == *old_account; })) continue;
        moves.emplace_back(*old_account, *new_account);
    }
    return moves;
}

std::vector<std::string> old_accounts(const std::vector<std::pair<std::string, std::string>>& moves) {
    std::vector<std::string> out;
    out.reserve(moves.size());
    for (const auto& m : moves) out.push_back(m.first);
    return out;
}

// " AND <column> IN (?, ...)" with the accounts bound; the caller keeps the list non-empty.
void push_account_condition(std::string& sql, std::vector<std::string>& binds, const char* column,
                            const std::vector<std::string>& accounts) {
    sql += std::string(" AND ") + column + " IN (";
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        sql += i == 0 ? "?" : ", ?";
        binds.push_back(accounts[i]);
    }
    sql += ")";
}

Result<BulkOutcome> apply_add_attachment(SQLite::Database& db, const std::string& company_id, const BulkFilter& filter,
                                         const AddAttachment& action, const std::vector<unsigned char>& bytes,
                                         const std::optional<std::string>& user_id) {
    std::string sql =
        "SELECT DISTINCT t.id FROM transactions t JOIN transaction_lines tl ON tl.company_id = t.company_id AND "
        "tl.transaction_id = t.id WHERE t.company_id = ?";
    std::vector<std::string> binds = {company_id};
    push_bulk_filter_conditions(sql, binds, filter);
    if (filter.account_id) {
        sql += " AND tl.account_id = ?";
        binds.push_back(*filter.account_id);
    }
    std::vector<std::int64_t> ids;
    {
        SQLite::Statement q(db, sql);
        bind_all(q, binds);
        while (q.executeStep()) ids.push_back(q.getColumn(0).getInt64());
    }
    BulkOutcome outcome;
    if (ids.empty()) {
        outcome.status = "no_match";
        return outcome;
    }
    const std::string uploaded_at = format_sql_timestamp(std::chrono::system_clock::now());
    SQLite::Statement insert(db,
                             "INSERT INTO documents (id, company_id, transaction_id, filename, mime_type, size_bytes, "
                             "data, uploaded_at, uploaded_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    for (const std::int64_t id : ids) {
        insert.reset();
        insert.bind(1, "doc-" + storage::new_uuid_v4());
        insert.bind(2, company_id);
        insert.bind(3, id);
        insert.bind(4, action.filename);
        insert.bind(5, action.mime_type);
        insert.bind(6, static_cast<std::int64_t>(bytes.size()));
        insert.bind(7, bytes.data(), static_cast<int>(bytes.size()));
        insert.bind(8, uploaded_at);
        if (user_id) {
            insert.bind(9, *user_id);
        } else {
            insert.bind(9);
        }
        insert.exec();
    }
    const auto n = static_cast<std::int64_t>(ids.size());
    outcome.affected_transactions = n;
    outcome.affected_lines = n;
    outcome.note = "Bijlage '" + action.filename + "' gekoppeld aan " + std::to_string(n) + " boekingen";
    return outcome;
}

// A signed whole number as strftime gives it ("2024", "03"); nullopt otherwise.
std::optional<std::int32_t> read_int32(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
        if (value > 2147483648LL) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > 2147483647LL) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// The filter's dates as conditions on one date column of margin_goods (alias g), with
// their binds: the dates bound the day, the fiscal year the calendar year.
std::string margin_date_conditions(const char* column, const BulkFilter& filter, std::vector<std::string>& binds) {
    const std::string c = std::string("g.") + column;
    std::string sql;
    if (filter.date_from) {
        sql += " AND " + c + " >= ?";
        binds.push_back(*filter.date_from);
    }
    if (filter.date_to) {
        sql += " AND " + c + " <= ?";
        binds.push_back(*filter.date_to);
    }
    if (filter.fiscal_year) {
        sql += " AND strftime('%Y', " + c + ") = ?";
        binds.push_back(margin_year_text(*filter.fiscal_year));
    }
    return sql;
}

// The months in which a good of the company was bought or sold, within the filter's dates.
Result<std::vector<std::pair<std::int32_t, std::int32_t>>> margin_months(SQLite::Database& db,
                                                                        const std::string& company_id,
                                                                        const BulkFilter& filter) {
    std::vector<std::string> binds = {company_id};
    std::string sql =
        "SELECT DISTINCT strftime('%Y', g.sale_date) AS y, strftime('%m', g.sale_date) AS m FROM margin_goods g "
        "WHERE g.company_id = ? AND g.sale_date IS NOT NULL" +
        margin_date_conditions("sale_date", filter, binds);
    binds.push_back(company_id);
    sql +=
        " UNION SELECT DISTINCT strftime('%Y', g.purchase_date), strftime('%m', g.purchase_date) FROM margin_goods g "
        "WHERE g.company_id = ?" +
        margin_date_conditions("purchase_date", filter, binds);
    // The months of sales reversed since, and of the stornos of sales and purchases.
    binds.push_back(company_id);
    sql +=
        " UNION SELECT DISTINCT strftime('%Y', g.sale_date), strftime('%m', g.sale_date) FROM margin_reversed_sales g "
        "WHERE g.company_id = ?" +
        margin_date_conditions("sale_date", filter, binds);
    binds.push_back(company_id);
    binds.push_back(company_id);
    binds.push_back(company_id);
    sql +=
        " UNION SELECT DISTINCT strftime('%Y', g.date), strftime('%m', g.date) FROM transactions g WHERE g.company_id = ? "
        "AND g.reverses_id IN (SELECT sale_transaction_id FROM margin_reversed_sales WHERE company_id = ? UNION ALL "
        "SELECT purchase_transaction_id FROM margin_goods WHERE company_id = ? AND purchase_transaction_id IS NOT NULL)" +
        margin_date_conditions("date", filter, binds);

    SQLite::Statement q(db, sql);
    bind_all(q, binds);
    std::set<std::pair<std::int32_t, std::int32_t>> months;
    while (q.executeStep()) {
        const SQLite::Column y = q.getColumn(0);
        const SQLite::Column m = q.getColumn(1);
        const auto year = read_int32(y.isNull() ? std::string() : y.getString());
        const auto month = read_int32(m.isNull() ? std::string() : m.getString());
        if (year && month) months.emplace(*year, *month);
    }
    return std::vector<std::pair<std::int32_t, std::int32_t>>(months.begin(), months.end());
}

Result<BulkOutcome> apply_recompute_margin(SQLite::Database& db, const std::string& company_id,
                                           const BulkFilter& filter) {
    auto months = margin_months(db, company_id, filter);
    if (!months) return fail(months.error());
    // Every month is computed before any is written: a price that cannot be read fails
    // the whole recompute and no month is overwritten.
    std::vector<margin::PeriodTotalRow> rows;
    for (const auto& [y, m] : *months) {
        if (m < 1 || m > 12) continue;
        auto row = margin::compute_margin_period_totals_in(db, company_id, y, m);
        if (!row) return fail(row.error());
        rows.push_back(*row);
    }
    for (const auto& row : rows) margin::store_margin_period_totals_in(db, company_id, row);
    BulkOutcome outcome;
    outcome.affected_lines = static_cast<std::int64_t>(months->size());
    outcome.note = std::to_string(months->size()) + " margin-periode(s) herberekend";
    return outcome;
}

// The goods whose purchase or sale the filter's dates select, each date taken as a whole:
// the goods whose months the apply recomputes.
Result<std::int64_t> count_margin_goods(SQLite::Database& db, const std::string& company_id, const BulkFilter& filter) {
    std::vector<std::string> binds = {company_id};
    std::string sql = "SELECT COUNT(*) FROM margin_goods g WHERE g.company_id = ? AND ((strftime('%m', g.sale_date) "
                      "IS NOT NULL" +
                      margin_date_conditions("sale_date", filter, binds) +
                      ") OR (strftime('%m', g.purchase_date) IS NOT NULL" +
                      margin_date_conditions("purchase_date", filter, binds) + "))";
    SQLite::Statement q(db, sql);
    bind_all(q, binds);
    q.executeStep();
    return count_column(q.getColumn(0));
}

Json sample_row_json(const BulkSampleRow& row) {
    Json o = Json::object();
    o["transaction_id"] = row.tx_id;
    o["date"] = row.date;
    o["journal_id"] = row.journal_id;
    o["description"] = row.description;
    o["line_account_id"] = row.account_id;
    o["line_amount"] = row.amount;
    o["debit_credit"] = row.debit_credit;
    o["fiscal_year"] = row.fiscal_year;
    o["period_number"] = row.period_number;
    o["period_closed"] = row.period_closed;
    return o;
}

Json warnings_of(const BulkAction& action) {
    Json w = Json::array();
    if (std::holds_alternative<MoveAccount>(action)) w.push_back("warning.bulk_edit.move_account_balance_shift");
    if (std::holds_alternative<ChangeVatCode>(action)) w.push_back("warning.bulk_edit.vat_no_rate_change");
    if (std::holds_alternative<AddAttachment>(action)) w.push_back("warning.bulk_edit.attachment_per_transaction");
    return w;
}

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name.size() > 255 || !is_valid_utf8(name)) return false;
    if (trim_unicode_space(name).empty() || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7F || ch == '/' || ch == '\\';
    });
}

}  // namespace

json::Status decode_record(json::Reader& r, BulkFilter& out) {
    return json::RecordDecoder(r, "BulkFilter")
        .optional("account_id", out.account_id)
        .optional("journal_id", out.journal_id)
        .optional("date_from", out.date_from)
        .optional("date_to", out.date_to)
        .optional("fiscal_year", out.fiscal_year)
        .optional("relation_id", out.relation_id)
        .optional("period_from", out.period_from)
        .optional("period_to", out.period_to)
        .run();
}

json::Status decode_record(json::Reader& r, BulkRequest& out) {
    return json::RecordDecoder(r, "BulkRequest")
        .optional("company_id", out.company_id)
        .with_default("filter", out.filter, BulkFilter{})
        .custom("action", json::RecordDecoder::Rule::Required,
                [&out](json::Reader& reader) { return decode_action(reader, out.action); })
        .run();
}

void push_bulk_filter_conditions(std::string& sql, std::vector<std::string>& binds, const BulkFilter& filter) {
    if (filter.journal_id) {
        sql += " AND t.journal_id = ?";
        binds.push_back(*filter.journal_id);
    }
    if (filter.date_from) {
        sql += " AND t.date >= ?";
        binds.push_back(*filter.date_from);
    }
    if (filter.date_to) {
        sql += " AND t.date <= ?";
        binds.push_back(*filter.date_to);
    }
    if (filter.fiscal_year) {
        sql += " AND t.fiscal_year = ?";
        binds.push_back(std::to_string(*filter.fiscal_year));
    }
    if (filter.period_from) {
        sql += " AND t.period_number >= ?";
        binds.push_back(std::to_string(*filter.period_from));
    }
    if (filter.period_to) {
        sql += " AND t.period_number <= ?";
        binds.push_back(std::to_string(*filter.period_to));
    }
    if (filter.relation_id) {
        // By the booking's own lines (the lines' key), not by all the relation's lines
        // for every booking of the company.
        sql +=
            " AND EXISTS (SELECT 1 FROM transaction_lines tl2 INDEXED BY sqlite_autoindex_transaction_lines_1 "
            "WHERE tl2.company_id = t.company_id AND "
            "tl2.transaction_id = t.id AND tl2.relation_id = ?)";
        binds.push_back(*filter.relation_id);
    }
}

namespace {

// The selected lines with their bookings and periods, ?1 the company; the selection's
// conditions follow.
constexpr const char* kSelectedLines =
    " FROM transactions t JOIN transaction_lines tl ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
    "LEFT JOIN fiscal_periods p ON p.company_id = t.company_id AND p.fiscal_year = t.fiscal_year AND "
    "p.period_number = t.period_number WHERE t.company_id = ?";

// The conditions after kSelectedLines of the filter, with the lines narrowed to `accounts`
// when given instead of to the filter's account; the binds start with the company.
std::string selection_conditions(const std::string& company_id, const BulkFilter& filter,
                                 const std::optional<std::vector<std::string>>& accounts,
                                 std::vector<std::string>& binds) {
    std::string conditions;
    binds = {company_id};
    push_bulk_filter_conditions(conditions, binds, filter);
    if (accounts) push_account_condition(conditions, binds, "tl.account_id", *accounts);
    return conditions;
}

// The selection of query_bulk_selection, with the lines narrowed to `accounts` when
// given (none selects nothing) instead of to the filter's account.
Result<BulkSelection> select_lines(SQLite::Database& db, const std::string& company_id, const BulkFilter& filter,
                                   const std::optional<std::vector<std::string>>& accounts,
                                   std::int64_t sample_limit) {
    BulkSelection out;
    if (accounts && accounts->empty()) return out;
    std::vector<std::string> binds;
    const std::string conditions = selection_conditions(company_id, filter, accounts, binds);

    {
        SQLite::Statement q(db, std::string("SELECT t.id AS tx_id, t.date, t.journal_id, t.description, tl.account_id, "
                                            "tl.amount, tl.debit_credit, t.fiscal_year, t.period_number, "
                                            "COALESCE(p.status, 'Open') AS period_status") +
                                    kSelectedLines + conditions + " ORDER BY t.date DESC, t.id DESC, tl.line_nr LIMIT " +
                                    std::to_string(std::max<std::int64_t>(sample_limit, 0)));
        bind_all(q, binds);
        while (q.executeStep()) {
            BulkSampleRow row;
            row.tx_id = q.getColumn("tx_id").getInt64();
            row.date = q.getColumn("date").getString();
            row.journal_id = q.getColumn("journal_id").getString();
            row.description = q.getColumn("description").getString();
            row.account_id = q.getColumn("account_id").getString();
            row.amount = q.getColumn("amount").getString();
            row.debit_credit = q.getColumn("debit_credit").getString();
            row.fiscal_year = q.getColumn("fiscal_year").getInt();
            row.period_number = q.getColumn("period_number").getInt();
            row.period_closed = q.getColumn("period_status").getString() == "Closed";
            out.sample.push_back(std::move(row));
        }
    }
    SQLite::Statement q(db,
                        std::string("SELECT COUNT(DISTINCT t.id) AS tx_count, COUNT(*) AS line_count, SUM(CASE WHEN "
                                    "COALESCE(p.status, 'Open') = 'Closed' THEN 1 ELSE 0 END) AS closed_count") +
                            kSelectedLines + conditions);
    bind_all(q, binds);
    if (q.executeStep()) {
        out.tx_count = count_column(q.getColumn("tx_count"));
        out.line_count = count_column(q.getColumn("line_count"));
        out.closed_count = count_column(q.getColumn("closed_count"));
    }
    return out;
}

// ---- the changes of lines (move_account, change_vat_code): one judgement for the
// preview and the apply ----
//
// The preview runs the very change the apply makes, inside a write that it then takes
// back whole, so the two judge the same bookings with the same checks and cannot disagree:
// the judges of what rests on a booking write as they judge (a staged line given back, a
// mark kept), and a question to each that wrote nothing would be a second judgement beside
// the first, bound to drift from it.

// A refusal of a change of lines: of one booking it touched, or of the request itself.
struct Refusal {
    std::optional<std::int64_t> booking;
    CoreError error;
};

// What a change of lines touched and how the books judged it.
struct JudgedChange {
    BulkOutcome outcome;
    std::map<std::int64_t, std::int64_t> lines_of;  // the lines it changed, per booking
    std::set<std::int64_t> closed;                  // the bookings among them in closed books
    std::vector<Refusal> refusals;                  // in the order met; the apply answers the first
    // The lines the change selects: the filter's account, or for a change of VAT code the
    // old accounts of its pairs; none selects every line of the selected bookings.
    std::optional<std::vector<std::string>> accounts;
};

// The books refusing a change (answered to the office), as against a failure of the store.
bool is_refusal(const CoreError& e) { return !e.is<error_case::Storage>() && !e.is<error_case::Internal>(); }

// A stored booking whose lines a bulk change moved, judged as every road that changes a
// booking judges it: it lies in open books; it takes no part in a reversal (only a new
// booking changes a reversed booking or a storno: moving the lines of one of the two would
// leave the storno cancelling another booking than the one that stands); and what rests on
// it follows its moved lines, or refuses the change.
Result<void> judge_changed_booking(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    if (auto open = journal::ensure_stored_booking_open(db, company_id, id); !open) return open;
    if (auto unlinked = storage::ensure_not_reversed_in(db, company_id, id); !unlinked) return unlinked;
    return storage::follow_booking_in(db, company_id, id, storage::BookingFate::Changed);
}

// Every booking the change touched judged, in the order of their numbers, each in a
// savepoint of its own, so that what a refused booking's records wrote before its refusal
// is taken back before the next is judged; then, when nothing refused the change, the items
// whose lines moved.
Result<void> judge_change(SQLite::Database& db, const std::string& company_id, JudgedChange& change,
                          const journal::WriteCause& moved) {
    for (const auto& [id, lines] : change.lines_of) {
        db.exec("SAVEPOINT bulk_edit_booking");
        auto judged = judge_changed_booking(db, company_id, id);
        if (!judged) db.exec("ROLLBACK TO bulk_edit_booking");
        db.exec("RELEASE bulk_edit_booking");
        if (judged) continue;
        if (!is_refusal(judged.error())) return judged;
        if (const auto* closed = judged.error().get<error_case::PeriodClosed>()) {
            change.closed.insert(id);
            change.refusals.push_back(
                {id, CoreError::validation("error.bulk_edit.closed_periods_blocked|id=" + std::to_string(id) +
                                           "&fiscal_year=" + std::to_string(closed->year) +
                                           "&period=" + std::to_string(closed->period))});
        } else {
            change.refusals.push_back({id, judged.error()});
        }
    }
    if (!change.refusals.empty()) return {};
    if (auto judged = judge_moved_items(db, company_id, moved); !judged) {
        if (!is_refusal(judged.error())) return judged;
        change.refusals.push_back({std::nullopt, judged.error()});
    }
    return {};
}

// Runs the change's UPDATE and judges it in a savepoint: the change stands when nothing
// refused it and is taken back otherwise, so that a refusal meets the selection as it was.
Result<void> change_and_judge(SQLite::Database& db, const std::string& company_id, JudgedChange& change,
                              const std::string& set, const std::vector<std::string>& set_binds,
                              const std::string& where, const std::vector<std::string>& where_binds,
                              journal::WriteCause& moved) {
    db.exec("SAVEPOINT bulk_edit_change");
    Result<void> judged = [&]() -> Result<void> {
        run_line_update(db, set, set_binds, where, where_binds, change.lines_of, moved);
        return judge_change(db, company_id, change, moved);
    }();
    if (!judged || !change.refusals.empty()) db.exec("ROLLBACK TO bulk_edit_change");
    db.exec("RELEASE bulk_edit_change");
    if (!judged) return judged;
    change.outcome.affected_transactions = static_cast<std::int64_t>(change.lines_of.size());
    for (const auto& [id, lines] : change.lines_of) change.outcome.affected_lines += lines;
    return {};
}

// move_account: every selected line to the new account (the filter's account alone when it
// names one). A target the company does not have refuses the request.
Result<JudgedChange> change_move_account(SQLite::Database& db, const std::string& company_id,
                                         const BulkFilter& filter, const MoveAccount& action) {
    JudgedChange change;
    if (filter.account_id) change.accounts = std::vector<std::string>{*filter.account_id};
    if (auto known = journal::ensure_accounts_exist(db, company_id, {action.new_account_id}); !known) {
        if (!known.error().is<error_case::Validation>()) return fail(known.error());
        change.refusals.push_back(
            {std::nullopt,
             CoreError::validation("error.bulk_edit.target_account_missing|account_id=" + action.new_account_id)});
    }
    std::string where = "company_id = ? AND transaction_id IN ( SELECT t.id FROM transactions t WHERE t.company_id = ?";
    std::vector<std::string> binds = {company_id, company_id};
    push_bulk_filter_conditions(where, binds, filter);
    where += ")";
    if (filter.account_id) {
        where += " AND account_id = ?";
        binds.push_back(*filter.account_id);
    }
    journal::WriteCause moved{"bulk edit moving lines to account " + action.new_account_id};
    if (auto judged = change_and_judge(db, company_id, change, "account_id = ?", {action.new_account_id}, where, binds,
                                       moved);
        !judged) {
        return fail(judged.error());
    }
    return change;
}

// change_vat_code: the lines on the old accounts of the code's pairs (vat_account_moves) to
// the new ones, whatever account the filter names. A new account the company does not have,
// where its pair has lines to move, refuses the request.
Result<JudgedChange> change_vat_code(SQLite::Database& db, const std::string& company_id, const BulkFilter& filter,
                                     const ChangeVatCode& action) {
    auto moves = vat_account_moves(db, company_id, action);
    if (!moves) return fail(moves.error());
    JudgedChange change;
    change.accounts = old_accounts(*moves);
    for (const auto& [old_account, new_account] : *moves) {
        BulkFilter on_old = filter;
        on_old.account_id = old_account;
        auto selection = query_bulk_selection(db, company_id, on_old, 0);
        if (!selection) return fail(selection.error());
        if (selection->line_count == 0) continue;
        if (auto known = journal::ensure_accounts_exist(db, company_id, {new_account}); !known) {
            if (!known.error().is<error_case::Validation>()) return fail(known.error());
            change.refusals.push_back({std::nullopt, known.error()});
        }
    }
    change.outcome.note = "BTW-rekening-regels gewijzigd van " + action.from_vat_code_id + " → " + action.to_vat_code_id;
    if (moves->empty()) return change;
    // All pairs in one statement: a line is moved once, by the pair of the account it was
    // on, also when one pair's new account is the other's old one.
    std::string set = "account_id = CASE account_id";
    std::vector<std::string> set_binds;
    for (const auto& [old_account, new_account] : *moves) {
        set += " WHEN ? THEN ?";
        set_binds.push_back(old_account);
        set_binds.push_back(new_account);
    }
    set += " END";
    std::string where = "company_id = ?";
    std::vector<std::string> binds = {company_id};
    push_account_condition(where, binds, "account_id", *change.accounts);
    where += " AND transaction_id IN ( SELECT t.id FROM transactions t WHERE t.company_id = ?";
    binds.push_back(company_id);
    push_bulk_filter_conditions(where, binds, filter);
    where += ")";
    journal::WriteCause moved{"bulk edit changing VAT code " + action.from_vat_code_id + " to " +
                              action.to_vat_code_id};
    if (auto judged = change_and_judge(db, company_id, change, set, set_binds, where, binds, moved); !judged) {
        return fail(judged.error());
    }
    return change;
}

Result<JudgedChange> change_lines(SQLite::Database& db, const std::string& company_id, const BulkFilter& filter,
                                  const BulkAction& action) {
    if (const auto* move = std::get_if<MoveAccount>(&action)) return change_move_account(db, company_id, filter, *move);
    return change_vat_code(db, company_id, filter, std::get<ChangeVatCode>(action));
}

// Where a stored booking lies, as a refusal names it.
struct BookingPlace {
    std::string date;
    std::string journal_id;
    std::int32_t fiscal_year = 0;
    std::int32_t period_number = 0;
};

Result<BookingPlace> booking_place(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    SQLite::Statement q(db, "SELECT date, journal_id, fiscal_year, period_number FROM transactions WHERE company_id = ?1 "
                            "AND id = ?2");
    q.bind(1, company_id);
    q.bind(2, static_cast<int64_t>(id));
    if (!q.executeStep()) return fail(CoreError::not_found("Transaction", std::to_string(id)));
    return BookingPlace{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getInt(),
                        q.getColumn(3).getInt()};
}

// The selected lines counted per period and date.
struct LinesAt {
    std::int32_t period = 0;
    std::string date;
    std::int64_t lines = 0;
};

Result<std::vector<LinesAt>> lines_by_place(SQLite::Database& db, const std::string& company_id,
                                            const BulkFilter& filter,
                                            const std::optional<std::vector<std::string>>& accounts) {
    std::vector<LinesAt> out;
    if (accounts && accounts->empty()) return out;
    std::vector<std::string> binds;
    const std::string conditions = selection_conditions(company_id, filter, accounts, binds);
    SQLite::Statement q(db, std::string("SELECT t.period_number, t.date, COUNT(*)") + kSelectedLines + conditions +
                                " GROUP BY t.period_number, t.date");
    bind_all(q, binds);
    while (q.executeStep()) out.push_back({q.getColumn(0).getInt(), q.getColumn(1).getString(), q.getColumn(2).getInt64()});
    return out;
}

// One field of the filter set so that the selection leaves a refused booking out.
struct Narrowing {
    std::string field;
    Json value;        // as the filter takes it
    std::string text;  // as a refusal's parameter carries it
};

// The one field of the filter that leaves out a booking of `period` on `date` and keeps
// the most of the selection's other lines: from the period after it (for period 0, the
// year's opening, period_from 1 leaves out the openings alone), up to the period before it,
// from the day after it or up to the day before it; of two that keep as much, the first in
// that order. None when each keeps nothing.
std::optional<Narrowing> narrowing_leaving_out(const std::vector<LinesAt>& at, std::int32_t period,
                                               const std::string& date) {
    const auto kept = [&](const auto& keeps) {
        std::int64_t n = 0;
        for (const auto& a : at) {
            if (keeps(a)) n += a.lines;
        }
        return n;
    };
    std::optional<Narrowing> best;
    std::int64_t best_kept = 0;
    const auto consider = [&](Narrowing n, std::int64_t lines) {
        if (lines > best_kept) {
            best = std::move(n);
            best_kept = lines;
        }
    };
    consider({"period_from", period + 1, std::to_string(period + 1)},
             kept([&](const LinesAt& a) { return a.period > period; }));
    if (period > 0) {
        consider({"period_to", period - 1, std::to_string(period - 1)},
                 kept([&](const LinesAt& a) { return a.period < period; }));
    }
    if (const auto day = parse_date(date)) {
        const auto days = std::chrono::sys_days(*day);
        const std::string after = format_date(Date(days + std::chrono::days(1)));
        const std::string before = format_date(Date(days - std::chrono::days(1)));
        consider({"date_from", after, after}, kept([&](const LinesAt& a) { return a.date > date; }));
        consider({"date_to", before, before}, kept([&](const LinesAt& a) { return a.date < date; }));
    }
    return best;
}

// A booking's refusal as the office is answered: its own key, status and parameters, and,
// where one field of the filter leaves the booking out and keeps the rest of the selection,
// that field and its value as the parameter `leave_out_<field>`.
CoreError with_narrowing(const CoreError& refusal, const std::optional<Narrowing>& narrowing) {
    const auto* v = refusal.get<error_case::Validation>();
    if (!narrowing || v == nullptr || !v->message.starts_with("error.")) return refusal;
    const char joint = v->message.find('|') == std::string::npos ? '|' : '&';
    return CoreError::validation(v->message + joint + "leave_out_" + narrowing->field + "=" + narrowing->text);
}

// What a refused booking's answer adds to its refusal: where it lies and the narrowing
// that leaves it out.
struct AnsweredRefusal {
    CoreError error;
    std::optional<BookingPlace> place;
    std::optional<Narrowing> narrowing;
};

AnsweredRefusal answer_refusal(SQLite::Database& db, const std::string& company_id, const Refusal& refusal,
                               const std::vector<LinesAt>& at) {
    if (!refusal.booking) return {refusal.error, std::nullopt, std::nullopt};
    auto place = booking_place(db, company_id, *refusal.booking);
    if (!place) return {refusal.error, std::nullopt, std::nullopt};
    auto narrowing = narrowing_leaving_out(at, place->period_number, place->date);
    return {with_narrowing(refusal.error, narrowing), std::move(*place), std::move(narrowing)};
}

// A refusal as the preview lists it: the booking (null for the request itself) and where
// it lies, the answer the apply gives for it (status, error, error_key, error_params), and
// the narrowing of the filter that leaves the booking out (null when none keeps anything).
Json refusal_json(const Refusal& refusal, const AnsweredRefusal& answered) {
    const Response reply = core_error_into_response(answered.error);
    const Json body = Json::parse(reply.body, nullptr, false);
    Json o = Json::object();
    o["transaction_id"] = refusal.booking ? Json(*refusal.booking) : Json(nullptr);
    o["date"] = answered.place ? Json(answered.place->date) : Json(nullptr);
    o["journal_id"] = answered.place ? Json(answered.place->journal_id) : Json(nullptr);
    o["fiscal_year"] = answered.place ? Json(answered.place->fiscal_year) : Json(nullptr);
    o["period_number"] = answered.place ? Json(answered.place->period_number) : Json(nullptr);
    o["status"] = reply.status;
    o["error"] = body.is_object() ? body.value("error", Json()) : Json();
    o["error_key"] = body.is_object() ? body.value("error_key", Json()) : Json();
    o["error_params"] = body.is_object() ? body.value("error_params", Json::object()) : Json::object();
    o["leave_out"] = Json(nullptr);
    if (answered.narrowing) o["leave_out"] = Json{{answered.narrowing->field, answered.narrowing->value}};
    return o;
}

// The apply of a change of lines: it stands when nothing refused it; otherwise the request
// is answered with the first refusal, the one the preview lists first.
Result<BulkOutcome> apply_line_change(SQLite::Database& db, const std::string& company_id, const BulkFilter& filter,
                                      const BulkAction& action) {
    auto change = change_lines(db, company_id, filter, action);
    if (!change) return fail(change.error());
    if (change->refusals.empty()) return std::move(change->outcome);
    const Refusal& first = change->refusals.front();
    if (!first.booking) return fail(first.error);
    auto at = lines_by_place(db, company_id, filter, change->accounts);
    if (!at) return fail(at.error());
    return fail(answer_refusal(db, company_id, first, *at).error);
}

// The preview of a change of lines, on the connection of a write the caller takes back:
// the sample of the selection as it is, then the change judged as the apply judges it.
Result<Json> preview_line_change(SQLite::Database& db, const std::string& company_id, const BulkRequest& request) {
    std::optional<std::vector<std::string>> accounts;
    if (const auto* vat = std::get_if<ChangeVatCode>(&request.action)) {
        auto moves = vat_account_moves(db, company_id, *vat);
        if (!moves) return fail(moves.error());
        accounts = old_accounts(*moves);
    } else if (request.filter.account_id) {
        accounts = std::vector<std::string>{*request.filter.account_id};
    }
    auto selection = select_lines(db, company_id, request.filter, accounts, kPreviewSampleLimit);
    if (!selection) return fail(selection.error());
    auto change = change_lines(db, company_id, request.filter, request.action);
    if (!change) return fail(change.error());

    std::int64_t closed_lines = 0;
    for (const std::int64_t id : change->closed) closed_lines += change->lines_of.at(id);
    Json refused = Json::array();
    if (!change->refusals.empty()) {
        // The change was taken back: the narrowings count the selection as it is.
        auto at = lines_by_place(db, company_id, request.filter, change->accounts);
        if (!at) return fail(at.error());
        for (const auto& refusal : change->refusals) {
            if (refused.size() >= static_cast<std::size_t>(kPreviewRefusalLimit)) break;
            refused.push_back(refusal_json(refusal, answer_refusal(db, company_id, refusal, *at)));
        }
    }
    Json sample = Json::array();
    for (auto row : selection->sample) {
        row.period_closed = change->closed.contains(row.tx_id);
        sample.push_back(sample_row_json(row));
    }
    Json out = Json::object();
    out["transaction_count"] = change->outcome.affected_transactions;
    out["line_count"] = change->outcome.affected_lines;
    out["closed_period_count"] = closed_lines;
    out["refused_count"] = change->refusals.size();
    out["refused"] = std::move(refused);
    out["sample"] = std::move(sample);
    out["warnings"] = warnings_of(request.action);
    return out;
}

}  // namespace

Result<BulkSelection> query_bulk_selection(SQLite::Database& db, const std::string& company_id,
                                           const BulkFilter& filter, std::int64_t sample_limit) {
    std::optional<std::vector<std::string>> accounts;
    if (filter.account_id) accounts = std::vector<std::string>{*filter.account_id};
    return select_lines(db, company_id, filter, accounts, sample_limit);
}

Result<std::pair<std::optional<std::string>, std::optional<std::string>>> load_vat_code_accounts(
    SQLite::Database& db, const std::string& company_id, const std::string& code_id) {
    SQLite::Statement q(db, "SELECT to_pay_account_id, to_claim_account_id FROM vat_codes WHERE company_id = ?1 AND id = ?2");
    q.bind(1, company_id);
    q.bind(2, code_id);
    if (!q.executeStep()) return fail(CoreError::validation("error.bulk_edit.vat_code_missing|code=" + code_id));
    std::pair<std::optional<std::string>, std::optional<std::string>> out;
    if (!q.getColumn(0).isNull()) out.first = q.getColumn(0).getString();
    if (!q.getColumn(1).isNull()) out.second = q.getColumn(1).getString();
    return out;
}

std::expected<std::vector<unsigned char>, std::string> decode_base64_strict(std::string_view text) {
    const auto value_of = [](unsigned char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    const auto symbol_fault = [](const char* what, unsigned char c, std::size_t offset) {
        return std::string(what) + std::to_string(static_cast<unsigned>(c)) + ", offset " + std::to_string(offset) + ".";
    };
    // The symbols end at the first "="; only padding may follow.
    std::size_t symbols = 0;
    while (symbols < text.size() && text[symbols] != '=') {
        const auto c = static_cast<unsigned char>(text[symbols]);
        if (value_of(c) < 0) return std::unexpected(symbol_fault("Invalid symbol ", c, symbols));
        ++symbols;
    }
    for (std::size_t i = symbols; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c != '=') return std::unexpected(symbol_fault("Invalid symbol ", c, i));
    }
    if (symbols % 4 == 1) return std::unexpected("Invalid input length: " + std::to_string(text.size()));
    const std::size_t padding = text.size() - symbols;
    if (padding != (4 - symbols % 4) % 4) return std::unexpected(std::string("Invalid padding"));
    if (symbols % 4 != 0) {
        // The bits of the last symbol that no byte uses must be zero.
        const auto last = static_cast<unsigned char>(text[symbols - 1]);
        const int unused_mask = symbols % 4 == 2 ? 0x0F : 0x03;
        if ((value_of(last) & unused_mask) != 0) {
            return std::unexpected(symbol_fault("Invalid last symbol ", last, symbols - 1));
        }
    }
    std::vector<unsigned char> out;
    out.reserve(symbols * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value_of(static_cast<unsigned char>(text[i])));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((buffer >> bits) & 0xFFU));
        }
    }
    return out;
}

Result<std::vector<unsigned char>> checked_attachment(const AddAttachment& attachment) {
    auto bytes = decode_base64_strict(attachment.data_base64);
    if (!bytes) return fail(CoreError::validation("error.bulk_edit.bad_base64|reason=" + bytes.error()));
    if (bytes->empty()) return fail(CoreError::validation("error.bulk_edit.empty_attachment"));
    if (bytes->size() > kMaxAttachmentBytes) return fail(CoreError::validation("error.bulk_edit.attachment_too_large"));
    if (!is_plain_file_name(attachment.filename)) return fail(CoreError::validation("error.bulk_edit.invalid_filename"));
    if (!kAttachmentTypes.contains(ascii_lower(trim_ascii_space(attachment.mime_type)))) {
        return fail(CoreError::validation("error.bulk_edit.unsupported_mime_type"));
    }
    return std::move(*bytes);
}

std::string margin_year_text(std::int32_t year) {
    const bool negative = year < 0;
    std::string digits = std::to_string(negative ? -static_cast<std::int64_t>(year) : static_cast<std::int64_t>(year));
    const std::size_t width = negative ? 3 : 4;
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return negative ? "-" + digits : digits;
}

Result<Json> bulk_edit_preview(storage::Pool& pool, const std::string& company_id, const BulkRequest& request) {
    if (std::holds_alternative<MoveAccount>(request.action) || std::holds_alternative<ChangeVatCode>(request.action)) {
        // The change is made and judged as the apply makes it, in a write that is then
        // taken back whole: the preview leaves the books as they were.
        std::optional<Json> preview;
        auto taken_back = storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
            auto built = preview_line_change(db, company_id, request);
            if (!built) return fail(built.error());
            preview = std::move(*built);
            return fail(CoreError::internal("the preview's write is taken back"));
        });
        if (preview) return std::move(*preview);
        return fail(taken_back.error());
    }
    return storage::with_connection<Json>(pool, [&](SQLite::Database& db) -> Result<Json> {
        Json out = Json::object();
        if (std::holds_alternative<RecomputeMargin>(request.action)) {
            auto goods = count_margin_goods(db, company_id, request.filter);
            if (!goods) return fail(goods.error());
            out["transaction_count"] = *goods;
            out["line_count"] = 0;
            out["closed_period_count"] = 0;
            out["refused_count"] = 0;
            out["refused"] = Json::array();
            out["sample"] = Json::array();
            out["warnings"] = Json::array();
            return out;
        }
        // An attachment: a closed period does not hold it back, only the attachment itself.
        auto selection = query_bulk_selection(db, company_id, request.filter, kPreviewSampleLimit);
        if (!selection) return fail(selection.error());
        Json refused = Json::array();
        if (auto checked = checked_attachment(std::get<AddAttachment>(request.action)); !checked) {
            const Refusal refusal{std::nullopt, checked.error()};
            refused.push_back(refusal_json(refusal, AnsweredRefusal{checked.error(), std::nullopt, std::nullopt}));
        }
        Json sample = Json::array();
        for (const auto& row : selection->sample) sample.push_back(sample_row_json(row));
        out["transaction_count"] = selection->tx_count;
        out["line_count"] = selection->line_count;
        out["closed_period_count"] = selection->closed_count;
        out["refused_count"] = refused.size();
        out["refused"] = std::move(refused);
        out["sample"] = std::move(sample);
        out["warnings"] = warnings_of(request.action);
        return out;
    });
}

Result<BulkOutcome> apply_bulk_edit(storage::Pool& pool, const std::string& company_id, const BulkRequest& request,
                                    const std::optional<std::string>& user_id) {
    std::vector<unsigned char> attachment;
    if (const auto* add = std::get_if<AddAttachment>(&request.action)) {
        auto bytes = checked_attachment(*add);
        if (!bytes) return fail(bytes.error());
        attachment = std::move(*bytes);
    }
    return storage::with_transaction<BulkOutcome>(pool, [&](SQLite::Database& db) -> Result<BulkOutcome> {
        if (const auto* add = std::get_if<AddAttachment>(&request.action)) {
            return apply_add_attachment(db, company_id, request.filter, *add, attachment, user_id);
        }
        if (std::holds_alternative<RecomputeMargin>(request.action)) {
            return apply_recompute_margin(db, company_id, request.filter);
        }
        return apply_line_change(db, company_id, request.filter, request.action);
    });
}

std::string_view bulk_audit_action(const BulkAction& action) {
    switch (action.index()) {
        case 0: return "bulk_move_account";
        case 1: return "bulk_change_vat_code";
        case 2: return "bulk_add_attachment";
        default: return "bulk_recompute_margin";
    }
}

std::string bulk_audit_details(const BulkRequest& request, const BulkOutcome& outcome,
                               const std::optional<std::string>& user_id) {
    Json o = Json::object();
    o["action"] = bulk_audit_action(request.action);
    o["filter"] = bulk_filter_json(request.filter);
    o["affected_transactions"] = outcome.affected_transactions;
    o["affected_lines"] = outcome.affected_lines;
    o["user"] = user_id ? Json(*user_id) : Json(nullptr);
    return json_text(o);
}

}  // namespace vorandel::api
