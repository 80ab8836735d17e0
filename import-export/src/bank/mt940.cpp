// MT940 reader. A file is a run of messages, plain or wrapped in {1:..}{4:..-} blocks. A
// message ends at a line "-", at a line "-}" (whatever follows it on the line), after its
// closing balance at a line of "-" and letters only (ING's "-XXX"), at the next :20:, or at
// the end of the file (Rabobank writes no closing line). Any other line that begins with "-"
// is text of the field it follows (a wrapped :86: may begin "-2014"). Lines outside a message (the header lines some
// banks write before each message or once at the top) carry nothing. A message is one page
// of a statement: its account (:25:), opening balance (:60F:, or :60M:), entries (:61:, each
// with the :86: fields right after it) and closing balance (:62F:, or :62M: when a page
// follows). A page after a :62M: continues that statement and must open with the :60M: that
// repeats it; after a final :62F: (or at the start) a page opens a new statement, whether its
// opening tag is :60F: or :60M: (some banks open every statement of a day with :60M:). A
// download that reaches today ends with a page closed by :62M:: that page is read, its :62M:
// the closing balance, and the next download continues it with a :60M: page. Every page must
// reconcile, opening plus entries giving the closing balance. A message cut short (no closing
// balance), a missing account or balance, an unknown mark, a sign where the mark gives the
// direction or an amount that is no MT940 amount refuses the whole file, naming the line.
//
// A line's date is its entry (booking) date when :61: gives one. A line without one (Rabobank
// writes only the value date, one message per booking day) is booked within its message: on
// its value date when that lies after the opening balance's date and no later than the
// closing balance's, else on the closing balance's date. Its counterparty and description
// come from the :86: fields (see read_details).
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

// The entry date MMDD of a line with value date `value`: the year is the value date's, or the
// one before or after it where the two lie across a year end (value 31 December, entry 0102:
// 2 January of the next year).
std::optional<Date> entry_date(std::string_view mmdd, Date value) {
    const int month = to_int(mmdd.substr(0, 2));
    const int value_month = static_cast<int>(static_cast<unsigned>(value.month()));
    int year = static_cast<int>(value.year());
    if (month - value_month > 6) {
        --year;
    } else if (value_month - month > 6) {
        ++year;
    }
    const Date d{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                 std::chrono::day{static_cast<unsigned>(to_int(mmdd.substr(2, 2)))}};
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
    Date date{};
};

// The text after a balance tag: mark, YYMMDD, currency, amount.
std::expected<Balance, Why> read_balance_text(std::string_view text) {
    if (utf8_length(text) <= 9) return std::unexpected("MT940 balance too short: " + std::string(text));
    const char mark = text.front();
    if (mark != 'C' && mark != 'D') {
        return std::unexpected("Invalid balance mark '" + to_valid_utf8(text.substr(0, 1)) + "': expected C or D");
    }
    const auto date = read_yymmdd(text.substr(1, 6));
    if (!date) return std::unexpected("Invalid date in balance: " + to_valid_utf8(text.substr(1, 6)));
    const auto currency = text.substr(7, 3);
    if (!std::ranges::all_of(currency, [](char c) { return c >= 'A' && c <= 'Z'; })) {
        return std::unexpected("Invalid currency in balance: " + to_valid_utf8(currency));
    }
    auto amount = read_amount(text.substr(10), "Invalid balance '");
    if (!amount) return std::unexpected(amount.error());
    return Balance{{}, 0, std::string(currency), mark == 'D' ? amount->negated() : *amount, *date};
}

// A :61: line read: its entry, whether the line gave the entry (booking) date, and its
// reference for the account owner (the text after the transaction type code, before "//")
// with the text that Rabobank's older layout writes after it.
struct StatementLine {
    BankEntry entry;
    bool booked_on = false;
    std::string_view owner_reference;
    std::string_view after_reference;
};

std::expected<StatementLine, Why> read_statement_line(std::string_view field) {
    if (utf8_length(field) < 16) return std::unexpected("MT940 :61: line too short: " + std::string(field));
    const auto date_text = field.substr(0, 6);
    const auto date = read_yymmdd(date_text);
    if (!date) return std::unexpected("Invalid date in :61:: " + to_valid_utf8(date_text));
    const auto no_mark = [&] { return std::unexpected("No C/D indicator in :61:: " + std::string(field)); };

    std::string_view rest = field.substr(6);
    // An optional entry date (MMDD) stands before the mark: the day the bank booked the line.
    std::optional<Date> booked;
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 7 && is_digit(rest[digits])) ++digits;
    if (digits == 4) {
        booked = entry_date(rest.substr(0, 4), *date);
        if (!booked) return std::unexpected("Invalid entry date in :61:: " + std::string(rest.substr(0, 4)));
        rest.remove_prefix(4);
    } else if (digits == 6) {
        rest.remove_prefix(6);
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
    StatementLine out;
    out.booked_on = booked.has_value();
    BankEntry& e = out.entry;
    e.date = booked.value_or(*date);
    e.value_date = *date;
    e.amount = *amount;
    e.credit_debit = cd;
    // The transaction type code ("NTRF", "N044"), the reference for the account owner, and
    // after "//" the bank's own reference of the line, which names no payment: it is the
    // line's entry id, as the account servicer's reference of a CAMT.053 entry.
    const auto tail = rest.substr(end);
    const auto slashes = tail.find("//");
    if (slashes != std::string_view::npos) {
        auto ref = tail.substr(slashes + 2);
        if (const auto next = ref.find("//"); next != std::string_view::npos) ref = ref.substr(0, next);
        e.entry_id = std::string(ref);
    }
    if (tail.size() > 4 && (tail[0] == 'N' || tail[0] == 'S' || tail[0] == 'F') &&
        (slashes == std::string_view::npos || slashes >= 4)) {
        const auto owner = tail.substr(4, slashes == std::string_view::npos ? std::string_view::npos : slashes - 4);
        const auto blank = owner.find_first_of(" \t");
        out.owner_reference = owner.substr(0, blank);
        if (blank != std::string_view::npos) out.after_reference = owner.substr(blank);
    }
    return out;
}

// One field of a message: its tag (":61:" -> "61"), the line it starts on, the text after
// the tag, that text as written (blanks at its end kept) and the lines that continue it, as
// written.
struct Field {
    std::string_view tag;
    std::size_t line = 0;
    std::string_view value;
    std::string_view raw_value;
    std::vector<std::string_view> more;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// The width at which the banks wrap a field's text.
constexpr std::size_t kLineWidth = 65;

// Free text joined as the bank wrapped it. A line of 65 characters or more filled the
// bank's line and was cut where the width ran out, often inside a word: when neither that
// line ends nor the next begins with a blank, the next line continues it directly. Where the
// cut fell on a blank, or the line is shorter (the bank broke it between words, or wrote one
// item per line), one space joins the two.
std::string join_wrapped(const std::vector<std::string_view>& lines) {
    std::string out;
    std::string_view previous;
    bool first = true;
    for (const auto line : lines) {
        const bool cut = !first && utf8_length(previous) >= kLineWidth && !previous.empty() &&
                         !is_blank(previous.back()) && !line.empty() && !is_blank(line.front());
        if (first || cut) {
            out += line;
        } else {
            while (!out.empty() && is_blank(out.back())) out.pop_back();
            if (!out.empty()) out += ' ';
            out += trim_blanks(line);
        }
        previous = line;
        first = false;
    }
    return std::string(trim_blanks(out));
}

// Structured information joined as the banks cut it: at a width of their own (Rabobank 64,
// ABN AMRO 62, ING and Triodos 65), anywhere, inside a word, a number or a code. Nothing is
// added between two lines; blanks the bank wrote on either side of a cut stand as one blank.
std::string join_cut(const std::vector<std::string_view>& lines) {
    std::string out;
    for (auto line : lines) {
        const bool blank_at_cut = !out.empty() && (is_blank(out.back()) || (!line.empty() && is_blank(line.front())));
        while (!out.empty() && is_blank(out.back())) out.pop_back();
        if (blank_at_cut) out += ' ';
        while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
        out += line;
    }
    return std::string(trim_blanks(out));
}

// An IBAN: country letters, check digits and account, whose check digits hold (mod 97).
bool is_iban(std::string_view s) {
    if (s.size() < 15 || s.size() > 34) return false;
    const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    if (!upper(s[0]) || !upper(s[1]) || !is_digit(s[2]) || !is_digit(s[3])) return false;
    unsigned remainder = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[(i + 4) % s.size()];
        if (is_digit(c)) {
            remainder = (remainder * 10 + static_cast<unsigned>(c - '0')) % 97;
        } else if (upper(c)) {
            remainder = (remainder * 100 + static_cast<unsigned>(c - 'A' + 10)) % 97;
        } else {
            return false;
        }
    }
    return remainder == 1;
}

std::optional<std::string> present(std::string_view s) {
    s = trim_blanks(s);
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

// The value of one part of a sub-field: up to its closing "/".
std::string_view one_part(std::string_view v) { return trim_blanks(v.substr(0, v.find('/'))); }

// The value of a sub-field as written up to the next code, without the "/" that closes it:
// a name may hold a "/" ("EN/OF", a joint account).
std::string_view whole_value(std::string_view v) {
    v = trim_blanks(v);
    if (v.ends_with('/')) v.remove_suffix(1);
    return trim_blanks(v);
}

std::vector<std::string_view> parts(std::string_view v) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto slash = v.find('/');
        out.push_back(trim_blanks(v.substr(0, slash)));
        if (slash == std::string_view::npos) return out;
        v.remove_prefix(slash + 1);
    }
}

// The remittance of /REMI/: free text as "USTD//text/" or as written (a leading "/" included:
// "/INV/1511682351 1.12.2016"), or a structured payment reference, "STRD/issuer/ref/" (ING,
// Van Lanschot: "STRD/CUR/1234567890123456/") or Rabobank's
// "/CDTRREFTP//CD/SCOR/ISSR/CUR/CDTRREF/ref/", whose text is that reference.
struct Remittance {
    std::string text;
    std::optional<std::string> reference;
};
Remittance remittance(std::string_view v) {
    v = trim_blanks(v);
    if (const auto at = v.find("CDTRREF/"); at != std::string_view::npos) {
        const auto ref = one_part(v.substr(at + 8));
        return {std::string(ref), present(ref)};
    }
    if (v.starts_with("USTD/")) {
        v.remove_prefix(5);
        if (v.starts_with('/')) v.remove_prefix(1);
        return {std::string(whole_value(v)), std::nullopt};
    }
    if (v.starts_with("STRD/")) {
        const auto p = parts(v);
        Remittance out;
        if (p.size() > 2) out.reference = present(p[2]);
        for (auto it = p.rbegin(); it != p.rend(); ++it) {
            if (!it->empty()) {
                out.text = std::string(*it);
                break;
            }
        }
        return out;
    }
    return {std::string(whole_value(v)), std::nullopt};
}

// The sub-field codes of the Dutch banks' structured information ("/CODE/value"). A "/"
// starts a sub-field only where one of them follows it; any other "/" is text of the value
// before. The codes of /REMI/'s structured form are read within its value.
constexpr std::string_view kCodes[] = {"TRTP", "CNTP", "BENM", "ORDP", "NAME", "IBAN", "BIC",  "EREF", "MARF",
                                       "CSID", "REMI", "ADDR", "PURP", "ULTC", "ULTD", "ULTB", "ISDT", "RTRN",
                                       "ATOL", "SVCL", "PREF", "KREF", "IREF", "TRCD", "ID"};

struct SubField {
    std::string_view code;
    std::size_t at = 0;     // the "/" before the code
    std::size_t value = 0;  // the value's first character
};

std::vector<SubField> sub_fields(std::string_view text) {
    std::vector<SubField> out;
    std::size_t pos = text.find('/');
    while (pos != std::string_view::npos) {
        std::size_t next = pos + 1;
        for (const auto code : kCodes) {
            const auto end = pos + 1 + code.size();
            if (end < text.size() && text.substr(pos + 1, code.size()) == code && text[end] == '/') {
                out.push_back({code, pos, end + 1});
                next = end + 1;
                break;
            }
        }
        pos = text.find('/', next);
    }
    return out;
}

// /CNTP/account/BIC/name/city/: the name is everything between the BIC and the city, so a
// name that holds a "/" is kept whole.
struct Counterparty {
    std::string_view account, bic, name;
};
Counterparty counterparty_parts(std::string_view v) {
    v = trim_blanks(v);
    while (v.ends_with('/')) v = trim_blanks(v.substr(0, v.size() - 1));
    const auto p = parts(v);
    Counterparty c;
    c.account = p[0];
    if (p.size() > 1) c.bic = p[1];
    if (p.size() == 3 || p.size() == 4) c.name = p[2];
    if (p.size() > 4) {
        const auto from = v.find('/', v.find('/') + 1) + 1;
        const auto to = v.rfind('/');
        c.name = trim_blanks(v.substr(from, to - from));
    }
    return c;
}

// Structured information: counterparty, transaction type and remittance text from the
// sub-fields; without /REMI/ the description is the free text before the first code, or the
// transaction type.
void read_structured(BankEntry& e, std::string_view text, const std::vector<SubField>& subs) {
    std::optional<std::string> name;
    std::optional<std::string> iban;
    std::optional<std::string> bic;
    std::optional<std::string> remi;
    std::optional<std::string> reference;
    std::optional<std::string> type;
    for (std::size_t i = 0; i < subs.size(); ++i) {
        const auto end = i + 1 < subs.size() ? subs[i + 1].at : text.size();
        const auto v = text.substr(subs[i].value, end > subs[i].value ? end - subs[i].value : 0);
        const auto code = subs[i].code;
        const auto keep = [](std::optional<std::string>& into, std::string_view value) {
            if (!into) into = present(value);
        };
        if (code == "NAME") {
            keep(name, whole_value(v));
        } else if (code == "IBAN") {
            keep(iban, whole_value(v));
        } else if (code == "BIC") {
            keep(bic, whole_value(v));
        } else if (code == "TRTP") {
            keep(type, whole_value(v));
        } else if (code == "CNTP") {
            const auto c = counterparty_parts(v);
            keep(iban, c.account);
            keep(bic, c.bic);
            keep(name, c.name);
        } else if (code == "REMI" && !remi) {
            auto r = remittance(v);
            remi = present(r.text);
            if (!reference) reference = std::move(r.reference);
        }
    }
    e.counterparty_name = name;
    e.counterparty_iban = iban;
    e.counterparty_bic = bic;
    e.transaction_type = type;
    e.reference = reference;
    if (remi) {
        e.description = *remi;
    } else if (const auto lead = trim_blanks(text.substr(0, subs.front().at)); !lead.empty()) {
        e.description = std::string(lead);
    } else {
        e.description = type.value_or("");
    }
}

// Labelled information: ABN AMRO's older "SEPA OVERBOEKING IBAN: .. BIC: .. NAAM: ..
// OMSCHRIJVING: .. KENMERK: ..", "SEPA ACCEPTGIROBETALING IBAN: .. BIC: .. NAAM: ..
// BETALINGSKENM.: .. ID DEBITEUR: ..", and Knab's older "text REK: account/NAAM: name". Each
// label stands at the start, after a blank or after a "/" (which then closes the value before
// it); its value runs to the next label, the blanks the bank padded its columns with closed
// up. The payment reference is the value of BETALINGSKENM.:, else of KENMERK:. The
// description is the value of OMSCHRIJVING:; without it, the text from the label of the
// payment reference on, else the text before the labels.
bool read_labelled(BankEntry& e, std::string_view text) {
    constexpr std::string_view kLabels[] = {"IBAN:",       "BIC:",       "NAAM:",           "OMSCHRIJVING:",
                                            "KENMERK:",    "MACHTIGING:", "INCASSANT:",     "BETALINGSKENM.:",
                                            "ID DEBITEUR:", "REK:"};
    struct Found {
        std::string_view label;
        std::size_t at = 0;
        std::size_t cut = 0;  // where the value before it ends
    };
    std::vector<Found> found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool after_slash = i > 0 && text[i - 1] == '/';
        if (i > 0 && !is_blank(text[i - 1]) && !after_slash) continue;
        for (const auto label : kLabels) {
            if (text.substr(i, label.size()) == label) {
                found.push_back({label, i, after_slash ? i - 1 : i});
                i += label.size() - 1;
                break;
            }
        }
    }
    const auto has = [&](std::string_view label) {
        return std::ranges::any_of(found, [&](const Found& f) { return f.label == label; });
    };
    if (!has("NAAM:") && !has("OMSCHRIJVING:") && !has("IBAN:") && !has("REK:")) return false;
    const auto closed_up = [](std::string_view v) {
        std::string out;
        for (const char c : trim_blanks(v)) {
            if (is_blank(c) && !out.empty() && out.back() == ' ') continue;
            out += is_blank(c) ? ' ' : c;
        }
        return out;
    };
    std::optional<std::string> description;
    std::optional<std::string> payment_reference;
    std::optional<std::string> other_reference;
    std::optional<std::size_t> reference_at;  // where the label of the payment reference stands
    for (std::size_t i = 0; i < found.size(); ++i) {
        const auto from = found[i].at + found[i].label.size();
        const auto to = i + 1 < found.size() ? found[i + 1].cut : text.size();
        const auto value = closed_up(text.substr(from, to - from));
        const auto label = found[i].label;
        if (value.empty()) continue;
        if ((label == "IBAN:" || label == "REK:") && !e.counterparty_iban) e.counterparty_iban = value;
        if (label == "BIC:" && !e.counterparty_bic) e.counterparty_bic = value;
        if (label == "NAAM:" && !e.counterparty_name) e.counterparty_name = value;
        if (label == "OMSCHRIJVING:" && !description) description = value;
        // SEPA's placeholder where the payer gave no reference.
        if (value == "NOTPROVIDED") continue;
        if (label == "BETALINGSKENM.:" && !payment_reference) {
            payment_reference = value;
            reference_at = found[i].at;
        }
        if (label == "KENMERK:" && !other_reference) {
            other_reference = value;
            if (!payment_reference) reference_at = found[i].at;
        }
    }
    e.reference = payment_reference ? payment_reference : other_reference;
    if (description) {
        e.description = *description;
    } else if (reference_at) {
        e.description = closed_up(text.substr(*reference_at));
    } else {
        e.description = closed_up(text.substr(0, found.front().cut));
    }
    return true;
}

// A Dutch account number from before the IBAN, as Rabobank still writes some counter
// accounts: a bank account of nine or ten digits ("0663616476"), or a Postbank giro number
// after a "P" ("P004500018"). Zeros only stand for no account.
bool is_domestic_account(std::string_view s) {
    const bool giro = s.starts_with('P');
    const auto digits = s.substr(giro ? 1 : 0);
    if (!all_digits(digits) || digits.size() > 18 || digits.size() < (giro ? 1U : 7U)) return false;
    return digits.find_first_not_of('0') != std::string_view::npos;
}

// The counter account that de Volksbank and Rabobank's older layout write as the :61: line's
// reference for the account owner: an IBAN, or an older account number in the ten places the
// banks fill with leading zeros ("0002445588", "0121470966", "P004500018").
bool is_reference_account(std::string_view s) {
    return is_iban(s) || (s.size() == 10 && is_domestic_account(s));
}

// "account name" at the start of a line (ASN, SNS: an IBAN, or the account the :61: line
// named, `named`; Rabobank's counter account on the second line of :61:, an IBAN or, with
// `domestic`, an older account number): the account, and the name after it when one follows.
bool read_account_and_name(BankEntry& e, std::string_view line, bool domestic = false,
                           std::string_view named = {}) {
    line = trim_blanks(line);
    const auto space = line.find_first_of(" \t");
    const auto account = line.substr(0, space);
    const bool known = !named.empty() && account == named;
    if (!known && !is_iban(account) && !(domestic && is_domestic_account(account))) return false;
    e.counterparty_iban = std::string(account);
    e.counterparty_name = present(space == std::string_view::npos ? std::string_view{} : line.substr(space));
    return true;
}

// The details of an entry: its :86: fields (every one of them, Rabobank's older files write
// up to four) and its :61: line. The :86: text is read as the structured sub-fields of the
// Dutch banks (its lines joined as the bank cut them), or, joined as the bank wrapped its free
// text, as the older labelled text of ABN AMRO or Knab, or, where its first line starts with
// an IBAN or with the account the :61: line names, as that account and its name with the
// description on the lines after it; any other text is the description as it stands.
//
// The :61: line names the counterparty where the :86: does not: de Volksbank (SNS, ASN,
// RegioBank) writes the counter account as the line's reference for the account owner and
// the name on the line's second line ("NACC0002445588//1234432112344321" + "belastingdienst");
// Rabobank's older layout writes the account (or NONREF) padded and the name after it on the
// line itself ("N0440121470966      name"); Rabobank's newer one writes the account (an IBAN or
// an older account number) and perhaps the name on the second line. Any other second line
// (ING's "/TRCD/..") is no description and names no one.
void read_details(BankEntry& e, const Field& line, const StatementLine& read,
                  const std::vector<const Field*>& information) {
    const auto owner = read.owner_reference;
    const bool account_in_line = is_reference_account(owner);
    const std::string_view named = account_in_line ? owner : std::string_view{};
    std::vector<std::string_view> lines;
    for (const auto* f : information) {
        lines.push_back(f->raw_value);
        lines.insert(lines.end(), f->more.begin(), f->more.end());
    }
    if (!lines.empty()) {
        const auto cut = join_cut(lines);
        const auto text = join_wrapped(lines);
        BankEntry first;
        const auto account_line = [&](bool only_named) {
            if (!read_account_and_name(first, lines.front(), false, named)) return false;
            if (only_named && first.counterparty_iban != named) return false;
            e.counterparty_iban = first.counterparty_iban;
            e.counterparty_name = first.counterparty_name;
            e.description = join_wrapped({lines.begin() + 1, lines.end()});
            return true;
        };
        if (const auto subs = sub_fields(cut); !subs.empty()) {
            read_structured(e, cut, subs);
        } else if (!named.empty() && account_line(true)) {
            // de Volksbank: the first line repeats the account and name of the :61: line
        } else if (read_labelled(e, text)) {
            // ABN AMRO's and Knab's older text
        } else if (!account_line(false)) {
            e.description = text;
        }
    }
    BankEntry from_line;
    if (account_in_line || owner == "NONREF") from_line.counterparty_name = present(read.after_reference);
    if (account_in_line) from_line.counterparty_iban = std::string(owner);
    if (!line.more.empty()) {
        BankEntry second;
        if (read_account_and_name(second, line.more.front(), true)) {
            if (!from_line.counterparty_iban) from_line.counterparty_iban = second.counterparty_iban;
            if (!from_line.counterparty_name) from_line.counterparty_name = second.counterparty_name;
        } else if (account_in_line && !from_line.counterparty_name) {
            from_line.counterparty_name = present(line.more.front());
        }
    }
    if (!e.counterparty_iban) e.counterparty_iban = from_line.counterparty_iban;
    if (!e.counterparty_name) e.counterparty_name = from_line.counterparty_name;
}

// The record of an entry as its bank wrote it: its :61: line and the :86: lines after it,
// each field with its tag and the lines that continue it, one line per line written.
std::string written_record(const Field& line, const std::vector<const Field*>& information) {
    std::string out;
    const auto add = [&](const Field& f) {
        if (!out.empty()) out += '\n';
        out.append(":").append(f.tag).append(":").append(f.raw_value);
        for (const auto more : f.more) out.append("\n").append(more);
    };
    add(line);
    for (const auto* f : information) add(*f);
    return out;
}

// The fields of one message, and whether a closing line ended it (rather than the next
// :20:, the next block or the end of the file).
struct Message {
    std::vector<Field> fields;
    bool closed = false;
};

// The field tags of MT940 (and the MT942 tags some downloads carry).
constexpr std::string_view kTags[] = {"20",  "21",  "25",  "28",  "28C", "60F", "60M", "61",  "62F",
                                      "62M", "64",  "65",  "86",  "13",  "13D", "34F", "90D", "90C"};

// The tag of a field that starts at this line (":61:" -> "61"), else empty. A line that
// begins with ":" and no tag of MT940 continues the text before it, as ING wraps a time
// ("... 05/31/2017 00" + ":00:00/").
std::string_view tag_of(std::string_view line) {
    if (!line.starts_with(':')) return {};
    const auto close = line.find(':', 1);
    if (close == std::string_view::npos) return {};
    const auto tag = line.substr(1, close - 1);
    return std::ranges::find(kTags, tag) != std::end(kTags) ? tag : std::string_view{};
}

// The closing line of a message: "-", "-}" with whatever follows it, or, once the message
// has its closing balance, "-" and letters only ("-XXX"); before that such a line is a word
// of a wrapped text ("-Korting"). Any other line beginning with "-" is text ("-2014 ...").
bool ends_message(std::string_view line, bool has_closing) {
    if (!starts_with(line, "-")) return false;
    if (line.size() == 1 || line[1] == '}') return true;
    return has_closing && std::ranges::all_of(line.substr(1), is_ascii_letter);
}

// The messages of the file, each with its fields, handed to `take` one at a time as the file
// is read (only the message being read is held). Lines before a message's first tag (the
// header lines some banks write) and, in block form, anything outside "{4:" ... "-}" carry
// nothing. A message ends at its closing line, at the next :20:, at the next block or at the
// end of the file; whether it is whole is up to its balances. An error of `take` ends the
// reading with that error.
template <class Take>
Result<void> split_messages(std::string_view text, Take&& take) {
    const bool blocks = text.find("{4:") != std::string_view::npos;
    Message open;
    bool has_closing = false;  // the open message has its :62F: or :62M:
    bool inside = !blocks;
    const auto finish = [&](bool closed) -> Result<void> {
        Result<void> taken;
        if (!open.fields.empty()) {
            open.closed = closed;
            taken = take(open);
        }
        open = {};
        has_closing = false;
        return taken;
    };
    detail::LineReader reader(text);
    std::size_t number = 0;
    for (std::string_view written; reader.next(written);) {
        ++number;
        std::string_view line = trim_unicode_space(written);
        while (!line.empty()) {  // one line may end a block and start the next
            if (!inside) {
                const auto at = line.find("{4:");
                if (at == std::string_view::npos) break;
                inside = true;
                line = trim_unicode_space(line.substr(at + 3));
                continue;
            }
            if (ends_message(line, has_closing)) {
                if (auto ok = finish(true); !ok) return ok;
                inside = !blocks;
                line = blocks ? trim_unicode_space(line.substr(1)) : std::string_view{};
                continue;
            }
            if (blocks && line.find("{4:") != std::string_view::npos) {
                // The next block begins: the message before it had no closing line.
                if (auto ok = finish(false); !ok) return ok;
                inside = false;
                continue;
            }
            if (const auto tag = tag_of(line); !tag.empty()) {
                if (tag == "20") {
                    if (auto ok = finish(false); !ok) return ok;
                }
                if (tag == "62F" || tag == "62M") has_closing = true;
                const auto head = tag.size() + 2;
                // `line` lies within the line as written; its text runs on to that line's end.
                const auto offset = static_cast<std::size_t>(line.data() - written.data());
                const auto raw = written.substr(offset + head);
                open.fields.push_back({tag, number, line.substr(head), raw, {}});
            } else if (!open.fields.empty()) {
                open.fields.back().more.push_back(written);
            }
            break;
        }
    }
    return finish(false);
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
    p.line = m.fields.front().line;
    bool after_entry = false;  // the fields since the last :61: are all :86:
    std::optional<std::size_t> account_line;
    // Per entry: its :61: field and the :86: fields that follow it.
    std::vector<const Field*> lines;
    std::vector<std::vector<const Field*>> information;
    std::vector<StatementLine> read;  // per entry: its :61: line as read
    for (const auto& f : m.fields) {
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
            p.entries.push_back(std::move(e->entry));
            read.push_back(std::move(*e));
            lines.push_back(&f);
            information.emplace_back();
        } else if (f.tag == "86") {
            // Information right after a statement line (one :86: or several) belongs to that
            // entry; elsewhere (after the closing balance, say) it is about the statement and
            // kept nowhere.
            if (after_entry) information.back().push_back(&f);
            continue;
        } else if (f.tag == "62F" || f.tag == "62M") {
            if (!p.opening) return refuse("MT940 closing balance before the opening balance (:60F:)");
            if (p.closing) return refuse("MT940 second closing balance in one message");
            auto b = balance_field(f);
            if (!b) return fail(b.error());
            p.closing = *b;
        }
        after_entry = f.tag == "61";
    }
    for (std::size_t i = 0; i < p.entries.size(); ++i) {
        read_details(p.entries[i], *lines[i], read[i], information[i]);
        p.entries[i].record = written_record(*lines[i], information[i]);
    }
    const auto refuse = [&](const std::string& why) { return fail(at_line(why, p.line)); };
    if (!p.closing && !m.closed) {
        return refuse("MT940 message cut short: no closing balance (:62F:) in the message that starts here");
    }
    if (!account_line) return refuse("MT940 statement without its account (:25:)");
    if (!p.opening) return refuse("MT940 statement without its opening balance (:60F:)");
    if (!p.closing) return refuse("MT940 statement without its closing balance (:62F:)");
    if (p.opening->currency != p.closing->currency) {
        return fail(at_line("MT940 balances in two currencies: " + describe(*p.opening) + ", " + describe(*p.closing),
                            p.closing->line));
    }
    // A line without an entry date is booked within the message's own days.
    for (std::size_t i = 0; i < p.entries.size(); ++i) {
        auto& e = p.entries[i];
        if (read[i].booked_on) continue;
        const bool within = *e.value_date > p.opening->date && *e.value_date <= p.closing->date;
        e.date = within ? *e.value_date : p.closing->date;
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

Result<void> read_mt940(std::string_view text, StatementSink& sink) {
    if (text.size() > kMaxStatementBytes) return fail(CoreError::import("MT940 file too large"));

    // A statement whose last page closed with :62M: waits for the page that continues it;
    // its entries have been handed over, page by page, the first and last entry's dates kept.
    std::optional<BankStatement> waiting;
    std::optional<Balance> waiting_close;
    std::optional<Date> first_date;
    std::optional<Date> last_date;
    const auto finish = [&]() -> Result<void> {
        BankStatement s = std::move(*waiting);
        waiting.reset();
        waiting_close.reset();
        s.from_date = first_date;
        s.to_date = last_date;
        first_date.reset();
        last_date.reset();
        return sink.statement(std::move(s));
    };
    auto read = split_messages(text, [&](const Message& m) -> Result<void> {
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
            waiting->closing_balance = page->closing->amount;
        } else {
            if (auto ok = reconcile(*page); !ok) return fail(ok.error());
            waiting.emplace();
            waiting->account_iban = page->account;
            waiting->currency = opening.currency;
            waiting->opening_balance = opening.amount;
            waiting->closing_balance = page->closing->amount;
        }
        for (auto& e : page->entries) {
            if (!first_date) first_date = e.date;
            last_date = e.date;
            if (auto taken = sink.entry(*waiting, std::move(e)); !taken) return taken;
        }
        if (page->closing->tag == "62M") {
            waiting_close = *page->closing;
            return {};
        }
        return finish();
    });
    if (!read) return read;
    // A download that reaches today ends with the day's open page, closed by :62M:.
    if (waiting) return finish();
    return {};
}

Result<BankStatementFile> parse_mt940(std::string_view text) {
    detail::FileCollector collector(SourceFormat::Mt940);
    if (auto read = read_mt940(text, collector); !read) return fail(read.error());
    return collector.take();
}

}  // namespace vorandel::bank
