// Nmbrs: the payroll journal of one month over the SOAP 1.1 company service, with the
// user name and token in the SOAP header.

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "payroll_internal.hpp"
#include "vorandel/api/integrations/integrations.hpp"
#include "vorandel/api/integrations/payroll.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api::integrations {
namespace {

using payroll_detail::non_empty_text;

// Names the XML namespace and forms the start of the SOAPAction. It is an identifier and not an
// address to call, so it stays fixed whatever base_url returns for the request.
constexpr std::string_view kNamespace = "https://api.nmbrs.nl";
constexpr std::string_view kDefaultBase = "https://api.nmbrs.nl/soap/v3";
constexpr long kTimeoutSeconds = 30;

struct NmbrsCredentials {
    std::string username;
    std::string token;
};

// The user name is checked before the token, so a context lacking both reports the user name.
IntegrationResult<NmbrsCredentials> nmbrs_credentials_from_json(const ProviderContext& ctx) {
    auto username = non_empty_text(ctx.credentials, "username");
    if (!username) return std::unexpected(IntegrationError::invalid_credentials("username missing"));
    auto token = non_empty_text(ctx.credentials, "token");
    if (!token) return std::unexpected(IntegrationError::invalid_credentials("token missing"));
    return NmbrsCredentials{std::move(*username), std::move(*token)};
}

// Sends one SOAP operation for test and sync. The same operation name goes into the SOAPAction
// header and the body element, which have to agree. The body is placed in the envelope as it is,
// so the caller must escape the values in it.
IntegrationResult<HttpAnswer> post_operation(const ProviderContext& ctx, const NmbrsCredentials& credentials,
                                             std::string_view operation, std::string_view body) {
    auto client = build_provider_http_client_with_timeout(kTimeoutSeconds);
    if (!client) return std::unexpected(client.error());
    ProviderHttpRequest request;
    request.method = "POST";
    // Every operation is posted to this one path; the header and the envelope tell them apart.
    request.url = payroll_detail::base_url(ctx.config, kDefaultBase) + "/CompanyService.asmx";
    // SOAP 1.1 over HTTP uses text/xml and a quoted SOAPAction. The stated charset matches the
    // encoding named in the envelope's XML declaration.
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
    // Skips the 8 characters of "charset=". From `text/xml; Charset="UTF-8"; x=1` the lower-cased
    // rest is `"utf-8"; x=1`; cutting at the semicolon and then dropping the quotes leaves
    // `utf-8`.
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
    // Windows-1252 is kept apart from Latin-1 because the two differ in the bytes 0x80 to 0x9F:
    // 0x80 is the euro sign in the first and a control character in the second.
    if (charset == "windows-1252" || charset == "cp1252") return windows_1252_to_utf8(body);
    if (!latin1) return to_valid_utf8(body);
    std::string out;
    out.reserve(body.size());
    // In Latin-1 the byte value is the code point. The cast matters where char is signed: "é" is
    // 0xE9, which would otherwise arrive as a negative number instead of 233.
    for (const char ch : body) append_utf8(out, static_cast<unsigned char>(ch));
    return out;
}

// An element's amount; an empty element is zero, a text that is no amount is none.
std::optional<Decimal> element_decimal(std::string_view text) {
    text = trim_ascii_space(text);
    // Covers text of nothing but white space too, since trimming comes first. Only a text that
    // holds something and fails to parse is reported as no amount.
    if (text.empty()) return Decimal{};
    auto parsed = Decimal::parse_exact(text);
    if (!parsed) return std::nullopt;
    return *parsed;
}

// Reads a plain whole number with at most one leading plus sign, and gives 0 for everything else
// instead of an error: "+12" is 12, while "-3", "12.0" and "" are 0.
std::uint32_t element_count(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still be too large: 4294967296 does not fit in 32 bits, from_chars reports
    // it as out of range, and the result is 0.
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
        // The field is built as a text field and then retagged, so it keeps its help key and
        // placeholder but counts as an e-mail field.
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
        // The operation needs no parameters, hence the empty body. The company id is not read
        // here; sync is the first to ask for it.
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
        const PayrollBookingConfig mapping = payroll_booking_config_or_defaults(ctx.config);
        const PayrollPeriod period = next_payroll_period(ctx.last_cursor);
        // Only the company id is escaped, as the other two values are digits. The month has no
        // leading zero: March 2025 gives "<Year>2025</Year><Month>3</Month>". The cast makes
        // to_string work on a plain unsigned number.
        const std::string body = "<CompanyId>" + xml_escape_text(*company_id) + "</CompanyId><Year>" +
                                 std::to_string(period.year) + "</Year><Month>" +
                                 std::to_string(static_cast<unsigned>(period.month)) + "</Month>";
        auto answer = post_operation(ctx, *credentials, "Journal_GetByYearMonth", body);
        if (!answer) return std::unexpected(answer.error());
        // There is no separate case for 404 here: a month without a journal is recognised from the
        // content of a successful answer, through has_journal.
        if (answer->status < 200 || answer->status > 299) {
            return std::unexpected(provider_status_error("Nmbrs Journal_GetByYearMonth", *answer, false));
        }
        // Decoding comes before parsing, so the XML reader sees UTF-8 whatever charset the header
        // names. The same decoded text is stored with the totals at the end.
        const std::string text = decode_body(answer->body, charset_of(answer->header("content-type")));
        auto journal = read_nmbrs_journal(text);
        if (!journal) return std::unexpected(journal.error());
        if (!journal->has_journal) return payroll_period_not_available(ctx);
        // The journal reader fills amounts and head count but knows nothing of the period, which
        // therefore comes from the request.
        PayrollMonthTotals totals = journal->totals;
        totals.year = period.year;
        totals.month = period.month;
        return store_payroll_month(ctx, id(), *company_id, totals, mapping, text);
    }
};

}  // namespace

ProviderPtr make_nmbrs_provider() { return std::make_shared<NmbrsProvider>(); }

// Declared in a header, as post_operation already calls it further up; for that reason it stands
// outside the unnamed namespace. User name and token are escaped here, while operation and body go
// in untouched and must already be valid XML.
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
    // The default namespace set on this element also covers the unprefixed elements in the body,
    // such as CompanyId and Year, so the caller writes them without one.
    out += "    <" + op + " xmlns=\"" + ns + "\">" + std::string(body) + "</" + op + ">\n";
    out += "  </soap:Body>\n";
    out += "</soap:Envelope>";
    return out;
}

namespace {

// The journal's figures by element name; the count is read apart from the amounts.
constexpr std::pair<std::string_view, Decimal PayrollMonthTotals::*> kNmbrsAmounts[] = {
    {"GrossWages", &PayrollMonthTotals::gross_wages},
    {"EmployerSocSec", &PayrollMonthTotals::employer_social_charges},
    {"EmployerPension", &PayrollMonthTotals::employer_pension},
    {"HolidayAllowance", &PayrollMonthTotals::holiday_pay_reservation},
    {"WageTax", &PayrollMonthTotals::wage_tax},
    {"PensionTotal", &PayrollMonthTotals::pension_total},
    {"NetWages", &PayrollMonthTotals::net_payable},
};
constexpr std::string_view kEmployeeCount = "EmployeeCount";
constexpr std::string_view kEmployeeId = "EmployeeId";

// Decides which element texts read_nmbrs_journal keeps. Its later lookup in kNmbrsAmounts relies
// on this: a name that got through and is not the count must be in the table.
bool is_figure(std::string_view name) {
    return name == kEmployeeCount ||
           std::ranges::any_of(kNmbrsAmounts, [&](const auto& amount) { return amount.first == name; });
}

// A `Journal` or `JournalEntry` element: the figures it holds itself, the employee it names.
struct JournalEntryRead {
    // Absent until an EmployeeId with text is read, which is how an unnamed entry is told from a
    // named one.
    std::optional<std::string> employee;
    // The texts stay unparsed until the whole answer has been read, so structural errors are found
    // before any amount is judged.
    std::vector<std::pair<std::string_view, std::string>> figures;
    // Set on the outer element when another Journal or JournalEntry opens inside it; such an
    // element may not hold figures of its own.
    bool holds_entries = false;
};

IntegrationError journal_fault(const std::string& text) { return IntegrationError::provider("Nmbrs journal: " + text); }

}  // namespace

// Works in two passes: the first walks the XML and collects entries with their raw figures, the
// second checks them against each other and adds them up. An answer without any entry is a success
// with has_journal false; an answer that can be read in two ways is refused. The entries keep
// element names as views, so the text behind a name has to outlive its event.
IntegrationResult<NmbrsJournalAnswer> read_nmbrs_journal(std::string_view xml) {
    XmlPullReader reader(xml);
    std::optional<std::string_view> current;
    std::vector<JournalEntryRead> entries;
    // Entries are remembered by index and not by pointer, because the entries vector may move its
    // elements when it grows.
    std::vector<std::pair<std::size_t, std::size_t>> open_entries;  // (entry, element depth)
    std::size_t depth = 0;
    std::optional<std::string_view> outside;  // a figure that stands in no entry
    std::optional<std::string> fault;         // the faultstring of a SOAP fault
    bool saw_fault = false;
    // A break inside the switch leaves only the switch, so the flag is what ends the loop.
    for (bool done = false; !done;) {
        auto ev = reader.next();
        if (!ev) return std::unexpected(IntegrationError::provider("parse XML: " + ev.error()));
        switch (ev->kind) {
            case XmlEventKind::End: done = true; break;
            case XmlEventKind::StartTag: {
                // A self-closing element holds nothing and marks no journal.
                if (ev->self_closing) break;
                std::string_view local = ev->name;
                // Prefixes are dropped, so "soap:Fault" is compared as "Fault" and the sender's
                // choice of prefix does not matter.
                if (auto colon = local.find(':'); colon != std::string_view::npos) local = local.substr(colon + 1);
                current = local;
                ++depth;
                if (local == "Fault") saw_fault = true;
                if (local == "Journal" || local == "JournalEntry") {
                    // Has to run before the new entry is pushed, while back() is still the
                    // enclosing one.
                    if (!open_entries.empty()) entries[open_entries.back().first].holds_entries = true;
                    // entries.size() is the index the next line's emplace_back will occupy, so
                    // these two lines cannot change places.
                    open_entries.emplace_back(entries.size(), depth);
                    entries.emplace_back();
                }
                break;
            }
            case XmlEventKind::EndTag:
                // Text after a closing tag belongs to no element of interest; clearing the name
                // keeps the white space between elements from being read as a figure.
                current.reset();
                // Compared before depth goes down. An entry opened at depth 5 stays open while a
                // figure at depth 6 closes, and is popped when its own end tag is met at depth 5.
                if (!open_entries.empty() && open_entries.back().second == depth) open_entries.pop_back();
                --depth;
                break;
            case XmlEventKind::Text: {
                // Every text is resolved, read or not: a broken reference anywhere refuses the answer.
                auto text = xml_unescape(ev->text);
                if (!text) return std::unexpected(IntegrationError::provider("XML unescape: " + text.error()));
                if (!current) break;
                if (saw_fault && *current == "faultstring") fault = *text;
                if (*current != kEmployeeId && !is_figure(*current)) break;
                if (open_entries.empty()) {
                    // Keeps the first such name for the message. It is judged only after the loop,
                    // once it is known whether the answer has a journal at all.
                    outside = outside.value_or(*current);
                    break;
                }
                // The innermost open entry owns the figure, so one inside a JournalEntry is not
                // credited to the Journal around it.
                JournalEntryRead& entry = entries[open_entries.back().first];
                if (*current != kEmployeeId) {
                    entry.figures.emplace_back(*current, std::move(*text));
                } else if (entry.employee && *entry.employee != *text) {
                    return std::unexpected(journal_fault("an entry names two employees"));
                } else {
                    entry.employee = std::move(*text);
                }
                break;
            }
        }
    }

    // Comes before the has_journal check: a fault without journal entries would otherwise pass for
    // a month that is not available yet.
    if (saw_fault) {
        return std::unexpected(
            IntegrationError::provider("Nmbrs Journal_GetByYearMonth answered a SOAP fault: " + fault.value_or("")));
    }
    NmbrsJournalAnswer answer;
    answer.has_journal = !entries.empty();
    if (!answer.has_journal) return answer;
    if (outside) return std::unexpected(journal_fault(std::string(*outside) + " stands outside a journal entry"));

    // Read whole or refuse: every entry of a component is added up, so each must be told
    // apart from the others by the employee it names.
    std::set<std::string> employees;
    // Employee and figure name seen so far. A second GrossWages for employee 17 is refused instead
    // of being added twice; entries without an employee share the empty key, so a figure may occur
    // just once among them.
    std::set<std::pair<std::string, std::string_view>> given;
    bool unnamed = false;
    bool any_amount = false;
    PayrollMonthTotals& totals = answer.totals;
    for (const auto& entry : entries) {
        // Done before entries without figures are skipped, so an employee who is named but has no
        // amounts still counts.
        if (entry.employee) employees.insert(*entry.employee);
        if (entry.figures.empty()) continue;
        // The outer figures might already be the sum of the inner ones, and adding both would
        // count the wages twice. An outer element without figures was skipped above.
        if (entry.holds_entries) return std::unexpected(journal_fault("a journal holds figures beside its entries"));
        unnamed = unnamed || !entry.employee;
        for (const auto& [name, text] : entry.figures) {
            if (!given.emplace(entry.employee.value_or(""), name).second) {
                return std::unexpected(journal_fault(
                    "two entries give " + std::string(name) +
                    (entry.employee ? " for employee " + *entry.employee : std::string(" without naming an employee"))));
            }
            if (name == kEmployeeCount) {
                // Assigned and not summed, so the last value read stands, until the number of
                // named employees replaces it below.
                totals.employee_count = element_count(text);
                continue;
            }
            any_amount = true;
            // The lookup always finds its pair, as the first pass kept only names from is_figure
            // and the count has just been dealt with. The reference writes straight into
            // answer.totals.
            Decimal& total = totals.*std::ranges::find_if(kNmbrsAmounts, [&](const auto& a) { return a.first == name; })->second;
            const auto value = element_decimal(text);
            if (!value) {
                return std::unexpected(journal_fault(std::string(name) + " is no amount: '" + std::string(text) + "'"));
            }
            // With 2500.00 for one employee and 3100.50 for another, the total becomes 5600.50. A
            // failed addition refuses the whole answer, so no partial sum is returned.
            auto sum = total.add(*value);
            if (!sum) return std::unexpected(journal_fault("the entries of " + std::string(name) + " do not add up"));
            total = *sum;
        }
    }
    // Can only be judged after the loop, because the first named employee may come after an
    // unnamed entry. An unnamed entry beside named ones could be a company total that already
    // includes them.
    if (unnamed && !employees.empty()) {
        return std::unexpected(journal_fault("an entry names no employee beside entries that do"));
    }
    // A journal that gives at most a head count would otherwise be returned as a month in which
    // every amount is zero.
    if (!any_amount) {
        std::string names;
        for (const auto& [name, member] : kNmbrsAmounts) names += (names.empty() ? "" : ", ") + std::string(name);
        return std::unexpected(journal_fault("the answer names none of the month's totals (" + names + ")"));
    }
    // Overrides any EmployeeCount that was read: three entries for employees 17, 18 and 19 give 3,
    // even if each of them states a count of 1.
    if (!employees.empty()) totals.employee_count = static_cast<std::uint32_t>(employees.size());
    return answer;
}

}  // namespace vorandel::api::integrations
