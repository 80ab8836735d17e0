// MT940 reader. A file is a run of messages, plain or wrapped in {1:..}{4:..-} blocks; each
// message ends with a line that begins with "-": a bare "-", a bank's trailer such as ING's
// "-XXX", or in a block "-}". Lines outside a message (the header lines some banks write
// before each message or once at the top) carry nothing. A message is one page of a
// statement: its account (:25:), opening balance (:60F:, or :60M:), entries (:61:, each with
// the :86: right after it) and closing balance (:62F:, or :62M: when a page follows). A page
// after a :62M: continues that statement and must open with the :60M: that repeats it; after
// a final :62F: (or at the start) a page opens a new statement, whether its opening tag is
// :60F: or :60M: (some banks open every statement of a day with :60M:). Every page must
// reconcile, opening plus entries giving the closing balance. A message cut short, a missing
// account or balance, an unknown mark, a sign where the mark gives the direction or an
// amount that is no MT940 amount refuses the whole file, naming the line.
#include <algorithm>
#include <chrono>

#include "bank/lines.hpp"
#include "vorandel/import_export/bank/readers.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/ledger/validation.hpp"

namespace vorandel::bank {

namespace {

using detail::all_digits;
using Why = std::string;  // a fault's message, before the line is added

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string replace_commas(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c == ',') c = '.';
    }
    return out;
}

std::size_t utf8_length(std::string_view s) {
    std::size_t n = 0;
    for (const char c : s) {
        if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) ++n;
    }
    return n;
}

int to_int(std::string_view s) {
    int v = 0;
    for (const char c : s) v = v * 10 + (c - '0');
    return v;
}

CoreError at_line(const Why& why, std::size_t line) {
    return CoreError::import(why + " (line " + std::to_string(line) + ")");
}

// YYMMDD, a calendar date in 2000-2099.
std::optional<Date> read_yymmdd(std::string_view text) {
    if (text.size() != 6 || !all_digits(text)) return std::nullopt;
    const Date d{std::chrono::year{2000 + to_int(text.substr(0, 2))},
                 std::chrono::month{static_cast<unsigned>(to_int(text.substr(2, 2)))},
                 std::chrono::day{static_cast<unsigned>(to_int(text.substr(4, 2)))}};
    if (!d.ok()) return std::nullopt;
    return d;
}

// An MT940 amount: digits with at most one decimal comma ("1000,", "12,50"). `what` starts
// the message ("Invalid amount '" or "Invalid balance '"), which shows the text with its
// comma as a point.
std::expected<Decimal, Why> read_amount(std::string_view text, std::string_view what) {
    auto shown = replace_commas(text);
    const auto refuse = [&](std::string_view why) {
        return std::unexpected(std::string(what) + to_valid_utf8(shown) + "': " + std::string(why));
    };
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        return refuse("a sign where the debit/credit mark gives the direction");
    }
    // A comma without decimals after it is a whole number.
    if (shown.size() >= 2 && shown.back() == '.' && is_digit(shown[shown.size() - 2])) shown.pop_back();
    auto value = Decimal::parse_exact(shown);
    if (!value) return refuse(value.error().message);
    const bool plain = std::ranges::all_of(text, [](char c) { return is_digit(c) || c == ','; });
    if (!plain) return refuse("not an MT940 amount (digits with a decimal comma)");
    if (!is_amount_in_range(*value)) return refuse("out of range");
    return *value;
}

struct Balance {
    std::string_view tag;  // 60F, 60M, 62F, 62M
    std::size_t line = 0;
    std::string currency;
    Decimal amount;  // a debit balance is below zero
};

// The text after a balance tag: mark, YYMMDD, currency, amount.
std::expected<Balance, Why> read_balance_text(std::string_view text) {
    if (utf8_length(text) <= 9) return std::unexpected("MT940 balance too short: " + std::string(text));
    const char mark = text.front();
    if (mark != 'C' && mark != 'D') {
        return std::unexpected("Invalid balance mark '" + to_valid_utf8(text.substr(0, 1)) + "': expected C or D");
    }
    if (!read_yymmdd(text.substr(1, 6))) {
        return std::unexpected("Invalid date in balance: " + to_valid_utf8(text.substr(1, 6)));
    }
    const auto currency = text.substr(7, 3);
    if (!std::ranges::all_of(currency, [](char c) { return c >= 'A' && c <= 'Z'; })) {
        return std::unexpected("Invalid currency in balance: " + to_valid_utf8(currency));
    }
    auto amount = read_amount(text.substr(10), "Invalid balance '");
    if (!amount) return std::unexpected(amount.error());
    return Balance{{}, 0, std::string(currency), mark == 'D' ? amount->negated() : *amount};
}

std::expected<BankEntry, Why> read_statement_line(std::string_view field) {
    if (utf8_length(field) < 16) return std::unexpected("MT940 :61: line too short: " + std::string(field));
    const auto date_text = field.substr(0, 6);
    const auto date = read_yymmdd(date_text);
    if (!date) return std::unexpected("Invalid date in :61:: " + to_valid_utf8(date_text));
    const auto no_mark = [&] { return std::unexpected("No C/D indicator in :61:: " + std::string(field)); };

    std::string_view rest = field.substr(6);
    // An optional entry date (MMDD) stands before the mark.
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 7 && is_digit(rest[digits])) ++digits;
    if (digits == 4 || digits == 6) {
        rest.remove_prefix(digits);
    } else if (digits != 0) {
        return no_mark();
    }
    // C and D give the direction; RC reverses a credit (money goes out), RD a debit.
    CreditDebit cd;
    if (starts_with(rest, "RC")) {
        cd = CreditDebit::Debit;
        rest.remove_prefix(2);
    } else if (starts_with(rest, "RD")) {
        cd = CreditDebit::Credit;
        rest.remove_prefix(2);
    } else if (starts_with(rest, "C")) {
        cd = CreditDebit::Credit;
        rest.remove_prefix(1);
    } else if (starts_with(rest, "D")) {
        cd = CreditDebit::Debit;
        rest.remove_prefix(1);
    } else {
        return no_mark();
    }
    std::size_t end = 0;
    while (end < rest.size() && !is_ascii_letter(rest[end])) ++end;
    auto amount = read_amount(rest.substr(0, end), "Invalid amount '");
    if (!amount) return std::unexpected(amount.error());
    BankEntry e;
    e.date = *date;
    e.amount = *amount;
    e.credit_debit = cd;
    const auto tail = rest.substr(end);
    if (const auto pos = tail.find("//"); pos != std::string_view::npos) {
        auto ref = tail.substr(pos + 2);
        if (const auto next = ref.find("//"); next != std::string_view::npos) ref = ref.substr(0, next);
        e.reference = std::string(ref);
    }
    return e;
}

// The information lines of an entry. Structured lines fill their fields (/NAME/, /IBAN/,
// /REMI/ replacing the text); a plain line continues the text of the line before it.
class EntryInfo {
public:
    explicit EntryInfo(BankEntry& e) : e_(e), target_(&e.description) {}

    void text(std::string_view first) {
        e_.description = std::string(first);
        target_ = &e_.description;
    }
    void line(std::string_view line) {
        if (starts_with(line, "/NAME/")) {
            name(line.substr(6));
        } else if (starts_with(line, "/IBAN/")) {
            e_.counterparty_iban = std::string(line.substr(6));
            target_ = &e_.description;
        } else if (starts_with(line, "/REMI/")) {
            text(line.substr(6));
        } else if (const auto n = line.find("/NAME/"); n != std::string_view::npos) {
            name(line.substr(n + 6));
        } else if (const auto b = line.find("/IBAN/"); b != std::string_view::npos) {
            const auto v = line.substr(b + 6);
            e_.counterparty_iban = std::string(v.substr(0, v.find('/')));
            target_ = &e_.description;
        } else if (!starts_with(line, "/")) {
            if (!target_->empty()) *target_ += ' ';
            *target_ += line;
        }
    }

private:
    void name(std::string_view value) {
        e_.counterparty_name = std::string(value);
        target_ = &*e_.counterparty_name;
    }
    BankEntry& e_;
    std::string* target_;
};

// One field of a message: its tag (":61:" -> "61"), the line it starts on, the text after
// the tag and the lines that continue it.
struct Field {
    std::string_view tag;
    std::size_t line = 0;
    std::string_view value;
    std::vector<std::string_view> more;
};
using Message = std::vector<Field>;

// ":NN:" or ":NNa:" at the start of a line: the tag, else empty.
std::string_view tag_of(std::string_view line) {
    if (line.size() < 4 || line[0] != ':' || !is_digit(line[1]) || !is_digit(line[2])) return {};
    if (line[3] == ':') return line.substr(1, 2);
    if (line.size() >= 5 && line[3] >= 'A' && line[3] <= 'Z' && line[4] == ':') return line.substr(1, 3);
    return {};
}

// "-", "-XXX", "-}" and the like: the end of a message.
bool ends_message(std::string_view line) { return starts_with(line, "-"); }

// The messages of the file, each with its fields. Lines before a message's first tag (the
// header lines some banks write) and, in block form, anything outside "{4:" ... "-}" carry
// nothing. A message without its closing line is refused.
Result<std::vector<Message>> split_messages(std::string_view text) {
    const bool blocks = text.find("{4:") != std::string_view::npos;
    std::vector<Message> out;
    Message open;
    bool inside = !blocks;
    const auto cut_short = [&] {
        return at_line("MT940 message cut short: no closing '-' after the message that starts here",
                       open.front().line);
    };
    const auto lines = detail::split_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t number = i + 1;
        std::string_view line = trim_unicode_space(lines[i]);
        while (!line.empty()) {  // one line may end a block and start the next
            if (!inside) {
                const auto at = line.find("{4:");
                if (at == std::string_view::npos) break;
                inside = true;
                line = trim_unicode_space(line.substr(at + 3));
                continue;
            }
            if (ends_message(line)) {
                if (!open.empty()) out.push_back(std::move(open));
                open.clear();
                inside = !blocks;
                line = blocks ? trim_unicode_space(line.substr(1)) : std::string_view{};
                continue;
            }
            if (blocks && line.find("{4:") != std::string_view::npos && !open.empty()) return fail(cut_short());
            if (const auto tag = tag_of(line); !tag.empty()) {
                open.push_back({tag, number, line.substr(tag.size() + 2), {}});
            } else if (!open.empty()) {
                open.back().more.push_back(line);
            }
            break;
        }
    }
    if (!open.empty()) return fail(cut_short());
    return out;
}

// One message: a page of a statement, checked on its own.
struct Page {
    std::size_t line = 0;
    std::string account;
    std::optional<Balance> opening;
    std::optional<Balance> closing;
    std::vector<BankEntry> entries;
};

Result<Balance> balance_field(const Field& f) {
    auto b = read_balance_text(f.value);
    if (!b) return fail(at_line(b.error(), f.line));
    b->tag = f.tag;
    b->line = f.line;
    return *b;
}

std::string describe(const Balance& b) {
    return ":" + std::string(b.tag) + ": " + b.amount.to_string() + " " + b.currency;
}

Result<Page> read_page(const Message& m) {
    Page p;
    p.line = m.front().line;
    std::string_view previous;
    std::optional<std::size_t> account_line;
    for (const auto& f : m) {
        const auto refuse = [&](const std::string& why) { return fail(at_line(why, f.line)); };
        if (f.tag == "25") {
            if (account_line) return refuse("MT940 second account (:25:) in one message");
            account_line = f.line;
            p.account = std::string(trim_unicode_space(f.value));
        } else if (f.tag == "60F" || f.tag == "60M") {
            if (p.opening || p.closing || !p.entries.empty()) {
                return refuse("MT940 :" + std::string(f.tag) + ": where the message's opening balance is past");
            }
            auto b = balance_field(f);
            if (!b) return fail(b.error());
            p.opening = *b;
        } else if (f.tag == "61") {
            if (!p.opening) return refuse("MT940 :61: before the opening balance (:60F:)");
            if (p.closing) return refuse("MT940 :61: after the closing balance (:62F:)");
            auto e = read_statement_line(f.value);
            if (!e) return refuse(e.error());
            EntryInfo info(*e);
            for (const auto more : f.more) info.line(more);
            p.entries.push_back(std::move(*e));
        } else if (f.tag == "86") {
            // Information right after a statement line belongs to that entry; elsewhere
            // (after the closing balance, say) it is about the statement and kept nowhere.
            if (previous == "61") {
                EntryInfo info(p.entries.back());
                info.text(f.value);
                for (const auto more : f.more) info.line(more);
            }
        } else if (f.tag == "62F" || f.tag == "62M") {
            if (!p.opening) return refuse("MT940 closing balance before the opening balance (:60F:)");
            if (p.closing) return refuse("MT940 second closing balance in one message");
            auto b = balance_field(f);
            if (!b) return fail(b.error());
            p.closing = *b;
        }
        previous = f.tag;
    }
    const auto refuse = [&](const std::string& why) { return fail(at_line(why, p.line)); };
    if (!account_line) return refuse("MT940 statement without its account (:25:)");
    if (!p.opening) return refuse("MT940 statement without its opening balance (:60F:)");
    if (!p.closing) return refuse("MT940 statement without its closing balance (:62F:)");
    if (p.opening->currency != p.closing->currency) {
        return fail(at_line("MT940 balances in two currencies: " + describe(*p.opening) + ", " + describe(*p.closing),
                            p.closing->line));
    }
    // The account may carry the currency after the number ("NL91BANK0417164300EUR").
    if (p.account.ends_with(p.opening->currency)) {
        p.account.resize(p.account.size() - p.opening->currency.size());
        p.account = std::string(trim_unicode_space(p.account));
    }
    return p;
}

// Opening balance plus entries must give the closing balance.
Result<void> reconcile(const Page& p) {
    Decimal sum = p.opening->amount;
    for (const auto& e : p.entries) {
        auto next = e.credit_debit == CreditDebit::Credit ? sum.add(e.amount) : sum.sub(e.amount);
        if (!next) return fail(at_line("MT940 entries overflow: " + next.error().message, p.line));
        sum = *next;
    }
    if (sum != p.closing->amount) {
        return fail(at_line("MT940 statement does not reconcile: opening balance " + describe(*p.opening) +
                                " with its " + std::to_string(p.entries.size()) + " entries gives " +
                                sum.to_string() + ", the closing balance is " + describe(*p.closing),
                            p.closing->line));
    }
    return {};
}

}  // namespace

Result<Decimal> parse_mt940_balance(std::string_view text) {
    auto b = read_balance_text(text);
    if (!b) return fail(CoreError::import(b.error()));
    return b->amount;
}

Result<BankStatementFile> parse_mt940(std::string_view text) {
    BankStatementFile file;
    file.source_format = SourceFormat::Mt940;
    if (text.size() > kMaxStatementBytes) return fail(CoreError::import("MT940 file too large"));
    auto messages = split_messages(text);
    if (!messages) return fail(messages.error());

    // A statement whose last page closed with :62M: waits for the page that continues it.
    std::optional<BankStatement> waiting;
    std::optional<Balance> waiting_close;
    const auto finish = [&](BankStatement s) {
        if (!s.entries.empty()) {
            s.from_date = s.entries.front().date;
            s.to_date = s.entries.back().date;
        }
        file.statements.push_back(std::move(s));
    };
    for (const auto& m : *messages) {
        auto page = read_page(m);
        if (!page) return fail(page.error());
        const auto& opening = *page->opening;
        if (waiting) {
            // The statement before closed with :62M:: this page continues it.
            if (opening.tag != "60M") {
                return fail(at_line("MT940 statement closes with the intermediate balance :62M: but the next message "
                                    "opens a new statement",
                                    waiting_close->line));
            }
            if (page->account != waiting->account_iban || opening.currency != waiting_close->currency ||
                opening.amount != waiting_close->amount) {
                return fail(at_line("MT940 " + describe(opening) + " of account " + page->account +
                                        " does not continue " + describe(*waiting_close) + " of account " +
                                        waiting->account_iban + " (line " + std::to_string(waiting_close->line) + ")",
                                    opening.line));
            }
            if (auto ok = reconcile(*page); !ok) return fail(ok.error());
            for (auto& e : page->entries) waiting->entries.push_back(std::move(e));
            waiting->closing_balance = page->closing->amount;
        } else {
            if (auto ok = reconcile(*page); !ok) return fail(ok.error());
            waiting.emplace();
            waiting->account_iban = page->account;
            waiting->currency = opening.currency;
            waiting->opening_balance = opening.amount;
            waiting->closing_balance = page->closing->amount;
            waiting->entries = std::move(page->entries);
        }
        if (page->closing->tag == "62M") {
            waiting_close = *page->closing;
        } else {
            finish(std::move(*waiting));
            waiting.reset();
            waiting_close.reset();
        }
    }
    if (waiting) {
        return fail(at_line("MT940 statement closes with the intermediate balance :62M: and the page that continues it "
                            "is missing",
                            waiting_close->line));
    }
    return file;
}

}  // namespace vorandel::bank
