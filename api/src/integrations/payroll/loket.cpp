// Loket: the monthly totals of a salary administration over REST v2 with a bearer key.

#include <nlohmann/json.hpp>

#include "payroll_internal.hpp"
#include "vorandel/api/integrations/integrations.hpp"
#include "vorandel/api/integrations/payroll.hpp"

namespace vorandel::api::integrations {
namespace {

using payroll_detail::non_empty_text;

// Carries the version segment, so the paths added in test and sync begin right after it, with
// "/me" and "/salaryadministrations/".
constexpr std::string_view kDefaultBase = "https://api.loket.nl/v2";
// In seconds, and applied to each request separately, since loket_get builds a new client every
// time.
constexpr long kTimeoutSeconds = 20;

// The left side is the spelling in Loket's JSON, the right side the member it fills, so
// "grossSalary" ends up in gross_wages and "netSalary" in net_payable. The order of the pairs
// carries no meaning for sync, but a wrong member pointer would still compile and put an amount
// under another heading, as all of them have the same type.
const payroll_detail::JsonTotalsKeys kTotalsKeys{{{
                                                     {"grossSalary", &PayrollMonthTotals::gross_wages},
                                                     {"employerSocialContributions", &PayrollMonthTotals::employer_social_charges},
                                                     {"employerPensionContribution", &PayrollMonthTotals::employer_pension},
                                                     {"holidayAllowanceAccrual", &PayrollMonthTotals::holiday_pay_reservation},
                                                     {"wageTax", &PayrollMonthTotals::wage_tax},
                                                     {"totalPensionContribution", &PayrollMonthTotals::pension_total},
                                                     {"netSalary", &PayrollMonthTotals::net_payable},
                                                 }},
                                                 "employeeCount"};

// Yields the key alone, unlike a setup that also demands the administration: test has no use for
// that id and must work before it is filled in.
IntegrationResult<std::string> loket_api_key(const ProviderContext& ctx) {
    auto api_key = non_empty_text(ctx.credentials, "api_key");
    if (!api_key) return std::unexpected(IntegrationError::invalid_credentials("api_key missing"));
    // The dereferenced optional is an lvalue, so without the move the key would be copied into the
    // result.
    return std::move(*api_key);
}

// Takes a complete URL, so the caller joins base and path. The HTTP status is not judged here:
// test and sync read the same 404 differently, the first as an error and the second as a month
// that is not there yet.
IntegrationResult<HttpAnswer> loket_get(const std::string& url, const std::string& api_key) {
    auto client = build_provider_http_client_with_timeout(kTimeoutSeconds);
    if (!client) return std::unexpected(client.error());
    return client->get(url, {"Authorization: Bearer " + api_key});
}

class LoketProvider final : public IntegrationProvider {
public:
    [[nodiscard]] std::string_view id() const override { return "loket"; }
    // Descriptive text only; the URL takes its version from kDefaultBase.
    [[nodiscard]] std::string_view api_version() const override { return "v2-modelled"; }
    [[nodiscard]] std::string_view docs_url() const override { return "https://developer.loket.nl/"; }
    [[nodiscard]] std::vector<FieldSpec> credential_fields() const override {
        return {field_spec_with_help_key(new_password_field_spec("api_key", "integrations.field.api_key"),
                                         "integrations.help.loket_api_key")};
    }
    [[nodiscard]] std::vector<FieldSpec> config_fields() const override {
        // sync looks this value up under the same name, "salary_administration_id", so renaming
        // the field means renaming it there too.
        std::vector<FieldSpec> out{field_spec_with_help_key(
            new_text_field_spec("salary_administration_id", "integrations.field.salary_administration_id"),
            "integrations.help.salary_administration_id")};
        // The loop variable is a non-const reference so that each field can be moved into the
        // list, after the administration field.
        for (auto& f : payroll_detail::payroll_account_fields(true)) out.push_back(std::move(f));
        return out;
    }
    [[nodiscard]] bool supports_sandbox() const override { return false; }

    [[nodiscard]] IntegrationResult<void> test(const ProviderContext& ctx) const override {
        auto api_key = loket_api_key(ctx);
        if (!api_key) return std::unexpected(api_key.error());
        // "/me" needs nothing but the key, so success here says nothing about the administration
        // id; a missing or wrong one first shows in sync.
        auto answer = loket_get(payroll_detail::base_url(ctx.config, kDefaultBase) + "/me", *api_key);
        if (!answer) return std::unexpected(answer.error());
        if (answer->status >= 200 && answer->status <= 299) return {};
        // Singled out so that a refused key is reported as a credentials error, like an absent
        // one, and not as a general provider failure.
        if (answer->status == 401) {
            return std::unexpected(IntegrationError::invalid_credentials("Loket API-key afgewezen (401)"));
        }
        return std::unexpected(provider_status_error("Loket /me", *answer, false));
    }

    [[nodiscard]] IntegrationResult<SyncOutcome> sync(const ProviderContext& ctx) const override {
        auto api_key = loket_api_key(ctx);
        if (!api_key) return std::unexpected(api_key.error());
        const std::string base = payroll_detail::base_url(ctx.config, kDefaultBase);
        auto administration = payroll_detail::read_own_config(ctx.config, "salary_administration_id");
        // Checked after the key and before any request, so a context lacking both reports the key,
        // and one lacking only the administration costs no call.
        if (!administration) return std::unexpected(IntegrationError::config("salary_administration_id missing"));
        const PayrollBookingConfig mapping = payroll_booking_config_or_defaults(ctx.config);
        const PayrollPeriod period = next_payroll_period(ctx.last_cursor);
        // The id is encoded because it stands inside the path, where a "/" or "?" would otherwise
        // change which resource is asked for. Year and month go in the query, so for 2025 it
        // begins with "?year=2025&month=".
        const std::string url = base + "/salaryadministrations/" + percent_encode_component(*administration) +
                                "/monthly-totals?year=" + std::to_string(period.year) + "&month=" +
                                payroll_detail::two_digits(period.month);
        auto answer = loket_get(url, *api_key);
        if (!answer) return std::unexpected(answer.error());
        // Tested ahead of the range check, which would turn this status into an error. An absent
        // month is an ordinary outcome of a sync that runs ahead of the payroll.
        if (answer->status == 404) return payroll_period_not_available(ctx);
        if (answer->status < 200 || answer->status > 299) {
            return std::unexpected(
                provider_status_error("Loket /monthly-totals", *answer, false));
        }
        auto document = payroll_detail::parse_json_answer(answer->body);
        if (!document) return std::unexpected(document.error());

        // The reader gets the parsed document, the table above and a label naming the endpoint. A
        // failure ends the sync here, before anything is stored.
        auto totals = payroll_detail::read_json_month_totals(*document, kTotalsKeys, "Loket /monthly-totals");
        if (!totals) return std::unexpected(totals.error());
        // The table has no entry for the period, so year and month are taken from the request that
        // was sent.
        totals->year = period.year;
        totals->month = period.month;
        // Besides the totals, the answer itself is handed over as compact JSON, written anew from
        // the parsed document and not copied from the received bytes.
        return store_payroll_month(ctx, id(), *administration, *totals, mapping,
                                   payroll_detail::compact_json(*document));
    }
};

}  // namespace

// LoketProvider lies in an unnamed namespace and cannot be named elsewhere, so other code obtains
// it through this function.
ProviderPtr make_loket_provider() { return std::make_shared<LoketProvider>(); }

}  // namespace vorandel::api::integrations
