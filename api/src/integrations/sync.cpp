// The sync run, the connection test and payout matching.

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include <functional>

#include "vorandel/api/audit.hpp"
#include "vorandel/api/auth_admin/secrets.hpp"
#include "vorandel/api/integrations/drafts.hpp"
#include "vorandel/api/integrations/integrations.hpp"
#include "vorandel/ledger/dates.hpp"

namespace vorandel::api::integrations {
namespace {

// Runs an integration's sync, its connection test and its payout matching. Sync and test both
// start in prepare, which gathers record, provider and credentials, and context_of then builds a
// context that points into that Prepared. After the provider has answered, the sync writes the
// integration's status and cursor, then a run row, then an audit entry for scheduled runs, and
// lets drafts confirm themselves if the run did not fail. The bookkeeping writes go through
// record, so a failed one is logged and the caller still gets the provider's own result. Payout
// matching needs neither provider nor credentials and loads the record itself.
std::string now_text() { return format_rfc3339(std::chrono::system_clock::now()); }

// The loaded record, its provider and its decrypted credentials: what test and sync share.
struct Prepared {
    Integration integration;
    ProviderPtr provider;
    OrderedJson credentials;
};

// The checks run from cheap to sensitive and the first failure is returned: record, enabled flag,
// provider, credentials. The sync passes require_enabled as true, the test passes false, so a
// disabled integration can still be tested.
IntegrationResult<Prepared> prepare(const AppState& state, const std::string& integration_id,
                                    const std::string& company_id, bool require_enabled) {
    auto loaded = get_integration(*state.pool, integration_id, company_id);
    if (!loaded) return std::unexpected(loaded.error());
    // Two levels of failure: the outer one is a failed load, the inner one an empty answer for
    // this id and company, reported as not found.
    if (!*loaded) return std::unexpected(IntegrationError::not_found(integration_id));
    Prepared p{std::move(**loaded), nullptr, OrderedJson()};
    // Tested before the credentials are loaded, so a refused run never decrypts them.
    if (require_enabled && !p.integration.enabled) {
        return std::unexpected(IntegrationError::config("integration disabled"));
    }
    auto provider = lookup_provider(*state.integrations->registry, p.integration.provider);
    if (!provider) return std::unexpected(provider.error());
    p.provider = *provider;
    auto credentials = load_integration_credentials(state.integrations->store, p.integration.id);
    if (!credentials) return std::unexpected(credentials.error());
    p.credentials = std::move(*credentials);
    return p;
}

// The context holds pointers to the config and credentials inside p, so p must outlive it. The
// company is the one the caller asked for.
ProviderContext context_of(const AppState& state, const Prepared& p, const std::string& company_id) {
    ProviderContext ctx = provider_context(state, p.integration, p.credentials);
    ctx.company_id = company_id;
    return ctx;
}

// A write of the run's bookkeeping whose failure does not stop the run.
void record(const AppState& state, const char* what, const std::function<void(SQLite::Database&)>& write) {
    // The callback returns nothing, so the lambda reports success whenever write comes back; the
    // warning below covers the errors that with_transaction hands back.
    auto r = storage::with_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        write(db);
        return {};
    });
    if (!r) spdlog::warn("integration sync: {} failed: {}", what, r.error().to_string());
}

}  // namespace

// Config, credentials and master key are stored as addresses, not copies. The integration,
// credentials and state passed in must stay alive and in place while the context is used; a
// temporary would leave it dangling.
ProviderContext provider_context(const AppState& state, const Integration& integration,
                                 const OrderedJson& credentials) {
    ProviderContext ctx;
    ctx.pool = state.pool;
    ctx.integration_id = integration.id;
    ctx.company_id = integration.company_id;
    ctx.config = &integration.config;
    ctx.credentials = &credentials;
    ctx.last_cursor = integration.last_cursor;
    ctx.sandbox = integration.sandbox;
    if (state.integrations) ctx.master_key = &state.integrations->store.master_key;
    return ctx;
}

// A failure in prepare returns before anything is recorded: no status, no run row and no audit
// entry. Once the provider has been called, success and failure both pass through all the
// bookkeeping below.
IntegrationResult<SyncOutcome> run_integration_sync(const AppState& state, const std::string& integration_id,
                                                    const std::string& company_id, const std::string& trigger) {
    auto prepared = prepare(state, integration_id, company_id, true);
    if (!prepared) return std::unexpected(prepared.error());
    const Prepared& p = *prepared;

    const std::string started_at = now_text();
    const ProviderContext ctx = context_of(state, p, company_id);
    auto result = p.provider->sync(ctx);

    std::string status;
    std::optional<std::string> error_key;
    std::uint64_t events = 0;
    std::optional<std::string> cursor;
    if (result) {
        events = result->events_processed;
        // Only processed events decide this: a run with 0 processed and 12 skipped is stored as
        // "no_changes".
        status = events == 0 ? "no_changes" : "ok";
        cursor = result->new_cursor;
    } else {
        // The log gets the full display text, while the database row and the audit entry get only
        // the message key.
        spdlog::error("sync {} ({}) failed: {}", p.integration.id, p.provider->id(), result.error().display());
        status = "error";
        error_key = std::string(result.error().message_key());
    }

    const std::string last_sync_at = now_text();
    record(state, "status update", [&](SQLite::Database& db) {
        // A failed run leaves last_cursor alone, so the next sync starts from the same point and
        // no changes are passed over. error_key has a value exactly when status is "error", which
        // the dereference below relies on.
        if (status == "error") {
            SQLite::Statement q(db,
                                "UPDATE integrations SET last_sync_at=?1, last_sync_status=?2, last_sync_error=?3 "
                                "WHERE id=?4");
            q.bind(1, last_sync_at);
            q.bind(2, status);
            q.bind(3, *error_key);
            q.bind(4, p.integration.id);
            q.exec();
        } else if (cursor) {
            // Success clears the previous error, and the cursor moves in the same statement as the
            // status, so the two cannot disagree.
            SQLite::Statement q(db,
                                "UPDATE integrations SET last_sync_at=?1, last_sync_status=?2, last_sync_error=NULL, "
                                "last_cursor=?3 WHERE id=?4");
            q.bind(1, last_sync_at);
            q.bind(2, status);
            q.bind(3, *cursor);
            q.bind(4, p.integration.id);
            q.exec();
        } else {
            // Without a new cursor the stored one is kept rather than overwritten with NULL.
            SQLite::Statement q(db,
                                "UPDATE integrations SET last_sync_at=?1, last_sync_status=?2, last_sync_error=NULL "
                                "WHERE id=?3");
            q.bind(1, last_sync_at);
            q.bind(2, status);
            q.bind(3, p.integration.id);
            q.exec();
        }
    });

    const std::string finished_at = now_text();
    const std::string run_id = auth_admin::random_uuid();
    // A transaction of its own, so the run row is still written when the status update above has
    // failed.
    record(state, "run row insert", [&](SQLite::Database& db) {
        SQLite::Statement q(db,
                            "INSERT INTO integration_runs (id, integration_id, company_id, started_at, finished_at, "
                            "status, events_processed, error, \"trigger\") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        q.bind(1, run_id);
        q.bind(2, p.integration.id);
        q.bind(3, company_id);
        q.bind(4, started_at);
        q.bind(5, finished_at);
        q.bind(6, status);
        q.bind(7, static_cast<std::int64_t>(events));
        if (error_key) {
            q.bind(8, *error_key);
        } else {
            // Binding an index without a value stores NULL.
            q.bind(8);
        }
        q.bind(9, trigger);
        q.exec();
    });

    // Other triggers leave only the run row. The details read like "outcome=ok, events=3", with
    // the error key appended after a failure.
    if (trigger == "scheduled") {
        std::string details = "outcome=" + status + ", events=" + std::to_string(events);
        if (error_key) details += ", error=" + *error_key;
        append_audit_entry(state.pool, company_id, "integration.sync", "integration", p.integration.id, details);
    }

    // Comes after the bookkeeping, and its result is dropped: trouble while confirming drafts does
    // not change what the sync returns.
    if (status != "error") (void)auto_confirm_drafts(state, p.integration.id, company_id);
    return result;
}

IntegrationResult<void> test_integration(const AppState& state, const std::string& integration_id,
                                         const std::string& company_id) {
    auto prepared = prepare(state, integration_id, company_id, false);
    if (!prepared) return std::unexpected(prepared.error());
    auto tested = prepared->provider->test(context_of(state, *prepared, company_id));
    // Only a passed test reaches the audit entry below; a failed one goes straight back to the
    // caller.
    if (!tested) return tested;
    audit_integration_action(state.pool, company_id, "test", prepared->integration.id, std::string("ok"));
    return {};
}

IntegrationResult<std::uint64_t> match_payouts(storage::Pool& pool, const std::string& integration_id,
                                               const std::string& company_id) {
    auto loaded = get_integration(pool, integration_id, company_id);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return std::unexpected(IntegrationError::not_found(integration_id));
    MollieSettlementConfig config = read_mollie_settlement_config((*loaded)->config);
    // Must stand between reading the config and matching, because the match is handed the config
    // after this step.
    complete_settlement_accounts(pool, company_id, config);
    return match_mollie_settlements_to_bank_lines(pool, config, (*loaded)->id, company_id);
}

}  // namespace vorandel::api::integrations
