/*
 * Handles requests on the sections of the annual report and on the accounts mapped to them, plus
 * suggestions and automatic assignment. A handler decodes a query or JSON body into a request
 * record, obtains the company from a guard, calls the report_sections function that does the work,
 * and turns its result into JSON. Reads use ensure_company_access; writes use
 * ensure_company_write_access with one shared permission key. A failed decode is returned as a
 * finished response, and later failures as errors. Records and helpers stay in the anonymous
 * namespace, while the handlers are visible outside.
 */
#include "vorandel/api/routes/report_sections.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/api/report_sections/reclassify.hpp"
#include "vorandel/api/report_sections/rules.hpp"
#include "vorandel/api/report_sections/sections.hpp"
#include "vorandel/ledger/json_decode.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

namespace rs = report_sections;
using OrderedJson = nlohmann::ordered_json;

// Every writing handler below passes this key, so changing it changes who may edit sections and
// mappings alike.
constexpr std::string_view kManageKey = "ledger.manage";

// ---- request records ----

struct SectionListQuery {
    std::optional<std::string> company_id;
    // Left unset when absent and passed on as it is, so list_sections can tell no filter from a
    // given parent.
    std::optional<std::string> parent;
};
// The overload is picked by the record type, so each record decoded from the query needs its own
// describe_query.
void describe_query(QueryDecoder& d, SectionListQuery& q) {
    d.optional("company_id", q.company_id).optional("parent", q.parent);
}

struct SectionIdQuery {
    std::int64_t id{};
    std::optional<std::string> company_id;
};
void describe_query(QueryDecoder& d, SectionIdQuery& q) { d.required("id", q.id).optional("company_id", q.company_id); }

struct SectionAccountsQuery {
    std::int64_t section_id{};
    std::optional<std::string> company_id;
};
void describe_query(QueryDecoder& d, SectionAccountsQuery& q) {
    d.required("section_id", q.section_id).optional("company_id", q.company_id);
}

// A mapping is named by section and account together, so both are required.
struct RemoveSectionAccountQuery {
    std::int64_t section_id{};
    std::string account_id;
    std::optional<std::string> company_id;
};
void describe_query(QueryDecoder& d, RemoveSectionAccountQuery& q) {
    d.required("section_id", q.section_id).required("account_id", q.account_id).optional("company_id", q.company_id);
}

struct ReclassifyQuery {
    std::optional<std::string> company_id;
    std::optional<std::int32_t> fiscal_year;
};
void describe_query(QueryDecoder& d, ReclassifyQuery& q) {
    d.optional("company_id", q.company_id).optional("fiscal_year", q.fiscal_year);
}

// Fields other than parent and label are optional so that create_report_section can tell an absent
// value from a given one and fill in its default.
struct CreateSectionBody {
    std::optional<std::string> company_id;
    std::string parent;
    std::string label;
    std::optional<std::int64_t> sort_order;
    std::optional<bool> show_detail;
    std::optional<bool> calculated;
    std::optional<std::string> calculated_formula;
};
json::Status decode_record(json::Reader& r, CreateSectionBody& out) {
    return json::RecordDecoder(r, "CreateSectionBody")
        .optional("company_id", out.company_id)
        .required("parent", out.parent)
        .required("label", out.label)
        .optional("sort_order", out.sort_order)
        .optional("show_detail", out.show_detail)
        .optional("calculated", out.calculated)
        .optional("calculated_formula", out.calculated_formula)
        .run();
}

// Only the id is required. The changes are decoded straight into the record that update_section
// takes, so a key that is not sent stays unset there and needs no copying step. A new editable
// field must be added both to that record and to the decoder below.
struct UpdateSectionBody {
    std::int64_t id{};
    std::optional<std::string> company_id;
    rs::SectionChanges changes;
};
json::Status decode_record(json::Reader& r, UpdateSectionBody& out) {
    return json::RecordDecoder(r, "UpdateSectionBody")
        .required("id", out.id)
        .optional("company_id", out.company_id)
        .optional("parent", out.changes.parent)
        .optional("label", out.changes.label)
        .optional("sort_order", out.changes.sort_order)
        .optional("show_detail", out.changes.show_detail)
        .optional("calculated", out.changes.calculated)
        .optional("calculated_formula", out.changes.calculated_formula)
        .run();
}

// One new position. Both numbers are required, so a list with an incomplete entry fails to decode
// and nothing is reordered.
struct ReorderItem {
    std::int64_t id{};
    std::int64_t sort_order{};
};
json::Status decode_record(json::Reader& r, ReorderItem& out) {
    return json::RecordDecoder(r, "ReorderItem").required("id", out.id).required("sort_order", out.sort_order).run();
}

struct ReorderBody {
    std::optional<std::string> company_id;
    std::vector<ReorderItem> items;
};
json::Status decode_record(json::Reader& r, ReorderBody& out) {
    return json::RecordDecoder(r, "ReorderBody")
        .optional("company_id", out.company_id)
        .required("items", out.items)
        .run();
}

struct AddSectionAccountBody {
    std::optional<std::string> company_id;
    std::int64_t section_id{};
    std::string account_id;
    std::optional<std::string> sub_label;
    std::optional<std::int64_t> sort_order;
};
json::Status decode_record(json::Reader& r, AddSectionAccountBody& out) {
    return json::RecordDecoder(r, "AddSectionAccountBody")
        .optional("company_id", out.company_id)
        .required("section_id", out.section_id)
        .required("account_id", out.account_id)
        .optional("sub_label", out.sub_label)
        .optional("sort_order", out.sort_order)
        .run();
}

// Each mapping can name a company of its own besides the one on the whole body; both reach
// apply_bulk_mappings, the outer one after the guard.
struct BulkMappingItem {
    std::int64_t section_id{};
    std::optional<std::string> company_id;
    std::string account_id;
    std::optional<std::string> sub_label;
    std::optional<std::int64_t> sort_order;
};
json::Status decode_record(json::Reader& r, BulkMappingItem& out) {
    return json::RecordDecoder(r, "BulkMappingItem")
        .required("section_id", out.section_id)
        .optional("company_id", out.company_id)
        .required("account_id", out.account_id)
        .optional("sub_label", out.sub_label)
        .optional("sort_order", out.sort_order)
        .run();
}

struct BulkMappingBody {
    std::optional<std::string> company_id;
    std::vector<BulkMappingItem> mappings;
};
json::Status decode_record(json::Reader& r, BulkMappingBody& out) {
    return json::RecordDecoder(r, "BulkMappingBody")
        .optional("company_id", out.company_id)
        .required("mappings", out.mappings)
        .run();
}

// A body of {} is enough, since its single key is optional.
struct AutoAssignBody {
    std::optional<std::string> company_id;
};
json::Status decode_record(json::Reader& r, AutoAssignBody& out) {
    return json::RecordDecoder(r, "AutoAssignBody").optional("company_id", out.company_id).run();
}

// ---- replies ----

Response json_reply(const OrderedJson& body) { return Response::json(200, json_text(body)); }

// Works for an optional of whatever type the JSON library can store. An absent value becomes null,
// so the key is still present in the reply.
template <class T>
OrderedJson nullable(const std::optional<T>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

OrderedJson status_reply(std::string_view status) {
    OrderedJson body = OrderedJson::object();
    body["status"] = status;
    return body;
}

// Every key is set for each section, so clients can rely on the same shape; a section without a
// formula has null there.
OrderedJson section_json(const rs::AnnualReportSection& s) {
    OrderedJson o = OrderedJson::object();
    o["id"] = s.id;
    o["company_id"] = s.company_id;
    o["parent"] = s.parent;
    o["sort_order"] = s.sort_order;
    o["label"] = s.label;
    o["show_detail"] = s.show_detail;
    o["calculated"] = s.calculated;
    o["calculated_formula"] = nullable(s.calculated_formula);
    return o;
}

OrderedJson section_account_json(const rs::SectionAccount& a) {
    OrderedJson o = OrderedJson::object();
    o["section_id"] = a.section_id;
    o["company_id"] = a.company_id;
    o["account_id"] = a.account_id;
    o["sub_label"] = nullable(a.sub_label);
    o["sort_order"] = a.sort_order;
    return o;
}

OrderedJson reclassification_json(const rs::ReclassificationSuggestion& s) {
    OrderedJson o = OrderedJson::object();
    o["account_id"] = s.account_id;
    o["description"] = s.description;
    o["account_type"] = s.account_type;
    // Amounts leave as text, which keeps their decimal digits from being rounded by clients that
    // read JSON numbers as floating point.
    o["net_balance"] = s.net_balance.to_string();
    o["net_abs"] = s.net_abs.to_string();
    // Null when the account has no current section; the suggested section's fields are not
    // optional and are sent as they are.
    o["current_section_id"] = nullable(s.current_section_id);
    o["current_section_label"] = nullable(s.current_section_label);
    o["suggested_section_id"] = s.suggested_section_id;
    o["suggested_section_label"] = s.suggested_section_label;
    o["suggested_section_parent"] = s.suggested_section_parent;
    o["matched_keyword"] = s.matched_keyword;
    return o;
}

// Takes the year in UTC by cutting the clock to whole days. At 00:30 on 1 January in a zone one
// hour ahead it is 23:30 on 31 December in UTC, so the old year is returned.
std::int32_t current_utc_year() {
    const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
    return static_cast<int>(today.year());
}

}  // namespace

// ---- sections ----

Result<Response> list_report_sections(AppState& state, Request& request) {
    auto query = decode_query<SectionListQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto sections = rs::list_sections(*state.pool, *company, query->parent);
    if (!sections) return std::unexpected(sections.error());
    // Starts as an array so that a company without sections gets [] and not null.
    OrderedJson out = OrderedJson::array();
    for (const auto& s : *sections) out.push_back(section_json(s));
    return json_reply(out);
}

Result<Response> create_report_section(AppState& state, Request& request) {
    auto body = decode_json_body<CreateSectionBody>(request);
    if (!body) return std::move(body.error());
    // Values are given by position, so their order must follow the fields of NewSection;
    // show_detail and calculated are both bool here, and swapping them would still compile. A body
    // with only parent and label gives sort order 0, detail shown, not calculated and no formula.
    rs::NewSection section{body->parent,
                           body->label,
                           body->sort_order.value_or(0),
                           body->show_detail.value_or(true),
                           body->calculated.value_or(false),
                           body->calculated_formula};
    // An invalid body is refused for what it is, whoever sends it.
    if (auto checked = rs::check_new_section(section); !checked) return std::unexpected(checked.error());
    auto guarded = ensure_company_write_access(state, request.headers, body->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());
    auto id = rs::create_section(*state.pool, guarded->company, section);
    if (!id) return std::unexpected(id.error());
    OrderedJson reply = status_reply("created");
    reply["id"] = *id;
    return json_reply(reply);
}

Result<Response> update_report_section(AppState& state, Request& request) {
    auto body = decode_json_body<UpdateSectionBody>(request);
    if (!body) return std::move(body.error());
    auto guarded = ensure_company_write_access(state, request.headers, body->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());
    // The id comes from the client, so the guarded company goes with it to tell update_section
    // whose section is meant.
    if (auto updated = rs::update_section(*state.pool, guarded->company, body->id, body->changes); !updated) {
        return std::unexpected(updated.error());
    }
    OrderedJson reply = status_reply("updated");
    reply["id"] = body->id;
    return json_reply(reply);
}

Result<Response> delete_report_section(AppState& state, Request& request) {
    auto query = decode_query<SectionIdQuery>(request);
    if (!query) return std::move(query.error());
    auto guarded = ensure_company_write_access(state, request.headers, query->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());
    if (auto deleted = rs::delete_section(*state.pool, guarded->company, query->id); !deleted) {
        return std::unexpected(deleted.error());
    }
    OrderedJson reply = status_reply("deleted");
    reply["id"] = query->id;
    return json_reply(reply);
}

// Turns the decoded items into SectionPosition values and hands the whole list over in one call,
// so the handler itself does not store positions one at a time.
Result<Response> reorder_report_sections(AppState& state, Request& request) {
    auto body = decode_json_body<ReorderBody>(request);
    if (!body) return std::move(body.error());
    auto guarded = ensure_company_write_access(state, request.headers, body->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());
    std::vector<rs::SectionPosition> positions;
    positions.reserve(body->items.size());
    for (const auto& item : body->items) positions.push_back({item.id, item.sort_order});
    if (auto done = rs::reorder_sections(*state.pool, guarded->company, positions); !done) {
        return std::unexpected(done.error());
    }
    OrderedJson reply = status_reply("reordered");
    // The number of entries sent, not a count returned by the store: two entries for the same id
    // count as 2.
    reply["count"] = body->items.size();
    return json_reply(reply);
}

// ---- mappings ----

Result<Response> list_section_accounts(AppState& state, Request& request) {
    auto query = decode_query<SectionAccountsQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    // The handler shares its name with the function it calls, so the rs prefix is needed to reach
    // the other one. The same goes for adding, removing and the bulk call below.
    auto rows = rs::list_section_accounts(*state.pool, *company, query->section_id);
    if (!rows) return std::unexpected(rows.error());
    OrderedJson out = OrderedJson::array();
    for (const auto& a : *rows) out.push_back(section_account_json(a));
    return json_reply(out);
}

Result<Response> add_section_account(AppState& state, Request& request) {
    auto body = decode_json_body<AddSectionAccountBody>(request);
    if (!body) return std::move(body.error());
    auto guarded = ensure_company_write_access(state, request.headers, body->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());
    // A mapping sent without sort_order gets 0; a missing sub_label stays unset.
    rs::MappingWrite mapping{body->section_id, body->account_id, body->sub_label, body->sort_order.value_or(0)};
    if (auto added = rs::add_section_account(*state.pool, guarded->company, mapping); !added) {
        return std::unexpected(added.error());
    }
    OrderedJson reply = status_reply("added");
    reply["section_id"] = body->section_id;
    reply["account_id"] = body->account_id;
    return json_reply(reply);
}

Result<Response> remove_section_account(AppState& state, Request& request) {
    auto query = decode_query<RemoveSectionAccountQuery>(request);
    // Removal reads its input from the query string, where adding reads a JSON body.
    if (!query) return std::move(query.error());
    auto guarded = ensure_company_write_access(state, request.headers, query->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());
    if (auto removed = rs::remove_section_account(*state.pool, guarded->company, query->section_id, query->account_id);
        !removed) {
        return std::unexpected(removed.error());
    }
    return json_reply(status_reply("removed"));
}

// Permission is settled for the body's company before the list is rebuilt, so a refused request
// does no further work.
Result<Response> apply_bulk_mappings(AppState& state, Request& request) {
    auto body = decode_json_body<BulkMappingBody>(request);
    if (!body) return std::move(body.error());
    auto guarded = ensure_company_write_access(state, request.headers, body->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());
    std::vector<rs::BulkMapping> items;
    items.reserve(body->mappings.size());
    // The loop takes the mappings by non-const reference because their strings are moved into the
    // new list. Afterwards the moved fields in body must not be relied on; section_id and
    // sort_order are plain copies.
    for (auto& m : body->mappings) {
        items.push_back(rs::BulkMapping{
            rs::MappingWrite{m.section_id, std::move(m.account_id), std::move(m.sub_label), m.sort_order.value_or(0)},
            std::move(m.company_id)});
    }
    auto count = rs::apply_bulk_mappings(*state.pool, guarded->company, items);
    if (!count) return std::unexpected(count.error());
    OrderedJson reply = status_reply("applied");
    // Here the count comes from apply_bulk_mappings, unlike reordering, which reports the number
    // of items sent.
    reply["count"] = *count;
    return json_reply(reply);
}

// ---- suggestions and assignment ----

Result<Response> suggest_mappings(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto suggestions = rs::suggest_mappings(*state.pool, *company);
    if (!suggestions) return std::unexpected(suggestions.error());
    // An object keyed by account, so a client finds a suggestion by account without searching a
    // list. No suggestions gives {}.
    OrderedJson out = OrderedJson::object();
    for (const auto& [account, s] : *suggestions) {
        OrderedJson o = OrderedJson::object();
        o["section_id"] = s.section_id;
        o["section_label"] = s.section_label;
        o["confidence"] = s.confidence;
        o["reason"] = s.reason;
        // ordered_json keeps keys in the order of insertion and finds them by linear search, so
        // this loop grows more than proportionally with the number of accounts.
        out[account] = std::move(o);
    }
    return json_reply(out);
}

Result<Response> reclassify_suggestions(AppState& state, Request& request) {
    auto query = decode_query<ReclassifyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    // Without a fiscal year the current UTC year is used; the reply carries the year so the client
    // can see which one applied.
    const std::int32_t year = query->fiscal_year.value_or(current_utc_year());
    auto rows = rs::reclassify_suggestions(*state.pool, *company, year);
    if (!rows) return std::unexpected(rows.error());
    OrderedJson items = OrderedJson::array();
    for (const auto& s : *rows) items.push_back(reclassification_json(s));
    OrderedJson reply = OrderedJson::object();
    reply["fiscal_year"] = year;
    // Equal to the length of items, as both come from the same rows.
    reply["count"] = rows->size();
    reply["items"] = std::move(items);
    return json_reply(reply);
}

Result<Response> auto_assign_mappings(AppState& state, Request& request) {
    auto body = decode_json_body<AutoAssignBody>(request);
    if (!body) return std::move(body.error());
    auto guarded = ensure_company_write_access(state, request.headers, body->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());
    auto outcome = rs::auto_assign_mappings(*state.pool, guarded->company);
    if (!outcome) return std::unexpected(outcome.error());
    // The status is ok whenever the call succeeds, also when added is 0.
    OrderedJson reply = status_reply("ok");
    reply["added"] = outcome->added;
    // The two kinds of skipped are reported apart, so a client can tell accounts that were already
    // mapped from those without a match.
    reply["skipped_already_mapped"] = outcome->skipped_already_mapped;
    reply["skipped_no_match"] = outcome->skipped_no_match;
    return json_reply(reply);
}

}  // namespace vorandel::api
