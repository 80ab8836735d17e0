#pragma once
// Peppol (UBL 2.1) invoice and credit-note reader: one streaming pass that picks a fixed
// set of values by the local names of an element and of its parent. The business document
// is the Invoice or CreditNote at the root, or the one inside a Standard Business Document
// envelope as the network delivers it. No schema checks, but the document totals must agree
// with the lines and the tax, and every number and date must read.
// DTD entities are refused, nothing external is ever loaded, and nesting and size are bounded.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/decimal.hpp"

namespace vorandel::audit {

struct PeppolInvoiceLine {
    std::string line_id;
    std::string description;
    Decimal quantity = Decimal::from_int(1);
    Decimal net_amount = Decimal::from_int(0);
    std::optional<Decimal> vat_percent;
};

// A document-level allowance (a discount) or charge (a surcharge) outside the lines.
struct PeppolAllowanceCharge {
    bool is_charge = false;
    Decimal amount = Decimal::from_int(0);
    std::string reason;
    std::optional<Decimal> vat_percent;
};

// The VAT of one category and rate (a TaxSubtotal of the document's tax total).
struct PeppolTaxSubtotal {
    Decimal taxable_amount = Decimal::from_int(0);
    Decimal tax_amount = Decimal::from_int(0);
    std::string category;  // the VAT category code ("S", "AA", "Z", "AE", ...), empty when absent
    std::optional<Decimal> percent;
};

struct PeppolAttachment {
    std::optional<std::string> filename;
    std::optional<std::string> mime_code;
    std::string data_base64;
};

struct PeppolInvoice {
    std::string invoice_id;
    bool is_credit_note = false;
    std::optional<Date> issue_date;
    std::optional<Date> due_date;
    std::string currency = "EUR";
    std::string supplier_name;
    std::optional<std::string> supplier_vat_id;
    std::optional<std::string> supplier_reg_number;
    std::optional<std::string> buyer_reference;
    Decimal payable_amount = Decimal::from_int(0);
    Decimal tax_exclusive_amount = Decimal::from_int(0);
    Decimal tax_amount = Decimal::from_int(0);  // the TaxTotal in the document currency
    std::vector<PeppolTaxSubtotal> tax_subtotals;  // that TaxTotal's breakdown by category and rate
    Decimal prepaid_amount = Decimal::from_int(0);
    Decimal rounding_amount = Decimal::from_int(0);
    std::optional<std::string> note;
    std::vector<PeppolInvoiceLine> lines;
    std::vector<PeppolAllowanceCharge> allowance_charges;
    std::vector<PeppolAttachment> attachments;
};

struct PeppolParseError {
    enum class Kind { Xml, InvalidNumber, MissingField, InconsistentTotals, InvalidDate, Envelope };
    Kind kind;
    std::string text;
    std::string place;  // where a number or date stands ("InvoiceLine 1/ClassifiedTaxCategory/Percent"), or empty
    // "XML-parsefout: ...", "Ongeldig getal: ... (place)", "Ontbrekend veld: ...",
    // "Tegenstrijdige bedragen: ...", "Ongeldige datum: ... (place)", or for an envelope
    // without exactly one invoice or credit note what it holds instead ("de envelop bevat
    // 2 documenten").
    [[nodiscard]] std::string message() const;
};

std::expected<PeppolInvoice, PeppolParseError> parse_peppol_invoice(std::string_view text);

}  // namespace vorandel::audit
