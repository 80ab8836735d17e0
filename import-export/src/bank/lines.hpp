#pragma once
// Line splitting and shapes shared by the text statement readers.
#include <string_view>
#include <utility>
#include <vector>

#include "vorandel/import_export/bank/readers.hpp"

namespace vorandel::bank::detail {

// Reads a text a line at a time: '\n' ends a line, a '\r' before it is dropped, and a
// final line break adds no empty line.
class LineReader {
public:
    explicit LineReader(std::string_view text) : text_(text) {}
    // The next line; false after the last.
    bool next(std::string_view& line) {
        if (start_ >= text_.size()) return false;
        const auto nl = text_.find('\n', start_);
        line = text_.substr(start_, nl == std::string_view::npos ? std::string_view::npos : nl - start_);
        start_ = nl == std::string_view::npos ? text_.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return true;
    }

private:
    std::string_view text_;
    std::size_t start_ = 0;
};

// The lines of a text, as LineReader reads them; an empty text is one empty line.
inline std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    LineReader reader(text);
    for (std::string_view line; reader.next(line);) lines.push_back(line);
    if (text.empty()) lines.emplace_back();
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
