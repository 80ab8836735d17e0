/*
 * Converts ledger records to JSON trees with to_json and reads them back from a Reader with
 * decode_record. Nested records go through the to_json of their own type: a transaction builds its
 * lines, a relation its addresses and bank accounts. Decimals, dates and enums are written as
 * text. An empty optional is written either as null, through opt, or by leaving its key out, and
 * which of the two applies is decided field by field. The key strings on the writing and reading
 * sides must stay the same for a record to survive the round trip.
 */
#include "vorandel/ledger/records_json.hpp"

namespace vorandel {

namespace {
// Gives JSON null for an empty optional, so the key stays present in the output. A value is
// converted according to T.
template <class T>
OrderedJson opt(const std::optional<T>& v) {
    if (!v) return nullptr;
    // `if constexpr` compiles just the branch that fits T. With a plain `if`, the final `return
    // *v` would also have to compile for Decimal, Date and Address.
    if constexpr (std::is_same_v<T, Decimal>) {
        // Written as text, so the amount does not pass through a double and lose digits.
        return v->to_string();
    } else if constexpr (std::is_same_v<T, Date>) {
        return format_date(*v);
    } else if constexpr (std::is_same_v<T, Address>) {
        return to_json(*v);
    } else {
        // Types that OrderedJson can be built from directly, such as strings and integers.
        return *v;
    }
}
}  // namespace

OrderedJson to_json(const Journal& v) {
    OrderedJson o = OrderedJson::object();
    o["company_id"] = v.company_id;
    o["id"] = v.id;
    o["description"] = v.description;
    // The name written here is the one journal_type_from accepts.
    o["journal_type"] = to_string(v.journal_type);
    return o;
}

// Two conventions meet in this record: doc_ref, relation_id and invoice_ref are always written, as
// null when empty, while base_amount appears only when set.
OrderedJson to_json(const TransactionLine& v) {
    OrderedJson o = OrderedJson::object();
    o["line_nr"] = v.line_nr;
    o["account_id"] = v.account_id;
    o["doc_ref"] = opt(v.doc_ref);
    o["effective_date"] = format_date(v.effective_date);
    o["description"] = v.description;
    o["amount"] = v.amount.to_string();
    o["debit_credit"] = to_string(v.debit_credit);
    o["relation_id"] = opt(v.relation_id);
    o["invoice_ref"] = opt(v.invoice_ref);
    // Left out rather than null when empty; a consumer that tests for the key would see a
    // difference if this used opt.
    if (v.base_amount) o["base_amount"] = v.base_amount->to_string();
    return o;
}

// The required fields come first, then the nested lines, then four optional fields whose keys are
// written only when they hold a value.
OrderedJson to_json(const Transaction& v) {
    OrderedJson o = OrderedJson::object();
    o["company_id"] = v.company_id;
    o["id"] = v.id;
    o["journal_id"] = v.journal_id;
    o["description"] = v.description;
    o["period_number"] = v.period_number;
    o["fiscal_year"] = v.fiscal_year;
    o["date"] = format_date(v.date);
    // Starting from array() makes a transaction without lines give [] rather than null, which a
    // default-constructed value would give.
    OrderedJson lines = OrderedJson::array();
    for (const auto& l : v.lines) lines.push_back(to_json(l));
    // Moved to avoid copying the whole tree of lines; `lines` is not used after this.
    o["lines"] = std::move(lines);
    // For a transaction without currency, rate, reversal or source, the object ends at "lines".
    if (v.currency) o["currency"] = *v.currency;
    if (v.exchange_rate) o["exchange_rate"] = v.exchange_rate->to_string();
    if (v.reverses_id) o["reverses_id"] = *v.reverses_id;
    if (v.source_ref) o["source_ref"] = *v.source_ref;
    return o;
}

// Both dates go through format_date and are not compared here; a period is written as it stands.
OrderedJson to_json(const FiscalPeriod& v) {
    OrderedJson o = OrderedJson::object();
    o["company_id"] = v.company_id;
    o["fiscal_year"] = v.fiscal_year;
    o["period_number"] = v.period_number;
    o["description"] = v.description;
    o["start_date"] = format_date(v.start_date);
    o["end_date"] = format_date(v.end_date);
    o["status"] = to_string(v.status);
    return o;
}

// category and rgs_code are written as null when empty, so every account object has the same keys.
OrderedJson to_json(const LedgerAccount& v) {
    OrderedJson o = OrderedJson::object();
    o["company_id"] = v.company_id;
    o["id"] = v.id;
    o["description"] = v.description;
    o["account_type"] = to_string(v.account_type);
    o["category"] = opt(v.category);
    o["rgs_code"] = opt(v.rgs_code);
    return o;
}

// The three amounts are copied as given; balance is not recomputed from debit and credit.
OrderedJson to_json(const AccountBalance& v) {
    OrderedJson o = OrderedJson::object();
    o["account_id"] = v.account_id;
    o["description"] = v.description;
    o["account_type"] = to_string(v.account_type);
    o["debit"] = v.debit.to_string();
    o["credit"] = v.credit.to_string();
    o["balance"] = v.balance.to_string();
    return o;
}

// Also reached through opt for an optional address, so a change here affects both addresses of a
// Relation.
OrderedJson to_json(const Address& v) {
    OrderedJson o = OrderedJson::object();
    o["street"] = v.street;
    o["city"] = v.city;
    o["postal_code"] = v.postal_code;
    o["country"] = v.country;
    return o;
}

// An account without bank_id still carries the key, with null.
OrderedJson to_json(const BankAccount& v) {
    OrderedJson o = OrderedJson::object();
    o["account_nr"] = v.account_nr;
    o["bank_id"] = opt(v.bank_id);
    return o;
}

// street_address is a plain member and gives an object each time, whereas postal_address is
// optional and may give null.
OrderedJson to_json(const Relation& v) {
    OrderedJson o = OrderedJson::object();
    o["company_id"] = v.company_id;
    o["id"] = v.id;
    o["name"] = v.name;
    o["contact"] = opt(v.contact);
    o["telephone"] = opt(v.telephone);
    o["fax"] = opt(v.fax);
    o["email"] = opt(v.email);
    o["website"] = opt(v.website);
    o["commerce_nr"] = opt(v.commerce_nr);
    o["tax_registration_country"] = v.tax_registration_country;
    o["tax_ident"] = opt(v.tax_ident);
    o["street_address"] = to_json(v.street_address);
    o["postal_address"] = opt(v.postal_address);
    OrderedJson banks = OrderedJson::array();
    // Keeps the order of v.bank_accounts; an empty list gives [].
    for (const auto& b : v.bank_accounts) banks.push_back(to_json(b));
    o["bank_accounts"] = std::move(banks);
    return o;
}

// The rate is written as decimal text, and an account id that is not set as null.
OrderedJson to_json(const VatCode& v) {
    OrderedJson o = OrderedJson::object();
    o["company_id"] = v.company_id;
    o["id"] = v.id;
    o["description"] = v.description;
    o["rate"] = v.rate.to_string();
    o["to_pay_account_id"] = opt(v.to_pay_account_id);
    o["to_claim_account_id"] = opt(v.to_claim_account_id);
    return o;
}

}  // namespace vorandel

namespace vorandel::json {

// The string handed to RecordDecoder names the record type. Each call in the chain ties a key to
// the member of `out` with the same name, and the result of the closing run() is returned to the
// caller.
Status decode_record(Reader& r, Journal& out) {
    return RecordDecoder(r, "Journal")
        .required("company_id", out.company_id)
        .required("id", out.id)
        .required("description", out.description)
        .required("journal_type", out.journal_type)
        .run();
}

// The optional keys are the ones the writer may leave out or set to null, so base_amount has to
// stay optional for its output to be readable.
Status decode_record(Reader& r, TransactionLine& out) {
    return RecordDecoder(r, "TransactionLine")
        .required("line_nr", out.line_nr)
        .required("account_id", out.account_id)
        .optional("doc_ref", out.doc_ref)
        .required("effective_date", out.effective_date)
        .required("description", out.description)
        .required("amount", out.amount)
        .required("debit_credit", out.debit_credit)
        .optional("relation_id", out.relation_id)
        .optional("invoice_ref", out.invoice_ref)
        .optional("base_amount", out.base_amount)
        .run();
}

// lines is required, which matches the writer: it emits the key even when there are no lines. The
// optional keys here are ones the writer omits when empty.
Status decode_record(Reader& r, Transaction& out) {
    return RecordDecoder(r, "Transaction")
        .required("company_id", out.company_id)
        .required("id", out.id)
        .required("journal_id", out.journal_id)
        .required("description", out.description)
        .required("period_number", out.period_number)
        .required("fiscal_year", out.fiscal_year)
        .required("date", out.date)
        .required("lines", out.lines)
        .optional("currency", out.currency)
        .optional("exchange_rate", out.exchange_rate)
        .optional("reverses_id", out.reverses_id)
        .run();
}

// The two optional keys match the fields that to_json passes through opt.
Status decode_record(Reader& r, LedgerAccount& out) {
    return RecordDecoder(r, "LedgerAccount")
        .required("company_id", out.company_id)
        .required("id", out.id)
        .required("description", out.description)
        .required("account_type", out.account_type)
        .optional("category", out.category)
        .optional("rgs_code", out.rgs_code)
        .run();
}

// Each of the four parts is required, so an address cannot be given with only some of them.
Status decode_record(Reader& r, Address& out) {
    return RecordDecoder(r, "Address")
        .required("street", out.street)
        .required("city", out.city)
        .required("postal_code", out.postal_code)
        .required("country", out.country)
        .run();
}

Status decode_record(Reader& r, BankAccount& out) {
    return RecordDecoder(r, "BankAccount").required("account_nr", out.account_nr).optional("bank_id", out.bank_id).run();
}

// street_address and bank_accounts are required while postal_address is optional, the same split
// to_json makes between direct values and opt.
Status decode_record(Reader& r, Relation& out) {
    return RecordDecoder(r, "Relation")
        .required("company_id", out.company_id)
        .required("id", out.id)
        .required("name", out.name)
        .optional("contact", out.contact)
        .optional("telephone", out.telephone)
        .optional("fax", out.fax)
        .optional("email", out.email)
        .optional("website", out.website)
        .optional("commerce_nr", out.commerce_nr)
        .required("tax_registration_country", out.tax_registration_country)
        .optional("tax_ident", out.tax_ident)
        .required("street_address", out.street_address)
        .optional("postal_address", out.postal_address)
        .required("bank_accounts", out.bank_accounts)
        .run();
}

// A code may name neither, one or both of its two accounts; the rate is required.
Status decode_record(Reader& r, VatCode& out) {
    return RecordDecoder(r, "VatCode")
        .required("company_id", out.company_id)
        .required("id", out.id)
        .required("description", out.description)
        .required("rate", out.rate)
        .optional("to_pay_account_id", out.to_pay_account_id)
        .optional("to_claim_account_id", out.to_claim_account_id)
        .run();
}

// id is optional, so a period can be read before it has one. valid_from is required, but valid_to
// may be absent, which leaves the period without an end date.
Status decode_record(Reader& r, VatRatePeriod& out) {
    return RecordDecoder(r, "VatRatePeriod")
        .optional("id", out.id)
        .required("company_id", out.company_id)
        .required("vat_code_id", out.vat_code_id)
        .required("rate", out.rate)
        .required("valid_from", out.valid_from)
        .optional("valid_to", out.valid_to)
        .optional("description", out.description)
        .run();
}

}  // namespace vorandel::json
