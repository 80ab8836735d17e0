// Peppol reader: expat events with a stack of local names and one text buffer. Text between
// two tags is one piece (trimmed; white space alone is no piece); CDATA is kept as it stands.
// Values are read only inside the business document: the Invoice or CreditNote at the root,
// or the one document inside a Standard Business Document envelope (its header is not read).
// After the pass the document totals are checked against the lines and the tax, in the
// order the standard builds them: lines, net total, total with tax, amount due.
#include <expat.h>

#include <algorithm>
#include <memory>

#include "audit/xml_tree.hpp"
#include "vorandel/import_export/audit/peppol.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::audit {

std::string PeppolParseError::message() const {
    switch (kind) {
        case Kind::Xml: return "XML-parsefout: " + text;
        case Kind::InvalidNumber: return "Ongeldig getal: " + text + (place.empty() ? "" : " (" + place + ")");
        case Kind::MissingField: return "Ontbrekend veld: " + text;
        case Kind::InconsistentTotals: return "Tegenstrijdige bedragen: " + text;
        case Kind::InvalidDate: return "Ongeldige datum: " + text + (place.empty() ? "" : " (" + place + ")");
        case Kind::Envelope: return text;
    }
    return text;
}

namespace {

std::string local_name(std::string_view name) {
    const auto colon = name.find(':');
    return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

using Kind = PeppolParseError::Kind;

constexpr std::string_view kEnvelopeNamespace = "http://www.unece.org/cefact/namespaces/StandardBusinessDocumentHeader";

bool is_business_document(std::string_view local) { return local == "Invoice" || local == "CreditNote"; }

// The namespace an element's own attributes declare for its prefix (the root has no
// ancestors to inherit one from); empty when they declare none.
std::string_view declared_namespace(std::string_view name, const XML_Char** attrs) {
    const auto colon = name.find(':');
    const std::string wanted = colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(name.substr(0, colon));
    for (std::size_t i = 0; attrs[i] != nullptr; i += 2) {
        if (wanted == attrs[i]) return attrs[i + 1];
    }
    return {};
}

// An XML Schema date: the day written, with or without a time zone ("2011-08-22Z",
// "2024-03-01+01:00"); the zone does not move the day.
std::optional<Date> schema_date(std::string_view text) {
    if (text.size() < 10) return std::nullopt;
    auto day = parse_date(text.substr(0, 10));
    if (!day) return std::nullopt;
    const std::string_view zone = text.substr(10);
    if (zone.empty() || zone == "Z") return day;
    const auto two_digits = [&](std::size_t at) {
        return zone[at] >= '0' && zone[at] <= '9' && zone[at + 1] >= '0' && zone[at + 1] <= '9'
                   ? (zone[at] - '0') * 10 + (zone[at + 1] - '0')
                   : -1;
    };
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
    const int hours = two_digits(1);
    const int minutes = two_digits(4);
    if (hours < 0 || minutes < 0 || minutes > 59 || hours > 14 || (hours == 14 && minutes != 0)) return std::nullopt;
    return day;
}

PeppolParseError parse_error(Kind kind, std::string text, std::string place = {}) {
    return PeppolParseError{kind, std::move(text), std::move(place)};
}

// The amounts of LegalMonetaryTotal; absent ones were not in the document.
struct MonetaryTotal {
    std::optional<Decimal> line_extension, tax_exclusive, tax_inclusive, allowances, charges, prepaid, rounding,
        payable;
};

struct Reader {
    XML_Parser parser = nullptr;
    std::string_view input;
    PeppolInvoice inv;
    std::vector<std::string> stack;
    std::string buffer;
    std::string pending_text;  // character data since the last markup
    bool in_cdata = false;
    std::string cdata;
    std::optional<PeppolInvoiceLine> line;
    std::string line_element;  // InvoiceLine or CreditNoteLine, while a line is open
    std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> attachment_header;
    int skip_end = 0;        // end events of empty-element tags still to ignore
    std::size_t depth = 0;   // open elements, empty-element tags included
    MonetaryTotal totals;
    std::optional<PeppolParseError> error;
    // Each TaxTotal of the document with the currency its amount is given in and its
    // breakdown; the one in the document currency is the document's tax.
    struct TaxTotalRead {
        std::optional<Decimal> amount;
        std::string currency;
        std::vector<PeppolTaxSubtotal> subtotals;
    };
    std::vector<TaxTotalRead> tax_totals;
    std::optional<PeppolTaxSubtotal> subtotal;  // the TaxSubtotal being read
    std::string amount_currency;  // currencyID of the element being read
    // The supplier's PartyTaxScheme being read: its CompanyID and its scheme.
    std::optional<std::string> scheme_company_id;
    std::string scheme_id;
    std::optional<PeppolAllowanceCharge> allowance;
    bool line_named = false;  // the open line has its item name
    // The business document while it is open, and where it stands in the stack.
    bool document_open = false;
    std::size_t document_level = 0;
    // A Standard Business Document envelope at the root: the documents it carries beside
    // its header, and the local name of the first.
    bool envelope = false;
    std::size_t payloads = 0;
    std::string first_payload;

    void stop(PeppolParseError e) {
        if (!error) error = std::move(e);
        XML_StopParser(parser, XML_FALSE);
    }

    [[nodiscard]] const std::string& top() const {
        static const std::string kNone;
        return stack.empty() ? kNone : stack.back();
    }
    [[nodiscard]] const std::string& parent() const {
        static const std::string kNone;
        return stack.size() < 2 ? kNone : stack[stack.size() - 2];
    }
    [[nodiscard]] const std::string& parent_of_parent() const {
        static const std::string kNone;
        return stack.size() < 3 ? kNone : stack[stack.size() - 3];
    }
    // The open element is a child of the business document.
    [[nodiscard]] bool document_child() const { return document_open && stack.size() == document_level + 2; }
    [[nodiscard]] bool inside_supplier() const {
        for (const auto& s : stack) {
            if (s == "AccountingSupplierParty") return true;
        }
        return false;
    }

    // Where the current text stands, for messages: "LegalMonetaryTotal/PayableAmount",
    // "InvoiceLine 2/ClassifiedTaxCategory/Percent".
    [[nodiscard]] std::string place() const {
        const bool in_line_element = parent() == line_element;
        std::string out = line ? line_element + " " + std::to_string(inv.lines.size() + 1) + "/" : std::string();
        if (!(line && in_line_element) && !parent().empty()) out += parent() + "/";
        return out + top();
    }

    std::optional<Decimal> number(const std::string& text) {
        auto d = Decimal::parse(trim_unicode_space(text));
        if (!d) {
            stop(parse_error(Kind::InvalidNumber, text, place()));
            return std::nullopt;
        }
        return *d;
    }
    std::optional<Date> date(const std::string& text) {
        auto d = schema_date(xml::trim_xml_space(text));
        if (!d) stop(parse_error(Kind::InvalidDate, text, place()));
        return d;
    }

    void field_rules() {
        if (buffer.empty() || !document_open) return;
        const std::string& t = top();
        const std::string& p = parent();
        if (t == "EmbeddedDocumentBinaryObject") {
            if (attachment_header) {
                inv.attachments.push_back({attachment_header->first, attachment_header->second,
                                           xml::trim_xml_space(buffer)});
                attachment_header.reset();
            }
            return;
        }
        if (!line) {
            if (document_child() && t == "ID") {
                inv.invoice_id = buffer;
            } else if (t == "Note" && document_child() && !inv.note) {
                inv.note = buffer;
            } else if (t == "DueDate") {
                if (auto d = date(buffer)) inv.due_date = *d;
            } else if (t == "IssueDate" && document_child()) {
                // The document's own date; one of a referenced document is not it.
                if (auto d = date(buffer)) inv.issue_date = *d;
            } else if (allowance && p == "AllowanceCharge") {
                if (t == "ChargeIndicator") {
                    const std::string flag = xml::trim_xml_space(buffer);  // an XML Schema boolean
                    allowance->is_charge = flag == "true" || flag == "1";
                } else if (t == "Amount") {
                    if (auto d = number(buffer)) allowance->amount = *d;
                } else if (t == "AllowanceChargeReason") {
                    allowance->reason = buffer;
                }
            } else if (allowance && p == "TaxCategory" && t == "Percent") {
                if (auto d = number(buffer)) allowance->vat_percent = *d;
            } else if (t == "BuyerReference") {
                inv.buyer_reference = buffer;
            } else if (t == "DocumentCurrencyCode") {
                inv.currency = buffer;
            } else if (p == "TaxTotal" && t == "TaxAmount" && !tax_totals.empty()) {
                if (auto d = number(buffer)) {
                    tax_totals.back().amount = *d;
                    tax_totals.back().currency = amount_currency;
                }
            } else if (subtotal && p == "TaxSubtotal" && (t == "TaxableAmount" || t == "TaxAmount")) {
                if (auto d = number(buffer)) (t == "TaxAmount" ? subtotal->tax_amount : subtotal->taxable_amount) = *d;
            } else if (subtotal && p == "TaxCategory" && t == "Percent") {
                if (auto d = number(buffer)) subtotal->percent = *d;
            } else if (subtotal && p == "TaxCategory" && t == "ID") {
                subtotal->category = xml::trim_xml_space(buffer);
            } else if (p == "LegalMonetaryTotal" && t == "PayableAmount") {
                if (auto d = number(buffer)) {
                    inv.payable_amount = *d;
                    totals.payable = *d;
                }
            } else if (p == "LegalMonetaryTotal" && t == "TaxExclusiveAmount") {
                if (auto d = number(buffer)) {
                    inv.tax_exclusive_amount = *d;
                    totals.tax_exclusive = *d;
                }
            } else if (p == "LegalMonetaryTotal" && monetary_total(t) != nullptr) {
                if (auto d = number(buffer)) *monetary_total(t) = *d;
            } else if (inside_supplier()) {
                if (p == "PartyName" && t == "Name" && inv.supplier_name.empty()) {
                    inv.supplier_name = buffer;
                } else if (p == "PartyTaxScheme" && t == "CompanyID") {
                    scheme_company_id = buffer;
                } else if (p == "TaxScheme" && t == "ID" && parent_of_parent() == "PartyTaxScheme") {
                    scheme_id = buffer;
                } else if (p == "PartyLegalEntity" && t == "RegistrationName" && inv.supplier_name.empty()) {
                    inv.supplier_name = buffer;
                } else if (p == "PartyLegalEntity" && t == "CompanyID" && !inv.supplier_reg_number) {
                    inv.supplier_reg_number = buffer;
                }
            }
            return;
        }
        const bool line_parent = p == "InvoiceLine" || p == "CreditNoteLine";
        // The item's name is the line's text; its description stands in when it has none.
        if (p == "Item" && t == "Name" && !line_named) {
            line->description = buffer;
            line_named = true;
        } else if (p == "Item" && t == "Description" && !line_named && line->description.empty()) {
            line->description = buffer;
        } else if (line_parent && t == "ID") {
            line->line_id = buffer;
        } else if ((p == "InvoiceLine" && t == "InvoicedQuantity") || (p == "CreditNoteLine" && t == "CreditedQuantity")) {
            if (auto d = number(buffer)) line->quantity = *d;
        } else if (line_parent && t == "LineExtensionAmount") {
            if (auto d = number(buffer)) line->net_amount = *d;
        } else if (p == "ClassifiedTaxCategory" && t == "Percent") {
            // A rate that does not read is refused: the proposal would lose its VAT line.
            if (auto d = number(buffer)) line->vat_percent = *d;
        }
    }

    // The LegalMonetaryTotal amounts read only for the checks.
    std::optional<Decimal>* monetary_total(const std::string& name) {
        if (name == "LineExtensionAmount") return &totals.line_extension;
        if (name == "TaxInclusiveAmount") return &totals.tax_inclusive;
        if (name == "AllowanceTotalAmount") return &totals.allowances;
        if (name == "ChargeTotalAmount") return &totals.charges;
        if (name == "PrepaidAmount") return &totals.prepaid;
        if (name == "PayableRoundingAmount") return &totals.rounding;
        return nullptr;
    }

    void flush_text() {
        if (pending_text.empty()) return;
        const std::string piece = xml::trim_xml_space(pending_text);
        pending_text.clear();
        if (piece.empty()) return;
        buffer += piece;
        field_rules();
    }

    bool is_empty_element_tag() const {
        const auto index = XML_GetCurrentByteIndex(parser);
        const auto count = XML_GetCurrentByteCount(parser);
        if (index < 0 || count < 2) return false;
        const auto end = static_cast<std::size_t>(index + count);
        return end <= input.size() && input[end - 2] == '/' && input[end - 1] == '>';
    }

    static void on_start(void* ud, const XML_Char* name, const XML_Char** attrs) {
        auto* self = static_cast<Reader*>(ud);
        if (self->error) return;
        if (self->depth >= xml::kMaxDepth) {
            self->stop(parse_error(Kind::Xml,
                             xml::too_deep_message(XML_GetCurrentLineNumber(self->parser),
                                                   XML_GetCurrentColumnNumber(self->parser))));
            return;
        }
        ++self->depth;
        self->flush_text();
        const bool empty_tag = self->is_empty_element_tag();
        const std::string local = local_name(name);
        // The business document: the root, or the document beside the envelope's header.
        bool opens_document = false;
        if (self->depth == 1) {
            opens_document = is_business_document(local);
            self->envelope = local == "StandardBusinessDocument" && declared_namespace(name, attrs) == kEnvelopeNamespace;
        } else if (self->envelope && self->depth == 2 && local != "StandardBusinessDocumentHeader") {
            if (++self->payloads == 1) {
                self->first_payload = local;
                opens_document = is_business_document(local);
            }
        }
        if (empty_tag) {
            ++self->skip_end;
            return;
        }
        if (opens_document) {
            self->inv.is_credit_note = local == "CreditNote";
            self->document_open = true;
            self->document_level = self->stack.size();
        }
        if (!self->document_open) {
            self->stack.push_back(local);
            self->buffer.clear();
            return;
        }
        if (local == "InvoiceLine" || local == "CreditNoteLine") {
            self->line = PeppolInvoiceLine{};
            self->line_named = false;
            self->line_element = local;
        }
        self->amount_currency.clear();
        for (std::size_t i = 0; attrs[i] != nullptr; i += 2) {
            if (local_name(attrs[i]) == "currencyID") self->amount_currency = attrs[i + 1];
        }
        if (local == "PartyTaxScheme") {
            self->scheme_company_id.reset();
            self->scheme_id.clear();
        }
        if (local == "TaxTotal" && !self->line) self->tax_totals.emplace_back();
        if (local == "TaxSubtotal" && !self->line && self->top() == "TaxTotal" && !self->tax_totals.empty()) {
            self->subtotal = PeppolTaxSubtotal{};
        }
        if (local == "AllowanceCharge" && !self->line && self->stack.size() == self->document_level + 1) {
            self->allowance = PeppolAllowanceCharge{};
        }
        if (local == "EmbeddedDocumentBinaryObject") {
            std::pair<std::optional<std::string>, std::optional<std::string>> header;
            for (std::size_t i = 0; attrs[i] != nullptr; i += 2) {
                const auto an = local_name(attrs[i]);
                if (an == "filename") header.first = attrs[i + 1];
                if (an == "mimeCode") header.second = attrs[i + 1];
            }
            self->attachment_header = header;
        }
        self->stack.push_back(local);
        self->buffer.clear();
    }
    static void on_end(void* ud, const XML_Char* name) {
        auto* self = static_cast<Reader*>(ud);
        if (self->depth > 0) --self->depth;
        self->flush_text();
        if (self->skip_end > 0) {
            --self->skip_end;
            return;
        }
        if (self->document_open && self->stack.size() == self->document_level + 1) self->document_open = false;
        if (!self->document_open) {
            if (!self->stack.empty()) self->stack.pop_back();
            self->buffer.clear();
            return;
        }
        const std::string local = local_name(name);
        if (local == "EmbeddedDocumentBinaryObject") self->attachment_header.reset();
        // The supplier's VAT number is the CompanyID of its tax scheme VAT; another scheme
        // (a tax registration such as a Swedish F-skatt statement) is not it.
        if (local == "PartyTaxScheme" && self->inside_supplier() && !self->inv.supplier_vat_id &&
            self->scheme_company_id && xml::trim_xml_space(self->scheme_id) == "VAT") {
            self->inv.supplier_vat_id = self->scheme_company_id;
        }
        if (local == "TaxSubtotal" && self->subtotal && self->parent() == "TaxTotal") {
            self->tax_totals.back().subtotals.push_back(std::move(*self->subtotal));
            self->subtotal.reset();
        }
        if (local == "AllowanceCharge" && self->allowance && self->document_child()) {
            self->inv.allowance_charges.push_back(std::move(*self->allowance));
            self->allowance.reset();
        }
        if ((local == "InvoiceLine" || local == "CreditNoteLine") && self->line) {
            self->inv.lines.push_back(std::move(*self->line));
            self->line.reset();
        }
        if (!self->stack.empty()) self->stack.pop_back();
        self->buffer.clear();
    }
    static void on_text(void* ud, const XML_Char* s, int len) {
        auto* self = static_cast<Reader*>(ud);
        (self->in_cdata ? self->cdata : self->pending_text).append(s, static_cast<std::size_t>(len));
    }
    static void on_cdata_start(void* ud) {
        auto* self = static_cast<Reader*>(ud);
        self->flush_text();
        self->in_cdata = true;
        self->cdata.clear();
    }
    static void on_cdata_end(void* ud) {
        auto* self = static_cast<Reader*>(ud);
        self->in_cdata = false;
        if (self->cdata.empty()) return;
        self->buffer += self->cdata;
        self->cdata.clear();
        self->field_rules();
    }
    static void on_entity_decl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                               const XML_Char*, const XML_Char*) {
        static_cast<Reader*>(ud)->stop(parse_error(Kind::Xml, "entity declarations are not accepted"));
    }
    static void on_skipped_entity(void* ud, const XML_Char* name, int) {
        static_cast<Reader*>(ud)->stop(parse_error(Kind::Xml, std::string("undefined entity '") + name + "'"));
    }
    static int on_external_entity(XML_Parser p, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
        auto* self = static_cast<Reader*>(XML_GetUserData(p));
        if (!self->error) self->error = parse_error(Kind::Xml, "external entities are not accepted");
        return XML_STATUS_ERROR;
    }
};

// `a` + `b` (or - `b`), or nothing when the exact result does not fit.
std::optional<Decimal> exact_sum(const Decimal& a, const Decimal& b, bool subtract = false) {
    auto r = subtract ? a.sub(b) : a.add(b);
    if (!r || r->scale() != std::max(a.scale(), b.scale())) return std::nullopt;
    return *r;
}

// The totals as the standard builds them: the net total is the sum of the lines, the
// amount without tax is that less allowances plus charges, the amount with tax adds the
// tax, and the amount due takes off what was prepaid and adds the rounding. A total that
// is missing is taken as computed, except the amount due, which the booking needs.
std::optional<PeppolParseError> check_totals(const PeppolInvoice& inv, const MonetaryTotal& t) {
    if (!t.payable) return parse_error(Kind::MissingField, "LegalMonetaryTotal/PayableAmount");
    const auto too_large = [] {
        return parse_error(Kind::InconsistentTotals, "bedragen te groot om exact op te tellen");
    };
    const auto differs = [](const char* name, const Decimal& got, const char* rule, const Decimal& want) {
        return parse_error(Kind::InconsistentTotals,
                           std::string(name) + " " + got.to_string() + " is niet " + rule + " = " + want.to_string());
    };
    const Decimal zero;
    std::optional<Decimal> lines = zero;
    for (const auto& l : inv.lines) {
        if (lines) lines = exact_sum(*lines, l.net_amount);
    }
    if (!lines) return too_large();
    if (t.line_extension && *t.line_extension != *lines) {
        return differs("LineExtensionAmount", *t.line_extension, "de som van de regels", *lines);
    }
    // The document-level allowances and charges are what the totals of both say.
    std::optional<Decimal> allowances = zero;
    std::optional<Decimal> charges = zero;
    for (const auto& ac : inv.allowance_charges) {
        auto& sum = ac.is_charge ? charges : allowances;
        if (sum) sum = exact_sum(*sum, ac.amount);
    }
    if (!allowances || !charges) return too_large();
    if (t.allowances && *t.allowances != *allowances) {
        return differs("AllowanceTotalAmount", *t.allowances, "de som van de kortingen", *allowances);
    }
    if (t.charges && *t.charges != *charges) {
        return differs("ChargeTotalAmount", *t.charges, "de som van de toeslagen", *charges);
    }
    auto net = exact_sum(*lines, *allowances, true);
    if (net) net = exact_sum(*net, *charges);
    if (!net) return too_large();
    if (t.tax_exclusive && *t.tax_exclusive != *net) {
        return differs("TaxExclusiveAmount", *t.tax_exclusive,
                       "LineExtensionAmount - AllowanceTotalAmount + ChargeTotalAmount", *net);
    }
    const auto with_tax = exact_sum(t.tax_exclusive.value_or(*net), inv.tax_amount);
    if (!with_tax) return too_large();
    if (t.tax_inclusive && *t.tax_inclusive != *with_tax) {
        return differs("TaxInclusiveAmount", *t.tax_inclusive, "TaxExclusiveAmount + TaxAmount", *with_tax);
    }
    auto due = exact_sum(t.tax_inclusive.value_or(*with_tax), t.prepaid.value_or(zero), true);
    if (due) due = exact_sum(*due, t.rounding.value_or(zero));
    if (!due) return too_large();
    if (*t.payable != *due) {
        return differs("PayableAmount", *t.payable, "TaxInclusiveAmount - PrepaidAmount + PayableRoundingAmount",
                       *due);
    }
    return std::nullopt;
}

}  // namespace

std::expected<PeppolInvoice, PeppolParseError> parse_peppol_invoice(std::string_view text) {
    // The text is handed over whole (the size limit lies well below 2 GiB), so the byte
    // positions expat reports index `input` directly.
    if (text.size() > xml::kMaxDocumentBytes) {
        return std::unexpected(parse_error(Kind::Xml, xml::too_large_message(text.size())));
    }
    Reader r;
    r.input = text;
    r.parser = XML_ParserCreate("UTF-8");
    if (r.parser == nullptr) return std::unexpected(parse_error(Kind::Xml, "no parser"));
    const std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> guard(r.parser, XML_ParserFree);
    XML_SetUserData(r.parser, &r);
    XML_SetElementHandler(r.parser, &Reader::on_start, &Reader::on_end);
    XML_SetCharacterDataHandler(r.parser, &Reader::on_text);
    XML_SetCdataSectionHandler(r.parser, &Reader::on_cdata_start, &Reader::on_cdata_end);
    XML_SetEntityDeclHandler(r.parser, &Reader::on_entity_decl);
    XML_SetSkippedEntityHandler(r.parser, &Reader::on_skipped_entity);
    XML_SetExternalEntityRefHandler(r.parser, &Reader::on_external_entity);
    XML_SetParamEntityParsing(r.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // An empty text has no element: that is a missing document number, not an XML fault.
    if (!xml::blank(text)) {
        const auto status = XML_Parse(r.parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
        if (r.error) return std::unexpected(*r.error);
        if (status == XML_STATUS_ERROR) {
            return std::unexpected(parse_error(Kind::Xml,
                                         std::string(XML_ErrorString(XML_GetErrorCode(r.parser))) + " at line " +
                                             std::to_string(XML_GetCurrentLineNumber(r.parser))));
        }
    }
    // An envelope carries one invoice or credit note beside its header; anything else is
    // named.
    if (r.envelope) {
        const std::string none = "geen UBL-factuur of -creditnota in de envelop";
        if (r.payloads == 0) return std::unexpected(parse_error(Kind::Envelope, none));
        if (r.payloads > 1) {
            return std::unexpected(
                parse_error(Kind::Envelope, "de envelop bevat " + std::to_string(r.payloads) + " documenten"));
        }
        if (!is_business_document(r.first_payload)) {
            return std::unexpected(parse_error(Kind::Envelope, none + ": " + r.first_payload));
        }
    }
    if (r.inv.invoice_id.empty()) return std::unexpected(parse_error(Kind::MissingField, "ID"));
    // A document may give its tax twice: in its own currency and in the accounting
    // currency, in either order. The one in the document currency is its tax.
    std::erase_if(r.tax_totals, [](const auto& t) { return !t.amount; });
    if (!r.tax_totals.empty()) {
        // Without currencies to tell them apart, the first that is not zero.
        auto own = std::find_if(r.tax_totals.begin(), r.tax_totals.end(),
                                [&](const auto& t) { return t.currency == r.inv.currency; });
        if (own == r.tax_totals.end()) {
            own = std::find_if(r.tax_totals.begin(), r.tax_totals.end(),
                               [](const auto& t) { return !t.amount->is_zero(); });
        }
        if (own == r.tax_totals.end()) own = r.tax_totals.begin();
        r.inv.tax_amount = *own->amount;
        r.inv.tax_subtotals = std::move(own->subtotals);
    }
    r.inv.prepaid_amount = r.totals.prepaid.value_or(Decimal::from_int(0));
    r.inv.rounding_amount = r.totals.rounding.value_or(Decimal::from_int(0));
    if (r.inv.supplier_name.empty()) {
        return std::unexpected(parse_error(Kind::MissingField, "AccountingSupplierParty/Party/PartyName"));
    }
    if (auto wrong = check_totals(r.inv, r.totals)) return std::unexpected(std::move(*wrong));
    return std::move(r.inv);
}

}  // namespace vorandel::audit
