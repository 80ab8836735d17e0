// ISO code lists for outgoing files, and the mapping of typed country names onto them.

#include "vorandel/import_export/exports/iso_codes.hpp"

#include <algorithm>
#include <array>

namespace vorandel::exports {

namespace {

// ISO 3166-1 alpha-2, as the audit-file schema lists it.
constexpr std::array kCountryCodes = {
    "AD", "AE", "AF", "AG", "AI", "AL", "AM", "AN", "AO", "AQ", "AR", "AS", "AT", "AU", "AW", "AX", "AZ", "BA", "BB",
    "BD", "BE", "BF", "BG", "BH", "BI", "BJ", "BL", "BM", "BN", "BO", "BQ", "BR", "BS", "BT", "BV", "BW", "BY", "BZ",
    "CA", "CC", "CD", "CF", "CG", "CH", "CI", "CK", "CL", "CM", "CN", "CO", "CR", "CU", "CV", "CW", "CX", "CY", "CZ",
    "DE", "DJ", "DK", "DM", "DO", "DZ", "EC", "EE", "EG", "EH", "ER", "ES", "ET", "FI", "FJ", "FK", "FM", "FO", "FR",
    "GA", "GB", "GD", "GE", "GF", "GG", "GH", "GI", "GL", "GM", "GN", "GP", "GQ", "GR", "GS", "GT", "GU", "GW", "GY",
    "HK", "HM", "HN", "HR", "HT", "HU", "ID", "IE", "IL", "IM", "IN", "IO", "IQ", "IR", "IS", "IT", "JE", "JM", "JO",
    "JP", "KE", "KG", "KH", "KI", "KM", "KN", "KP", "KR", "KW", "KY", "KZ", "LA", "LB", "LC", "LI", "LK", "LR", "LS",
    "LT", "LU", "LV", "LY", "MA", "MC", "MD", "ME", "MF", "MG", "MH", "MK", "ML", "MM", "MN", "MO", "MP", "MQ", "MR",
    "MS", "MT", "MU", "MV", "MW", "MX", "MY", "MZ", "NA", "NC", "NE", "NF", "NG", "NI", "NL", "NO", "NP", "NR", "NU",
    "NZ", "OM", "PA", "PE", "PF", "PG", "PH", "PK", "PL", "PM", "PN", "PR", "PS", "PT", "PW", "PY", "QA", "RE", "RO",
    "RS", "RU", "RW", "SA", "SB", "SC", "SD", "SE", "SG", "SH", "SI", "SJ", "SK", "SL", "SM", "SN", "SO", "SR", "SS",
    "ST", "SV", "SX", "SY", "SZ", "TC", "TD", "TF", "TG", "TH", "TJ", "TK", "TL", "TM", "TN", "TO", "TR", "TT", "TV",
    "TW", "TZ", "UA", "UG", "UM", "US", "UY", "UZ", "VA", "VC", "VE", "VG", "VI", "VN", "VU", "WF", "WS", "YE", "YT",
    "ZA", "ZM", "ZW"};

// ISO 4217, as the audit-file schema lists it.
constexpr std::array kCurrencyCodes = {
    "AED", "AFN", "ALL", "AMD", "ANG", "AOA", "ARS", "AUD", "AWG", "AZN", "BAM", "BBD", "BDT", "BGN", "BHD", "BIF",
    "BMD", "BND", "BOB", "BOV", "BRL", "BSD", "BTN", "BWP", "BYN", "BZD", "CAD", "CDF", "CHE", "CHF", "CHW", "CLF",
    "CLP", "CNY", "COP", "COU", "CRC", "CUC", "CUP", "CVE", "CZK", "DJF", "DKK", "DOP", "DZD", "EGP", "ERN", "ETB",
    "EUR", "FJD", "FKP", "GBP", "GEL", "GHS", "GIP", "GMD", "GNF", "GTQ", "GYD", "HKD", "HNL", "HRK", "HTG", "HUF",
    "IDR", "ILS", "INR", "IQD", "IRR", "ISK", "JMD", "JOD", "JPY", "KES", "KGS", "KHR", "KMF", "KPW", "KRW", "KWD",
    "KYD", "KZT", "LAK", "LBP", "LKR", "LRD", "LSL", "LYD", "MAD", "MDL", "MGA", "MKD", "MMK", "MNT", "MOP", "MRU",
    "MUR", "MVR", "MWK", "MXN", "MXV", "MYR", "MZN", "NAD", "NGN", "NIO", "NOK", "NPR", "NZD", "OMR", "PAB", "PEN",
    "PGK", "PHP", "PKR", "PLN", "PYG", "QAR", "RON", "RSD", "RUB", "RWF", "SAR", "SBD", "SCR", "SDG", "SEK", "SGD",
    "SHP", "SLL", "SOS", "SRD", "SSP", "STN", "SVC", "SYP", "SZL", "THB", "TJS", "TMT", "TND", "TOP", "TRY", "TTD",
    "TWD", "TZS", "UAH", "UGX", "USD", "USN", "UYI", "UYU", "UZS", "VEF", "VND", "VUV", "WST", "XAF", "XCD", "XDR",
    "XOF", "XPF", "XSU", "XUA", "YER", "ZAR", "ZMW", "ZWL"};

// The name is compared byte for byte with what name_key returns, so a new row with a capital
// letter or a blank at either end would match nothing.
struct CountryName {
    std::string_view name;  // lower case
    // iso_country_code returns this as it stands, with no look in kCountryCodes, so the code of a
    // new row has to be one of that list.
    std::string_view code;
};

// Names people type for the countries this system's users mostly deal with: the member
// states of the European Union and their neighbours, in Dutch, English, German and French,
// and the English names (as services such as CRMs write them) of the main trading
// partners further away.
constexpr auto kCountryNames = std::to_array<CountryName>({
    {"nederland", "NL"}, {"netherlands", "NL"}, {"the netherlands", "NL"}, {"holland", "NL"},
    {"niederlande", "NL"}, {"pays-bas", "NL"}, {"belgi\xC3\xAB", "BE"}, {"belgie", "BE"},
    {"belgium", "BE"}, {"belgien", "BE"}, {"belgique", "BE"}, {"duitsland", "DE"},
    {"germany", "DE"}, {"deutschland", "DE"}, {"allemagne", "DE"}, {"frankrijk", "FR"},
    {"france", "FR"}, {"frankreich", "FR"}, {"luxemburg", "LU"}, {"luxembourg", "LU"},
    {"verenigd koninkrijk", "GB"}, {"united kingdom", "GB"}, {"groot-brittanni\xC3\xAB", "GB"}, {"engeland", "GB"},
    {"great britain", "GB"}, {"england", "GB"}, {"uk", "GB"}, {"oostenrijk", "AT"},
    {"austria", "AT"}, {"\xC3\xB6sterreich", "AT"}, {"autriche", "AT"}, {"spanje", "ES"},
    {"spain", "ES"}, {"spanien", "ES"}, {"espagne", "ES"}, {"itali\xC3\xAB", "IT"},
    {"italie", "IT"}, {"italy", "IT"}, {"italien", "IT"}, {"portugal", "PT"},
    {"ierland", "IE"}, {"ireland", "IE"}, {"irland", "IE"}, {"denemarken", "DK"},
    {"denmark", "DK"}, {"d\xC3\xA4nemark", "DK"}, {"danemark", "DK"}, {"zweden", "SE"},
    {"sweden", "SE"}, {"schweden", "SE"}, {"su\xC3\xA8" "de", "SE"}, {"finland", "FI"},
    {"finnland", "FI"}, {"finlande", "FI"}, {"polen", "PL"}, {"poland", "PL"},
    {"pologne", "PL"}, {"tsjechi\xC3\xAB", "CZ"}, {"czech republic", "CZ"}, {"czechia", "CZ"},
    {"griekenland", "GR"}, {"greece", "GR"}, {"griechenland", "GR"}, {"gr\xC3\xA8" "ce", "GR"},
    {"hongarije", "HU"}, {"hungary", "HU"}, {"ungarn", "HU"}, {"roemeni\xC3\xAB", "RO"},
    {"romania", "RO"}, {"bulgarije", "BG"}, {"bulgaria", "BG"}, {"kroati\xC3\xAB", "HR"},
    {"croatia", "HR"}, {"sloveni\xC3\xAB", "SI"}, {"slovenia", "SI"}, {"slowakije", "SK"},
    {"slovakia", "SK"}, {"estland", "EE"}, {"estonia", "EE"}, {"letland", "LV"},
    {"latvia", "LV"}, {"litouwen", "LT"}, {"lithuania", "LT"}, {"malta", "MT"},
    {"cyprus", "CY"}, {"zwitserland", "CH"}, {"switzerland", "CH"}, {"schweiz", "CH"},
    {"suisse", "CH"}, {"noorwegen", "NO"}, {"norway", "NO"}, {"verenigde staten", "US"},
    {"united states", "US"}, {"usa", "US"}, {"curacao", "CW"}, {"cura\xC3\xA7" "ao", "CW"},
    {"united states of america", "US"}, {"verenigde staten van amerika", "US"}, {"canada", "CA"},
    {"mexico", "MX"}, {"brazil", "BR"}, {"brazili\xC3\xAB", "BR"}, {"japan", "JP"}, {"china", "CN"},
    {"hong kong", "HK"}, {"taiwan", "TW"}, {"south korea", "KR"}, {"zuid-korea", "KR"}, {"india", "IN"},
    {"indonesia", "ID"}, {"indonesi\xC3\xAB", "ID"}, {"singapore", "SG"}, {"australia", "AU"},
    {"australi\xC3\xAB", "AU"}, {"new zealand", "NZ"}, {"nieuw-zeeland", "NZ"}, {"south africa", "ZA"},
    {"zuid-afrika", "ZA"}, {"turkey", "TR"}, {"t\xC3\xBCrkiye", "TR"}, {"turkije", "TR"}, {"israel", "IL"},
    {"united arab emirates", "AE"}, {"verenigde arabische emiraten", "AE"}, {"iceland", "IS"},
    {"ijsland", "IS"}, {"liechtenstein", "LI"}, {"monaco", "MC"}, {"serbia", "RS"}, {"servi\xC3\xAB", "RS"},
    {"ukraine", "UA"}, {"oekra\xC3\xAF" "ne", "UA"}, {"russia", "RU"}, {"rusland", "RU"},
});

// The result is a view into `s` and lives no longer than the text behind it. Only space, tab, CR
// and LF are cut; a no-break space stays and makes a later lookup fail.
std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    // Blank or empty input ends here: substr with a start of npos would throw.
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    // For "  NL " first is 2 and last is 3, which gives a length of 2.
    return s.substr(first, last - first + 1);
}

// ASCII letters to one case; other bytes (the letters of names beyond ASCII are written in
// the table as people type them) stay.
std::string ascii_case(std::string_view s, bool upper) {
    std::string out(s);
    for (char& c : out) {
        // The two cases lie 32 apart in ASCII ('a' is 97, 'A' is 65). The plain range tests do not
        // depend on the locale, and the bytes of a multi-byte UTF-8 letter fall outside both
        // ranges, whether char is signed or not.
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
}

// Lower case for the accented capitals of the names above (\xC3\x80..\xC3\x9E).
std::string name_key(std::string_view s) {
    // The ASCII step runs first; the loop below then has only the two-byte letters left to change.
    std::string out = ascii_case(s, false);
    // Written as i + 1 < size, since size() - 1 would wrap round for an empty string.
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
        // Where char is signed these bytes are negative, and without the cast the comparisons with
        // 0xC3 and 0x80 would fail.
        const auto b = static_cast<unsigned char>(out[i + 1]);
        // In UTF-8 the byte 0xC3 leads U+00C0 to U+00FF, where a capital stands 0x20 below its
        // small letter. 0x97 is the multiplication sign, which would turn into the division sign,
        // and 0x9F, just past the range, is the sharp s, already a small letter.
        if (static_cast<unsigned char>(out[i]) == 0xC3 && b >= 0x80 && b <= 0x9E && b != 0x97) {
            // The capital O with diaeresis, C3 96, becomes C3 B6, so "\xC3\x96STERREICH" finds the
            // Austrian row of the table.
            out[i + 1] = static_cast<char>(b + 0x20);
        }
    }
    return out;
}

// UTF-8 bytes of the form 10xxxxxx carry on a character begun earlier. character_count and
// cut_to_characters both count the bytes that are not of this form, so their counts agree.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// A two-letter code is tried first, then the whole text as a name. Matching is exact apart from
// case and outer blanks: " nl " gives NL, while "the  netherlands" with two spaces gives nothing.
// Empty text gives nothing, as no row has an empty name.
std::optional<std::string> iso_country_code(std::string_view text) {
    const std::string_view t = trimmed(text);
    // The size is in bytes. Two letters that are no listed code go on to the names: "uk" is not in
    // kCountryCodes but has a row that gives GB.
    if (t.size() == 2) {
        const std::string code = ascii_case(t, true);
        // The list holds char pointers; the comparison is by content only because `code` is a
        // std::string. With a char pointer on both sides it would compare addresses.
        if (std::find(kCountryCodes.begin(), kCountryCodes.end(), code) != kCountryCodes.end()) return code;
    }
    const std::string key = name_key(t);
    for (const auto& n : kCountryNames) {
        if (n.name == key) return std::string(n.code);
    }
    return std::nullopt;
}

// Only codes are read, no currency names: " eur" gives EUR, "euro" gives nothing. No length test
// is needed, since text of another length equals no entry of the list.
std::optional<std::string> iso_currency_code(std::string_view text) {
    const std::string code = ascii_case(trimmed(text), true);
    if (std::find(kCurrencyCodes.begin(), kCurrencyCodes.end(), code) != kCurrencyCodes.end()) return code;
    return std::nullopt;
}

// Counts code points by their first bytes: "Belgi\xC3\xAB" is seven bytes and six characters. A
// letter followed by a separate combining accent counts as two.
std::size_t character_count(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !continuation(c); }));
}

// Keeps at most `max` characters as character_count counts them. "Belgi\xC3\xAB" with a max of 5
// is cut at byte 5, before the two-byte letter, and gives "Belgi"; with 6 it comes back whole.
std::string cut_to_characters(std::string_view text, std::size_t max) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Skipping these bytes means a cut falls only at the start of a character, so no letter is
        // split.
        if (continuation(text[i])) continue;
        // Tested before `seen` goes up: the cut needs a character beyond the limit, and text of
        // exactly `max` characters runs through to the end.
        if (seen == max) return std::string(text.substr(0, i));
        ++seen;
    }
    return std::string(text);
}

}  // namespace vorandel::exports
