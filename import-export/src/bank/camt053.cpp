// CAMT.053 reader. expat (without namespace processing) builds a small element tree; the
// records of the statement are then read from it with the usual field rules: children by
// local name in any order, unknown children skipped, a repeated single child or a missing
// required child refused. Namespace declarations are plain attributes here and are ignored.
#include <expat.h>

#include <map>
#include <memory>

#include "vorandel/import_export/bank/readers.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::bank {

namespace {

struct Node {
    std::string raw;    // tag name as written
    std::string local;  // part after the first colon
    // Children and direct text in document order; a text item has a null child.
    struct Item {
        std::unique_ptr<Node> child;
        std::string text;
    };
    std::vector<Item> items;
};

struct TreeBuilder {
    XML_Parser parser = nullptr;
    std::unique_ptr<Node> root;
    std::vector<Node*> stack;
    std::string refused;  // set when the document uses a construct we do not accept

    static void on_start(void* ud, const XML_Char* name, const XML_Char** /*attrs*/) {
        auto* self = static_cast<TreeBuilder*>(ud);
        auto node = std::make_unique<Node>();
        node->raw = name;
        const auto colon = node->raw.find(':');
        node->local = colon == std::string::npos ? node->raw : node->raw.substr(colon + 1);
        Node* raw_ptr = node.get();
        if (self->stack.empty()) {
            self->root = std::move(node);
        } else {
            self->stack.back()->items.push_back({std::move(node), {}});
        }
        self->stack.push_back(raw_ptr);
    }
    static void on_end(void* ud, const XML_Char* /*name*/) { static_cast<TreeBuilder*>(ud)->stack.pop_back(); }
    static void on_text(void* ud, const XML_Char* s, int len) {
        auto* self = static_cast<TreeBuilder*>(ud);
        if (self->stack.empty()) return;
        auto& items = self->stack.back()->items;
        if (items.empty() || items.back().child) items.push_back({nullptr, {}});
        items.back().text.append(s, static_cast<std::size_t>(len));
    }
    static void on_doctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        auto* self = static_cast<TreeBuilder*>(ud);
        self->refused = "document type declarations are not accepted";
        XML_StopParser(self->parser, XML_FALSE);
    }
    static void on_entity(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                          const XML_Char*, const XML_Char*) {
        auto* self = static_cast<TreeBuilder*>(ud);
        self->refused = "entity declarations are not accepted";
        XML_StopParser(self->parser, XML_FALSE);
    }
};

std::string trim_xml_space(std::string_view s) {
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return std::string(s);
}

bool blank(std::string_view s) { return trim_xml_space(s).empty(); }

using Err = std::string;

enum class Kind { Single, Required, List };
struct Field {
    const char* name;
    Kind kind;
};

// Children of one record element, routed by local name.
struct Kids {
    std::map<std::string, std::vector<const Node*>, std::less<>> by_name;

    const Node* one(std::string_view name) const {
        const auto it = by_name.find(name);
        return it == by_name.end() || it->second.empty() ? nullptr : it->second.front();
    }
    const std::vector<const Node*>& list(std::string_view name) const {
        static const std::vector<const Node*> kEmpty;
        const auto it = by_name.find(name);
        return it == by_name.end() ? kEmpty : it->second;
    }
};

std::string field_of(std::string_view local) { return local == "BICFI" ? "BIC" : std::string(local); }

std::expected<Kids, Err> collect(const Node& n, std::initializer_list<Field> fields,
                                 const char* list_record = "struct") {
    Kids kids;
    std::map<std::string, std::string, std::less<>> run_raw;  // list field -> raw name of its run
    std::string active_run;                                   // list field whose run is open
    bool last_was_list_item = false;
    for (const auto& item : n.items) {
        if (!item.child) {
            if (last_was_list_item && !blank(item.text)) {
                return std::unexpected("invalid type: string \"" + trim_xml_space(item.text) + "\", expected " +
                                       list_record);
            }
            continue;
        }
        const Node& c = *item.child;
        const auto name = field_of(c.local);
        const Field* f = nullptr;
        for (const auto& candidate : fields) {
            if (name == candidate.name) f = &candidate;
        }
        if (f == nullptr) {
            active_run.clear();
            last_was_list_item = false;
            continue;
        }
        auto& slot = kids.by_name[name];
        if (f->kind == Kind::List) {
            const bool continues = active_run == name && run_raw[name] == c.raw;
            if (!continues && !slot.empty()) return std::unexpected("duplicate field `" + name + "`");
            active_run = name;
            run_raw[name] = c.raw;
            slot.push_back(&c);
            last_was_list_item = true;
        } else {
            if (!slot.empty()) return std::unexpected("duplicate field `" + name + "`");
            slot.push_back(&c);
            active_run.clear();
            last_was_list_item = false;
        }
    }
    for (const auto& f : fields) {
        if (f.kind == Kind::Required && kids.list(f.name).empty()) {
            return std::unexpected(std::string("missing field `") + f.name + "`");
        }
    }
    return kids;
}

// Text of a text-valued element, surrounding white space removed.
std::expected<std::string, Err> text_of(const Node& n) {
    std::string text;
    for (const auto& item : n.items) {
        if (item.child) return std::unexpected("unexpected start of element `" + item.child->raw + "`, expected text");
        text += item.text;
    }
    return trim_xml_space(text);
}

std::expected<std::optional<std::string>, Err> opt_text(const Kids& k, std::string_view name) {
    const Node* n = k.one(name);
    if (n == nullptr) return std::optional<std::string>{};
    auto t = text_of(*n);
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>{std::move(*t)};
}

// Raw direct text of a record element (the amount record's value).
std::string own_text(const Node& n) {
    std::string text;
    for (const auto& item : n.items) {
        if (!item.child && !blank(item.text)) text += item.text;
    }
    return text;
}

// Outcome of reading the tree: either an XML-level fault (reported with the parse-error
// prefix) or a value fault (amount/date; reported as is).
struct Fault {
    bool xml;
    std::string message;
};
template <class T>
using R = std::expected<T, Fault>;
Fault xml_fault(std::string m) { return {true, std::move(m)}; }

#define BANK_TRY(var, expr)                                        \
    auto var = (expr);                                             \
    if (!var) return std::unexpected(xml_fault(var.error()))

R<Decimal> parse_camt_amount(const std::string& raw) {
    auto d = Decimal::parse(trim_xml_space(raw));
    if (!d) return std::unexpected(Fault{false, "Invalid amount '" + raw + "': " + d.error().message});
    return *d;
}

R<Date> parse_camt_date_text(const std::string& raw) {
    auto d = parse_date_pattern(trim_xml_space(raw), "%Y-%m-%d");
    if (!d) return std::unexpected(Fault{false, "Invalid date '" + raw + "': " + d.error()});
    return *d;
}

// BookgDt / ValDt: Dt, or the date part of DtTm when only that is given.
R<Date> read_camt_date(const Node& n) {
    BANK_TRY(k, collect(n, {{"Dt", Kind::Single}, {"DtTm", Kind::Single}}));
    if (const Node* dt = k->one("Dt")) {
        BANK_TRY(t, text_of(*dt));
        return parse_camt_date_text(*t);
    }
    if (const Node* dtm = k->one("DtTm")) {
        BANK_TRY(t, text_of(*dtm));
        return parse_camt_date_text(t->substr(0, std::min<std::size_t>(t->size(), 10)));
    }
    return std::unexpected(xml_fault("missing field `Dt`"));
}

std::expected<std::optional<std::string>, Err> account_iban(const Node* acct) {
    if (acct == nullptr) return std::optional<std::string>{};
    auto k = collect(*acct, {{"Id", Kind::Single}});
    if (!k) return std::unexpected(k.error());
    const Node* id = k->one("Id");
    if (id == nullptr) return std::optional<std::string>{};
    auto ik = collect(*id, {{"IBAN", Kind::Single}});
    if (!ik) return std::unexpected(ik.error());
    return opt_text(*ik, "IBAN");
}

std::expected<std::optional<std::string>, Err> party_name(const Node* party) {
    if (party == nullptr) return std::optional<std::string>{};
    auto k = collect(*party, {{"Nm", Kind::Single}, {"Pty", Kind::Single}});
    if (!k) return std::unexpected(k.error());
    if (k->one("Nm") != nullptr) return opt_text(*k, "Nm");
    if (const Node* pty = k->one("Pty")) {
        auto pk = collect(*pty, {{"Nm", Kind::Single}});
        if (!pk) return std::unexpected(pk.error());
        return opt_text(*pk, "Nm");
    }
    return std::optional<std::string>{};  // a nameless party
}

std::expected<std::optional<std::string>, Err> agent_bic(const Node* agent) {
    if (agent == nullptr) return std::optional<std::string>{};
    auto k = collect(*agent, {{"FinInstnId", Kind::Single}});
    if (!k) return std::unexpected(k.error());
    const Node* fin = k->one("FinInstnId");
    if (fin == nullptr) return std::optional<std::string>{};
    auto fk = collect(*fin, {{"BIC", Kind::Single}});
    if (!fk) return std::unexpected(fk.error());
    return opt_text(*fk, "BIC");
}

struct Details {
    std::optional<std::string> name, iban, bic, reference;
    std::string remittance;
};

R<Details> read_transaction_details(const Node* ntry_dtls) {
    Details d;
    if (ntry_dtls == nullptr) return d;
    BANK_TRY(k, collect(*ntry_dtls, {{"TxDtls", Kind::List}}, "struct CamtTransactionDetails"));
    const auto& txs = k->list("TxDtls");
    if (txs.empty()) return d;
    BANK_TRY(tk, collect(*txs.front(),
                         {{"RltdPties", Kind::Single}, {"RltdAgts", Kind::Single}, {"RmtInf", Kind::Single}}));
    if (const Node* rp = tk->one("RltdPties")) {
        BANK_TRY(pk, collect(*rp, {{"Dbtr", Kind::Single}, {"DbtrAcct", Kind::Single}, {"Cdtr", Kind::Single},
                                   {"CdtrAcct", Kind::Single}, {"DbtrAgt", Kind::Single}, {"CdtrAgt", Kind::Single}}));
        const Node* cdtr = pk->one("Cdtr");
        BANK_TRY(name, party_name(cdtr != nullptr ? cdtr : pk->one("Dbtr")));
        const Node* cacct = pk->one("CdtrAcct");
        BANK_TRY(iban, account_iban(cacct != nullptr ? cacct : pk->one("DbtrAcct")));
        const Node* cagt = pk->one("CdtrAgt");
        BANK_TRY(bic, agent_bic(cagt != nullptr ? cagt : pk->one("DbtrAgt")));
        d.name = *name;
        d.iban = *iban;
        d.bic = *bic;
    }
    // Newer versions keep the agents in RltdAgts.
    if (const Node* ra = tk->one("RltdAgts"); ra != nullptr && !d.bic) {
        BANK_TRY(ak, collect(*ra, {{"DbtrAgt", Kind::Single}, {"CdtrAgt", Kind::Single}}));
        const Node* cagt = ak->one("CdtrAgt");
        BANK_TRY(bic, agent_bic(cagt != nullptr ? cagt : ak->one("DbtrAgt")));
        d.bic = *bic;
    }
    if (const Node* rmt = tk->one("RmtInf")) {
        BANK_TRY(rk, collect(*rmt, {{"Ustrd", Kind::List}, {"Strd", Kind::Single}}, "string"));
        // Several unstructured lines form one text.
        for (const Node* u : rk->list("Ustrd")) {
            BANK_TRY(t, text_of(*u));
            if (t->empty()) continue;
            if (!d.remittance.empty()) d.remittance += ' ';
            d.remittance += *t;
        }
        if (const Node* strd = rk->one("Strd")) {
            BANK_TRY(sk, collect(*strd, {{"CdtrRefInf", Kind::Single}}));
            if (const Node* cri = sk->one("CdtrRefInf")) {
                BANK_TRY(ck, collect(*cri, {{"Ref", Kind::Single}}));
                BANK_TRY(ref, opt_text(*ck, "Ref"));
                d.reference = *ref;
            }
        }
    }
    return d;
}

R<BankEntry> read_entry(const Node& ntry) {
    BANK_TRY(k, collect(ntry, {{"AcctSvcrRef", Kind::Single}, {"Amt", Kind::Required}, {"CdtDbtInd", Kind::Required},
                               {"BookgDt", Kind::Required}, {"ValDt", Kind::Single}, {"BkTxCd", Kind::Single},
                               {"NtryDtls", Kind::Single}, {"AddtlNtryInf", Kind::Single}}));
    BankEntry e;
    auto amount = parse_camt_amount(own_text(*k->one("Amt")));
    if (!amount) return std::unexpected(amount.error());
    e.amount = *amount;
    BANK_TRY(cd, text_of(*k->one("CdtDbtInd")));
    e.credit_debit = *cd == "CRDT" ? CreditDebit::Credit : CreditDebit::Debit;
    auto date = read_camt_date(*k->one("BookgDt"));
    if (!date) return std::unexpected(date.error());
    e.date = *date;
    if (const Node* vd = k->one("ValDt")) {
        auto v = read_camt_date(*vd);
        if (v) {
            e.value_date = *v;
        } else if (v.error().xml) {
            return std::unexpected(v.error());
        }
    }
    auto details = read_transaction_details(k->one("NtryDtls"));
    if (!details) return std::unexpected(details.error());
    e.counterparty_name = details->name;
    e.counterparty_iban = details->iban;
    e.counterparty_bic = details->bic;
    e.reference = details->reference;
    BANK_TRY(addtl, opt_text(*k, "AddtlNtryInf"));
    if (!details->remittance.empty()) {
        e.description = details->remittance;
    } else if (*addtl) {
        e.description = **addtl;
    }
    BANK_TRY(ref, opt_text(*k, "AcctSvcrRef"));
    e.entry_id = *ref;
    if (const Node* btc = k->one("BkTxCd")) {
        BANK_TRY(bk, collect(*btc, {{"Domn", Kind::Single}}));
        if (const Node* domn = bk->one("Domn")) {
            BANK_TRY(dk, collect(*domn, {{"Cd", Kind::Required}}));
            BANK_TRY(code, text_of(*dk->one("Cd")));
            e.transaction_type = *code;
        }
    }
    return e;
}

// First balance carrying `code`; a debit balance is negative.
R<std::optional<Decimal>> find_balance_by_code(const std::vector<const Node*>& balances, std::string_view code) {
    for (const Node* bal : balances) {
        BANK_TRY(bk, collect(*bal, {{"Tp", Kind::Required}, {"Amt", Kind::Required}, {"CdtDbtInd", Kind::Single}}));
        BANK_TRY(tk, collect(*bk->one("Tp"), {{"CdOrPrtry", Kind::Required}}));
        BANK_TRY(ck, collect(*tk->one("CdOrPrtry"), {{"Cd", Kind::Single}}));
        BANK_TRY(cd, opt_text(*ck, "Cd"));
        if (!*cd || **cd != code) continue;
        auto amount = Decimal::parse(trim_xml_space(own_text(*bk->one("Amt"))));
        if (!amount) return std::optional<Decimal>{};
        BANK_TRY(ind, opt_text(*bk, "CdtDbtInd"));
        if (*ind && **ind == "DBIT") return std::optional<Decimal>{amount->negated()};
        return std::optional<Decimal>{*amount};
    }
    return std::optional<Decimal>{};
}

R<BankStatement> read_statement(const Node& stmt) {
    BANK_TRY(k, collect(stmt, {{"Acct", Kind::Required}, {"Bal", Kind::List}, {"Ntry", Kind::List}},
                        "struct CamtEntry"));
    BankStatement s;
    BANK_TRY(ak, collect(*k->one("Acct"), {{"Id", Kind::Required}, {"Ownr", Kind::Single}, {"Ccy", Kind::Single}}));
    BANK_TRY(iban, account_iban(k->one("Acct")));
    s.account_iban = iban->value_or("");
    if (const Node* ownr = ak->one("Ownr")) {
        BANK_TRY(ok, collect(*ownr, {{"Nm", Kind::Required}}));
        BANK_TRY(nm, text_of(*ok->one("Nm")));
        s.account_name = *nm;
    }
    BANK_TRY(ccy, opt_text(*ak, "Ccy"));
    s.currency = ccy->value_or("EUR");
    const auto& balances = k->list("Bal");
    auto opening = find_balance_by_code(balances, "OPBD");
    if (!opening) return std::unexpected(opening.error());
    if (!*opening) {
        opening = find_balance_by_code(balances, "PRCD");
        if (!opening) return std::unexpected(opening.error());
    }
    s.opening_balance = opening->value_or(Decimal{});
    auto closing = find_balance_by_code(balances, "CLBD");
    if (!closing) return std::unexpected(closing.error());
    s.closing_balance = closing->value_or(Decimal{});
    for (const Node* ntry : k->list("Ntry")) {
        auto e = read_entry(*ntry);
        if (!e) return std::unexpected(e.error());
        s.entries.push_back(std::move(*e));
    }
    if (s.entries.empty()) {
        s.from_date = today_utc();
        s.to_date = s.from_date;
    } else {
        Date lo = s.entries.front().date;
        Date hi = lo;
        for (const auto& e : s.entries) {
            lo = std::min(lo, e.date);
            hi = std::max(hi, e.date);
        }
        s.from_date = lo;
        s.to_date = hi;
    }
    return s;
}

}  // namespace

Result<BankStatementFile> parse_camt053(std::string_view bytes) {
    if (bytes.size() > kMaxStatementBytes) return fail(CoreError::import("CAMT.053 file too large"));
    if (!is_valid_utf8(bytes)) {
        return fail(CoreError::import("Failed to read CAMT.053 file: stream did not contain valid UTF-8"));
    }
    const auto parse_error = [](std::string_view m) { return CoreError::import("CAMT.053 parse error: " + std::string(m)); };

    TreeBuilder tb;
    tb.parser = XML_ParserCreate("UTF-8");
    if (tb.parser == nullptr) return fail(CoreError::internal("XML parser could not be created"));
    const std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> guard(tb.parser, XML_ParserFree);
    XML_SetUserData(tb.parser, &tb);
    XML_SetElementHandler(tb.parser, &TreeBuilder::on_start, &TreeBuilder::on_end);
    XML_SetCharacterDataHandler(tb.parser, &TreeBuilder::on_text);
    XML_SetStartDoctypeDeclHandler(tb.parser, &TreeBuilder::on_doctype);
    XML_SetEntityDeclHandler(tb.parser, &TreeBuilder::on_entity);
    XML_SetParamEntityParsing(tb.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    if (XML_Parse(tb.parser, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) == XML_STATUS_ERROR) {
        if (!tb.refused.empty()) return fail(parse_error(tb.refused));
        return fail(parse_error(std::string(XML_ErrorString(XML_GetErrorCode(tb.parser))) + " at line " +
                                std::to_string(XML_GetCurrentLineNumber(tb.parser)) + " column " +
                                std::to_string(XML_GetCurrentColumnNumber(tb.parser))));
    }
    if (!tb.root) return fail(parse_error("no root element"));

    BankStatementFile file;
    file.source_format = SourceFormat::Camt053;
    auto doc = collect(*tb.root, {{"BkToCstmrStmt", Kind::Required}});
    if (!doc) return fail(parse_error(doc.error()));
    auto bk = collect(*doc->one("BkToCstmrStmt"), {{"Stmt", Kind::List}}, "struct CamtStatement");
    if (!bk) return fail(parse_error(bk.error()));
    for (const Node* stmt : bk->list("Stmt")) {
        auto s = read_statement(*stmt);
        if (!s) return fail(s.error().xml ? parse_error(s.error().message) : CoreError::import(s.error().message));
        file.statements.push_back(std::move(*s));
    }
    return file;
}

}  // namespace vorandel::bank
