// Employes: the totals of a company's monthly pay run over REST v4 with a bearer key.

#include <nlohmann/json.hpp>

#include "payroll_internal.hpp"
#include "vorandel/api/integrations/integrations.hpp"
#include "vorandel/api/integrations/payroll.hpp"

namespace vorandel::api::integrations {
namespace {

using payroll_detail::non_empty_text;

// Written without a closing slash, because employes_get joins it directly to paths that begin with
// one. A base ending in "/v4/" would turn "/companies/12" into "/v4//companies/12".
constexpr std::string_view kDefaultBase = "https://connect.employes.nl/v4";
constexpr long kTimeoutSeconds = 20;

// Pairs each name in the JSON answer with the member that takes its amount: "payrollTax" fills
// wage_tax, "employerContributions" fills employer_social_charges. The head count stands after the
// list as a bare name without a member. A figure that gets another name in the answer is changed
// here, not in sync.
const payroll_detail::JsonTotalsKeys kTotalsKeys{{{
                                                     {"grossWages", &PayrollMonthTotals::gross_wages},
                                                     {"employerContributions", &PayrollMonthTotals::employer_social_charges},
                                                     {"employerPension", &PayrollMonthTotals::employer_pension},
                                                     {"holidayPayReservation", &PayrollMonthTotals::holiday_pay_reservation},
                                                     {"payrollTax", &PayrollMonthTotals::wage_tax},
                                                     {"pensionTotal", &PayrollMonthTotals::pension_total},
                                                     {"netPayable", &PayrollMonthTotals::net_payable},
                                                 }},
                                                 "employeeCount"};

// What a request needs, gathered before any network traffic, so a context that lacks the key or
// the company fails without a call.
struct EmployesSetup {
    std::string api_key;
    std::string company_id;
    std::string base;
};

// The credential first, then the company: a context lacking both reports the key.
IntegrationResult<EmployesSetup> employes_setup(const ProviderContext& ctx) {
    auto api_key = non_empty_text(ctx.credentials, "api_key");
    if (!api_key) return std::unexpected(IntegrationError::invalid_credentials("api_key missing"));
    auto company_id = payroll_detail::read_own_config(ctx.config, "company_id");
    if (!company_id) return std::unexpected(IntegrationError::config("company_id missing"));
    // Both optionals have been checked by now, so they may be dereferenced, and moving out of them
    // avoids copying the strings.
    return EmployesSetup{std::move(*api_key), std::move(*company_id), payroll_detail::base_url(ctx.config, kDefaultBase)};
}

// An unexpected result means that the client could not be built or the request itself failed. A
// 404 or 500 still comes back as an HttpAnswer, so test and sync each have to look at the status
// before they use the body.
IntegrationResult<HttpAnswer> employes_get(const EmployesSetup& setup, const std::string& path) {
    auto client = build_provider_http_client_with_timeout(kTimeoutSeconds);
    if (!client) return std::unexpected(client.error());
    return client->get(setup.base + path, {"Authorization: Bearer " + setup.api_key});
}

// Has no fields: the const methods take everything from the ProviderContext, so an instance
// carries nothing over from one call to the next.
class EmployesProvider final : public IntegrationProvider {
public:
    [[nodiscard]] std::string_view id() const override { return "employes"; }
    // The request does not use this text. The version in the URL comes from kDefaultBase, so the
    // two have to be changed together.
    [[nodiscard]] std::string_view api_version() const override { return "v4"; }
    [[nodiscard]] std::string_view docs_url() const override { return "https://developer.employes.nl/"; }
    [[nodiscard]] std::vector<FieldSpec> credential_fields() const override {
        return {field_spec_with_help_key(new_password_field_spec("api_key", "integrations.field.api_key"),
                                         "integrations.help.employes_api_key")};
    }
    [[nodiscard]] std::vector<FieldSpec> config_fields() const override {
        // The name "company_id" must stay equal to the one employes_setup reads, or the value
        // entered here is reported as missing.
        std::vector<FieldSpec> out{field_spec_with_help_key(
            new_text_field_spec("company_id", "integrations.employes.field.company_id"),
            "integrations.employes.help.company_id")};
        for (auto& f : payroll_detail::payroll_account_fields(false)) out.push_back(std::move(f));
        return out;
    }
    [[nodiscard]] bool supports_sandbox() const override { return false; }

    [[nodiscard]] IntegrationResult<void> test(const ProviderContext& ctx) const override {
        auto setup = employes_setup(ctx);
        if (!setup) return std::unexpected(setup.error());
        // Asks for the configured company itself, so one call tries the key and the company id
        // together. The id is encoded to remain a single path segment even if it holds a slash.
        auto answer = employes_get(*setup, "/companies/" + percent_encode_component(setup->company_id));
        if (!answer) return std::unexpected(answer.error());
        if (answer->status >= 200 && answer->status <= 299) return {};
        // A refused key gives the same kind of error as a missing one in employes_setup; other
        // failures, such as 403 or 500, go through provider_status_error.
        if (answer->status == 401) {
            return std::unexpected(IntegrationError::invalid_credentials("Employes API-key afgewezen (401)"));
        }
        return std::unexpected(
            provider_status_error("Employes /companies", *answer, false));
    }

    [[nodiscard]] IntegrationResult<SyncOutcome> sync(const ProviderContext& ctx) const override {
        auto setup = employes_setup(ctx);
        if (!setup) return std::unexpected(setup.error());
        const PayrollBookingConfig mapping = payroll_booking_config_or_defaults(ctx.config);
        // This one value serves both the path and the stamp on the totals further down, so the
        // month asked for and the month stored cannot differ.
        const PayrollPeriod period = next_payroll_period(ctx.last_cursor);
        const std::string path = "/companies/" + percent_encode_component(setup->company_id) + "/payruns/" +
                                 payroll_cursor_text(period) + "/totals";
        auto answer = employes_get(*setup, path);
        if (!answer) return std::unexpected(answer.error());
        // Has to come before the range check: 404 lies outside 200 to 299 and would end there as
        // an error, while here it means that the month has no pay run to fetch yet.
        if (answer->status == 404) return payroll_period_not_available(ctx);
        if (answer->status < 200 || answer->status > 299) {
            return std::unexpected(
                provider_status_error("Employes /payruns", *answer, false));
        }
        auto document = payroll_detail::parse_json_answer(answer->body);
        if (!document) return std::unexpected(document.error());

        auto totals = payroll_detail::read_json_month_totals(*document, kTotalsKeys, "Employes /payruns");
        if (!totals) return std::unexpected(totals.error());
        // kTotalsKeys names no year or month, so the period is filled in from the request before
        // the totals are stored.
        totals->year = period.year;
        totals->month = period.month;
        // The company id is passed as configured, not in the encoded form used in the path.
        return store_payroll_month(ctx, id(), setup->company_id, *totals, mapping,
                                   payroll_detail::compact_json(*document));
    }
};

}  // namespace

ProviderPtr make_employes_provider() { return std::make_shared<EmployesProvider>(); }

}  // namespace vorandel::api::integrations
