// XAF 3.2 writer. Layout: the XML declaration, then every start tag (and the end tag of
// every container) on a new line indented by two spaces per level; leaf elements on one
// line; never a self-closing tag; no line feed after the root's end tag.
#include "vorandel/import_export/audit/xaf_writer.hpp"

#include <cstdio>

namespace vorandel::audit {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t utf8_length(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    if ((b0 & 0xE0) == 0xC0) {
        n = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    const bool overlong = (n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

bool xml_char_allowed(char32_t cp) {
    if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
    return cp != 0xFFFE && cp != 0xFFFF;
}

class XafWriter {
public:
    explicit XafWriter(std::string& out) : out_(out) {}

    void start(std::string_view name) {
        newline();
        out_ += '<';
        out_ += name;
        out_ += '>';
        indent_ += "  ";
    }
    void end(std::string_view name) {
        indent_.resize(indent_.size() - 2);
        newline();
        close(name);
    }
    void leaf(std::string_view name, std::string_view text) {
        newline();
        out_ += '<';
        out_ += name;
        out_ += '>';
        out_ += escape_xaf_text(text);
        close(name);
    }
    void opt_leaf(std::string_view name, const std::optional<std::string>& text) {
        if (text) leaf(name, *text);
    }
    void address(std::string_view name, const Address& a) {
        start(name);
        leaf("streetname", a.street);
        leaf("city", a.city);
        leaf("postalCode", a.postal_code);
        leaf("country", a.country);
        end(name);
    }
    void root_start() {
        out_ += "<auditfile xmlns=\"";
        out_ += kXafNamespace;
        out_ += "\">";
        indent_ = "  ";
    }

private:
    void newline() {
        out_ += '\n';
        out_ += indent_;
    }
    void close(std::string_view name) {
        out_ += "</";
        out_ += name;
        out_ += '>';
    }
    std::string& out_;
    std::string indent_;
};

std::string_view account_code(AccountType t) { return t == AccountType::Balance ? "B" : "P"; }

std::string_view journal_code(JournalType t) {
    switch (t) {
        case JournalType::Opening: return "O";
        case JournalType::Purchase: return "P";
        case JournalType::Sales: return "S";
        case JournalType::Bank: return "B";
        case JournalType::Cash: return "C";
        case JournalType::Memorial: return "M";
    }
    return "M";
}

std::string transaction_nr(std::int64_t id) {
    std::string digits = std::to_string(id);
    if (digits.size() < 9) digits.insert(0, 9 - digits.size(), ' ');
    return digits;
}

}  // namespace

std::string escape_xaf_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        switch (c) {
            case '<': out += "&lt;"; ++i; continue;
            case '>': out += "&gt;"; ++i; continue;
            case '&': out += "&amp;"; ++i; continue;
            case '\'': out += "&apos;"; ++i; continue;
            case '"': out += "&quot;"; ++i; continue;
            default: break;
        }
        char32_t cp = 0;
        const std::size_t n = utf8_length(text, i, cp);
        if (n == 0) {  // not UTF-8: dropped
            ++i;
            continue;
        }
        if (xml_char_allowed(cp)) out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

std::string format_xaf_date(const Date& date) {
    const int y = static_cast<int>(date.year());
    char buf[32];
    if (y >= 0 && y <= 9999) {
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", y, static_cast<unsigned>(date.month()),
                      static_cast<unsigned>(date.day()));
    } else {
        std::snprintf(buf, sizeof buf, "%c%04d-%02u-%02u", y < 0 ? '-' : '+', y < 0 ? -y : y,
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    }
    return buf;
}

Result<void> write_xaf_document(std::string& out, const XafExportData& doc) {
    // Totals over exactly the lines written below them.
    std::uint64_t lines_count = 0;
    Decimal total_debit = Decimal::from_int(0);
    Decimal total_credit = Decimal::from_int(0);
    for (const auto& j : doc.journals) {
        for (const auto& t : j.transactions) {
            for (const auto& l : t.lines) {
                ++lines_count;
                Decimal& total = l.debit_credit == DebitCredit::Debit ? total_debit : total_credit;
                auto sum = total.add(l.amount);
                if (!sum) return fail(CoreError::export_(sum.error().message));
                total = *sum;
            }
        }
    }

    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    XafWriter w(out);
    w.root_start();

    w.start("header");
    w.leaf("fiscalYear", std::to_string(doc.fiscal_year));
    w.leaf("startDate", format_xaf_date(doc.start_date));
    w.leaf("endDate", format_xaf_date(doc.end_date));
    w.leaf("curCode", doc.currency);
    w.leaf("dateCreated", format_xaf_date(doc.date_created));
    w.leaf("softwareDesc", doc.software_desc);
    w.leaf("softwareVersion", doc.software_version);
    w.end("header");

    w.start("company");
    w.leaf("companyIdent", doc.company_ident);
    w.leaf("companyName", doc.company_name);
    w.leaf("taxRegistrationCountry", doc.tax_registration_country);
    w.leaf("taxRegIdent", doc.tax_reg_ident);
    w.address("streetAddress", doc.company_address);

    w.start("customersSuppliers");
    for (const auto& r : doc.customers_suppliers) {
        w.start("customerSupplier");
        w.leaf("custSupID", r.id);
        w.leaf("custSupName", r.name);
        w.leaf("contact", r.contact.value_or(""));
        w.leaf("telephone", r.telephone.value_or(""));
        w.opt_leaf("fax", r.fax);
        w.opt_leaf("eMail", r.email);
        w.opt_leaf("website", r.website);
        w.opt_leaf("commerceNr", r.commerce_nr);
        w.leaf("taxRegistrationCountry", r.tax_registration_country);
        w.leaf("taxRegIdent", r.tax_ident.value_or(""));
        w.address("streetAddress", r.street_address);
        if (r.postal_address) w.address("postalAddress", *r.postal_address);
        for (const auto& b : r.bank_accounts) {
            w.start("bankAccount");
            w.leaf("bankAccNr", b.account_nr);
            w.leaf("bankIdCd", b.bank_id.value_or(""));
            w.end("bankAccount");
        }
        w.end("customerSupplier");
    }
    w.end("customersSuppliers");

    w.start("generalLedger");
    for (const auto& a : doc.accounts) {
        w.start("ledgerAccount");
        w.leaf("accID", a.id);
        w.leaf("accDesc", a.description);
        w.leaf("accTp", account_code(a.account_type));
        w.end("ledgerAccount");
    }
    w.end("generalLedger");

    w.start("vatCodes");
    for (const auto& v : doc.vat_codes) {
        w.start("vatCode");
        w.leaf("vatID", v.id);
        w.leaf("vatDesc", v.description);
        w.opt_leaf("vatToPayAccID", v.to_pay_account_id);
        w.opt_leaf("vatToClaimAccID", v.to_claim_account_id);
        w.end("vatCode");
    }
    w.end("vatCodes");

    w.start("periods");
    for (const auto& p : doc.periods) {
        w.start("period");
        w.leaf("periodNumber", std::to_string(p.period_number));
        w.leaf("periodDesc", p.description);
        w.leaf("startDatePeriod", format_xaf_date(p.start_date));
        w.leaf("endDatePeriod", format_xaf_date(p.end_date));
        w.end("period");
    }
    w.end("periods");

    w.start("transactions");
    w.leaf("linesCount", std::to_string(lines_count));
    w.leaf("totalDebit", total_debit.to_string());
    w.leaf("totalCredit", total_credit.to_string());
    for (const auto& j : doc.journals) {
        w.start("journal");
        w.leaf("jrnID", j.id);
        w.leaf("desc", j.description);
        w.leaf("jrnTp", journal_code(j.journal_type));
        for (const auto& t : j.transactions) {
            w.start("transaction");
            w.leaf("nr", transaction_nr(t.id));
            w.leaf("desc", t.description);
            w.leaf("periodNumber", std::to_string(t.period_number));
            w.leaf("trDt", format_xaf_date(t.date));
            for (const auto& l : t.lines) {
                w.start("trLine");
                w.leaf("nr", std::to_string(l.line_nr));
                w.leaf("accID", l.account_id);
                w.leaf("docRef", l.doc_ref.value_or(""));
                w.leaf("effDate", format_xaf_date(l.effective_date));
                w.leaf("desc", l.description);
                w.leaf("amnt", l.amount.to_string());
                w.leaf("amntTp", l.debit_credit == DebitCredit::Debit ? "D" : "C");
                w.opt_leaf("custSupID", l.relation_id);
                w.opt_leaf("invRef", l.invoice_ref);
                w.end("trLine");
            }
            w.end("transaction");
        }
        w.end("journal");
    }
    w.end("transactions");
    w.end("company");
    out += "\n</auditfile>";
    return {};
}

}  // namespace vorandel::audit
