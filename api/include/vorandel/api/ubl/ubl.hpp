#pragma once
// Outgoing e-invoices: one booked sales transaction as a UBL 2.1 Invoice (NLCIUS
// customisation, Peppol BIS Billing 3.0 profile), written byte for byte the same for the
// same input.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::ubl {

struct UblParty {
    std::string name;
    std::string country;
    std::optional<std::string> vat_id;
    std::optional<std::string> kvk_number;
    std::optional<std::string> street;
    std::optional<std::string> city;
    std::optional<std::string> postal_zone;
    std::optional<std::string> email;
    std::optional<std::string> iban;
};

struct UblInvoice {
    std::string invoice_id;
    std::string currency;
    std::string note;
    std::string tax_category;
    UblParty supplier;
    Decimal net_amount;
    Decimal vat_amount;
    Decimal payable_amount;
    Decimal vat_percent;
    std::optional<UblParty> customer;
    Date issue_date{};
    Date due_date{};
};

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
