// CAMT.053 reader. expat (without namespace processing) builds a compact element tree; the
// records of the statement are then read from it with the usual field rules: children by
// local name in any order, unknown children skipped, a repeated single child or a missing
// required child refused. Namespace declarations are plain attributes here and are ignored.
//
// Limits: elements nest at most 256 deep and the file is at most kMaxStatementBytes. The
// tree is held flat (one small record per element or run of text, every name and text in
// one pool), so it costs a small multiple of the file and is freed without recursion. An element whose name the reader never asks for keeps only its name: its
// content is skipped while parsing.
//
// Amounts are read exactly: an unsigned decimal with its currency, the direction from the
// credit/debit indicator. Every amount of a statement is in the account's currency, and a
// statement that gives both an opening and a closing balance must reconcile with its booked
// entries (status BOOK, or none). Pending (PDNG), future (FUTR) and information-only (INFO)
// entries are read like the others but stand outside the booked balances.
#include <expat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <unordered_map>

#include "audit/xml_tree.hpp"
#include "bank/lines.hpp"
#include "vorandel/import_export/bank/readers.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/ledger/validation.hpp"

namespace vorandel::bank {

namespace {

constexpr std::size_t kMaxDepth = 256;

// The text of a file in a single-byte encoding, as UTF-8: ISO-8859-1 byte for character,
// Windows-1252 (whose five unassigned bytes are no characters), or ISO-8859-15 (ISO-8859-1
// with the euro sign and seven letters in place of eight signs).
std::expected<std::string, std::string> single_byte_to_utf8(std::string_view bytes, std::string_view encoding) {
    static constexpr std::array<std::pair<unsigned char, char32_t>, 8> kLatin9 = {
        {{0xA4, 0x20AC}, {0xA6, 0x0160}, {0xA8, 0x0161}, {0xB4, 0x017D},
         {0xB8, 0x017E}, {0xBC, 0x0152}, {0xBD, 0x0153}, {0xBE, 0x0178}}};
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        char32_t cp = b;
        if (encoding == audit::xml::kWindows1252) {
            cp = windows_1252_code_point(b);
            if (cp == 0 && b != 0) {
                return std::unexpected("byte " + std::to_string(b) + " is no character of " + std::string(encoding));
            }
        } else if (encoding == audit::xml::kLatin9) {
            for (const auto& [from, to] : kLatin9) {
                if (b == from) cp = to;
            }
        }
        append_utf8(out, cp);
    }
    return out;
}

enum class RecKind : std::uint8_t { Element, Text, Skipped };

// The element tree, flat. Index 0 is "no record".
struct Tree {
    static constexpr std::uint32_t kNone = 0;
    struct Rec {
        std::uint32_t off = 0;  // element: its name in the pool; text: the text in the pool
        std::uint32_t len = 0;
        std::uint32_t local = 0;  // element: where the local name starts within the name
        std::uint32_t first = kNone;
        std::uint32_t last = kNone;
        std::uint32_t next = kNone;
        RecKind kind = RecKind::Element;
    };
    struct Currency {
        std::uint32_t element, off, len;
    };
    std::deque<Rec> recs = std::deque<Rec>(1);  // grows in blocks, never copied
    std::string pool;
    std::vector<Currency> currencies;  // the Ccy attribute of each Amt, in document order
    // Where each Ntry element stands in the parsed bytes, start tag to end tag, in document
    // order: an entry's record as the bank wrote it.
    struct Span {
        std::uint32_t element;
        std::size_t begin, end;
    };
    std::vector<Span> entries_written;
    std::string_view source;  // the bytes parsed
    std::uint32_t root = kNone;

    [[nodiscard]] std::string_view slice(std::uint32_t off, std::uint32_t len) const {
        return std::string_view(pool).substr(off, len);
    }
};

// A handle on one element of the tree; false when it names no element.
class Node {
public:
    Node() = default;
    Node(const Tree* tree, std::uint32_t index) : tree_(tree), index_(index) {}
    explicit operator bool() const { return index_ != Tree::kNone; }

    [[nodiscard]] std::string_view raw() const { return tree_->slice(rec().off, rec().len); }
    [[nodiscard]] std::string_view local() const { return raw().substr(rec().local); }
    // The Ccy attribute (Amt elements only).
    [[nodiscard]] std::optional<std::string_view> currency() const {
        const auto& list = tree_->currencies;
        const auto it = std::ranges::lower_bound(list, index_, {}, &Tree::Currency::element);
        if (it == list.end() || it->element != index_) return std::nullopt;
        return tree_->slice(it->off, it->len);
    }
    // The element as written in the file (Ntry elements only; empty for any other).
    [[nodiscard]] std::string_view written() const {
        const auto& list = tree_->entries_written;
        const auto it = std::ranges::lower_bound(list, index_, {}, &Tree::Span::element);
        if (it == list.end() || it->element != index_ || it->end < it->begin) return {};
        return tree_->source.substr(it->begin, it->end - it->begin);
    }

    // Children and direct text in document order.
    struct Item {
        const Tree* tree;
        std::uint32_t index;
        [[nodiscard]] bool is_text() const { return tree->recs[index].kind == RecKind::Text; }
        [[nodiscard]] std::string_view text() const {
            return tree->slice(tree->recs[index].off, tree->recs[index].len);
        }
        [[nodiscard]] Node child() const { return {tree, index}; }
    };
    struct Iter {
        const Tree* tree;
        std::uint32_t index;
        Item operator*() const { return {tree, index}; }
        Iter& operator++() {
            index = tree->recs[index].next;
            return *this;
        }
        bool operator!=(const Iter& other) const { return index != other.index; }
    };
    struct Items {
        const Tree* tree;
        std::uint32_t first;
        [[nodiscard]] Iter begin() const { return {tree, first}; }
        [[nodiscard]] Iter end() const { return {tree, Tree::kNone}; }
    };
    [[nodiscard]] Items items() const { return {tree_, rec().first}; }
    [[nodiscard]] const Tree* tree() const { return tree_; }
    [[nodiscard]] std::uint32_t index() const { return index_; }

private:
    [[nodiscard]] const Tree::Rec& rec() const { return tree_->recs[index_]; }
    const Tree* tree_ = nullptr;
    std::uint32_t index_ = Tree::kNone;
};

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trim_xml_space(std::string_view s) {
    while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

bool blank(std::string_view s) { return std::ranges::all_of(s, is_xml_space); }

// The local names the reader asks for anywhere; every other element is kept as a name only.
bool is_read_name(std::string_view local) {
    static constexpr std::array<std::string_view, 44> kNames = {
        "BkToCstmrStmt", "Stmt",      "Acct",      "Bal",        "Ntry",     "Id",        "IBAN",
        "Ownr",          "Ccy",       "Nm",        "Tp",         "CdOrPrtry", "Cd",       "Amt",
        "CdtDbtInd",     "AcctSvcrRef", "BookgDt", "ValDt",      "BkTxCd",   "NtryDtls",  "AddtlNtryInf",
        "Dt",            "DtTm",      "TxDtls",    "RltdPties",  "RltdAgts", "RmtInf",    "Dbtr",
        "DbtrAcct",      "Cdtr",      "CdtrAcct",  "DbtrAgt",    "CdtrAgt",  "Pty",       "FinInstnId",
        "BIC",           "BICFI",     "Ustrd",     "Strd",       "CdtrRefInf", "Ref",     "Domn",
        "Sts",           "Othr"};
    return std::ranges::find(kNames, local) != kNames.end();
}

struct TreeBuilder {
    XML_Parser parser = nullptr;
    Tree tree;
    std::vector<std::uint32_t> open;  // kept elements not yet closed
    std::size_t depth = 0;            // every open element, kept or skipped
    std::size_t skipping_at = 0;      // depth of the element whose content is skipped; 0: none
    std::unordered_map<std::string, std::pair<std::uint32_t, std::uint32_t>> names;
    std::string refused;  // set when the document uses a construct or size we do not accept

    void stop(std::string why) {
        if (refused.empty()) refused = std::move(why);
        XML_StopParser(parser, XML_FALSE);
    }
    std::uint32_t add(const Tree::Rec& rec) {
        tree.recs.push_back(rec);
        return static_cast<std::uint32_t>(tree.recs.size() - 1);
    }
    void link(std::uint32_t parent, std::uint32_t child) {
        auto& p = tree.recs[parent];
        if (p.last == Tree::kNone) p.first = child; else tree.recs[p.last].next = child;
        p.last = child;
    }
    std::pair<std::uint32_t, std::uint32_t> append(std::string_view s) {
        const auto off = static_cast<std::uint32_t>(tree.pool.size());
        tree.pool.append(s);
        return {off, static_cast<std::uint32_t>(s.size())};
    }
    // Names repeat: the first few hundred distinct ones are stored once.
    std::pair<std::uint32_t, std::uint32_t> name_ref(std::string_view name) {
        const std::string key(name);
        if (const auto it = names.find(key); it != names.end()) return it->second;
        const auto ref = append(name);
        if (names.size() < 512) names.emplace(key, ref);
        return ref;
    }
    std::string line() const { return std::to_string(XML_GetCurrentLineNumber(parser)); }

    static void on_start(void* ud, const XML_Char* name, const XML_Char** attrs) {
        auto* self = static_cast<TreeBuilder*>(ud);
        if (!self->refused.empty()) return;
        if (++self->depth > kMaxDepth) {
            self->stop("elements nested deeper than " + std::to_string(kMaxDepth) + " levels at line " + self->line());
            return;
        }
        if (self->skipping_at != 0) return;
        const std::string_view raw(name);
        const auto colon = raw.find(':');
        const std::size_t local_at = colon == std::string_view::npos ? 0 : colon + 1;
        const auto local = raw.substr(local_at);
        const bool read = self->open.empty() || is_read_name(local);
        if (!read) {
            // Neighbouring skipped elements read as one: only the first keeps its name.
            const auto last = self->tree.recs[self->open.back()].last;
            self->skipping_at = self->depth;
            if (last != Tree::kNone && self->tree.recs[last].kind == RecKind::Skipped) return;
        }
        Tree::Rec rec;
        std::tie(rec.off, rec.len) = self->name_ref(raw);
        rec.local = static_cast<std::uint32_t>(local_at);
        rec.kind = read ? RecKind::Element : RecKind::Skipped;
        const auto index = self->add(rec);
        if (self->open.empty()) self->tree.root = index; else self->link(self->open.back(), index);
        if (!read) return;
        if (local == "Ntry") {
            const auto at = XML_GetCurrentByteIndex(self->parser);
            if (at >= 0) {
                const auto begin = static_cast<std::size_t>(at);
                const auto count = static_cast<std::size_t>(std::max(XML_GetCurrentByteCount(self->parser), 0));
                self->tree.entries_written.push_back({index, begin, begin + count});
            }
        }
        if (local == "Amt") {
            for (const XML_Char** a = attrs; a != nullptr && *a != nullptr; a += 2) {
                std::string_view attr(a[0]);
                if (const auto c = attr.find(':'); c != std::string_view::npos) attr.remove_prefix(c + 1);
                if (attr != "Ccy") continue;
                const auto [off, len] = self->append(a[1]);
                self->tree.currencies.push_back({index, off, len});
                break;
            }
        }
        self->open.push_back(index);
    }
    static void on_end(void* ud, const XML_Char* /*name*/) {
        auto* self = static_cast<TreeBuilder*>(ud);
        if (!self->refused.empty()) return;
        if (self->skipping_at != 0) {
            if (self->depth == self->skipping_at) self->skipping_at = 0;
            --self->depth;
            return;
        }
        --self->depth;
        auto& written = self->tree.entries_written;
        if (!written.empty() && written.back().element == self->open.back()) {
            // The end tag's own bytes close the record; an empty element tag has none.
            const auto at = XML_GetCurrentByteIndex(self->parser);
            if (at >= 0) {
                const auto end = static_cast<std::size_t>(at) +
                                 static_cast<std::size_t>(std::max(XML_GetCurrentByteCount(self->parser), 0));
                written.back().end = std::max(written.back().end, end);
            }
        }
        self->open.pop_back();
    }
    static void on_text(void* ud, const XML_Char* s, int len) {
        auto* self = static_cast<TreeBuilder*>(ud);
        if (!self->refused.empty() || self->skipping_at != 0 || self->open.empty()) return;
        const std::string_view text(s, static_cast<std::size_t>(len));
        auto& tree = self->tree;
        const auto parent = self->open.back();
        const auto last = tree.recs[parent].last;
        if (last != Tree::kNone && tree.recs[last].kind == RecKind::Text &&
            tree.recs[last].off + tree.recs[last].len == tree.pool.size()) {
            tree.pool.append(text);
            tree.recs[last].len += static_cast<std::uint32_t>(text.size());
            return;
        }
        // Blank text after a child element carries nothing any record reads.
        if (last != Tree::kNone && blank(text)) return;
        Tree::Rec rec;
        rec.kind = RecKind::Text;
        std::tie(rec.off, rec.len) = self->append(text);
        self->link(parent, self->add(rec));
    }
    static void on_doctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        static_cast<TreeBuilder*>(ud)->stop("document type declarations are not accepted");
    }
    static void on_entity(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                          const XML_Char*, const XML_Char*) {
        static_cast<TreeBuilder*>(ud)->stop("entity declarations are not accepted");
    }
};

using Err = std::string;

enum class Kind { Single, Required, List };
struct Field {
    const char* name;
    Kind kind;
};

// Children of one record element, routed by local name (kept as record numbers: a
// statement may hold very many entries).
class NodeList {
public:
    NodeList(const Tree* tree, const std::vector<std::uint32_t>* indices) : tree_(tree), indices_(indices) {}
    struct Iter {
        const Tree* tree;
        std::vector<std::uint32_t>::const_iterator at;
        Node operator*() const { return {tree, *at}; }
        Iter& operator++() {
            ++at;
            return *this;
        }
        bool operator!=(const Iter& other) const { return at != other.at; }
    };
    [[nodiscard]] Iter begin() const { return {tree_, indices_->begin()}; }
    [[nodiscard]] Iter end() const { return {tree_, indices_->end()}; }
    [[nodiscard]] bool empty() const { return indices_->empty(); }
    [[nodiscard]] std::size_t size() const { return indices_->size(); }
    [[nodiscard]] Node front() const { return {tree_, indices_->front()}; }

private:
    const Tree* tree_;
    const std::vector<std::uint32_t>* indices_;
};

struct Kids {
    const Tree* tree = nullptr;
    std::map<std::string, std::vector<std::uint32_t>, std::less<>> by_name;

    [[nodiscard]] Node one(std::string_view name) const {
        const auto it = by_name.find(name);
        return it == by_name.end() || it->second.empty() ? Node{} : Node{tree, it->second.front()};
    }
    [[nodiscard]] NodeList list(std::string_view name) const {
        static const std::vector<std::uint32_t> kEmpty;
        const auto it = by_name.find(name);
        return {tree, it == by_name.end() ? &kEmpty : &it->second};
    }
};

std::string field_of(std::string_view local) { return local == "BICFI" ? "BIC" : std::string(local); }

std::expected<Kids, Err> collect(Node n, std::initializer_list<Field> fields, const char* list_record = "struct") {
    Kids kids;
    kids.tree = n.tree();
    std::map<std::string, std::string, std::less<>> run_raw;  // list field -> raw name of its run
    std::string active_run;                                   // list field whose run is open
    bool last_was_list_item = false;
    for (const auto item : n.items()) {
        if (item.is_text()) {
            if (last_was_list_item && !blank(item.text())) {
                return std::unexpected("invalid type: string \"" + trim_xml_space(item.text()) + "\", expected " +
                                       list_record);
            }
            continue;
        }
        const Node c = item.child();
        const auto name = field_of(c.local());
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
            const bool continues = active_run == name && run_raw[name] == c.raw();
            if (!continues && !slot.empty()) return std::unexpected("duplicate field `" + name + "`");
            active_run = name;
            run_raw[name] = std::string(c.raw());
            slot.push_back(c.index());
            last_was_list_item = true;
        } else {
            if (!slot.empty()) return std::unexpected("duplicate field `" + name + "`");
            slot.push_back(c.index());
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
std::expected<std::string, Err> text_of(Node n) {
    std::string text;
    for (const auto item : n.items()) {
        if (!item.is_text()) {
            return std::unexpected("unexpected start of element `" + std::string(item.child().raw()) +
                                   "`, expected text");
        }
        text += item.text();
    }
    return trim_xml_space(text);
}

std::expected<std::optional<std::string>, Err> opt_text(const Kids& k, std::string_view name) {
    const Node n = k.one(name);
    if (!n) return std::optional<std::string>{};
    auto t = text_of(n);
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>{std::move(*t)};
}

// Raw direct text of a record element (the amount record's value).
std::string own_text(Node n) {
    std::string text;
    for (const auto item : n.items()) {
        if (item.is_text() && !blank(item.text())) text += item.text();
    }
    return text;
}

// A value as an error message shows it: at most 60 bytes, cut on a character boundary.
std::string shown(std::string_view s) {
    if (s.size() <= 60) return std::string(s);
    std::size_t cut = 60;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0U) == 0x80U) --cut;
    return std::string(s.substr(0, cut)) + "...";
}

// Outcome of reading the tree: either an XML-level fault (reported with the parse-error
// prefix) or a value fault (amount, date, code, currency, balance; reported as is).
struct Fault {
    bool xml;
    std::string message;
    // An error of whoever takes the entries, passed on as it is.
    std::optional<CoreError> passed;
};
template <class T>
using R = std::expected<T, Fault>;
Fault xml_fault(std::string m) { return {true, std::move(m), std::nullopt}; }
Fault value_fault(std::string m) { return {false, std::move(m), std::nullopt}; }

#define BANK_TRY(var, expr)                                        \
    auto var = (expr);                                             \
    if (!var) return std::unexpected(xml_fault(var.error()))

struct Money {
    Decimal value;
    std::string currency;
};

bool is_unsigned_decimal(std::string_view s) {
    bool digits = false;
    bool point = false;
    for (const char c : s) {
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    return digits;
}

bool is_currency_code(std::string_view s) {
    return s.size() == 3 && std::ranges::all_of(s, [](char c) { return c >= 'A' && c <= 'Z'; });
}

// An Amt element: an unsigned decimal kept exactly, and its currency.
R<Money> read_amount(Node amt, const std::string& where) {
    const auto text = trim_xml_space(own_text(amt));
    const auto refuse = [&](std::string_view why) {
        return std::unexpected(value_fault("Invalid amount '" + shown(text) + "': " + std::string(why) + " (" + where + ")"));
    };
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        return refuse("a sign where the credit/debit indicator gives the direction");
    }
    if (!is_unsigned_decimal(text)) return refuse("not a decimal number");
    auto value = Decimal::parse_exact(text);
    if (!value) return refuse(value.error().message);
    if (!is_amount_in_range(*value)) return refuse("out of range");
    const auto ccy = amt.currency();
    if (!ccy) return std::unexpected(value_fault("Missing currency (Ccy) of amount '" + text + "' (" + where + ")"));
    if (!is_currency_code(*ccy)) {
        return std::unexpected(value_fault("Invalid currency '" + shown(*ccy) + "' (" + where + ")"));
    }
    return Money{*value, std::string(*ccy)};
}

R<CreditDebit> read_indicator(Node cdi, const std::string& where) {
    BANK_TRY(text, text_of(cdi));
    if (*text == "CRDT") return CreditDebit::Credit;
    if (*text == "DBIT") return CreditDebit::Debit;
    return std::unexpected(value_fault("Invalid credit/debit indicator '" + shown(*text) +
                                       "': expected CRDT or DBIT (" + where + ")"));
}

// An xs:date may carry a time zone ("2017-04-01+02:00", "2017-04-01Z"); the day is the
// one written, whatever the zone.
bool is_time_zone(std::string_view z) {
    if (z == "Z") return true;
    if (z.size() != 6 || (z[0] != '+' && z[0] != '-') || z[3] != ':') return false;
    const auto two = [&](std::size_t at) {
        const char a = z[at];
        const char b = z[at + 1];
        return a >= '0' && a <= '9' && b >= '0' && b <= '9' ? (a - '0') * 10 + (b - '0') : -1;
    };
    const int hours = two(1);
    const int minutes = two(4);
    return hours >= 0 && minutes >= 0 && minutes <= 59 && (hours < 14 || (hours == 14 && minutes == 0));
}

R<Date> parse_camt_date_text(const std::string& raw) {
    std::string text = trim_xml_space(raw);
    if (text.size() > 10 && is_time_zone(std::string_view(text).substr(10))) text.resize(10);
    auto d = parse_date_pattern(text, "%Y-%m-%d");
    if (!d) return std::unexpected(value_fault("Invalid date '" + shown(raw) + "': " + d.error()));
    return *d;
}

// BookgDt / ValDt: Dt, or the date part of DtTm when only that is given.
R<Date> read_camt_date(Node n) {
    BANK_TRY(k, collect(n, {{"Dt", Kind::Single}, {"DtTm", Kind::Single}}));
    if (const Node dt = k->one("Dt")) {
        BANK_TRY(t, text_of(dt));
        return parse_camt_date_text(*t);
    }
    if (const Node dtm = k->one("DtTm")) {
        BANK_TRY(t, text_of(dtm));
        return parse_camt_date_text(t->substr(0, std::min<std::size_t>(t->size(), 10)));
    }
    return std::unexpected(xml_fault("missing field `Dt`"));
}

// An account's identification: its IBAN, else the other identification the bank gives
// (<Othr><Id>: Wise's "11111111", a Swiss "0035-2915203-10-000"), as written.
std::expected<std::optional<std::string>, Err> account_id(Node acct) {
    if (!acct) return std::optional<std::string>{};
    auto k = collect(acct, {{"Id", Kind::Single}});
    if (!k) return std::unexpected(k.error());
    const Node id = k->one("Id");
    if (!id) return std::optional<std::string>{};
    auto ik = collect(id, {{"IBAN", Kind::Single}, {"Othr", Kind::Single}});
    if (!ik) return std::unexpected(ik.error());
    auto iban = opt_text(*ik, "IBAN");
    if (!iban || *iban) return iban;
    const Node othr = ik->one("Othr");
    if (!othr) return std::optional<std::string>{};
    auto ok = collect(othr, {{"Id", Kind::Single}});
    if (!ok) return std::unexpected(ok.error());
    return opt_text(*ok, "Id");
}

std::expected<std::optional<std::string>, Err> party_name(Node party) {
    if (!party) return std::optional<std::string>{};
    auto k = collect(party, {{"Nm", Kind::Single}, {"Pty", Kind::Single}});
    if (!k) return std::unexpected(k.error());
    if (k->one("Nm")) return opt_text(*k, "Nm");
    if (const Node pty = k->one("Pty")) {
        auto pk = collect(pty, {{"Nm", Kind::Single}});
        if (!pk) return std::unexpected(pk.error());
        return opt_text(*pk, "Nm");
    }
    return std::optional<std::string>{};  // a nameless party
}

std::expected<std::optional<std::string>, Err> agent_bic(Node agent) {
    if (!agent) return std::optional<std::string>{};
    auto k = collect(agent, {{"FinInstnId", Kind::Single}});
    if (!k) return std::unexpected(k.error());
    const Node fin = k->one("FinInstnId");
    if (!fin) return std::optional<std::string>{};
    auto fk = collect(fin, {{"BIC", Kind::Single}});
    if (!fk) return std::unexpected(fk.error());
    return opt_text(*fk, "BIC");
}

struct Details {
    std::optional<std::string> name, iban, bic, reference;
    std::string remittance;
    std::size_t transactions = 0;  // TxDtls of the entry: more than one is a batch
};

// The account holder as the statement names it: its account and its owner's name.
struct Holder {
    std::string account;
    std::optional<std::string> name;
};

// One side of a transaction (the debtor or the creditor): its name, account and bank.
struct Party {
    std::optional<std::string> name, account, bic;
    [[nodiscard]] bool named() const { return name || account; }
};

// An account as compared: without blanks, in capitals ("NL91 BANK 0417 1643 00").
std::string account_key(std::string_view s) {
    std::string out;
    for (const char c : s) {
        if (c != ' ' && c != '\t') out += c;
    }
    return ascii_upper(out);
}

// Whether a party is the account holder: its account is the statement's own, or, where the
// file gives it no account, its name is the statement owner's.
bool is_holder(const Party& p, const Holder& holder) {
    if (p.account) return !holder.account.empty() && account_key(*p.account) == account_key(holder.account);
    return p.name && holder.name && unicode_lower(*p.name) == unicode_lower(*holder.name);
}

// The other party of one transaction: of the debtor and the creditor, the one that is not the
// account holder. The side of the booked direction comes first (the creditor of a debit, the
// debtor of a credit); the other side is taken where that one is absent or is the account
// holder, as in a return or reversal, whose parties are those of the original payment (a
// refunded direct debit, booked as a debit, names us as its creditor and the payer as its
// debtor). A side that is the account holder is never the other party.
R<Party> other_party(Node tx, CreditDebit cd, const Holder& holder) {
    BANK_TRY(tk, collect(tx, {{"RltdPties", Kind::Single}, {"RltdAgts", Kind::Single}}));
    const Node rp = tk->one("RltdPties");
    const Node ra = tk->one("RltdAgts");
    const auto side = [&](bool debtor) -> R<Party> {
        Party p;
        const char* agent = debtor ? "DbtrAgt" : "CdtrAgt";
        if (rp) {
            BANK_TRY(pk, collect(rp, {{"Dbtr", Kind::Single}, {"DbtrAcct", Kind::Single}, {"Cdtr", Kind::Single},
                                      {"CdtrAcct", Kind::Single}, {"DbtrAgt", Kind::Single}, {"CdtrAgt", Kind::Single}}));
            BANK_TRY(name, party_name(pk->one(debtor ? "Dbtr" : "Cdtr")));
            BANK_TRY(account, account_id(pk->one(debtor ? "DbtrAcct" : "CdtrAcct")));
            BANK_TRY(bic, agent_bic(pk->one(agent)));
            p.name = *name;
            p.account = *account;
            p.bic = *bic;
        }
        // Newer versions keep the agents in RltdAgts.
        if (ra && !p.bic) {
            BANK_TRY(ak, collect(ra, {{"DbtrAgt", Kind::Single}, {"CdtrAgt", Kind::Single}}));
            BANK_TRY(bic, agent_bic(ak->one(agent)));
            p.bic = *bic;
        }
        return p;
    };
    const bool credit = cd == CreditDebit::Credit;
    auto first = side(credit);
    if (!first) return std::unexpected(first.error());
    const bool first_is_holder = first->named() && is_holder(*first, holder);
    if (first->named() && !first_is_holder) return *first;
    auto second = side(!credit);
    if (!second) return std::unexpected(second.error());
    if (second->named() && !is_holder(*second, holder)) return *second;
    // Neither side names another party: the booked side's bank, where the file gives one.
    return first_is_holder ? Party{} : Party{std::nullopt, std::nullopt, first->bic};
}

// The entry's details (NtryDtls, which the schema lets repeat, each with its TxDtls). One
// transaction gives the counterparty (its other party, see other_party), its remittance and
// its reference. A batch (several transactions) has no single remittance or reference; its
// counterparty is the one other party that all its transactions name, by name and account
// (three returns to one payer, two payments to one creditor), else none.
R<Details> read_transaction_details(const NodeList& ntry_dtls, CreditDebit cd, const Holder& holder) {
    Details d;
    std::vector<Node> txs;
    for (const Node nd : ntry_dtls) {
        BANK_TRY(k, collect(nd, {{"TxDtls", Kind::List}}, "struct CamtTransactionDetails"));
        for (const Node tx : k->list("TxDtls")) txs.push_back(tx);
    }
    d.transactions = txs.size();
    if (txs.empty()) return d;
    std::optional<Party> party;
    for (std::size_t i = 0; i < txs.size(); ++i) {
        auto p = other_party(txs[i], cd, holder);
        if (!p) return std::unexpected(p.error());
        if (i == 0) {
            party = std::move(*p);
        } else if (party && (!p->name || p->name != party->name || p->account != party->account)) {
            party.reset();
        } else if (party && p->bic != party->bic) {
            party->bic.reset();
        }
    }
    if (party && (txs.size() == 1 || party->name)) {
        d.name = party->name;
        d.iban = party->account;
        d.bic = party->bic;
    }
    if (txs.size() != 1) return d;
    BANK_TRY(tk, collect(txs.front(), {{"RmtInf", Kind::Single}}));
    if (const Node rmt = tk->one("RmtInf")) {
        BANK_TRY(rk, collect(rmt, {{"Ustrd", Kind::List}, {"Strd", Kind::List}}, "string"));
        // Several unstructured lines form one text.
        for (const Node u : rk->list("Ustrd")) {
            BANK_TRY(t, text_of(u));
            if (t->empty()) continue;
            if (!d.remittance.empty()) d.remittance += ' ';
            d.remittance += *t;
        }
        // The creditor's reference of each structured remittance (a payment reference, an
        // RF, QR or ESR reference).
        std::string references;
        for (const Node strd : rk->list("Strd")) {
            BANK_TRY(sk, collect(strd, {{"CdtrRefInf", Kind::Single}}));
            const Node cri = sk->one("CdtrRefInf");
            if (!cri) continue;
            BANK_TRY(ck, collect(cri, {{"Ref", Kind::Single}}));
            BANK_TRY(ref, opt_text(*ck, "Ref"));
            if (!*ref || (*ref)->empty()) continue;
            if (!references.empty()) references += ' ';
            references += **ref;
        }
        if (!references.empty()) d.reference = references;
    }
    return d;
}

struct ReadEntry {
    BankEntry entry;
    std::string currency;
    bool booked = true;  // on the account; pending, future and information-only entries are not
};

// The entry's status, as text (older versions) or as a code (<Sts><Cd>BOOK</Cd></Sts>):
// whether the entry is booked. An entry without status is booked.
R<bool> read_status(Node sts, const std::string& where) {
    if (!sts) return true;
    std::string code;
    bool has_children = false;
    for (const auto item : sts.items()) has_children = has_children || !item.is_text();
    if (has_children) {
        BANK_TRY(k, collect(sts, {{"Cd", Kind::Single}}));
        BANK_TRY(cd, opt_text(*k, "Cd"));
        code = cd->value_or("");
    } else {
        BANK_TRY(text, text_of(sts));
        code = *text;
    }
    if (code == "BOOK") return true;
    if (code == "PDNG" || code == "INFO" || code == "FUTR") return false;
    return std::unexpected(value_fault("Invalid entry status '" + shown(code) +
                                       "': expected BOOK, PDNG, INFO or FUTR (" + where + ")"));
}

R<ReadEntry> read_entry(Node ntry, const std::string& where, const Holder& holder) {
    BANK_TRY(k, collect(ntry, {{"AcctSvcrRef", Kind::Single}, {"Amt", Kind::Required}, {"CdtDbtInd", Kind::Required},
                               {"Sts", Kind::Single}, {"BookgDt", Kind::Required}, {"ValDt", Kind::Single},
                               {"BkTxCd", Kind::Single}, {"NtryDtls", Kind::List}, {"AddtlNtryInf", Kind::Single}},
                        "struct CamtEntryDetails"));
    ReadEntry out;
    BankEntry& e = out.entry;
    auto amount = read_amount(k->one("Amt"), where);
    if (!amount) return std::unexpected(amount.error());
    e.amount = amount->value;
    out.currency = amount->currency;
    auto cd = read_indicator(k->one("CdtDbtInd"), where);
    if (!cd) return std::unexpected(cd.error());
    e.credit_debit = *cd;
    auto booked = read_status(k->one("Sts"), where);
    if (!booked) return std::unexpected(booked.error());
    out.booked = *booked;
    auto date = read_camt_date(k->one("BookgDt"));
    if (!date) return std::unexpected(date.error());
    e.date = *date;
    if (const Node vd = k->one("ValDt")) {
        auto v = read_camt_date(vd);
        if (v) {
            e.value_date = *v;
        } else if (v.error().xml) {
            return std::unexpected(v.error());
        }
    }
    auto details = read_transaction_details(k->list("NtryDtls"), e.credit_debit, holder);
    if (!details) return std::unexpected(details.error());
    e.counterparty_name = details->name;
    e.counterparty_iban = details->iban;
    e.counterparty_bic = details->bic;
    e.reference = details->reference;
    // The payer's text, else the creditor's reference, else the bank's own text of the
    // entry; a batch without a text of its own says what it is.
    BANK_TRY(addtl, opt_text(*k, "AddtlNtryInf"));
    if (!details->remittance.empty()) {
        e.description = details->remittance;
    } else if (details->reference) {
        e.description = *details->reference;
    } else if (*addtl && !(*addtl)->empty()) {
        e.description = **addtl;
    } else if (details->transactions > 1) {
        e.description = "Batch van " + std::to_string(details->transactions) + " betalingen";
    }
    BANK_TRY(ref, opt_text(*k, "AcctSvcrRef"));
    e.entry_id = *ref;
    e.record = std::string(ntry.written());
    if (const Node btc = k->one("BkTxCd")) {
        BANK_TRY(bk, collect(btc, {{"Domn", Kind::Single}}));
        if (const Node domn = bk->one("Domn")) {
            BANK_TRY(dk, collect(domn, {{"Cd", Kind::Required}}));
            BANK_TRY(code, text_of(dk->one("Cd")));
            e.transaction_type = *code;
        }
    }
    return out;
}

struct Balance {
    std::optional<std::string> code;
    Decimal amount;  // a debit balance is negative
    std::string currency;
    std::string where;
};

R<Balance> read_balance(Node bal, const std::string& statement, std::size_t number) {
    BANK_TRY(bk, collect(bal, {{"Tp", Kind::Required}, {"Amt", Kind::Required}, {"CdtDbtInd", Kind::Required}}));
    BANK_TRY(tk, collect(bk->one("Tp"), {{"CdOrPrtry", Kind::Required}}));
    BANK_TRY(ck, collect(tk->one("CdOrPrtry"), {{"Cd", Kind::Single}}));
    BANK_TRY(code, opt_text(*ck, "Cd"));
    Balance b;
    b.code = *code;
    b.where = statement + ", Bal " + (b.code ? *b.code : std::to_string(number));
    auto amount = read_amount(bk->one("Amt"), b.where);
    if (!amount) return std::unexpected(amount.error());
    auto cd = read_indicator(bk->one("CdtDbtInd"), b.where);
    if (!cd) return std::unexpected(cd.error());
    b.amount = *cd == CreditDebit::Debit ? amount->value.negated() : amount->value;
    b.currency = amount->currency;
    return b;
}

const Balance* find_balance(const std::vector<Balance>& balances, std::string_view code) {
    for (const auto& b : balances) {
        if (b.code && *b.code == code) return &b;
    }
    return nullptr;
}

// A statement's balances, account and currency are read first; each entry is then handed
// to `sink` as soon as it is read. The faults are found in the order a statement is checked
// in: its entries as read, then the currency of its balances and of its entries, then its
// balances against its booked entries.
R<BankStatement> read_statement(Node stmt, std::size_t number, StatementSink& sink) {
    const std::string where = "Stmt " + std::to_string(number);
    BANK_TRY(k, collect(stmt, {{"Acct", Kind::Required}, {"Bal", Kind::List}, {"Ntry", Kind::List}},
                        "struct CamtEntry"));
    BankStatement s;
    BANK_TRY(ak, collect(k->one("Acct"), {{"Id", Kind::Required}, {"Ownr", Kind::Single}, {"Ccy", Kind::Single}}));
    BANK_TRY(iban, account_id(k->one("Acct")));
    s.account_iban = iban->value_or("");
    if (const Node ownr = ak->one("Ownr")) {
        BANK_TRY(ok, collect(ownr, {{"Nm", Kind::Required}}));
        BANK_TRY(nm, text_of(ok->one("Nm")));
        s.account_name = *nm;
    }
    BANK_TRY(account_ccy, opt_text(*ak, "Ccy"));
    if (*account_ccy && !is_currency_code(**account_ccy)) {
        return std::unexpected(value_fault("Invalid currency '" + shown(**account_ccy) + "' (" + where + ", Acct)"));
    }

    std::vector<Balance> balances;
    for (const Node bal : k->list("Bal")) {
        auto b = read_balance(bal, where, balances.size() + 1);
        if (!b) return std::unexpected(b.error());
        balances.push_back(std::move(*b));
    }
    const Holder holder{s.account_iban, s.account_name};

    // The account's currency: as the account states it, else that of its first amount.
    if (*account_ccy) {
        s.currency = **account_ccy;
    } else if (!balances.empty()) {
        s.currency = balances.front().currency;
    }
    const auto foreign = [&](const std::string& currency, const std::string& at) {
        return value_fault("Amount in " + currency + " on an account in " + s.currency + " (" + at + ")");
    };
    // What the entries add up to is kept as they pass: the booked sum, the first entry in
    // another currency, the dates they span.
    Decimal sum = balances.empty() ? Decimal{} : balances.front().amount;
    const Balance* opening = find_balance(balances, "OPBD");
    if (opening == nullptr) opening = find_balance(balances, "PRCD");
    if (opening != nullptr) sum = opening->amount;
    std::optional<std::string> overflow;
    std::size_t booked = 0;
    std::size_t count = 0;
    std::optional<Fault> foreign_entry;
    std::optional<Date> lo;
    std::optional<Date> hi;
    for (const Node ntry : k->list("Ntry")) {
        ++count;
        auto e = read_entry(ntry, where + ", Ntry " + std::to_string(count), holder);
        if (!e) return std::unexpected(e.error());
        if (count == 1 && !*account_ccy && balances.empty()) s.currency = e->currency;
        if (!foreign_entry && e->currency != s.currency) {
            foreign_entry = foreign(e->currency, where + ", Ntry " + std::to_string(count));
        }
        if (e->booked && !overflow) {
            ++booked;
            auto next = e->entry.credit_debit == CreditDebit::Credit ? sum.add(e->entry.amount) : sum.sub(e->entry.amount);
            if (next) {
                sum = *next;
            } else {
                overflow = next.error().message;
            }
        }
        lo = lo ? std::min(*lo, e->entry.date) : e->entry.date;
        hi = hi ? std::max(*hi, e->entry.date) : e->entry.date;
        if (auto taken = sink.entry(s, std::move(e->entry)); !taken) {
            return std::unexpected(Fault{false, {}, taken.error()});
        }
    }

    for (const auto& b : balances) {
        if (b.currency != s.currency) return std::unexpected(foreign(b.currency, b.where));
    }
    if (foreign_entry) return std::unexpected(*foreign_entry);

    const Balance* closing = find_balance(balances, "CLBD");
    s.opening_balance = opening != nullptr ? opening->amount : Decimal{};
    s.closing_balance = closing != nullptr ? closing->amount : Decimal{};
    if (opening != nullptr && closing != nullptr) {
        // The booked balances hold the booked entries only.
        if (overflow) return std::unexpected(value_fault("Entries of " + where + " overflow: " + *overflow));
        if (sum != closing->amount) {
            const std::string counted = std::to_string(booked) + (booked == 1 ? " booked entry" : " booked entries");
            return std::unexpected(value_fault(where + " does not reconcile: opening balance " +
                                               opening->amount.to_string() + " with its " + counted + " gives " +
                                               sum.to_string() + ", the closing balance is " +
                                               closing->amount.to_string()));
        }
    }

    if (count == 0) {
        s.from_date = today_utc();
        s.to_date = s.from_date;
    } else {
        s.from_date = lo;
        s.to_date = hi;
    }
    return s;
}

}  // namespace

Result<void> read_camt053(std::string_view bytes, StatementSink& sink) {
    if (bytes.size() > kMaxStatementBytes) return fail(CoreError::import("CAMT.053 file too large"));
    // The encoding the XML declaration names: a single-byte one (ISO-8859-1, Windows-1252,
    // ISO-8859-15) is read as such; a file that names none, or UTF-8, must be valid UTF-8;
    // any other, and a file that starts with UTF-16's byte-order mark, is left to the XML
    // reader, which refuses an encoding it does not know.
    const auto declared = audit::xml::declared_encoding(bytes);
    const char* single_byte = audit::xml::readable_encoding(declared);
    const bool utf16 = bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
    const bool utf8 = !utf16 && (declared.empty() || ascii_lower(declared) == "utf-8" || ascii_lower(declared) == "utf8");
    if (utf8 && !is_valid_utf8(bytes)) {
        return fail(CoreError::import("Failed to read CAMT.053 file: stream did not contain valid UTF-8"));
    }
    std::string decoded;
    if (single_byte != nullptr) {
        auto text = single_byte_to_utf8(bytes, single_byte);
        if (!text) return fail(CoreError::import("Failed to read CAMT.053 file: " + text.error()));
        decoded = std::move(*text);
        bytes = decoded;
    }
    const auto parse_error = [](std::string_view m) { return CoreError::import("CAMT.053 parse error: " + std::string(m)); };

    // The tree (and with it every reading below) ends with this block.
    TreeBuilder tb;
    // UTF-8 here overrides the declaration, which may still name the file's own encoding.
    tb.parser = XML_ParserCreate(utf8 || single_byte != nullptr ? "UTF-8" : nullptr);
    if (tb.parser == nullptr) return fail(CoreError::internal("XML parser could not be created"));
    const std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> guard(tb.parser, XML_ParserFree);
    // The names and text kept never outgrow the file: room for them is set aside at once
    // (pages the pool never reaches are never touched).
    tb.tree.pool.reserve(bytes.size() + 16);
    tb.tree.source = bytes;
    XML_SetUserData(tb.parser, &tb);
    XML_SetElementHandler(tb.parser, &TreeBuilder::on_start, &TreeBuilder::on_end);
    XML_SetCharacterDataHandler(tb.parser, &TreeBuilder::on_text);
    XML_SetStartDoctypeDeclHandler(tb.parser, &TreeBuilder::on_doctype);
    XML_SetEntityDeclHandler(tb.parser, &TreeBuilder::on_entity);
    XML_SetParamEntityParsing(tb.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    if (XML_Parse(tb.parser, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) == XML_STATUS_ERROR ||
        !tb.refused.empty()) {
        if (!tb.refused.empty()) return fail(parse_error(tb.refused));
        return fail(parse_error(std::string(XML_ErrorString(XML_GetErrorCode(tb.parser))) + " at line " +
                                std::to_string(XML_GetCurrentLineNumber(tb.parser)) + " column " +
                                std::to_string(XML_GetCurrentColumnNumber(tb.parser))));
    }
    if (tb.tree.root == Tree::kNone) return fail(parse_error("no root element"));

    const Node root(&tb.tree, tb.tree.root);
    auto doc = collect(root, {{"BkToCstmrStmt", Kind::Required}});
    if (!doc) return fail(parse_error(doc.error()));
    auto bk = collect(doc->one("BkToCstmrStmt"), {{"Stmt", Kind::List}}, "struct CamtStatement");
    if (!bk) return fail(parse_error(bk.error()));
    std::size_t number = 0;
    for (const Node stmt : bk->list("Stmt")) {
        auto s = read_statement(stmt, ++number, sink);
        if (!s) {
            if (s.error().passed) return fail(*s.error().passed);
            return fail(s.error().xml ? parse_error(s.error().message) : CoreError::import(s.error().message));
        }
        if (auto taken = sink.statement(std::move(*s)); !taken) return taken;
    }
    return {};
}

Result<BankStatementFile> parse_camt053(std::string_view bytes) {
    detail::FileCollector collector(SourceFormat::Camt053);
    if (auto read = read_camt053(bytes, collector); !read) return fail(read.error());
    return collector.take();
}

}  // namespace vorandel::bank
