/*
 * Keeps the lists of exchange rates and currencies and converts an amount from one currency to
 * another. Reads borrow a connection, writes run in a transaction, and input is checked before
 * either, so malformed values come back as validation errors without a write. A conversion parses
 * the amount, looks up the rate for the date, calculates at the target currency's decimals and
 * rounds the displayed rate separately. Saving a currency trims and upper-cases its code; deleting
 * and toggling compare the code exactly as given, so callers must pass the stored form.
 */
#include "vorandel/api/currency/currency.hpp"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <wctype.h>
#include <locale.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/api/currency/rates.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::currency {
namespace {

// ?1 switches the filter: 0 lets every row through, 1 keeps those whose from_currency equals ?2.
// One statement text serves both cases, and the result stops at the 100 latest dates' rows.
constexpr const char* kListRates =
    "SELECT id, from_currency, to_currency, rate, date FROM exchange_rates WHERE (?1 = 0 OR from_currency = ?2) "
    "ORDER BY date DESC, from_currency LIMIT 100";
// REPLACE deletes a row that clashes on a unique key and inserts a new one, so columns not named
// here, id among them, do not keep their old value.
constexpr const char* kSaveRate =
    "INSERT OR REPLACE INTO exchange_rates (from_currency, to_currency, rate, date) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kListCurrencies = "SELECT code, name, symbol, decimals, active FROM currencies ORDER BY code";
// Names all the columns that the list reads. A column added to the table must be added here too,
// or saving an existing currency would reset it to its default.
constexpr const char* kSaveCurrency =
    "INSERT OR REPLACE INTO currencies (code, name, symbol, decimals, active) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* kDeleteCurrency = "DELETE FROM currencies WHERE code = ?1";
constexpr const char* kToggleCurrency = "UPDATE currencies SET active = ?1 WHERE code = ?2";

// The currency that delete_currency refuses to remove, compared exactly.
constexpr std::string_view kBaseListCurrency = "EUR";

// The reader's reason for a text that is no decimal, in the words clients see.
std::string decimal_fault(const DecimalError& error) {
    switch (error.kind) {
        case DecimalErrorKind::Empty: return "Invalid decimal: empty";
        case DecimalErrorKind::InvalidCharacter: return "Invalid decimal: unknown character";
        case DecimalErrorKind::Overflow:
        case DecimalErrorKind::Inexact: return "Invalid decimal: overflow from too many digits";
        case DecimalErrorKind::ScaleExceeded: return "Invalid decimal: scale exceeds the maximum precision allowed: 28";
        // Leaves the switch for the general wording below, which carries the error's own message.
        case DecimalErrorKind::DivisionByZero: break;
    }
    return "Invalid decimal: " + error.message;
}

// `value` (above zero) rounded half away from zero to `digits` significant digits,
// trailing zeros dropped.
Decimal significant_digits(const Decimal& value, int digits) {
    int whole_digits = 0;  // digits before the point, or minus the zeros after it
    Decimal probe = value;
    const Decimal ten = Decimal::from_int(10);
    const Decimal one = Decimal::from_int(1);
    // After both loops whole_digits is the power of ten of the leading digit: 1234.5 takes three
    // divisions and gives 3, 0.0123 takes two multiplications and gives -2.
    while (probe >= ten) {
        probe = *probe.div(ten);
        ++whole_digits;
    }
    // Zero would never reach one, hence the test for a positive probe; the lower bound also limits
    // the number of steps.
    while (probe.is_positive() && probe < one && whole_digits > -28) {
        probe = *probe.mul(ten);
        --whole_digits;
    }
    // With ten digits, 1234.5 is rounded to 10 - 1 - 3 = 6 places and 0.0123 to 10 - 1 + 2 = 11.
    // For larger numbers the count would go negative; the clamp to 0 keeps all whole digits
    // instead of rounding them away.
    const int places = std::clamp(digits - 1 - whole_digits, 0, 28);
    return value.round_dp(static_cast<std::uint32_t>(places), RoundingMode::HalfAwayFromZero).normalized();
}

std::string text_column(const SQLite::Column& c) { return c.isNull() ? std::string() : c.getString(); }

// Built once, on first use, and kept for the life of the process. A locale object of its own makes
// upper-casing independent of the locale the process runs in. The name is spelled differently
// between systems, so two are tried; if neither exists the result is null and unicode_upper falls
// back to ASCII.
locale_t utf8_locale() {
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (l == static_cast<locale_t>(nullptr)) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

// Upper case per code point by the C library's Unicode classes, with the one full
// mapping that changes length in common text (ß -> SS).
std::string unicode_upper(std::string_view text) {
    // Made valid first, because the loop below takes each character's length from its lead byte
    // alone.
    const std::string valid = to_valid_utf8(text);
    const locale_t loc = utf8_locale();
    if (loc == static_cast<locale_t>(nullptr)) return ascii_upper(valid);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        const auto lead = static_cast<unsigned char>(valid[i]);
        const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // The mask drops the length bits of the lead byte, and each further byte adds six bits: C3
        // A9 gives (3 << 6) | 0x29 = 0xE9, which is é.
        char32_t cp = len == 4 ? (lead & 0x07U) : len == 3 ? (lead & 0x0FU) : len == 2 ? (lead & 0x1FU) : lead;
        for (std::size_t k = 1; k < len && i + k < valid.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3FU);
        }
        if (cp == U'\u00DF') {
            out += "SS";
        } else {
            append_utf8(out, static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc)));
        }
        i += len;
    }
    return out;
}

}  // namespace

Result<std::vector<ExchangeRateRow>> list_exchange_rates(storage::Pool& pool, const std::optional<std::string>& from) {
    return storage::with_connection<std::vector<ExchangeRateRow>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<ExchangeRateRow>> {
            storage::CachedStatement q(db, kListRates);
            q->bind(1, from ? 1 : 0);
            q->bind(2, from.value_or(std::string()));
            std::vector<ExchangeRateRow> out;
            while (q->executeStep()) {
                out.push_back(ExchangeRateRow{q->getColumn(0).getInt64(), text_column(q->getColumn(1)),
                                              text_column(q->getColumn(2)), text_column(q->getColumn(3)),
                                              text_column(q->getColumn(4))});
            }
            return out;
        });
}

// A missing target currency means EUR. The checks run in order and the first that fails is
// reported; nothing is written until all have passed.
Result<void> save_exchange_rate(storage::Pool& pool, const NewRate& rate) {
    const std::string to = rate.to_currency.value_or("EUR");
    if (rate.from_currency.size() != 3) return fail(CoreError::validation("from_currency must be a 3-letter code"));
    if (to.size() != 3) return fail(CoreError::validation("to_currency must be a 3-letter code"));
    auto value = Decimal::parse(rate.rate);
    if (!value) return fail(CoreError::validation("Invalid rate: " + decimal_fault(value.error())));
    if (!value->is_positive()) return fail(CoreError::validation("Invalid rate: the rate must be above zero"));
    if (!parse_date(rate.date)) return fail(CoreError::validation("Invalid date: expected YYYY-MM-DD"));
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        storage::CachedStatement q(db, kSaveRate);
        q->bind(1, rate.from_currency);
        q->bind(2, to);
        // The text is stored as it was given, so its digits and trailing zeros survive; the parsed
        // value serves only the checks.
        q->bind(3, rate.rate);
        q->bind(4, rate.date);
        q->exec();
        return {};
    });
}

Result<Conversion> convert_amount(storage::Pool& pool, const std::string& amount_text, const std::string& from,
                                  const std::string& to, const std::string& date) {
    auto amount = Decimal::parse(amount_text);
    if (!amount) return fail(CoreError::validation("Invalid amount: " + decimal_fault(amount.error())));
    // The same currency needs no stored rate: the amount comes back at rate 1 and is not rounded,
    // so 10.005 stays 10.005.
    if (from == to) return Conversion{*amount, Decimal::from_int(1), *amount};

    auto found = conversion_rate(pool, from, to, date);
    if (!found) return std::unexpected(found.error());
    // The lookup worked but found no rate, which differs from the failed lookup handled just
    // before.
    if (!*found) return fail(CoreError::not_found("Exchange rate", from + " -> " + to));
    const ConversionRate& rate = **found;
    // Works from the stored figure, not from the rounded rate shown. With 100 and a figure of 3 to
    // divide by, two decimals give 33.33, while the rate shown is 0.3333333333.
    auto converted = convert_at_rate(*amount, rate, currency_decimals(pool, to));
    if (!converted) return fail(CoreError::validation("Amount out of range"));
    // A quoted rate is applied by division; the rate shown is what one unit is worth,
    // to ten significant digits.
    return Conversion{*amount, rate.divide ? significant_digits(rate.multiplier(), 10) : rate.figure, *converted};
}

Result<std::vector<CurrencyRow>> list_currencies(storage::Pool& pool) {
    return storage::with_connection<std::vector<CurrencyRow>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<CurrencyRow>> {
            storage::CachedStatement q(db, kListCurrencies);
            std::vector<CurrencyRow> out;
            while (q->executeStep()) {
                // A value of another type (written outside the system) reads as its text or 0.
                out.push_back(CurrencyRow{text_column(q->getColumn(0)), text_column(q->getColumn(1)),
                                          text_column(q->getColumn(2)), q->getColumn(3).getInt64(),
                                          q->getColumn(4).getInt64() != 0});
            }
            return out;
        });
}

// Trims first, then upper-cases: " usd " becomes "USD".
std::string normalise_currency_code(std::string_view code) { return unicode_upper(trim_unicode_space(code)); }

// Returns the code as stored, which is the form that delete_currency and toggle_currency need.
Result<std::string> save_currency(storage::Pool& pool, const CurrencyRow& currency) {
    const std::string code = normalise_currency_code(currency.code);
    // Measured after normalising, so spaces around a code do not count towards its length.
    if (code.size() != 3) return fail(CoreError::validation("error.currency.invalid_code"));
    auto saved = storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        storage::CachedStatement q(db, kSaveCurrency);
        q->bind(1, code);
        q->bind(2, currency.name);
        q->bind(3, currency.symbol);
        q->bind(4, currency.decimals);
        q->bind(5, currency.active ? 1 : 0);
        q->exec();
        return {};
    });
    if (!saved) return std::unexpected(saved.error());
    return code;
}

Result<void> delete_currency(storage::Pool& pool, const std::string& code) {
    if (code == kBaseListCurrency) return fail(CoreError::validation("error.currency.cannot_delete_base"));
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        storage::CachedStatement q(db, kDeleteCurrency);
        q->bind(1, code);
        // exec returns the number of rows changed; 0 means that no currency has this code.
        if (q->exec() == 0) return fail(CoreError::not_found("Currency", code));
        return {};
    });
}

// Sets the state asked for and does not flip it, so repeating a call does no harm. SQLite also
// counts a matched row whose value stays the same, so 0 changes can only mean an unknown code.
Result<void> toggle_currency(storage::Pool& pool, const std::string& code, bool active) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        storage::CachedStatement q(db, kToggleCurrency);
        q->bind(1, active ? 1 : 0);
        q->bind(2, code);
        if (q->exec() == 0) return fail(CoreError::not_found("Currency", code));
        return {};
    });
}

}  // namespace vorandel::api::currency
