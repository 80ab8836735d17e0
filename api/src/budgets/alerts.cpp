// The budget alert: the accounts over their budget threshold, as one Dutch plain-text mail.

#include <array>

#include "vorandel/api/budgets/budgets.hpp"
#include "vorandel/api/mail.hpp"
#include "vorandel/storage/settings.hpp"

namespace vorandel::api::budgets {
namespace {

// Builds and sends the monthly budget alert. The threshold comes from the company's settings,
// collect_budget_overruns supplies the accounts that reach it, and these become a subject and an
// aligned plain-text table. Nothing is mailed when no account qualifies. Column alignment rests on
// the small padding helpers, and descriptions are measured in characters instead of bytes.
constexpr std::array<std::string_view, 12> kMonthNames = {"januari", "februari", "maart",     "april",
                                                          "mei",     "juni",     "juli",      "augustus",
                                                          "september", "oktober", "november", "december"};

// Months count from 1, so 3 reads index 2, "maart"; anything outside 1 to 12 gives "?" instead of
// reading past the array.
std::string_view month_name(std::uint8_t month) {
    if (month < 1 || month > 12) return "?";
    return kMonthNames[month - 1];
}

// The first `count` characters of a UTF-8 text (continuation bytes travel with their lead byte).
std::pair<std::string, std::size_t> first_characters(std::string_view text, std::size_t count) {
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < text.size() && chars < count) {
        // One byte is always taken before continuation bytes are skipped, so the loop advances
        // even on malformed text. "café" is 5 bytes but counts as 4 characters.
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0U) == 0x80U) ++i;
        ++chars;
    }
    return {std::string(text.substr(0, i)), chars};
}

// Width is in bytes and longer text is never cut, so an account id over 8 bytes shifts the rest of
// its row.
std::string pad_right(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

std::string pad_left(std::string text, std::size_t width) {
    if (text.size() < width) text.insert(0, width - text.size(), ' ');
    return text;
}

std::string two_decimals(const Decimal& value) {
    // When the value cannot be brought to two decimals it is shown unrounded, so the row still
    // carries an amount.
    auto fixed = value.rescale(2);
    return fixed ? fixed->to_string() : value.to_string();
}

}  // namespace

Decimal alert_threshold(storage::Pool& pool, const std::string& company) {
    const std::string text = storage::load_setting_or_default(pool, company, "budget_alert_threshold_pct", "100");
    auto parsed = Decimal::parse(text);
    return parsed ? *parsed : Decimal::from_int(100);
}

std::pair<std::string, std::string> build_budget_alert_text(std::int32_t year, std::uint8_t month,
                                                            const std::vector<BudgetOverrun>& overruns) {
    const std::string when = std::string(month_name(month)) + " " + std::to_string(year);
    std::string subject = "Vorandel - Budget-overschrijding t/m " + when;
    std::string body = "Beste,\n\nHieronder staan de rekeningen die YTD t/m " + when +
                       " over de ingestelde budget-drempel zijn:\n\n";
    for (const auto& o : overruns) {
        auto [description, chars] = first_characters(o.description, 40);
        // The padding uses the character count, since pad_right would count the bytes of accented
        // letters and add too few spaces.
        if (chars < 40) description.append(40 - chars, ' ');
        body += "  " + pad_right(o.account_id, 8) + "  " + description + "  " + o.pct_used.to_string() +
                "% gebruikt  (begroot € " + pad_left(two_decimals(o.budget), 10) + ", werkelijk € " +
                pad_left(two_decimals(o.actual), 10) + ")\n";
    }
    body += "\n\nBekijk de volledige variantie-tabel op /budget.html in je Vorandel-installatie.\n";
    return {std::move(subject), std::move(body)};
}

Result<AlertOutcome> send_budget_alert_mail(storage::Pool& pool, const std::string& company, std::int32_t year,
                                            std::uint8_t month, const std::optional<std::string>& to) {
    auto overruns = collect_budget_overruns(pool, company, year, month, alert_threshold(pool, company));
    if (!overruns) return std::unexpected(overruns.error());
    AlertOutcome outcome;
    outcome.overruns = std::move(*overruns);
    // Returning before the recipient is looked up means a company without overruns gets no error
    // for a missing address.
    if (outcome.overruns.empty()) return outcome;

    // An empty address in the request counts as none and falls back to the setting.
    std::string recipient = to && !to->empty() ? *to : storage::load_setting_or_default(pool, company,
                                                                                         "notification_email", "");
    if (recipient.empty()) return fail(CoreError::validation("error.notification_email_missing"));
    const auto [subject, body] = build_budget_alert_text(year, month, outcome.overruns);
    // send_email parses the address strictly and refuses line breaks in it and in the subject.
    if (auto sent = send_email(pool, recipient, subject, body); !sent) {
        return fail(CoreError::storage("email failed: " + sent.error()));
    }
    // Filled in only after the mail was sent, so a recipient in the outcome tells the caller that
    // a mail went out.
    outcome.recipient = std::move(recipient);
    return outcome;
}

}  // namespace vorandel::api::budgets
