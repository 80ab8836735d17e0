/*
 * Builds the JSON proposal from a parsed receipt and, separately, reads the text of an upload
 * without the OCR service. The reader tells the file kind from its bytes, prefers the text a PDF
 * already carries, and otherwise runs tesseract; the result is tagged with the source of the text.
 */
#include "vorandel/api/ocr/proposal.hpp"

namespace vorandel::api::ocr {
namespace {

using OrderedJson = nlohmann::ordered_json;

// An absent value becomes an explicit null, so its key is still written.
template <class T>
OrderedJson optional_json(const std::optional<T>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Amounts leave as strings, so their decimal digits don't pass through floating point.
OrderedJson optional_decimal(const std::optional<Decimal>& value) {
    return value ? OrderedJson(value->to_string()) : OrderedJson(nullptr);
}

}  // namespace

OrderedJson proposal_json(const ParsedReceipt& receipt) {
    OrderedJson vat_lines = OrderedJson::array();
    for (const auto& line : receipt.vat_lines) {
        OrderedJson item = OrderedJson::object();
        item["rate"] = line.rate;
        item["amount"] = line.amount.to_string();
        item["base"] = optional_decimal(line.base);
        vat_lines.push_back(std::move(item));
    }
    OrderedJson validation = OrderedJson::object();
    // Three outcomes reach the reader: true, false, and null when the check gave no verdict.
    validation["vat_consistent"] = optional_json(receipt.validation.vat_consistent);
    validation["warnings"] = receipt.validation.warnings;

    // An ordered object writes its keys in the order of assignment, so moving a line changes the
    // output.
    OrderedJson out = OrderedJson::object();
    out["date"] = optional_json(receipt.date);
    out["total"] = optional_decimal(receipt.total);
    out["currency"] = optional_json(receipt.currency);
    out["vat_amount"] = optional_decimal(receipt.vat_amount);
    out["vat_rate"] = optional_json(receipt.vat_rate);
    out["vat_lines"] = std::move(vat_lines);
    out["subtotal"] = optional_decimal(receipt.subtotal);
    out["supplier_guess"] = optional_json(receipt.supplier_guess);
    out["validation"] = std::move(validation);
    out["guessed"] = receipt.guessed;
    return out;
}

std::expected<LocalText, std::string> read_upload_locally(const std::string& program, const std::string& bytes,
                                                          const std::string& languages) {
    const auto kind = receipt_file_kind(bytes);
    if (!kind) return std::unexpected(std::string(kNotImageOrPdf));
    if (*kind == ReceiptFileKind::Pdf) {
        // A PDF without a usable layer falls through to tesseract, just as an image does.
        if (std::string layer = pdf_text_layer(bytes); is_usable_text_layer(layer)) {
            return LocalText{std::move(layer), "pdf"};
        }
    }
    auto text = run_tesseract_on_upload(program, bytes, *kind, languages);
    if (!text) return std::unexpected(std::move(text.error()));
    return LocalText{std::move(*text), "tesseract"};
}

}  // namespace vorandel::api::ocr
