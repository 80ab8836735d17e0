// Bank-feed consents: created pending by the start request, completed once by the
// callback, read by the syncs; and the one statement that stages a bank line.

#include <SQLiteCpp/SQLiteCpp.h>
#include <openssl/rand.h>

#include "psd2_internal.hpp"
#include "vorandel/api/auth_admin/secrets.hpp"
#include "vorandel/api/bank/staged_lines.hpp"
#include "vorandel/api/digest.hpp"
#include "vorandel/api/integrations/amounts.hpp"
#include "vorandel/ledger/dates.hpp"

namespace vorandel::api::integrations {
namespace {

// Keeps the life of a bank-feed consent in the psd2_consents table and stages the transactions
// read under it. A consent starts as pending with a random state; the callback claims it once by
// that state and then activates or fails it, and activation expires the same bank's earlier active
// one. The changes of status test the present status in their SQL, so a late or repeated call
// cannot move a consent that has already moved on. Tokens are sealed with the master key before
// they reach the table. The start request builds all it can beforehand and removes the pending row
// when the aggregator's answer is unusable.
constexpr std::chrono::seconds kConsentLifetime{7'776'000};  // 90 days
// Counted in characters, not bytes, so the stored text may take more than 200 bytes.
constexpr std::size_t kMaxErrorChars = 200;

// The first `max` characters (code points) of a text, without a mark.
std::string cut_characters(const std::string& text, std::size_t max) {
    const std::string cut = truncate_with_ellipsis(text, max);
    // A text that was not shortened carries no ellipsis; taking three bytes off it would lose part
    // of the text itself.
    if (cut == text) return text;
    return cut.substr(0, cut.size() - 3);  // the ellipsis is three bytes
}

// Runs the body in one transaction and turns a storage error into an integration error. A body
// that merely finds no row still succeeds, so callers who need to know must carry that out
// themselves, as activate_psd2_consent does with its flag.
IntegrationResult<void> write(storage::Pool& pool, const std::function<Result<void>(SQLite::Database&)>& body) {
    auto done = storage::with_transaction<void>(pool, body);
    if (!done) return std::unexpected(integration_error_from_storage(done.error()));
    return {};
}

// Removes a consent that never got its authorisation link, so a failed start leaves
// nothing behind.
void discard_pending_consent(storage::Pool& pool, const std::string& id) {
    (void)write(pool, [&](SQLite::Database& db) -> Result<void> {
        // The status test spares a consent that is no longer pending.
        SQLite::Statement q(db, "DELETE FROM psd2_consents WHERE id = ?1 AND status = 'pending'");
        q.bind(1, id);
        q.exec();
        return {};
    });
}

}  // namespace

// The 32 random bytes become 64 lowercase hex digits, the form that is_consent_state demands, so
// the two must change together. RAND_bytes reports success with 1; on any other result no state is
// made, since a predictable one could be guessed.
IntegrationResult<std::string> generate_consent_state() {
    std::array<unsigned char, 32> buf{};
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
        return std::unexpected(IntegrationError::crypto("random source failed"));
    }
    return lower_hex(buf);
}

// Demands exactly 64 characters and lowercase digits: the same value written with "A" to "F" is
// refused, as generate_consent_state does not write it.
bool is_consent_state(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Gives back both the row's id, by which later steps address the consent, and the state, by which
// the callback finds it. The row is committed on return, so a caller whose next step fails has to
// remove it.
IntegrationResult<Psd2Consent> create_psd2_consent(storage::Pool& pool, const std::string& company_id,
                                                   const std::string& integration_id, const std::string& provider,
                                                   const std::string& bank_id) {
    auto state = generate_consent_state();
    if (!state) return std::unexpected(state.error());
    Psd2Consent consent{"psd2_" + auth_admin::random_simple_uuid(), std::move(*state)};
    const std::string now = psd2_detail::now_text();
    auto inserted = write(pool, [&](SQLite::Database& db) -> Result<void> {
        // Parameter ?7 is used twice, so created_at and updated_at start out equal.
        SQLite::Statement q(db,
                            "INSERT INTO psd2_consents (id, company_id, integration_id, provider, bank_id, state, "
                            "status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', ?7, ?7)");
        q.bind(1, consent.id);
        q.bind(2, company_id);
        q.bind(3, integration_id);
        q.bind(4, provider);
        q.bind(5, bank_id);
        q.bind(6, consent.state);
        q.bind(7, now);
        q.exec();
        return {};
    });
    if (!inserted) return std::unexpected(inserted.error());
    return consent;
}

// Finds and marks the consent in a single UPDATE, so of two returns with the same state just one
// gets the row. The status stays pending, which activate_psd2_consent and fail_psd2_consent rely
// on. An unknown, finished or already claimed state gives an empty optional, not an error.
IntegrationResult<std::optional<PendingPsd2Consent>> claim_pending_psd2_consent(storage::Pool& pool,
                                                                                const std::string& state) {
    std::optional<PendingPsd2Consent> claimed;
    const std::string now = psd2_detail::now_text();
    auto done = write(pool, [&](SQLite::Database& db) -> Result<void> {
        // Should the body run more than once, a row from an abandoned attempt must not remain as
        // the result.
        claimed.reset();
        SQLite::Statement q(db,
                            "UPDATE psd2_consents SET claimed_at = ?2, updated_at = ?2 WHERE id = (SELECT id FROM "
                            "psd2_consents WHERE state = ?1 AND status = 'pending' AND claimed_at IS NULL LIMIT 1) "
                            "RETURNING id, company_id, integration_id, provider, bank_id");
        q.bind(1, state);
        q.bind(2, now);
        // The inner SELECT yields at most one id, so there is one row at most, and SQLite makes
        // the change within this first step.
        if (q.executeStep()) {
            claimed = PendingPsd2Consent{q.getColumn(0).getString(), q.getColumn(1).getString(),
                                         q.getColumn(2).getString(), q.getColumn(3).getString(),
                                         q.getColumn(4).getString()};
        }
        return {};
    });
    if (!done) return std::unexpected(done.error());
    return claimed;
}

// Seals the value and makes it the consent's token, replacing whatever external_consent_id held.
// Expiring the old consent and activating the new one share a transaction, so a failure halfway
// leaves the old one active. A consent that is not pending gives a storage error.
IntegrationResult<void> activate_psd2_consent(storage::Pool& pool, const MasterKey& key, const std::string& id,
                                              const std::string& external_consent_id) {
    // Done before the transaction, so a failed encryption leaves the table untouched.
    auto sealed = encrypt_secret_text(key, external_consent_id);
    if (!sealed) return std::unexpected(IntegrationError::crypto(sealed.error()));
    // One clock reading serves both times, which puts the expiry exactly 90 days after the update:
    // 2025-01-01 gives 2025-04-01 at the same time of day.
    const auto now = std::chrono::system_clock::now();
    const std::string updated_at = format_rfc3339(now);
    const std::string expires_at = format_rfc3339(now + kConsentLifetime);
    bool activated = false;
    auto done = write(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement pending(db,
                                  "SELECT company_id, integration_id, bank_id FROM psd2_consents "
                                  "WHERE id = ?1 AND status = 'pending'");
        pending.bind(1, id);
        // Leaves before anything is expired: an activation that comes too late must not cost the
        // bank its working consent. The flag stays false and becomes the error below.
        if (!pending.executeStep()) return {};
        const std::string company_id = pending.getColumn(0).getString();
        const std::string integration_id = pending.getColumn(1).getString();
        const std::string bank_id = pending.getColumn(2).getString();
        // Ends the read before the same table is updated; the three values have been copied out by
        // now.
        pending.reset();
        // The new consent renews the bank's active one.
        SQLite::Statement expire(db,
                                 "UPDATE psd2_consents SET status = 'expired', updated_at = ?1 WHERE company_id = ?2 "
                                 "AND integration_id = ?3 AND bank_id = ?4 AND status = 'active'");
        expire.bind(1, updated_at);
        expire.bind(2, company_id);
        expire.bind(3, integration_id);
        expire.bind(4, bank_id);
        expire.exec();
        // Has to follow the expiry. In the other order the new row would already be active for the
        // same company, integration and bank, and would be expired along with the old one.
        SQLite::Statement activate(db,
                                   "UPDATE psd2_consents SET status = 'active', external_consent_id = ?1, "
                                   "expires_at = ?2, updated_at = ?3 WHERE id = ?4 AND status = 'pending'");
        activate.bind(1, *sealed);
        activate.bind(2, expires_at);
        activate.bind(3, updated_at);
        activate.bind(4, id);
        // The count of changed rows proves that the row was still pending at the update itself.
        activated = activate.exec() == 1;
        return {};
    });
    if (!done) return std::unexpected(done.error());
    if (!activated) return std::unexpected(IntegrationError::storage("consent " + id + " is no longer pending"));
    return {};
}

// Touches a pending consent only, so an active one cannot be turned into a failed one. Success
// means that the statement ran, not that a row changed. The reason may be text from the callback's
// query, hence the cut.
IntegrationResult<void> fail_psd2_consent(storage::Pool& pool, const std::string& id, const std::string& error) {
    const std::string reason = cut_characters(error, kMaxErrorChars);
    const std::string now = psd2_detail::now_text();
    return write(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db,
                            "UPDATE psd2_consents SET status = 'failed', error = ?1, updated_at = ?2 "
                            "WHERE id = ?3 AND status = 'pending'");
        q.bind(1, reason);
        q.bind(2, now);
        q.bind(3, id);
        q.exec();
        return {};
    });
}

// Activation expires the same bank's consent only, so one integration can have several active
// rows; the newest created is taken, and rowid decides between equal times.
IntegrationResult<std::optional<ActivePsd2Consent>> find_active_psd2_consent(storage::Pool& pool,
                                                                             const std::string& company_id,
                                                                             const std::string& integration_id) {
    auto found = storage::with_read<std::optional<ActivePsd2Consent>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<ActivePsd2Consent>> {
            SQLite::Statement q(db,
                                "SELECT external_consent_id, bank_id FROM psd2_consents WHERE company_id = ?1 AND "
                                "integration_id = ?2 AND status = 'active' ORDER BY created_at DESC, rowid DESC "
                                "LIMIT 1");
            q.bind(1, company_id);
            q.bind(2, integration_id);
            if (!q.executeStep()) return std::optional<ActivePsd2Consent>{};
            ActivePsd2Consent consent;
            const auto token = q.getColumn(0);
            // A NULL column leaves the token unset, which open_active_consent reports as a missing
            // access token.
            if (token.isText()) consent.sealed_token = token.getString();
            const auto bank = q.getColumn(1);
            if (bank.isText()) consent.bank_id = bank.getString();
            return std::optional<ActivePsd2Consent>(std::move(consent));
        });
    if (!found) return std::unexpected(integration_error_from_storage(found.error()));
    return *found;
}

// Answers one flag per transaction, in the order given, telling whether its line was written. The
// lines are prepared outside the transaction and written inside a single one, so an error on any
// line undoes them all.
IntegrationResult<std::vector<bool>> stage_psd2_bank_transactions(storage::Pool& pool, const std::string& company_id,
                                                                 std::string_view provider, const std::string& account_id,
                                                                 const std::vector<Psd2BankTransaction>& transactions) {
    std::vector<bank::StagedLine> lines;
    std::vector<std::int64_t> ordinals;
    lines.reserve(transactions.size());
    ordinals.reserve(transactions.size());
    // The whole account is read each time, so identical transactions are numbered over the
    // whole reading.
    bank::StagedLineOrdinals places;
    for (const auto& transaction : transactions) {
        bank::StagedLine line;
        line.company_id = company_id;
        line.account = account_id;
        line.date = transaction.booking_date;
        // The sign moves into the direction: -12.50 is stored as 12.50 with "Debit".
        line.amount = decimal_plain_text(transaction.amount.abs());
        line.direction = transaction.amount.is_negative() ? "Debit" : "Credit";
        line.description = transaction.description;
        line.counterparty_name = transaction.counterparty_name;
        line.counterparty_iban = transaction.counterparty_iban;
        line.currency = transaction.currency;
        line.reference = transaction.reference;
        line.suggested_account_id = transaction.suggested_account_id;
        line.suggested_relation_id = transaction.suggested_relation_id;
        line.suggested_invoice_ref = transaction.suggested_invoice_ref;
        // Asked for once the line is complete and before it is moved away; the order of the
        // transactions decides the numbers.
        ordinals.push_back(places.next(line));
        lines.push_back(std::move(line));
    }
    std::vector<bool> inserted(transactions.size(), false);
    auto done = write(pool, [&](SQLite::Database& db) -> Result<void> {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Ties the line to the aggregator's own id: transaction abc from tink gets
            // "psd2:tink:abc".
            const std::string source_ref = "psd2:" + std::string(provider) + ":" + transactions[i].external_id;
            inserted[i] = bank::stage_line(db, lines[i], ordinals[i], source_ref);
        }
        return {};
    });
    if (!done) return std::unexpected(done.error());
    return inserted;
}

// ---- the start ----

IntegrationResult<StartedConsent> start_psd2_consent(const AppState& state, const std::string& company_id,
                                                     const std::string& integration_id, const std::string& bank_id,
                                                     const std::optional<std::string>& market) {
    // The lookup takes the company along with the id, and an empty result is answered as not
    // found.
    auto loaded = get_integration(*state.pool, integration_id, company_id);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return std::unexpected(IntegrationError::not_found(integration_id));
    const Integration& integration = **loaded;
    // Past this test a provider that is not tink can only be yapily, which is why the second half
    // of the function does not check again.
    if (integration.provider != "tink" && integration.provider != "yapily") {
        return std::unexpected(IntegrationError::config("provider " + integration.provider + " is geen PSD2-aggregator"));
    }
    const auto redirect_uri = json_string_field(integration.config, "redirect_uri");
    if (!redirect_uri) return std::unexpected(IntegrationError::config("redirect_uri ontbreekt in config"));
    auto credentials = load_integration_credentials(state.integrations->store, integration.id);
    if (!credentials) return std::unexpected(credentials.error());

    const ProviderContext ctx = provider_context(state, integration, *credentials);

    // The client is built before the consent row, so missing credentials leave no
    // pending consent behind.
    if (integration.provider == "tink") {
        auto client = tink_client_from_credentials(ctx);
        if (!client) return std::unexpected(client.error());
        auto consent =
            create_psd2_consent(*state.pool, integration.company_id, integration.id, integration.provider, bank_id);
        if (!consent) return std::unexpected(consent.error());
        // The Tink link is built here from the consent's state without a request, so no later
        // failure can leave the row behind and nothing needs discarding.
        return StartedConsent{consent->id,
                              build_tink_authorize_url(*client, consent->state, *redirect_uri, market.value_or("NL"))};
    }

    auto client = yapily_client_from_credentials(ctx);
    if (!client) return std::unexpected(client.error());
    // Also made before the row, for the same reason as the client.
    auto http = build_provider_http_client();
    if (!http) return std::unexpected(http.error());
    auto consent =
        create_psd2_consent(*state.pool, integration.company_id, integration.id, integration.provider, bank_id);
    if (!consent) return std::unexpected(consent.error());

    // Gathers each step that can fail after the row exists, so its many early returns all come out
    // at the one place that discards the consent.
    auto ask = [&]() -> IntegrationResult<StartedConsent> {
        OrderedJson request = OrderedJson::object();
        request["applicationUserId"] = "vorandel-" + auth_admin::random_simple_uuid();
        request["institutionId"] = bank_id;
        request["callback"] = *redirect_uri;
        // The replace handler swaps invalid UTF-8 for the replacement character; with the
        // library's default, dump would throw on it.
        auto answer = http->post_json(client->base_url + "/account-auth-requests",
                                      {"Authorization: " + basic_auth_header_value(*client),
                                       "Content-Type: application/json"},
                                      request.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
        if (!answer) return std::unexpected(answer.error());
        if (answer->status < 200 || answer->status > 299) {
            return std::unexpected(provider_status_error("Yapily /account-auth-requests", *answer));
        }
        auto body = psd2_detail::parse_json_body(answer->body);
        if (!body) return std::unexpected(body.error());
        auto data_field = [&](const char* key) -> std::optional<std::string> {
            if (!body->is_object()) return std::nullopt;
            auto data = body->find("data");
            if (data == body->end()) return std::nullopt;
            return json_string_field(*data, key);
        };
        const auto data_id = data_field("id");
        if (!data_id) return std::unexpected(IntegrationError::provider("no data.id in response"));
        const auto url = data_field("authorisationUrl");
        if (!url) return std::unexpected(IntegrationError::provider("no authorisationUrl"));

        // The aggregator's consent id is a bearer of access: it is kept sealed.
        auto sealed = encrypt_secret_text(state.integrations->store.master_key, *data_id);
        if (!sealed) return std::unexpected(IntegrationError::crypto(sealed.error()));
        auto stored = write(*state.pool, [&](SQLite::Database& db) -> Result<void> {
            // Leaves the status pending, so find_active_psd2_consent does not see this value;
            // activation later overwrites it with the one the callback brings.
            SQLite::Statement q(db, "UPDATE psd2_consents SET external_consent_id = ?1 WHERE id = ?2");
            q.bind(1, *sealed);
            q.bind(2, consent->id);
            q.exec();
            return {};
        });
        if (!stored) return std::unexpected(stored.error());
        return StartedConsent{consent->id, *url};
    };
    auto started = ask();
    // The result of the discard is ignored, so the caller receives the error that stopped the
    // start.
    if (!started) discard_pending_consent(*state.pool, consent->id);
    return started;
}

}  // namespace vorandel::api::integrations
