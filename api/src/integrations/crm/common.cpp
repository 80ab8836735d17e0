// Pipedrive and HubSpot: what both share, the merge of an outside organisation into the
// company's relations and the link that finds it again on the next sync.

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "vorandel/api/auth_admin/secrets.hpp"
#include "vorandel/api/integrations/crm.hpp"
#include "vorandel/api/integrations/integrations.hpp"
#include "vorandel/api/integrations/provider_families.hpp"
#include "vorandel/import_export/exports/iso_codes.hpp"
#include "vorandel/ledger/dates.hpp"

namespace vorandel::api::integrations {
namespace {

// A bind without a value sets NULL. The COALESCE calls below depend on this to tell an absent
// field from a given one.
void bind_optional(SQLite::Statement& q, int index, const std::optional<std::string>& value) {
    if (value) {
        q.bind(index, *value);
    } else {
        q.bind(index);
    }
}

// The statements of one merge, on the connection of the write that holds them.
CrmUpsertOutcome merge_on(SQLite::Database& db, const std::string& company_id, const std::string& integration_id,
                          const std::string& source, const CrmCompany& c, const std::string& now) {
    std::optional<std::string> relation_id;
    {
        // The link is found by company, source and external id. The integration is not part of the
        // key, so a second integration with the same source in one company reaches the same
        // relation.
        SQLite::Statement find(db,
                               "SELECT relation_id FROM relation_external_mappings WHERE company_id = ?1 AND "
                               "source = ?2 AND external_id = ?3");
        find.bind(1, company_id);
        find.bind(2, source);
        find.bind(3, c.external_id);
        if (find.executeStep()) {
            const SQLite::Column col = find.getColumn(0);
            // A NULL or a number in this column raises an error here instead of being converted to
            // text and used as an id.
            if (!col.isText()) throw std::runtime_error("relation_external_mappings.relation_id is not text");
            relation_id = col.getString();
        }
    }

    if (relation_id) {
        // The name is always replaced. Every other field is replaced only when the record brings
        // one: with no telephone given, the stored number stays. An empty string is not NULL, so
        // it does overwrite.
        SQLite::Statement update(
            db,
            "UPDATE relations SET name = ?1, email = COALESCE(?2, email), telephone = COALESCE(?3, telephone), "
            "website = COALESCE(?4, website), street_address_street = COALESCE(?5, street_address_street), "
            "street_address_city = COALESCE(?6, street_address_city), "
            "street_address_postal_code = COALESCE(?7, street_address_postal_code), "
            "street_address_country = COALESCE(?8, street_address_country), tax_ident = COALESCE(?9, tax_ident), "
            "updated_at = ?10 WHERE company_id = ?11 AND id = ?12");
        update.bind(1, c.name);
        bind_optional(update, 2, c.email);
        bind_optional(update, 3, c.telephone);
        bind_optional(update, 4, c.website);
        bind_optional(update, 5, c.street);
        bind_optional(update, 6, c.city);
        bind_optional(update, 7, c.postal_code);
        bind_optional(update, 8, c.country);
        bind_optional(update, 9, c.tax_ident);
        update.bind(10, now);
        update.bind(11, company_id);
        update.bind(12, *relation_id);
        // SQLite counts the rows that matched, even if their values stay the same. A sync that
        // brings identical data thus reports Updated, and Unchanged means that no relation with
        // the linked id was found.
        const int changed = update.exec();

        // The sync time of the link moves on in both cases, also when no relation row matched.
        SQLite::Statement touch(db,
                                "UPDATE relation_external_mappings SET last_synced_at = ?1 WHERE company_id = ?2 AND "
                                "source = ?3 AND external_id = ?4");
        touch.bind(1, now);
        touch.bind(2, company_id);
        touch.bind(3, source);
        touch.bind(4, c.external_id);
        touch.exec();
        return changed > 0 ? CrmUpsertOutcome::Updated : CrmUpsertOutcome::Unchanged;
    }

    // Made once up front because the relation, its tax registration and the link must all carry
    // the same id.
    const std::string new_relation_id = "rel_" + auth_admin::random_simple_uuid();
    {
        // Absent address parts are stored as empty strings, while an absent email, telephone,
        // website or tax number stays NULL.
        SQLite::Statement insert(
            db,
            "INSERT INTO relations (company_id, id, name, email, telephone, website, street_address_street, "
            "street_address_city, street_address_postal_code, street_address_country, tax_ident, created_at, "
            "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, COALESCE(?7, ''), COALESCE(?8, ''), COALESCE(?9, ''), "
            "COALESCE(?10, ''), ?11, ?12, ?12)");
        insert.bind(1, company_id);
        insert.bind(2, new_relation_id);
        insert.bind(3, c.name);
        bind_optional(insert, 4, c.email);
        bind_optional(insert, 5, c.telephone);
        bind_optional(insert, 6, c.website);
        bind_optional(insert, 7, c.street);
        bind_optional(insert, 8, c.city);
        bind_optional(insert, 9, c.postal_code);
        bind_optional(insert, 10, c.country);
        bind_optional(insert, 11, c.tax_ident);
        insert.bind(12, now);
        insert.exec();
    }
    // Runs only for a new relation. A later sync may change the address country but does not touch
    // tax_registration_country, so a value set by hand survives.
    if (c.country) {
        // A relation abroad is registered for VAT abroad until someone says otherwise.
        SQLite::Statement registered(
            db, "UPDATE relations SET tax_registration_country = ?1 WHERE company_id = ?2 AND id = ?3");
        registered.bind(1, *c.country);
        registered.bind(2, company_id);
        registered.bind(3, new_relation_id);
        registered.exec();
    }
    // This row is what the look-up at the top finds next time. Without it the same record would be
    // created again on every sync.
    SQLite::Statement link(db,
                           "INSERT INTO relation_external_mappings (id, company_id, relation_id, source, external_id, "
                           "integration_id, last_synced_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)");
    link.bind(1, auth_admin::random_uuid());
    link.bind(2, company_id);
    link.bind(3, new_relation_id);
    link.bind(4, source);
    link.bind(5, c.external_id);
    link.bind(6, integration_id);
    link.bind(7, now);
    link.exec();
    return CrmUpsertOutcome::Created;
}

}  // namespace

// The look-up and the writes of one record run in one write, so a relation is never left
// without its link and two syncs of the same record cannot both create it.
Result<CrmUpsertOutcome> upsert_crm_relation(storage::Pool& pool, const std::string& company_id,
                                             const std::string& integration_id, std::string_view source,
                                             const CrmCompany& company) {
    // Read once, so the relation and its link get the same time.
    const std::string now = format_rfc3339(std::chrono::system_clock::now());
    // The view is copied into a string because the statements bind strings.
    const std::string source_text(source);
    return storage::with_transaction<CrmUpsertOutcome>(
        pool, [&](SQLite::Database& db) -> Result<CrmUpsertOutcome> {
            return merge_on(db, company_id, integration_id, source_text, company, now);
        });
}

// Can fail and still have saved work. With five records of which the third fails, the first two
// are committed and counted, the last two are not tried, and the error is returned. An empty page
// returns before any transaction is opened.
IntegrationResult<void> merge_crm_page(const ProviderContext& ctx, std::string_view source,
                                       const std::vector<CrmCompany>& companies, SyncOutcome& outcome) {
    if (companies.empty()) return {};
    std::uint64_t processed = 0;
    std::uint64_t skipped = 0;
    std::optional<CoreError> failure;
    // One commit for the page; each record in a savepoint of its own, so a failing
    // record is undone alone and the ones before it are kept.
    auto written = storage::with_transaction<void>(*ctx.pool, [&](SQLite::Database&) -> Result<void> {
        // Reset inside the body, so if it were run again the counts would start from zero and not
        // add up twice.
        processed = 0;
        skipped = 0;
        failure.reset();
        for (const CrmCompany& company : companies) {
            auto merged = upsert_crm_relation(*ctx.pool, ctx.company_id, ctx.integration_id, source, company);
            if (!merged) {
                // The error is set aside and the body ends normally. Returning it from here would
                // make the transaction fail and lose the records already merged.
                failure = std::move(merged.error());
                break;
            }
            if (*merged == CrmUpsertOutcome::Unchanged) {
                ++skipped;
            } else {
                ++processed;
            }
        }
        return {};
    });
    // When the commit itself fails nothing was kept, so this returns before the counters are added
    // to the outcome.
    if (!written) return std::unexpected(integration_error_from_storage(written.error()));
    outcome.events_processed += processed;
    outcome.events_skipped += skipped;
    // Reported only after the counters, so the outcome includes the records saved before the
    // failure.
    if (failure) return std::unexpected(integration_error_from_storage(*failure));
    return {};
}

// Tells whether a page holds any record not seen before, with the caller keeping the set across
// pages. An empty page, a value that is not an array and a repeat of earlier records all give
// false, so a paging loop can use it to stop.
bool crm_page_has_new_records(const nlohmann::ordered_json& records, std::unordered_set<std::string>& seen) {
    bool fresh = false;
    if (!records.is_array()) return false;
    for (const auto& record : records) {
        const bool has_id = record.is_object() && record.contains("id");
        // The id is compared as JSON text, so the number 7 and the string "7" count as different.
        // A record without an id is known by its whole text. The loop does not stop at the first
        // new record, because the rest must enter the set too.
        if (seen.insert(has_id ? record.at("id").dump() : record.dump()).second) fresh = true;
    }
    return fresh;
}

// Walks down one key at a time and returns nullptr as soon as a step is missing or is not an
// object. A JSON null at the end of the path still gives a valid pointer, so callers must check
// the type. The pointer refers into root and is good only while root lives unchanged.
const nlohmann::ordered_json* crm_member_path(const nlohmann::ordered_json& root,
                                              std::initializer_list<std::string_view> keys) {
    const nlohmann::ordered_json* at = &root;
    for (const std::string_view key : keys) {
        if (!at->is_object()) return nullptr;
        auto it = at->find(std::string(key));
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at;
}

// Follows the same rule as the consent code: the config value counts only where overrides are
// allowed.
std::optional<std::string> crm_base_url_override(const ProviderContext& ctx) {
    if (ctx.config == nullptr || !provider_url_override_allowed()) return std::nullopt;
    return json_string_field(*ctx.config, "mock_base_url");
}

// Clears both fields first, so at most one of them is set afterwards. Text that has no ISO code is
// kept apart and never reaches the relation: the merge then sees no country and leaves the stored
// one alone.
void set_crm_country(CrmCompany& company, const std::optional<std::string>& text) {
    company.country.reset();
    company.unmapped_country.reset();
    if (!text || text->empty()) return;
    if (auto code = exports::iso_country_code(*text)) {
        company.country = std::move(*code);
    } else {
        company.unmapped_country = *text;
    }
}

// Keeps each name once, in the order first met, so it can be called for page after page. The
// search is linear, which suits a short list of exceptions.
void CrmUnmappedCountries::add(const std::vector<CrmCompany>& companies) {
    for (const CrmCompany& c : companies) {
        if (c.unmapped_country && std::find(names_.begin(), names_.end(), *c.unmapped_country) == names_.end()) {
            names_.push_back(*c.unmapped_country);
        }
    }
}

// A translation key with its parameter after the bar: "Atlantis" and "Utopia" give
// "integrations.crm.country_unknown|countries=Atlantis, Utopia". No names means no note at all.
std::optional<std::string> CrmUnmappedCountries::note() const {
    if (names_.empty()) return std::nullopt;
    std::string text = "integrations.crm.country_unknown|countries=";
    for (std::size_t i = 0; i < names_.size(); ++i) text += (i == 0 ? "" : ", ") + names_[i];
    return text;
}

// An unknown id gives a null pointer and not an error, so the caller has to test the result.
ProviderPtr make_crm_provider(std::string_view id) {
    if (id == "pipedrive") return make_pipedrive_provider();
    if (id == "hubspot") return make_hubspot_provider();
    return nullptr;
}

}  // namespace vorandel::api::integrations
