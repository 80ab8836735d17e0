// UBL 2.1 invoice: assembly from a sales booking and the fixed-layout writer.
//
// Every invoice passes the UBL 2.1 schema and the EN 16931 rules: the revenue is split into
// one tax subtotal and one invoice line per VAT category and rate, countries and currencies
// are written as ISO codes, and a booking that cannot be expressed as a valid invoice is
// refused with an error that says why. An invoice is also one its receiver takes in: a
// Dutch buyer's under the Dutch rules (NLCIUS / SI-UBL 2.0), any other under Peppol BIS
// Billing 3.0, each with a buyer reference and the parties' Peppol addresses; a party that
// lacks what those rules ask for is named in the refusal.

#include "vorandel/api/ubl/ubl.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <unordered_map>
#include <vector>

#include "vorandel/api/vat/icp.hpp"
#include "vorandel/api/vat/rate_periods.hpp"
#include "vorandel/import_export/exports/iso_codes.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/sqlite_storage.hpp"

namespace vorandel::api::ubl {

namespace {

constexpr std::string_view kProfileId = "urn:fdc:peppol.eu:2017:poacc:billing:01:1.0";

// Two decimals, half to even, point separator.
std::string amount(const Decimal& d) {
    auto fixed = d.round_dp(2, RoundingMode::HalfEven).rescale(2);
    return fixed ? fixed->to_string() : d.round_dp(2, RoundingMode::HalfEven).to_string();
}

std::string indent(int depth) { return std::string(static_cast<std::size_t>(depth) * 2, ' '); }

void line(std::string& out, int depth, std::string_view tag, std::string_view content, std::string_view attrs = {}) {
    out += indent(depth);
    out += '<';
    out += tag;
    out += attrs;
    out += '>';
    out += content;
    out += "</";
    out += tag;
    out += ">\n";
}
void open(std::string& out, int depth, std::string_view tag) {
    out += indent(depth) + "<" + std::string(tag) + ">\n";
}
void close(std::string& out, int depth, std::string_view tag) {
    out += indent(depth) + "</" + std::string(tag) + ">\n";
}
void tax_scheme(std::string& out, int depth) {
    out += indent(depth) + "<cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme>\n";
}

void write_ubl_party_xml(std::string& out, const UblParty& p) {
    open(out, 2, "cac:Party");
    if (p.endpoint) {
        line(out, 3, "cbc:EndpointID", escape_xml_text(p.endpoint->id),
             " schemeID=\"" + escape_xml_text(p.endpoint->scheme) + "\"");
    }
    out += indent(3) + "<cac:PartyName><cbc:Name>" + escape_xml_text(p.name) + "</cbc:Name></cac:PartyName>\n";
    open(out, 3, "cac:PostalAddress");
    if (p.street && !p.street->empty()) line(out, 4, "cbc:StreetName", escape_xml_text(*p.street));
    if (p.city && !p.city->empty()) line(out, 4, "cbc:CityName", escape_xml_text(*p.city));
    if (p.postal_zone && !p.postal_zone->empty()) line(out, 4, "cbc:PostalZone", escape_xml_text(*p.postal_zone));
    out += indent(4) + "<cac:Country><cbc:IdentificationCode>" + escape_xml_text(p.country) +
           "</cbc:IdentificationCode></cac:Country>\n";
    close(out, 3, "cac:PostalAddress");
    if (p.vat_id) {
        open(out, 3, "cac:PartyTaxScheme");
        line(out, 4, "cbc:CompanyID", escape_xml_text(*p.vat_id));
        tax_scheme(out, 4);
        close(out, 3, "cac:PartyTaxScheme");
    }
    open(out, 3, "cac:PartyLegalEntity");
    line(out, 4, "cbc:RegistrationName", escape_xml_text(p.name));
    if (p.legal_id) {
        line(out, 4, "cbc:CompanyID", escape_xml_text(p.legal_id->id),
             p.legal_id->scheme.empty() ? std::string() : " schemeID=\"" + escape_xml_text(p.legal_id->scheme) + "\"");
    }
    close(out, 3, "cac:PartyLegalEntity");
    close(out, 2, "cac:Party");
}

void write_tax_category(std::string& out, int depth, std::string_view tag, const UblTaxGroup& g, bool with_reason) {
    open(out, depth, tag);
    line(out, depth + 1, "cbc:ID", g.category);
    line(out, depth + 1, "cbc:Percent", amount(g.percent));
    if (with_reason && g.exemption_code) line(out, depth + 1, "cbc:TaxExemptionReasonCode", *g.exemption_code);
    if (with_reason && g.exemption_reason) line(out, depth + 1, "cbc:TaxExemptionReason", escape_xml_text(*g.exemption_reason));
    tax_scheme(out, depth + 1);
    close(out, depth, tag);
}

bool only_white_space(std::string_view s) {
    return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// Decodes one UTF-8 code point at i (the text is taken as UTF-8; a stray byte counts as one).
std::pair<char32_t, std::size_t> code_point(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1};
    const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (len == 1 || i + len > s.size()) return {0xFFFD, 1};
    char32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {cp, len};
}

}  // namespace

std::string escape_xml_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '\'': out += "&apos;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default:
                // C0 controls other than tab, LF and CR are not allowed in XML 1.0.
                if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
                out += c;
        }
    }
    // U+FFFE and U+FFFF are not allowed either.
    for (std::size_t at = out.find("\xEF\xBF"); at != std::string::npos; at = out.find("\xEF\xBF", at)) {
        if (at + 2 < out.size() && (out[at + 2] == '\xBE' || out[at + 2] == '\xBF')) {
            out.erase(at, 3);
        } else {
            at += 2;
        }
    }
    return out;
}

std::string write_ubl_invoice_xml(const UblInvoice& inv) {
    std::string out;
    out.reserve(2048);
    const std::string cur = " currencyID=\"" + escape_xml_text(inv.currency) + "\"";
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<Invoice xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:Invoice-2\" "
           "xmlns:cac=\"urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2\" "
           "xmlns:cbc=\"urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2\">\n";
    line(out, 1, "cbc:CustomizationID", escape_xml_text(inv.customization));
    line(out, 1, "cbc:ProfileID", kProfileId);
    line(out, 1, "cbc:ID", escape_xml_text(inv.invoice_id));
    line(out, 1, "cbc:IssueDate", format_date(inv.issue_date));
    line(out, 1, "cbc:DueDate", format_date(inv.due_date));
    line(out, 1, "cbc:InvoiceTypeCode", "380");
    if (!inv.note.empty()) line(out, 1, "cbc:Note", escape_xml_text(inv.note));
    line(out, 1, "cbc:DocumentCurrencyCode", escape_xml_text(inv.currency));
    if (!inv.buyer_reference.empty()) line(out, 1, "cbc:BuyerReference", escape_xml_text(inv.buyer_reference));
    if (inv.order_reference) {
        open(out, 1, "cac:OrderReference");
        line(out, 2, "cbc:ID", escape_xml_text(*inv.order_reference));
        close(out, 1, "cac:OrderReference");
    }
    open(out, 1, "cac:AccountingSupplierParty");
    write_ubl_party_xml(out, inv.supplier);
    close(out, 1, "cac:AccountingSupplierParty");
    open(out, 1, "cac:AccountingCustomerParty");
    if (inv.customer) {
        write_ubl_party_xml(out, *inv.customer);
    } else {
        UblParty anonymous;
        anonymous.name = "Onbekende afnemer";
        anonymous.country = inv.supplier.country;
        write_ubl_party_xml(out, anonymous);
    }
    close(out, 1, "cac:AccountingCustomerParty");
    if (inv.delivery_date || inv.delivery_country) {
        open(out, 1, "cac:Delivery");
        if (inv.delivery_date) line(out, 2, "cbc:ActualDeliveryDate", format_date(*inv.delivery_date));
        if (inv.delivery_country) {
            open(out, 2, "cac:DeliveryLocation");
            open(out, 3, "cac:Address");
            out += indent(4) + "<cac:Country><cbc:IdentificationCode>" + escape_xml_text(*inv.delivery_country) +
                   "</cbc:IdentificationCode></cac:Country>\n";
            close(out, 3, "cac:Address");
            close(out, 2, "cac:DeliveryLocation");
        }
        close(out, 1, "cac:Delivery");
    }
    if (inv.supplier.iban) {
        open(out, 1, "cac:PaymentMeans");
        line(out, 2, "cbc:PaymentMeansCode", "30");
        line(out, 2, "cbc:PaymentID", escape_xml_text(inv.invoice_id));
        open(out, 2, "cac:PayeeFinancialAccount");
        line(out, 3, "cbc:ID", escape_xml_text(*inv.supplier.iban));
        close(out, 2, "cac:PayeeFinancialAccount");
        close(out, 1, "cac:PaymentMeans");
    }
    open(out, 1, "cac:TaxTotal");
    line(out, 2, "cbc:TaxAmount", amount(inv.vat_amount), cur);
    for (const auto& g : inv.tax_groups) {
        open(out, 2, "cac:TaxSubtotal");
        line(out, 3, "cbc:TaxableAmount", amount(g.taxable_amount), cur);
        line(out, 3, "cbc:TaxAmount", amount(g.tax_amount), cur);
        write_tax_category(out, 3, "cac:TaxCategory", g, true);
        close(out, 2, "cac:TaxSubtotal");
    }
    close(out, 1, "cac:TaxTotal");
    open(out, 1, "cac:LegalMonetaryTotal");
    line(out, 2, "cbc:LineExtensionAmount", amount(inv.net_amount), cur);
    line(out, 2, "cbc:TaxExclusiveAmount", amount(inv.net_amount), cur);
    const auto inclusive = inv.net_amount.add(inv.vat_amount);
    line(out, 2, "cbc:TaxInclusiveAmount", inclusive ? amount(*inclusive) : amount(inv.net_amount), cur);
    if (inv.rounding_amount) line(out, 2, "cbc:PayableRoundingAmount", amount(*inv.rounding_amount), cur);
    line(out, 2, "cbc:PayableAmount", amount(inv.payable_amount), cur);
    close(out, 1, "cac:LegalMonetaryTotal");
    const std::string item_name =
        inv.note.empty() ? std::string("Diensten/goederen volgens factuur") : escape_xml_text(inv.note);
    for (std::size_t i = 0; i < inv.tax_groups.size(); ++i) {
        const UblTaxGroup& g = inv.tax_groups[i];
        open(out, 1, "cac:InvoiceLine");
        line(out, 2, "cbc:ID", std::to_string(i + 1));
        line(out, 2, "cbc:InvoicedQuantity", "1", " unitCode=\"C62\"");
        line(out, 2, "cbc:LineExtensionAmount", amount(g.taxable_amount), cur);
        open(out, 2, "cac:Item");
        line(out, 3, "cbc:Name", item_name);
        write_tax_category(out, 3, "cac:ClassifiedTaxCategory", g, false);
        close(out, 2, "cac:Item");
        open(out, 2, "cac:Price");
        line(out, 3, "cbc:PriceAmount", amount(g.taxable_amount), cur);
        close(out, 2, "cac:Price");
        close(out, 1, "cac:InvoiceLine");
    }
    out += "</Invoice>\n";
    return out;
}

std::string sanitize_file_name_part(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        auto [cp, len] = code_point(text, i);
        i += len;
        const bool keep = (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '-';
        out += keep ? static_cast<char>(cp) : '_';
    }
    return out;
}

std::optional<std::string> legal_id_scheme(std::string_view country) {
    if (country == "NL") return std::string("0106");
    if (country == "BE") return std::string("0208");
    return std::nullopt;
}

std::optional<std::string> vat_endpoint_scheme(std::string_view vat_prefix) {
    // The Peppol EAS code of each country's VAT number, by the number's own prefix (EL for
    // Greece). Countries whose VAT number is no Peppol address of its own (Belgium: the
    // enterprise number within it; Denmark, Italy, Sweden and Norway: numbers of another
    // form) are not listed.
    static constexpr std::pair<std::string_view, std::string_view> kSchemes[] = {
        {"AT", "9914"}, {"BG", "9926"}, {"CH", "9927"}, {"CY", "9928"}, {"CZ", "9929"}, {"DE", "9930"},
        {"EE", "9931"}, {"EL", "9933"}, {"ES", "9920"}, {"FI", "0213"}, {"FR", "9957"}, {"GB", "9932"},
        {"HR", "9934"}, {"HU", "9910"}, {"IE", "9935"}, {"LI", "9936"}, {"LT", "9937"}, {"LU", "9938"},
        {"LV", "9939"}, {"MC", "9940"}, {"ME", "9941"}, {"MK", "9942"}, {"MT", "9943"}, {"NL", "9944"},
        {"PL", "9945"}, {"PT", "9946"}, {"RO", "9947"}, {"RS", "9948"}, {"SI", "9949"}, {"SK", "9950"},
        {"SM", "9951"}, {"TR", "9952"}, {"VA", "9953"},
    };
    for (const auto& [prefix, scheme] : kSchemes) {
        if (prefix == vat_prefix) return std::string(scheme);
    }
    return std::nullopt;
}

bool is_belgian_enterprise_number(std::string_view number) {
    if (number.size() != 10 || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const long first = std::stol(std::string(number.substr(0, 8)));
    const long check = std::stol(std::string(number.substr(8)));
    return 97 - first % 97 == check;
}

namespace {

// A VAT code that names a VAT-payable account, with its rate on the invoice date.
struct PayableCode {
    std::string id;
    std::string description;
    Decimal rate;
    std::string account;
};

struct Reads {
    std::optional<std::string> journal_type;
    std::unordered_map<std::string, bool> profit_loss;
    std::vector<PayableCode> codes;
};

// The words of a text in lower case (letters and digits; everything else separates).
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> out(1);
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0) {
            out.back() += static_cast<char>(std::tolower(u));
        } else if (!out.back().empty()) {
            out.emplace_back();
        }
    }
    if (out.back().empty()) out.pop_back();
    return out;
}

// The category a zero-rate VAT code stands for, read from its id and description: reverse
// charge ("verlegd", "reverse charge", "omgekeerde heffing"), intra-community supply
// ("intracommunautair", "intra-community", "ICP"), else zero rated.
std::string zero_rate_category(const PayableCode& code) {
    std::string text = code.id + " " + code.description;
    for (const auto& w : words_of(text)) {
        if (w == "verlegd" || w == "reverse" || w == "omgekeerde" || w == "verlegging") return "AE";
        if (w == "intracommunautair" || w == "intracommunautaire" || w == "intracommunity" || w == "icp" ||
            w == "intra") {
            return "K";
        }
    }
    return "Z";
}

UblTaxGroup group_of(std::string category, const Decimal& percent) {
    UblTaxGroup g;
    g.category = std::move(category);
    g.percent = percent;
    if (g.category == "AE") {
        g.exemption_code = "VATEX-EU-AE";
        g.exemption_reason = "Btw verlegd";
    } else if (g.category == "K") {
        g.exemption_code = "VATEX-EU-IC";
        g.exemption_reason = "Intracommunautaire levering";
    }
    return g;
}

Decimal two_places(const Decimal& d) { return d.round_dp(2, RoundingMode::HalfEven); }

CoreError refused(std::string key) { return CoreError::validation("error.ubl." + std::move(key)); }

// A VAT number as an invoice writes it: without spaces, dots and hyphens, in capitals, and
// starting with the ISO code of its country (EL for Greece); none when it is empty or has
// no such prefix.
std::optional<std::string> invoice_vat_id(const std::optional<std::string>& stored) {
    if (!stored) return std::nullopt;
    std::string id;
    for (const char c : *stored) {
        if (c == ' ' || c == '.' || c == '-' || c == '\t') continue;
        id += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (id.size() < 3) return std::nullopt;
    const std::string prefix = id.substr(0, 2);
    if (prefix != "EL" && vorandel::exports::iso_country_code(prefix) != prefix) return std::nullopt;
    return id;
}

std::optional<std::string> not_blank(std::optional<std::string> text) {
    if (text && only_white_space(*text)) return std::nullopt;
    return text;
}

// A registration number as an identifier: without white space, dots and hyphens; none
// when nothing is left.
std::optional<std::string> compact_identifier(const std::optional<std::string>& stored) {
    if (!stored) return std::nullopt;
    std::string id;
    for (const char c : *stored) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '.' || c == '-') continue;
        id += c;
    }
    if (id.empty()) return std::nullopt;
    return id;
}

bool has_text(const std::optional<std::string>& text) { return text && !only_white_space(*text); }

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
    return out;
}

// A registration number under its country's scheme; a Belgian enterprise number must be
// one (a "BE" in front is dropped). Fails with the number when it is not.
Result<UblIdentifier> registration_identifier(const std::string& country, std::string number,
                                              const std::string& role) {
    const auto scheme = legal_id_scheme(country);
    if (scheme == "0208") {
        if (number.size() > 2 && (number.starts_with("BE") || number.starts_with("be"))) number.erase(0, 2);
        if (!is_belgian_enterprise_number(number)) {
            return fail(refused(role + "_enterprise_number_invalid|number=" + number));
        }
    }
    return UblIdentifier{scheme.value_or(""), std::move(number)};
}

// The party's Peppol address: its OIN (0190), else its registration number under its
// country's scheme, else its VAT number under its country's scheme (a Belgian VAT number
// by the enterprise number it holds); none when it has none of these.
Result<std::optional<UblIdentifier>> endpoint_of(const UblParty& p, const std::string& role) {
    if (p.oin) return std::optional(UblIdentifier{"0190", *p.oin});
    if (p.legal_id && !p.legal_id->scheme.empty()) return std::optional(*p.legal_id);
    if (p.vat_id) {
        const std::string prefix = p.vat_id->substr(0, 2);
        if (prefix == "BE") {
            auto id = registration_identifier("BE", p.vat_id->substr(2), role);
            if (!id) return fail(id.error());
            return std::optional(*id);
        }
        if (const auto scheme = vat_endpoint_scheme(prefix)) return std::optional(UblIdentifier{*scheme, *p.vat_id});
    }
    return std::optional<UblIdentifier>{};
}

// The seller's identifiers. A Dutch seller names its trade-register number, its full
// address and, when the buyer is to pay, the account to pay to; every seller has an
// electronic address.
Result<void> identify_seller(UblParty& seller, bool to_be_paid) {
    seller.kvk_number = compact_identifier(seller.kvk_number);
    std::vector<std::string> missing;
    if (seller.country == "NL") {
        if (!has_text(seller.street)) missing.emplace_back("street");
        if (!has_text(seller.city)) missing.emplace_back("city");
        if (!has_text(seller.postal_zone)) missing.emplace_back("postal_code");
        if (!seller.kvk_number) missing.emplace_back("company_kvk");
        if (to_be_paid && !seller.iban) missing.emplace_back("company_iban");
    }
    if (seller.kvk_number) {
        auto id = registration_identifier(seller.country, *seller.kvk_number, "seller");
        if (!id) return fail(id.error());
        seller.legal_id = std::move(*id);
    }
    auto endpoint = endpoint_of(seller, "seller");
    if (!endpoint) return fail(endpoint.error());
    seller.endpoint = std::move(*endpoint);
    if (!seller.endpoint && missing.empty()) missing.emplace_back("company_kvk");
    if (!missing.empty()) return fail(refused("seller_incomplete|missing=" + joined(missing)));
    return {};
}

// The buyer's identifiers. A Dutch seller's Dutch buyer names its full address and its
// trade-register number or OIN; every buyer has an electronic address.
Result<void> identify_buyer(UblParty& buyer, bool dutch_seller, const std::string& relation_id) {
    buyer.kvk_number = compact_identifier(buyer.kvk_number);
    buyer.oin = compact_identifier(buyer.oin);
    std::vector<std::string> missing;
    if (dutch_seller && buyer.country == "NL") {
        if (!has_text(buyer.street)) missing.emplace_back("street_address.street");
        if (!has_text(buyer.city)) missing.emplace_back("street_address.city");
        if (!has_text(buyer.postal_zone)) missing.emplace_back("street_address.postal_code");
        if (!buyer.kvk_number && !buyer.oin) missing.emplace_back("commerce_nr_or_oin");
    }
    if (buyer.kvk_number) {
        auto id = registration_identifier(buyer.country, *buyer.kvk_number, "buyer");
        if (!id) return fail(id.error());
        buyer.legal_id = std::move(*id);
    } else if (buyer.oin) {
        buyer.legal_id = UblIdentifier{"0190", *buyer.oin};
    }
    auto endpoint = endpoint_of(buyer, "buyer");
    if (!endpoint) return fail(endpoint.error());
    buyer.endpoint = std::move(*endpoint);
    if (!buyer.endpoint && missing.empty()) missing.emplace_back("commerce_nr_or_tax_ident");
    if (!missing.empty()) return fail(refused("buyer_incomplete|missing=" + joined(missing) + "&relation=" + relation_id));
    return {};
}

// Revenue of one account, the unit the VAT split assigns to a category and rate.
struct RevenueUnit {
    std::string account;
    Decimal amount;
};

// Assigns each revenue unit to one of the groups so that the VAT booked at each standard
// rate is that rate of the revenue assigned to it (within the rounding the EN 16931 rules
// allow); of the assignments that fit, the one whose VAT is closest to the rates, and among
// those the first in the order of the groups. Returns the group index per unit, or none.
std::optional<std::vector<std::size_t>> split_revenue(const std::vector<RevenueUnit>& units,
                                                      const std::vector<UblTaxGroup>& groups,
                                                      const std::vector<Decimal>& booked_vat) {
    std::vector<std::size_t> choice(units.size(), 0);
    std::optional<std::vector<std::size_t>> best;
    Decimal best_deviation;
    const Decimal one = Decimal::from_int(1);
    const Decimal hundred = Decimal::from_int(100);
    for (;;) {
        std::vector<Decimal> base(groups.size());
        bool ok = true;
        for (std::size_t u = 0; u < units.size() && ok; ++u) {
            auto sum = base[choice[u]].add(units[u].amount);
            if (!sum) ok = false;
            else base[choice[u]] = *sum;
        }
        Decimal deviation;
        for (std::size_t g = 0; g < groups.size() && ok; ++g) {
            if (groups[g].category != "S") continue;
            if (!base[g].is_positive()) {
                ok = false;
                break;
            }
            auto product = base[g].mul(groups[g].percent);
            auto expected = product ? product->div(hundred) : product;
            if (!expected) {
                ok = false;
                break;
            }
            auto diff = two_places(booked_vat[g]).sub(two_places(*expected));
            if (!diff || !(diff->abs() < one)) {
                ok = false;
                break;
            }
            auto total = deviation.add(diff->abs());
            if (!total) ok = false;
            else deviation = *total;
        }
        if (ok && (!best || deviation < best_deviation)) {
            best = choice;
            best_deviation = deviation;
        }
        // Next assignment (the first unit counts fastest).
        std::size_t u = 0;
        while (u < units.size() && ++choice[u] == groups.size()) choice[u++] = 0;
        if (u == units.size()) break;
    }
    return best;
}

}  // namespace

Result<std::pair<std::string, std::string>> build_ubl_invoice(const storage::PoolHandle& pool,
                                                              const std::string& company_id, std::int64_t id,
                                                              const std::optional<std::string>& order_reference) {
    const storage::SqliteStorage store(pool);
    auto fetched = store.journals().fetch_transaction(company_id, id);
    if (!fetched) return fail(fetched.error());
    if (!*fetched) return fail(CoreError::not_found("Transaction", std::to_string(id)));
    const Transaction& tx = **fetched;

    auto reads = storage::with_connection<Reads>(*pool, [&](SQLite::Database& db) -> Result<Reads> {
        Reads r;
        try {
            SQLite::Statement j(db, "SELECT journal_type FROM journals WHERE company_id = ?1 AND id = ?2");
            j.bind(1, company_id);
            j.bind(2, tx.journal_id);
            if (j.executeStep()) r.journal_type = j.getColumn(0).isText() ? j.getColumn(0).getString() : std::string();
            if (!r.journal_type || *r.journal_type != "Sales") return r;
            SQLite::Statement a(db, "SELECT id, account_type FROM ledger_accounts WHERE company_id = ?1");
            a.bind(1, company_id);
            while (a.executeStep()) {
                r.profit_loss[a.getColumn(0).getString()] =
                    a.getColumn(1).isText() && a.getColumn(1).getString() == "ProfitLoss";
            }
            // Each VAT code that names a VAT-payable account, with the rate of its rate period
            // on the invoice date, else its own rate.
            SQLite::Statement v(db, "SELECT vc.id, vc.description, " + vat::rate_in_force_sql("?2") +
                                        ", vc.to_pay_account_id FROM vat_codes vc WHERE vc.company_id = ?1 AND "
                                        "vc.to_pay_account_id IS NOT NULL ORDER BY vc.id");
            v.bind(1, company_id);
            v.bind(2, format_date(tx.date));
            while (v.executeStep()) {
                PayableCode c;
                c.id = v.getColumn(0).getString();
                c.description = v.getColumn(1).getString();
                const std::string rate = v.getColumn(2).getString();
                auto parsed = Decimal::parse(rate);
                if (!parsed) return fail(CoreError::storage("Invalid rate: " + rate));
                c.rate = *parsed;
                c.account = v.getColumn(3).getString();
                r.codes.push_back(std::move(c));
            }
        } catch (const std::exception& e) {
            return fail(CoreError::storage(e.what()));
        }
        return r;
    });
    if (!reads) return fail(reads.error());
    if (!reads->journal_type) return fail(CoreError::not_found("Journal", tx.journal_id));
    if (*reads->journal_type != "Sales") return fail(CoreError::validation("error.ubl.not_sales_journal"));
    if (tx.reverses_id) return fail(CoreError::validation("error.ubl.reversal_not_supported"));
    if (tx.lines.empty()) return fail(CoreError::validation("error.ubl.no_revenue"));

    // The booking's sums: revenue per account (in order of appearance), VAT per category
    // and rate, and the receivable.
    std::vector<RevenueUnit> revenue;
    std::vector<UblTaxGroup> vat_groups;
    std::vector<Decimal> vat_booked;
    Decimal receivable;
    std::size_t counted_lines = 0;
    std::optional<std::string> relation_id;
    std::optional<std::string> invoice_ref;
    const auto overflow = [] { return CoreError::validation("error.amount_overflow"); };
    const auto add_to = [&](Decimal& sum, const Decimal& amount) -> Result<void> {
        auto next = sum.add(amount);
        if (!next) return fail(overflow());
        sum = *next;
        return {};
    };
    for (const auto& l : tx.lines) {
        if (!relation_id && l.relation_id) relation_id = l.relation_id;
        if (!invoice_ref && l.invoice_ref) invoice_ref = l.invoice_ref;
        const auto account = reads->profit_loss.find(l.account_id);
        if (l.debit_credit == DebitCredit::Debit) {
            if (account != reads->profit_loss.end() && !account->second) {
                if (auto s = add_to(receivable, l.amount); !s) return fail(s.error());
            }
            continue;
        }
        std::vector<const PayableCode*> codes;
        for (const auto& c : reads->codes) {
            if (c.account == l.account_id) codes.push_back(&c);
        }
        if (!codes.empty()) {
            // A VAT line: its codes must agree on the category and the rate.
            const auto category_of = [](const PayableCode& c) {
                return c.rate.is_zero() ? zero_rate_category(c) : std::string("S");
            };
            const std::string category = category_of(*codes.front());
            for (const PayableCode* c : codes) {
                if (category_of(*c) != category || c->rate != codes.front()->rate) {
                    return fail(refused("vat_account_ambiguous|account=" + l.account_id));
                }
            }
            std::size_t g = 0;
            while (g < vat_groups.size() &&
                   (vat_groups[g].category != category || vat_groups[g].percent != codes.front()->rate)) {
                ++g;
            }
            if (g == vat_groups.size()) {
                vat_groups.push_back(group_of(category, codes.front()->rate));
                vat_booked.emplace_back();
            }
            if (auto s = add_to(vat_booked[g], l.amount); !s) return fail(s.error());
            ++counted_lines;
            continue;
        }
        if (account == reads->profit_loss.end() || !account->second) continue;
        ++counted_lines;
        auto unit = std::find_if(revenue.begin(), revenue.end(), [&](const RevenueUnit& u) { return u.account == l.account_id; });
        if (unit == revenue.end()) unit = revenue.insert(revenue.end(), RevenueUnit{l.account_id, Decimal()});
        if (auto s = add_to(unit->amount, l.amount); !s) return fail(s.error());
    }
    Decimal net_total;
    for (const auto& u : revenue) {
        if (auto s = add_to(net_total, u.amount); !s) return fail(s.error());
    }
    if (net_total.is_zero()) return fail(CoreError::validation("error.ubl.no_revenue"));
    for (std::size_t g = 0; g < vat_groups.size(); ++g) {
        // VAT on a code of rate zero cannot stand on an invoice.
        if (vat_groups[g].category != "S" && !two_places(vat_booked[g]).is_zero()) {
            return fail(refused("vat_on_zero_rate|category=" + vat_groups[g].category + "&vat=" +
                                two_places(vat_booked[g]).to_string()));
        }
    }

    UblInvoice inv;
    std::optional<std::string> buyer_reference;
    if (relation_id) {
        auto customer = storage::with_connection<std::optional<UblParty>>(
            *pool, [&](SQLite::Database& db) -> Result<std::optional<UblParty>> {
                try {
                    SQLite::Statement q(db, "SELECT name, tax_ident, commerce_nr, email, street_address_street, "
                                            "street_address_city, street_address_postal_code, street_address_country, "
                                            "buyer_reference, oin FROM relations WHERE company_id = ?1 AND id = ?2");
                    q.bind(1, company_id);
                    q.bind(2, *relation_id);
                    if (!q.executeStep()) return std::optional<UblParty>{};
                    const auto opt = [&](int i) -> std::optional<std::string> {
                        return q.getColumn(i).isText() ? std::optional(q.getColumn(i).getString()) : std::nullopt;
                    };
                    UblParty p;
                    p.name = opt(0).value_or("");
                    p.vat_id = opt(1);
                    p.kvk_number = opt(2);
                    p.email = opt(3);
                    p.street = opt(4);
                    p.city = opt(5);
                    p.postal_zone = opt(6);
                    p.country = opt(7).value_or("NL");
                    buyer_reference = opt(8);
                    p.oin = opt(9);
                    return std::optional<UblParty>(std::move(p));
                } catch (const std::exception& e) {
                    return fail(CoreError::storage(e.what()));
                }
            });
        if (!customer) return fail(customer.error());
        if (!*customer) return fail(CoreError::not_found("Relation", *relation_id));
        inv.customer = std::move(**customer);
    }

    auto supplier = storage::with_connection<UblParty>(*pool, [&](SQLite::Database& db) -> Result<UblParty> {
        UblParty p;
        p.name = company_id;
        p.country = "NL";
        try {
            SQLite::Statement q(db, "SELECT name, tax_ident, street, city, postal_code, country FROM companies "
                                    "WHERE id = ?1");
            q.bind(1, company_id);
            if (q.executeStep()) {
                const auto opt = [&](int i) -> std::optional<std::string> {
                    return q.getColumn(i).isText() ? std::optional(q.getColumn(i).getString()) : std::nullopt;
                };
                p.name = opt(0).value_or(company_id);
                p.vat_id = opt(1);
                p.street = opt(2);
                p.city = opt(3);
                p.postal_zone = opt(4);
                p.country = opt(5).value_or("NL");
            }
        } catch (const std::exception& e) {
            return fail(CoreError::storage(e.what()));
        }
        return p;
    });
    if (!supplier) return fail(supplier.error());
    inv.supplier = std::move(*supplier);
    const std::string kvk = storage::load_setting_or_default(*pool, company_id, "company_kvk", "");
    const std::string iban = storage::load_setting_or_default(*pool, company_id, "company_iban", "");
    if (!only_white_space(kvk)) inv.supplier.kvk_number = kvk;
    if (!only_white_space(iban)) inv.supplier.iban = iban;

    // The parties as an invoice can name them: ISO countries, VAT numbers with their
    // country prefix, no empty e-mail address or registration number.
    for (auto [party, role] : {std::pair{&inv.supplier, "seller"}, std::pair{inv.customer ? &*inv.customer : nullptr, "buyer"}}) {
        if (party == nullptr) continue;
        const auto country = vorandel::exports::iso_country_code(party->country);
        if (!country) return fail(refused("country_unknown|party=" + std::string(role) + "&country=" + party->country));
        party->country = *country;
        party->vat_id = invoice_vat_id(party->vat_id);
        party->kvk_number = not_blank(party->kvk_number);
        party->email = not_blank(party->email);
        if (only_white_space(party->name)) return fail(refused("name_missing|party=" + std::string(role)));
    }
    if (!inv.supplier.vat_id) return fail(refused("seller_vat_id_missing"));
    const auto currency = vorandel::exports::iso_currency_code(tx.currency.value_or("EUR"));
    if (!currency) return fail(refused("currency_unknown|currency=" + tx.currency.value_or("")));
    inv.currency = *currency;

    // Revenue on the intra-community accounts to a buyer in another member state is an
    // intra-community supply; the rest is split over the VAT that the booking carries.
    const auto icp_accounts = [&] {
        auto list = vat::parse_account_list(storage::load_setting_or_default(*pool, company_id, "icp_goods_accounts", "80003"));
        for (auto& a : vat::parse_account_list(storage::load_setting_or_default(*pool, company_id, "icp_services_accounts", ""))) {
            list.push_back(std::move(a));
        }
        return list;
    }();
    const bool buyer_abroad_in_eu = inv.customer && inv.customer->country != inv.supplier.country &&
                                    vat::icp_member_state_prefix(inv.customer->country).has_value();
    std::vector<UblTaxGroup> groups = vat_groups;
    std::vector<Decimal> booked = vat_booked;
    const bool has_zero_group =
        std::any_of(groups.begin(), groups.end(), [](const UblTaxGroup& g) { return g.category != "S"; });
    if (!has_zero_group) {
        groups.push_back(group_of("Z", Decimal()));
        booked.emplace_back();
    }
    std::vector<RevenueUnit> to_split;
    Decimal intra_community;
    for (const auto& u : revenue) {
        if (buyer_abroad_in_eu && std::find(icp_accounts.begin(), icp_accounts.end(), u.account) != icp_accounts.end()) {
            if (auto s = add_to(intra_community, u.amount); !s) return fail(s.error());
        } else {
            to_split.push_back(u);
        }
    }
    std::vector<Decimal> taxable(groups.size());
    if (!to_split.empty() || std::any_of(groups.begin(), groups.end(), [](const UblTaxGroup& g) { return g.category == "S"; })) {
        // Each unit tries every group: the search is bounded.
        double assignments = 1;
        for (std::size_t u = 0; u < to_split.size(); ++u) assignments *= static_cast<double>(groups.size());
        if (assignments > 1'000'000) return fail(refused("too_many_revenue_accounts"));
        const auto split = split_revenue(to_split, groups, booked);
        if (!split) {
            // Name the first standard rate whose VAT no share of the revenue explains.
            for (std::size_t g = 0; g < groups.size(); ++g) {
                if (groups[g].category == "S") {
                    return fail(refused("vat_does_not_match_revenue|percent=" + amount(groups[g].percent) +
                                        "&vat=" + amount(booked[g])));
                }
            }
            return fail(refused("vat_does_not_match_revenue"));
        }
        for (std::size_t u = 0; u < to_split.size(); ++u) {
            if (auto s = add_to(taxable[(*split)[u]], to_split[u].amount); !s) return fail(s.error());
        }
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (taxable[g].is_zero() && booked[g].is_zero()) continue;  // a marker without revenue
        groups[g].taxable_amount = two_places(taxable[g]);
        groups[g].tax_amount = two_places(booked[g]);
        inv.tax_groups.push_back(groups[g]);
    }
    if (!intra_community.is_zero()) {
        auto k = std::find_if(inv.tax_groups.begin(), inv.tax_groups.end(), [](const UblTaxGroup& g) { return g.category == "K"; });
        if (k == inv.tax_groups.end()) k = inv.tax_groups.insert(inv.tax_groups.end(), group_of("K", Decimal()));
        auto sum = k->taxable_amount.add(two_places(intra_community));
        if (!sum) return fail(overflow());
        k->taxable_amount = *sum;
    }
    for (const auto& g : inv.tax_groups) {
        if (auto s = add_to(inv.net_amount, g.taxable_amount); !s) return fail(s.error());
        if (auto s = add_to(inv.vat_amount, g.tax_amount); !s) return fail(s.error());
        // Reverse charge and intra-community supply name the buyer's VAT number.
        if (g.category == "K" && (!inv.customer || !inv.customer->vat_id)) return fail(refused("buyer_vat_id_missing"));
        if (g.category == "AE" && (!inv.customer || (!inv.customer->vat_id && !inv.customer->kvk_number))) {
            return fail(refused("buyer_vat_id_missing"));
        }
        if (g.category == "K") {
            inv.delivery_date = tx.date;
            inv.delivery_country = inv.customer->country;
        }
    }

    if (invoice_ref) {
        inv.invoice_id = *invoice_ref;
    } else {
        std::string number = std::to_string(tx.id);
        if (number.size() < 6) number.insert(0, 6 - number.size(), '0');
        inv.invoice_id = "INV-" + std::to_string(tx.fiscal_year) + "-" + number;
    }
    inv.issue_date = tx.date;
    inv.due_date = Date{std::chrono::sys_days{tx.date} + std::chrono::days{30}};

    // What is due: the receivable when the booking has one. A difference with net + VAT is
    // a rounding amount when it stays within a cent per line of the booking; anything more
    // is an amount the invoice cannot explain.
    auto inclusive = inv.net_amount.add(inv.vat_amount);
    if (!inclusive) return fail(overflow());
    inv.payable_amount = receivable.is_zero() ? *inclusive : two_places(receivable);
    auto difference = inv.payable_amount.sub(*inclusive);
    if (!difference) return fail(overflow());
    if (!difference->is_zero()) {
        auto allowed = Decimal::parse("0.01")->mul(Decimal::from_int(static_cast<std::int64_t>(counted_lines)));
        if (!allowed || *allowed < difference->abs()) {
            return fail(refused("payable_not_explained|receivable=" + amount(inv.payable_amount) +
                                "&net_plus_vat=" + amount(*inclusive)));
        }
        inv.rounding_amount = *difference;
    }

    // The receiver's rules: what they ask of the two parties, and the buyer reference.
    if (!inv.customer) return fail(refused("buyer_missing|missing=relation"));
    const bool to_dutch_buyer = inv.supplier.country == "NL" && inv.customer->country == "NL";
    inv.customization = std::string(to_dutch_buyer ? kNlciusCustomization : kPeppolBisCustomization);
    if (auto s = identify_seller(inv.supplier, inv.payable_amount.is_positive()); !s) return fail(s.error());
    if (auto s = identify_buyer(*inv.customer, inv.supplier.country == "NL", *relation_id); !s) return fail(s.error());
    buyer_reference = not_blank(std::move(buyer_reference));
    inv.buyer_reference = buyer_reference ? *buyer_reference : *relation_id;
    inv.order_reference = not_blank(order_reference);
    inv.note = tx.description;
    return std::pair{"invoice-" + sanitize_file_name_part(inv.invoice_id) + ".xml", write_ubl_invoice_xml(inv)};
}

}  // namespace vorandel::api::ubl
