#pragma once
// A read receipt as the JSON of a booking proposal, and the reading of one upload with
// the local program, shared by the receipt extraction and the processing of receipts
// captured on a phone.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorandel/api/ocr/engine.hpp"
#include "vorandel/api/ocr/receipt.hpp"

namespace vorandel::api::ocr {

// The proposal's members in this order: "date", "total", "currency", "vat_amount",
// "vat_rate", "vat_lines" ({"rate", "amount", "base"}), "subtotal", "supplier_guess",
// "validation" ({"vat_consistent", "warnings"}), "guessed". Decimals as strings, absent
// values as null.
nlohmann::ordered_json proposal_json(const ParsedReceipt& receipt);

struct LocalText {
    std::string text;
    std::string source;  // "pdf" (its own text layer) or "tesseract"
};

// One upload read on this server: refused with "not an image or PDF" unless its first
// bytes show one; a PDF by its own text when that is usable, else page by page; an image
// by the program.
std::expected<LocalText, std::string> read_upload_locally(const std::string& program, const std::string& bytes,
                                                          const std::string& languages);

}  // namespace vorandel::api::ocr
