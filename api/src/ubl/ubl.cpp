// UBL 2.1 invoice: assembly from a sales booking and the fixed-layout writer.

#include "vorandel/api/ubl/ubl.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <vector>

#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/sqlite_storage.hpp"

namespace vorandel::api::ubl {

namespace {

constexpr std::string_view kCustomizationId = "urn:cen.eu:en16931:2017#compliant#urn:fdc:nen.nl:nlcius:v1.0";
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
    if (p.email) line(out, 3, "cbc:EndpointID", escape_xml_text(*p.email), " schemeID=\"EM\"");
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
    if (p.kvk_number) line(out, 4, "cbc:CompanyID", escape_xml_text(*p.kvk_number), " schemeID=\"0106\"");
    close(out, 3, "cac:PartyLegalEntity");
    close(out, 2, "cac:Party");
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
    line(out, 1, "cbc:CustomizationID", kCustomizationId);
    line(out, 1, "cbc:ProfileID", kProfileId);
    line(out, 1, "cbc:ID", escape_xml_text(inv.invoice_id));
    line(out, 1, "cbc:IssueDate", format_date(inv.issue_date));
    line(out, 1, "cbc:DueDate", format_date(inv.due_date));
    line(out, 1, "cbc:InvoiceTypeCode", "380");
    if (!inv.note.empty()) line(out, 1, "cbc:Note", escape_xml_text(inv.note));
    line(out, 1, "cbc:DocumentCurrencyCode", escape_xml_text(inv.currency));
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
    if (inv.supplier.iban) {
        open(out, 1, "cac:PaymentMeans");
        line(out, 2, "cbc:PaymentMeansCode", "30");
        line(out, 2, "cbc:PaymentID", escape_xml_text(inv.invoice_id));
        open(out, 2, "cac:PayeeFinancialAccount");
        line(out, 3, "cbc:ID", escape_xml_text(*inv.supplier.iban));
        close(out, 2, "cac:PayeeFinancialAccount");
        close(out, 1, "cac:PaymentMeans");
    }
    const std::string tax_category = inv.tax_category;
    open(out, 1, "cac:TaxTotal");
    line(out, 2, "cbc:TaxAmount", amount(inv.vat_amount), cur);
    open(out, 2, "cac:TaxSubtotal");
    line(out, 3, "cbc:TaxableAmount", amount(inv.net_amount), cur);
    line(out, 3, "cbc:TaxAmount", amount(inv.vat_amount), cur);
    open(out, 3, "cac:TaxCategory");
    line(out, 4, "cbc:ID", tax_category);
    line(out, 4, "cbc:Percent", amount(inv.vat_percent));
    tax_scheme(out, 4);
    close(out, 3, "cac:TaxCategory");
    close(out, 2, "cac:TaxSubtotal");
    close(out, 1, "cac:TaxTotal");
    open(out, 1, "cac:LegalMonetaryTotal");
    line(out, 2, "cbc:LineExtensionAmount", amount(inv.net_amount), cur);
    line(out, 2, "cbc:TaxExclusiveAmount", amount(inv.net_amount), cur);
    const auto inclusive = inv.net_amount.add(inv.vat_amount);
    line(out, 2, "cbc:TaxInclusiveAmount", inclusive ? amount(*inclusive) : amount(inv.net_amount), cur);
    line(out, 2, "cbc:PayableAmount", amount(inv.payable_amount), cur);
    close(out, 1, "cac:LegalMonetaryTotal");
    open(out, 1, "cac:InvoiceLine");
    line(out, 2, "cbc:ID", "1");
    line(out, 2, "cbc:InvoicedQuantity", "1", " unitCode=\"C62\"");
    line(out, 2, "cbc:LineExtensionAmount", amount(inv.net_amount), cur);
    open(out, 2, "cac:Item");
    line(out, 3, "cbc:Name", inv.note.empty() ? std::string("Diensten/goederen volgens factuur") : escape_xml_text(inv.note));
    open(out, 3, "cac:ClassifiedTaxCategory");
    line(out, 4, "cbc:ID", tax_category);
    line(out, 4, "cbc:Percent", amount(inv.vat_percent));
    tax_scheme(out, 4);
    close(out, 3, "cac:ClassifiedTaxCategory");
    close(out, 2, "cac:Item");
    open(out, 2, "cac:Price");
    line(out, 3, "cbc:PriceAmount", amount(inv.net_amount), cur);
    close(out, 2, "cac:Price");
    close(out, 1, "cac:InvoiceLine");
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

Result<std::pair<std::string, std::string>> build_ubl_invoice(const storage::PoolHandle& pool,
                                                              const std::string& company_id, std::int64_t id) {
    const storage::SqliteStorage store(pool);
    auto fetched = store.journals().fetch_transaction(company_id, id);
    if (!fetched) return fail(fetched.error());
    if (!*fetched) return fail(CoreError::not_found("Transaction", std::to_string(id)));
    const Transaction& tx = **fetched;

    struct Reads {
        std::optional<std::string> journal_type;
        std::unordered_map<std::string, bool> profit_loss;
        std::vector<std::string> vat_payable;
    };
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
            SQLite::Statement v(db, "SELECT to_pay_account_id FROM vat_codes WHERE company_id = ?1 AND "
                                    "to_pay_account_id IS NOT NULL");
            v.bind(1, company_id);
            while (v.executeStep()) r.vat_payable.push_back(v.getColumn(0).getString());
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

    Decimal net;
    Decimal vat;
    Decimal receivable;
    std::optional<std::string> relation_id;
    std::optional<std::string> invoice_ref;
    const auto overflow = [] { return CoreError::validation("error.amount_overflow"); };
    for (const auto& l : tx.lines) {
        if (!relation_id && l.relation_id) relation_id = l.relation_id;
        if (!invoice_ref && l.invoice_ref) invoice_ref = l.invoice_ref;
        const auto account = reads->profit_loss.find(l.account_id);
        Decimal* sum = nullptr;
        if (l.debit_credit == DebitCredit::Debit) {
            if (account != reads->profit_loss.end() && !account->second) sum = &receivable;
        } else if (std::find(reads->vat_payable.begin(), reads->vat_payable.end(), l.account_id) !=
                   reads->vat_payable.end()) {
            sum = &vat;
        } else if (account != reads->profit_loss.end() && account->second) {
            sum = &net;
        }
        if (sum == nullptr) continue;
        auto next = sum->add(l.amount);
        if (!next) return fail(overflow());
        *sum = *next;
    }
    if (net.is_zero()) return fail(CoreError::validation("error.ubl.no_revenue"));

    UblInvoice inv;
    if (relation_id) {
        auto customer = storage::with_connection<std::optional<UblParty>>(
            *pool, [&](SQLite::Database& db) -> Result<std::optional<UblParty>> {
                try {
                    SQLite::Statement q(db, "SELECT name, tax_ident, commerce_nr, email, street_address_street, "
                                            "street_address_city, street_address_postal_code, street_address_country "
                                            "FROM relations WHERE company_id = ?1 AND id = ?2");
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

    auto ratio = vat.div(net);
    auto percent = ratio ? ratio->mul(Decimal::from_int(100)) : std::unexpected(ratio.error());
    if (!percent) return fail(overflow());
    inv.vat_percent = percent->round_dp(2, RoundingMode::HalfEven);
    inv.tax_category = inv.vat_percent.is_zero() ? "Z" : "S";
    if (invoice_ref) {
        inv.invoice_id = *invoice_ref;
    } else {
        std::string number = std::to_string(tx.id);
        if (number.size() < 6) number.insert(0, 6 - number.size(), '0');
        inv.invoice_id = "INV-" + std::to_string(tx.fiscal_year) + "-" + number;
    }
    inv.issue_date = tx.date;
    inv.due_date = Date{std::chrono::sys_days{tx.date} + std::chrono::days{30}};
    if (receivable.is_zero()) {
        auto total = net.add(vat);
        if (!total) return fail(overflow());
        inv.payable_amount = *total;
    } else {
        inv.payable_amount = receivable;
    }
    inv.net_amount = net;
    inv.vat_amount = vat;
    inv.currency = tx.currency.value_or("EUR");
    inv.note = tx.description;
    return std::pair{"invoice-" + sanitize_file_name_part(inv.invoice_id) + ".xml", write_ubl_invoice_xml(inv)};
}

}  // namespace vorandel::api::ubl
