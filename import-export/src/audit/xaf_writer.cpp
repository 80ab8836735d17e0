// XAF 3.2 writer. Layout: the XML declaration, then every start tag (and the end tag of
// every container) on a new line indented by two spaces per level; leaf elements on one
// line; never a self-closing tag; no line feed after the root's end tag.
//
// The file always passes the published XAF 3.2 schema: each text is cut to its element's
// length, country and currency texts are mapped onto the schema's code lists, amounts carry
// at most two decimals, and references between the blocks (accounts, relations, periods)
// point at entries the file holds. What cannot be written validly is refused.
#include "vorandel/import_export/audit/xaf_writer.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_set>

#include "vorandel/import_export/exports/iso_codes.hpp"

namespace vorandel::audit {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t utf8_length(std::string_view s, std::size_t i, char32_t& cp) {
    // Where plain char is signed, bytes from 0x80 up would be negative without this cast and would
    // pass the ASCII test below.
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    // The lead byte gives the length and the top bits, and each following byte adds six more. E2
    // 82 AC starts at 2, becomes 0x82 and ends as 0x20AC. A stray continuation byte such as 82
    // matches none of the patterns and gives 0.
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
    // A sequence cut short by the end of the text is refused before its missing bytes would be
    // read.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // The same character must not pass in a longer spelling: C0 AF decodes to 0x2F, which fits in
    // one byte, so it is refused. Surrogate halves and values past 0x10FFFF are no characters
    // either.
    const bool overlong = (n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// The characters XML 1.0 can hold: of the control characters below 0x20 just tab, line feed and
// carriage return. Escaping cannot help the others, so callers drop them. Surrogates need no test
// here because utf8_length has already refused them.
bool xml_char_allowed(char32_t cp) {
    if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
    return cp != 0xFFFE && cp != 0xFFFF;
}

// Holds nothing but two references, so a new XafWriter over the same pair carries on where the
// last one stopped. The indentation string doubles as the depth counter, two spaces per open
// element.
class XafWriter {
public:
    // The indentation of the current level lives with the caller, so that one document
    // can be written in several steps.
    XafWriter(std::string& out, std::string& indent) : out_(out), indent_(indent) {}

    // The tag goes out at the present depth and the depth grows afterwards, so children land one
    // level further in. Each start needs one end with the same name; the names are not compared.
    void start(std::string_view name) {
        newline();
        out_ += '<';
        out_ += name;
        out_ += '>';
        indent_ += "  ";
    }
    void end(std::string_view name) {
        // Shrinking comes before the new line so that the end tag lines up with its start tag.
        // Without an open level the subtraction would wrap round.
        indent_.resize(indent_.size() - 2);
        newline();
        close(name);
    }
    // A value written as it is (numbers, dates, codes).
    void leaf(std::string_view name, std::string_view text) {
        // Start and end tag are both written whatever the text holds, so an empty text gives an
        // element with nothing in it, not a self-closing tag.
        newline();
        out_ += '<';
        out_ += name;
        out_ += '>';
        // Escaping happens here and nowhere earlier. Callers pass raw text, since text already
        // escaped would be escaped twice.
        out_ += escape_xaf_text(text);
        close(name);
    }
    // A text cut to the element's length in characters.
    void text(std::string_view name, std::string_view value, std::size_t max) { leaf(name, fitted_text(value, max)); }
    // An absent value writes no element, while a present but empty one writes an empty element.
    // The cut happens before the escaping in leaf, so an ampersand counts as one character and no
    // entity is split.
    void opt_text(std::string_view name, const std::optional<std::string>& value, std::size_t max) {
        if (value) text(name, *value, max);
    }
    void address(std::string_view name, const Address& a) {
        start(name);
        text("streetname", a.street, 999);
        text("city", a.city, 50);
        text("postalCode", a.postal_code, 10);
        // A country that maps to no ISO code loses its element, and the rest of the address still
        // goes out.
        if (auto country = exports::iso_country_code(a.country)) leaf("country", *country);
        end(name);
    }
    // Written without a leading line feed, because the XML declaration before it already ends in
    // one.
    void root_start() {
        out_ += "<auditfile xmlns=\"";
        out_ += kXafNamespace;
        out_ += "\">";
        // The indentation is set, not extended, so the first child of the root stands at exactly
        // one level.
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
    std::string& indent_;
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
    // A value that matches none of the cases is written as a memorial journal.
    return "M";
}

// Numbers are right-aligned in nine places: 42 becomes seven spaces and 42. Ten digits or more are
// kept whole, and a minus sign takes one of the places.
std::string transaction_nr(std::int64_t id) {
    std::string digits = std::to_string(id);
    if (digits.size() < 9) digits.insert(0, 9 - digits.size(), ' ');
    return digits;
}

// Identifiers (accounts, relations, VAT codes, journals, bank accounts) hold at most 35
// characters in the schema.
constexpr std::size_t kIdLength = 35;

// Definitions and references must both pass through this function. If one side were cut and the
// other not, a long id would no longer match the entry it names.
std::string fitted_id(std::string_view id) { return fitted_text(id, kIdLength); }

// At most two decimals, half to even.
Decimal two_places(const Decimal& d) { return d.scale() > 2 ? d.round_dp(2, RoundingMode::HalfEven) : d; }

// The identifiers of one kind as the file writes them; two that become one after cutting
// cannot both be named, and the file is refused.
Result<std::unordered_set<std::string>> id_set(std::string_view what, const auto& items, auto id_of) {
    // The set holds the fitted ids, so a lookup has to fit its id first.
    std::unordered_set<std::string> ids;
    for (const auto& item : items) {
        const std::string& id = id_of(item);
        // Plain duplicates are caught here as well as two ids of 36 characters that differ in the
        // last one alone.
        if (!ids.insert(fitted_id(id)).second) {
            return fail(CoreError::export_("The " + std::string(what) + " id '" + id + "' is not unique in its first " +
                                           std::to_string(kIdLength) + " characters, the most an audit file holds"));
        }
    }
    return ids;
}

}  // namespace

// Cleaning comes before cutting, so bytes that are dropped do not use up the element's length.
// Callers pass npos as max for elements they do not want cut.
std::string fitted_text(std::string_view text, std::size_t max) {
    std::string clean;
    clean.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t n = utf8_length(text, i, cp);
        if (n == 0) {
            // One byte is skipped, not a whole presumed sequence, so reading picks up again at the
            // next valid character. In C3 28 42 the C3 is dropped and the two ASCII characters
            // after it are kept.
            ++i;
            continue;
        }
        if (xml_char_allowed(cp)) clean.append(text.substr(i, n));
        i += n;
    }
    return exports::cut_to_characters(clean, max);
}

// Repeats the character filter of fitted_text because leaf also receives values that never went
// through it. Existing entities are not recognised: an ampersand is escaped even when it already
// begins one.
std::string escape_xaf_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        switch (c) {
            // Inside the switch, continue goes on with the for loop, so a markup character skips
            // the UTF-8 check below.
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
    // The sign is written apart from the digits so that the year keeps four of them: -5 gives
    // -0005, where formatting the negative number to width four would give -005. A year such as
    // 987 is padded to 0987.
    const int y = static_cast<int>(date.year());
    char buf[32];
    // The schema's date type writes a year beyond 9999 with its digits alone.
    std::snprintf(buf, sizeof buf, "%s%04d-%02u-%02u", y < 0 ? "-" : "", y < 0 ? -y : y,
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return buf;
}

// The document must outlive the writer: it is read again while writing, and the planned sub-ledger
// lines point into it. The output string must stay in place too.
XafStreamWriter::XafStreamWriter(std::string& out, const XafExportData& doc) : out_(out), doc_(doc) {}

// Makes the checks that need no journal data and appends nothing to the output. After it come
// count_journal and count_transaction for everything to be written, then write_head, then the
// journals one by one, then finish.
Result<std::unique_ptr<XafStreamWriter>> XafStreamWriter::open(std::string& out, const XafExportData& doc) {
    const auto currency = exports::iso_currency_code(doc.currency);
    if (!currency) {
        return fail(CoreError::export_("The currency '" + doc.currency +
                                       "' is no ISO 4217 code; an audit file cannot name it"));
    }
    // The company's country is required, so an unknown one refuses the file. In addresses and
    // relations the element is left out instead.
    const auto company_country = exports::iso_country_code(doc.tax_registration_country);
    if (!company_country) {
        return fail(CoreError::export_("The country '" + doc.tax_registration_country +
                                       "' of the company is no ISO 3166 code; an audit file cannot name it"));
    }
    // The schema's date type knows no year 0, which format_xaf_date would write as 0000.
    for (const Date* d : {&doc.start_date, &doc.end_date, &doc.date_created}) {
        if (static_cast<int>(d->year()) == 0) return fail(CoreError::export_("An audit file has no year 0"));
    }
    // This set is kept after the check, because lines may name a relation only when it is listed
    // in the file.
    auto relation_ids = id_set("relation", doc.customers_suppliers, [](const auto& r) -> const std::string& { return r.id; });
    if (!relation_ids) return fail(relation_ids.error());
    auto account_ids = id_set("ledger account", doc.accounts, [](const auto& a) -> const std::string& { return a.id; });
    if (!account_ids) return fail(account_ids.error());
    // The VAT code ids are checked for uniqueness and the set is then dropped, as no later step
    // looks them up.
    if (auto v = id_set("VAT code", doc.vat_codes, [](const auto& c) -> const std::string& { return c.id; }); !v) {
        return fail(v.error());
    }

    std::unique_ptr<XafStreamWriter> w(new XafStreamWriter(out, doc));
    w->currency_ = std::string(*currency);
    w->company_country_ = std::string(*company_country);
    w->relation_ids_ = std::move(*relation_ids);
    w->account_ids_ = std::move(*account_ids);
    // count_transaction compares with these numbers to find periods that are used but not listed.
    for (const auto& p : doc.periods) w->period_numbers_.insert(p.period_number);
    w->total_debit_ = Decimal::from_int(0);
    w->total_credit_ = Decimal::from_int(0);
    if (doc.opening_balance) {
        // Planned here so that a bad opening balance fails before any output. The opening totals
        // get their values in this call, and write_opening runs under the same condition.
        if (auto planned = w->plan_opening(*doc.opening_balance); !planned) return fail(planned.error());
    }
    return w;
}

// The opening balance's totals, and its sub-ledger lines grouped per type; every obLine
// names an account of the chart.
Result<void> XafStreamWriter::plan_opening(const XafExportOpening& opening) {
    if (static_cast<int>(opening.date.year()) == 0) return fail(CoreError::export_("An audit file has no year 0"));
    opening_debit_ = Decimal::from_int(0);
    opening_credit_ = Decimal::from_int(0);
    // The total changes only when the addition succeeds; an overflow or other failure comes back
    // as an export error. Amounts are rounded before they are added, as they are when written.
    const auto add_to = [](Decimal& total, const Decimal& amount) -> Result<void> {
        auto sum = total.add(two_places(amount));
        if (!sum) return fail(CoreError::export_(sum.error().message));
        total = *sum;
        return {};
    };
    for (std::size_t i = 0; i < opening.lines.size(); ++i) {
        const XafOpeningLine& ob = opening.lines[i];
        // The account id is fitted just as it was when the set was built.
        if (!account_ids_.contains(fitted_id(ob.account_id))) {
            return fail(CoreError::export_("The opening balance names the account '" + ob.account_id +
                                           "', which is not in the chart; an audit file cannot hold it"));
        }
        // Opening totals count the main lines alone. Sub-ledger lines detail the same amounts and
        // go into the totals of their own group.
        auto added = add_to(ob.debit_credit == DebitCredit::Debit ? opening_debit_ : opening_credit_, ob.amount);
        if (!added) return added;
        for (const XafOpeningSubLine& sub : ob.sub_lines) {
            if (!xaf_subledger_type(sub.subledger)) {
                return fail(CoreError::export_("The sub-ledger type '" + sub.subledger +
                                               "' is none an audit file knows"));
            }
            // Groups stand in the order in which their types first appear, and that is their order
            // in the file.
            auto group = std::find_if(opening_subledgers_.begin(), opening_subledgers_.end(),
                                      [&](const OpeningSubledger& g) { return g.type == sub.subledger; });
            if (group == opening_subledgers_.end()) {
                opening_subledgers_.push_back(
                    OpeningSubledger{sub.subledger, Decimal::from_int(0), Decimal::from_int(0), {}});
                // The iterator is taken anew because push_back may have moved the vector's
                // elements.
                group = std::prev(opening_subledgers_.end());
            }
            auto counted = add_to(sub.debit_credit == DebitCredit::Debit ? group->debit : group->credit, sub.amount);
            if (!counted) return counted;
            group->lines.emplace_back(i + 1, &sub);
        }
    }
    return {};
}

// Records the id without writing anything. Two journals whose ids become the same after cutting
// are refused, as with the other identifiers.
Result<void> XafStreamWriter::count_journal(const std::string& id) {
    if (!journal_ids_.insert(fitted_id(id)).second) {
        return fail(CoreError::export_("The journal id '" + id + "' is not unique in its first " +
                                       std::to_string(kIdLength) + " characters, the most an audit file holds"));
    }
    return {};
}

// Totals over exactly the lines written below them; every line names an account of the
// chart, and every transaction a period of the periods block.
Result<void> XafStreamWriter::count_transaction(const XafExportTransaction& t) {
    if (static_cast<int>(t.date.year()) == 0) return fail(CoreError::export_("An audit file has no year 0"));
    if (!period_numbers_.contains(t.period_number)) {
        // The first transaction of an unlisted period sets both ends of its span, and later ones
        // widen it. Dates of 5, 2 and 20 March end as 2 to 20 March.
        auto [at, added] = missing_periods_.try_emplace(t.period_number, t.date, t.date);
        if (!added) {
            at->second.first = std::min(at->second.first, t.date);
            at->second.second = std::max(at->second.second, t.date);
        }
    }
    // A failure part-way leaves the earlier lines in the count and the totals, so the writer must
    // be given up after an error.
    for (const auto& l : t.lines) {
        if (!account_ids_.contains(fitted_id(l.account_id))) {
            return fail(CoreError::export_("Line " + std::to_string(l.line_nr) + " of transaction " +
                                           std::to_string(t.id) + " names the account '" + l.account_id +
                                           "', which is not in the chart; an audit file cannot hold it"));
        }
        if (static_cast<int>(l.effective_date.year()) == 0) {
            return fail(CoreError::export_("An audit file has no year 0"));
        }
        // write_transaction relies on this check and takes the currency code without testing it
        // again.
        if (l.currency) {
            const std::string line = "Line " + std::to_string(l.line_nr) + " of transaction " + std::to_string(t.id);
            if (!exports::iso_currency_code(l.currency->code)) {
                return fail(CoreError::export_(line + " is in the currency '" + l.currency->code +
                                               "', which is no ISO 4217 code; an audit file cannot name it"));
            }
            // The foreign amount goes out exactly or not at all.
            if (l.currency->amount.normalized().scale() > 2) {
                // Trailing zeros do not count as decimals: 12.500 normalizes to 12.5 and passes,
                // while 12.345 is refused.
                return fail(CoreError::export_(line + " holds " + l.currency->amount.to_string() + " " +
                                               l.currency->code +
                                               ", more decimals than the two an audit file holds"));
            }
        }
        ++lines_count_;
        Decimal& total = l.debit_credit == DebitCredit::Debit ? total_debit_ : total_credit_;
        // Rounding each amount before adding makes the total match the written lines. Two lines of
        // 0.125 are written as 0.12 each and give 0.24, where rounding the sum would give 0.25.
        auto sum = total.add(two_places(l.amount));
        if (!sum) return fail(CoreError::export_(sum.error().message));
        total = *sum;
    }
    return {};
}

// Writes all that stands before the first journal and leaves the transactions, company and root
// elements open. Every transaction must be counted by now, because the totals and the added
// periods come ahead of the lines they are taken from.
void XafStreamWriter::write_head() {
    const XafExportData& doc = doc_;
    // An account named by a VAT code is written only when the chart holds it.
    const auto chart_account = [&](const std::optional<std::string>& id) -> std::optional<std::string> {
        // An id outside the chart yields nothing, and the caller then leaves the element out
        // instead of refusing the file.
        if (!id || !account_ids_.contains(fitted_id(*id))) return std::nullopt;
        return fitted_id(*id);
    };

    out_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    XafWriter w(out_, indent_);
    w.root_start();

    w.start("header");
    w.leaf("fiscalYear", std::to_string(doc.fiscal_year));
    w.leaf("startDate", format_xaf_date(doc.start_date));
    w.leaf("endDate", format_xaf_date(doc.end_date));
    w.leaf("curCode", currency_);
    w.leaf("dateCreated", format_xaf_date(doc.date_created));
    w.text("softwareDesc", doc.software_desc, 50);
    w.text("softwareVersion", doc.software_version, 20);
    w.end("header");

    w.start("company");
    w.leaf("companyIdent", fitted_id(doc.company_ident));
    w.text("companyName", doc.company_name, 999);
    w.leaf("taxRegistrationCountry", company_country_);
    w.text("taxRegIdent", doc.tax_reg_ident, 30);
    w.address("streetAddress", doc.company_address);

    w.start("customersSuppliers");
    for (const auto& r : doc.customers_suppliers) {
        w.start("customerSupplier");
        w.leaf("custSupID", fitted_id(r.id));
        w.text("custSupName", r.name, 50);
        // Contact, telephone and tax id are written even when absent, as empty elements. Fax,
        // mail, website and commerce number are left out in that case.
        w.text("contact", r.contact.value_or(""), 50);
        w.text("telephone", r.telephone.value_or(""), 30);
        w.opt_text("fax", r.fax, 30);
        w.opt_text("eMail", r.email, std::string::npos);
        w.opt_text("website", r.website, std::string::npos);
        w.opt_text("commerceNr", r.commerce_nr, 999);
        if (auto country = exports::iso_country_code(r.tax_registration_country)) {
            w.leaf("taxRegistrationCountry", *country);
        }
        w.text("taxRegIdent", r.tax_ident.value_or(""), 30);
        w.address("streetAddress", r.street_address);
        if (r.postal_address) w.address("postalAddress", *r.postal_address);
        for (const auto& b : r.bank_accounts) {
            w.start("bankAccount");
            w.leaf("bankAccNr", fitted_id(b.account_nr));
            // A bank account without a bank id still gets this element, with no text in it.
            w.leaf("bankIdCd", fitted_id(b.bank_id.value_or("")));
            w.end("bankAccount");
        }
        w.end("customerSupplier");
    }
    w.end("customersSuppliers");

    // The schema wants at least one account in a general ledger: without a chart the block
    // is left out.
    if (!doc.accounts.empty()) {
        w.start("generalLedger");
        for (const auto& a : doc.accounts) {
            w.start("ledgerAccount");
            w.leaf("accID", fitted_id(a.id));
            w.text("accDesc", a.description, 999);
            w.leaf("accTp", account_code(a.account_type));
            w.end("ledgerAccount");
        }
        w.end("generalLedger");
    }

    // Unlike the general ledger, this block is written even when it has no entries.
    w.start("vatCodes");
    for (const auto& v : doc.vat_codes) {
        w.start("vatCode");
        w.leaf("vatID", fitted_id(v.id));
        w.text("vatDesc", v.description, 999);
        if (auto id = chart_account(v.to_pay_account_id)) w.leaf("vatToPayAccID", *id);
        if (auto id = chart_account(v.to_claim_account_id)) w.leaf("vatToClaimAccID", *id);
        w.end("vatCode");
    }
    w.end("vatCodes");

    // Every transaction's period is in the block: a period the transactions use but the
    // document does not list is added, spanning the dates of its transactions.
    w.start("periods");
    // Listed and added periods share one form. The number goes through to_string because appending
    // a uint8_t directly would add a character.
    const auto write_period = [&](std::uint8_t number, std::string_view description, const Date& from, const Date& to) {
        w.start("period");
        w.leaf("periodNumber", std::to_string(number));
        w.text("periodDesc", description, 50);
        w.leaf("startDatePeriod", format_xaf_date(from));
        w.leaf("endDatePeriod", format_xaf_date(to));
        w.end("period");
    };
    for (const auto& p : doc.periods) write_period(p.period_number, p.description, p.start_date, p.end_date);
    // No number can appear twice through this loop, since count_transaction records only periods
    // missing from the document's list.
    for (const auto& [number, span] : missing_periods_) {
        write_period(number, "Periode " + std::to_string(number), span.first, span.second);
    }
    w.end("periods");

    if (doc.opening_balance) write_opening(*doc.opening_balance);

    // Stays open for the journals; finish closes it.
    w.start("transactions");
    w.leaf("linesCount", std::to_string(lines_count_));
    w.leaf("totalDebit", total_debit_.to_string());
    w.leaf("totalCredit", total_credit_.to_string());
}

// Relies on plan_opening having run on the same balance: the totals, the groups and the line
// numbers all come from there.
void XafStreamWriter::write_opening(const XafExportOpening& opening) {
    XafWriter w(out_, indent_);
    // The side is given by D or C and the amount keeps its own sign, so a negative debit stays a
    // negative amount marked D.
    const auto amount = [&](const Decimal& a, DebitCredit side) {
        w.leaf("amnt", two_places(a).to_string());
        w.leaf("amntTp", side == DebitCredit::Debit ? "D" : "C");
    };
    w.start("openingBalance");
    w.leaf("opBalDate", format_xaf_date(opening.date));
    w.text("opBalDesc", opening.description, 999);
    w.leaf("linesCount", std::to_string(opening.lines.size()));
    w.leaf("totalDebit", opening_debit_.to_string());
    w.leaf("totalCredit", opening_credit_.to_string());
    for (std::size_t i = 0; i < opening.lines.size(); ++i) {
        const XafOpeningLine& ob = opening.lines[i];
        w.start("obLine");
        // Numbering from 1 must agree with the parent numbers stored by plan_opening.
        w.leaf("nr", std::to_string(i + 1));
        w.leaf("accID", fitted_id(ob.account_id));
        amount(ob.amount, ob.debit_credit);
        w.end("obLine");
    }
    // Without any sub-ledger lines the enclosing block is left out, not written empty.
    if (!opening_subledgers_.empty()) {
        w.start("obSubledgers");
        // The numbering runs on across the groups: after a first group of two lines, the second
        // begins at 3.
        std::size_t nr = 0;
        for (const OpeningSubledger& group : opening_subledgers_) {
            w.start("obSubledger");
            w.leaf("sbType", group.type);
            w.leaf("linesCount", std::to_string(group.lines.size()));
            w.leaf("totalDebit", group.debit.to_string());
            w.leaf("totalCredit", group.credit.to_string());
            for (const auto& [ob_nr, sub] : group.lines) {
                w.start("obSbLine");
                w.leaf("nr", std::to_string(++nr));
                w.leaf("obLineNr", std::to_string(ob_nr));
                w.text("desc", sub->description, std::string::npos);
                amount(sub->amount, sub->debit_credit);
                w.opt_text("docRef", sub->doc_ref, 999);
                // A relation the file does not list cannot be named.
                if (sub->relation_id && relation_ids_.contains(fitted_id(*sub->relation_id))) {
                    w.leaf("custSupID", fitted_id(*sub->relation_id));
                }
                w.opt_text("invRef", sub->invoice_ref, 999);
                w.end("obSbLine");
            }
            w.end("obSubledger");
        }
        w.end("obSubledgers");
    }
    w.end("openingBalance");
}

// Leaves the journal element open for its transactions until end_journal.
void XafStreamWriter::start_journal(const XafExportJournal& j) {
    XafWriter w(out_, indent_);
    w.start("journal");
    w.leaf("jrnID", fitted_id(j.id));
    w.text("desc", j.description, std::string::npos);
    w.leaf("jrnTp", journal_code(j.journal_type));
}

// Takes a transaction that count_transaction has accepted. One that was not counted would be
// missing from the totals already written in the head.
void XafStreamWriter::write_transaction(const XafExportTransaction& t) {
    XafWriter w(out_, indent_);
    w.start("transaction");
    // A transaction's own number wins; otherwise its id is used, padded by transaction_nr.
    w.leaf("nr", t.nr ? fitted_id(*t.nr) : transaction_nr(t.id));
    w.text("desc", t.description, std::string::npos);
    w.leaf("periodNumber", std::to_string(t.period_number));
    w.leaf("trDt", format_xaf_date(t.date));
    for (const auto& l : t.lines) {
        w.start("trLine");
        w.leaf("nr", std::to_string(l.line_nr));
        w.leaf("accID", fitted_id(l.account_id));
        // The document reference is written even when absent, as an empty element, whereas the
        // invoice reference below is left out.
        w.text("docRef", l.doc_ref.value_or(""), 999);
        w.leaf("effDate", format_xaf_date(l.effective_date));
        w.text("desc", l.description, std::string::npos);
        // Must round exactly as count_transaction does, or the lines would no longer add up to the
        // totals.
        w.leaf("amnt", two_places(l.amount).to_string());
        w.leaf("amntTp", l.debit_credit == DebitCredit::Debit ? "D" : "C");
        // A relation the file does not list cannot be named.
        if (l.relation_id && relation_ids_.contains(fitted_id(*l.relation_id))) {
            w.leaf("custSupID", fitted_id(*l.relation_id));
        }
        w.opt_text("invRef", l.invoice_ref, 999);
        if (l.currency) {
            w.start("currency");
            w.leaf("curCode", *exports::iso_currency_code(l.currency->code));
            // No value is lost here, since more than two significant decimals were refused
            // earlier; 12.500 just becomes 12.50.
            w.leaf("curAmnt", two_places(l.currency->amount).to_string());
            w.end("currency");
        }
        w.end("trLine");
    }
    w.end("transaction");
}

// A temporary writer is enough, because the depth is kept in indent_.
void XafStreamWriter::end_journal() { XafWriter(out_, indent_).end("journal"); }

// Closes the two containers write_head left open, inner one first, so each journal must have been
// ended before.
void XafStreamWriter::finish() {
    XafWriter w(out_, indent_);
    w.end("transactions");
    w.end("company");
    out_ += "\n</auditfile>";
}

// Goes over the document twice, first counting and checking, then writing. Nothing reaches the
// output before write_head, so a refused document leaves the string as it was.
Result<void> write_xaf_document(std::string& out, const XafExportData& doc) {
    auto writer = XafStreamWriter::open(out, doc);
    if (!writer) return fail(writer.error());
    XafStreamWriter& w = **writer;
    // All journal ids are checked before any transaction, and every step that can fail lies above
    // write_head.
    for (const auto& j : doc.journals) {
        if (auto counted = w.count_journal(j.id); !counted) return counted;
    }
    for (const auto& j : doc.journals) {
        for (const auto& t : j.transactions) {
            if (auto counted = w.count_transaction(t); !counted) return counted;
        }
    }
    w.write_head();
    // The second pass walks the same journals and transactions as the first, which keeps the
    // totals in the head true.
    for (const auto& j : doc.journals) {
        w.start_journal(j);
        for (const auto& t : j.transactions) w.write_transaction(t);
        w.end_journal();
    }
    w.finish();
    return {};
}

}  // namespace vorandel::audit
