#pragma once
// The pure rules behind the booking checks, apart from their queries: the text matching
// of the private-expense check and the median comparison of the outlier check.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/ledger/decimal.hpp"

namespace vorandel::api::checks {

// The private words in the order they are tested: "privé", "prive", "personal", "private".
const std::vector<std::string_view>& private_words();
// The consumer keywords in the order they are tested (15).
const std::vector<std::string_view>& consumer_keywords();

// The first word of `words` that occurs in `lowered` (a text already lower-cased), if any.
std::optional<std::string_view> first_contained(std::string_view lowered, const std::vector<std::string_view>& words);

// The outcome for one line compared with its history.
struct OutlierVerdict {
    bool too_high = false;    // else too low
    Decimal median;           // as stored (with its own decimals)
    std::size_t samples = 0;  // usable history amounts
    Decimal suggested;        // the amount shifted one decimal place, rounded to 2 places half-even
};

// What one history (the stored amount texts of an account, relation and side) gives to
// compare lines with: texts that are not decimals and zero amounts are left out; fewer
// than 5 texts or 5 usable amounts give nothing. The median is the element at n / 2 of
// the sorted amounts (the higher middle one for even n), as stored. A median whose
// tenfold would overflow gives nothing too (no line could be judged against it).
struct OutlierBaseline {
    Decimal median;
    Decimal ten_medians;
    std::size_t samples = 0;
};
std::optional<OutlierBaseline> outlier_baseline(const std::vector<std::string>& history);

// Compares `amount` with a baseline: ten times the median or more is too high, a tenth
// of it or less too low. Arithmetic that would overflow gives nothing.
std::optional<OutlierVerdict> judge_outlier(const Decimal& amount, const OutlierBaseline& baseline);

// The two in one: `amount` against the baseline of `history`.
std::optional<OutlierVerdict> judge_outlier(const Decimal& amount, const std::vector<std::string>& history);

}  // namespace vorandel::api::checks
