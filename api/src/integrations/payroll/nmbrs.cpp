// Nmbrs: the payroll journal of one month over the SOAP 1.1 company service, with the
// user name and token in the SOAP header.

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "payroll_internal.hpp"
#include "vorandel/api/integrations/integrations.hpp"
#include "vorandel/api/integrations/payroll.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api::integrations {
namespace {

using payroll_detail::non_empty_text;

constexpr std::string_view kNamespace = "https://api.nmbrs.nl";
constexpr std::string_view kDefaultBase = "https://api.nmbrs.nl/soap/v3";
constexpr long kTimeoutSeconds = 30;

struct NmbrsCredentials {
    std::string username;
    std::string token;
};

IntegrationResult<NmbrsCredentials> nmbrs_credentials_from_json(const ProviderContext& ctx) {
    auto username = non_empty_text(ctx.credentials, "username");
    if (!username) return std::unexpected(IntegrationError::invalid_credentials("username missing"));
    auto token = non_empty_text(ctx.credentials, "token");
    if (!token) return std::unexpected(IntegrationError::invalid_credentials("token missing"));
    return NmbrsCredentials{std::move(*username), std::move(*token)};
}

IntegrationResult<HttpAnswer> post_operation(const ProviderContext& ctx, const NmbrsCredentials& credentials,
                                             std::string_view operation, std::string_view body) {
    auto client = build_provider_http_client_with_timeout(kTimeoutSeconds);
    if (!client) return std::unexpected(client.error());
    ProviderHttpRequest request;
    request.method = "POST";
    request.url = payroll_detail::base_url(ctx.config, kDefaultBase) + "/CompanyService.asmx";
    request.headers = {"Content-Type: text/xml; charset=utf-8",
                       "SOAPAction: \"" + std::string(kNamespace) + "/" + std::string(operation) + "\""};
    request.body = build_nmbrs_soap_envelope(credentials.username, credentials.token, operation, body);
    return client->send(request);
}

// The charset parameter of a Content-Type, lower case; empty when none is named.
std::string charset_of(const std::optional<std::string>& content_type) {
    if (!content_type) return {};
    const std::string lower = ascii_lower(*content_type);
    auto at = lower.find("charset=");
    if (at == std::string::npos) return {};
    std::string value = lower.substr(at + 8);
    if (auto end = value.find(';'); end != std::string::npos) value.resize(end);
    std::string_view v = trim_ascii_space(value);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
}

// The answer's bytes as UTF-8 text: Latin-1 and Windows-1252 are converted, anything
// else is read as UTF-8 with broken sequences replaced.
std::string decode_body(const std::string& body, const std::string& charset) {
    const bool latin1 = charset == "iso-8859-1" || charset == "latin1" || charset == "iso_8859-1" ||
                        charset == "latin-1" || charset == "iso8859-1";
    if (charset == "windows-1252" || charset == "cp1252") return windows_1252_to_utf8(body);
    if (!latin1) return to_valid_utf8(body);
    std::string out;
    out.reserve(body.size());
    for (const char ch : body) append_utf8(out, static_cast<unsigned char>(ch));
    return out;
}

Decimal element_decimal(std::string_view text) {
    auto parsed = Decimal::parse_exact(text);
    return parsed ? *parsed : Decimal{};
}

std::uint32_t element_count(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc{} && end == text.data() + text.size() ? value : 0;
}

class NmbrsProvider final : public IntegrationProvider {
public:
    [[nodiscard]] std::string_view id() const override { return "nmbrs"; }
    [[nodiscard]] std::string_view api_version() const override { return "v3"; }
    [[nodiscard]] std::string_view docs_url() const override {
        return "https://support.nmbrs.com/hc/en-us/articles/360013384371";
    }
    [[nodiscard]] std::vector<FieldSpec> credential_fields() const override {
        FieldSpec username = field_spec_with_placeholder(
            field_spec_with_help_key(new_text_field_spec("username", "integrations.field.username"),
                                     "integrations.help.nmbrs_username"),
            "naam@bedrijf.nl");
        username.kind.tag = FieldKindTag::Email;
        return {std::move(username), field_spec_with_help_key(new_password_field_spec("token", "integrations.field.token"),
                                                              "integrations.help.nmbrs_token")};
    }
    [[nodiscard]] std::vector<FieldSpec> config_fields() const override {
        std::vector<FieldSpec> out{field_spec_with_help_key(
            new_text_field_spec("company_id", "integrations.nmbrs.field.company_id"),
            "integrations.nmbrs.help.company_id")};
        for (auto& f : payroll_detail::payroll_account_fields(false)) out.push_back(std::move(f));
        return out;
    }
    [[nodiscard]] bool supports_sandbox() const override { return false; }

    [[nodiscard]] IntegrationResult<void> test(const ProviderContext& ctx) const override {
        auto credentials = nmbrs_credentials_from_json(ctx);
        if (!credentials) return std::unexpected(credentials.error());
        auto answer = post_operation(ctx, *credentials, "Company_GetCurrent", "");
        if (!answer) return std::unexpected(answer.error());
        if (answer->status >= 200 && answer->status <= 299) return {};
        if (answer->status == 401) {
            return std::unexpected(IntegrationError::invalid_credentials("Nmbrs username/token afgewezen (401)"));
        }
        return std::unexpected(
            provider_status_error("Nmbrs Company_GetCurrent", *answer, false));
    }

    [[nodiscard]] IntegrationResult<SyncOutcome> sync(const ProviderContext& ctx) const override {
        auto credentials = nmbrs_credentials_from_json(ctx);
        if (!credentials) return std::unexpected(credentials.error());
        auto company_id = payroll_detail::read_own_config(ctx.config, "company_id");
        if (!company_id) return std::unexpected(IntegrationError::config("company_id missing"));
        const PayrollBookingConfig mapping = ctx.config != nullptr
                                                 ? read_payroll_booking_config(*ctx.config)
                                                       .value_or(default_payroll_booking_config())
                                                 : default_payroll_booking_config();
        const PayrollPeriod period = next_payroll_period(ctx.last_cursor);
        const std::string body = "<CompanyId>" + xml_escape_text(*company_id) + "</CompanyId><Year>" +
                                 std::to_string(period.year) + "</Year><Month>" +
                                 std::to_string(static_cast<unsigned>(period.month)) + "</Month>";
        auto answer = post_operation(ctx, *credentials, "Journal_GetByYearMonth", body);
        if (!answer) return std::unexpected(answer.error());
        if (answer->status < 200 || answer->status > 299) {
            return std::unexpected(provider_status_error("Nmbrs Journal_GetByYearMonth", *answer, false));
        }
        const std::string text = decode_body(answer->body, charset_of(answer->header("content-type")));
        auto journal = read_nmbrs_journal(text);
        if (!journal) return std::unexpected(journal.error());
        if (!journal->has_journal) return payroll_period_not_available(ctx);
        PayrollMonthTotals totals = journal->totals;
        totals.year = period.year;
        totals.month = period.month;
        return store_payroll_month(ctx, id(), *company_id, totals, mapping, text);
    }
};

}  // namespace

ProviderPtr make_nmbrs_provider() { return std::make_shared<NmbrsProvider>(); }

std::string build_nmbrs_soap_envelope(std::string_view username, std::string_view token, std::string_view operation,
                                      std::string_view body) {
    const std::string ns(kNamespace);
    const std::string op(operation);
    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    out +=
        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\n";
    out += "  <soap:Header>\n";
    out += "    <AuthHeader xmlns=\"" + ns + "\">\n";
    out += "      <Username>" + xml_escape_text(username) + "</Username>\n";
    out += "      <Token>" + xml_escape_text(token) + "</Token>\n";
    out += "    </AuthHeader>\n";
    out += "  </soap:Header>\n";
    out += "  <soap:Body>\n";
    out += "    <" + op + " xmlns=\"" + ns + "\">" + std::string(body) + "</" + op + ">\n";
    out += "  </soap:Body>\n";
    out += "</soap:Envelope>";
    return out;
}

IntegrationResult<NmbrsJournalAnswer> read_nmbrs_journal(std::string_view xml) {
    NmbrsJournalAnswer answer;
    XmlPullReader reader(xml);
    std::optional<std::string_view> current;
    while (true) {
        auto ev = reader.next();
        if (!ev) return std::unexpected(IntegrationError::provider("parse XML: " + ev.error()));
        switch (ev->kind) {
            case XmlEventKind::End: return answer;
            case XmlEventKind::StartTag: {
                // A self-closing element holds nothing and marks no journal.
                if (ev->self_closing) break;
                std::string_view local = ev->name;
                if (auto colon = local.find(':'); colon != std::string_view::npos) local = local.substr(colon + 1);
                current = local;
                if (local == "Journal" || local == "JournalEntry") answer.has_journal = true;
                break;
            }
            case XmlEventKind::EndTag: current.reset(); break;
            case XmlEventKind::Text: {
                // Every text is resolved, read or not: a broken reference anywhere refuses the answer.
                auto text = xml_unescape(ev->text);
                if (!text) return std::unexpected(IntegrationError::provider("XML unescape: " + text.error()));
                if (!current) break;
                PayrollMonthTotals& t = answer.totals;
                const std::string_view name = *current;
                if (name == "GrossWages") {
                    t.gross_wages = element_decimal(*text);
                } else if (name == "EmployerSocSec") {
                    t.employer_social_charges = element_decimal(*text);
                } else if (name == "EmployerPension") {
                    t.employer_pension = element_decimal(*text);
                } else if (name == "HolidayAllowance") {
                    t.holiday_pay_reservation = element_decimal(*text);
                } else if (name == "WageTax") {
                    t.wage_tax = element_decimal(*text);
                } else if (name == "PensionTotal") {
                    t.pension_total = element_decimal(*text);
                } else if (name == "NetWages") {
                    t.net_payable = element_decimal(*text);
                } else if (name == "EmployeeCount") {
                    t.employee_count = element_count(*text);
                }
                break;
            }
        }
    }
}

}  // namespace vorandel::api::integrations
