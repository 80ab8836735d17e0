#pragma once
// Test support: the published validators of the files this server writes. Every XAF audit
// file a test makes goes through the XAF 3.2 schema (xmllint), and every UBL invoice through
// the UBL 2.1 schema and the EN 16931 rules, plus the SI-UBL 2.0 rules when it declares the
// Dutch customisation (the validate-ubl script in the shared folder).
// A missing tool fails the check: scripts/setup installs them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorandel::test_support {

// xmllint's complaints when the text does not pass the XAF 3.2 schema ("" when it passes).
std::string xaf_schema_problems(const std::string& xml);

// Passes when the text is a valid XAF 3.2 audit file; otherwise fails with xmllint's messages.
::testing::AssertionResult passes_xaf_schema(const std::string& xml);

// For each invoice, the fatal findings of the UBL 2.1 schema and the EN 16931 rules, and of
// the Dutch SI-UBL 2.0 rules for an invoice that declares the Dutch customisation (NLCIUS),
// one per line ("" for an invoice that passes). The invoices go through at most two runs of
// the validator: those under the Dutch rules and the others.
std::vector<std::string> ubl_invoice_problems(const std::vector<std::string>& invoices);

// Passes when every invoice passes; otherwise fails naming each finding of each invoice.
::testing::AssertionResult pass_ubl_validation(const std::vector<std::string>& invoices);

// The text of a PDF as `pdftotext -layout` lays it out (pages separated by form feeds);
// "<pdftotext failed>" when the program does not succeed.
std::string pdf_text(const std::string& pdf);

// A word of a PDF as `pdftotext -bbox` places it: its page (from 1) and that page's size,
// and its box, all in points from the page's top-left corner.
struct PdfWord {
    int page = 0;
    double page_width = 0;
    double page_height = 0;
    double x_min = 0;
    double y_min = 0;
    double x_max = 0;
    double y_max = 0;
    std::string text;
};

// Every word of a PDF in the order `pdftotext -bbox` lists them; empty when it fails.
std::vector<PdfWord> pdf_words(const std::string& pdf);

}  // namespace vorandel::test_support
