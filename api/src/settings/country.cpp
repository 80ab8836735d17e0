// Country profiles: what the installation offers for the country of an administration.

#include <nlohmann/json.hpp>

#include "vorandel/api/settings/settings.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/settings.hpp"

namespace vorandel::api::settings {

namespace {

// Upper case for ASCII and the Latin-1 letters (ß becomes SS); other characters stay.
std::string unicode_upper(std::string_view text) {
    std::string out;
    // Each replacement takes as many bytes as it replaces (ß is two bytes, and so is SS), so this
    // reservation is never outgrown.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // In ASCII a lower-case letter lies 32 above its capital: 'n' is 110 and 'N' is 78.
        if (c >= 'a' && c <= 'z') {
            out += static_cast<char>(c - 32);
        } else if (c == 0xC3 && i + 1 < text.size()) {
            // 0xC3 leads the two-byte UTF-8 forms of U+00C0 to U+00FF, so the second byte decides
            // the letter. A 0xC3 at the very end of the text has no second byte and falls through
            // to the plain copy below.
            const auto d = static_cast<unsigned char>(text[i + 1]);
            if (d == 0x9F) {
                out += "SS";
            } else if (d >= 0xA0 && d <= 0xBE && d != 0xB7) {
                // The capitals sit 0x20 lower under the same lead byte: é is C3 A9 and becomes C3
                // 89, É. 0xB7 is left out because it is the division sign, which has no case.
                out += static_cast<char>(0xC3);
                out += static_cast<char>(d - 0x20);
            } else if (d == 0xBF) {
                // ÿ needs its own branch: its capital lies outside Latin-1, and subtracting 0x20
                // would give 0x9F, which is ß.
                out += "\xC5\xB8";  // ÿ → Ÿ
            } else {
                out += static_cast<char>(c);
                out += static_cast<char>(d);
            }
            // The second byte was handled together with the first, so the loop must step over it.
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

struct Profile {
    // Must be upper case, because build_country_profile compares it with upper-cased input. An
    // entry coded "UK" would never be found, as that input is turned into "GB" first.
    const char* code;
    const char* name;
    const char* currency;
    const char* locale;
    const char* tax_module;
    const char* tax_status;
    const char* audit_export;
    const char* audit_status;
    std::vector<const char*> legal_forms;
    const char* preset;
};

const std::vector<Profile>& profiles() {
    // Built once, on the first call, and shared by reference afterwards. The order here is the
    // order of the "available" list in the reply.
    static const std::vector<Profile> list = {
        {"NL",
         "Nederland",
         "EUR",
         "nl-NL",
         "nl_ob",
         "production",
         "xaf_3_2",
         "production",
         {"eenmanszaak", "vof", "maatschap", "cv", "bv", "nv", "stichting", "vereniging", "cooperatie"},
         "nl_decimaalstelsel"},
        {"BE",
         "België",
         "EUR",
         "nl-BE",
         "be_btw",
         "planned",
         "none",
         "planned",
         {"natuurlijk_persoon", "vof", "bvba", "nv", "vzw"},
         "be_mar"},
        {"DE",
         "Deutschland",
         "EUR",
         "de-DE",
         "de_ustva",
         "planned",
         "gobd",
         "planned",
         {"einzelunternehmer", "gbr", "ohg", "kg", "gmbh", "ug", "ag", "ev"},
         "de_skr03"},
        {"FR",
         "France",
         "EUR",
         "fr-FR",
         "fr_tva",
         "planned",
         "fec",
         "planned",
         {"ei", "eurl", "sarl", "sas", "sasu", "sa", "asso"},
         "fr_pcg"},
        {"GB",
         "United Kingdom",
         "GBP",
         "en-GB",
         "uk_vat",
         "planned",
         "none",
         "planned",
         {"sole_trader", "partnership", "ltd", "plc", "cic"},
         "uk_generic"},
        {"US",
         "United States",
         "USD",
         "en-US",
         "us_sales_tax",
         "planned",
         "none",
         "planned",
         {"sole_proprietor", "partnership", "llc", "s_corp", "c_corp", "non_profit"},
         "us_gaap"},
    };
    return list;
}

// Code and name are strings rather than literals because the fallback profile passes the caller's
// own normalised text for both.
Json profile_json(const std::string& code, const std::string& name, const char* currency, const char* locale,
                  const char* tax_module, const char* tax_status, const char* audit_export, const char* audit_status,
                  const std::vector<const char*>& forms, const char* preset) {
    Json p = Json::object();
    p["country_code"] = code;
    p["country_name"] = name;
    p["currency"] = currency;
    p["locale_default"] = locale;
    p["tax_module"] = tax_module;
    p["tax_module_status"] = tax_status;
    p["audit_export"] = audit_export;
    p["audit_export_status"] = audit_status;
    // Starts as an explicit array so that a profile without legal forms gives [] and not null.
    Json legal = Json::array();
    for (const char* f : forms)
        legal.push_back(f);
    p["legal_forms"] = std::move(legal);
    p["account_code_preset"] = preset;
    return p;
}

}  // namespace

Json build_country_profile(std::string_view code) {
    // Trimming and upper-casing come before the lookup, so " nl " finds the "NL" entry.
    std::string normalised = unicode_upper(trim_unicode_space(code));
    if (normalised == "UK") normalised = "GB";
    for (const auto& p : profiles()) {
        if (normalised == p.code) {
            return profile_json(p.code, p.name, p.currency, p.locale, p.tax_module, p.tax_status, p.audit_export,
                                p.audit_status, p.legal_forms, p.preset);
        }
    }
    // An unknown code still gets a complete profile: "es" yields code and name "ES" with EUR,
    // en-GB, no tax module and no legal forms. Callers therefore never have to handle a missing
    // profile.
    return profile_json(normalised, normalised, "EUR", "en-GB", "none", "none", "none", "none", {}, "generic");
}

Json country_profile_reply(storage::Pool& pool, const std::string& company) {
    const std::string code = storage::load_setting_or_default(pool, company, "country_code", "NL");
    Json reply = Json::object();
    reply["company_id"] = company;
    reply["active_country_code"] = unicode_upper(code);
    // The setting is passed as stored, since build_country_profile normalises it itself.
    reply["profile"] = build_country_profile(code);
    Json available = Json::array();
    for (const auto& p : profiles()) {
        Json entry = Json::object();
        entry["code"] = p.code;
        entry["name"] = p.name;
        // The string_view makes this compare characters; two bare pointers would compare
        // addresses. The status is decided here and not taken from the profile's tax_status or
        // audit_status, so a country that goes live needs a change in both places.
        entry["status"] = p.code == std::string_view("NL") ? "production" : "planned";
        available.push_back(std::move(entry));
    }
    reply["available"] = std::move(available);
    return reply;
}

}  // namespace vorandel::api::settings
