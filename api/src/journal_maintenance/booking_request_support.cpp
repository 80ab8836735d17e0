#include "vorandel/api/journal_maintenance/booking_request_support.hpp"

#include <functional>

namespace vorandel::api::journal_maintenance {
namespace {

constexpr const char* kProposalConfig = "ProposalConfig";
constexpr std::size_t kProposalFields = 10;

// The array form: the values in field order; the first is required, absent trailing
// values take the values of an absent key.
json::Status decode_proposal_array(json::Reader& r, ProposalConfig& out) {
    const std::vector<std::function<json::Status(json::Reader&)>> fields = {
        [&](json::Reader& rd) { return json::decode_value(rd, out.fiscal_year); },
        [&](json::Reader& rd) { return json::decode_value(rd, out.journal_id); },
        [&](json::Reader& rd) { return json::decode_value(rd, out.tegen_rek_correctie); },
        [&](json::Reader& rd) { return json::decode_value(rd, out.tegen_rek_vjp); },
        [&](json::Reader& rd) { return json::decode_value(rd, out.date_correctie); },
        [&](json::Reader& rd) { return json::decode_value(rd, out.date_vjp); },
        [&](json::Reader& rd) { return json::decode_value(rd, out.correctie_col_override); },
        [&](json::Reader& rd) { return json::decode_value(rd, out.vjp_col_override); },
        [&](json::Reader& rd) { return json::decode_value(rd, out.include_correctie); },
        [&](json::Reader& rd) { return json::decode_value(rd, out.include_vjp); },
    };
    std::size_t count = 0;
    auto s = r.read_array([&](std::size_t index) -> json::Status {
        if (index >= kProposalFields) {
            return std::unexpected(r.data_error("invalid length " + std::to_string(index + 1) +
                                                ", expected fewer elements in array"));
        }
        r.push_index(index);
        if (auto st = fields[index](r); !st) return st;
        r.pop();
        count = index + 1;
        return {};
    });
    if (!s) return s;
    if (count == 0) {
        std::string message = "invalid length 0, expected struct ";
        message.append(kProposalConfig).append(" with 10 elements");
        return std::unexpected(r.data_error(message));
    }
    return {};
}

}  // namespace

json::Status decode_record(json::Reader& r, ProposalConfig& out) {
    if (r.peek() == json::Reader::Kind::Array) return decode_proposal_array(r, out);
    return json::RecordDecoder(r, kProposalConfig)
        .required("fiscal_year", out.fiscal_year)
        .optional("journal_id", out.journal_id)
        .optional("tegen_rek_correctie", out.tegen_rek_correctie)
        .optional("tegen_rek_vjp", out.tegen_rek_vjp)
        .optional("date_correctie", out.date_correctie)
        .optional("date_vjp", out.date_vjp)
        .optional("correctie_col_override", out.correctie_col_override)
        .optional("vjp_col_override", out.vjp_col_override)
        .with_default("include_correctie", out.include_correctie, true)
        .with_default("include_vjp", out.include_vjp, true)
        .run();
}

json::Decoded<ProposalConfig> parse_proposal_config(std::string_view text) {
    return json::decode_text<ProposalConfig>(text);
}

std::string effective_tegen_rek_correctie(const ProposalConfig& config) {
    return config.tegen_rek_correctie.value_or("99997");
}

std::string effective_tegen_rek_vjp(const ProposalConfig& config) { return config.tegen_rek_vjp.value_or("99998"); }

std::string effective_date_correctie(const ProposalConfig& config) {
    return config.date_correctie.value_or(std::to_string(config.fiscal_year) + "-01-01");
}

std::string effective_date_vjp(const ProposalConfig& config) {
    return config.date_vjp.value_or(std::to_string(config.fiscal_year) + "-12-31");
}

Result<Date> parse_quickbook_date(std::string_view text) {
    if (auto date = parse_date(text)) return *date;
    return fail(CoreError::validation("error.quickbook.invalid_date"));
}

Decimal sum_amount_column(const std::vector<std::string>& amounts) {
    Decimal total;
    for (const auto& text : amounts) {
        auto amount = Decimal::parse(text);
        if (!amount) continue;
        if (auto sum = total.add(*amount)) total = *sum;
    }
    return total;
}

}  // namespace vorandel::api::journal_maintenance
