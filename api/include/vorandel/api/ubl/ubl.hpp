#pragma once
// Outgoing e-invoices: one booked sales transaction as a UBL 2.1 Invoice (NLCIUS
// customisation, Peppol BIS Billing 3.0 profile), written byte for byte the same for the
// same input.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::ubl {

struct UblParty {
    std::string name;
    std::string country;  // ISO 3166-1 alpha-2
    std::optional<std::string> vat_id;
    std::optional<std::string> kvk_number;  // the legal registration number
    std::optional<std::string> street;
    std::optional<std::string> city;
    std::optional<std::string> postal_zone;
    std::optional<std::string> email;
    std::optional<std::string> iban;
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

struct UblInvoice {
    std::string invoice_id;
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

// Escapes & < > " ' and drops the characters XML 1.0 does not allow.
std::string escape_xml_text(std::string_view text);

// The whole document; cannot fail.
std::string write_ubl_invoice_xml(const UblInvoice& invoice);

// Keeps A-Z a-z 0-9 and "-"; every other character (per code point) becomes "_".
std::string sanitize_file_name_part(std::string_view text);

// (file name, XML) of the sales transaction, or NotFound / Validation / Storage.
Result<std::pair<std::string, std::string>> build_ubl_invoice(const storage::PoolHandle& pool,
                                                              const std::string& company_id, std::int64_t id);

}  // namespace vorandel::api::ubl
