/*
 * Fetches exchange quotes and the list of known currencies from an HTTP service as JSON and stores
 * them in SQLite. Both entry points that fetch take the same path: the configured base address is
 * read under a mutex, one GET is made through libcurl, status and JSON shape are checked, and rows
 * are written in one transaction. The request is finished before that transaction is begun, so a
 * slow service does not hold it open. The base address is the only state kept between calls, and a
 * change to it affects only requests built afterwards.
 */
#include "vorandel/api/currency/rate_service.hpp"

#include <curl/curl.h>

#include <array>
#include <charconv>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "vorandel/api/permissions.hpp"
#include "vorandel/api/http_status.hpp"
#include "vorandel/api/outside.hpp"
#include "vorandel/ledger/amounts.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/statement_cache.hpp"
#include "vorandel/ledger/outside_json.hpp"

namespace vorandel::api::currency {
namespace {

constexpr long kTimeoutSeconds = 10;
// The service answers a few kilobytes; anything far beyond that is not its answer.
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;
constexpr const char* kDefaultCurrencies = "USD,GBP,CHF,SEK,DKK,NOK,PLN,CZK,JPY,CNY";

// A quote is kept as the service writes it, as the row (base, currency): one unit of the
// base is worth `rate` units of the currency. The row of the same day in the other
// direction, which fetches once wrote as a rounded inverse, is the one it replaces.
constexpr const char* kSaveQuote =
    "INSERT OR REPLACE INTO exchange_rates (from_currency, to_currency, rate, date) VALUES (?1, ?2, ?3, ?4)";
// The parameters run against those of the save: ?1 is the quoted currency and ?2 the base, so the
// row removed is the one pointing back at the base.
constexpr const char* kDropInverse =
    "DELETE FROM exchange_rates WHERE from_currency = ?1 AND to_currency = ?2 AND date = ?3";
// OR IGNORE leaves a row that is already there untouched, with its name, decimals and active flag;
// a new row starts with active 0.
constexpr const char* kAddCurrency =
    "INSERT OR IGNORE INTO currencies (code, name, symbol, decimals, active) VALUES (?1, ?2, ?3, ?4, 0)";

// Guards configured_base_url; the setter and the getter below both take it.
std::mutex base_url_mutex;
std::string configured_base_url = kDefaultRateServiceBaseUrl;

struct Answer {
    long status = 0;
    std::string body;
};

// What collect and http_get share through CURLOPT_WRITEDATA. The flag lets http_get tell a
// transfer stopped for its size from one that failed by itself.
struct Sink {
    std::string body;
    bool too_large = false;
};

// libcurl calls this once for each piece received, and any return value other than the piece's
// size aborts the transfer. The limit is tested before appending, so the body never grows past it:
// with 1,048,000 bytes held, a piece of 1,000 would make 1,049,000, above 1,048,576, and is
// dropped. A body of exactly 1,048,576 bytes still passes.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (sink->body.size() + n > kMaxAnswerBytes) {
        sink->too_large = true;
        return 0;  // ends the transfer
    }
    sink->body.append(data, n);
    return n;
}

// One GET with a client of its own; the error is the client's description.
std::expected<Answer, std::string> http_get(const std::string& url) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return std::unexpected(std::string("the HTTP client could not be created"));
    Sink sink;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // A redirect is not followed, so the request stays on the address that base_url_refusal
    // accepted; fetch_json then refuses the 3xx status as an error.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    const auto sent = outside::perform(c, outside::name_server("the exchange-rate service", url),
                                       std::chrono::seconds(kTimeoutSeconds));
    // Tested before the transfer's own result: stopping in collect also makes the transfer fail,
    // and libcurl's general write error would hide the real reason.
    if (sink.too_large) return std::unexpected(std::string("the answer is larger than 1 MiB"));
    if (!sent.ok()) return std::unexpected(sent.error);
    Answer answer;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(sink.body);
    return answer;
}

// Why an address may not be the service's: none when it is https, or http on loopback.
std::optional<std::string> base_url_refusal(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    // With flags 0 libcurl demands a scheme, so a bare host name is refused here instead of being
    // guessed to be http.
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return "the address cannot be read";
    }
    char* scheme_raw = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme_raw, 0) != CURLUE_OK) return "the address has no scheme";
    // The string from curl_url_get belongs to the caller, so it is copied first and then released
    // with curl_free; the host below is handled the same way.
    const std::string scheme = ascii_lower(scheme_raw);
    curl_free(scheme_raw);
    if (scheme == "https") return std::nullopt;
    char* host_raw = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host_raw, 0) != CURLUE_OK) return "the address has no host";
    std::string host = ascii_lower(host_raw);
    curl_free(host_raw);
    // libcurl returns an IPv6 host in brackets, so "[::1]" becomes "::1" for the loopback test.
    // The size check keeps a lone bracket from making size() - 2 wrap around.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (scheme == "http" && (host == "localhost" || is_loopback_address(host))) return std::nullopt;
    return "the service must be reached over https";
}

bool is_currency_code(std::string_view code) {
    if (code.size() != 3) return false;
    for (const char c : code) {
        if (c < 'A' || c > 'Z') return false;
    }
    return true;
}

// A comma-separated list of codes, each [A-Z]{3}.
bool is_code_list(std::string_view list) {
    // Each turn checks the text up to the next comma and cuts it off with the comma. "USD,GBP"
    // passes as "USD", then "GBP". An empty list, a doubled comma or a trailing one leaves an
    // empty piece, which is refused.
    while (true) {
        const auto comma = list.find(',');
        if (!is_currency_code(list.substr(0, comma))) return false;
        if (comma == std::string_view::npos) return true;
        list.remove_prefix(comma + 1);
    }
}

// The exact value of a JSON number: integers as they are, a floating-point number by
// its shortest text that reads back as the same double. Anything else is no quote.
std::optional<Decimal> quoted_number(const nlohmann::ordered_json& value) {
    std::string text;
    // Must come before the signed test, because is_number_integer is also true for unsigned
    // values, and one above the int64 range would be misread there.
    if (value.is_number_unsigned()) {
        text = std::to_string(value.get<std::uint64_t>());
    } else if (value.is_number_integer()) {
        text = std::to_string(value.get<std::int64_t>());
    } else if (value.is_number_float()) {
        std::array<char, 64> buffer{};
        const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value.get<double>());
        if (ec != std::errc()) return std::nullopt;
        text.assign(buffer.data(), end);
    } else {
        return std::nullopt;
    }
    // The shortest text may be in scientific form: 0.0000001 is written as "1e-07", which a parser
    // of plain decimals alone would not take.
    auto parsed = Decimal::parse_plain_or_scientific(text);
    if (!parsed) return std::nullopt;
    return *parsed;
}

// Every failure comes back as an import error; the prefix is put only before a failure of the
// transfer itself, since the other messages stand alone.
Result<nlohmann::ordered_json> fetch_json(const std::string& url, const char* failure_prefix) {
    auto answer = http_get(url);
    if (!answer) return fail(CoreError::import(std::string(failure_prefix) + answer.error()));
    if (answer->status < 200 || answer->status > 299) {
        return fail(CoreError::import("Provider returned error " + http_status_text(answer->status) + ": " + url));
    }
    auto parsed = vorandel::json::parse_outside_ordered_json(answer->body);
    if (!parsed) return fail(CoreError::import("Invalid JSON: the answer is not valid JSON"));
    return std::move(*parsed);
}

}  // namespace

// A missing, empty or refused address sets the default one; a refusal does not keep the address
// configured before. The return value is the reason for a refusal, or none.
std::optional<std::string> set_rate_service_base_url(const std::optional<std::string>& url) {
    std::string chosen = kDefaultRateServiceBaseUrl;
    std::optional<std::string> refusal;
    if (url && !url->empty()) {
        // Trailing slashes are cut because the request paths are appended with a leading "/v1".
        std::string trimmed(trim_ascii_space(*url));
        while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
        refusal = base_url_refusal(trimmed);
        if (!refusal) chosen = std::move(trimmed);
    }
    const std::lock_guard lock(base_url_mutex);
    configured_base_url = std::move(chosen);
    return refusal;
}

std::string rate_service_base_url() {
    // Returns a copy made under the lock, so the caller's text stays whole while another thread
    // sets a new address.
    const std::lock_guard lock(base_url_mutex);
    return configured_base_url;
}

Result<FetchedRates> fetch_rates(storage::Pool& pool, const FetchRatesOptions& options) {
    const std::string provider = options.provider.value_or(kRateProviderId);
    const std::string base = options.base.value_or("EUR");
    const std::string date = options.date.value_or("latest");
    const std::string currencies = options.currencies.value_or(kDefaultCurrencies);
    if (provider != kRateProviderId) {
        return fail(CoreError::validation("Unknown provider: " + provider + ". Available: " + kRateProviderId));
    }
    // Every text goes into the request address: only the shapes the service knows pass.
    if (date != "latest" && !parse_date(date)) {
        return fail(CoreError::validation("Invalid date: expected latest or YYYY-MM-DD"));
    }
    if (!is_currency_code(base)) return fail(CoreError::validation("Invalid base: expected a code of three capitals"));
    if (!is_code_list(currencies)) {
        return fail(CoreError::validation("Invalid currencies: expected codes of three capitals separated by commas"));
    }

    // The parts need no URL escaping because the checks above admit only capitals, commas and
    // dates. With no options set, the path is "/v1/latest?base=EUR&symbols=USD,GBP," and so on.
    const std::string url = rate_service_base_url() + (date == "latest" ? "/v1/latest" : "/v1/" + date) +
                            "?base=" + base + "&symbols=" + currencies;
    auto answer = fetch_json(url, "Could not fetch rates: ");
    if (!answer) return std::unexpected(answer.error());
    if (!answer->is_object()) return fail(CoreError::import("Invalid JSON: the answer is not an object"));
    const auto date_it = answer->find("date");
    if (date_it == answer->end() || !date_it->is_string() || !parse_date(date_it->get<std::string>())) {
        return fail(CoreError::import("Invalid JSON: the answer has no date"));
    }
    const auto rates_it = answer->find("rates");
    if (rates_it == answer->end() || !rates_it->is_object()) {
        return fail(CoreError::import("Invalid JSON: the answer has no rates"));
    }

    FetchedRates out;
    out.provider = provider;
    // The rows are stored under the day the answer names, not the one requested: "latest" is no
    // day, and the two may differ.
    out.date = date_it->get<std::string>();
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& [code, value] : rates_it->items()) {
        if (!is_currency_code(code)) continue;
        const auto quote = quoted_number(value);
        // An entry that is not a number above zero is passed over without failing the rest, so a
        // fetch can succeed with fewer rows than currencies asked for, even none.
        if (!quote || !quote->is_positive()) continue;
        rows.emplace_back(code, quote->to_string());
    }
    auto saved = storage::with_transaction<std::int64_t>(pool, [&](SQLite::Database& db) -> Result<std::int64_t> {
        storage::CachedStatement drop(db, kDropInverse);
        storage::CachedStatement q(db, kSaveQuote);
        std::int64_t count = 0;
        for (const auto& [code, quote] : rows) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // both statements are reset in each round.
            drop->reset();
            // For base EUR and code USD this removes the day's row USD to EUR, before EUR to USD
            // is written below.
            drop->bind(1, code);
            drop->bind(2, base);
            drop->bind(3, out.date);
            drop->exec();
            q->reset();
            q->bind(1, base);
            q->bind(2, code);
            q->bind(3, quote);
            q->bind(4, out.date);
            // A replaced row counts as one, so fetching the same day again reports the same
            // number; the deletions are not counted.
            count += q->exec();
        }
        return count;
    });
    if (!saved) return std::unexpected(saved.error());
    out.rates_saved = *saved;
    return out;
}

Result<SyncedCurrencies> sync_currencies(storage::Pool& pool) {
    auto answer = fetch_json(rate_service_base_url() + "/v1/currencies", "Could not fetch currencies: ");
    if (!answer) return std::unexpected(answer.error());
    if (!answer->is_object()) return fail(CoreError::import("Invalid JSON: the answer is not an object"));
    // All names are checked before anything is written, as get<std::string>() below would throw on
    // another type. Unlike a bad quote in fetch_rates, one bad name refuses the whole list.
    for (const auto& [code, name] : answer->items()) {
        if (!name.is_string()) {
            return fail(CoreError::import("Invalid JSON: the name of '" + to_valid_utf8(code) + "' is not a text"));
        }
    }
    SyncedCurrencies out;
    // Counts every entry of the answer, including codes the loop below skips for not being three
    // capitals.
    out.total_available = static_cast<std::int64_t>(answer->size());
    auto added = storage::with_transaction<std::int64_t>(pool, [&](SQLite::Database& db) -> Result<std::int64_t> {
        storage::CachedStatement q(db, kAddCurrency);
        std::int64_t count = 0;
        for (const auto& [code, name] : answer->items()) {
            if (!is_currency_code(code)) continue;
            q->reset();
            q->bind(1, code);
            q->bind(2, name.get<std::string>());
            // The answer gives only a name for each code, so the code itself serves as the symbol.
            q->bind(3, code);
            // The currency's minor unit as ISO 4217 has it: a yen or a won has no cents.
            q->bind(4, static_cast<std::int64_t>(iso_currency_decimals(code)));
            // An ignored insert changes no row and adds 0, so the sum is the number of new
            // currencies.
            count += q->exec();
        }
        return count;
    });
    if (!added) return std::unexpected(added.error());
    out.added = *added;
    return out;
}

}  // namespace vorandel::api::currency
