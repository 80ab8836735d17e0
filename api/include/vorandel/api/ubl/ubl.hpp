#pragma once
// Outgoing e-invoices: one booked sales transaction as a UBL 2.1 Invoice, written byte for
// byte the same for the same input. A Dutch seller's invoice to a Dutch buyer follows the
// Dutch customisation (NLCIUS, the rules of SI-UBL 2.0); any other follows Peppol BIS
// Billing 3.0. Both carry the Peppol billing profile and the parties' Peppol addresses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::ubl {

// An identifier with the ISO 6523 / Peppol EAS scheme it belongs to ("" for none).
struct UblIdentifier {
    std::string scheme;
    std::string id;
};

struct UblParty {
    std::string name;
    std::string country;  // ISO 3166-1 alpha-2
    std::optional<std::string> vat_id;
    std::optional<std::string> kvk_number;  // the legal registration number
    std::optional<std::string> oin;  // a Dutch government body's identification number
    std::optional<std::string> street;
    std::optional<std::string> city;
    std::optional<std::string> postal_zone;
    std::optional<std::string> email;
    std::optional<std::string> iban;
    // As written: the Peppol electronic address and the legal registration identifier.
    std::optional<UblIdentifier> endpoint;
    std::optional<UblIdentifier> legal_id;
};

// One VAT category and rate of the invoice: one tax subtotal and one invoice line.
struct UblTaxGroup {
    std::string category;  // S (standard), Z (zero rated), AE (reverse charge), K (intra-community)
    Decimal percent;
    Decimal taxable_amount;
    Decimal tax_amount;
    std::optional<std::string> exemption_code;  // VATEX code of AE and K
    std::optional<std::string> exemption_reason;
};

// The customisations an invoice can declare.
inline constexpr std::string_view kNlciusCustomization = "urn:cen.eu:en16931:2017#compliant#urn:fdc:nen.nl:nlcius:v1.0";
inline constexpr std::string_view kPeppolBisCustomization =
    "urn:cen.eu:en16931:2017#compliant#urn:fdc:peppol.eu:2017:poacc:billing:3.0";

struct UblInvoice {
    std::string customization{kNlciusCustomization};
    std::string invoice_id;
    std::string buyer_reference;  // written when not empty
    std::optional<std::string> order_reference;
    std::string currency;
    std::string note;
    UblParty supplier;
    std::vector<UblTaxGroup> tax_groups;
    Decimal net_amount;  // the groups' taxable amounts added
    Decimal vat_amount;  // the groups' tax amounts added
    Decimal payable_amount;
    std::optional<Decimal> rounding_amount;  // payable minus (net + VAT) when they differ
    std::optional<UblParty> customer;
    Date issue_date{};
    Date due_date{};
    // Where and when the goods went, for an intra-community supply.
    std::optional<Date> delivery_date;
    std::optional<std::string> delivery_country;
};

// The ISO 6523 scheme of a party's legal registration number in its country (0106 for the
// Dutch trade register, 0208 for the Belgian enterprise number); none when there is no
// scheme for the country, and the number is then written without one.
std::optional<std::string> legal_id_scheme(std::string_view country);

// The Peppol EAS scheme of a VAT number by the country code it starts with (9944 for NL,
// 9930 for DE, ...); none for a country whose VAT number is no Peppol address. A Belgian
// VAT number is addressed by the enterprise number it holds (0208) instead.
std::optional<std::string> vat_endpoint_scheme(std::string_view vat_prefix);

// Whether a text is a Belgian enterprise number: ten digits whose last two are 97 minus the
// first eight modulo 97.
bool is_belgian_enterprise_number(std::string_view number);

// Escapes & < > " ' and drops the characters XML 1.0 does not allow.
std::string escape_xml_text(std::string_view text);

// The whole document; cannot fail.
std::string write_ubl_invoice_xml(const UblInvoice& invoice);

// Keeps A-Z a-z 0-9 and "-"; every other character (per code point) becomes "_".
std::string sanitize_file_name_part(std::string_view text);

// (file name, XML) of the sales transaction, or NotFound / Validation / Storage. The order
// reference, when given, is the buyer's purchase order the invoice answers.
Result<std::pair<std::string, std::string>> build_ubl_invoice(const storage::PoolHandle& pool,
                                                              const std::string& company_id, std::int64_t id,
                                                              const std::optional<std::string>& order_reference = {});

}  // namespace vorandel::api::ubl
