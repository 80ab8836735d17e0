// Tink and Yapily, and what their sources share.

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include <set>

#include "psd2_internal.hpp"
#include "vorandel/api/bank/bank.hpp"
#include "vorandel/api/bank/staged_lines.hpp"
#include "vorandel/api/integrations/amounts.hpp"
#include "vorandel/api/integrations/provider_families.hpp"
#include "vorandel/import_export/bank/statement.hpp"
#include "vorandel/ledger/amounts.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/outside_json.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api::integrations {

// Picks the bank-feed provider for an id and holds the steps that turn an aggregator's listing
// into staged bank lines. A run goes through stage_consented_transactions: it opens the active
// consent and its token, calls the given fetch page by page, drops repeated ids, asks the matcher
// for proposals and stages the whole reading in one call. For a fetch, read_transactions_page,
// map_listed_transactions and read_listed_transaction are the layers from answer to page to single
// transaction, each adding its place to an error's text. An id other than the two tested here
// gives a null pointer, so callers must check for it.
ProviderPtr make_bank_feed_provider(std::string_view id) {
    if (id == "tink") return psd2_detail::make_tink_provider();
    if (id == "yapily") return psd2_detail::make_yapily_provider();
    return nullptr;
}

namespace psd2_detail {

// The consent rows take their created_at from this text and find_active_psd2_consent sorts by it,
// so the format has to keep sorting in time order.
std::string now_text() { return format_rfc3339(std::chrono::system_clock::now()); }

// Cuts the text first and escapes afterwards, so the result may be longer than the cut: a line
// feed (0x0A) becomes the four characters \x0A. Bytes of 0x80 and up pass unchanged, which keeps
// UTF-8 letters readable.
std::string escape_for_log(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const std::string cut = truncate_with_ellipsis(text, 200);
    std::string out;
    out.reserve(cut.size());
    for (const char ch : cut) {
        // Where char is signed, a byte of 0x80 or more would be negative and count as below 0x20;
        // the cast prevents that.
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

// Both conditions must hold: without a config, or where overrides are not allowed, a mock_base_url
// is not even read.
std::optional<std::string> base_url_override(const OrderedJson* config) {
    if (config == nullptr || !provider_url_override_allowed()) return std::nullopt;
    return json_string_field(*config, "mock_base_url");
}

// An empty credential counts as a missing one, so callers have a single case to handle.
std::optional<std::string> non_empty_credential(const ProviderContext& ctx, std::string_view key) {
    if (ctx.credentials == nullptr) return std::nullopt;
    auto v = json_string_field(*ctx.credentials, key);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

// Walks one object member per step: "/data/id" first looks up "data", leaves "/id", then looks up
// "id". An empty path gives the value itself. Arrays are not indexed, and a step into anything but
// an object ends in null. The pointer leads into the given value, so it must not outlive it.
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

std::optional<std::string> string_at(const OrderedJson& value, std::string_view path) {
    const OrderedJson* found = member_at(value, path);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// A missing status, or one that is no string, compares unequal and so counts as not booked. The
// comparison is case-sensitive.
bool is_booked(const OrderedJson& transaction) { return string_at(transaction, "/status") == "BOOKED"; }

// Returns the reason an amount is refused, or nothing when it is acceptable. The limit works on
// the absolute value and is itself refused: 999999999999999.99 passes, -1000000000000000 does not.
std::optional<std::string> amount_fault(const Decimal& amount, std::string_view currency) {
    static const Decimal kLimit = *Decimal::parse("1000000000000000");
    if (amount.abs() >= kLimit) return "amount " + amount.to_string() + " is 10^15 or more";
    const std::uint32_t decimals = iso_currency_decimals(currency);
    // Normalizing first keeps trailing zeros from counting: with a two-decimal currency 12.500
    // passes as 12.5, while 12.345 has three decimals and is refused.
    if (amount.normalized().scale() > decimals) {
        return "amount " + amount.to_string() + " has more decimals than " + std::string(currency) + " has (" +
               std::to_string(decimals) + ")";
    }
    return std::nullopt;
}

// Takes the day as written, with no time zone conversion: "2025-03-05T23:30:00Z" gives 2025-03-05.
// The time itself is not checked, but "2025-03-051" is refused because its eleventh character is
// no separator.
std::optional<std::string> day_written(std::string_view text) {
    // A date, or a timestamp whose date part is followed by its time ("T" or a blank).
    if (text.size() > 10 && text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
    const auto day = parse_date(text.substr(0, 10));
    if (!day) return std::nullopt;
    return format_date(*day);
}

// A blank reference or a lone "0" counts as none. Trimming serves that test only; the reference is
// returned with its spaces as received.
std::optional<std::string> payment_reference(const OrderedJson& transaction) {
    auto text = string_at(transaction, "/reference");
    if (!text) return std::nullopt;
    const std::string trimmed(trim_ascii_space(*text));
    if (trimmed.empty() || trimmed == "0") return std::nullopt;
    return *text;
}

// Has three outcomes: an error for an unreadable booked transaction, an empty optional for one not
// booked, and the transaction itself. The status is tested before id, amount and date, so a
// pending entry that still lacks those does not fail the page.
IntegrationResult<std::optional<Psd2BankTransaction>> read_listed_transaction(const OrderedJson& transaction,
                                                                              const TransactionFields& fields) {
    const auto unreadable = [](std::string reason) -> IntegrationResult<std::optional<Psd2BankTransaction>> {
        return std::unexpected(IntegrationError::provider(std::move(reason)));
    };
    if (!transaction.is_object()) return unreadable("is no JSON object");
    // A pending transaction is not a bank line yet: it is staged once a reading lists it booked.
    if (!is_booked(transaction)) return std::nullopt;
    auto id = json_string_field(transaction, "id");
    if (!id || id->empty()) return unreadable("has no id");

    Psd2BankTransaction out;
    out.external_id = std::move(*id);
    auto amount = fields.amount(transaction);
    if (!amount) return unreadable(amount.error());
    out.amount = *amount;
    out.currency = fields.currency(transaction);
    if (auto fault = amount_fault(out.amount, out.currency)) return unreadable(*fault);

    const std::string field(fields.booked_field);
    const auto booked = fields.booked(transaction);
    if (!booked) return unreadable("no " + field);
    auto day = day_written(*booked);
    if (!day) return unreadable(field + " \"" + escape_for_log(*booked) + "\" is no date");
    out.booking_date = std::move(*day);

    // The provider's details come first, so the reference set after them is the one that stays.
    fields.details(transaction, out);
    out.reference = payment_reference(transaction);
    return out;
}

// The first unreadable transaction fails the whole page, while those not booked are left out
// silently. The error names the transaction by its id, or by its place counted from 1 when it has
// none.
IntegrationResult<std::vector<Psd2BankTransaction>> map_listed_transactions(const OrderedJson& page,
                                                                            std::string_view key,
                                                                            const TransactionMap& map) {
    // An answer without the list (an error object answered with 200, another shape) is the
    // service's failure: read as no transactions it would stage a part of the run.
    auto list = page_list(page, "/" + std::string(key), "");
    if (!list) return std::unexpected(list.error());
    std::vector<Psd2BankTransaction> out;
    std::size_t place = 0;
    for (const auto& item : **list) {
        ++place;
        auto mapped = map(item);
        if (!mapped) {
            const auto id = item.is_object() ? json_string_field(item, "id") : std::nullopt;
            const std::string name = id ? "transaction \"" + escape_for_log(*id) + "\""
                                        : "transaction " + std::to_string(place) + " of the page";
            return std::unexpected(IntegrationError::provider(name + ": " + mapped.error().detail));
        }
        if (*mapped) out.push_back(std::move(**mapped));
    }
    return out;
}

// Keeps the error kind of a request that got no answer. Once a 2xx answer is in, a parse or read
// failure becomes a provider error whose text starts with the page name and the status.
IntegrationResult<TransactionsPage> read_transactions_page(
    std::string_view what, std::size_t page, const std::string& url, const std::vector<std::string>& headers,
    const std::function<IntegrationResult<TransactionsPage>(const OrderedJson& body)>& read) {
    const std::string name = std::string(what) + " page " + std::to_string(page);
    auto http = build_provider_http_client();
    if (!http) return std::unexpected(http.error());
    auto answer = http->get(url, headers);
    if (!answer) return std::unexpected(IntegrationError{answer.error().kind, name + ": " + answer.error().detail});
    if (answer->status < 200 || answer->status > 299) return std::unexpected(provider_status_error(name, *answer));
    const std::string answered = name + " returned " + http_status_text(answer->status) + ": ";
    auto body = vorandel::json::parse_outside_ordered_json_number_text(answer->body);
    if (!body) return std::unexpected(IntegrationError::provider(answered + "parse JSON: " + body.error()));
    auto read_page = read(*body);
    if (!read_page) return std::unexpected(IntegrationError::provider(answered + read_page.error().detail));
    return read_page;
}

// Tells "nothing to sync" from "failed": no active consent or no token comes back as a note
// without a consent, whereas a missing key, a failed decryption or control characters in the token
// are errors.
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

    // Every page first: a page that cannot be read ends the run before anything is staged.
    // A transaction that an aggregator lists twice (the same id) is one transaction.
    std::vector<Psd2BankTransaction> transactions;
    std::size_t listed_again = 0;
    {
        std::optional<std::string> next;
        std::set<std::string> seen;
        std::set<std::string> read_ids;
        // The first call gets page number 1 and no continuation; later calls get the one the page
        // before them gave.
        for (std::size_t number = 1;; ++number) {
            auto page = fetch(consent, number, next);
            if (!page) return std::unexpected(page.error());
            for (auto& transaction : page->transactions) {
                // The set copies the id before the transaction is moved away. The first listing is
                // the one kept.
                if (read_ids.insert(transaction.external_id).second) {
                    transactions.push_back(std::move(transaction));
                } else {
                    ++listed_again;
                }
            }
            // A continuation seen before also ends the loop: if the pages answer "b", "c" and "b"
            // again, reading stops after the third instead of circling forever.
            if (!page->next || !seen.insert(*page->next).second) break;
            next = std::move(page->next);
        }
    }

    // The matcher's proposals, as a statement's lines get them; a payment reference names
    // the open invoice that carries it.
    std::vector<vorandel::bank::BankEntry> entries;
    entries.reserve(transactions.size());
    for (const auto& transaction : transactions) {
        vorandel::bank::BankEntry entry;
        // The entry carries the absolute amount and the direction apart: -12.50 becomes 12.50
        // Debit, and an amount that is not negative becomes Credit.
        entry.amount = transaction.amount.abs();
        entry.credit_debit =
            transaction.amount.is_negative() ? vorandel::bank::CreditDebit::Debit : vorandel::bank::CreditDebit::Credit;
        entry.description = transaction.description;
        entry.counterparty_name = transaction.counterparty_name;
        entry.counterparty_iban = transaction.counterparty_iban;
        entry.reference = transaction.reference;
        entries.push_back(std::move(entry));
    }
    if (auto matched = bank::suggest_bank_line_matches(*ctx.pool, ctx.company_id, entries); !matched) {
        return std::unexpected(integration_error_from_storage(matched.error()));
    }
    // Entries and transactions are paired by index, so neither list may be filtered or reordered
    // between building the entries and this copy.
    for (std::size_t i = 0; i < transactions.size(); ++i) {
        transactions[i].suggested_account_id = std::move(entries[i].matched_account_id);
        transactions[i].suggested_relation_id = std::move(entries[i].matched_relation_id);
        transactions[i].suggested_invoice_ref = std::move(entries[i].matched_invoice_ref);
    }

    // Every line of the reading lands, or none does.
    auto staged = stage_psd2_bank_transactions(*ctx.pool, ctx.company_id, provider, consent.bank_id, transactions);
    if (!staged) return std::unexpected(staged.error());
    for (const bool written : *staged) outcome.count(written);
    // Repeated listings are counted as not written, so the outcome covers what the aggregator
    // listed and not just the distinct ids.
    for (std::size_t i = 0; i < listed_again; ++i) outcome.count(false);
    return outcome;
}

}  // namespace psd2_detail
}  // namespace vorandel::api::integrations
