#pragma once
// The body of one memorial entry as a test books it over HTTP (POST
// /api/v1/journals/book): journal MEMO, description "boeking", each line dated with the
// entry and described "regel".

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vorandel::test_support {

struct EntryLine {
    std::string account;
    std::string amount;
    std::string side;  // "Debit" or "Credit"
    std::optional<std::string> relation = std::nullopt;
    std::optional<std::string> invoice = std::nullopt;
};

// The entry of `company` in fiscal `year` and `period`, dated `date`; a line's relation and
// invoice reference are sent only when it has them.
inline nlohmann::ordered_json memorial_entry(const std::string& company, int year, int period,
                                             const std::string& date, const std::vector<EntryLine>& lines) {
    nlohmann::ordered_json body_lines = nlohmann::ordered_json::array();
    int nr = 1;
    for (const auto& l : lines) {
        nlohmann::ordered_json line = {{"line_nr", nr++},        {"account_id", l.account}, {"effective_date", date},
                                       {"description", "regel"}, {"amount", l.amount},      {"debit_credit", l.side}};
        if (l.relation) line["relation_id"] = *l.relation;
        if (l.invoice) line["invoice_ref"] = *l.invoice;
        body_lines.push_back(std::move(line));
    }
    return {{"company_id", company}, {"id", 0},          {"journal_id", "MEMO"}, {"description", "boeking"},
            {"fiscal_year", year},   {"period_number", period}, {"date", date},  {"lines", body_lines}};
}

}  // namespace vorandel::test_support
