// What a held change changes from, and what an approval of it may still do: a change is
// carried out only on the values it was asked against, field by field for an update, so
// an approval never undoes a newer change nor writes back what an erasure removed.

#include <nlohmann/json.hpp>

#include "vorandel/api/approvals_rules.hpp"
#include "vorandel/api/companies/companies.hpp"
#include "vorandel/api/relations/invoicing.hpp"
#include "vorandel/api/stores.hpp"
#include "vorandel/ledger/records_json.hpp"
#include "vorandel/ledger/services.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api::approvals {
namespace {

using Json = nlohmann::json;

// The fields of a company that a filed company update names (its payload's keys besides
// "id"), in the form its stored values take.
constexpr const char* kCompanyFields[] = {"name",        "tax_ident", "tax_registration_country", "street",
                                          "city",        "postal_code", "country", "kvk_number"};

// The entity as it is stored now, in the form its change payload takes; nothing when it
// does not exist.
Result<std::optional<Json>> stored_form(const AppState& state, const std::string& company_id,
                                        std::string_view entity_type, const std::string& entity_id) {
    const auto store = storage_from_state(state);
    if (entity_type == "ledger_account") {
        auto account = store.accounts().fetch_ledger_account(company_id, entity_id);
        if (!account) return fail(account.error());
        if (!*account) return std::optional<Json>{};
        return std::optional<Json>{Json::parse(to_json(**account).dump())};
    }
    if (entity_type == "relation") {
        auto relation = RelationsService(store.relations()).get_relation(company_id, entity_id);
        if (!relation) return fail(relation.error());
        if (!*relation) return std::optional<Json>{};
        auto invoicing = fetch_relation_invoicing(*state.pool, company_id, entity_id);
        if (!invoicing) return fail(invoicing.error());
        return std::optional<Json>{Json::parse(relation_json(**relation, *invoicing).dump())};
    }
    if (entity_type == "journal") {
        auto journal = store.journals().fetch_journal(company_id, entity_id);
        if (!journal) return fail(journal.error());
        if (!*journal) return std::optional<Json>{};
        return std::optional<Json>{Json::parse(to_json(**journal).dump())};
    }
    auto company = companies::read_company(*state.pool, entity_id);
    if (!company) {
        if (company.error().is<error_case::NotFound>()) return std::optional<Json>{};
        return fail(company.error());
    }
    return std::optional<Json>{Json::parse(companies::to_json(*company).dump())};
}

// The values an update asks for, by field. A company update names only the fields it
// sets: an empty name and a blank country keep the stored one, a blank text of the other
// fields clears it. Other entities are sent whole.
Json requested_values(std::string_view entity_type, const Json& payload) {
    Json out = Json::object();
    if (!payload.is_object()) return out;
    if (entity_type != "company") {
        for (const auto& [key, value] : payload.items()) {
            if (key != "company_id" && key != "id") out[key] = value;
        }
        return out;
    }
    for (const char* key : kCompanyFields) {
        const auto it = payload.find(key);
        if (it == payload.end() || !it->is_string()) continue;
        const std::string text(trim_unicode_space(it->get<std::string>()));
        const std::string_view field(key);
        const bool kept_when_blank = field == "name" || field == "country" || field == "tax_registration_country";
        if (text.empty() && kept_when_blank) continue;
        out[key] = text.empty() && field != "kvk_number" ? Json(nullptr) : Json(text);
    }
    return out;
}

Json value_or_null(const Json& object, const std::string& key) {
    const auto it = object.find(key);
    return it == object.end() ? Json(nullptr) : *it;
}

// The update narrowed to the fields of `base`: the stored entity with the requested
// values of those fields; for a company, the payload with its other fields left out.
Json narrowed_update(std::string_view entity_type, const Json& stored, const Json& payload, const Json& base) {
    if (entity_type == "company") {
        Json out = Json::object();
        out["id"] = value_or_null(payload, "id");
        out["name"] = base.contains("name") ? value_or_null(payload, "name") : Json("");
        for (const char* key : kCompanyFields) {
            if (std::string_view(key) != "name") out[key] = base.contains(key) ? value_or_null(payload, key) : Json(nullptr);
        }
        return out;
    }
    Json out = stored;
    for (const auto& [key, value] : base.items()) out[key] = value_or_null(payload, key);
    return out;
}

ChangeToApply not_applied(std::string_view reason) {
    ChangeToApply out;
    out.reason = std::string(reason);
    return out;
}

}  // namespace

Result<std::optional<std::string>> change_base_record(const AppState& state, const std::string& company_id,
                                                      std::string_view entity_type, std::string_view operation,
                                                      std::string_view entity_id, std::string_view payload_json) {
    if (operation != "update" && operation != "delete") return std::optional<std::string>{};
    auto stored = stored_form(state, company_id, entity_type, std::string(entity_id));
    if (!stored) return fail(stored.error());
    if (!*stored) return std::optional<std::string>{"null"};
    if (operation == "delete") return std::optional<std::string>{(*stored)->dump()};
    const Json payload = Json::parse(payload_json, nullptr, false);
    Json base = Json::object();
    const Json requested = requested_values(entity_type, payload);
    for (const auto& [key, value] : requested.items()) {
        Json now = value_or_null(**stored, key);
        if (now != value) base[key] = std::move(now);
    }
    return std::optional<std::string>{base.dump()};
}

Result<ChangeToApply> change_to_apply(const AppState& state, const std::string& company_id,
                                      const std::string& entity_type, const std::string& operation,
                                      const std::optional<std::string>& entity_id, const std::string& payload_json,
                                      const std::optional<std::string>& changed_from) {
    ChangeToApply out;
    out.applies = true;
    out.payload_json = payload_json;
    // A create has nothing to compare; without an entity id the apply step names the fault.
    if ((operation != "update" && operation != "delete") || !entity_id) return out;
    // A company change is filed under "default" and names its company by the entity id.
    auto stored = stored_form(state, company_id, entity_type, *entity_id);
    if (!stored) return fail(stored.error());
    if (!*stored) return not_applied(kGoneSinceRequested);

    Json base;
    if (changed_from) {
        base = Json::parse(*changed_from, nullptr, false);
    } else if (operation == "delete" && entity_type == "ledger_account") {
        // An account's delete has always carried the account as it was.
        base = Json::parse(payload_json, nullptr, false);
    } else if (operation == "delete") {
        return out;
    } else {
        return not_applied(kRequestedWithoutBase);
    }
    if (!base.is_object()) return not_applied(kChangedSinceRequested);
    for (const auto& [key, value] : base.items()) {
        if (value_or_null(**stored, key) != value) return not_applied(kChangedSinceRequested);
    }
    if (operation == "update") {
        const Json payload = Json::parse(payload_json, nullptr, false);
        if (payload.is_object()) out.payload_json = narrowed_update(entity_type, **stored, payload, base).dump();
    }
    return out;
}

}  // namespace vorandel::api::approvals
