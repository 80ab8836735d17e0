// POST /api/v1/journals/parse-saldibalans: the upload of an accountant's trial balance,
// answered with the columns and rows read and the proposed opening-balance entries.

#include <nlohmann/json.hpp>

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/multipart.hpp"
#include "vorandel/api/reports/reports.hpp"
#include "vorandel/api/routes/reports.hpp"
#include "vorandel/import_export/xlsx/trial_balance.hpp"
#include "vorandel/ledger/records_json.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api {
namespace {

using Json = nlohmann::ordered_json;
namespace xlsx = import_export::xlsx;

// An unset index becomes null, so the key stays in the reply. The test is on presence and not on
// value: index 0 is written as 0.
Json optional_index(const std::optional<std::size_t>& v) { return v ? Json(*v) : Json(nullptr); }
// Amounts are sent as decimal text instead of JSON numbers, so a client does not lose digits by
// reading them as floating point. A zero amount is still text; only an unset one is null.
Json optional_amount(const std::optional<Decimal>& v) { return v ? Json(v->to_string()) : Json(nullptr); }

// Indexes are passed on exactly as the workbook reader gives them, without a shift. A client sees
// from the nulls which columns have no index, including the separate credit columns.
Json columns_json(const xlsx::ColumnMapping& c) {
    Json out = Json::object();
    out["account_col"] = optional_index(c.account_col);
    out["interne_col"] = optional_index(c.interne_col);
    out["correctie_begin_col"] = optional_index(c.correctie_begin_col);
    out["vjp_col"] = optional_index(c.vjp_col);
    out["jaarrekening_col"] = optional_index(c.jaarrekening_col);
    out["header_row"] = optional_index(c.header_row);
    out["interne_credit_col"] = optional_index(c.interne_credit_col);
    out["correctie_begin_credit_col"] = optional_index(c.correctie_begin_credit_col);
    out["vjp_credit_col"] = optional_index(c.vjp_credit_col);
    out["jaarrekening_credit_col"] = optional_index(c.jaarrekening_credit_col);
    return out;
}

Json rows_json(const std::vector<xlsx::AccountRow>& rows) {
    Json out = Json::array();
    for (const auto& r : rows) {
        Json row = Json::object();
        row["source_row"] = r.source_row;
        row["account_id"] = r.account_id;
        row["description"] = r.description;
        row["interne"] = optional_amount(r.interne);
        row["correctie_begin"] = optional_amount(r.correctie_begin);
        row["vjp"] = optional_amount(r.vjp);
        row["jaarrekening"] = optional_amount(r.jaarrekening);
        out.push_back(std::move(row));
    }
    return out;
}

// Builds from the inside out: lines, then their entry, then the list, each moved into its parent
// once complete. The warnings here belong to the proposal; those from reading the workbook go into
// the reply's top level.
Json proposal_json(const xlsx::Proposal& proposal) {
    Json entries = Json::array();
    for (const auto& e : proposal.entries) {
        Json lines = Json::array();
        for (const auto& l : e.lines) {
            Json line = Json::object();
            line["account_id"] = l.account_id;
            line["debit"] = optional_amount(l.debit);
            line["credit"] = optional_amount(l.credit);
            line["description"] = l.description;
            lines.push_back(std::move(line));
        }
        Json entry = Json::object();
        entry["journal_id"] = e.journal_id;
        entry["date"] = e.date;
        entry["description"] = e.description;
        entry["lines"] = std::move(lines);
        entries.push_back(std::move(entry));
    }
    Json out = Json::object();
    out["entries"] = std::move(entries);
    out["warnings"] = proposal.warnings;
    return out;
}

// The status code is 200 here as well, so a client must look at "status" to tell this reply from a
// successful one, which carries "ok".
Response parse_error(const std::string& message) {
    Json out = Json::object();
    out["status"] = "parse_error";
    out["error"] = message;
    return Response::json(200, json_text(out));
}

// The config part as UTF-8 text, decoded from the charset of its content type.
Result<std::string> config_text(const MultipartPart& part) {
    const std::string charset = part_charset(part);
    // ASCII is a subset of UTF-8, so both take the same check and the bytes are returned
    // unchanged.
    if (charset == "utf-8" || charset == "utf8" || charset == "us-ascii") {
        if (!is_valid_utf8(part.data)) return fail(CoreError::validation("read config: stream did not contain valid UTF-8"));
        return part.data;
    }
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1") {
        std::string out;
        // The unsigned type matters: as a signed char, a byte such as 0xE9 would be negative, pass
        // the test below 0x80 and be copied without conversion.
        for (unsigned char c : part.data) {
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else {
                // In Latin-1 the byte value is the code point, and 0x80 to 0xFF take two bytes in
                // UTF-8. For 0xE9: 0xE9 >> 6 is 3, giving 0xC3, and the low six bits are 0x29,
                // giving 0xA9.
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return out;
    }
    return fail(CoreError::validation("read config: unsupported charset " + charset));
}

// True for an empty string too, since the search then finds nothing.
bool blank(std::string_view s) {
    return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

// Checks access, splits the multipart body, reads the workbook and builds the proposal from it.
// The database pool is used for the access check alone; the proposed entries are only returned in
// the reply.
Result<Response> parse_saldibalans(AppState& state, Request& request) {
    // No company is named, and the one returned is not used further: the call serves as a gate
    // before the body is parsed.
    if (auto company = ensure_company_access(state.pool, request.headers, std::nullopt); !company) {
        return std::unexpected(company.error());
    }
    const auto boundary = multipart_boundary(request.header("content-type").value_or(""));
    if (!boundary) return Response::text(400, std::string(kInvalidBoundary));
    auto parts = parse_multipart(request.body, *boundary);
    if (!parts) return std::unexpected(CoreError::validation("multipart: " + parts.error()));

    // A pointer to a part and not a copy, so `parts` must stay alive and unmodified until the
    // workbook has been read.
    const MultipartPart* file = last_field_part(*parts, "file");
    std::optional<std::string> config;
    for (const auto& part : *parts) {
        // With several config parts the last one that is not blank wins; a blank one does not
        // clear an earlier value. Each is decoded on the way, so a part with an unsupported
        // charset ends the request even if a usable one follows.
        if (part.name != "config") continue;
        auto text = config_text(part);
        if (!text) return std::unexpected(text.error());
        if (!blank(*text)) config = std::move(*text);
    }
    // Tested after the config loop, so when the file is absent and a config part cannot be
    // decoded, the config error is the one reported.
    if (file == nullptr) return std::unexpected(CoreError::validation("error.no_file_uploaded"));

    auto parsed = xlsx::read_trial_balance_workbook(file->data);
    // A workbook beyond the reader's limits is refused; one that is merely unreadable is
    // answered in the reply's own error form.
    if (!parsed && parsed.error().over_limit) return std::unexpected(CoreError::import(parsed.error().message));
    // Must come after the over_limit test, which would otherwise never be reached.
    if (!parsed) return parse_error(parsed.error().message);

    xlsx::ProposalConfig options;
    if (config) {
        auto read = xlsx::read_proposal_config(*config);
        if (!read) return parse_error("invalid config json: " + read.error());
        options = std::move(*read);
    } else {
        // Without a config the workbook's own year is used, else the year before the current local
        // one: in 2025 that gives 2024. A supplied config replaces these options as a whole, so
        // the workbook's year is not filled in here.
        options.fiscal_year = parsed->fiscal_year ? *parsed->fiscal_year : reports::current_local_year() - 1;
    }
    const auto proposal = xlsx::build_opening_balance_proposal(*parsed, options);

    const std::string year = std::to_string(options.fiscal_year);
    Json echo = Json::object();
    echo["fiscal_year"] = options.fiscal_year;
    // These fallbacks apply to the echo alone: the proposal has already been built from `options`
    // with the fields still unset. Changing a default here alters what is reported, not the
    // entries.
    echo["tegen_rek_correctie"] = options.tegen_rek_correctie.value_or("99997");
    echo["tegen_rek_vjp"] = options.tegen_rek_vjp.value_or("99998");
    // The default dates follow the chosen fiscal year, so 2024 gives 2024-01-01 and 2024-12-31.
    echo["date_correctie"] = options.date_correctie.value_or(year + "-01-01");
    echo["date_vjp"] = options.date_vjp.value_or(year + "-12-31");
    echo["include_correctie"] = options.include_correctie;
    echo["include_vjp"] = options.include_vjp;

    Json out = Json::object();
    out["status"] = "ok";
    // This is the year read from the workbook, or null; the year used for the proposal is the one
    // under "config". The two can differ when a config is supplied.
    out["fiscal_year"] = parsed->fiscal_year ? Json(*parsed->fiscal_year) : Json(nullptr);
    out["columns"] = columns_json(parsed->columns);
    out["rows"] = rows_json(parsed->rows);
    out["proposal"] = proposal_json(proposal);
    out["warnings"] = parsed->warnings;
    out["config"] = std::move(echo);
    return Response::json(200, json_text(out));
}

}  // namespace vorandel::api
