#pragma once
// Line splitting and shapes shared by the text statement readers.
#include <string_view>
#include <utility>
#include <vector>

#include "vorandel/import_export/bank/readers.hpp"

namespace vorandel::bank::detail {

// Splits at '\n', dropping a '\r' before it; a final line break adds no empty line.
inline std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    if (!lines.empty() && lines.back().empty() && !text.empty() && text.back() == '\n') lines.pop_back();
    return lines;
}

inline bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A bank's BIC: six letters, then two or five letters or digits.
inline bool bic_shaped(std::string_view w) {
    if (w.size() != 8 && w.size() != 11) return false;
    for (std::size_t i = 0; i < w.size(); ++i) {
        const char c = w[i];
        const bool letter = c >= 'A' && c <= 'Z';
        if (i < 6 ? !letter : !(letter || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

// Gathers what a reader hands over into a whole file.
class FileCollector final : public StatementSink {
public:
    explicit FileCollector(SourceFormat format) { file_.source_format = format; }
    Result<void> entry(const BankStatement& /*statement*/, BankEntry&& entry) override {
        entries_.push_back(std::move(entry));
        return {};
    }
    Result<void> statement(BankStatement&& statement) override {
        statement.entries = std::move(entries_);
        entries_ = {};
        file_.statements.push_back(std::move(statement));
        return {};
    }
    BankStatementFile take() { return std::move(file_); }

private:
    BankStatementFile file_;
    std::vector<BankEntry> entries_;
};

}  // namespace vorandel::bank::detail
