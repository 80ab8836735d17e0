/*
 * Serves the HTTP routes that manage a company's integrations: the provider lists, create, read,
 * update and delete, the connection test, manual sync, payout matching, run history and the PSD2
 * bank consent. Company-bound handlers decode the request, pass the read or write guard, then call
 * the integrations module with the company that guard returned. Integration errors pass through
 * one mapping helper, while guard errors are returned as they are. Create and update check their
 * settings before they store anything, and create, update and delete write an audit entry only
 * after the change has succeeded. The PSD2 callback takes its own path, without a guard.
 */
#include "vorandel/api/routes/integrations.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/error_response.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/integrations/catalog.hpp"
#include "vorandel/api/integrations/integrations.hpp"
#include "vorandel/api/integrations/payroll.hpp"
#include "vorandel/api/integrations/psd2.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/ledger/json_decode.hpp"

namespace vorandel::api {
namespace {

using integrations::IntegrationError;
using integrations::map_integration_error_to_api_error;
using OrderedJson = nlohmann::ordered_json;

// Required by every handler here that goes through the write guard, including test, sync and
// payout matching, although those do not edit the integration's settings.
constexpr std::string_view kManageKey = "integration.manage";

// ---- requests ----

struct IntegrationListQuery {
    std::optional<std::string> company_id;
};
void describe_query(QueryDecoder& d, IntegrationListQuery& q) { d.optional("company_id", q.company_id); }

struct IntegrationIdQuery {
    std::optional<std::string> company_id;
    std::string id;
};
void describe_query(QueryDecoder& d, IntegrationIdQuery& q) {
    d.optional("company_id", q.company_id).required("id", q.id);
}

// Any JSON value, kept with its key order. With `null_is_absent` a null leaves the target empty.
json::Status decode_any(json::Reader& r, std::optional<OrderedJson>& out, bool null_is_absent) {
    if (null_is_absent && r.peek() == json::Reader::Kind::Null) {
        // The null still has to be consumed, or the reader would stay in front of it and the rest
        // of the record would be misread.
        auto s = r.read_literal();
        if (!s) return s;
        out.reset();
        return {};
    }
    // skip_value hands back the raw text of one value, whatever its type, and moves the reader
    // past it; that text is then parsed separately into the ordered type.
    auto raw = r.skip_value();
    if (!raw) return std::unexpected(raw.error());
    // The last argument turns parse exceptions off, so bad text would give a discarded value
    // instead of throwing through the decoder.
    out = OrderedJson::parse(*raw, nullptr, false);
    return {};
}

// `credentials` is optional only as a C++ type: the decoder below demands the key. `config` may
// really be absent, and create_integration_handler then fills in an empty object.
struct CreatePayload {
    std::optional<std::string> company_id;
    std::string provider;
    std::string name;
    bool sandbox = false;
    std::optional<OrderedJson> credentials;
    std::optional<OrderedJson> config;
    std::optional<std::string> sync_journal_id;
    std::int64_t sync_interval_minutes = 15;
};
json::Status decode_record(json::Reader& r, CreatePayload& out) {
    using Rule = json::RecordDecoder::Rule;
    // The lambdas capture `out` by reference, which holds because run() finishes within this
    // statement. The defaults given here repeat the member initialisers and should be changed
    // together with them.
    return json::RecordDecoder(r, "CreatePayload")
        .optional("company_id", out.company_id)
        .required("provider", out.provider)
        .required("name", out.name)
        .with_default("sandbox", out.sandbox, false)
        .custom("credentials", Rule::Required, [&](json::Reader& rd) { return decode_any(rd, out.credentials, false); })
        .custom("config", Rule::Optional, [&](json::Reader& rd) { return decode_any(rd, out.config, false); })
        .optional("sync_journal_id", out.sync_journal_id)
        .with_default("sync_interval_minutes", out.sync_interval_minutes, std::int64_t{15})
        .run();
}

// Every field is optional, and an empty one means "keep what is stored". There is no provider or
// company field: the provider cannot be changed by an update, and the company comes from the
// query.
struct IntegrationUpdate {
    std::optional<std::string> name;
    std::optional<bool> enabled;
    std::optional<bool> sandbox;
    std::optional<OrderedJson> credentials;
    std::optional<OrderedJson> config;
    std::optional<std::string> sync_journal_id;
    std::optional<std::int64_t> sync_interval_minutes;
};
json::Status decode_record(json::Reader& r, IntegrationUpdate& out) {
    using Rule = json::RecordDecoder::Rule;
    // Credentials and config are decoded with null counted as absent, so sending null for either
    // leaves the stored value alone instead of overwriting it.
    return json::RecordDecoder(r, "IntegrationUpdate")
        .optional("name", out.name)
        .optional("enabled", out.enabled)
        .optional("sandbox", out.sandbox)
        .custom("credentials", Rule::Optional, [&](json::Reader& rd) { return decode_any(rd, out.credentials, true); })
        .custom("config", Rule::Optional, [&](json::Reader& rd) { return decode_any(rd, out.config, true); })
        .optional("sync_journal_id", out.sync_journal_id)
        .optional("sync_interval_minutes", out.sync_interval_minutes)
        .run();
}

// Unlike the other routes for an existing integration, this one takes the company and the id from
// the body, not from the query.
struct StartConsentBody {
    std::optional<std::string> company_id;
    std::string id;
    std::string bank_id;
    std::optional<std::string> market;
};
json::Status decode_record(json::Reader& r, StartConsentBody& out) {
    return json::RecordDecoder(r, "StartConsentBody")
        .optional("company_id", out.company_id)
        .required("id", out.id)
        .required("bank_id", out.bank_id)
        .optional("market", out.market)
        .run();
}

// The aggregator's return to the public callback; `state` is required.
struct Psd2CallbackParams {
    std::string state;
    std::optional<std::string> code;
    std::optional<std::string> error;
};
// Both `code` and `error` may be missing; they are handed on as they came, and psd2_callback
// decides what the combination means.
void describe_query(QueryDecoder& d, Psd2CallbackParams& q) {
    d.required("state", q.state).optional("code", q.code).optional("error", q.error);
}

Response json_reply(const OrderedJson& body) { return Response::json(200, body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace)); }

// Returns std::unexpected, so a handler can write `return integration_failure(...)` directly. Use
// it for IntegrationError only; errors that are already CoreError go out through a plain
// std::unexpected.
std::unexpected<CoreError> integration_failure(const IntegrationError& e) {
    return std::unexpected(map_integration_error_to_api_error(e));
}

// ---- handlers ----

Result<Response> list_integration_providers(AppState& state, Request&) {
    // The request is not read, so the answer depends only on which providers are registered, in
    // the sorted order of their ids.
    const auto& registry = *state.integrations->registry;
    OrderedJson providers = OrderedJson::array();
    for (const auto& id : integrations::list_providers_sorted(registry)) {
        auto provider = integrations::get_provider(registry, id);
        OrderedJson item = OrderedJson::object();
        item["kind"] = id;
        // If the lookup finds no provider, the key is built from the id, so an id "abc" gives
        // "integrations.provider.abc" and the entry still has a label key.
        item["label_key"] = provider ? provider->label_key() : "integrations.provider." + id;
        providers.push_back(std::move(item));
    }
    return json_reply(OrderedJson{{"providers", std::move(providers)}});
}

Result<Response> list_integration_catalog(AppState& state, Request&) {
    const auto ids = integrations::list_providers_sorted(*state.integrations->registry);
    OrderedJson items = OrderedJson::array();
    for (const auto& entry : integrations::build_integration_catalog()) {
        OrderedJson item = integrations::to_json(entry);
        // Catalog entries are listed whether or not a provider is registered for them; this flag
        // lets the client tell the two apart. The ids are fetched once before the loop.
        item["in_registry"] = std::find(ids.begin(), ids.end(), entry.kind) != ids.end();
        items.push_back(std::move(item));
    }
    return json_reply(OrderedJson{{"items", std::move(items)}});
}

Result<Response> list_integrations_handler(AppState& state, Request& request) {
    auto query = decode_query<IntegrationListQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto list = integrations::list_integrations(*state.pool, *company);
    if (!list) return integration_failure(list.error());
    OrderedJson items = OrderedJson::array();
    for (const auto& i : *list) items.push_back(integrations::to_json(i));
    return json_reply(OrderedJson{{"items", std::move(items)}});
}

Result<Response> get_integration_handler(AppState& state, Request& request) {
    auto query = decode_query<IntegrationIdQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto found = integrations::get_integration(*state.pool, query->id, *company);
    // Two layers are unpacked: an error means the lookup itself failed, while an empty optional
    // means it worked but found nothing for this id and company. Only the second becomes "not
    // found".
    if (!found) return integration_failure(found.error());
    if (!*found) return integration_failure(IntegrationError::not_found(query->id));
    return json_reply(integrations::to_json(**found));
}

Result<Response> list_integration_runs_handler(AppState& state, Request& request) {
    auto query = decode_query<IntegrationIdQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    // The lookup is made for its check alone. list_integration_runs below takes only an id, so
    // this is what ties the runs to the caller's company; dropping it would show the runs of other
    // companies' integrations.
    auto found = integrations::get_integration(*state.pool, query->id, *company);
    if (!found) return integration_failure(found.error());
    if (!*found) return integration_failure(IntegrationError::not_found(query->id));
    // At most 50 runs are asked for; the limit is fixed, and the client cannot change it.
    auto runs = integrations::list_integration_runs(*state.pool, query->id, 50);
    if (!runs) return integration_failure(runs.error());
    return json_reply(OrderedJson{{"items", std::move(*runs)}});
}

Result<Response> create_integration_handler(AppState& state, Request& request) {
    auto body = decode_json_body<CreatePayload>(request);
    if (!body) return std::move(body.error());
    // The company comes from the body, so the body has to be decoded before the guard can run.
    // From here on guarded->company is used, never body->company_id.
    auto guarded = ensure_company_write_access(state, request.headers, body->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());

    // The provider passes three tests in turn: it must be in the catalog, must not be marked as
    // coming soon, and must be found in the registry. The order decides which error the client
    // sees, so a planned provider is reported as such and not as missing from the registry.
    auto entry = integrations::find_catalog_entry(body->provider);
    if (!entry) return integration_failure(IntegrationError::unknown_provider(body->provider));
    if (entry->status == integrations::CatalogStatus::ComingSoon) {
        // The reason holds a message key, then "|" and a name=value pair for the message, the same
        // form as the interval error below.
        return integration_failure(IntegrationError::config("provider not yet available (status=coming_soon)")
                                       .because("error.integrations.provider_coming_soon|provider=" + body->provider));
    }
    if (auto p = integrations::lookup_provider(*state.integrations->registry, body->provider); !p) {
        return integration_failure(p.error());
    }
    // Five is the smallest accepted interval: 4 is refused, 5 passes, and an omitted value has
    // already become 15. Zero and negative numbers are refused by the same test.
    if (body->sync_interval_minutes < 5) {
        return integration_failure(IntegrationError::config("sync_interval_minutes < 5")
                                       .because("error.integrations.sync_interval_too_short|minimum=5"));
    }
    integrations::NewIntegration values;
    values.company_id = guarded->company;
    values.provider = body->provider;
    values.name = body->name;
    values.sandbox = body->sandbox;
    values.credentials = body->credentials.value_or(OrderedJson(nullptr));
    // The empty object stands in only when the key is missing, so the config checks below run in
    // that case too.
    values.config = body->config.value_or(OrderedJson::object());
    values.sync_journal_id = body->sync_journal_id;
    values.sync_interval_minutes = body->sync_interval_minutes;
    // Both config checks run before create_integration, so a refused config leaves no stored
    // record behind.
    if (auto ok = integrations::check_config_overrides(values.config); !ok) return integration_failure(ok.error());
    // This check needs the company and the provider besides the config. Its error is returned
    // without integration_failure, because it is not an IntegrationError.
    if (auto ok = integrations::check_payroll_mapping_accounts(*state.pool, values.company_id, values.provider,
                                                                values.config);
        !ok) {
        return std::unexpected(ok.error());
    }

    // Writing goes through the store, while the plain reads and the delete use the pool directly;
    // update_integration_handler does the same.
    auto created = integrations::create_integration(state.integrations->store, values);
    if (!created) return integration_failure(created.error());
    // Reached only after a successful create. The entry names the provider and the integration,
    // but not the credentials or the config.
    integrations::audit_integration_action(state.pool, guarded->company, "create", created->id,
                                           "provider=" + created->provider + ", name=" + created->name);
    return json_reply(integrations::to_json(*created));
}

Result<Response> update_integration_handler(AppState& state, Request& request) {
    auto query = decode_query<IntegrationIdQuery>(request);
    if (!query) return std::move(query.error());
    auto body = decode_json_body<IntegrationUpdate>(request);
    if (!body) return std::move(body.error());
    auto guarded = ensure_company_write_access(state, request.headers, query->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());
    const std::string& company = guarded->company;

    // The stored record is needed for two things: to fill in the fields the client left out, and
    // to supply the provider for the payroll check.
    auto stored = integrations::get_integration(*state.pool, query->id, company);
    if (!stored) return integration_failure(stored.error());
    if (!*stored) return integration_failure(IntegrationError::not_found(query->id));
    // Refers into `stored`, which therefore has to stay alive and unchanged until the last use of
    // `current`.
    const auto& current = **stored;

    // The change is a complete set of values, not a partial one. With a body of only {"sandbox":
    // true}, the name, enabled flag, config, journal and interval all come from the stored record
    // and just the sandbox flag is new.
    integrations::IntegrationChange change;
    change.name = body->name.value_or(current.name);
    change.enabled = body->enabled.value_or(current.enabled);
    change.sandbox = body->sandbox.value_or(current.sandbox);
    // The config is replaced as a whole and its keys are not merged, so a client that wants to
    // alter one key has to send all the others as well.
    change.config = body->config ? *body->config : current.config;
    change.sync_journal_id = body->sync_journal_id ? body->sync_journal_id : current.sync_journal_id;
    change.sync_interval_minutes = body->sync_interval_minutes.value_or(current.sync_interval_minutes);
    // Credentials are the one field not filled in from the stored record: an empty optional is
    // passed on to say that none were sent.
    change.credentials = body->credentials;
    // Only a newly sent config is checked. A rename, for instance, skips both checks, so it does
    // not fail over a config that was stored earlier.
    if (body->config) {
        if (auto ok = integrations::check_config_overrides(*body->config); !ok) return integration_failure(ok.error());
        if (auto ok = integrations::check_payroll_mapping_accounts(*state.pool, company, current.provider, *body->config);
            !ok) {
            return std::unexpected(ok.error());
        }
    }

    auto updated = integrations::update_integration(state.integrations->store, query->id, company, change);
    if (!updated) return integration_failure(updated.error());
    // The record was found above, but it can be gone by the time of the write, so the empty result
    // is tested a second time.
    if (!*updated) return integration_failure(IntegrationError::not_found(query->id));
    integrations::audit_integration_action(state.pool, company, "update", query->id, std::nullopt);
    return json_reply(integrations::to_json(**updated));
}

Result<Response> delete_integration_handler(AppState& state, Request& request) {
    auto query = decode_query<IntegrationIdQuery>(request);
    if (!query) return std::move(query.error());
    auto guarded = ensure_company_write_access(state, request.headers, query->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());
    auto removed = integrations::delete_integration(*state.pool, query->id, guarded->company);
    if (!removed) return integration_failure(removed.error());
    // As with the lookups, an empty optional means there was nothing to delete for this id and
    // company. The audit entry is then skipped.
    if (!*removed) return integration_failure(IntegrationError::not_found(query->id));
    integrations::audit_integration_action(state.pool, guarded->company, "delete", query->id, std::nullopt);
    OrderedJson reply = OrderedJson::object();
    reply["deleted"] = true;
    // The inner value is the count of drafts rejected along with the integration, so the client
    // can report that side effect.
    reply["rejected_drafts"] = **removed;
    return json_reply(reply);
}

Result<Response> test_integration_handler(AppState& state, Request& request) {
    auto query = decode_query<IntegrationIdQuery>(request);
    if (!query) return std::move(query.error());
    auto guarded = ensure_company_write_access(state, request.headers, query->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());
    // A failed test is returned as an error reply, so a client sees "ok" only when the test went
    // through.
    if (auto tested = integrations::test_integration(state, query->id, guarded->company); !tested) {
        return integration_failure(tested.error());
    }
    return json_reply(OrderedJson{{"status", "ok"}});
}

Result<Response> sync_integration_handler(AppState& state, Request& request) {
    auto query = decode_query<IntegrationIdQuery>(request);
    if (!query) return std::move(query.error());
    auto guarded = ensure_company_write_access(state, request.headers, query->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());
    // The sync runs within the request, and the reply waits for its outcome. "manual" is passed as
    // the trigger of this run.
    auto outcome = integrations::run_integration_sync(state, query->id, guarded->company, "manual");
    if (!outcome) return integration_failure(outcome.error());
    OrderedJson reply = OrderedJson::object();
    reply["events_processed"] = outcome->events_processed;
    reply["events_skipped"] = outcome->events_skipped;
    // The cursor and the note are written as null when empty, so both keys are present in every
    // successful reply.
    reply["new_cursor"] = outcome->new_cursor ? OrderedJson(*outcome->new_cursor) : OrderedJson(nullptr);
    reply["note"] = outcome->note ? OrderedJson(*outcome->note) : OrderedJson(nullptr);
    return json_reply(reply);
}

Result<Response> match_payouts_handler(AppState& state, Request& request) {
    auto query = decode_query<IntegrationIdQuery>(request);
    if (!query) return std::move(query.error());
    auto guarded = ensure_company_write_access(state, request.headers, query->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());
    // The reply carries the value match_payouts returns, so a run that matches nothing is still a
    // success and not an error.
    auto matched = integrations::match_payouts(*state.pool, query->id, guarded->company);
    if (!matched) return integration_failure(matched.error());
    return json_reply(OrderedJson{{"matched", *matched}});
}

Result<Response> start_psd2_consent_handler(AppState& state, Request& request) {
    auto body = decode_json_body<StartConsentBody>(request);
    if (!body) return std::move(body.error());
    auto guarded = ensure_company_write_access(state, request.headers, body->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());
    // Nothing is completed here: the client gets the consent id and the address where the user
    // authorises it, and the flow comes back through psd2_callback_handler.
    auto started = integrations::start_psd2_consent(state, guarded->company, body->id, body->bank_id, body->market);
    if (!started) return integration_failure(started.error());
    OrderedJson reply = OrderedJson::object();
    reply["consent_id"] = started->consent_id;
    reply["authorize_url"] = started->authorize_url;
    return json_reply(reply);
}

// Public: no session, no company guard; the consent named by the state decides the
// company. Always a redirect to the integrations page.
Result<Response> psd2_callback_handler(AppState& state, Request& request) {
    auto query = decode_query<Psd2CallbackParams>(request);
    // A request without `state` ends here with the decoder's reply; the redirect below applies
    // once the query has been decoded.
    if (!query) return std::move(query.error());
    // psd2_callback returns a plain outcome string and no error type, so success and failure take
    // the same way out, through the redirect. The query is moved from and must not be used
    // afterwards.
    const std::string outcome = integrations::psd2_callback(
        state, integrations::Psd2CallbackQuery{std::move(query->state), std::move(query->code), std::move(query->error)});
    return integrations::psd2_callback_redirect(outcome);
}

}  // namespace

// Paths are relative to wherever this router is mounted. Ids travel in the query or the body,
// never in the path, so fixed paths such as "/runs" cannot clash with an id.
Router build_integrations_router() {
    Router router;
    router.get("/", list_integrations_handler);
    router.post("/", create_integration_handler);
    router.get("/providers", list_integration_providers);
    router.get("/catalog", list_integration_catalog);
    router.get("/get", get_integration_handler);
    router.post("/update", update_integration_handler);
    router.post("/delete", delete_integration_handler);
    router.post("/test", test_integration_handler);
    router.post("/sync", sync_integration_handler);
    router.post("/match-payouts", match_payouts_handler);
    router.get("/runs", list_integration_runs_handler);
    router.post("/psd2/start-consent", start_psd2_consent_handler);
    router.get("/psd2/callback", psd2_callback_handler);
    return router;
}

}  // namespace vorandel::api
