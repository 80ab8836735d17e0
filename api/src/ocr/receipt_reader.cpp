// Reading a receipt's text into a booking proposal: the total, the date, the VAT per
// rate, the currency and the supplier, each taken from the label a bookkeeper would read
// it by. What only a fallback finds is listed as guessed; what the text does not say
// stays empty.

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>

#include "ocr/text_classes.hpp"
#include "vorandel/api/ocr/receipt.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api::ocr {
namespace {

using text::fold_case;
using text::text_lines;
using Words = std::initializer_list<std::string_view>;

bool is_letter_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where `word` starts a word of the lowered line (and, for `whole`, also ends one);
// npos when it does not. A word ending in a non-letter ("b.v.") needs no end check.
std::size_t word_at(std::string_view folded, std::string_view word, bool whole) {
    for (std::size_t at = folded.find(word); at != std::string_view::npos; at = folded.find(word, at + 1)) {
        if (at > 0 && is_letter_byte(folded[at - 1])) continue;
        const std::size_t end = at + word.size();
        if (whole && is_letter_byte(word.back()) && end < folded.size() && is_letter_byte(folded[end])) continue;
        return at;
    }
    return std::string_view::npos;
}

bool has_word(std::string_view folded, Words words, bool whole = false) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return word_at(folded, w, whole) != std::string_view::npos; });
}

bool has_text(std::string_view folded, Words words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return folded.find(w) != std::string_view::npos; });
}

// ---- Word lists ------------------------------------------------------------------------

const Words kSubtotalWords = {"subtotaal", "subtotal", "sub-total", "sub total", "surtotaal", "zwischensumme",
                                  "sous-total"};
// A total, where its line names no VAT (or names it as included).
const Words kTotalWords = {"totaal", "total", "te betalen", "summe", "gesamt", "zu zahlen", "amount due",
                               "balance due", "net \u00e0 payer", "net a payer", "bedrag", "endbetrag",
                               "rechnungsbetrag", "factuurbedrag", "montant d\u00fb"};
const Words kIncludingWords = {"incl", "inkl", "inclusief", "inklusive", "including", "ttc"};
// The amount without VAT: never the total, never the VAT.
const Words kBaseWords = {"excl", "exkl", "exclusief", "exklusive", "excluding", "netto", "ohne",
                              "hors taxe", "net amount", "net total", "total net", "grondslag", "before tax"};
const Words kCashWords = {"contant", "bargeld", "gegeben", "cash", "retour", "wisselgeld", "zur\u00fcck", "zuruck",
                              "zurueck", "r\u00fcckgeld", "ruckgeld", "rueckgeld", "riickgeld", "wechselgeld",
                              "rendu", "esp\u00e8ces", "especes"};
const Words kCashWholeWords = {"bar", "change", "terug"};
const Words kCardWords = {"pinnen", "betaald met", "ec-karte", "ec karte", "eckarte", "girocard",
                              "kartenzahlung", "maestro", "creditcard", "credit card", "debit card", "mastercard",
                              "betaalpas"};
const Words kCardWholeWords = {"pin", "visa"};
// Words that head a VAT table beside the VAT words themselves.
const Words kVatHeaderWholeWords = {"ust", "steuer", "mwst"};

// ---- Lines -----------------------------------------------------------------------------

struct Line {
    std::string_view text;  // as read
    std::string folded;
    std::vector<AmountToken> amounts;
    std::optional<std::uint8_t> rate;  // a percentage below 31
    bool vat_word = false;
    bool subtotal = false;
    bool base = false;
    bool including = false;
    bool cash = false;
    bool card = false;
    bool total_word = false;
    bool vat_row = false;    // read into the VAT per rate
    bool table_row = false;  // part of the VAT table (also its total row)
};

Line read_line(std::string_view text) {
    Line l;
    l.text = text;
    l.folded = fold_case(text);
    l.amounts = find_amounts(text);
    if (auto p = find_percentage(text); p && *p < 31) l.rate = p;
    l.vat_word = contains_vat_word(l.folded);
    l.subtotal = has_text(l.folded, kSubtotalWords);
    // "ht" alone is French for without VAT; it is listed with the whole words.
    l.base = has_word(l.folded, kBaseWords) || word_at(l.folded, "ht", true) != std::string_view::npos;
    l.including = has_word(l.folded, kIncludingWords);
    l.cash = has_word(l.folded, kCashWords) || has_word(l.folded, kCashWholeWords, true);
    l.card = has_word(l.folded, kCardWords) || has_word(l.folded, kCardWholeWords, true);
    l.total_word = has_word(l.folded, kTotalWords);
    return l;
}

Decimal dec(const char* text) { return *Decimal::parse(text); }

// Whether `vat` is `base` at the rate, within a cent or two (or 1 % of the VAT).
bool vat_fits(const Decimal& base, const Decimal& vat, std::uint8_t rate) {
    auto product = base.mul(Decimal::from_int(rate));
    if (!product) return false;
    auto expected = product->div(Decimal::from_int(100));
    if (!expected) return false;
    auto diff = expected->sub(vat);
    auto one_percent = expected->abs().mul(dec("0.01"));
    if (!diff || !one_percent) return false;
    const Decimal tolerance = std::max(*one_percent, dec("0.02"));
    return diff->abs() <= tolerance;
}

// The VAT of one table row: which of its amounts is the base and which the VAT is read
// from how they relate at the rate, whatever order the receipt prints them in. A row
// whose amounts fit no reading yields nothing.
std::optional<VatLine> read_vat_row(const Line& l) {
    const std::uint8_t rate = *l.rate;
    std::vector<Decimal> a;
    for (const auto& t : l.amounts) a.push_back(t.value);
    if (a.empty()) return std::nullopt;
    // "BTW 21% 2,10": on a line naming VAT, a single amount is the VAT.
    if (a.size() == 1) {
        if (!l.vat_word) return std::nullopt;
        return VatLine{rate, a[0], std::nullopt};
    }
    auto is_gross = [&](std::size_t i, std::size_t j) {
        auto sum = a[i].add(a[j]);
        for (std::size_t k = 0; sum && k < a.size(); ++k) {
            if (k != i && k != j && a[k] == *sum) return true;
        }
        return false;
    };
    std::optional<VatLine> first_fit;
    for (std::size_t i = 0; i < a.size(); ++i) {
        for (std::size_t j = 0; j < a.size(); ++j) {
            if (i == j) continue;
            const bool fits = rate == 0 ? a[j].is_zero() && !a[i].is_zero() : vat_fits(a[i], a[j], rate);
            if (!fits) continue;
            if (is_gross(i, j)) return VatLine{rate, a[j], a[i]};
            if (!first_fit) first_fit = VatLine{rate, a[j], a[i]};
        }
    }
    if (first_fit) return first_fit;
    // Gross and VAT without the base ("21% 24,20 4,20").
    for (std::size_t i = 0; i < a.size() && rate > 0; ++i) {
        for (std::size_t j = 0; j < a.size(); ++j) {
            if (i == j) continue;
            auto base = a[i].sub(a[j]);
            if (base && base->is_positive() && vat_fits(*base, a[j], rate)) return VatLine{rate, a[j], *base};
        }
    }
    // Net, VAT and gross that add up, though the rate was misread: kept, so that the
    // check against the total can say so.
    if (a.size() == 3) {
        if (auto sum = a[0].add(a[1]); sum && *sum == a[2]) return VatLine{rate, a[1], a[0]};
    }
    return std::nullopt;
}

// The columns a VAT table's heading names beside the VAT: the net ("Netto", "OVER",
// "excl.") and the gross ("Brutto", "incl.").
struct TableHeading {
    bool net = false;
    bool gross = false;
};

const Words kNetColumnWords = {"netto", "nettu", "net", "excl", "exkl", "exclusief", "over", "grondslag", "ht",
                                   "basis"};
const Words kGrossColumnWords = {"brutto", "bruto", "brut0", "gross", "incl", "inkl", "inclusief", "ttc"};

TableHeading heading_columns(std::string_view folded) {
    return TableHeading{has_word(folded, kNetColumnWords, true), has_word(folded, kGrossColumnWords, true)};
}

// What a VAT table's sum row ("Summe 0,47 6,69 7,16", "TOTAAL 32,19 3,03") says of the
// receipt's total. It is never the receipt's total line: its gross is the total only
// where the row has the VAT, the net and the gross of its heading and VAT + net = gross;
// otherwise the gross its net and VAT stand for only confirms or contradicts the total.
struct TableSum {
    std::size_t line = 0;
    std::optional<AmountToken> gross;  // printed, with VAT + net = gross under a full heading
    std::optional<Decimal> implied;    // what the row's net and VAT add up to
};

// A cent for each of `n` rates (at least one): how far figures rounded per rate may
// stray from their sum.
Decimal cents(std::size_t n) {
    const auto rates = static_cast<std::int64_t>(std::max<std::size_t>(n, 1));
    return Decimal::from_int(rates).mul(dec("0.01")).value_or(dec("0.01"));
}

// Whether `a` and `b` differ by at most `slack`.
bool within(const Decimal& a, const Decimal& b, const Decimal& slack) {
    auto diff = a.sub(b);
    return diff && diff->abs() <= slack;
}

std::optional<Decimal> sum_of(const std::vector<VatLine>& rows, bool bases) {
    Decimal sum = Decimal::from_int(0);
    for (const auto& r : rows) {
        if (bases && !r.base) return std::nullopt;
        auto next = sum.add(bases ? *r.base : r.amount);
        if (!next) return std::nullopt;
        sum = *next;
    }
    return sum;
}

TableSum read_table_sum(std::size_t line, const Line& l, const TableHeading& heading,
                        const std::vector<VatLine>& rows) {
    TableSum out;
    out.line = line;
    const auto& a = l.amounts;
    // Three amounts of which one is the sum of the other two: net, VAT and gross.
    if (a.size() == 3) {
        for (std::size_t k = 0; k < 3; ++k) {
            const Decimal& x = a[(k + 1) % 3].value;
            const Decimal& y = a[(k + 2) % 3].value;
            auto sum = x.add(y);
            if (!sum || *sum != a[k].value || !a[k].value.is_positive() || x.is_negative() || y.is_negative()) continue;
            out.implied = a[k].value;
            if (heading.net && heading.gross) out.gross = a[k];
            return out;
        }
        return out;
    }
    if (a.size() != 2) return out;
    // Two amounts: a column was lost (or the heading has no gross). Each reading the
    // heading allows is tried against what the table's rows say; only a single gross
    // left standing counts.
    const Decimal small = std::min(a[0].value, a[1].value);
    const Decimal large = std::max(a[0].value, a[1].value);
    auto gross_lost = small.add(large);
    auto rest = large.sub(small);
    if (!gross_lost || !rest || small.is_negative() || !large.is_positive()) return out;
    struct Reading {
        Decimal net, vat, gross;
    };
    std::vector<Reading> readings = {{large, small, *gross_lost}};
    if (heading.gross) {
        readings.push_back({*rest, small, large});  // VAT and gross: the net lost
        readings.push_back({small, *rest, large});  // net and gross: the VAT lost
    }
    const Decimal slack = cents(rows.size());
    const auto row_vat = rows.empty() ? std::nullopt : sum_of(rows, false);
    const auto row_net = rows.empty() ? std::nullopt : sum_of(rows, true);
    const bool one_rate = !rows.empty() && std::all_of(rows.begin(), rows.end(),
                                                       [&](const VatLine& r) { return r.rate == rows.front().rate; });
    std::optional<Decimal> found;
    bool several = false;
    for (const auto& r : readings) {
        // VAT is never more than 30 % of the net.
        auto cap = r.net.mul(Decimal::from_int(30));
        auto vat_pct = r.vat.mul(Decimal::from_int(100));
        if (!r.net.is_positive() || r.vat.is_negative() || !cap || !vat_pct || *vat_pct > *cap) continue;
        if (row_vat && !within(r.vat, *row_vat, slack)) continue;
        if (row_net && !within(r.net, *row_net, slack)) continue;
        if (one_rate && !vat_fits(r.net, r.vat, rows.front().rate)) continue;
        if (found && *found != r.gross) several = true;
        found = r.gross;
    }
    if (found && !several) out.implied = found;
    return out;
}

// The VAT per rate from the text: rows under a VAT heading ("BTW OVER EUR", "MWST%
// Netto MWST Brutto"), and lines that name VAT with a rate ("BTW 21% 2,10"). The first
// row of a rate counts; a later one of the same rate repeats it. The sum rows of the
// tables are marked and read into `sums`.
std::vector<VatLine> read_vat_rows(std::vector<Line>& lines, std::vector<TableSum>& sums) {
    std::vector<VatLine> out;
    bool in_table = false;
    bool table_had_rows = false;
    TableHeading heading;
    std::vector<VatLine> table;  // the rows read in the current table
    for (std::size_t i = 0; i < lines.size(); ++i) {
        Line& l = lines[i];
        // "Totaal excl. 21% BTW 156,20" is a base, not VAT; a row of several amounts
        // may still name its net column.
        const bool excluded = l.including || l.subtotal || (l.base && l.amounts.size() < 2);
        const bool row = !excluded && l.rate && !l.amounts.empty() && (l.vat_word || (in_table && l.amounts.size() >= 2));
        if (row) {
            l.vat_row = true;
            l.table_row = in_table;
            table_had_rows = table_had_rows || in_table;
            if (auto vat = read_vat_row(l)) {
                if (in_table) table.push_back(*vat);
                const bool seen = std::any_of(out.begin(), out.end(), [&](const VatLine& v) { return v.rate == vat->rate; });
                if (!seen) out.push_back(std::move(*vat));
            }
            continue;
        }
        // OCR leaves blank lines between a table's rows.
        if (in_table && trim_unicode_space(l.text).empty()) continue;
        // The table's sum row closes it: after its rows, or right under a heading that
        // names its net column ("MWST% MWST + Netto = Brutto", "MWST% MWST + Netto =" /
        // "Summe 0,47 6,69"), where even a single figure is one of the table's columns.
        if (in_table && l.total_word &&
            (table_had_rows ? l.amounts.size() >= 2 : heading.net && !l.amounts.empty())) {
            l.table_row = true;
            sums.push_back(read_table_sum(i, l, heading, table));
        }
        const bool header = (l.vat_word || has_word(l.folded, kVatHeaderWholeWords, true)) && l.amounts.empty();
        in_table = header;
        heading = header ? heading_columns(l.folded) : TableHeading{};
        table.clear();
        table_had_rows = false;
    }
    return out;
}

// ---- Total -----------------------------------------------------------------------------

struct TotalFound {
    std::optional<Decimal> total;
    std::optional<std::size_t> line;      // where it stands
    std::optional<std::size_t> position;  // where in that line
    bool guessed = false;
    bool label_unread = false;  // a total line whose amount could not be read
};

// An amount on a line of its own (beside a currency), as a total label's value printed on
// the line below it.
bool only_an_amount(const Line& l) {
    if (l.amounts.size() != 1) return false;
    std::size_t letters = 0;
    for (char c : l.folded) letters += (c >= 'a' && c <= 'z') ? 1 : 0;
    return letters <= 4;
}

// What the receipt's own figures say was paid: net + VAT of its VAT table, cash tendered
// less change, the card payments.
struct PaidFigures {
    std::optional<Decimal> table_gross;
    Decimal table_slack = dec("0.01");  // a cent per rate the table's figures are rounded in
    std::optional<Decimal> cash_paid;
    bool cash = false;
    std::vector<Decimal> card_paid;
};

PaidFigures read_paid_figures(const std::vector<Line>& lines, const std::vector<TableSum>& sums,
                              const std::vector<VatLine>& vat_lines) {
    PaidFigures f;
    for (const auto& s : sums) {
        if (s.implied) {
            f.table_gross = s.implied;
            break;
        }
    }
    // Else every rate with its base: their net and VAT add up to the gross.
    const auto net = f.table_gross || vat_lines.empty() ? std::nullopt : sum_of(vat_lines, true);
    const auto vat = net ? sum_of(vat_lines, false) : std::nullopt;
    if (net && vat) {
        if (auto gross = net->add(*vat)) {
            f.table_gross = *gross;
            f.table_slack = cents(vat_lines.size());
        }
    }
    std::optional<Decimal> given;
    std::optional<Decimal> change;
    for (const auto& l : lines) {
        if (l.amounts.empty() || l.subtotal) continue;
        const Decimal& amount = l.amounts.back().value;
        if (l.cash) {
            // Tendered first, change after it.
            f.cash = true;
            if (!given) {
                given = amount;
            } else if (!change) {
                change = amount.abs();
            }
            continue;
        }
        if (l.card && !l.base && !l.vat_row && !l.table_row) f.card_paid.push_back(amount);
    }
    if (given && change) {
        if (auto paid = given->sub(*change); paid && paid->is_positive()) f.cash_paid = *paid;
    }
    return f;
}

bool confirmed_by(const PaidFigures& f, const Decimal& total) {
    return std::find(f.card_paid.begin(), f.card_paid.end(), total) != f.card_paid.end() ||
           (f.cash_paid && *f.cash_paid == total) || (f.table_gross && within(*f.table_gross, total, f.table_slack));
}

// A total the receipt's own figures say otherwise: the VAT table's net + VAT, cash less
// change where cash alone paid, the card payment where a card alone paid.
bool contradicted_by(const PaidFigures& f, const Decimal& total) {
    if (f.table_gross && !within(*f.table_gross, total, f.table_slack)) return true;
    if (f.cash_paid && f.card_paid.empty() && *f.cash_paid != total) return true;
    return !f.cash && !f.card_paid.empty() &&
           std::find(f.card_paid.begin(), f.card_paid.end(), total) == f.card_paid.end();
}

TotalFound read_total(const std::vector<Line>& lines, const std::optional<Decimal>& vat_amount,
                      const std::vector<TableSum>& sums, const PaidFigures& paid) {
    TotalFound found;
    // By label: the largest amount on a total line that is no subtotal, base, VAT-only,
    // cash or change line, nor a VAT table's sum row. Its amount may stand alone on the
    // next line.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& l = lines[i];
        if (!l.total_word || l.subtotal || l.base || l.cash || l.table_row) continue;
        if (l.vat_word && !l.including) continue;
        std::size_t at = i;
        const AmountToken* amount = l.amounts.empty() ? nullptr : &l.amounts.back();
        if (amount == nullptr) {
            std::size_t next = i + 1;
            while (next < lines.size() && trim_unicode_space(lines[next].text).empty()) ++next;
            if (next >= lines.size() || !only_an_amount(lines[next])) {
                found.label_unread = true;
                continue;
            }
            at = next;
            amount = &lines[next].amounts.back();
        }
        if (!found.total || amount->value > *found.total) {
            found.total = amount->value;
            found.line = at;
            found.position = amount->start;
        }
    }
    // Else the gross of a VAT table's sum row that has every column and adds up.
    if (!found.total) {
        for (const auto& s : sums) {
            if (!s.gross) continue;
            found.total = s.gross->value;
            found.line = s.line;
            found.position = s.gross->start;
            break;
        }
    }
    if (found.total) {
        found.guessed = contradicted_by(paid, *found.total);
        return found;
    }

    // Fallback: the amount printed most often among the larger ones (later lines win a
    // tie), leaving out cash and change, bases, VAT rows and the VAT amount.
    struct Seen {
        Decimal amount;
        std::size_t count = 0;
        std::size_t last_line = 0;
        std::size_t position = 0;
    };
    std::vector<Seen> seen;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& l = lines[i];
        if (l.amounts.empty() || l.subtotal || l.cash || l.base || l.vat_row || l.table_row) continue;
        const AmountToken& amount = l.amounts.back();
        if (vat_amount && amount.value == *vat_amount) continue;
        auto it = std::find_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.amount == amount.value; });
        if (it == seen.end()) {
            seen.push_back(Seen{amount.value, 1, i, amount.start});
        } else {
            ++it->count;
            it->last_line = i;
            it->position = amount.start;
        }
    }
    if (!seen.empty()) {
        Decimal max = seen.front().amount;
        for (const auto& s : seen) max = std::max(max, s.amount);
        if (auto half = max.div(Decimal::from_int(2))) {
            const Seen* pick = nullptr;
            for (const auto& s : seen) {
                if (s.amount < *half) continue;
                if (pick == nullptr || s.count > pick->count ||
                    (s.count == pick->count &&
                     (s.last_line > pick->last_line || (s.last_line == pick->last_line && s.amount > pick->amount)))) {
                    pick = &s;
                }
            }
            if (pick != nullptr) {
                found.total = pick->amount;
                found.line = pick->last_line;
                found.position = pick->position;
            }
        }
    }
    // Cash tendered less the change given back is what was paid; it also stands in for a
    // pick it contradicts (an item's price).
    if (paid.cash_paid && (!found.total || (paid.card_paid.empty() && *found.total != *paid.cash_paid))) {
        found = TotalFound{paid.cash_paid, std::nullopt, std::nullopt, false};
    }
    if (!found.total) return found;
    // A card payment of the same amount, cash less change or the VAT table confirms it.
    // Where the receipt's total line stands but its amount does not read, a pick nothing
    // confirms is any other figure of the receipt: none is proposed.
    if (found.label_unread && !confirmed_by(paid, *found.total)) return TotalFound{};
    found.guessed = !confirmed_by(paid, *found.total) || contradicted_by(paid, *found.total);
    return found;
}

// ---- Date ------------------------------------------------------------------------------

struct DateLabel {
    std::string_view text;
    int rank;  // 0 the invoice date, 1 a date, 3 another kind of date
};
constexpr DateLabel kDateLabels[] = {
    {"factuurdatum", 0}, {"factuur datum", 0}, {"datum factuur", 0}, {"rechnungsdatum", 0}, {"rechnungs-datum", 0},
    {"invoice date", 0}, {"date of invoice", 0}, {"invoice dated", 0}, {"date de facture", 0}, {"date facture", 0},
    {"belegdatum", 0}, {"bondatum", 0}, {"datum", 1}, {"date", 1}, {"dated", 1},
    {"besteldatum", 3}, {"bestel datum", 3}, {"orderdatum", 3}, {"order datum", 3}, {"order date", 3},
    {"bestelldatum", 3}, {"bestellung vom", 3}, {"bestellt am", 3}, {"auftragsdatum", 3}, {"leverdatum", 3},
    {"leveringsdatum", 3}, {"afleverdatum", 3}, {"lieferdatum", 3}, {"liefertermin", 3}, {"geliefert am", 3},
    {"delivery date", 3}, {"ship date", 3}, {"shipping date", 3}, {"verzenddatum", 3}, {"vervaldatum", 3},
    {"betalen voor", 3}, {"betalen v\u00f3\u00f3r", 3}, {"uiterlijk", 3}, {"f\u00e4lligkeitsdatum", 3},
    {"faelligkeitsdatum", 3}, {"f\u00e4llig", 3}, {"zahlbar bis", 3}, {"due date", 3}, {"due by", 3},
    {"payment due", 3}, {"leistungsdatum", 3}, {"leistungszeitraum", 3}, {"periode", 3}, {"period", 3},
    {"geldig tot", 3}, {"g\u00fcltig bis", 3}, {"valid until", 3}, {"date d'\u00e9ch\u00e9ance", 3},
    {"date de livraison", 3},
};

struct LabelAt {
    std::size_t start;
    std::size_t end;
    int rank;
};

// The labels of a line in their order, each at the start of a word, leaving out one that
// lies inside a longer one ("date" inside "date de facture").
std::vector<LabelAt> date_labels(std::string_view folded) {
    std::vector<LabelAt> all;
    for (const auto& label : kDateLabels) {
        for (std::size_t at = folded.find(label.text); at != std::string_view::npos;
             at = folded.find(label.text, at + 1)) {
            if (at > 0 && is_letter_byte(folded[at - 1])) continue;
            all.push_back(LabelAt{at, at + label.text.size(), label.rank});
        }
    }
    std::sort(all.begin(), all.end(), [](const LabelAt& a, const LabelAt& b) { return a.start < b.start; });
    std::vector<LabelAt> out;
    for (const auto& l : all) {
        const bool inside = std::any_of(all.begin(), all.end(), [&](const LabelAt& o) {
            return o.end - o.start > l.end - l.start && o.start <= l.start && o.end >= l.end;
        });
        if (!inside) out.push_back(l);
    }
    return out;
}

struct DateFound {
    std::optional<std::string> date;
    bool guessed = false;
};

// The invoice date: by its label, else a date labelled only "Datum", else one without a
// label; a date labelled as an order, delivery, due or service date only when there is
// no other, and then as a guess.
DateFound read_date(const std::vector<Line>& lines) {
    DateFound found;
    int best_rank = 4;
    std::vector<LabelAt> above;  // labels of the line before, when it held no date
    for (const auto& l : lines) {
        const auto dates = find_dates(l.text);
        const auto labels = date_labels(l.folded);
        for (std::size_t n = 0; n < dates.size(); ++n) {
            const DateToken& d = dates[n];
            int rank = 2;
            std::size_t nearest = 0;
            bool labelled = false;
            for (const auto& label : labels) {
                if (label.end <= d.start && (!labelled || label.start >= nearest)) {
                    nearest = label.start;
                    rank = label.rank;
                    labelled = true;
                }
            }
            // Labels in a row above their values: the n-th date under the n-th label.
            if (!labelled && !above.empty()) rank = above[std::min(n, above.size() - 1)].rank;
            if (rank < best_rank) {
                best_rank = rank;
                found.date = d.iso;
            }
        }
        if (!dates.empty()) {
            above.clear();
        } else if (!labels.empty()) {
            above = labels;
        } else if (!trim_unicode_space(l.text).empty()) {
            above.clear();
        }
    }
    found.guessed = found.date.has_value() && best_rank == 3;
    return found;
}

// ---- Currency --------------------------------------------------------------------------

struct CurrencyAt {
    std::size_t start;
    std::string code;
};

constexpr std::array<std::string_view, 24> kCurrencyCodes = {
    "EUR", "USD", "GBP", "CHF", "JPY", "CAD", "AUD", "NZD", "DKK", "SEK", "NOK", "PLN",
    "CZK", "HUF", "CNY", "HKD", "SGD", "TRY", "ZAR", "INR", "BRL", "MXN", "RON", "BGN"};

// The currencies a line names: ISO codes in capitals, "Euro", and the signs.
std::vector<CurrencyAt> currencies_in(const Line& l) {
    std::vector<CurrencyAt> out;
    const std::string_view t = l.text;
    for (std::string_view code : kCurrencyCodes) {
        for (std::size_t at = t.find(code); at != std::string_view::npos; at = t.find(code, at + 1)) {
            const bool left = at == 0 || !is_letter_byte(t[at - 1]);
            const bool right = at + 3 >= t.size() || !is_letter_byte(t[at + 3]);
            if (left && right) out.push_back(CurrencyAt{at, std::string(code)});
        }
    }
    for (std::string_view euro : {"euro", "euros"}) {
        if (const auto at = word_at(l.folded, euro, true); at != std::string_view::npos) out.push_back({at, "EUR"});
    }
    struct Sign {
        std::string_view text;
        std::string_view code;
    };
    // Longer signs first: "US$" is one sign, not "US" and "$".
    constexpr std::array<Sign, 10> kSigns = {{{"US$", "USD"}, {"CA$", "CAD"}, {"AU$", "AUD"}, {"NZ$", "NZD"},
                                             {"HK$", "HKD"}, {"C$", "CAD"}, {"A$", "AUD"}, {"\u20ac", "EUR"},
                                             {"\u00a3", "GBP"}, {"\u00a5", "JPY"}}};
    std::vector<bool> taken(t.size(), false);
    for (const auto& sign : kSigns) {
        for (std::size_t at = t.find(sign.text); at != std::string_view::npos; at = t.find(sign.text, at + 1)) {
            if (taken[at] || (sign.text.size() > 1 && sign.text[0] != '\xe2' && sign.text[0] != '\xc2' &&
                              at > 0 && is_letter_byte(t[at - 1]))) {
                continue;
            }
            out.push_back(CurrencyAt{at, std::string(sign.code)});
            for (std::size_t k = at; k < at + sign.text.size(); ++k) taken[k] = true;
        }
    }
    for (std::size_t at = t.find('$'); at != std::string_view::npos; at = t.find('$', at + 1)) {
        if (!taken[at]) out.push_back(CurrencyAt{at, "USD"});
    }
    return out;
}

// The total's currency: the sign or code nearest to the total on its line, else the one
// currency the text names, else the home currency when it names none.
std::optional<std::string> read_currency(const std::vector<Line>& lines, const TotalFound& total,
                                         std::string_view home_currency) {
    if (total.line) {
        const auto on_line = currencies_in(lines[*total.line]);
        const CurrencyAt* nearest = nullptr;
        std::size_t best = 0;
        for (const auto& c : on_line) {
            const std::size_t pos = total.position.value_or(0);
            const std::size_t distance = c.start > pos ? c.start - pos : pos - c.start;
            if (nearest == nullptr || distance < best) {
                nearest = &c;
                best = distance;
            }
        }
        if (nearest != nullptr) return nearest->code;
    }
    std::set<std::string> named;
    for (const auto& l : lines) {
        for (auto& c : currencies_in(l)) named.insert(std::move(c.code));
    }
    if (named.empty()) return std::string(home_currency);
    if (named.size() == 1) return *named.begin();
    return std::nullopt;
}

// ---- Supplier --------------------------------------------------------------------------

// Legal forms as whole words, in any letter case ("B.V.", "b.v.", "BV", "Gmbh"); "Inc"
// only with its capital (a lower-case "inc." abbreviates "including") and "KG" only in
// capitals and not after a number (a weight: "0.986KG BANANEN").
struct LegalForm {
    std::string_view folded;
    bool capital;
};
constexpr std::array<LegalForm, 21> kLegalForms = {{
    {"b.v.", false}, {"b.v", false}, {"bv", false},    {"n.v.", false}, {"n.v", false},  {"nv", false},
    {"v.o.f.", false}, {"vof", false}, {"gmbh", false}, {"ag", false},   {"ltd.", false}, {"ltd", false},
    {"inc.", true},  {"inc", true},   {"llc", false},   {"kg", true},    {"e.k.", false}, {"ohg", false},
    {"s.a.", false}, {"sarl", false}, {"plc", false},
}};
const Words kRegistrationWords = {"kvk", "k.v.k", "handelsregister", "btw-nr", "btw nr", "btw-nummer",
                                      "btw nummer", "btw-id", "btw id", "vat no", "vat number", "vat reg",
                                      "vat id", "ust-id", "ust id", "ustid", "steuernummer", "st.-nr", "hrb ",
                                      "siret", "tva intra", "company no"};
const Words kCustomerWords = {"aan:", "t.a.v", "factuuradres", "afleveradres", "rechnungsadresse",
                                  "lieferadresse", "bill to", "billed to", "ship to", "invoice to", "sold to",
                                  "klant", "kunde", "customer", "uw btw", "your vat", "ihre ust"};
const Words kSalutations = {"geachte", "beste ", "dear ", "sehr geehrte", "hallo", "hello", "liebe ",
                                "madame", "monsieur", "bonjour"};
const Words kTitles = {"factuur", "rechnung", "invoice", "tax invoice", "receipt", "kassabon", "kassenbon",
                           "bon", "quittung", "beleg", "facture", "creditnota", "credit note", "gutschrift",
                           "pakbon", "lieferschein", "orderbevestiging", "order confirmation", "kassenbeleg",
                           "kwitantie", "nota", "bill", "rekening", "ref", "tijd", "datum", "kassa", "btw"};
const Words kSlogans = {"bedankt", "dank u", "dank je", "danke", "thank", "welkom", "willkommen", "welcome",
                            "tot ziens", "auf wiedersehen", "merci", "bienvenue", "fijne dag", "sch\u00f6nen tag",
                            "have a nice", "graag tot"};
const Words kAddressTexts = {"www.", "http", "@", "telefoon", "telefon", "postbus", "postfach", "p.o. box"};
const Words kAddressWholeWords = {"tel", "fax", "phone", "iban", "bic", "email", "e-mail"};
const Words kStreetEndings = {"straat", "weg", "laan", "plein", "gracht", "kade", "dijk", "singel", "str.",
                                  "stra\u00dfe", "strasse", "platz", "allee", "street", "road", "avenue"};

// Where the first legal form of the line ends; npos without one. A form ends a word:
// "n.v.t." (not applicable) holds none.
std::size_t legal_form_end(std::string_view t) {
    const std::string f = fold_case(t);
    std::size_t first = std::string_view::npos;
    std::size_t first_end = std::string_view::npos;
    for (const auto& form : kLegalForms) {
        for (std::size_t at = f.find(form.folded); at != std::string::npos; at = f.find(form.folded, at + 1)) {
            const std::size_t end = at + form.folded.size();
            if (at > 0 && is_letter_byte(f[at - 1])) continue;
            if (end < f.size() && (is_letter_byte(f[end]) ||
                                   (f[end] == '.' && end + 1 < f.size() && is_letter_byte(f[end + 1])))) {
                continue;
            }
            if (form.capital && !(t[at] >= 'A' && t[at] <= 'Z')) continue;
            if (form.folded == "kg") {
                std::size_t k = at;
                while (k > 0 && t[k - 1] == ' ') --k;
                if (t[at + 1] != 'G' || (k > 0 && is_digit(t[k - 1]))) continue;
            }
            if (first == std::string_view::npos || at < first || (at == first && end > first_end)) {
                first = at;
                first_end = end;
            }
        }
    }
    return first_end;
}

// A company name up to the first separator after its legal form: "Coolblue B.V., Weena
// 664" gives "Coolblue B.V.", "BAUHAUS GmbH & Co. KG" stays whole.
std::string company_name(std::string_view t) {
    const std::size_t end = legal_form_end(t);
    if (end == std::string_view::npos) return {};
    std::size_t cut = t.size();
    for (std::string_view sep : {",", " - ", " | ", " \u00b7 ", "  ", "\t"}) {
        if (const auto at = t.find(sep, end); at != std::string_view::npos) cut = std::min(cut, at);
    }
    return std::string(trim_unicode_space(t.substr(0, cut)));
}

// A street with its number or a postcode with its place: "Hoofdstraat 12", "1234 AB
// Amsterdam", "10115 Berlin", "D-63571 Gelnhausen".
bool postal_address(std::string_view t, std::string_view f) {
    for (std::string_view ending : kStreetEndings) {
        for (std::size_t at = f.find(ending); at != std::string_view::npos; at = f.find(ending, at + 1)) {
            std::size_t k = at + ending.size();
            if (k < f.size() && is_letter_byte(f[k])) continue;
            while (k < f.size() && f[k] == ' ') ++k;
            if (k < f.size() && is_digit(f[k])) return true;
        }
    }
    for (std::size_t i = 0; i + 4 <= t.size(); ++i) {
        if (i > 0 && is_digit(t[i - 1])) continue;
        std::size_t digits = 0;
        while (i + digits < t.size() && is_digit(t[i + digits])) ++digits;
        if (digits != 4 && digits != 5) continue;
        std::size_t k = i + digits;
        while (k < t.size() && t[k] == ' ') ++k;
        // Dutch: two capitals; German: a capitalised place name.
        if (digits == 4 && k + 2 <= t.size() && t[k] >= 'A' && t[k] <= 'Z' && t[k + 1] >= 'A' && t[k + 1] <= 'Z' &&
            (k + 2 == t.size() || !is_letter_byte(t[k + 2]))) {
            return true;
        }
        if (digits == 5 && k > i + digits && k + 1 < t.size() && t[k] >= 'A' && t[k] <= 'Z' &&
            is_letter_byte(t[k + 1])) {
            return true;
        }
    }
    return false;
}

// A postal address or a way to reach someone ("Tel. 020 1234567", "www.", an e-mail).
bool looks_like_address(std::string_view t, std::string_view f) {
    return has_text(f, kAddressTexts) || has_word(f, kAddressWholeWords, true) || postal_address(t, f);
}

// A line of a bought item: it starts with a quantity, a weight or an article number
// ("1 SUIKER KL 1,69", "0.986KG BANANEN 2", "2x Cola", "4006381 Milch"), or it carries a
// price.
bool item_line(const Line& l) {
    if (!l.amounts.empty()) return true;
    const std::string_view t = trim_unicode_space(l.text);
    if (t.empty() || !is_digit(t[0])) return false;
    std::size_t k = 0;
    while (k < t.size() && (is_digit(t[k]) || t[k] == '.' || t[k] == ',')) ++k;
    std::string_view rest = t.substr(k);
    if (rest.starts_with("\u00d7")) {
        rest.remove_prefix(std::string_view("\u00d7").size());
    } else {
        // A unit or a times sign right after the number; "3M" or "1&1" start a name.
        static constexpr std::array<std::string_view, 11> kUnits = {"x",  "kg", "g", "gr", "st", "stk",
                                                                    "pc", "pcs", "l", "ml", "cl"};
        std::size_t u = 0;
        while (u < rest.size() && is_letter_byte(rest[u])) ++u;
        const std::string unit = fold_case(rest.substr(0, u));
        if (u > 0 && std::find(kUnits.begin(), kUnits.end(), unit) == kUnits.end()) return false;
        rest.remove_prefix(u);
    }
    return rest.empty() || rest[0] == ' ' || rest[0] == '\t' || rest[0] == '*';
}

// Lower-case words inside names ("Autobedrijf van den Heuvel en zn", "Bistro du Port").
const Words kNameParticles = {"van", "de", "der", "den", "het", "'t", "en", "von", "vom", "zu", "und",
                                  "du", "la", "le", "les", "des", "di", "da", "ter", "zn", "zn."};

// A sentence of the letter ("Hierbij ontvangt u de factuur voor de verzonden producten.",
// "Vragen over je bon?"): four words or more, ending as a sentence ends or written
// mostly in lower case (name particles aside).
bool sentence(std::string_view t) {
    std::size_t words = 0;
    std::size_t lower = 0;
    std::size_t last_letters = 0;
    for (std::size_t i = 0; i < t.size();) {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
        const std::size_t start = i;
        std::size_t letters = 0;
        while (i < t.size() && t[i] != ' ' && t[i] != '\t') letters += is_letter_byte(t[i++]) ? 1 : 0;
        if (letters == 0) continue;
        ++words;
        last_letters = letters;
        const std::string_view word = t.substr(start, i - start);
        if (word[0] >= 'a' && word[0] <= 'z' &&
            std::none_of(kNameParticles.begin(), kNameParticles.end(), [&](std::string_view p) { return p == word; })) {
            ++lower;
        }
    }
    if (words < 4) return false;
    const char end = t.back();
    if (end == '!' || end == '?' || (end == '.' && last_letters >= 4)) return true;
    return lower >= 3 && lower * 2 >= words;
}

// The name part of a sender's line ("QualityHosting AG - Uferweg 40-42 - D-63571
// Gelnhausen"): a name without figures, then the sender's address after a separator.
std::optional<std::string_view> sender_name(const Line& l) {
    if (!l.amounts.empty()) return std::nullopt;
    const std::string_view t = trim_unicode_space(l.text);
    std::size_t cut = std::string_view::npos;
    std::size_t sep_size = 0;
    for (std::string_view sep : {" - ", " \u2013 ", "\u00b7", " | ", "\u2022", ","}) {
        if (const auto at = t.find(sep); at != std::string_view::npos && at < cut) {
            cut = at;
            sep_size = sep.size();
        }
    }
    if (cut == std::string_view::npos) return std::nullopt;
    const std::string_view name = trim_unicode_space(t.substr(0, cut));
    const std::string_view rest = t.substr(cut + sep_size);
    if (std::any_of(name.begin(), name.end(), is_digit) || !postal_address(rest, fold_case(rest))) return std::nullopt;
    return name;
}

// A line's name-like shape: some letters, not more digits than letters, no short label.
bool name_shaped(std::string_view trimmed) {
    if (trimmed.empty()) return false;
    std::size_t letters = 0;
    std::size_t digits = 0;
    for (std::size_t k = 0; k < trimmed.size();) {
        const char32_t cp = text::next_code_point(trimmed, k);
        if (cp >= '0' && cp <= '9') {
            ++digits;
        } else if (text::is_alphabetic(cp)) {
            ++letters;
        }
    }
    if (letters < 3 || digits > letters) return false;
    return !(trimmed.size() <= 10 && trimmed.back() == ':');
}

bool never_supplier(std::string_view name) {
    const std::string folded = fold_case(name);
    if (has_word(folded, kSalutations) || has_word(folded, kSlogans) || looks_like_address(name, folded)) return true;
    if (!folded.empty() && folded.back() == '!') return true;
    // A document title, alone or before its number ("Rechnung Nr. 123", "FACTUUR").
    for (std::string_view title : kTitles) {
        if (folded.starts_with(title) &&
            (folded.size() == title.size() || !is_letter_byte(folded[title.size()]))) {
            return true;
        }
    }
    return false;
}

// The part of a line before a registration label ("Bakker B.V. - KvK 1234" gives
// "Bakker B.V."), trimmed of separators.
std::string before_registration(const Line& l) {
    std::size_t cut = l.text.size();
    for (std::string_view word : kRegistrationWords) {
        if (const auto at = l.folded.find(word); at != std::string::npos) cut = std::min(cut, at);
    }
    std::string_view part = l.text.substr(0, cut);
    while (!part.empty() && (part.back() == ' ' || part.back() == '-' || part.back() == '|' || part.back() == ',' ||
                             part.back() == '/' || part.back() == '\t')) {
        part.remove_suffix(1);
    }
    return std::string(trim_unicode_space(part));
}

struct SupplierFound {
    std::optional<std::string> name;
    bool guessed = false;
};

// Lines addressed to the customer: the few after a customer label ("Bill to:"), and the
// address window beside a sender's line: the block under it up to the next blank line,
// and the block right above it, where a PDF's text layer may put the window first
// (bottom line first, too). A line that starts with the sender's own name is not the
// customer's.
std::vector<bool> customer_lines(const std::vector<Line>& lines) {
    std::vector<bool> customer(lines.size(), false);
    auto blank = [&](std::size_t k) { return trim_unicode_space(lines[k].text).empty(); };
    constexpr std::size_t kWindowLines = 6;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (has_text(lines[i].folded, kCustomerWords)) {
            customer[i] = true;
            for (std::size_t k = i + 1; k < lines.size() && k <= i + 4; ++k) customer[k] = true;
            continue;
        }
        if (customer[i]) continue;
        const auto sender = sender_name(lines[i]);
        if (!sender) continue;
        const std::string own = fold_case(*sender);
        auto mark = [&](std::size_t k) {
            if (!trim_unicode_space(lines[k].folded).starts_with(own)) customer[k] = true;
        };
        std::size_t k = i + 1;
        while (k < lines.size() && blank(k)) ++k;
        for (const std::size_t first = k; k < lines.size() && k < first + kWindowLines && !blank(k); ++k) mark(k);
        for (std::size_t above = 1; above <= kWindowLines && above <= i && !blank(i - above); ++above) {
            if (sender_name(lines[i - above])) break;
            mark(i - above);
        }
    }
    return customer;
}

SupplierFound read_supplier(const std::vector<Line>& lines) {
    const std::vector<bool> customer = customer_lines(lines);
    // Never an item line or a sentence, nor a line of the customer's.
    auto usable = [&](std::size_t i, std::string_view name) {
        return !customer[i] && !item_line(lines[i]) && !sentence(trim_unicode_space(lines[i].text)) &&
               name_shaped(name) && !never_supplier(name);
    };
    // The name beside the company's registration or VAT number (on its line or the line
    // above it), then the first line with a legal form (a sender's line among them).
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!has_text(lines[i].folded, kRegistrationWords) || has_text(lines[i].folded, kCustomerWords)) continue;
        std::string name = company_name(before_registration(lines[i]));
        std::size_t at = i;
        if (name.empty()) {
            while (at > 0 && trim_unicode_space(lines[at - 1].text).empty()) --at;
            if (at == 0) continue;
            --at;
            name = company_name(before_registration(lines[at]));
        }
        if (!name.empty() && usable(at, name)) return {name, false};
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string name = company_name(before_registration(lines[i]));
        if (!name.empty() && usable(i, name)) return {name, false};
    }
    // Else, as guesses: the name of a sender's line, the line above the first address
    // ("Albert Heijn" / "Eikenlaan 39"), the first line shaped like a name.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (const auto name = sender_name(lines[i]); name && usable(i, *name)) return {std::string(*name), true};
    }
    auto postal = [&](std::size_t k) { return postal_address(lines[k].text, lines[k].folded); };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (customer[i] || !postal(i)) continue;
        std::size_t k = i;
        while (k > 0 && (trim_unicode_space(lines[k - 1].text).empty() || postal(k - 1))) --k;
        if (k == 0) continue;
        const std::string_view trimmed = trim_unicode_space(lines[k - 1].text);
        if (usable(k - 1, trimmed)) return {std::string(trimmed), true};
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view trimmed = trim_unicode_space(lines[i].text);
        if (usable(i, trimmed)) return {std::string(trimmed), true};
    }
    return {};
}

}  // namespace

ParsedReceipt parse_receipt(std::string_view text, const std::vector<TelvoOcrLine>* positioned,
                            std::string_view home_currency) {
    ParsedReceipt p;
    p.raw_text = std::string(text);
    std::vector<Line> lines;
    for (const auto line : text_lines(text)) lines.push_back(read_line(line));

    // VAT per rate: the positioned table when the OCR service sent one, else the text.
    if (positioned != nullptr && !positioned->empty()) {
        p.vat_lines = extract_vat_table(*positioned, group_lines_into_rows(*positioned));
    }
    // The text's VAT rows are read in any case: they and the tables' sum rows are marked,
    // so that they are not taken for the total.
    std::vector<TableSum> sums;
    auto text_vat_lines = read_vat_rows(lines, sums);
    if (p.vat_lines.empty()) p.vat_lines = std::move(text_vat_lines);
    if (!p.vat_lines.empty()) {
        Decimal sum = Decimal::from_int(0);
        bool fits = true;
        for (const auto& l : p.vat_lines) {
            auto next = sum.add(l.amount);
            if (!next) {
                fits = false;
                break;
            }
            sum = *next;
        }
        if (fits) p.vat_amount = sum;
        if (p.vat_lines.size() == 1) p.vat_rate = p.vat_lines.front().rate;
    } else {
        // A rate and a VAT amount on separate lines naming VAT ("BTW 9%", "BTW bedrag
        // 0,90"); a line of the amount including or excluding VAT is neither.
        for (const auto& l : lines) {
            if (!l.vat_word || l.including || l.base || l.subtotal) continue;
            if (l.rate) p.vat_rate = l.rate;
            if (l.amounts.size() == 1) p.vat_amount = l.amounts.front().value;
        }
    }

    const TotalFound total = read_total(lines, p.vat_amount, sums, read_paid_figures(lines, sums, p.vat_lines));
    p.total = total.total;
    if (p.total && p.vat_amount) {
        if (auto diff = p.total->sub(*p.vat_amount); diff && diff->is_positive()) p.subtotal = *diff;
    }
    p.currency = read_currency(lines, total, home_currency);
    const DateFound date = read_date(lines);
    p.date = date.date;
    const SupplierFound supplier = read_supplier(lines);
    p.supplier_guess = supplier.name;

    if (total.guessed) p.guessed.emplace_back("total");
    if (date.guessed) p.guessed.emplace_back("date");
    if (supplier.guessed) p.guessed.emplace_back("supplier_guess");

    p.validation = p.vat_lines.size() >= 2
                       ? check_receipt_vat_per_rate(p.vat_lines, p.total)
                       : check_receipt_vat(p.vat_lines.size(), p.total, p.vat_amount, p.vat_rate);
    return p;
}

}  // namespace vorandel::api::ocr
