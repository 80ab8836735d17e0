/*
 * Finds repeated and missing invoice references per journal. A reference is split into a prefix
 * and the number at its end; references sharing prefix and digit count form a series, and the
 * numbers absent between a series' lowest and highest are written back in the same padded form.
 * The result is built as ordered JSON, so keys keep the order in which they are set. A separate
 * helper turns ready-made number ranges into JSON gaps.
 */
#include "vorandel/api/journal_maintenance/number_control.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_set>

namespace vorandel::api::journal_maintenance {
namespace {

// A trailing run longer than this is taken as no number: it could not be padded back
// sensibly and no invoice numbering uses it.
constexpr std::size_t kMaxDigits = 65535;

// Undoes split_numeric_suffix: prefix "INV-", value 13 and 4 digits give "INV-0013". A number
// already as long as `digits` gets no zeros.
std::string pad_reference(const std::string& prefix, std::int64_t value, std::size_t digits) {
    std::string number = std::to_string(value);
    if (number.size() < digits) number.insert(0, digits - number.size(), '0');
    return prefix + number;
}

}  // namespace

// Appends the digits last first, so "A12" yields "21" and the caller must read them backwards.
// `stopped` is set to true at the first non-digit but never reset to false, so it has to start out
// false.
void collect_trailing_digits(std::string_view text, std::string& out, bool& stopped) {
    // Bytes suffice: the last byte of a multi-byte UTF-8 character is never an ASCII digit.
    for (std::size_t i = text.size(); i > 0; --i) {
        const char c = text[i - 1];
        if (c < '0' || c > '9') {
            stopped = true;
            return;
        }
        out.push_back(c);
    }
}

// "INV-0012" gives prefix "INV-", value 12 and 4 digits; the digit count keeps the leading zeros
// that the value loses. There is no result when the text does not end in a digit or the number
// exceeds 64 bits.
std::optional<NumberedRef> split_numeric_suffix(std::string_view reference) {
    std::string reversed;
    bool stopped = false;
    collect_trailing_digits(reference, reversed, stopped);
    if (reversed.empty() || reversed.size() > kMaxDigits) return std::nullopt;
    std::int64_t value = 0;
    for (auto it = reversed.rbegin(); it != reversed.rend(); ++it) {
        const int digit = *it - '0';
        // Tests before multiplying, as signed overflow is undefined. With 922337203685477580 read
        // so far, a next digit 7 just reaches the maximum and passes, while an 8 lowers the limit
        // by one and is refused.
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    NumberedRef out;
    out.prefix = std::string(reference.substr(0, reference.size() - reversed.size()));
    out.value = value;
    out.digits = reversed.size();
    return out;
}

void collect_gap_ranges(const std::vector<std::pair<std::int64_t, std::int64_t>>& rows,
                        nlohmann::ordered_json& out) {
    if (!out.is_array()) out = nlohmann::ordered_json::array();
    for (const auto& [start, end] : rows) {
        nlohmann::ordered_json gap = nlohmann::ordered_json::object();
        gap["from"] = start;
        gap["to"] = end;
        // Both ends belong to the gap: 5 to 7 counts 3.
        gap["count"] = end - start + 1;
        out.push_back(std::move(gap));
    }
}

nlohmann::ordered_json invoice_ref_report(std::int32_t fiscal_year, const std::vector<storage::InvoiceRefRow>& rows) {
    struct JournalRefs {
        std::string type;
        std::vector<std::pair<std::string, std::int64_t>> refs;  // reference, transactions carrying it
    };
    std::map<std::string, JournalRefs> journals;  // byte order of the journal id
    for (const auto& row : rows) {
        auto [it, inserted] = journals.try_emplace(row.journal_id);
        if (inserted) it->second.type = row.journal_type;
        it->second.refs.emplace_back(row.invoice_ref, row.tx_count);
    }

    nlohmann::ordered_json journal_list = nlohmann::ordered_json::array();
    for (const auto& [journal_id, entry] : journals) {
        nlohmann::ordered_json duplicates = nlohmann::ordered_json::array();
        // The digit count is part of the key, so "F9" and "F10" fall in different series, while
        // "F09" and "F10" share one and can show a gap between them.
        std::map<std::pair<std::string, std::size_t>, std::vector<std::int64_t>> series;
        std::int64_t non_numeric = 0;
        for (const auto& [ref, count] : entry.refs) {
            if (count >= 2) {
                nlohmann::ordered_json d = nlohmann::ordered_json::object();
                d["ref"] = ref;
                d["count"] = count;
                duplicates.push_back(std::move(d));
            }
            if (auto numbered = split_numeric_suffix(ref)) {
                series[{numbered->prefix, numbered->digits}].push_back(numbered->value);
            } else {
                ++non_numeric;
            }
        }

        nlohmann::ordered_json gaps = nlohmann::ordered_json::array();
        for (auto& [key, values] : series) {
            if (values.size() < 2) continue;
            std::sort(values.begin(), values.end());
            values.erase(std::unique(values.begin(), values.end()), values.end());
            if (values.size() < 2) continue;
            const std::int64_t low = values.front();
            const std::int64_t high = values.back();
            // Values come from unsigned digit runs and are never negative, so this subtraction
            // cannot overflow. A series spread wider than the limit is left out of the gaps.
            if (high - low > kMaxSeriesSpan) continue;
            const std::unordered_set<std::int64_t> present(values.begin(), values.end());
            nlohmann::ordered_json missing = nlohmann::ordered_json::array();
            // Counting steps from 0 instead of raising the value itself keeps the loop from
            // overflowing when `high` is the largest 64-bit number.
            for (std::int64_t step = 0; step <= high - low && missing.size() < kMaxMissingRefs; ++step) {
                const std::int64_t v = low + step;
                if (!present.contains(v)) missing.push_back(pad_reference(key.first, v, key.second));
            }
            if (missing.empty()) continue;
            nlohmann::ordered_json s = nlohmann::ordered_json::object();
            s["prefix"] = key.first;
            s["from"] = low;
            s["to"] = high;
            s["missing"] = std::move(missing);
            gaps.push_back(std::move(s));
        }

        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["journal_id"] = journal_id;
        j["journal_type"] = entry.type;
        j["ref_count"] = entry.refs.size();
        j["duplicates"] = std::move(duplicates);
        j["numeric_gaps"] = std::move(gaps);
        j["non_numeric_refs"] = non_numeric;
        journal_list.push_back(std::move(j));
    }

    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["fiscal_year"] = fiscal_year;
    out["journals"] = std::move(journal_list);
    return out;
}

}  // namespace vorandel::api::journal_maintenance
