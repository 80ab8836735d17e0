#pragma once
// Small pieces of request handling that the booking routes lean on: the options of the
// opening-balance proposal, the quick booking's date, and the debit total of a stored
// booking's line amounts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/json_decode.hpp"

namespace vorandel::api::journal_maintenance {

// The options of the opening-balance proposal from a trial-balance workbook.
struct ProposalConfig {
    std::int32_t fiscal_year = 0;
    std::optional<std::string> journal_id;
    std::optional<std::string> tegen_rek_correctie;
    std::optional<std::string> tegen_rek_vjp;
    std::optional<std::string> date_correctie;
    std::optional<std::string> date_vjp;
    std::optional<std::uint32_t> correctie_col_override;
    std::optional<std::uint32_t> vjp_col_override;
    bool include_correctie = true;
    bool include_vjp = true;
};
json::Status decode_record(json::Reader& r, ProposalConfig& out);

// One JSON object (or an array of the values in field order, the first required) as a
// ProposalConfig; the error carries the reader's message with its line and column.
json::Decoded<ProposalConfig> parse_proposal_config(std::string_view text);

// The values the proposal falls back to when the configuration leaves them out.
std::string effective_tegen_rek_correctie(const ProposalConfig& config);  // "99997"
std::string effective_tegen_rek_vjp(const ProposalConfig& config);        // "99998"
std::string effective_date_correctie(const ProposalConfig& config);       // "<year>-01-01"
std::string effective_date_vjp(const ProposalConfig& config);             // "<year>-12-31"

// A strict "%Y-%m-%d" date; Validation "error.quickbook.invalid_date" otherwise.
Result<Date> parse_quickbook_date(std::string_view text);

// The sum of amount texts as exact decimals; a text that is not a decimal adds zero.
Decimal sum_amount_column(const std::vector<std::string>& amounts);

}  // namespace vorandel::api::journal_maintenance
