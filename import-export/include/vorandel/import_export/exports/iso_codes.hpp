#pragma once
// The code lists that outgoing files (audit files, e-invoices) must use: ISO 3166-1 alpha-2
// country codes and ISO 4217 currency codes, and the mapping of the texts people type into
// those codes. Pure functions: no database, no I/O.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorandel::exports {

// The ISO 3166-1 alpha-2 code that a country text stands for: a code in any case ("nl",
// " NL ") or a common name in Dutch, English, German or French ("Nederland", "Netherlands",
// "Belgique"); none when the text is empty or unknown.
std::optional<std::string> iso_country_code(std::string_view text);

// The ISO 4217 code of a currency text in any case ("eur" gives "EUR"); none when it is no
// code of the list.
std::optional<std::string> iso_currency_code(std::string_view text);

// The first `max` characters (Unicode code points) of a UTF-8 text; a text that is not
// longer comes back unchanged. A cut never splits a character.
std::string cut_to_characters(std::string_view text, std::size_t max);

// The number of characters (code points) of a UTF-8 text.
std::size_t character_count(std::string_view text);

}  // namespace vorandel::exports
