// XAF 3.2 reader: namespace check, then the document is read into plain records (every
// reading fault first), then the records are checked and converted.
#include <charconv>

#include "audit/balance.hpp"
#include "audit/record_reader.hpp"
#include "vorandel/import_export/audit/audit_file.hpp"
#include "vorandel/import_export/audit/xaf_writer.hpp"
#include "vorandel/import_export/bank/readers.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::audit {

namespace {

using namespace xml;
using Opt = std::optional<std::string>;

struct RAddress {
    Opt streetname, city, postalCode, country;
};
struct RBank {
    std::string bankAccNr;
    Opt bankIdCd;
};
struct RCustSup {
    std::string custSupID, custSupName;
    Opt contact, telephone, fax, eMail, website, commerceNr, taxRegistrationCountry, taxRegIdent;
    std::optional<RAddress> streetAddress, postalAddress;
    std::vector<RBank> bankAccount;
};
struct RAccount {
    std::string accID, accDesc, accTp;
};
struct RVat {
    std::string vatID, vatDesc;
    Opt vatToPayAccID, vatToClaimAccID;
};
struct RPeriod {
    std::uint8_t periodNumber = 0;
    std::string periodDesc, startDatePeriod, endDatePeriod;
};
struct RLine {
    std::int64_t nr = 0;
    std::string accID;
    Opt docRef;
    std::string effDate, desc, amnt, amntTp;
    Opt custSupID, invRef;
};
struct RTransaction {
    std::string nr, desc;
    std::uint8_t periodNumber = 0;
    std::string trDt;
    std::vector<RLine> trLine;
};
struct RJournal {
    std::string jrnID, desc, jrnTp;
    std::vector<RTransaction> transaction;
};
struct RDoc {
    XafHeader header;
    std::string companyIdent, companyName, taxRegistrationCountry, taxRegIdent;
    std::vector<RCustSup> relations;
    std::vector<RAccount> accounts;
    std::vector<RVat> vats;
    std::vector<RPeriod> periods;
    std::int64_t linesCount = 0;
    std::string totalDebit, totalCredit;
    std::vector<RJournal> journals;
};

template <class T>
using E = std::expected<T, Err>;

#define XAF_TRY(var, expr)    \
    auto var = (expr);        \
    if (!var) return std::unexpected(std::move(var.error()))

constexpr const char* kU8 = "u8";
constexpr const char* kI32 = "i32";
constexpr const char* kI64 = "i64";

E<RAddress> read_address(const Document& d, const Node& n) {
    XAF_TRY(k, collect(d, n,
                       {{"streetname", Kind::Optional}, {"city", Kind::Optional}, {"postalCode", Kind::Optional},
                        {"country", Kind::Optional}}));
    RAddress a;
    XAF_TRY(s, opt_text(*k, "streetname"));
    XAF_TRY(c, opt_text(*k, "city"));
    XAF_TRY(p, opt_text(*k, "postalCode"));
    XAF_TRY(co, opt_text(*k, "country"));
    a.streetname = *s;
    a.city = *c;
    a.postalCode = *p;
    a.country = *co;
    return a;
}

E<std::optional<RAddress>> opt_address(const Document& d, const Kids& k, std::string_view name) {
    const Node* n = k.one(name);
    if (n == nullptr || n->nil()) return std::optional<RAddress>{};
    XAF_TRY(a, read_address(d, *n));
    return std::optional<RAddress>{*a};
}

E<RCustSup> read_custsup(const Document& d, const Node& n) {
    XAF_TRY(k, collect(d, n,
                       {{"custSupID", Kind::Required},
                        {"custSupName", Kind::Required},
                        {"contact", Kind::Optional},
                        {"telephone", Kind::Optional},
                        {"fax", Kind::Optional},
                        {"eMail", Kind::Optional},
                        {"website", Kind::Optional},
                        {"commerceNr", Kind::Optional},
                        {"taxRegistrationCountry", Kind::Optional},
                        {"taxRegIdent", Kind::Optional},
                        {"streetAddress", Kind::Optional},
                        {"postalAddress", Kind::Optional},
                        {"bankAccount", Kind::List}},
                       "struct XafBankAccount"));
    RCustSup r;
    XAF_TRY(id, req_text(*k, "custSupID"));
    XAF_TRY(name, req_text(*k, "custSupName"));
    r.custSupID = *id;
    r.custSupName = *name;
    const std::pair<const char*, Opt*> opts[] = {{"contact", &r.contact},
                                                 {"telephone", &r.telephone},
                                                 {"fax", &r.fax},
                                                 {"eMail", &r.eMail},
                                                 {"website", &r.website},
                                                 {"commerceNr", &r.commerceNr},
                                                 {"taxRegistrationCountry", &r.taxRegistrationCountry},
                                                 {"taxRegIdent", &r.taxRegIdent}};
    for (const auto& [field, slot] : opts) {
        XAF_TRY(v, opt_text(*k, field));
        *slot = *v;
    }
    XAF_TRY(sa, opt_address(d, *k, "streetAddress"));
    XAF_TRY(pa, opt_address(d, *k, "postalAddress"));
    r.streetAddress = *sa;
    r.postalAddress = *pa;
    for (const Node* b : k->list("bankAccount")) {
        XAF_TRY(bk, collect(d, *b, {{"bankAccNr", Kind::Required}, {"bankIdCd", Kind::Optional}}));
        XAF_TRY(nr, req_text(*bk, "bankAccNr"));
        XAF_TRY(bid, opt_text(*bk, "bankIdCd"));
        r.bankAccount.push_back({*nr, *bid});
    }
    return r;
}

E<RLine> read_line(const Document& d, const Node& n) {
    XAF_TRY(k, collect(d, n,
                       {{"nr", Kind::Required},
                        {"accID", Kind::Required},
                        {"docRef", Kind::Optional},
                        {"effDate", Kind::Required},
                        {"desc", Kind::Optional},
                        {"amnt", Kind::Required},
                        {"amntTp", Kind::Required},
                        {"custSupID", Kind::Optional},
                        {"invRef", Kind::Optional}}));
    RLine l;
    XAF_TRY(nr, int_field(*k, "nr", INT64_MIN, INT64_MAX, true, kI64));
    l.nr = *nr;
    XAF_TRY(acc, req_text(*k, "accID"));
    XAF_TRY(doc, opt_text(*k, "docRef"));
    XAF_TRY(eff, req_text(*k, "effDate"));
    XAF_TRY(desc, def_text(*k, "desc"));
    XAF_TRY(amnt, req_text(*k, "amnt"));
    XAF_TRY(tp, req_text(*k, "amntTp"));
    XAF_TRY(cs, opt_text(*k, "custSupID"));
    XAF_TRY(inv, opt_text(*k, "invRef"));
    l.accID = *acc;
    l.docRef = *doc;
    l.effDate = *eff;
    l.desc = *desc;
    l.amnt = *amnt;
    l.amntTp = *tp;
    l.custSupID = *cs;
    l.invRef = *inv;
    return l;
}

E<RTransaction> read_transaction(const Document& d, const Node& n) {
    XAF_TRY(k, collect(d, n,
                       {{"nr", Kind::Required},
                        {"desc", Kind::Optional},
                        {"periodNumber", Kind::Required},
                        {"trDt", Kind::Required},
                        {"trLine", Kind::List}},
                       "struct XafTransactionLine"));
    RTransaction t;
    XAF_TRY(nr, req_text(*k, "nr"));
    XAF_TRY(desc, def_text(*k, "desc"));
    XAF_TRY(pn, int_field(*k, "periodNumber", 0, 255, false, kU8));
    XAF_TRY(dt, req_text(*k, "trDt"));
    t.nr = *nr;
    t.desc = *desc;
    t.periodNumber = static_cast<std::uint8_t>(*pn);
    t.trDt = *dt;
    for (const Node* l : k->list("trLine")) {
        XAF_TRY(line, read_line(d, *l));
        t.trLine.push_back(std::move(*line));
    }
    return t;
}

E<RJournal> read_journal(const Document& d, const Node& n) {
    XAF_TRY(k, collect(d, n,
                       {{"jrnID", Kind::Required},
                        {"desc", Kind::Optional},
                        {"jrnTp", Kind::Required},
                        {"transaction", Kind::List}},
                       "struct XafTransaction"));
    RJournal j;
    XAF_TRY(id, req_text(*k, "jrnID"));
    XAF_TRY(desc, def_text(*k, "desc"));
    XAF_TRY(tp, req_text(*k, "jrnTp"));
    j.jrnID = *id;
    j.desc = *desc;
    j.jrnTp = *tp;
    for (const Node* t : k->list("transaction")) {
        XAF_TRY(tr, read_transaction(d, *t));
        j.transaction.push_back(std::move(*tr));
    }
    return j;
}

E<XafHeader> read_header(const Document& d, const Node& n) {
    XAF_TRY(k, collect(d, n,
                       {{"fiscalYear", Kind::Required},
                        {"startDate", Kind::Required},
                        {"endDate", Kind::Required},
                        {"curCode", Kind::Required},
                        {"dateCreated", Kind::Required},
                        {"softwareDesc", Kind::Required},
                        {"softwareVersion", Kind::Required}}));
    XafHeader h;
    XAF_TRY(fy, int_field(*k, "fiscalYear", INT32_MIN, INT32_MAX, true, kI32));
    h.fiscalYear = static_cast<std::int32_t>(*fy);
    const std::pair<const char*, std::string*> texts[] = {{"startDate", &h.startDate},
                                                          {"endDate", &h.endDate},
                                                          {"curCode", &h.curCode},
                                                          {"dateCreated", &h.dateCreated},
                                                          {"softwareDesc", &h.softwareDesc},
                                                          {"softwareVersion", &h.softwareVersion}};
    for (const auto& [field, slot] : texts) {
        XAF_TRY(v, req_text(*k, field));
        *slot = *v;
    }
    return h;
}

E<RDoc> read_document(const Document& d) {
    RDoc doc;
    XAF_TRY(root, collect(d, d.root(), {{"header", Kind::Required}, {"company", Kind::Required}}));
    XAF_TRY(header, read_header(d, *root->one("header")));
    doc.header = *header;
    XAF_TRY(c, collect(d, *root->one("company"),
                       {{"companyIdent", Kind::Required},
                        {"companyName", Kind::Required},
                        {"taxRegistrationCountry", Kind::Required},
                        {"taxRegIdent", Kind::Required},
                        {"streetAddress", Kind::Required},
                        {"customersSuppliers", Kind::Required},
                        {"generalLedger", Kind::Required},
                        {"vatCodes", Kind::Required},
                        {"periods", Kind::Required},
                        {"transactions", Kind::Required}}));
    const std::pair<const char*, std::string*> texts[] = {{"companyIdent", &doc.companyIdent},
                                                          {"companyName", &doc.companyName},
                                                          {"taxRegistrationCountry", &doc.taxRegistrationCountry},
                                                          {"taxRegIdent", &doc.taxRegIdent}};
    for (const auto& [field, slot] : texts) {
        XAF_TRY(v, req_text(*c, field));
        *slot = *v;
    }
    XAF_TRY(addr, read_address(d, *c->one("streetAddress")));

    XAF_TRY(cs, collect(d, *c->one("customersSuppliers"), {{"customerSupplier", Kind::List}},
                        "struct XafCustomerSupplier"));
    for (const Node* n : cs->list("customerSupplier")) {
        XAF_TRY(r, read_custsup(d, *n));
        doc.relations.push_back(std::move(*r));
    }
    XAF_TRY(gl, collect(d, *c->one("generalLedger"), {{"ledgerAccount", Kind::List}}, "struct XafLedgerAccount"));
    for (const Node* n : gl->list("ledgerAccount")) {
        XAF_TRY(k, collect(d, *n, {{"accID", Kind::Required}, {"accDesc", Kind::Required}, {"accTp", Kind::Required}}));
        XAF_TRY(id, req_text(*k, "accID"));
        XAF_TRY(desc, req_text(*k, "accDesc"));
        XAF_TRY(tp, req_text(*k, "accTp"));
        doc.accounts.push_back({*id, *desc, *tp});
    }
    XAF_TRY(vc, collect(d, *c->one("vatCodes"), {{"vatCode", Kind::List}}, "struct XafVatCode"));
    for (const Node* n : vc->list("vatCode")) {
        XAF_TRY(k, collect(d, *n,
                           {{"vatID", Kind::Required},
                            {"vatDesc", Kind::Required},
                            {"vatToPayAccID", Kind::Optional},
                            {"vatToClaimAccID", Kind::Optional}}));
        XAF_TRY(id, req_text(*k, "vatID"));
        XAF_TRY(desc, req_text(*k, "vatDesc"));
        XAF_TRY(pay, opt_text(*k, "vatToPayAccID"));
        XAF_TRY(claim, opt_text(*k, "vatToClaimAccID"));
        doc.vats.push_back({*id, *desc, *pay, *claim});
    }
    XAF_TRY(ps, collect(d, *c->one("periods"), {{"period", Kind::List}}, "struct XafPeriod"));
    for (const Node* n : ps->list("period")) {
        XAF_TRY(k, collect(d, *n,
                           {{"periodNumber", Kind::Required},
                            {"periodDesc", Kind::Required},
                            {"startDatePeriod", Kind::Required},
                            {"endDatePeriod", Kind::Required}}));
        XAF_TRY(pn, int_field(*k, "periodNumber", 0, 255, false, kU8));
        XAF_TRY(desc, req_text(*k, "periodDesc"));
        XAF_TRY(sd, req_text(*k, "startDatePeriod"));
        XAF_TRY(ed, req_text(*k, "endDatePeriod"));
        doc.periods.push_back({static_cast<std::uint8_t>(*pn), *desc, *sd, *ed});
    }
    XAF_TRY(tr, collect(d, *c->one("transactions"),
                        {{"linesCount", Kind::Required},
                         {"totalDebit", Kind::Required},
                         {"totalCredit", Kind::Required},
                         {"journal", Kind::List}},
                        "struct XafJournal"));
    XAF_TRY(lc, int_field(*tr, "linesCount", INT64_MIN, INT64_MAX, true, kI64));
    doc.linesCount = *lc;
    XAF_TRY(td, req_text(*tr, "totalDebit"));
    XAF_TRY(tc, req_text(*tr, "totalCredit"));
    doc.totalDebit = *td;
    doc.totalCredit = *tc;
    for (const Node* n : tr->list("journal")) {
        XAF_TRY(j, read_journal(d, *n));
        doc.journals.push_back(std::move(*j));
    }
    return doc;
}

// ---- conversion ----

std::string trimmed(std::string_view s) { return std::string(trim_unicode_space(s)); }
Opt trimmed_opt(const Opt& s) {
    if (!s) return std::nullopt;
    auto t = trimmed(*s);
    if (t.empty()) return std::nullopt;
    return t;
}

Address convert_address(const std::optional<RAddress>& a) {
    Address out;
    if (!a) return out;
    out.street = trimmed(a->streetname.value_or(""));
    out.city = trimmed(a->city.value_or(""));
    out.postal_code = trimmed(a->postalCode.value_or(""));
    out.country = trimmed(a->country.value_or(""));
    return out;
}

ImportedRelation convert_relation(const RCustSup& r) {
    ImportedRelation out;
    out.id = trimmed(r.custSupID);
    out.name = trimmed(r.custSupName);
    out.contact = trimmed_opt(r.contact);
    out.telephone = trimmed_opt(r.telephone);
    out.fax = trimmed_opt(r.fax);
    out.email = trimmed_opt(r.eMail);
    out.website = trimmed_opt(r.website);
    out.commerce_nr = trimmed_opt(r.commerceNr);
    out.tax_registration_country = trimmed_opt(r.taxRegistrationCountry);
    out.tax_ident = trimmed_opt(r.taxRegIdent);
    out.street_address = convert_address(r.streetAddress);
    if (r.postalAddress) out.postal_address = convert_address(r.postalAddress);
    for (const auto& b : r.bankAccount) out.bank_accounts.push_back({trimmed(b.bankAccNr), trimmed_opt(b.bankIdCd)});
    return out;
}

Result<Date> convert_date(const std::string& raw) {
    auto d = bank::parse_date_pattern(trimmed(raw), "%Y-%m-%d");
    if (!d) return fail(CoreError::import("Invalid date '" + raw + "': " + d.error()));
    return *d;
}

Result<std::int64_t> convert_nr(const std::string& raw) {
    const std::string t = trimmed(raw);
    const auto bad = [&](const char* why) { return fail(CoreError::import("Invalid transaction nr '" + raw + "': " + why)); };
    if (t.empty()) return bad("cannot parse integer from empty string");
    std::string_view s = t;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
        if (s.empty()) return bad("invalid digit found in string");
    }
    for (char ch : s) {
        if (ch < '0' || ch > '9') return bad("invalid digit found in string");
    }
    std::int64_t v = 0;
    const std::string signed_text = (negative ? "-" : "") + std::string(s);
    const auto [ptr, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
    if (ec == std::errc::result_out_of_range) {
        return bad(negative ? "number too small to fit in target type" : "number too large to fit in target type");
    }
    (void)ptr;
    return v;
}

// `where` names the line's transaction in messages.
Result<ImportedTransactionLine> convert_line(const RLine& l, const std::string& where) {
    ImportedTransactionLine out;
    auto amount = Decimal::parse_exact(trimmed(l.amnt));
    if (!amount) return fail(CoreError::import("Invalid amount '" + l.amnt + "': " + amount.error().message));
    // The side is given by amntTp alone; a signed amount would turn it around unseen.
    if (amount->is_negative()) {
        return fail(CoreError::import("Negative amount '" + l.amnt + "' on line " + std::to_string(l.nr) + " of " +
                                      where + ": the side is given by amntTp"));
    }
    out.amount = *amount;
    if (l.amntTp == "D") {
        out.debit_credit = DebitCredit::Debit;
    } else if (l.amntTp == "C") {
        out.debit_credit = DebitCredit::Credit;
    } else {
        return fail(CoreError::import("Unknown amount type '" + l.amntTp + "' on line " + std::to_string(l.nr)));
    }
    auto eff = convert_date(l.effDate);
    if (!eff) return fail(eff.error());
    out.effective_date = *eff;
    out.line_nr = l.nr;
    out.account_id = trimmed(l.accID);
    out.description = trimmed(l.desc);
    out.doc_ref = trimmed_opt(l.docRef);
    out.relation_id = trimmed_opt(l.custSupID);
    out.invoice_ref = trimmed_opt(l.invRef);
    return out;
}

std::optional<JournalType> journal_type_code(std::string_view c) {
    if (c == "O") return JournalType::Opening;
    if (c == "P") return JournalType::Purchase;
    if (c == "S") return JournalType::Sales;
    if (c == "B") return JournalType::Bank;
    if (c == "C") return JournalType::Cash;
    if (c == "M") return JournalType::Memorial;
    return std::nullopt;
}

Result<ParsedAuditFile> convert(RDoc&& d) {
    ParsedAuditFile out;
    LineSums sums;
    out.header = d.header;
    out.company_ident = d.companyIdent;
    out.company_name = d.companyName;
    out.tax_registration_country = d.taxRegistrationCountry;
    out.tax_reg_ident = d.taxRegIdent;
    out.lines_count = d.linesCount;
    for (const auto& r : d.relations) out.relations.push_back(convert_relation(r));
    for (const auto& a : d.accounts) {
        // Codes are compared as read (the reader already removed XML white space).
        ImportedAccount acc;
        if (a.accTp == "B") {
            acc.account_type = AccountType::Balance;
        } else if (a.accTp == "P") {
            acc.account_type = AccountType::ProfitLoss;
        } else {
            return fail(CoreError::import("Unknown account type '" + a.accTp + "' for account " + a.accID));
        }
        acc.id = trimmed(a.accID);
        acc.description = trimmed(a.accDesc);
        out.accounts.push_back(std::move(acc));
    }
    for (const auto& v : d.vats) {
        out.vat_codes.push_back({trimmed(v.vatID), trimmed(v.vatDesc), trimmed_opt(v.vatToPayAccID),
                                 trimmed_opt(v.vatToClaimAccID)});
    }
    for (const auto& p : d.periods) {
        auto sd = convert_date(p.startDatePeriod);
        if (!sd) return fail(sd.error());
        auto ed = convert_date(p.endDatePeriod);
        if (!ed) return fail(ed.error());
        out.periods.push_back({p.periodNumber, p.periodDesc, *sd, *ed});
    }
    for (const auto& j : d.journals) {
        const auto type = journal_type_code(j.jrnTp);
        if (!type) return fail(CoreError::import("Unknown journal type '" + j.jrnTp + "' for journal " + j.jrnID));
        ImportedJournal journal{trimmed(j.jrnID), trimmed(j.desc), *type};
        for (const auto& t : j.transaction) {
            ImportedTransaction tr;
            auto id = convert_nr(t.nr);
            if (!id) return fail(id.error());
            auto date = convert_date(t.trDt);
            if (!date) return fail(date.error());
            tr.id = *id;
            tr.date = *date;
            const std::string where = "transaction " + trimmed(t.nr) + " in journal " + journal.id;
            for (const auto& l : t.trLine) {
                auto line = convert_line(l, where);
                if (!line) return fail(line.error());
                tr.lines.push_back(std::move(*line));
            }
            if (auto balanced = add_transaction(sums, tr, where); !balanced) return fail(balanced.error());
            tr.journal_id = journal.id;
            tr.description = trimmed(t.desc);
            tr.period_number = t.periodNumber;
            out.transactions.push_back(std::move(tr));
        }
        out.journals.push_back(std::move(journal));
    }
    auto td = Decimal::parse_exact(d.totalDebit);
    if (!td) return fail(CoreError::import("Invalid totalDebit: " + td.error().message));
    auto tc = Decimal::parse_exact(d.totalCredit);
    if (!tc) return fail(CoreError::import("Invalid totalCredit: " + tc.error().message));
    out.total_debit = *td;
    out.total_credit = *tc;
    if (auto matches = check_declared_totals(sums, *td, *tc); !matches) return fail(matches.error());
    if (d.linesCount != sums.lines) {
        return fail(CoreError::import("linesCount " + std::to_string(d.linesCount) + " does not match the " +
                                      std::to_string(sums.lines) + " transaction lines of the file"));
    }
    return out;
}

}  // namespace

Result<ParsedAuditFile> parse_xaf_file(std::string_view bytes) {
    if (bytes.size() > xml::kMaxDocumentBytes) {
        return fail(CoreError::import("Failed to read XAF file: " + xml::too_large_message(bytes.size())));
    }
    if (!is_valid_utf8(bytes)) {
        return fail(CoreError::import("Failed to read XAF file: stream did not contain valid UTF-8"));
    }
    const std::string decl = "xmlns=\"" + std::string(kXafNamespace) + "\"";
    if (bytes.find(decl) == std::string_view::npos) {
        return fail(CoreError::import("Not a valid XAF 3.2 file: missing namespace declaration '" +
                                      std::string(kXafNamespace) + "'"));
    }
    // The default namespace declaration is cut out so that element names read plain.
    std::string text;
    text.reserve(bytes.size());
    const std::string spaced = " " + decl;
    std::size_t pos = 0;
    while (true) {
        const auto hit = bytes.find(spaced, pos);
        if (hit == std::string_view::npos) break;
        text.append(bytes.substr(pos, hit - pos));
        pos = hit + spaced.size();
    }
    text.append(bytes.substr(pos));

    auto tree = xml::parse(text);
    if (!tree) return fail(CoreError::import("XAF parse error: " + tree.error()));
    auto doc = read_document(*tree);
    if (!doc) return fail(CoreError::import("XAF parse error: " + doc.error()));
    return convert(std::move(*doc));
}

Result<ParsedAuditFile> parse_audit_file(std::string_view bytes) {
    const auto head = to_valid_utf8(bytes.substr(0, std::min<std::size_t>(bytes.size(), 2048)));
    if (is_clair_file(head)) return parse_clair_file(bytes);
    return parse_xaf_file(bytes);
}

bool is_clair_file(std::string_view head_text) {
    return head_text.find("<auditfileVersion>CLAIR") != std::string_view::npos ||
           head_text.find("CLAIR2.") != std::string_view::npos;
}

}  // namespace vorandel::audit
