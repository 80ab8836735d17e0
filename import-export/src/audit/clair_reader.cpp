// CLAIR reader: the bytes are read in the encoding the XML declaration names (UTF-8 when it
// names none; ISO-8859-1 for a file that is not UTF-8 and names none it could be read in),
// into plain records, then checked and converted into the same ParsedAuditFile the XAF
// reader gives.
#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include "audit/balance.hpp"
#include "audit/conversion.hpp"
#include "audit/record_reader.hpp"
#include "vorandel/import_export/audit/audit_file.hpp"
#include "vorandel/import_export/bank/readers.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::audit {

namespace {

using namespace xml;
// Result type of the reading stage; the conversion stage uses Result, and parse_clair_file turns
// an error of the first into one of the second.
template <class T>
using E = std::expected<T, Err>;

// Leaves `var` holding the expected itself, so callers reach the value with * or ->. It expands to
// two statements and declares `var` in the surrounding scope: it cannot be the unbraced body of an
// if or a loop, and a name can be used once per scope. Commas in `expr` must stand inside
// parentheses, as those of a call's arguments do.
#define CLAIR_TRY(var, expr) \
    auto var = (expr);       \
    if (!var) return std::unexpected(std::move(var.error()))

// The street is given whole (address) or in parts (streetname, number, numberExtension).
struct CAddress {
    // Filled by position in read_address, so the order here must match the order of names there.
    // The fields are all strings, and a swap would compile and mix up the parts without an error.
    std::string address, streetname, number, numberExtension, city, postalCode, country;
};
struct CCustSup {
    // The first eight fields of the positional initialiser in read_document, in this order. Texts
    // are kept as read; trimming is left to the conversion.
    std::string custSupID, taxRegistrationNr, companyName, contact, telephone, fax, eMail, website;
    // Empty when the element is missing or nil, which the conversion treats differently from an
    // address whose parts are blank.
    std::optional<CAddress> streetAddress, postalAddress;
};
struct CAccount {
    std::string accountID, accountDesc, accountType;
};
// A line's VAT as a group of its own (`<vat><vatCode>..</vatCode><vatPercentage>..</vatPercentage></vat>`).
struct CVat {
    std::string vatCode, vatPercentage;
};
struct CLine {
    // Amounts and dates are still text here, with "" for a missing element as for an empty one.
    // read_document fills the ten fields by position, so their order must follow its list of
    // names.
    std::string recordID, accountID, documentID, effectiveDate, description, custSupID, debitAmount, creditAmount,
        vatCode, vatPercentage;
    // Comes on top of the line's own vatCode and vatPercentage: a line can carry both forms, and
    // convert notes the codes of both.
    std::vector<CVat> vat;
};
struct CTransaction {
    std::string transactionID, description, period, transactionDate;
    std::vector<CLine> lines;
};
struct CJournal {
    std::string journalID, description, type;
    std::vector<CTransaction> transactions;
};
struct CDoc {
    // Holds an entry for each name in kHeader, with "" for a missing element. That is why convert
    // can use at() without a lookup that throws.
    std::map<std::string, std::string> header;
    std::vector<CAccount> accounts;
    std::vector<CCustSup> relations;
    std::optional<std::string> numberEntries;  // absent when the element is missing
    std::string totalDebit, totalCredit;
    std::vector<CJournal> journals;
};

// Reads the named text fields of a record ("" when missing).
template <std::size_t N>
E<std::array<std::string, N>> texts(const Kids& k, const std::array<const char*, N>& names) {
    // The result follows the order of `names`, which is what lets callers fill their records by
    // index. The first field that def_text refuses ends the reading with its error.
    std::array<std::string, N> out;
    for (std::size_t i = 0; i < N; ++i) {
        CLAIR_TRY(v, def_text(k, names[i]));
        out[i] = std::move(*v);
    }
    return out;
}

E<std::optional<CAddress>> read_address(const Document& d, const Kids& k, std::string_view name) {
    const Node* n = k.one(name);
    // A missing or nil address is no error: the result is a successful read of an empty optional.
    if (n == nullptr || n->nil()) return std::optional<CAddress>{};
    CLAIR_TRY(a, collect(d, *n,
                         {{"address", Kind::Optional},
                          {"streetname", Kind::Optional},
                          {"number", Kind::Optional},
                          {"numberExtension", Kind::Optional},
                          {"city", Kind::Optional},
                          {"postalCode", Kind::Optional},
                          {"country", Kind::Optional}}));
    CLAIR_TRY(t, texts<7>(*a, {"address", "streetname", "number", "numberExtension", "city", "postalCode", "country"}));
    const auto& v = *t;
    return std::optional<CAddress>{CAddress{v[0], v[1], v[2], v[3], v[4], v[5], v[6]}};
}

// Walks the tree from the root down and copies the texts into plain records, without judging
// dates, numbers or amounts; those are left to convert. The first error ends the walk, and the
// partly filled document is dropped with it.
E<CDoc> read_document(const Document& d) {
    CDoc doc;
    // The code below dereferences header, generalLedger and transactions without a test, which
    // rests on their being marked Required here. customersSuppliers is Optional and is therefore
    // tested first.
    CLAIR_TRY(root, collect(d, d.root(),
                            {{"header", Kind::Required},
                             {"generalLedger", Kind::Required},
                             {"customersSuppliers", Kind::Optional},
                             {"transactions", Kind::Required}}));
    // These names serve three times: as the elements collect looks for, as the texts to read and
    // as the keys convert looks up. A name added here must also go into the collect list, and the
    // array size must grow with it.
    static constexpr std::array<const char*, 14> kHeader = {
        "auditfileVersion", "companyID", "taxRegistrationNr", "companyName", "companyAddress",
        "companyCity",      "companyPostalCode", "fiscalYear", "startDate", "endDate",
        "currencyCode",     "dateCreated", "productID", "productVersion"};
    {
        // The header elements are Optional at this stage, so a missing one becomes "" and it is
        // convert that decides: a blank fiscalYear is refused there, while a blank productID goes
        // through.
        CLAIR_TRY(h, collect(d, *root->one("header"),
                             {{kHeader[0], Kind::Optional},  {kHeader[1], Kind::Optional},
                              {kHeader[2], Kind::Optional},  {kHeader[3], Kind::Optional},
                              {kHeader[4], Kind::Optional},  {kHeader[5], Kind::Optional},
                              {kHeader[6], Kind::Optional},  {kHeader[7], Kind::Optional},
                              {kHeader[8], Kind::Optional},  {kHeader[9], Kind::Optional},
                              {kHeader[10], Kind::Optional}, {kHeader[11], Kind::Optional},
                              {kHeader[12], Kind::Optional}, {kHeader[13], Kind::Optional}}));
        CLAIR_TRY(values, texts<14>(*h, kHeader));
        for (std::size_t i = 0; i < kHeader.size(); ++i) doc.header[kHeader[i]] = (*values)[i];
    }
    CLAIR_TRY(gl, collect(d, *root->one("generalLedger"), {{"ledgerAccount", Kind::List}}, "struct ClairLedgerAccount"));
    for (const Node* n : gl->list("ledgerAccount")) {
        CLAIR_TRY(k, collect(d, *n,
                             {{"accountID", Kind::Required},
                              {"accountDesc", Kind::Required},
                              {"accountType", Kind::Required},
                              {"leadCode", Kind::Optional},
                              {"leadDescription", Kind::Optional}}));
        CLAIR_TRY(t, texts<3>(*k, {"accountID", "accountDesc", "accountType"}));
        // Though the values are dropped, a leadCode or leadDescription that def_text refuses still
        // fails the file.
        CLAIR_TRY(lead, texts<2>(*k, {"leadCode", "leadDescription"}));  // read, not used
        (void)lead;
        doc.accounts.push_back({(*t)[0], (*t)[1], (*t)[2]});
    }
    // Without this element, or with a nil one, the file simply has no relations.
    if (const Node* cs = root->one("customersSuppliers"); cs != nullptr && !cs->nil()) {
        CLAIR_TRY(list, collect(d, *cs, {{"customerSupplier", Kind::List}}, "struct ClairCustomerSupplier"));
        for (const Node* n : list->list("customerSupplier")) {
            if (n->nil()) continue;
            CLAIR_TRY(k, collect(d, *n,
                                 {{"custSupID", Kind::Required},
                                  {"taxRegistrationNr", Kind::Optional},
                                  {"companyName", Kind::Optional},
                                  {"contact", Kind::Optional},
                                  {"streetAddress", Kind::Optional},
                                  {"postalAddress", Kind::Optional},
                                  {"telephone", Kind::Optional},
                                  {"fax", Kind::Optional},
                                  {"eMail", Kind::Optional},
                                  {"website", Kind::Optional}}));
            CLAIR_TRY(t, texts<8>(*k, {"custSupID", "taxRegistrationNr", "companyName", "contact", "telephone", "fax",
                                       "eMail", "website"}));
            // The two empty braces stand for the addresses, which are read next and assigned once
            // both have succeeded.
            CCustSup r{(*t)[0], (*t)[1], (*t)[2], (*t)[3], (*t)[4], (*t)[5], (*t)[6], (*t)[7], {}, {}};
            CLAIR_TRY(sa, read_address(d, *k, "streetAddress"));
            CLAIR_TRY(pa, read_address(d, *k, "postalAddress"));
            r.streetAddress = *sa;
            r.postalAddress = *pa;
            doc.relations.push_back(std::move(r));
        }
    }
    CLAIR_TRY(tr, collect(d, *root->one("transactions"),
                          {{"numberEntries", Kind::Optional},
                           {"totalDebit", Kind::Optional},
                           {"totalCredit", Kind::Optional},
                           {"journal", Kind::List}},
                          "struct ClairJournal"));
    // Missing totals pass as "" here; convert parses them after the lines have been added up.
    CLAIR_TRY(totals, texts<2>(*tr, {"totalDebit", "totalCredit"}));
    doc.totalDebit = (*totals)[0];
    doc.totalCredit = (*totals)[1];
    // def_text gives "" for a missing element, so presence has to be asked separately. A missing
    // numberEntries skips the count check in convert, while one that is present but blank is
    // refused there.
    if (tr->one("numberEntries") != nullptr) {
        CLAIR_TRY(entries, def_text(*tr, "numberEntries"));
        doc.numberEntries = std::move(*entries);
    }
    for (const Node* jn : tr->list("journal")) {
        CLAIR_TRY(jk, collect(d, *jn,
                              {{"journalID", Kind::Required},
                               {"description", Kind::Optional},
                               {"type", Kind::Optional},
                               {"transaction", Kind::List}},
                              "struct ClairTransaction"));
        CLAIR_TRY(jt, texts<3>(*jk, {"journalID", "description", "type"}));
        // The record starts without transactions and is moved into the document once they have
        // been read. Transactions and lines are built the same way, each moved into its parent
        // when its own children are complete.
        CJournal j{(*jt)[0], (*jt)[1], (*jt)[2], {}};
        for (const Node* tn : jk->list("transaction")) {
            CLAIR_TRY(tk, collect(d, *tn,
                                  {{"transactionID", Kind::Required},
                                   {"description", Kind::Optional},
                                   {"period", Kind::Optional},
                                   {"transactionDate", Kind::Optional},
                                   {"line", Kind::List}},
                                  "struct ClairTransactionLine"));
            CLAIR_TRY(tt, texts<4>(*tk, {"transactionID", "description", "period", "transactionDate"}));
            CTransaction t{(*tt)[0], (*tt)[1], (*tt)[2], (*tt)[3], {}};
            for (const Node* ln : tk->list("line")) {
                CLAIR_TRY(lk, collect(d, *ln,
                                      {{"recordID", Kind::Required},
                                       {"accountID", Kind::Required},
                                       {"documentID", Kind::Optional},
                                       {"effectiveDate", Kind::Optional},
                                       {"description", Kind::Optional},
                                       {"custSupID", Kind::Optional},
                                       {"debitAmount", Kind::Optional},
                                       {"creditAmount", Kind::Optional},
                                       {"vatCode", Kind::Optional},
                                       {"vatPercentage", Kind::Optional},
                                       {"vat", Kind::List}},
                                      "struct ClairVat"));
                // The order of these ten names is the order of the fields in CLine, which the
                // initialiser below fills by index.
                CLAIR_TRY(lt, texts<10>(*lk, {"recordID", "accountID", "documentID", "effectiveDate", "description",
                                              "custSupID", "debitAmount", "creditAmount", "vatCode", "vatPercentage"}));
                const auto& v = *lt;
                CLine line{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], {}};
                for (const Node* vn : lk->list("vat")) {
                    if (vn->nil()) continue;
                    // vatAmount is listed as an element a group can have, but only the code and
                    // the percentage are carried on.
                    CLAIR_TRY(vk, collect(d, *vn,
                                          {{"vatCode", Kind::Optional},
                                           {"vatPercentage", Kind::Optional},
                                           {"vatAmount", Kind::Optional}}));
                    CLAIR_TRY(vt, texts<2>(*vk, {"vatCode", "vatPercentage"}));
                    line.vat.push_back({(*vt)[0], (*vt)[1]});
                }
                t.lines.push_back(std::move(line));
            }
            j.transactions.push_back(std::move(t));
        }
        doc.journals.push_back(std::move(j));
    }
    return doc;
}

// ---- conversion ----

std::string trimmed(std::string_view s) { return std::string(trim_unicode_space(s)); }
// A text of nothing but blanks counts as absent; otherwise the trimmed text is returned, not the
// original.
std::optional<std::string> absent_when_empty(std::string_view s) {
    auto t = trimmed(s);
    if (t.empty()) return std::nullopt;
    return t;
}

// Reads a whole number between `min` and `max`, both included, with blanks around it and one
// leading sign allowed: " +12 " gives 12. `prefix` is put before the reason in the error, so it
// should end in a separator such as ": ".
Result<std::int64_t> parse_i64(std::string_view raw, const std::string& prefix, std::int64_t min, std::int64_t max) {
    const std::string t = trimmed(raw);
    const auto bad = [&](const char* why) { return fail(CoreError::import(prefix + why)); };
    if (t.empty()) return bad("cannot parse integer from empty string");
    std::string_view s = t;
    const bool negative = s.front() == '-';
    if (s.front() == '+' || s.front() == '-') s.remove_prefix(1);
    // Refuses a lone sign, a second sign, decimals and inner blanks. After this only digits are
    // left, so from_chars reads to the end and the pointer it returns tells nothing more.
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return bad("invalid digit found in string");
    }
    // from_chars takes a minus but no plus, so only the minus is put back. It is put back before
    // the conversion rather than applied to the result, because the smallest 64-bit value has no
    // positive counterpart that fits.
    const std::string signed_text = (negative ? "-" : "") + std::string(s);
    std::int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
    (void)ptr;
    // On overflow from_chars leaves `v` at 0, which could lie within the range, so the error code
    // has to be tested as well as the bounds.
    if (ec == std::errc::result_out_of_range || v < min || v > max) {
        return bad(negative ? "number too small to fit in target type" : "number too large to fit in target type");
    }
    return v;
}

Result<Date> parse_clair_date(const std::string& raw) {
    auto d = bank::parse_date_pattern(trimmed(raw), "%Y-%m-%d");
    if (!d) return fail(CoreError::import("Invalid date '" + raw + "': " + d.error()));
    return *d;
}

// The period a `period` text names: 1 to 12, or 0 for the opening balance. Packages write
// the number alone, with leading zeros, or after the year or a letter (2024-03, P03, 003):
// the last two characters decide.
std::optional<unsigned> clair_period_from_text(std::string_view raw) {
    const std::string t = trimmed(raw);
    if (t.empty()) return std::nullopt;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    unsigned value = 0;
    // A single character has no second-last one to look at, so it is handled apart: "3" is period
    // 3 and "0" the opening balance.
    if (t.size() == 1) {
        if (!digit(t[0])) return std::nullopt;
        value = static_cast<unsigned>(t[0] - '0');
    } else {
        const char a = t[t.size() - 2];
        const char b = t[t.size() - 1];
        // Takes a signed single digit: "+3" is period 3. Other characters before a lone last digit
        // give no period, so "2024-3" and "P3" are not read, while "2024-03" and "P03" both give
        // 3.
        if (a == '+' && digit(b)) {
            value = static_cast<unsigned>(b - '0');
        } else if (digit(a) && digit(b)) {
            value = static_cast<unsigned>((a - '0') * 10 + (b - '0'));
        } else {
            return std::nullopt;
        }
    }
    // Two digits can also be the end of something else: "2024" ends in 24 and "2024-13" in 13, and
    // neither is a period. The caller then falls back on the booking's date.
    if (value > 12) return std::nullopt;
    return value;
}

Date last_day_of_month(int y, unsigned m) {
    using namespace std::chrono;
    // Leaves the length of the month to the calendar: month 2 gives the 29th for 2024 and the 28th
    // for 2023.
    const year_month_day_last last{year{y}, month_day_last{month{m}}};
    const Date d{last};
    if (d.ok()) return d;
    return Date{year{y}, month{m}, day{28}};
}

// The journal types the packages name; compared without regard to letter case. The type is
// free text in the format: any other name, or none, is a memorial.
JournalType clair_journal_type(std::string_view type) {
    // Names must be written in lower case, since only the type being looked up is lowered. They
    // are compared whole, so "kas" does not catch "kas-bank-giro", and a longer name such as
    // "bankboek" falls through to Memorial.
    static const std::pair<std::string_view, JournalType> kNames[] = {
        {"beginbalans", JournalType::Opening},
        {"inkoop", JournalType::Purchase},
        {"inkomende facturen", JournalType::Purchase},
        {"verkoop", JournalType::Sales},
        {"uitgaande facturen", JournalType::Sales},
        {"bank", JournalType::Bank},
        {"kas-bank-giro", JournalType::Bank},
        {"kas", JournalType::Cash},
        {"memoriaal", JournalType::Memorial},
    };
    const std::string lower = ascii_lower(type);
    for (const auto& [name, journal_type] : kNames) {
        if (lower == name) return journal_type;
    }
    return JournalType::Memorial;
}

// An account type as compared: letters in lower case, é, è, ê and ë as e, blanks and hyphens
// left out ("Materiële vaste activa" and "MATERIELE VASTE-ACTIVA" are one type).
std::string account_type_key(std::string_view type) {
    std::string out;
    for (std::size_t i = 0; i < type.size(); ++i) {
        const char c = type[i];
        // Dropping these makes "W & V" equal to "w&v" and "winst- en verlies" equal to "winst en
        // verlies".
        if (c == ' ' || c == '\t' || c == '-') continue;
        // é è ê ë and É È Ê Ë in UTF-8: C3 A8..AB and C3 88..8B.
        if (c == '\xC3' && i + 1 < type.size()) {
            // The cast matters: where char is signed, a byte such as A8 is negative and would
            // never fall within these ranges.
            const auto next = static_cast<unsigned char>(type[i + 1]);
            if ((next >= 0xA8 && next <= 0xAB) || (next >= 0x88 && next <= 0x8B)) {
                out += 'e';
                // Steps over the second byte, so that the two bytes of the letter yield one 'e'.
                ++i;
                continue;
            }
        }
        // Only A to Z are lowered. Digits, signs such as '&' and the bytes of other UTF-8 letters
        // are copied as they are, so those letters match only when written the same way.
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

// The account types the packages write: the kinds (B, P, Balans, W&V, Assets, Income, ...)
// and the categories of the Dutch annual accounts (Omzet, Debiteuren, Eigen vermogen, ...),
// each compared as `account_type_key` makes it. A type outside these lists is refused: a
// balance account taken for a result account (or the other way round) would corrupt the
// balance sheet and the year-end close. A phrase that holds a word of the other list
// ("Onverdeeld resultaat", "Belastingen en premies") is listed whole on its own side.
std::optional<AccountType> clair_account_type(std::string_view type) {
    // Entries may be written with accents, blanks and hyphens, because they go through
    // account_type_key as well when compared. This list is searched first: a name standing in both
    // would make a balance account.
    static constexpr std::string_view kBalance[] = {
        // kinds
        "b", "bal", "balans", "assets", "liabilities", "equity",
        // categories
        "activa", "passiva", "vaste activa", "materiële vaste activa", "immateriële vaste activa",
        "financiële vaste activa", "vlottende activa", "voorraad", "voorraden", "vorderingen", "debiteuren",
        "crediteuren", "liquide middelen", "bank", "kas", "eigen vermogen", "kapitaal", "privé", "reserves",
        "voorzieningen", "schulden", "kortlopende schulden", "langlopende schulden", "btw", "btw te betalen",
        "btw te vorderen", "omzetbelasting", "omzetbelasting te betalen", "omzetbelasting te vorderen",
        "belastingen en premies", "belastingen en premies sociale verzekeringen", "onverdeeld resultaat",
        "tussenrekening", "tussenrekeningen", "kruisposten"};
    static constexpr std::string_view kProfitLoss[] = {
        // kinds
        "p", "w", "vw", "w&v", "winst- en verliesrekening", "winst en verliesrekening", "winst- en verlies",
        "winst en verlies", "income", "expenses", "revenue", "costs",
        // categories
        "omzet", "opbrengst", "opbrengsten", "kosten", "inkoop", "inkoopwaarde", "kostprijs", "lonen", "salarissen",
        "lonen en salarissen", "afschrijving", "afschrijvingen", "rente", "rentebaten", "rentelasten",
        "financiële baten en lasten", "belastingen naar de winst", "vennootschapsbelasting", "resultaat",
        "resultatenrekening"};
    const std::string key = account_type_key(type);
    // A blank type, or one made up of hyphens alone, names nothing and is refused by the caller
    // like an unknown one.
    if (key.empty()) return std::nullopt;
    // Whole keys are compared, not beginnings: "Bankkosten" is not caught by "bank" here and ends
    // up as a result account through the "kosten" rule below.
    for (const auto name : kBalance) {
        if (key == account_type_key(name)) return AccountType::Balance;
    }
    for (const auto name : kProfitLoss) {
        if (key == account_type_key(name)) return AccountType::ProfitLoss;
    }
    // One word that ends in "kosten" (Personeelskosten, Huisvestingskosten) is a kind of
    // costs. A phrase is not: "Vooruitbetaalde kosten" and "Nog te betalen kosten" are
    // balance items.
    const std::string_view written = trim_unicode_space(type);
    // The blank is looked for in the written text because the key has lost it: "Vooruitbetaalde
    // kosten" has the key "vooruitbetaaldekosten", which also ends in "kosten". A hyphen does not
    // make a phrase, so "Auto-kosten" counts as one word.
    if (written.find_first_of(" \t") == std::string_view::npos && key.ends_with("kosten")) {
        return AccountType::ProfitLoss;
    }
    return std::nullopt;
}

Address convert_clair_address(const std::optional<CAddress>& a) {
    // A missing address stays a default Address and does not get the country filled in below.
    if (!a) return {};
    std::string street = trimmed(a->address);
    // The whole address goes first; the separate parts are used only when it is blank, and the two
    // are not combined.
    if (street.empty()) street = street_with_number(a->streetname, a->number, a->numberExtension);
    Address out{std::move(street), trimmed(a->city), trimmed(a->postalCode), trimmed(a->country)};
    // An address that is present but names no country is taken to be Dutch, even when its other
    // parts are blank too.
    if (out.country.empty()) out.country = "NL";
    return out;
}

ImportedRelation convert_clair_customer_supplier(const CCustSup& c) {
    ImportedRelation r;
    r.id = trimmed(c.custSupID);
    r.name = trimmed(c.companyName);
    r.contact = absent_when_empty(c.contact);
    r.telephone = absent_when_empty(c.telephone);
    r.fax = absent_when_empty(c.fax);
    r.email = absent_when_empty(c.eMail);
    r.website = absent_when_empty(c.website);
    if (c.taxRegistrationNr.starts_with("NL")) r.tax_registration_country = "NL";
    // The number keeps its "NL" prefix here; the country set above is an addition, not a part
    // split off.
    r.tax_ident = absent_when_empty(c.taxRegistrationNr);
    r.street_address = convert_clair_address(c.streetAddress);
    // Set only when the file gives a postal address, so that its absence stays visible. The street
    // address above is assigned either way.
    if (c.postalAddress) r.postal_address = convert_clair_address(c.postalAddress);
    return r;
}

// Has three outcomes: an error for text that is no exact decimal, an empty optional for a blank
// amount, and the value. `name` is the element's name, used in the message only.
Result<std::optional<Decimal>> clair_amount(const std::string& raw, const char* name) {
    const std::string t = trimmed(raw);
    if (t.empty()) return std::optional<Decimal>{};
    auto d = Decimal::parse_exact(t);
    if (!d) return fail(CoreError::import(std::string("Invalid ") + name + " '" + t + "': " + d.error().message));
    return std::optional<Decimal>{*d};
}

// `where` names the line's transaction in messages, `date` is the transaction's date and
// `position` counts its lines from 1.
Result<ImportedTransactionLine> convert_clair_line(const CLine& l, const std::string& where, Date date,
                                                   std::int64_t position) {
    ImportedTransactionLine out;
    // The record number is text; a line whose number is not a whole number is numbered by
    // its place.
    const std::string record = trimmed(l.recordID);
    // A place can equal a number written on another line: records "2" and "X", in that order, both
    // give 2. convert therefore passes the finished list through number_lines_uniquely.
    out.line_nr = whole_number(record).value_or(position);
    // A line without its own date is booked on its transaction's date.
    if (trimmed(l.effectiveDate).empty()) {
        out.effective_date = date;
    } else {
        auto effective = parse_clair_date(l.effectiveDate);
        if (!effective) return fail(effective.error());
        out.effective_date = *effective;
    }
    // Both amounts are parsed before a side is chosen, so an unreadable creditAmount fails the
    // line even when the debitAmount is fine.
    auto debit = clair_amount(l.debitAmount, "debitAmount");
    if (!debit) return fail(debit.error());
    auto credit = clair_amount(l.creditAmount, "creditAmount");
    if (!credit) return fail(credit.error());
    // A line is on one side: the format has no reading of a line that carries both.
    if (*debit && !(*debit)->is_zero() && *credit && !(*credit)->is_zero()) {
        return fail(CoreError::import("Line " + record + " of " + where + " has both a debitAmount (" +
                                      (*debit)->to_string() + ") and a creditAmount (" + (*credit)->to_string() +
                                      ")"));
    }
    // A zero counts as not filled in: debit 0.00 with credit 25.00 is a credit of 25.00. The sign
    // is kept and does not switch sides, so -25.00 as debitAmount stays a debit of -25.00.
    if (*debit && !(*debit)->is_zero()) {
        out.amount = **debit;
        out.debit_credit = DebitCredit::Debit;
    } else if (*credit && !(*credit)->is_zero()) {
        out.amount = **credit;
        out.debit_credit = DebitCredit::Credit;
    } else {
        // A line without an amount is kept as a zero debit. It changes no total, but it still
        // counts as a line when numberEntries is compared.
        out.amount = Decimal::from_int(0);
        out.debit_credit = DebitCredit::Debit;
    }
    out.account_id = trimmed(l.accountID);
    out.doc_ref = absent_when_empty(l.documentID);
    out.description = trimmed(l.description);
    out.relation_id = absent_when_empty(l.custSupID);
    return out;
}

// Notes a line's VAT code with its rate; an empty code is no code.
Result<void> note_vat(VatRates& rates, const CVat& vat, const std::string& where) {
    // A percentage without a code is passed over as well, since there is no code to note it under.
    if (trimmed(vat.vatCode).empty()) return {};
    // A blank percentage is handed on as no value, which keeps "no rate given" apart from a
    // written rate of 0.
    const auto percentage =
        trimmed(vat.vatPercentage).empty() ? std::nullopt : std::optional<std::string_view>(vat.vatPercentage);
    return rates.note(vat.vatCode, percentage, "vatPercentage", where);
}

// Checks and converts the records, ending at the first error, so no partly filled result gets out.
// `sums` and `rates` fill up while the journals are walked; the VAT codes, the declared totals and
// the line count must therefore come after that loop.
Result<ParsedAuditFile> convert(const CDoc& d) {
    ParsedAuditFile out;
    LineSums sums;
    VatRates rates;
    const auto& h = d.header;
    // The bounds are those of a 32-bit integer, so the cast below loses nothing.
    auto fy = parse_i64(h.at("fiscalYear"), "Invalid fiscalYear: ", INT32_MIN, INT32_MAX);
    if (!fy) return fail(fy.error());
    const auto year = static_cast<std::int32_t>(*fy);
    auto start = parse_clair_date(h.at("startDate"));
    if (!start) return fail(start.error());
    // These two only have to be valid dates; the parsed values are dropped and the header keeps
    // the texts. The start date is parsed apart because the periods may need it.
    for (const char* name : {"endDate", "dateCreated"}) {
        if (auto ok = parse_clair_date(h.at(name)); !ok) return fail(ok.error());
    }
    out.header.fiscalYear = year;
    out.header.startDate = trimmed(h.at("startDate"));
    out.header.endDate = trimmed(h.at("endDate"));
    out.header.curCode = trimmed(h.at("currencyCode"));
    out.header.dateCreated = trimmed(h.at("dateCreated"));
    out.header.softwareDesc = trimmed(h.at("productID"));
    out.header.softwareVersion = trimmed(h.at("productVersion"));
    out.company_ident = trimmed(h.at("companyID"));
    out.company_name = trimmed(h.at("companyName"));
    const std::string& tax = h.at("taxRegistrationNr");
    out.tax_registration_country = tax.starts_with("NL") ? "NL" : "";
    out.tax_reg_ident = trimmed(tax);

    for (const auto& r : d.relations) out.relations.push_back(convert_clair_customer_supplier(r));
    for (const auto& a : d.accounts) {
        ImportedAccount acc;
        acc.id = trimmed(a.accountID);
        acc.description = trimmed(a.accountDesc);
        const std::string type = trimmed(a.accountType);
        const auto account_type = clair_account_type(type);
        // An account without a type is refused here too, with '' as the type in the message.
        if (!account_type) {
            return fail(CoreError::import("Unknown CLAIR account type '" + type + "' for account " + acc.id));
        }
        acc.account_type = *account_type;
        // Only this exact spelling is left out of the category; "balans" or "B" is kept as
        // written.
        if (!type.empty() && type != "Balans") acc.category = type;
        out.accounts.push_back(std::move(acc));
    }

    // Keyed by period number, so a period is made once however many bookings name it, and the list
    // comes out in ascending order whatever the order of the bookings.
    std::map<unsigned, ImportedPeriod> periods;
    for (const auto& j : d.journals) {
        for (const auto& t : j.transactions) {
            const auto p = clair_period_from_text(t.period);
            // Period 0, the opening balance, has no month of its own.
            if (!p || *p == 0 || periods.contains(*p)) continue;
            using namespace std::chrono;
            // Periods are taken as calendar months of the fiscal year: "02" in 2024 runs from
            // 2024-02-01 to 2024-02-29.
            Date first{std::chrono::year{year}, month{*p}, day{1}};
            // Months 1 to 12 all have a first day, so only a fiscalYear beyond what the calendar
            // type can hold fails this test; the file's start date then stands in.
            if (!first.ok()) first = *start;
            periods[*p] = ImportedPeriod{static_cast<std::uint8_t>(*p), "Periode " + std::to_string(*p), first,
                                         last_day_of_month(year, *p)};
        }
    }
    for (auto& [n, p] : periods) out.periods.push_back(p);

    for (const auto& j : d.journals) {
        ImportedJournal journal{trimmed(j.journalID), trimmed(j.description), clair_journal_type(trimmed(j.type))};
        if (journal.description.empty()) journal.description = journal.id;
        for (const auto& t : j.transactions) {
            ImportedTransaction tr;
            // The number is text (I2024-0001); it stays the booking's reference to the file.
            tr.nr = trimmed(t.transactionID);
            // The number identifies the booking in the messages below and is its reference to the
            // file, so a blank one is refused.
            if (tr.nr.empty()) {
                return fail(CoreError::import("A transaction in journal " + journal.id + " has an empty transactionID"));
            }
            // A number that is not whole gives id 0, so several bookings can share that id; `nr`
            // is what tells them apart.
            tr.id = whole_number(tr.nr).value_or(0);
            // Every booking needs a readable date, even when its lines carry their own: it also
            // supplies the period when the period text gives none.
            auto date = parse_clair_date(t.transactionDate);
            if (!date) return fail(date.error());
            tr.date = *date;
            const auto p = clair_period_from_text(t.period);
            // The test is whether a period was found, not whether it is above zero, so the opening
            // balance stays 0. A period "2024-13" on a booking of 2024-12-31 falls back to 12.
            tr.period_number = static_cast<std::uint8_t>(p ? *p : static_cast<unsigned>(date->month()));
            const std::string where = "transaction " + tr.nr + " in journal " + journal.id;
            for (const auto& l : t.lines) {
                // The size is taken before the line is added, so the first line gets position 1.
                auto line = convert_clair_line(l, where, tr.date, static_cast<std::int64_t>(tr.lines.size()) + 1);
                if (!line) return fail(line.error());
                tr.lines.push_back(std::move(*line));
                // The code and rate written on the line itself, and those of its `<vat>` groups.
                if (auto noted = note_vat(rates, {l.vatCode, l.vatPercentage}, where); !noted) return fail(noted.error());
                // Groups go into the same rates as the line's own code, and into those of the
                // whole file, not of one booking.
                for (const auto& group : l.vat) {
                    if (auto noted = note_vat(rates, group, where); !noted) return fail(noted.error());
                }
            }
            // Needs the complete list, since a later line can carry a number that an earlier one
            // was given.
            number_lines_uniquely(tr.lines);
            // Runs once all lines are in, because a booking balances only as a whole. On success
            // its totals join those of the file.
            if (auto balanced = add_transaction(sums, tr, where); !balanced) return fail(balanced.error());
            // A booking whose period text could not be read has taken the month of its date, 1 to
            // 12, so only those the file itself marks as period 0 come here.
            if (tr.period_number == 0) date_opening_in_year(tr, out.header.startDate);
            tr.journal_id = journal.id;
            tr.description = trimmed(t.description);
            out.transactions.push_back(std::move(tr));
        }
        // Moved only after its bookings are done, since they and their messages use the journal's
        // id.
        out.journals.push_back(std::move(journal));
    }
    // The format keeps no table of VAT codes: the codes are those its lines name.
    for (const auto& code : rates.codes()) out.vat_codes.push_back({code, code, std::nullopt, std::nullopt, rates.rate(code)});

    auto td = Decimal::parse_exact(trimmed(d.totalDebit));
    if (!td) return fail(CoreError::import("Invalid totalDebit: " + td.error().message));
    auto tc = Decimal::parse_exact(trimmed(d.totalCredit));
    if (!tc) return fail(CoreError::import("Invalid totalCredit: " + tc.error().message));
    out.total_debit = *td;
    out.total_credit = *tc;
    // Compares with the sums over all journals, so a total declared per journal would not pass.
    if (auto matches = check_declared_totals(sums, *td, *tc); !matches) return fail(matches.error());
    // Two bookings of two and three lines need numberEntries 5, not 2. Without the element there
    // is no check, and lines_count is left as it was.
    if (d.numberEntries) {
        auto entries =
            parse_i64(*d.numberEntries, "Invalid numberEntries '" + *d.numberEntries + "': ", 0, INT64_MAX);
        if (!entries) return fail(entries.error());
        // The file's count of booking lines.
        if (*entries != sums.lines) {
            return fail(CoreError::import("numberEntries " + std::to_string(*entries) +
                                          " does not match the number of lines (" + std::to_string(sums.lines) + ")"));
        }
        out.lines_count = *entries;
    }
    return out;
}

}  // namespace

// Runs the stages in order: size limit, encoding, XML tree, plain records, conversion. The size is
// tested first, so that a file over the limit is refused before its bytes are scanned or parsed.
// The prefix of the message tells reading and parsing errors from those of the conversion, which
// pass through unchanged.
Result<ParsedAuditFile> parse_clair_file(std::string_view bytes) {
    if (bytes.size() > xml::kMaxDocumentBytes) {
        return fail(CoreError::import("Failed to read CLAIR file: " + xml::too_large_message(bytes.size())));
    }
    // The encoding the declaration names (ISO-8859-1, Windows-1252, ISO-8859-15); else UTF-8,
    // and a file that is not UTF-8 either is taken for ISO-8859-1, as older packages wrote.
    const char* encoding = xml::readable_encoding(xml::declared_encoding(bytes));
    // Reached only when the declaration gives no encoding that can be read; one that can be read
    // is followed without looking at the bytes. A lone byte E9, the é of ISO-8859-1, is not valid
    // UTF-8 and leads to the second choice.
    if (encoding == nullptr) encoding = is_valid_utf8(bytes) ? "UTF-8" : "ISO-8859-1";
    auto tree = xml::parse(bytes, encoding);
    if (!tree) return fail(CoreError::import("CLAIR parse error: " + tree.error()));
    auto doc = read_document(*tree);
    if (!doc) return fail(CoreError::import("CLAIR parse error: " + doc.error()));
    return convert(*doc);
}

}  // namespace vorandel::audit
