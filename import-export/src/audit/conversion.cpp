/*
 * Brings line numbers, VAT percentages, street lines and opening dates from an audit file into one
 * consistent form. The booking functions change their argument in place. VatRates gathers state
 * across calls instead, so a rate is final only after the last line is noted.
 */
#include "audit/conversion.hpp"

#include <charconv>
#include <set>

#include "vorandel/import_export/bank/readers.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::audit {

void number_lines_uniquely(std::vector<ImportedTransactionLine>& lines) {
    std::set<std::int64_t> seen;
    bool distinct = true;
    for (const auto& l : lines) distinct = distinct && seen.insert(l.line_nr).second;
    if (distinct) return;
    // One duplicate renumbers the whole booking: 5, 5, 2 becomes 1, 2, 3. Changing only the
    // duplicate could clash with another line's number.
    for (std::size_t i = 0; i < lines.size(); ++i) lines[i].line_nr = static_cast<std::int64_t>(i) + 1;
}

Result<void> VatRates::note(std::string_view code, std::optional<std::string_view> percentage,
                            std::string_view field, const std::string& where) {
    const std::string id(trim_unicode_space(code));
    std::optional<Decimal> perc;
    if (percentage) {
        auto read = Decimal::parse_exact(trim_unicode_space(*percentage));
        if (!read || read->is_negative()) {
            return fail(CoreError::import("Invalid " + std::string(field) + " '" + std::string(*percentage) + "' in " +
                                          where));
        }
        perc = *read;
    }
    // Reached only after the percentage has parsed, so a refused one leaves no entry behind.
    auto [it, added] = rates_.try_emplace(id);
    if (added) order_.push_back(id);
    Rate& r = it->second;
    if (!perc) return {};
    if (!r.rate) {
        r.rate = *perc;
    } else if (*r.rate != *perc) {
        // Never cleared: after 21, 9, 21 the code still has no rate.
        r.disagree = true;
    }
    return {};
}

std::optional<Decimal> VatRates::rate(std::string_view code) const {
    const auto it = rates_.find(code);
    if (it == rates_.end() || it->second.disagree) return std::nullopt;
    return it->second.rate;
}

std::string street_with_number(std::string_view street, std::string_view number, std::string_view extension) {
    std::string out(trim_unicode_space(street));
    for (const std::string_view part : {number, extension}) {
        const std::string_view p = trim_unicode_space(part);
        if (p.empty()) continue;
        if (!out.empty()) out += ' ';
        out += p;
    }
    return out;
}

void date_opening_in_year(ImportedTransaction& opening, std::string_view start_date_text) {
    const auto start = bank::parse_date_pattern(std::string(trim_unicode_space(start_date_text)), "%Y-%m-%d");
    // An unreadable start date leaves the booking as it is.
    if (!start || opening.date >= *start) return;
    opening.date = *start;
    for (auto& line : opening.lines) {
        // Lines already dated on or after the start keep their own date.
        if (line.effective_date < *start) line.effective_date = *start;
    }
}

}  // namespace vorandel::audit
