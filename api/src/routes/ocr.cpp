/*
 * Serves the HTTP routes that turn an uploaded receipt into a booking proposal and that keep the
 * supplier rules behind its suggestions. An extract request goes through request checks, file
 * detection, text reading and receipt parsing, then gains a rule suggestion and a matching
 * relation before one JSON reply is built. The rule routes decode their input, settle the company
 * through a guard and hand the work to the rule functions of the ocr namespace. Settings and rules
 * live in the database pool of the shared AppState, so a rule learned by one request can shape a
 * later extract for the same company.
 */
#include "vorandel/api/routes/ocr.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/error_response.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/multipart.hpp"
#include "vorandel/api/ocr/engine.hpp"
#include "vorandel/api/currency/rates.hpp"
#include "vorandel/api/ocr/ocr_service.hpp"
#include "vorandel/api/ocr/proposal.hpp"
#include "vorandel/api/ocr/receipt.hpp"
#include "vorandel/api/ocr/suppliers.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/api/rate_limiter.hpp"
#include "vorandel/ledger/json_decode.hpp"
#include "vorandel/ledger/records_json.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"

namespace vorandel::api {
namespace {

using OrderedJson = nlohmann::ordered_json;

// The OCR configuration is global: it is always read from company "default".
constexpr std::string_view kOcrSettingsCompany = "default";
// Fallback for the telvo_service_url setting. It is used in two places, the PDF step of
// extract_receipt and engine_text, so both reach the same service when nothing is configured.
constexpr std::string_view kDefaultServiceUrl = "http://127.0.0.1:8081";
// Learning, deleting and dismissing a rule all pass this one key to the write guard. Listing rules
// uses the read guard and needs no key.
constexpr std::string_view kRuleWriteKey = "booking.create";
// Fixed text that follows "upload error: " in the reply when the multipart body cannot be parsed.
// The parser's own error is not passed on.
constexpr std::string_view kReaderError = "Error parsing `multipart/form-data` request";
constexpr std::uint32_t kRelationsConsidered = 1000;
// A receipt file may be as large as any uploaded file (a phone photo is 2 to 8 MB).
constexpr std::size_t kMaxReceiptFileBytes = 25 * 1024 * 1024;

// Values come back as text, so callers compare strings: "true" switches OCR on, and any other
// text, such as "1" or "TRUE", leaves it off.
std::string ocr_setting(AppState& state, std::string_view key, std::string_view fallback) {
    return storage::load_setting_or_default(*state.pool, kOcrSettingsCompany, key, fallback);
}

// OrderedJson keeps keys in the order they were inserted, so the order of assignments in the
// handlers is the order of the reply's members.
Response json_reply(const OrderedJson& body) { return Response::json(200, json_text(body)); }

// Writes an empty optional as JSON null instead of dropping the key, so clients find the same
// members in the reply whether or not a value is known.
template <class T>
OrderedJson optional_json(const std::optional<T>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// A file over the limit: 413 with the limit named, in the shape of every error reply.
Response too_large_reply() {
    // The error is built as a validation error to get the common body, after which its status is
    // replaced. The 25 in the message is plain text and has to change together with
    // kMaxReceiptFileBytes.
    Response reply = core_error_into_response(CoreError::validation("error.upload.too_large|max_mb=25"));
    reply.status = 413;
    return reply;
}

struct CompanyQuery {
    std::optional<std::string> company_id;
};
void describe_query(QueryDecoder& d, CompanyQuery& q) { d.optional("company_id", q.company_id); }

struct RulesQuery {
    std::optional<std::string> company_id;
    std::optional<std::string> supplier;
};
void describe_query(QueryDecoder& d, RulesQuery& q) { d.optional("company_id", q.company_id).optional("supplier", q.supplier); }

struct DeleteRuleQuery {
    std::optional<std::string> company_id;
    std::optional<std::string> supplier_pattern;
};
void describe_query(QueryDecoder& d, DeleteRuleQuery& q) {
    d.optional("company_id", q.company_id).optional("supplier_pattern", q.supplier_pattern);
}

// Input of learn_rule. Supplier and account are required; the other members stay empty when the
// client leaves them out, and an empty company_id is resolved by the write guard.
struct LearnBody {
    std::string supplier;
    std::string account_id;
    std::optional<std::uint8_t> vat_rate;
    std::optional<std::string> relation_id;
    std::optional<std::string> company_id;
};
json::Status decode_record(json::Reader& r, LearnBody& out) {
    return json::RecordDecoder(r, "LearnBody")
        .required("supplier", out.supplier)
        .required("account_id", out.account_id)
        .optional("vat_rate", out.vat_rate)
        .optional("relation_id", out.relation_id)
        .optional("company_id", out.company_id)
        .run();
}

struct DismissRuleBody {
    std::optional<std::string> company_id;
    std::string supplier_pattern;
};
json::Status decode_record(json::Reader& r, DismissRuleBody& out) {
    return json::RecordDecoder(r, "DismissRuleBody")
        .optional("company_id", out.company_id)
        .required("supplier_pattern", out.supplier_pattern)
        .run();
}

// Answers 200 even when the program cannot be run: "installed" is then false and "version" null.
// The probe also runs while OCR is switched off, so an administrator can check the installation
// first. The fallbacks "false" and "nld+eng" are repeated in extract_receipt and must stay equal,
// or the status would report other settings than an extract uses.
Result<Response> ocr_status(AppState& state, Request&) {
    const std::string enabled = ocr_setting(state, "ocr_enabled", "false");
    const std::string configured = ocr_setting(state, "ocr_binary_path", "");
    const std::string languages = ocr_setting(state, "ocr_languages", "nld+eng");
    const std::string program = ocr::tesseract_program_or_default(configured);
    const auto version = ocr::probe_tesseract_version(program);
    OrderedJson body = OrderedJson::object();
    body["enabled"] = enabled == "true";
    body["binary"] = program;
    body["languages"] = languages;
    body["installed"] = version.has_value();
    body["version"] = version ? OrderedJson(*version) : OrderedJson(nullptr);
    return json_reply(body);
}

// Result of whichever reader succeeded. The source ends up in the reply as the origin of the text;
// lines are filled only by the telvo path and stay empty for Tesseract and for the PDF step.
struct EngineText {
    std::string text;
    std::string source;
    std::vector<ocr::TelvoOcrLine> lines;
};

// Runs the local program after a successful probe (a PDF page by page); `probe_failed`
// builds the error of a failed probe.
Result<EngineText> tesseract_text(const std::string& program, const std::string& upload, ocr::ReceiptFileKind kind,
                                  const std::string& languages,
                                  const std::function<CoreError(const std::string&)>& probe_failed) {
    // Probing first separates a program that cannot be started from one that runs but fails on
    // this file. The caller supplies the wording of the first case, because only it knows whether
    // another engine was tried before.
    if (auto probe = ocr::probe_tesseract_version(program); !probe) return fail(probe_failed(probe.error()));
    auto text = ocr::run_tesseract_on_upload(program, upload, kind, languages);
    if (!text) return fail(CoreError::import("OCR failed: " + text.error()));
    return EngineText{std::move(*text), "tesseract", {}};
}

Result<EngineText> engine_text(AppState& state, const std::string& program, const std::string& languages,
                               const std::string& upload, ocr::ReceiptFileKind kind, const std::string& filename) {
    // The setting picks one of three paths: "tesseract" uses only the local program, "telvo" uses
    // only the service, and any other value, including the default "auto", tries the service first
    // and the local program second.
    const std::string engine = ocr_setting(state, "ocr_engine", "auto");
    const std::string url = ocr_setting(state, "telvo_service_url", kDefaultServiceUrl);
    if (engine == "tesseract") {
        return tesseract_text(program, upload, kind, languages, [](const std::string& e) {
            return CoreError::validation("error.ocr.binary_missing|reason=" + e);
        });
    }
    auto read = ocr::telvo_ocr_image(url, upload, filename);
    if (read) return EngineText{std::move(read->text), "telvo", std::move(read->lines)};
    // With the service chosen explicitly its failure is final, so no local run hides it.
    if (engine == "telvo") return fail(CoreError::import("telvo failed: " + read.error()));
    // Kept for the combined error below. The lambda captures it by reference, which holds because
    // tesseract_text calls it before returning. If the probe succeeds and the run itself fails,
    // the reply tells only the Tesseract error and the service error is found in the log.
    const std::string service_error = read.error();
    spdlog::info("telvo unavailable ({}), falling back to Tesseract", service_error);
    return tesseract_text(program, upload, kind, languages, [&](const std::string& e) {
        return CoreError::validation("error.ocr.no_engine_available|telvo=" + service_error + "|tesseract=" + e);
    });
}

// The order of the steps decides which error a client sees and what counts towards the rate limit.
// An upload is parsed only after OCR is known to be enabled and the limiter has let the request
// through.
Result<Response> extract_receipt(AppState& state, Request& request) {
    // Refusals of the decoders come first: they neither need OCR on nor count.
    auto query = decode_query<CompanyQuery>(request);
    // The decoder's error is already a complete Response, so it is returned as the reply and does
    // not go through fail.
    if (!query) return std::move(query.error());
    const auto boundary = multipart_boundary(request.header("content-type").value_or(""));
    if (!boundary) return Response::text(400, std::string(kInvalidBoundary));
    const std::string company = query->company_id.value_or("default");

    if (ocr_setting(state, "ocr_enabled", "false") != "true") return fail(CoreError::validation("error.ocr.disabled"));
    // This call both tests and counts. A request refused later, for example for an empty or
    // unsupported file, has therefore used up an attempt, while one refused above because OCR is
    // disabled has not.
    if (state.action_limiter->check_and_record(client_rate_limit_key(request.headers), "ocr_extract")) {
        return fail(CoreError::rate_limited("error.ocr.rate_limited"));
    }
    const std::string program = ocr::tesseract_program_or_default(ocr_setting(state, "ocr_binary_path", ""));
    const std::string languages = ocr_setting(state, "ocr_languages", "nld+eng");

    auto parts = parse_multipart_views(request.body_view(), *boundary);
    if (!parts) return fail(CoreError::import("upload error: " + std::string(kReaderError)));
    std::string filename = "upload.png";
    std::string upload;
    // The first part with content is taken as the receipt, whatever its field name; empty parts
    // are skipped. The name "upload.png" remains when no part up to that one carries a filename.
    for (const auto& part : *parts) {
        if (part.filename) filename = *part.filename;
        if (part.data.empty()) continue;
        // The limit itself is allowed: 25 * 1024 * 1024 is 26214400 bytes, so a part of that size
        // passes and one byte more gives 413. Testing before the copy below avoids duplicating an
        // oversized part.
        if (part.data.size() > kMaxReceiptFileBytes) return too_large_reply();
        upload = std::string(part.data);
        break;
    }
    if (upload.empty()) return fail(CoreError::import("No file uploaded"));
    // Nothing reads the upload before its first bytes show an image or a PDF.
    const auto kind = ocr::receipt_file_kind(upload);
    if (!kind) return fail(CoreError::validation(std::string(ocr::kNotImageOrPdf)));

    std::optional<EngineText> read;
    // A PDF first gets its own extraction step. When that yields nothing its error is dropped and
    // read stays empty, so the PDF goes on to the engines just like an image.
    if (*kind == ocr::ReceiptFileKind::Pdf) {
        const std::string url = ocr_setting(state, "telvo_service_url", kDefaultServiceUrl);
        if (auto pdf = ocr::extract_pdf_text_or_images(upload, url)) {
            read = EngineText{std::move(pdf->text), std::move(pdf->source), {}};
        }
    }
    if (!read) {
        auto engine = engine_text(state, program, languages, upload, *kind, filename);
        if (!engine) return std::unexpected(engine.error());
        read = std::move(*engine);
    }

    // The parser gets a null pointer instead of an empty list when the reader delivered no
    // separate lines, and then has only the text to work with.
    const ocr::ParsedReceipt receipt = ocr::parse_receipt(read->text, read->lines.empty() ? nullptr : &read->lines,
                                                          currency::base_currency(*state.pool));

    std::optional<ocr::RuleSuggestion> suggestion;
    // Suggestions are on unless the setting is exactly "false", the reverse of ocr_enabled, which
    // needs exactly "true". Without a supplier guess, or with one that normalises to nothing, no
    // rule is looked up and the suggestion members become null.
    if (ocr_setting(state, "account_suggestions_enabled", "true") != "false" && receipt.supplier_guess) {
        const std::string key = ocr::normalise_supplier_text(*receipt.supplier_guess);
        if (!key.empty()) {
            auto found = ocr::suggest_from_supplier_rules(*state.pool, company, key);
            // A failed rule lookup ends the request, whereas a failed relation list below is only
            // logged and leaves the match empty.
            if (!found) return std::unexpected(found.error());
            suggestion = std::move(*found);
        }
    }

    std::optional<ocr::SupplierMatch> match;
    ListParams page;
    // Only the first page is requested, so at most kRelationsConsidered relations take part in the
    // matching.
    page.page = 1;
    page.per_page = kRelationsConsidered;
    auto relations = storage::SqliteRelationStore(state.pool).list_relations_page(company, page, std::nullopt);
    if (!relations) {
        spdlog::warn("relations list voor fuzzy match faalde: {}", relations.error().to_string());
    } else {
        std::optional<ocr::SupplierMatch> by_name;
        // Matching by name needs a supplier guess; matching by the full text runs regardless, so a
        // relation can still be found when no supplier was recognised. choose_relation_match
        // decides between the two results.
        if (receipt.supplier_guess) by_name = ocr::match_relation_by_name(*receipt.supplier_guess, relations->items);
        match = ocr::choose_relation_match(by_name, ocr::match_relation_by_text(receipt.raw_text, relations->items));
    }

    OrderedJson body = OrderedJson::object();
    body["filename"] = filename;
    body["source"] = read->source;
    // The proposal's members, with the matched relation beside the supplier as printed.
    OrderedJson proposal = ocr::proposal_json(receipt);
    // Copying member by member, rather than assigning the whole object, lets supplier_match be
    // inserted directly after supplier_guess. The values are moved out, so proposal must not be
    // read after this loop.
    for (auto& [key, value] : proposal.items()) {
        body[key] = std::move(value);
        if (key != "supplier_guess") continue;
        if (match) {
            OrderedJson m = OrderedJson::object();
            m["relation_id"] = match->relation_id;
            m["relation_name"] = match->relation_name;
            m["score"] = match->score;
            body["supplier_match"] = std::move(m);
        } else {
            body["supplier_match"] = nullptr;
        }
    }
    body["raw_text"] = receipt.raw_text;
    // A null pointer stands for "no suggestion". All seven members below are written either way,
    // so their presence tells a client nothing; their values do.
    const ocr::RuleSuggestion* s = suggestion ? &*suggestion : nullptr;
    body["suggested_account_id"] = s ? OrderedJson(s->account_id) : OrderedJson(nullptr);
    body["suggested_vat_rate"] = s ? optional_json(s->vat_rate) : OrderedJson(nullptr);
    body["suggested_relation_id"] = s ? optional_json(s->relation_id) : OrderedJson(nullptr);
    body["matched_pattern"] = s ? OrderedJson(s->matched_pattern) : OrderedJson(nullptr);
    body["match_times_used"] = s ? optional_json(s->times_used) : OrderedJson(nullptr);
    body["match_kind"] = s ? OrderedJson(s->match_kind) : OrderedJson(nullptr);
    body["confidence"] = s ? optional_json(s->confidence) : OrderedJson(nullptr);
    return json_reply(body);
}

Result<Response> learn_rule(AppState& state, Request& request) {
    auto body = decode_json_body<LearnBody>(request);
    if (!body) return std::move(body.error());
    // The guard runs before anything is stored, and the rule is written for the company it
    // returns, not for the company_id in the body.
    auto guarded = ensure_company_write_access(state, request.headers, body->company_id, kRuleWriteKey);
    if (!guarded) return std::unexpected(guarded.error());
    auto pattern = ocr::learn_supplier_rule(*state.pool, guarded->company, body->supplier, body->account_id,
                                            body->vat_rate, body->relation_id);
    if (!pattern) return std::unexpected(pattern.error());
    OrderedJson reply = OrderedJson::object();
    reply["status"] = "learned";
    // Returns the pattern given back by learn_supplier_rule rather than the supplier text sent, so
    // the client knows under which pattern the rule is held.
    reply["supplier_pattern"] = *pattern;
    return json_reply(reply);
}

Result<Response> list_rules(AppState& state, Request& request) {
    auto query = decode_query<RulesQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    // An absent supplier is passed on as an empty optional; filtering is left to
    // list_supplier_rules. No matching rules gives an empty "items" array, not an error.
    auto rules = ocr::list_supplier_rules(*state.pool, *company, query->supplier);
    if (!rules) return std::unexpected(rules.error());
    OrderedJson items = OrderedJson::array();
    for (const auto& r : *rules) {
        OrderedJson item = OrderedJson::object();
        item["supplier_pattern"] = r.supplier_pattern;
        item["account_id"] = r.account_id;
        item["vat_rate"] = optional_json(r.vat_rate);
        item["relation_id"] = optional_json(r.relation_id);
        item["times_used"] = r.times_used;
        item["last_used_at"] = r.last_used_at;
        items.push_back(std::move(item));
    }
    OrderedJson reply = OrderedJson::object();
    reply["items"] = std::move(items);
    return json_reply(reply);
}

Result<Response> delete_rule(AppState& state, Request& request) {
    auto query = decode_query<DeleteRuleQuery>(request);
    if (!query) return std::move(query.error());
    auto guarded = ensure_company_write_access(state, request.headers, query->company_id, kRuleWriteKey);
    if (!guarded) return std::unexpected(guarded.error());
    // An absent and an empty pattern are refused alike, which also makes the dereference in the
    // delete call below valid. The check follows the guard, so a caller without write access gets
    // the access error first.
    if (!query->supplier_pattern || query->supplier_pattern->empty()) {
        return fail(CoreError::validation("supplier_pattern required"));
    }
    if (auto deleted = ocr::delete_supplier_rule(*state.pool, guarded->company, *query->supplier_pattern); !deleted) {
        return std::unexpected(deleted.error());
    }
    return json_reply(OrderedJson{{"status", "deleted"}});
}

Result<Response> dismiss_rule(AppState& state, Request& request) {
    auto body = decode_json_body<DismissRuleBody>(request);
    if (!body) return std::move(body.error());
    auto guarded = ensure_company_write_access(state, request.headers, body->company_id, kRuleWriteKey);
    if (!guarded) return std::unexpected(guarded.error());
    // Trimming serves this test only: a pattern of nothing but spaces is refused, while any other
    // is passed on exactly as it was sent.
    if (trim_unicode_space(body->supplier_pattern).empty()) {
        return fail(CoreError::validation("supplier_pattern required"));
    }
    auto stamp = ocr::dismiss_supplier_rule(*state.pool, guarded->company, body->supplier_pattern);
    if (!stamp) return std::unexpected(stamp.error());
    OrderedJson reply = OrderedJson::object();
    reply["status"] = "dismissed";
    // The stamp comes from dismiss_supplier_rule, so the client shows the moment given by the rule
    // store and not one of its own.
    reply["dismissed_at"] = *stamp;
    return json_reply(reply);
}

}  // namespace

// Paths are relative to wherever the caller mounts this router. "/rules" is registered twice, with
// GET for listing and DELETE for removing.
Router build_ocr_router() {
    Router router;
    router.get("/status", ocr_status);
    router.post("/extract", extract_receipt);
    router.post("/learn", learn_rule);
    router.get("/rules", list_rules);
    router.del("/rules", delete_rule);
    router.post("/rules/dismiss", dismiss_rule);
    return router;
}

}  // namespace vorandel::api
