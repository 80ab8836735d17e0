// Employes, Loket and Nmbrs: what the three payroll services share.

#include <charconv>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "payroll_internal.hpp"
#include "vorandel/api/integrations/amounts.hpp"
#include "vorandel/api/integrations/events.hpp"
#include "vorandel/api/integrations/integrations.hpp"
#include "vorandel/api/integrations/payroll.hpp"
#include "vorandel/api/integrations/provider_families.hpp"

namespace vorandel::api::integrations {

ProviderPtr make_payroll_provider(std::string_view id) {
    if (id == "employes") return make_employes_provider();
    if (id == "loket") return make_loket_provider();
    if (id == "nmbrs") return make_nmbrs_provider();
    return nullptr;
}

// ---- account mapping ----

PayrollBookingConfig default_payroll_booking_config() { return PayrollBookingConfig{}; }

std::optional<PayrollBookingConfig> read_payroll_booking_config(const nlohmann::ordered_json& config) {
    if (!config.is_object()) return std::nullopt;
    PayrollBookingConfig out;
    const std::pair<const char*, std::string*> accounts[] = {
        {"bruto_loon_account_id", &out.bruto_loon_account_id},
        {"sociale_lasten_kosten_account_id", &out.sociale_lasten_kosten_account_id},
        {"pensioen_kosten_account_id", &out.pensioen_kosten_account_id},
        {"vakantiegeld_kosten_account_id", &out.vakantiegeld_kosten_account_id},
        {"loonheffing_account_id", &out.loonheffing_account_id},
        {"pensioen_te_betalen_account_id", &out.pensioen_te_betalen_account_id},
        {"netto_te_betalen_account_id", &out.netto_te_betalen_account_id},
        {"vakantiegeld_reservering_account_id", &out.vakantiegeld_reservering_account_id},
        {"sociale_lasten_te_betalen_account_id", &out.sociale_lasten_te_betalen_account_id},
    };
    for (const auto& [key, target] : accounts) {
        auto it = config.find(key);
        if (it == config.end()) continue;
        if (!it->is_string()) return std::nullopt;
        *target = it->get<std::string>();
    }
    if (auto it = config.find("auto_confirm_mode"); it != config.end()) {
        if (!it->is_string()) return std::nullopt;
        const auto& mode = it->get_ref<const std::string&>();
        if (mode == "never") {
            out.auto_confirm_mode = AutoConfirmMode::Never;
        } else if (mode == "green_only") {
            out.auto_confirm_mode = AutoConfirmMode::GreenOnly;
        } else if (mode == "always") {
            out.auto_confirm_mode = AutoConfirmMode::Always;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// ---- the month ----

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::optional<std::int32_t> parse_cursor_year(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (!all_digits(s)) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    if (negative) value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

std::optional<std::uint8_t> parse_cursor_month(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (!all_digits(s)) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size() || value > 255) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

std::optional<PayrollPeriod> month_after_cursor(std::string_view cursor) {
    const auto dash = cursor.find('-');
    if (dash == std::string_view::npos || cursor.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
    const auto year = parse_cursor_year(cursor.substr(0, dash));
    const auto month = parse_cursor_month(cursor.substr(dash + 1));
    if (!year || !month || *month < 1 || *month > 12) return std::nullopt;
    if (*month < 12) return PayrollPeriod{*year, static_cast<std::uint8_t>(*month + 1)};
    // A year at the end of the range has no month after its December: no usable cursor.
    if (*year == std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return PayrollPeriod{*year + 1, 1};
}

}  // namespace

PayrollPeriod next_payroll_period(const std::optional<std::string>& cursor, std::chrono::year_month_day today) {
    if (cursor) {
        if (auto next = month_after_cursor(*cursor)) return *next;
    }
    const int year = static_cast<int>(today.year());
    const unsigned month = static_cast<unsigned>(today.month());
    if (month == 1) return PayrollPeriod{year - 1, 12};
    return PayrollPeriod{year, static_cast<std::uint8_t>(month - 1)};
}

PayrollPeriod next_payroll_period(const std::optional<std::string>& cursor) {
    const auto today = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
    return next_payroll_period(cursor, today);
}

std::string payroll_cursor_text(const PayrollPeriod& period) {
    return std::to_string(period.year) + "-" + payroll_detail::two_digits(period.month);
}

std::string payroll_external_id(std::string_view administration_id, const PayrollPeriod& period) {
    return std::string(administration_id) + "-" + payroll_cursor_text(period);
}

// ---- the journal ----

void push_payroll_line(std::vector<SuggestedLine>& lines, const std::string& account_id, const Decimal& debit,
                       const Decimal& credit, std::string description) {
    if (debit.is_zero() && credit.is_zero()) return;
    SuggestedLine line;
    line.account_id = account_id;
    line.debit = debit;
    line.credit = credit;
    line.description = std::move(description);
    lines.push_back(std::move(line));
}

namespace {

unsigned last_day_of_month(std::int32_t year, unsigned month) {
    switch (month) {
        case 4:
        case 6:
        case 9:
        case 11: return 30;
        case 2: {
            const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
            return leap ? 29 : 28;
        }
        default: return 31;
    }
}

}  // namespace

SuggestedBooking build_payroll_journal_draft(const PayrollMonthTotals& t, const PayrollBookingConfig& m,
                                             std::string_view provider_id) {
    const unsigned month = t.month;
    SuggestedBooking draft;
    char year[16];
    std::snprintf(year, sizeof year, "%04d", static_cast<int>(t.year));
    draft.date = std::string(year) + "-" + payroll_detail::two_digits(month) + "-" +
                 payroll_detail::two_digits(last_day_of_month(t.year, month));
    draft.description = "Loonjournaal " + std::string(provider_id) + " " + payroll_detail::two_digits(month) + "/" +
                        year + " (" + std::to_string(t.employee_count) + " werknemers)";
    const Decimal zero;
    push_payroll_line(draft.lines, m.bruto_loon_account_id, t.gross_wages, zero, "Brutoloon");
    push_payroll_line(draft.lines, m.sociale_lasten_kosten_account_id, t.employer_social_charges, zero,
                      "Sociale lasten werkgever");
    push_payroll_line(draft.lines, m.pensioen_kosten_account_id, t.employer_pension, zero, "Pensioenpremie werkgever");
    push_payroll_line(draft.lines, m.vakantiegeld_kosten_account_id, t.holiday_pay_reservation, zero,
                      "Reservering vakantiegeld");
    push_payroll_line(draft.lines, m.loonheffing_account_id, zero, t.wage_tax, "Loonheffing");
    push_payroll_line(draft.lines, m.pensioen_te_betalen_account_id, zero, t.pension_total, "Pensioen te betalen");
    push_payroll_line(draft.lines, m.netto_te_betalen_account_id, zero, t.net_payable, "Netto loon te betalen");
    push_payroll_line(draft.lines, m.vakantiegeld_reservering_account_id, zero, t.holiday_pay_reservation,
                      "Vakantiegeld reservering");
    push_payroll_line(draft.lines, m.sociale_lasten_te_betalen_account_id, zero, t.employer_social_charges,
                      "Sociale lasten te betalen");
    return draft;
}

IntegrationResult<SyncOutcome> store_payroll_month(const ProviderContext& ctx, std::string_view provider_id,
                                                   std::string_view administration_id,
                                                   const PayrollMonthTotals& totals,
                                                   const PayrollBookingConfig& mapping, std::string payload) {
    const PayrollPeriod period{totals.year, totals.month};
    IntegrationEventRow row;
    row.integration_id = ctx.integration_id;
    row.company_id = ctx.company_id;
    row.provider = std::string(provider_id);
    row.external_id = payroll_external_id(administration_id, period);
    row.event_type = "payroll.monthly";
    row.payload_json = std::move(payload);
    row.suggested_lines_json = serialize_suggested_booking(build_payroll_journal_draft(totals, mapping, provider_id));
    row.match_status = "pending_review";
    if (!ctx.pool) return std::unexpected(IntegrationError::storage("no database pool"));
    auto inserted = insert_integration_event(*ctx.pool, row);
    if (!inserted) return std::unexpected(inserted.error());
    SyncOutcome outcome;
    outcome.events_processed = *inserted ? 1 : 0;
    outcome.events_skipped = *inserted ? 0 : 1;
    outcome.new_cursor = payroll_cursor_text(period);
    return outcome;
}

SyncOutcome payroll_period_not_available(const ProviderContext& ctx) {
    SyncOutcome outcome;
    outcome.new_cursor = ctx.last_cursor;
    outcome.note = "integrations.payroll.period_not_available";
    return outcome;
}

// ---- reading the JSON services' figures ----

Decimal json_decimal_field(const nlohmann::ordered_json& document, std::string_view key) {
    if (!document.is_object()) return Decimal{};
    auto it = document.find(std::string(key));
    if (it == document.end()) return Decimal{};
    if (it->is_string()) {
        auto parsed = Decimal::parse_exact(it->get_ref<const std::string&>());
        return parsed ? *parsed : Decimal{};
    }
    return decimal_from_json_number(*it).value_or(Decimal{});
}

std::uint32_t json_count_field(const nlohmann::ordered_json& document, std::string_view key) {
    if (!document.is_object()) return 0;
    auto it = document.find(std::string(key));
    if (it == document.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        return v <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(v) : 0;
    }
    const auto v = it->get<std::int64_t>();
    return v >= 0 && v <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(v) : 0;
}

namespace payroll_detail {

std::string two_digits(unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02u", value);
    return buf;
}

std::optional<std::string> non_empty_text(const nlohmann::ordered_json* object, std::string_view key) {
    if (object == nullptr) return std::nullopt;
    auto v = json_string_field(*object, key);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

std::string base_url(const nlohmann::ordered_json* config, std::string_view default_base) {
    // The test switch alone lets a config point a client elsewhere; the stored key is
    // refused when the integration is written without it.
    if (config != nullptr && provider_url_override_allowed()) {
        if (auto v = non_empty_text(config, "mock_base_url")) return *v;
    }
    return std::string(default_base);
}

std::optional<std::string> read_own_config(const nlohmann::ordered_json* config, std::string_view id_key) {
    if (config == nullptr || !config->is_object()) return std::nullopt;
    for (const std::string_view key : {id_key, std::string_view("mock_base_url")}) {
        auto it = config->find(std::string(key));
        if (it != config->end() && !it->is_null() && !it->is_string()) return std::nullopt;
    }
    auto id = json_string_field(*config, id_key);
    if (!id || id->empty()) return std::nullopt;
    return id;
}

std::vector<FieldSpec> payroll_account_fields(bool loket_help_keys) {
    struct Account {
        const char* id;
        const char* label;
        const char* loket_help;
    };
    static constexpr Account kAccounts[] = {
        {"bruto_loon_account_id", "bruto_loon", "bruto_loon"},
        {"sociale_lasten_kosten_account_id", "sociale_lasten_kosten", "sociale_lasten_kosten"},
        {"pensioen_kosten_account_id", "pensioen_kosten", "pensioen_kosten"},
        {"vakantiegeld_kosten_account_id", "vakantiegeld_kosten", nullptr},
        {"loonheffing_account_id", "loonheffing", "loonheffing"},
        {"pensioen_te_betalen_account_id", "pensioen_te_betalen", nullptr},
        {"netto_te_betalen_account_id", "netto_te_betalen", "netto_te_betalen"},
        {"vakantiegeld_reservering_account_id", "vakantiegeld_reservering", nullptr},
        {"sociale_lasten_te_betalen_account_id", "sociale_lasten_te_betalen", nullptr},
    };
    std::vector<FieldSpec> out;
    for (const auto& a : kAccounts) {
        FieldSpec f = new_account_field_spec(a.id, std::string("integrations.payroll.field.") + a.label);
        if (loket_help_keys && a.loket_help != nullptr) {
            f = field_spec_with_help_key(std::move(f), std::string("integrations.payroll.help.") + a.loket_help);
        }
        out.push_back(std::move(f));
    }
    return out;
}

IntegrationResult<nlohmann::ordered_json> parse_json_answer(std::string_view body) {
    return parse_provider_json(body);
}

std::string compact_json(const nlohmann::ordered_json& value) {
    try {
        return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "{}";
    }
}

}  // namespace payroll_detail

}  // namespace vorandel::api::integrations
