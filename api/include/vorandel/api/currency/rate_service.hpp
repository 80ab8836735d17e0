#pragma once
// The exchange-rate service: the European Central Bank's daily reference rates, fetched
// on request into the exchange-rate table, and its currency list merged into the managed
// currencies. Each request is one GET with a new client and a 10-second time-out, no
// redirects, no credentials; the answer is checked (status, shape) before anything is
// stored, and what is stored lands in one write.

#include <cstdint>
#include <optional>
#include <string>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::currency {

inline constexpr const char* kRateProviderId = "frankfurter";
inline constexpr const char* kDefaultRateServiceBaseUrl = "https://api.frankfurter.app";
inline constexpr const char* kRateServiceHomePage = "https://www.frankfurter.app";

// The service's base address: the built-in one unless start-up set another (from
// VORANDEL_FX_BASE_URL). Another address must be https, or http on a loopback host;
// anything else is refused and the built-in address stays (the reason is returned).
std::optional<std::string> set_rate_service_base_url(const std::optional<std::string>& url);
std::string rate_service_base_url();

struct FetchRatesOptions {
    std::optional<std::string> provider;    // "frankfurter"
    std::optional<std::string> base;        // "EUR"
    std::optional<std::string> date;        // "latest"
    std::optional<std::string> currencies;  // the ten default codes
};

struct FetchedRates {
    std::string provider;
    std::string date;
    std::int64_t rates_saved = 0;
};

// Fetches the rates and stores, per quoted currency X with a number q > 0, the quote as
// written: the row (base, X, q, the answer's date), replacing a row (X, base) of that
// date; a quote that is no positive number or whose code is not three capitals is skipped. Refusals (nothing
// sent): Validation "Unknown provider: <p>. Available: frankfurter", and Validation for a
// `date` other than "latest" or "%Y-%m-%d", a `base` or `currencies` code other than
// [A-Z]{3}. Import errors (nothing stored): "Could not fetch rates: ...", "Provider
// returned error <status>: <url>", "Invalid JSON: ..." (also an answer without a text
// `date` in "%Y-%m-%d" or without a `rates` object).
Result<FetchedRates> fetch_rates(storage::Pool& pool, const FetchRatesOptions& options);

struct SyncedCurrencies {
    std::int64_t total_available = 0;
    std::int64_t added = 0;
};

// Adds each listed currency with a [A-Z]{3} code that is not there yet (switched off,
// its code as symbol, 2 decimals); existing rows stay as they are. Import errors:
// "Could not fetch currencies: ...", "Provider returned error ...", "Invalid JSON: ..."
// (an answer that is not an object of texts).
Result<SyncedCurrencies> sync_currencies(storage::Pool& pool);

}  // namespace vorandel::api::currency
