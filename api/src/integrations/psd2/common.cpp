// Tink and Yapily, and what their sources share.

#include <spdlog/spdlog.h>

#include <set>

#include "psd2_internal.hpp"
#include "vorandel/api/bank/staged_lines.hpp"
#include "vorandel/api/integrations/provider_families.hpp"
#include "vorandel/ledger/dates.hpp"

namespace vorandel::api::integrations {

ProviderPtr make_bank_feed_provider(std::string_view id) {
    if (id == "tink") return psd2_detail::make_tink_provider();
    if (id == "yapily") return psd2_detail::make_yapily_provider();
    return nullptr;
}

namespace psd2_detail {

std::string now_text() { return format_rfc3339(std::chrono::system_clock::now()); }

std::string escape_for_log(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const std::string cut = truncate_with_ellipsis(text, 200);
    std::string out;
    out.reserve(cut.size());
    for (const char ch : cut) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b == 0x7F) {
            out += "\\x";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0F]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

bool has_control_characters(std::string_view text) {
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b == 0x7F) return true;
    }
    return false;
}

std::optional<std::string> base_url_override(const OrderedJson* config) {
    if (config == nullptr || !provider_url_override_allowed()) return std::nullopt;
    return json_string_field(*config, "mock_base_url");
}

std::optional<std::string> non_empty_credential(const ProviderContext& ctx, std::string_view key) {
    if (ctx.credentials == nullptr) return std::nullopt;
    auto v = json_string_field(*ctx.credentials, key);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

const OrderedJson* member_at(const OrderedJson& value, std::string_view path) {
    const OrderedJson* at = &value;
    while (!path.empty()) {
        if (path.front() == '/') path.remove_prefix(1);
        const auto end = path.find('/');
        const std::string key(path.substr(0, end));
        path = end == std::string_view::npos ? std::string_view() : path.substr(end);
        if (!at->is_object()) return nullptr;
        const auto found = at->find(key);
        if (found == at->end()) return nullptr;
        at = &*found;
    }
    return at;
}

IntegrationResult<OrderedJson> parse_json_body(const std::string& body) { return parse_provider_json(body); }

bool amount_within_limit(const Decimal& amount) {
    static const Decimal kLimit = *Decimal::parse("1000000000000000");
    return amount.abs() < kLimit;
}

IntegrationResult<ConsentLookup> open_active_consent(const ProviderContext& ctx) {
    auto active = find_active_psd2_consent(*ctx.pool, ctx.company_id, ctx.integration_id);
    if (!active) return std::unexpected(active.error());
    if (!*active) return ConsentLookup{std::nullopt, std::string(kNoActiveConsent)};
    if (!(*active)->sealed_token || (*active)->sealed_token->empty()) {
        return ConsentLookup{std::nullopt, std::string(kNoAccessToken)};
    }
    // The master key of the credentials also seals the consent tokens.
    if (ctx.master_key == nullptr) return std::unexpected(IntegrationError::crypto("master key missing"));
    auto token = decrypt_secret_text(*ctx.master_key, *(*active)->sealed_token);
    if (!token) return std::unexpected(IntegrationError::crypto("consent token: " + token.error()));
    if (token->empty()) return ConsentLookup{std::nullopt, std::string(kNoAccessToken)};
    if (has_control_characters(*token)) {
        return std::unexpected(IntegrationError::provider("consent token holds control characters"));
    }
    return ConsentLookup{ConsentToken{(*active)->bank_id, std::move(*token)}, {}};
}

IntegrationResult<SyncOutcome> stage_consented_transactions(const ProviderContext& ctx, std::string_view provider,
                                                            const TransactionsPageFetch& fetch) {
    auto lookup = open_active_consent(ctx);
    if (!lookup) return std::unexpected(lookup.error());
    SyncOutcome outcome;
    if (!lookup->consent) {
        outcome.note = lookup->note;
        return outcome;
    }
    const ConsentToken& consent = *lookup->consent;
    std::optional<std::string> next;
    std::set<std::string> seen;
    // The whole account is read each time, so identical transactions are numbered over the
    // whole reading; one that an aggregator lists twice (the same id) is one transaction.
    bank::StagedLineOrdinals ordinals;
    std::set<std::string> read_ids;
    while (true) {
        auto page = fetch(consent, next);
        if (!page) return std::unexpected(page.error());
        for (const auto& transaction : page->transactions) {
            if (!read_ids.insert(transaction.external_id).second) {
                outcome.count(false);
                continue;
            }
            auto staged = stage_psd2_bank_transaction(*ctx.pool, ctx.company_id, provider, consent.bank_id, transaction,
                                                      ordinals);
            if (!staged) return std::unexpected(staged.error());
            outcome.count(*staged);
        }
        if (!page->next || !seen.insert(*page->next).second) break;
        next = std::move(page->next);
    }
    return outcome;
}

}  // namespace psd2_detail
}  // namespace vorandel::api::integrations
