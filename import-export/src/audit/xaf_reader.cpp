// XAF 3.2 reader: namespace check, then the document is read into plain records (every
// reading fault first), then the records are checked and converted.
#include <algorithm>
#include <map>

#include "audit/balance.hpp"
#include "audit/conversion.hpp"
#include "audit/record_reader.hpp"
#include "vorandel/import_export/audit/audit_file.hpp"
#include "vorandel/import_export/audit/xaf_writer.hpp"
#include "vorandel/import_export/bank/readers.hpp"
#include "vorandel/import_export/exports/iso_codes.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::audit {

namespace {

using namespace xml;
using Opt = std::optional<std::string>;

// The R records own their text, so nothing in them points into the XML tree once reading is over.
// Amounts, dates and codes stay as written until convert. An Opt field tells a missing or nil
// element (nullopt) from an empty one (""), while a plain string filled by def_text is "" in both
// the missing and the empty case.
struct RAddress {
    Opt streetname, number, numberExtension, city, postalCode, country;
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
    // int_field reads this with the limits 0 to 255, so the later cast to eight bits loses
    // nothing.
    std::uint8_t periodNumber = 0;
    std::string periodDesc, startDatePeriod, endDatePeriod;
};
struct RVatLine {
    std::string vatID, vatPerc;
};
struct RCurrency {
    Opt curCode, curAmnt;
};
// nr is kept as text because it need not be a whole number; convert_line falls back to the line's
// position when it is not.
struct RLine {
    std::string nr;
    std::string accID;
    Opt docRef;
    std::string effDate, desc, amnt, amntTp;
    Opt custSupID, invRef;
    std::vector<RVatLine> vat;
    std::optional<RCurrency> currency;
};
struct RObLine {
    std::string nr, accID, amnt, amntTp;
};
// obLineNr is matched against RObLine::nr as trimmed text and not by value, so "01" does not find
// an obLine numbered "1".
struct RObSbLine {
    std::string nr, obLineNr;
    Opt desc;
    std::string amnt, amntTp;
    Opt docRef, custSupID, invRef;
    std::optional<RCurrency> currency;
};
struct RObSubledger {
    std::string sbType;
    std::int64_t linesCount = 0;
    std::string totalDebit, totalCredit;
    std::vector<RObSbLine> obSbLine;
};
// linesCount and the two totals are the figures the file declares. They are compared with the
// lines in check_block_totals and are not used to decide how much to read.
struct ROpening {
    std::string opBalDate, opBalDesc;
    std::int64_t linesCount = 0;
    std::string totalDebit, totalCredit;
    std::vector<RObLine> obLine;
    std::vector<RObSubledger> obSubledger;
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
    std::optional<ROpening> opening;
    // The zero matters: read_document returns without setting this field when there is no
    // transactions section, and convert still compares it with the counted lines.
    std::int64_t linesCount = 0;
    std::string totalDebit, totalCredit;
    std::vector<RJournal> journals;
};

template <class T>
using E = std::expected<T, Err>;

// Leaves `var` in the surrounding scope as the expected itself, so the value is reached with
// `*var`. It expands to more than one statement, so it cannot be the body of an unbraced if or
// for, and a name can be used once per scope. The enclosing function must return an expected whose
// error is built from Err.
#define XAF_TRY(var, expr)    \
    auto var = (expr);        \
    if (!var) return std::unexpected(std::move(var.error()))

// These names go into the message of int_field and limit nothing; the range is passed beside them,
// and the two must be kept in step by hand.
constexpr const char* kU8 = "u8";
constexpr const char* kI32 = "i32";
constexpr const char* kI64 = "i64";

// An address element without known children gives a record with all fields absent, which is not
// the same as having no address; that second case is decided in opt_address. A part given twice is
// still a duplicate fault from collect.
E<RAddress> read_address(const Document& d, const Node& n) {
    XAF_TRY(k, collect(d, n,
                       {{"streetname", Kind::Optional},
                        {"number", Kind::Optional},
                        {"numberExtension", Kind::Optional},
                        {"city", Kind::Optional},
                        {"postalCode", Kind::Optional},
                        {"country", Kind::Optional}}));
    RAddress a;
    XAF_TRY(s, opt_text(*k, "streetname"));
    XAF_TRY(nr, opt_text(*k, "number"));
    XAF_TRY(ext, opt_text(*k, "numberExtension"));
    a.number = *nr;
    a.numberExtension = *ext;
    XAF_TRY(c, opt_text(*k, "city"));
    XAF_TRY(p, opt_text(*k, "postalCode"));
    XAF_TRY(co, opt_text(*k, "country"));
    a.streetname = *s;
    a.city = *c;
    a.postalCode = *p;
    a.country = *co;
    return a;
}

// An address may be given more than once; the first one is the address.
E<std::optional<RAddress>> opt_address(const Document& d, const Kids& k, std::string_view name) {
    // The callers collect this field as a List, which is why a second address is no fault as long
    // as the elements stand together. A nil first element means no address, even if a filled one
    // follows, and the content of later ones is not read.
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
                        {"streetAddress", Kind::List},
                        {"postalAddress", Kind::List},
                        {"bankAccount", Kind::List}},
                       "struct XafBankAccount"));
    RCustSup r;
    XAF_TRY(id, req_text(*k, "custSupID"));
    XAF_TRY(name, def_text(*k, "custSupName"));
    r.custSupID = *id;
    r.custSupName = *name;
    // Each name here must also stand in the collect list above. opt_text treats a name that was
    // not collected as a missing element, so a misspelled one would come out as nullopt without a
    // fault. The pointers refer to the local record, which has to stay where it is until the loop
    // is done.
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
    // Bank accounts are collected one by one with their own field rules, so one account without
    // bankAccNr makes the whole file a reading fault.
    for (const Node* b : k->list("bankAccount")) {
        XAF_TRY(bk, collect(d, *b, {{"bankAccNr", Kind::Required}, {"bankIdCd", Kind::Optional}}));
        XAF_TRY(nr, req_text(*bk, "bankAccNr"));
        XAF_TRY(bid, opt_text(*bk, "bankIdCd"));
        r.bankAccount.push_back({*nr, *bid});
    }
    return r;
}

// A line's currency element. Its parts are checked where the line is converted, so that a
// fault names the line.
E<std::optional<RCurrency>> opt_currency(const Document& d, const Kids& k) {
    // The caller must have listed "currency" in its own collect call. Missing and nil both mean a
    // line without a currency, but an empty `<currency/>` gives a record with both parts absent,
    // which convert_foreign then refuses because it has no curCode.
    const Node* c = k.one("currency");
    if (c == nullptr || c->nil()) return std::optional<RCurrency>{};
    XAF_TRY(ck, collect(d, *c, {{"curCode", Kind::Optional}, {"curAmnt", Kind::Optional}}));
    XAF_TRY(code, opt_text(*ck, "curCode"));
    XAF_TRY(amount, opt_text(*ck, "curAmnt"));
    return std::optional<RCurrency>{RCurrency{*code, *amount}};
}

// Field faults found here, such as a missing amnt, carry the field name but not the line. Checks
// that should name the line are left to convert_line, which knows the transaction and journal.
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
                        {"invRef", Kind::Optional},
                        {"vat", Kind::List},
                        {"currency", Kind::Optional}},
                       "struct XafVat"));
    RLine l;
    XAF_TRY(nr, req_text(*k, "nr"));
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
    // vat is a list, so one line can carry several rates. Both parts are required, and vatPerc
    // stays text until convert hands it to the rate table.
    for (const Node* v : k->list("vat")) {
        XAF_TRY(vk, collect(d, *v, {{"vatID", Kind::Required}, {"vatPerc", Kind::Required}}));
        XAF_TRY(vid, req_text(*vk, "vatID"));
        XAF_TRY(perc, req_text(*vk, "vatPerc"));
        l.vat.push_back({*vid, *perc});
    }
    XAF_TRY(currency, opt_currency(d, *k));
    l.currency = std::move(*currency);
    return l;
}

// An obSubledger of the opening balance: its control figures and its lines, each naming
// the obLine whose amount it breaks down. A currency element, which the schema gives the
// transaction lines, is read here too, as those lines carry it.
E<RObSubledger> read_opening_subledger(const Document& d, const Node& n) {
    XAF_TRY(k, collect(d, n,
                       {{"sbType", Kind::Required},
                        {"sbDesc", Kind::Optional},
                        {"linesCount", Kind::Required},
                        {"totalDebit", Kind::Required},
                        {"totalCredit", Kind::Required},
                        {"obSbLine", Kind::List}},
                       "struct XafOpeningSubledgerLine"));
    RObSubledger sb;
    XAF_TRY(tp, req_text(*k, "sbType"));
    // A minus sign is refused right here as a reading fault, unlike in the transactions section,
    // where a negative count is read and left to the comparison in convert.
    XAF_TRY(lc, int_field(*k, "linesCount", 0, INT64_MAX, false, kI64));
    XAF_TRY(td, req_text(*k, "totalDebit"));
    XAF_TRY(tc, req_text(*k, "totalCredit"));
    sb.sbType = *tp;
    sb.linesCount = *lc;
    sb.totalDebit = *td;
    sb.totalCredit = *tc;
    for (const Node* l : k->list("obSbLine")) {
        XAF_TRY(lk, collect(d, *l,
                            {{"nr", Kind::Required},
                             {"obLineNr", Kind::Required},
                             {"desc", Kind::Optional},
                             {"amnt", Kind::Required},
                             {"amntTp", Kind::Required},
                             {"docRef", Kind::Optional},
                             {"custSupID", Kind::Optional},
                             {"invRef", Kind::Optional},
                             {"currency", Kind::Optional}}));
        RObSbLine line;
        // The tables point into the `line` of this round, so they are built again for each
        // obSbLine. As the line is moved into the list at the end of the round, nothing may write
        // through these pointers after that.
        const std::pair<const char*, std::string*> required[] = {
            {"nr", &line.nr}, {"obLineNr", &line.obLineNr}, {"amnt", &line.amnt}, {"amntTp", &line.amntTp}};
        for (const auto& [field, slot] : required) {
            XAF_TRY(v, req_text(*lk, field));
            *slot = *v;
        }
        const std::pair<const char*, Opt*> optional[] = {
            {"desc", &line.desc}, {"docRef", &line.docRef}, {"custSupID", &line.custSupID}, {"invRef", &line.invRef}};
        for (const auto& [field, slot] : optional) {
            XAF_TRY(v, opt_text(*lk, field));
            *slot = *v;
        }
        // The currency is read from the collected children of this line (`lk`) and not from those
        // of the sub-ledger (`k`), which has no such field.
        XAF_TRY(currency, opt_currency(d, *lk));
        line.currency = std::move(*currency);
        sb.obSbLine.push_back(std::move(line));
    }
    return sb;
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
    // A number above the range is a reading fault: "256" gives `invalid type: string "256",
    // expected u8`. Zero is accepted.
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

// A missing jrnTp becomes "", which journal_type_code takes as a memorial, so leaving it out is
// not a fault; a missing jrnID is.
E<RJournal> read_journal(const Document& d, const Node& n) {
    XAF_TRY(k, collect(d, n,
                       {{"jrnID", Kind::Required},
                        {"desc", Kind::Optional},
                        {"jrnTp", Kind::Optional},
                        {"transaction", Kind::List}},
                       "struct XafTransaction"));
    RJournal j;
    XAF_TRY(id, req_text(*k, "jrnID"));
    XAF_TRY(desc, def_text(*k, "desc"));
    XAF_TRY(tp, def_text(*k, "jrnTp"));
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
                        {"softwareDesc", Kind::Optional},
                        {"softwareVersion", Kind::Optional}}));
    XafHeader h;
    // The year may carry a sign and may be any 32-bit number. No check of its meaning is made
    // here, and the limits make the cast below lossless.
    XAF_TRY(fy, int_field(*k, "fiscalYear", INT32_MIN, INT32_MAX, true, kI32));
    h.fiscalYear = static_cast<std::int32_t>(*fy);
    const std::pair<const char*, std::string*> texts[] = {{"startDate", &h.startDate},
                                                          {"endDate", &h.endDate},
                                                          {"curCode", &h.curCode},
                                                          {"dateCreated", &h.dateCreated}};
    for (const auto& [field, slot] : texts) {
        XAF_TRY(v, req_text(*k, field));
        *slot = *v;
    }
    XAF_TRY(desc, def_text(*k, "softwareDesc"));
    XAF_TRY(version, def_text(*k, "softwareVersion"));
    h.softwareDesc = *desc;
    h.softwareVersion = *version;
    return h;
}

// Walks the whole tree before anything is converted, so a structural fault in the last journal is
// reported ahead of a bad amount in the first. The sections are taken in the order of this code,
// whatever their order in the file, which also settles which of several faults is reported.
E<RDoc> read_document(const Document& d) {
    RDoc doc;
    XAF_TRY(root, collect(d, d.root(), {{"header", Kind::Required}, {"company", Kind::Required}}));
    // The pointers for header and company can be dereferenced without a check because both are
    // Required, and collect has already failed if either is missing.
    XAF_TRY(header, read_header(d, *root->one("header")));
    doc.header = *header;
    XAF_TRY(c, collect(d, *root->one("company"),
                       {{"companyIdent", Kind::Optional},
                        {"companyName", Kind::Required},
                        {"taxRegistrationCountry", Kind::Required},
                        {"taxRegIdent", Kind::Required},
                        {"streetAddress", Kind::List},
                        {"customersSuppliers", Kind::Optional},
                        {"generalLedger", Kind::Optional},
                        {"vatCodes", Kind::Optional},
                        {"periods", Kind::Optional},
                        {"openingBalance", Kind::Optional},
                        {"transactions", Kind::Optional}},
                       "struct XafAddress"));
    XAF_TRY(ident, def_text(*c, "companyIdent"));
    doc.companyIdent = *ident;
    const std::pair<const char*, std::string*> texts[] = {{"companyName", &doc.companyName},
                                                          {"taxRegistrationCountry", &doc.taxRegistrationCountry},
                                                          {"taxRegIdent", &doc.taxRegIdent}};
    for (const auto& [field, slot] : texts) {
        XAF_TRY(v, req_text(*c, field));
        *slot = *v;
    }
    XAF_TRY(addr, opt_address(d, *c, "streetAddress"));

    // The containers may be left out; an empty element stands in for a missing one.
    const Node empty_node;
    // Returns a reference, so empty_node has to live as long as the calls that use it. With it a
    // missing section passes through collect as one without children, gives an empty list, and the
    // loop below it does not run.
    const auto container = [&](std::string_view name) -> const Node& {
        const Node* n = c->one(name);
        return n == nullptr ? empty_node : *n;
    };
    XAF_TRY(cs, collect(d, container("customersSuppliers"), {{"customerSupplier", Kind::List}},
                        "struct XafCustomerSupplier"));
    for (const Node* n : cs->list("customerSupplier")) {
        XAF_TRY(r, read_custsup(d, *n));
        doc.relations.push_back(std::move(*r));
    }
    XAF_TRY(gl, collect(d, container("generalLedger"), {{"ledgerAccount", Kind::List}}, "struct XafLedgerAccount"));
    // Unlike customers, an account has no optional parts: all three elements must be present. They
    // may be empty, though an empty accTp is refused later, in convert.
    for (const Node* n : gl->list("ledgerAccount")) {
        XAF_TRY(k, collect(d, *n, {{"accID", Kind::Required}, {"accDesc", Kind::Required}, {"accTp", Kind::Required}}));
        XAF_TRY(id, req_text(*k, "accID"));
        XAF_TRY(desc, req_text(*k, "accDesc"));
        XAF_TRY(tp, req_text(*k, "accTp"));
        doc.accounts.push_back({*id, *desc, *tp});
    }
    XAF_TRY(vc, collect(d, container("vatCodes"), {{"vatCode", Kind::List}}, "struct XafVatCode"));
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
    XAF_TRY(ps, collect(d, container("periods"), {{"period", Kind::List}}, "struct XafPeriod"));
    for (const Node* n : ps->list("period")) {
        XAF_TRY(k, collect(d, *n,
                           {{"periodNumber", Kind::Required},
                            {"periodDesc", Kind::Optional},
                            {"startDatePeriod", Kind::Required},
                            {"endDatePeriod", Kind::Required}}));
        XAF_TRY(pn, int_field(*k, "periodNumber", 0, 255, false, kU8));
        XAF_TRY(desc, def_text(*k, "periodDesc"));
        XAF_TRY(sd, req_text(*k, "startDatePeriod"));
        XAF_TRY(ed, req_text(*k, "endDatePeriod"));
        doc.periods.push_back({static_cast<std::uint8_t>(*pn), *desc, *sd, *ed});
    }
    // A missing opening balance leaves doc.opening unset, but an empty `<openingBalance/>` is a
    // fault, since collect then finds opBalDate missing.
    if (const Node* ob = c->one("openingBalance"); ob != nullptr) {
        XAF_TRY(k, collect(d, *ob,
                           {{"opBalDate", Kind::Required},
                            {"opBalDesc", Kind::Optional},
                            {"linesCount", Kind::Required},
                            {"totalDebit", Kind::Required},
                            {"totalCredit", Kind::Required},
                            {"obLine", Kind::List},
                            {"obSubledgers", Kind::Optional}},
                           "struct XafOpeningBalanceLine"));
        ROpening o;
        XAF_TRY(date, req_text(*k, "opBalDate"));
        XAF_TRY(desc, def_text(*k, "opBalDesc"));
        XAF_TRY(lc, int_field(*k, "linesCount", 0, INT64_MAX, false, kI64));
        XAF_TRY(td, req_text(*k, "totalDebit"));
        XAF_TRY(tc, req_text(*k, "totalCredit"));
        o.opBalDate = *date;
        o.opBalDesc = *desc;
        o.linesCount = *lc;
        o.totalDebit = *td;
        o.totalCredit = *tc;
        // The order of obLine is kept, and later steps rely on it: convert_opening makes one line
        // per entry and uses the same index for all of them.
        for (const Node* n : k->list("obLine")) {
            XAF_TRY(lk, collect(d, *n,
                                {{"nr", Kind::Required},
                                 {"accID", Kind::Required},
                                 {"amnt", Kind::Required},
                                 {"amntTp", Kind::Required}}));
            XAF_TRY(nr, req_text(*lk, "nr"));
            XAF_TRY(acc, req_text(*lk, "accID"));
            XAF_TRY(amnt, req_text(*lk, "amnt"));
            XAF_TRY(tp, req_text(*lk, "amntTp"));
            o.obLine.push_back({*nr, *acc, *amnt, *tp});
        }
        if (const Node* sbs = k->one("obSubledgers"); sbs != nullptr) {
            XAF_TRY(sk, collect(d, *sbs, {{"obSubledger", Kind::List}}, "struct XafOpeningSubledger"));
            for (const Node* n : sk->list("obSubledger")) {
                XAF_TRY(sb, read_opening_subledger(d, *n));
                o.obSubledger.push_back(std::move(*sb));
            }
        }
        doc.opening = std::move(o);
    }
    // A file without a transactions section has no bookings and zero totals.
    const Node* transactions = c->one("transactions");
    // This early return is why transactions come last; a section read after this point would be
    // skipped for such a file. An empty `<transactions/>` does not come here: it fails below
    // because linesCount is missing.
    if (transactions == nullptr) {
        doc.totalDebit = "0";
        doc.totalCredit = "0";
        return doc;
    }
    XAF_TRY(tr, collect(d, *transactions,
                        {{"linesCount", Kind::Required},
                         {"totalDebit", Kind::Required},
                         {"totalCredit", Kind::Required},
                         {"journal", Kind::List}},
                        "struct XafJournal"));
    // The full signed range is accepted, so "-1" is no reading fault; it goes on to the comparison
    // with the counted lines in convert.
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
// Folds three cases into one: absent, empty and blank text all give nullopt. After conversion an
// optional text that is present therefore has content, and `if (!line.invoice_ref)` is enough to
// detect a blank one.
Opt trimmed_opt(const Opt& s) {
    if (!s) return std::nullopt;
    auto t = trimmed(*s);
    if (t.empty()) return std::nullopt;
    return t;
}

// A missing address gives a default Address and not an error. Missing and empty parts are treated
// alike, since both reach the helpers as "".
Address convert_address(const std::optional<RAddress>& a) {
    Address out;
    if (!a) return out;
    out.street = street_with_number(a->streetname.value_or(""), a->number.value_or(""),
                                    a->numberExtension.value_or(""));
    out.city = trimmed(a->city.value_or(""));
    out.postal_code = trimmed(a->postalCode.value_or(""));
    out.country = trimmed(a->country.value_or(""));
    return out;
}

ImportedRelation convert_relation(const RCustSup& r) {
    ImportedRelation out;
    out.id = trimmed(r.custSupID);
    out.name = trimmed(r.custSupName);
    if (out.name.empty()) out.name = out.id;  // the name may be left out; the id stands in
    out.contact = trimmed_opt(r.contact);
    out.telephone = trimmed_opt(r.telephone);
    out.fax = trimmed_opt(r.fax);
    out.email = trimmed_opt(r.eMail);
    out.website = trimmed_opt(r.website);
    out.commerce_nr = trimmed_opt(r.commerceNr);
    out.tax_registration_country = trimmed_opt(r.taxRegistrationCountry);
    out.tax_ident = trimmed_opt(r.taxRegIdent);
    out.street_address = convert_address(r.streetAddress);
    // The two addresses differ when the file gives none: street_address is then assigned an empty
    // Address, while postal_address is left unset.
    if (r.postalAddress) out.postal_address = convert_address(r.postalAddress);
    for (const auto& b : r.bankAccount) out.bank_accounts.push_back({trimmed(b.bankAccNr), trimmed_opt(b.bankIdCd)});
    return out;
}

// The text is trimmed before parsing, but the message quotes it as read. The expected form is
// year, month, day, as in 2024-01-31. The message names neither line nor transaction, so the
// quoted text is the clue for finding the place.
Result<Date> convert_date(const std::string& raw) {
    auto d = bank::parse_date_pattern(trimmed(raw), "%Y-%m-%d");
    if (!d) return fail(CoreError::import("Invalid date '" + raw + "': " + d.error()));
    return *d;
}

// A line's currency element: an ISO 4217 code and the amount in that currency, on the
// line's side. The amount may be written without a sign, as the line's amnt is, or with
// the sign of its side (negative on a credit line); a negative amount on a debit line
// contradicts amntTp. The file's own currency there gives no foreign amount, and its
// amount must be the line's amnt. `place` names the line in messages.
Result<std::optional<ForeignAmount>> convert_foreign(const RCurrency& c, const ImportedTransactionLine& line,
                                                     const std::string& place, std::string_view file_currency) {
    // A blank code counts as missing. `line` must already have its amount and side set, because
    // the checks further down compare against both.
    if (!c.curCode || trimmed(*c.curCode).empty()) {
        return fail(CoreError::import("The currency element on " + place + " has no curCode"));
    }
    const auto code = exports::iso_currency_code(trimmed(*c.curCode));
    if (!code) return fail(CoreError::import("Unknown currency code '" + *c.curCode + "' on " + place));
    if (!c.curAmnt) return fail(CoreError::import("The currency element on " + place + " has no curAmnt"));
    auto amount = Decimal::parse_exact(trimmed(*c.curAmnt));
    if (!amount) {
        return fail(CoreError::import("Invalid curAmnt '" + *c.curAmnt + "' on " + place + ": " +
                                      amount.error().message));
    }
    // On a credit line -110.00 and 110.00 mean the same, so only the debit side is checked here.
    if (amount->is_negative() && line.debit_credit == DebitCredit::Debit) {
        return fail(CoreError::import("Negative curAmnt '" + *c.curAmnt + "' on " + place +
                                      ", a debit line: the side is given by amntTp"));
    }
    // The right-hand side is an optional. If the file's own curCode is not a known code it is
    // empty and equals no code, so a line's currency then counts as foreign whatever it is.
    if (*code == exports::iso_currency_code(file_currency)) {
        // The sign is dropped before comparing: a credit line with amnt 100.00 accepts both 100.00
        // and -100.00 in the file's own currency, and the result is no foreign amount.
        if (amount->abs() != line.amount) {
            return fail(CoreError::import("curAmnt '" + *c.curAmnt + "' on " + place + " is in the file's own currency " +
                                          *code + " but differs from the line's amnt " + line.amount.to_string()));
        }
        return std::optional<ForeignAmount>{};
    }
    // The unsigned amount is kept and the side stays with the line. A credit line with curAmnt
    // -110.00 in USD gives USD 110.00.
    return std::optional<ForeignAmount>{ForeignAmount{*code, amount->abs()}};
}

// `where` names the line's transaction in messages; `position` counts its lines from 1 and
// numbers a line whose own number is not a whole number.
Result<ImportedTransactionLine> convert_line(const RLine& l, const std::string& where, std::int64_t position,
                                             std::string_view file_currency) {
    const std::string line_name = trimmed(l.nr);
    ImportedTransactionLine out;
    auto amount = Decimal::parse_exact(trimmed(l.amnt));
    if (!amount) return fail(CoreError::import("Invalid amount '" + l.amnt + "': " + amount.error().message));
    // The side is given by amntTp alone; a signed amount would turn it around unseen.
    if (amount->is_negative()) {
        return fail(CoreError::import("Negative amount '" + l.amnt + "' on line " + line_name + " of " +
                                      where + ": the side is given by amntTp"));
    }
    out.amount = *amount;
    // The code is compared exactly as read, so "d" or "Debit" is refused instead of being taken
    // for a debit.
    if (l.amntTp == "D") {
        out.debit_credit = DebitCredit::Debit;
    } else if (l.amntTp == "C") {
        out.debit_credit = DebitCredit::Credit;
    } else {
        return fail(CoreError::import("Unknown amount type '" + l.amntTp + "' on line " + line_name));
    }
    auto eff = convert_date(l.effDate);
    if (!eff) return fail(eff.error());
    out.effective_date = *eff;
    // With nr "A7" on the third line the number becomes 3. That can clash with a line that is
    // really numbered 3, which is why convert calls number_lines_uniquely once the transaction is
    // complete.
    out.line_nr = whole_number(line_name).value_or(position);
    out.account_id = trimmed(l.accID);
    out.description = trimmed(l.desc);
    out.doc_ref = trimmed_opt(l.docRef);
    out.relation_id = trimmed_opt(l.custSupID);
    out.invoice_ref = trimmed_opt(l.invRef);
    // This has to follow the amount and the side, since convert_foreign reads both from `out`. A
    // currency element in the file's own currency passes its checks and leaves out.foreign empty.
    if (l.currency) {
        auto foreign = convert_foreign(*l.currency, out, "line " + line_name + " of " + where, file_currency);
        if (!foreign) return fail(foreign.error());
        out.foreign = std::move(*foreign);
    }
    return out;
}

std::optional<JournalType> journal_type_code(std::string_view c) {
    if (c == "O") return JournalType::Opening;
    if (c == "P") return JournalType::Purchase;
    if (c == "S") return JournalType::Sales;
    if (c == "B") return JournalType::Bank;
    if (c == "C") return JournalType::Cash;
    // General (G), other (T), payroll (Y), memorial (Z) and a type left out are memorials here.
    if (c == "M" || c == "G" || c == "T" || c == "Y" || c == "Z" || c.empty()) return JournalType::Memorial;
    // convert turns this into an error that names the journal, so an unknown type stops the import
    // and is not booked as a memorial.
    return std::nullopt;
}

// An amount of the opening balance and its side: the amount carries no sign, amntTp gives
// the side. `place` names the line in messages ("line 3 of openingBalance").
Result<std::pair<Decimal, DebitCredit>> opening_amount(const std::string& amnt, const std::string& amnt_tp,
                                                       const std::string& place) {
    // Both the obLines and the sub-ledger lines come through here, so the same rules hold for
    // both. A zero amount is accepted. The amount is checked before the side, so a line with both
    // wrong is reported for its amount.
    auto amount = Decimal::parse_exact(trimmed(amnt));
    if (!amount) {
        return fail(CoreError::import("Invalid amount '" + amnt + "' on " + place + ": " + amount.error().message));
    }
    if (amount->is_negative()) {
        return fail(CoreError::import("Negative amount '" + amnt + "' on " + place + ": the side is given by amntTp"));
    }
    if (amnt_tp == "D") return std::pair{*amount, DebitCredit::Debit};
    if (amnt_tp == "C") return std::pair{*amount, DebitCredit::Credit};
    return fail(CoreError::import("Unknown amount type '" + amnt_tp + "' on " + place));
}

// The control figures of a block (openingBalance, an obSubledger) against its lines:
// `what` names the block in messages, `line_element` the element of its lines.
Result<void> check_block_totals(const std::vector<ImportedTransactionLine>& lines, const std::string& what,
                                const char* line_element, std::int64_t lines_count, const std::string& total_debit,
                                const std::string& total_credit) {
    // These sums are local to the block. Opening lines therefore do not count towards the totals
    // or linesCount of the transactions section, which convert checks with sums of its own.
    LineSums sums;
    for (const auto& l : lines) {
        Decimal& side = l.debit_credit == DebitCredit::Debit ? sums.debit : sums.credit;
        // The addition can fail, and then the file is refused, because a rounded sum could not be
        // compared with the declared total.
        auto added = side.add(l.amount);
        if (!added) return fail(CoreError::import("The amounts of " + what + " are too large to add up exactly"));
        side = *added;
    }
    sums.lines = static_cast<std::int64_t>(lines.size());
    auto td = Decimal::parse_exact(total_debit);
    if (!td) return fail(CoreError::import("Invalid totalDebit of " + what + ": " + td.error().message));
    auto tc = Decimal::parse_exact(total_credit);
    if (!tc) return fail(CoreError::import("Invalid totalCredit of " + what + ": " + tc.error().message));
    // The inner message is unwrapped so that the block's name can be put in front of it; for an
    // error of another kind get gives null and the full text is used.
    if (auto matches = check_declared_totals(sums, *td, *tc); !matches) {
        const auto* why = matches.error().get<error_case::Import>();
        return fail(CoreError::import(what + ": " + (why != nullptr ? why->message : matches.error().to_string())));
    }
    // The count is compared last, so wrong totals are reported first. With obLines of 60 and 40
    // debit and 100 credit, totals of 100 and 100 pass, and a linesCount of 2 then fails against 3
    // elements.
    if (lines_count != sums.lines) {
        return fail(CoreError::import(what + ": linesCount " + std::to_string(lines_count) + " does not match its " +
                                      std::to_string(sums.lines) + " " + line_element + " elements"));
    }
    return {};
}

// The lines of the opening balance's sub-ledgers, grouped by the obLine each names
// (`parts` has a place per obLine of `o`); every line on the account of its obLine.
Result<void> read_opening_subledgers(const ROpening& o, const ImportedTransaction& t, std::string_view file_currency,
                                     std::vector<std::vector<ImportedTransactionLine>>& parts) {
    // obLine number -> its place; a number two obLines carry names neither.
    std::map<std::string, std::optional<std::size_t>, std::less<>> by_nr;
    // One index serves o.obLine, t.lines and parts alike. That holds because convert_opening adds
    // exactly one line per obLine and calls this before it reorders anything.
    for (std::size_t i = 0; i < o.obLine.size(); ++i) {
        auto [at, added] = by_nr.try_emplace(trimmed(o.obLine[i].nr), i);
        // For obLines numbered 1, 1, 2 the map holds 1 without a place and 2 with index 2. The
        // repeated number is no fault in itself; it is refused below when a sub-ledger line refers
        // to it.
        if (!added) at->second.reset();
    }
    for (const auto& sb : o.obSubledger) {
        const std::string what = "obSubledger " + sb.sbType;
        if (!xaf_subledger_type(sb.sbType)) {
            return fail(CoreError::import("Unknown sub-ledger type '" + sb.sbType + "' of an obSubledger"));
        }
        // Collected anew for each obSubledger, since its control figures cover its own lines,
        // whichever obLines those name. `parts` gathers the same lines by obLine across all
        // sub-ledgers.
        std::vector<ImportedTransactionLine> lines;
        for (const auto& s : sb.obSbLine) {
            const std::string place = "obSbLine " + trimmed(s.nr) + " of " + what;
            auto amount = opening_amount(s.amnt, s.amntTp, place);
            if (!amount) return fail(amount.error());
            const auto named = by_nr.find(trimmed(s.obLineNr));
            if (named == by_nr.end()) {
                return fail(CoreError::import(place + " names obLine '" + s.obLineNr +
                                              "', which the openingBalance does not hold"));
            }
            if (!named->second) {
                return fail(CoreError::import(place + " names obLine '" + s.obLineNr +
                                              "', a number more than one obLine of the openingBalance carries"));
            }
            ImportedTransactionLine line;
            line.amount = amount->first;
            line.debit_credit = amount->second;
            // The sub-ledger line has no account of its own. Account and date come from the
            // converted opening, so t.lines and t.date must be filled before this runs.
            line.account_id = t.lines[*named->second].account_id;
            line.effective_date = t.date;
            line.description = trimmed(s.desc.value_or(""));
            if (line.description.empty()) line.description = t.description;
            line.doc_ref = trimmed_opt(s.docRef);
            line.relation_id = trimmed_opt(s.custSupID);
            // A package that keeps no invoice reference names the invoice by its document.
            line.invoice_ref = trimmed_opt(s.invRef);
            if (!line.invoice_ref) line.invoice_ref = line.doc_ref;
            // Besides marking the line as a sub-ledger line, this is the text that left_of_obline,
            // convert_opening and opening_in_currencies put in their messages. They dereference it
            // without a check, so it must be set on every line that goes into `parts`.
            line.sub_ledger_line = place;
            if (s.currency) {
                auto foreign = convert_foreign(*s.currency, line, place, file_currency);
                if (!foreign) return fail(foreign.error());
                line.foreign = std::move(*foreign);
            }
            // The copy has to come before the move on the next line; the other way round `parts`
            // would receive an emptied line.
            parts[*named->second].push_back(line);
            lines.push_back(std::move(line));
        }
        if (auto totals = check_block_totals(lines, what, "obSbLine", sb.linesCount, sb.totalDebit, sb.totalCredit); !totals) {
            return totals;
        }
    }
    return {};
}

// What the sub-ledger lines `parts` leave of the obLine `ob`, on its side; refused where
// they go beyond it on that side, naming the sub-line past which they stay beyond it.
Result<Decimal> left_of_obline(const ImportedTransactionLine& ob, const std::string& ob_nr,
                               const std::vector<ImportedTransactionLine>& parts) {
    // Starts from the unsigned amount of the obLine. Parts on its side reduce it and parts on the
    // other side raise it, so an invoice and a credit note for the same account can both stand
    // under one obLine.
    Decimal left = ob.amount;
    const std::string* beyond = nullptr;
    for (const auto& part : parts) {
        const bool was_beyond = left.is_negative();
        auto next = part.debit_credit == ob.debit_credit ? left.sub(part.amount) : left.add(part.amount);
        if (!next) return fail(CoreError::import("The amounts of " + *part.sub_ledger_line + " are too large"));
        left = *next;
        // Remembers the last step from not negative to negative. With an obLine of 100 debit and
        // parts of 60 debit, 70 debit, 50 credit and 40 debit, `left` runs 40, -30, 20, -20, so
        // the fourth part is named and not the second. Without the fourth the result is 20, and
        // the passing dip is no fault.
        if (left.is_negative() && !was_beyond) beyond = &*part.sub_ledger_line;
    }
    // Past this line `beyond` is set: the obLine's amount is not negative, so a negative result
    // means some part crossed zero.
    if (!left.is_negative()) return left;
    const char* side = ob.debit_credit == DebitCredit::Debit ? "debit" : "credit";
    // Turns the shortfall back into what the parts hold: an obLine of 100 with -20 left gives 100
    // - (-20) = 120. If that cannot be computed the message says "more".
    const auto held = ob.amount.sub(left);
    return fail(CoreError::import(*beyond + " takes the sub-ledger lines of obLine " + ob_nr + " (account " +
                                  ob.account_id + ") beyond it: they hold " +
                                  (held ? held->to_string() : std::string("more")) + " on its " + side +
                                  " side, the obLine " + ob.amount.to_string()));
}

// The bookings in another currency that carry the opening's sub-ledger lines in that
// currency: per currency each line and its counterpart on the same account.
Result<std::vector<ImportedTransaction>> opening_in_currencies(const ImportedTransaction& opening,
                                                               const std::vector<ImportedTransactionLine>& foreign) {
    // Every line in `foreign` must have its foreign amount and its sub_ledger_line set, as both
    // are dereferenced here. The bookings come out in the order in which their currencies first
    // appear.
    std::vector<ImportedTransaction> out;
    for (const auto& part : foreign) {
        auto at = std::find_if(out.begin(), out.end(),
                               [&](const ImportedTransaction& t) { return *t.currency == part.foreign->currency; });
        if (at == out.end()) {
            ImportedTransaction t;
            // The currency is added to keep the numbers apart, for instance "openingBalance USD"
            // beside "openingBalance".
            t.nr = opening.nr + " " + part.foreign->currency;
            t.date = opening.date;
            t.description = opening.description;
            t.period_number = 0;
            t.currency = part.foreign->currency;  // set for the search; settled below
            out.push_back(std::move(t));
            // push_back may have moved the elements, so the iterator is taken afresh.
            at = std::prev(out.end());
        }
        // The copy keeps account, amount and foreign amount and turns the side, so each pair
        // cancels out in both currencies. A part of 100 debit for USD 110 gets a counterpart of
        // 100 credit for USD 110. The account's balance is unchanged, and the amount itself stays
        // on the obLine's line in convert_opening.
        ImportedTransactionLine counter = part;
        counter.debit_credit = part.debit_credit == DebitCredit::Debit ? DebitCredit::Credit : DebitCredit::Debit;
        // Relation, invoice and document are cleared on the counterpart, so the open item remains
        // on the sub-ledger line alone and is not cancelled for that relation.
        counter.relation_id.reset();
        counter.invoice_ref.reset();
        counter.doc_ref.reset();
        counter.description = opening.description;
        at->lines.push_back(part);
        at->lines.push_back(std::move(counter));
    }
    for (auto& t : out) {
        for (std::size_t i = 0; i < t.lines.size(); ++i) t.lines[i].line_nr = static_cast<std::int64_t>(i) + 1;
        // The value served the search above and must be cleared only after that loop has ended.
        // The first line is one of the parts, so its sub_ledger_line is there to name the booking
        // in a fault.
        t.currency.reset();
        if (auto settled = settle_foreign_currency(t, *t.lines.front().sub_ledger_line); !settled) {
            return fail(settled.error());
        }
    }
    return out;
}

// company/openingBalance: one booking of period 0 whose lines balance and whose control
// figures are those of its lines. Where sub-ledgers break an obLine down, their lines take
// the place of what they hold of it; what they leave stays on a line of its own. A
// sub-ledger line in another currency is booked in it beside the opening
// (`in_currencies`), and its part stays on the obLine's own line.
Result<ImportedTransaction> convert_opening(const ROpening& o, std::string_view file_currency,
                                            std::vector<ImportedTransaction>& in_currencies) {
    const std::string where = "openingBalance";
    ImportedTransaction t;
    auto date = convert_date(o.opBalDate);
    if (!date) return fail(date.error());
    t.date = *date;
    t.description = trimmed(o.opBalDesc);
    t.nr = where;
    t.period_number = 0;
    // Adds one line per obLine in file order. That order is what ties t.lines to o.obLine and to
    // `parts` below, so an entry may not be skipped here.
    for (const auto& ob : o.obLine) {
        ImportedTransactionLine line;
        const std::string name = trimmed(ob.nr);
        auto amount = opening_amount(ob.amnt, ob.amntTp, "line " + name + " of " + where);
        if (!amount) return fail(amount.error());
        line.amount = amount->first;
        line.debit_credit = amount->second;
        line.line_nr = whole_number(name).value_or(static_cast<std::int64_t>(t.lines.size()) + 1);
        line.account_id = trimmed(ob.accID);
        line.effective_date = t.date;
        line.description = t.description;
        t.lines.push_back(std::move(line));
    }
    LineSums sums;
    // Balance and control figures are checked on the obLines as the file gives them, before
    // sub-ledgers change the number of lines; afterwards linesCount would no longer match.
    if (auto balanced = add_transaction(sums, t, where); !balanced) return fail(balanced.error());
    if (auto totals = check_block_totals(t.lines, where, "obLine", o.linesCount, o.totalDebit, o.totalCredit); !totals) {
        return fail(totals.error());
    }
    // Without sub-ledgers the lines keep their own numbers, made unique where needed, and
    // `in_currencies` is left untouched.
    if (o.obSubledger.empty()) {
        number_lines_uniquely(t.lines);
        return t;
    }

    std::vector<std::vector<ImportedTransactionLine>> parts(t.lines.size());
    // Must run while t.lines still stands in obLine order; the loop below moves lines out of it.
    if (auto read = read_opening_subledgers(o, t, file_currency, parts); !read) return fail(read.error());
    std::vector<ImportedTransactionLine> lines;
    std::vector<ImportedTransactionLine> foreign;
    // Replaces an obLine by lines that add up to the same amount on the same account. The balance
    // checked above therefore still holds and is not checked again.
    for (std::size_t i = 0; i < t.lines.size(); ++i) {
        ImportedTransactionLine& ob = t.lines[i];
        if (parts[i].empty()) {
            lines.push_back(std::move(ob));
            continue;
        }
        auto left = left_of_obline(ob, trimmed(o.obLine[i].nr), parts[i]);
        if (!left) return fail(left.error());
        // What the obLine's own line keeps: the rest, and the parts booked in their currency.
        Decimal rest = *left;  // on the obLine's side
        for (auto& part : parts[i]) {
            if (!part.foreign) {
                lines.push_back(std::move(part));
                continue;
            }
            auto kept = part.debit_credit == ob.debit_credit ? rest.add(part.amount) : rest.sub(part.amount);
            if (!kept) return fail(CoreError::import("The amounts of " + *part.sub_ledger_line + " are too large"));
            rest = *kept;
            foreign.push_back(std::move(part));
        }
        // The sub-ledger lines cover the obLine completely, so no line of zero is written for it.
        if (rest.is_zero()) continue;
        // `left` is not negative, but taking back a foreign part on the other side can make the
        // rest so. An obLine of 100 debit with parts of 150 debit and 50 credit in USD leaves 0,
        // then -50. It becomes a credit of 50 which, beside the 150 debit, still makes 100.
        if (rest.is_negative()) {
            ob.debit_credit = ob.debit_credit == DebitCredit::Debit ? DebitCredit::Credit : DebitCredit::Debit;
        }
        // The obLine's own line is used again, so account, date and description stay as they were.
        ob.amount = rest.abs();
        lines.push_back(std::move(ob));
    }
    // The lines are numbered in the order they stand: an obLine's sub-lines, then its rest.
    for (std::size_t i = 0; i < lines.size(); ++i) lines[i].line_nr = static_cast<std::int64_t>(i) + 1;
    t.lines = std::move(lines);
    // An empty `foreign` gives an empty list, so sub-ledgers in the file's own currency add no
    // further bookings.
    auto carried = opening_in_currencies(t, foreign);
    if (!carried) return fail(carried.error());
    in_currencies = std::move(*carried);
    return t;
}

// Stops at the first fault, going through accounts, VAT codes, periods, journals, the opening and
// then the declared totals. `sums` and `rates` are filled while the transactions are read, so
// whatever uses them has to come after the journal loop.
Result<ParsedAuditFile> convert(RDoc&& d) {
    VatRates rates;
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
        // A mixed account (M) is kept as a balance account: its balance is carried, never closed.
        if (a.accTp == "B" || a.accTp == "M") {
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
        // The rate is left open here, because the VAT code list carries none; it is filled in from
        // the vatPerc of the transaction lines further down.
        out.vat_codes.push_back({trimmed(v.vatID), trimmed(v.vatDesc), trimmed_opt(v.vatToPayAccID),
                                 trimmed_opt(v.vatToClaimAccID), std::nullopt});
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
            tr.nr = trimmed(t.nr);
            // The number identifies the transaction in later messages, so an empty one is refused
            // here, while the journal can still be named.
            if (tr.nr.empty()) {
                return fail(CoreError::import("A transaction in journal " + journal.id + " has an empty nr"));
            }
            // The id is 0 when nr is not a whole number, so 0 does not identify one transaction;
            // the text in tr.nr is kept beside it.
            tr.id = whole_number(tr.nr).value_or(0);
            auto date = convert_date(t.trDt);
            if (!date) return fail(date.error());
            tr.date = *date;
            const std::string where = "transaction " + tr.nr + " in journal " + journal.id;
            for (const auto& l : t.trLine) {
                // The position counts the lines already converted, so the first line gets 1. The
                // header's currency goes along to tell foreign amounts from those in the file's
                // own currency.
                auto line = convert_line(l, where, static_cast<std::int64_t>(tr.lines.size()) + 1, d.header.curCode);
                if (!line) return fail(line.error());
                tr.lines.push_back(std::move(*line));
                for (const auto& v : l.vat) {
                    // A rate the table refuses ends the import with the transaction named. The
                    // rates are collected over all journals, not per transaction.
                    if (auto noted = rates.note(v.vatID, v.vatPerc, "vatPerc", where); !noted) {
                        return fail(noted.error());
                    }
                }
            }
            // Waits until all lines are in, because a fallback number can equal the number of a
            // line that comes later.
            number_lines_uniquely(tr.lines);
            // Besides checking the transaction this adds it to the file's sums, so it must be
            // called exactly once per transaction for the final totals and the line count to
            // agree.
            if (auto balanced = add_transaction(sums, tr, where); !balanced) return fail(balanced.error());
            if (auto settled = settle_foreign_currency(tr, where); !settled) return fail(settled.error());
            tr.journal_id = journal.id;
            tr.description = trimmed(t.desc);
            tr.period_number = t.periodNumber;
            out.transactions.push_back(std::move(tr));
        }
        // Pushed after its transactions, because the loop still reads journal.id and the move
        // would empty it.
        out.journals.push_back(std::move(journal));
    }
    for (auto& v : out.vat_codes) v.rate = rates.rate(v.id);
    if (d.opening) {
        // The opening is converted with sums of its own, so its amounts are not part of the totals
        // compared below.
        auto opening = convert_opening(*d.opening, d.header.curCode, out.opening_in_currencies);
        if (!opening) return fail(opening.error());
        date_opening_in_year(*opening, d.header.startDate);
        // The bookings in other currencies belong to the same opening, so they are given the same
        // start date as the main one.
        for (auto& t : out.opening_in_currencies) date_opening_in_year(t, d.header.startDate);
        out.opening_balance = std::move(*opening);
    }
    auto td = Decimal::parse_exact(d.totalDebit);
    if (!td) return fail(CoreError::import("Invalid totalDebit: " + td.error().message));
    auto tc = Decimal::parse_exact(d.totalCredit);
    if (!tc) return fail(CoreError::import("Invalid totalCredit: " + tc.error().message));
    out.total_debit = *td;
    out.total_credit = *tc;
    // The declared totals are compared with what add_transaction summed. For a file without a
    // transactions section both sides are zero.
    if (auto matches = check_declared_totals(sums, *td, *tc); !matches) return fail(matches.error());
    // Counts trLine elements over all journals, not transactions: two transactions of two lines
    // each need a linesCount of 4.
    if (d.linesCount != sums.lines) {
        return fail(CoreError::import("linesCount " + std::to_string(d.linesCount) + " does not match the " +
                                      std::to_string(sums.lines) + " transaction lines of the file"));
    }
    return out;
}

}  // namespace

// Works in two stages. Structural faults carry the prefix "XAF parse error", while faults in the
// values come from convert with their own wording. The size limit is tested before the bytes are
// scanned or copied.
Result<ParsedAuditFile> parse_xaf_file(std::string_view bytes) {
    if (bytes.size() > xml::kMaxDocumentBytes) {
        return fail(CoreError::import("Failed to read XAF file: " + xml::too_large_message(bytes.size())));
    }
    // A file is read in the single-byte encoding its XML declaration names (ISO-8859-1,
    // Windows-1252, ISO-8859-15); any other file is UTF-8 and must be valid.
    const char* encoding = xml::readable_encoding(xml::declared_encoding(bytes));
    // A null encoding stands for UTF-8 from here on, and the bytes are validated for that case
    // alone. The call to parse below relies on the same meaning.
    if (encoding == nullptr && !is_valid_utf8(bytes)) {
        return fail(CoreError::import("Failed to read XAF file: stream did not contain valid UTF-8"));
    }
    const std::string decl = "xmlns=\"" + std::string(kXafNamespace) + "\"";
    // The declaration is looked for as literal text, with double quotes and no space around the
    // equals sign, and anywhere in the file.
    if (bytes.find(decl) == std::string_view::npos) {
        return fail(CoreError::import("Not a valid XAF 3.2 file: missing namespace declaration '" +
                                      std::string(kXafNamespace) + "'"));
    }
    // The text and its tree are let go once the document is read, before it is converted.
    auto doc = [&]() -> Result<RDoc> {
        // The default namespace declaration is cut out so that element names read plain.
        std::string text;
        // Cutting can only shorten the text, so the size of the input is enough and no append has
        // to reallocate.
        text.reserve(bytes.size());
        // The space in front is cut as well, so `<a xmlns="..." b="c">` becomes `<a b="c">`. A
        // declaration that follows a line break does not match and stays in the text.
        const std::string spaced = " " + decl;
        std::size_t pos = 0;
        while (true) {
            const auto hit = bytes.find(spaced, pos);
            if (hit == std::string_view::npos) break;
            text.append(bytes.substr(pos, hit - pos));
            // Continues behind the cut piece, so repeated declarations are removed as well; what
            // follows the last one is appended after the loop.
            pos = hit + spaced.size();
        }
        text.append(bytes.substr(pos));

        auto tree = xml::parse(text, encoding == nullptr ? "UTF-8" : encoding);
        if (!tree) return fail(CoreError::import("XAF parse error: " + tree.error()));
        // read_document copies the texts it needs into strings, which is why the tree and `text`
        // may end with this lambda while the result lives on.
        auto read = read_document(*tree);
        if (!read) return fail(CoreError::import("XAF parse error: " + read.error()));
        return std::move(*read);
    }();
    if (!doc) return fail(doc.error());
    return convert(std::move(*doc));
}

Result<ParsedAuditFile> parse_audit_file(std::string_view bytes) {
    // The cut at 2048 bytes can split a character, and the file may be in a single-byte encoding,
    // so the head is made valid first. It serves the choice of reader alone; the chosen reader
    // gets the full, unchanged bytes.
    const auto head = to_valid_utf8(bytes.substr(0, std::min<std::size_t>(bytes.size(), 2048)));
    if (is_clair_file(head)) return parse_clair_file(bytes);
    return parse_xaf_file(bytes);
}

// Either mark is enough, and both are plain text searches without parsing. When called from
// parse_audit_file, a mark beyond the first 2048 bytes is not seen, and the file goes to the XAF
// reader.
bool is_clair_file(std::string_view head_text) {
    return head_text.find("<auditfileVersion>CLAIR") != std::string_view::npos ||
           head_text.find("CLAIR2.") != std::string_view::npos;
}

}  // namespace vorandel::audit
