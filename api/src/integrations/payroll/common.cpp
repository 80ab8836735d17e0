// Employes, Loket and Nmbrs: what the three payroll services share.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "payroll_internal.hpp"
#include "vorandel/api/integrations/amounts.hpp"
#include "vorandel/api/integrations/events.hpp"
#include "vorandel/api/integrations/integrations.hpp"
#include "vorandel/api/integrations/ledger_lookup.hpp"
#include "vorandel/api/integrations/payroll.hpp"
#include "vorandel/api/integrations/provider_families.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api::integrations {

// An unknown id gives a null pointer. The same three ids stand in is_payroll_provider: one added
// only here would pass check_payroll_mapping_accounts without its accounts being looked up.
ProviderPtr make_payroll_provider(std::string_view id) {
    if (id == "employes") return make_employes_provider();
    if (id == "loket") return make_loket_provider();
    if (id == "nmbrs") return make_nmbrs_provider();
    return nullptr;
}

// ---- account mapping ----

PayrollBookingConfig default_payroll_booking_config() { return PayrollBookingConfig{}; }

// A missing key keeps its default. A known key with a value that is not text, null included,
// refuses the whole config, and so does an unknown mode. An empty account id is text and is taken
// as it stands.
std::optional<PayrollBookingConfig> read_payroll_booking_config(const nlohmann::ordered_json& config) {
    if (!config.is_object()) return std::nullopt;
    PayrollBookingConfig out;
    // Each entry pairs a config key with a pointer to the member it fills, so this loop and the
    // account check go through the same list.
    for (const auto& [key, account] : kPayrollAccountFields) {
        auto it = config.find(key);
        if (it == config.end()) continue;
        if (!it->is_string()) return std::nullopt;
        out.*account = it->get<std::string>();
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

// A config that cannot be read falls back as a whole: its readable keys are dropped too, so one
// bad value brings back the default for each account and for the mode.
PayrollBookingConfig payroll_booking_config_or_defaults(const nlohmann::ordered_json* config) {
    if (config == nullptr) return default_payroll_booking_config();
    return read_payroll_booking_config(*config).value_or(default_payroll_booking_config());
}

bool is_payroll_provider(std::string_view provider_id) {
    return provider_id == "employes" || provider_id == "loket" || provider_id == "nmbrs";
}

// Other providers pass unchecked. For a payroll provider the accounts that come from defaults are
// checked as well, so a config without a mapping still needs the default accounts in the company's
// chart.
Result<void> check_payroll_mapping_accounts(storage::Pool& pool, const std::string& company_id,
                                            std::string_view provider_id, const nlohmann::ordered_json& config) {
    if (!is_payroll_provider(provider_id)) return {};
    const PayrollBookingConfig mapping = payroll_booking_config_or_defaults(&config);
    std::string missing;
    for (const auto& [key, account] : kPayrollAccountFields) {
        if (company_has_account(pool, company_id, mapping.*account)) continue;
        // The failures are gathered before answering, joined behind the message key as
        // field=account pairs with "&" between them, so that one answer names them together.
        missing += (missing.empty() ? "" : "&") + std::string(key) + "=" + mapping.*account;
    }
    if (missing.empty()) return {};
    return fail(CoreError::validation("error.integrations.accounts_missing|" + missing));
}

// ---- the month ----

namespace {

// Empty text is refused as well, which covers a cursor with nothing on one side of its dash.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The sign is taken off by hand because from_chars does not accept a leading plus. The digit test
// after it refuses a second sign.
std::optional<std::int32_t> parse_cursor_year(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (!all_digits(s)) return std::nullopt;
    // The number is read in 64 bits, so the range test can be made after the sign is applied:
    // 2147483648 is too large on its own but fits once it is negated.
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    if (negative) value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

// The bound of 255 only makes the cast to one byte lossless. Whether the value is a month from 1
// to 12 is tested by month_after_cursor.
std::optional<std::uint8_t> parse_cursor_month(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (!all_digits(s)) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size() || value > 255) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

// The cursor must have exactly one dash: "2024-05" leads to month 6 of 2024 and "2024-12" to month
// 1 of 2025, while "2024-05-01" is refused.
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

// A usable cursor names the last month handled, and the month after it is the answer whatever
// today's date is. Without one, the month before today is taken: 15 March 2024 gives February
// 2024.
PayrollPeriod next_payroll_period(const std::optional<std::string>& cursor, std::chrono::year_month_day today) {
    if (cursor) {
        if (auto next = month_after_cursor(*cursor)) return *next;
    }
    const int year = static_cast<int>(today.year());
    const unsigned month = static_cast<unsigned>(today.month());
    // January has no earlier month in its own year, so 10 January 2024 gives December 2023.
    if (month == 1) return PayrollPeriod{year - 1, 12};
    return PayrollPeriod{year, static_cast<std::uint8_t>(month - 1)};
}

PayrollPeriod next_payroll_period(const std::optional<std::string>& cursor) {
    // The system clock is cut to whole days in UTC, so around midnight the day, and at a month's
    // end the month, can differ from local time.
    const auto today = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
    return next_payroll_period(cursor, today);
}

// The text must stay readable for month_after_cursor, since it is stored as the cursor of the next
// run: March 2024 is written as "2024-03".
std::string payroll_cursor_text(const PayrollPeriod& period) {
    return std::to_string(period.year) + "-" + payroll_detail::two_digits(period.month);
}

// The same administration and month give the same id, for example "A1-2024-03", so a month fetched
// again carries the id it had before.
std::string payroll_external_id(std::string_view administration_id, const PayrollPeriod& period) {
    return std::string(administration_id) + "-" + payroll_cursor_text(period);
}

// ---- the journal ----

void push_payroll_line(std::vector<SuggestedLine>& lines, const std::string& account_id, const Decimal& debit,
                       const Decimal& credit, std::string description) {
    // Amounts of zero leave no line in the journal. store_payroll_month relies on this when it
    // skips the account check for a zero total.
    if (debit.is_zero() && credit.is_zero()) return;
    SuggestedLine line;
    line.account_id = account_id;
    // A negative amount moves to the other side with its sign turned: a debit of -50 becomes a
    // credit of 50. Callers should fill one side and leave the other zero, because the moved
    // amount replaces what stood there.
    line.debit = debit.is_negative() ? Decimal{} : debit;
    line.credit = credit.is_negative() ? Decimal{} : credit;
    if (debit.is_negative()) line.credit = debit.negated();
    if (credit.is_negative()) line.debit = credit.negated();
    line.description = std::move(description);
    lines.push_back(std::move(line));
}

namespace {

// The month must be 1 to 12; other values end up in the default branch with 31 days.
unsigned last_day_of_month(std::int32_t year, unsigned month) {
    switch (month) {
        case 4:
        case 6:
        case 9:
        case 11: return 30;
        case 2: {
            // Century years are leap years only when 400 divides them: 2000 has 29 days in
            // February, 1900 has 28.
            const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
            return leap ? 29 : 28;
        }
        default: return 31;
    }
}

// The journal's lines in the order of the mapping's account fields: the line of field i
// books amount i on its usual side.
struct JournalLine {
    // The amount is a pointer to a member of the month's totals, so the journal can be written as
    // a table and built in a loop.
    Decimal PayrollMonthTotals::*amount;
    bool debit;
    const char* description;
};
// The pairing with kPayrollAccountFields is by position alone: reordering one list without the
// other books amounts on the wrong accounts and still compiles. Holiday pay and employer social
// charges stand on both sides and cancel out. The rest balances when gross wages plus employer
// pension equal wage tax, total pension and net pay, as in 3000 + 200 = 700 + 300 + 2200.
constexpr std::array<JournalLine, kPayrollAccountFields.size()> kJournalLines{{
    {&PayrollMonthTotals::gross_wages, true, "Brutoloon"},
    {&PayrollMonthTotals::employer_social_charges, true, "Sociale lasten werkgever"},
    {&PayrollMonthTotals::employer_pension, true, "Pensioenpremie werkgever"},
    {&PayrollMonthTotals::holiday_pay_reservation, true, "Reservering vakantiegeld"},
    {&PayrollMonthTotals::wage_tax, false, "Loonheffing"},
    {&PayrollMonthTotals::pension_total, false, "Pensioen te betalen"},
    {&PayrollMonthTotals::net_payable, false, "Netto loon te betalen"},
    {&PayrollMonthTotals::holiday_pay_reservation, false, "Vakantiegeld reservering"},
    {&PayrollMonthTotals::employer_social_charges, false, "Sociale lasten te betalen"},
}};

}  // namespace

SuggestedBooking build_payroll_journal_draft(const PayrollMonthTotals& t, const PayrollBookingConfig& m,
                                             std::string_view provider_id) {
    const unsigned month = t.month;
    SuggestedBooking draft;
    char year[16];
    // The year is padded to four digits to keep the date in its usual form. The draft is dated on
    // the month's last day, so February 2024 gives 2024-02-29.
    std::snprintf(year, sizeof year, "%04d", static_cast<int>(t.year));
    draft.date = std::string(year) + "-" + payroll_detail::two_digits(month) + "-" +
                 payroll_detail::two_digits(last_day_of_month(t.year, month));
    draft.description = "Loonjournaal " + std::string(provider_id) + " " + payroll_detail::two_digits(month) + "/" +
                        year + " (" + std::to_string(t.employee_count) + " werknemers)";
    const Decimal zero;
    for (std::size_t i = 0; i < kJournalLines.size(); ++i) {
        const auto& line = kJournalLines[i];
        const Decimal& amount = t.*line.amount;
        // The amount goes to the usual side of its line with zero on the other, which is what
        // push_payroll_line needs to turn a negative total around.
        push_payroll_line(draft.lines, m.*kPayrollAccountFields[i].account, line.debit ? amount : zero,
                          line.debit ? zero : amount, line.description);
    }
    return draft;
}

// The month becomes one event that awaits review, with the raw answer as payload and the journal
// as its draft. Year and month must be set in the totals, because the external id, the cursor and
// the booking date come from them.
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
    row.provider_account = std::string(administration_id);
    row.event_type = "payroll.monthly";
    row.payload_json = std::move(payload);
    row.match_status = "pending_review";
    // The pool is tested before the first lookup, because both the account check and the insert
    // dereference it.
    if (!ctx.pool) return std::unexpected(IntegrationError::storage("no database pool"));
    SuggestedBooking draft = build_payroll_journal_draft(totals, mapping, provider_id);
    // An account removed from the chart after the mapping was saved holds the draft,
    // naming the mapping field and the account.
    for (std::size_t i = 0; i < kJournalLines.size(); ++i) {
        const auto& [key, account] = kPayrollAccountFields[i];
        const std::string& id = mapping.*account;
        // A zero total has no line in the draft, so its account may be missing without harm. A
        // missing account does not stop the storing; it adds an issue such as
        // "|field=key&account_id=id" behind the issue key.
        if ((totals.*kJournalLines[i].amount).is_zero() || company_has_account(*ctx.pool, ctx.company_id, id)) continue;
        draft.issues.push_back(std::string(kPayrollAccountMissingIssue) + "|field=" + key + "&account_id=" + id);
    }
    row.suggested_lines_json = serialize_suggested_booking(draft);
    auto inserted = insert_integration_event(*ctx.pool, row);
    if (!inserted) return std::unexpected(inserted.error());
    SyncOutcome outcome;
    // False from the insert means no new event was stored, and the month is then counted as
    // skipped. That is not an error.
    outcome.events_processed = *inserted ? 1 : 0;
    outcome.events_skipped = *inserted ? 0 : 1;
    // The cursor moves to this month even when the event was skipped; otherwise the next run would
    // ask for the same month again.
    outcome.new_cursor = payroll_cursor_text(period);
    return outcome;
}

// The cursor is handed back unchanged, so a later run starts from the same place and the month is
// not passed over.
SyncOutcome payroll_period_not_available(const ProviderContext& ctx) {
    SyncOutcome outcome;
    outcome.new_cursor = ctx.last_cursor;
    outcome.note = "integrations.payroll.period_not_available";
    return outcome;
}

// ---- reading the JSON services' figures ----

std::optional<Decimal> json_decimal_field(const nlohmann::ordered_json& document, std::string_view key) {
    // Absent, null and blank values count as zero, while a value that is there but is no amount
    // gives an empty result. read_json_month_totals depends on that difference to refuse a month.
    if (!document.is_object()) return Decimal{};
    auto it = document.find(std::string(key));
    if (it == document.end() || it->is_null()) return Decimal{};
    if (it->is_string()) {
        const std::string_view text = trim_ascii_space(it->get_ref<const std::string&>());
        if (text.empty()) return Decimal{};
        auto parsed = Decimal::parse_exact(text);
        if (!parsed) return std::nullopt;
        return *parsed;
    }
    if (!it->is_number()) return std::nullopt;
    return decimal_from_json_number(*it);
}

std::uint32_t json_count_field(const nlohmann::ordered_json& document, std::string_view key) {
    if (!document.is_object()) return 0;
    auto it = document.find(std::string(key));
    // A number written with a fraction, such as 3.0, is not an integer to the JSON library and
    // gives zero, as does a count in quotes.
    if (it == document.end() || !it->is_number_integer()) return 0;
    // Unsigned values are read as unsigned first, so a number above the signed range is not turned
    // into a negative one. A count that does not fit 32 bits gives zero.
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
    // Two digits are the minimum width: 3 becomes "03", while 123 keeps its three digits.
    std::snprintf(buf, sizeof buf, "%02u", value);
    return buf;
}

// A null pointer, a missing key and an empty text give the same answer, so callers have a single
// case to handle.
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
        // An empty override is treated as absent, and the default address is used.
        if (auto v = non_empty_text(config, "mock_base_url")) return *v;
    }
    return std::string(default_base);
}

// The id is required and must not be empty. A value of the wrong type under either key makes the
// config unusable, even if the id itself is fine; null counts as absent there.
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
    // Loket explains five of the nine fields.
    static constexpr std::string_view kLoketHelp[] = {"bruto_loon", "sociale_lasten_kosten", "pensioen_kosten",
                                                      "loonheffing", "netto_te_betalen"};
    std::vector<FieldSpec> out;
    for (const auto& field : kPayrollAccountFields) {
        std::string_view name = field.id;
        // The suffix is cut off by length and not compared, so each field id has to end in
        // "_account_id": "bruto_loon_account_id" becomes "bruto_loon", the form used in the label
        // keys and in the help list.
        name.remove_suffix(std::string_view("_account_id").size());
        FieldSpec f = new_account_field_spec(field.id, "integrations.payroll.field." + std::string(name));
        if (loket_help_keys && std::ranges::find(kLoketHelp, name) != std::end(kLoketHelp)) {
            f = field_spec_with_help_key(std::move(f), "integrations.payroll.help." + std::string(name));
        }
        out.push_back(std::move(f));
    }
    return out;
}

namespace {

// Finds a key that the top-level object holds twice; stops there.
class TopLevelKeys : public nlohmann::json_sax<nlohmann::ordered_json> {
public:
    // It stays empty when no name is repeated, and that is how parse_json_answer reads the result.
    std::optional<std::string> twice;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    // Objects and arrays both count as a level, so depth 1 means directly inside the outer object.
    // The comma expression returns true, which tells the parser to go on.
    bool start_object(std::size_t) override { return ++depth_, true; }
    bool end_object() override { return --depth_, true; }
    bool start_array(std::size_t) override { return ++depth_, true; }
    bool end_array() override { return --depth_, true; }
    bool key(string_t& key) override {
        // Names deeper down may repeat, since separate objects in a list share their keys. At the
        // top level the insert fails on a second sighting, and returning false stops the parse.
        if (depth_ != 1 || seen_.insert(key).second) return true;
        twice = key;
        return false;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    int depth_ = 0;
    std::set<std::string> seen_;
};

}  // namespace

// The parsed document has one value per name, so a figure sent twice with different amounts would
// go unnoticed. The body is therefore read a second time, just for its top-level names. An error
// or an answer that is not an object goes back as it came.
IntegrationResult<nlohmann::ordered_json> parse_json_answer(std::string_view body) {
    auto document = parse_provider_json(body);
    if (!document || !document->is_object()) return document;
    TopLevelKeys keys;
    nlohmann::ordered_json::sax_parse(body, &keys);
    if (keys.twice) {
        return std::unexpected(IntegrationError::provider("parse JSON: the answer names \"" + *keys.twice + "\" twice"));
    }
    return document;
}

IntegrationResult<PayrollMonthTotals> read_json_month_totals(const nlohmann::ordered_json& document,
                                                             const JsonTotalsKeys& keys, std::string_view service) {
    PayrollMonthTotals totals;
    // A key counts as named even if its value is null. One named total is enough to accept the
    // answer, and the others then read as zero.
    bool named = false;
    std::string names;
    for (const auto& [key, amount] : keys.amounts) {
        // A figure that is no amount refuses the month: read as zero it would leave that
        // part of the wages out of the books.
        auto value = json_decimal_field(document, key);
        if (!value) {
            // The lookup in the message can be dereferenced: json_decimal_field gives an empty
            // result only when the document is an object that holds the key.
            return std::unexpected(IntegrationError::provider(std::string(service) + " answer's " + std::string(key) +
                                                              " is no amount: " +
                                                              compact_json(*document.find(std::string(key)))));
        }
        totals.*amount = *value;
        named = named || (document.is_object() && document.contains(key));
        names += (names.empty() ? "" : ", ") + std::string(key);
    }
    // An answer without a single known key would otherwise pass as a month in which every total is
    // zero.
    if (!named) {
        return std::unexpected(
            IntegrationError::provider(std::string(service) + " answer names none of the month's totals (" + names + ")"));
    }
    // An unreadable count gives zero and does not refuse the month, unlike the amounts. Year and
    // month are not filled in here, so they have to be set before the totals are stored.
    totals.employee_count = json_count_field(document, keys.employee_count);
    return totals;
}

std::string compact_json(const nlohmann::ordered_json& value) {
    try {
        // Bytes that are not valid UTF-8 are replaced, where the default setting would throw. This
        // text goes into error messages, so a bad byte must not hide the error being reported.
        return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "{}";
    }
}

}  // namespace payroll_detail

}  // namespace vorandel::api::integrations
