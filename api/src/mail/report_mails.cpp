// The monthly profit-and-loss mail and the weekly summary mail.

#include "vorandel/api/report_mails.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>

#include <spdlog/spdlog.h>

#include "vorandel/api/mail.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/real_companies.hpp"
#include "vorandel/storage/settings.hpp"

namespace vorandel::api::report_mails {
namespace {

constexpr const char* kMonthNames[] = {"januari", "februari", "maart",     "april",   "mei",      "juni",
                                       "juli",    "augustus", "september", "oktober", "november", "december"};

// Months count from 1, so 3 gives "maart"; a number outside 1 to 12 gives "?" instead of reading
// past the table.
std::string month_name(unsigned month) { return month >= 1 && month <= 12 ? kMonthNames[month - 1] : "?"; }

// Characters, not bytes, decide the width of a column.
std::size_t char_count(const std::string& s) {
    std::size_t n = 0;
    // In UTF-8, bytes of the form 10xxxxxx continue a character and are not counted: "€" takes
    // three bytes but adds 1.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}
// Puts the text at the left and fills up with blanks. A text wider than the column is returned
// whole, so it pushes the rest of the line along rather than losing characters.
std::string left(const std::string& s, std::size_t width) {
    const auto n = char_count(s);
    return n >= width ? s : s + std::string(width - n, ' ');
}
// The same with the blanks in front, which lines amounts up on their last digit.
std::string right(const std::string& s, std::size_t width) {
    const auto n = char_count(s);
    return n >= width ? s : std::string(width - n, ' ') + s;
}

// Stored amounts: surrounding blanks dropped; an empty or unreadable text counts as 0.
Decimal read_amount(const SQLite::Column& c) {
    if (c.isNull()) return Decimal{};
    const std::string text(trim_unicode_space(c.getString()));
    auto d = Decimal::parse(text);
    return d ? *d : Decimal{};
}

// A name from the settings goes into the Subject header: line breaks are dropped so it
// can never start a header of its own.
std::string header_safe(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c != '\r' && c != '\n') out += c;
    }
    return out;
}

std::string two(unsigned v) { return (v < 10 ? "0" : "") + std::to_string(v); }
std::string dd_mm(const Date& d) { return two(static_cast<unsigned>(d.day())) + "-" + two(static_cast<unsigned>(d.month())); }
std::string dd_mm_yyyy(const Date& d) { return dd_mm(d) + "-" + std::to_string(static_cast<int>(d.year())); }

}  // namespace

// Writes an amount the Dutch way, with points between thousands and a comma before the cents.
// Further decimals are cut off, not rounded: -1234567.899 is cut to -1234567.89 and comes out as
// "-1.234.567,89".
std::string format_amount_nl(const Decimal& amount) {
    auto cut = amount.round_dp(2, RoundingMode::TowardZero);
    // Rescaling adds the missing zeros, so 5 is written with two decimals. Should it fail, the cut
    // amount's own text is used, and a text without a point gets "00" below.
    auto scaled = cut.rescale(2);
    std::string text = scaled ? scaled->to_string() : cut.to_string();
    const auto dot = text.find('.');
    std::string integer = dot == std::string::npos ? text : text.substr(0, dot);
    const std::string decimals = dot == std::string::npos ? "00" : text.substr(dot + 1);
    bool negative = false;
    // The sign has to go before the grouping, which counts characters: left in place, "-123456"
    // would come out as "-.123.456".
    if (!integer.empty() && integer[0] == '-') {
        negative = true;
        integer.erase(0, 1);
    }
    std::string grouped;
    for (std::size_t i = 0; i < integer.size(); ++i) {
        // A point goes in wherever the digits still to come are a multiple of three. In "1234567"
        // that is at i = 1, with 6 left, and at i = 4, with 3 left, giving "1.234.567".
        if (i > 0 && (integer.size() - i) % 3 == 0) grouped += '.';
        grouped += integer[i];
    }
    return (negative ? "-" : "") + grouped + "," + decimals;
}

// Keeps a description within 40 characters: one of 40 passes unchanged, while one of 41 becomes
// its first 39 plus the ellipsis.
std::string truncate_description(const std::string& text) {
    if (char_count(text) <= 40) return text;
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool start = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        // Only the first byte of a character raises the count, so the loop stops right where the
        // 40th character begins and never cuts through a multi-byte one.
        if (start && ++chars > 39) break;
        out += text[i];
    }
    return out + "…";
}

// Builds subject and body from finished figures, without reading the database. The company name
// passes through header_safe because it ends up in the subject.
std::pair<std::string, std::string> compose_monthly_pl_mail(const std::string& company_name,
                                                            const MonthlyPlData& data) {
    const std::string period = month_name(data.month) + " " + std::to_string(data.year);
    std::string subject = "Winst & Verlies " + period + " — " + header_safe(company_name);
    auto line = [](const PlMailLine& l) {
        return "  " + left(l.account_id, 8) + "  " + left(truncate_description(l.description), 40) + "  € " +
               right(format_amount_nl(l.amount), 12) + "\n";
    };
    std::string body = "Beste,\n\nHierbij de Winst & Verliesrekening voor " + period + ".\n\n";
    body += "OPBRENGSTEN\n-----------\n";
    for (const auto& l : data.revenue_lines) body += line(l);
    // The label is padded to 50 because that spans the account column, its gap and the
    // description: 8 + 2 + 40. The totals thus stand under the amounts of the lines.
    body += "  " + left("Totaal opbrengsten", 50) + "  € " + right(format_amount_nl(data.total_revenue), 12) + "\n";
    body += "\nKOSTEN\n------\n";
    for (const auto& l : data.cost_lines) body += line(l);
    body += "  " + left("Totaal kosten", 50) + "  € " + right(format_amount_nl(data.total_costs), 12) + "\n";
    body += "\nRESULTAAT " + left(data.result.is_negative() ? "(verlies)" : "(winst)", 40) + "  € " +
            right(format_amount_nl(data.result), 12) + "\n";
    body += "\n\nAutomatisch verzonden door Vorandel.\n";
    return {std::move(subject), std::move(body)};
}

// Sends the profit-and-loss mail of one period and returns the address used. A non-empty `to` goes
// before the accountant_email setting. The lines are added up per account, netted into revenue and
// costs, composed and sent. No record of the send is kept in this function, so calling it again
// composes and sends the mail again.
MailOutcome send_monthly_pl_mail(storage::Pool& pool, const std::string& company, std::int32_t year,
                                 std::uint8_t month, const std::optional<std::string>& to) {
    std::string recipient = to && !to->empty() ? *to : storage::load_setting_or_default(pool, company, "accountant_email", "");
    if (recipient.empty()) return std::unexpected(std::string("accountant_email is not configured"));
    const std::string company_name = storage::load_setting_or_default(pool, company, "company_name", company);
    if (month < 1 || month > 12) {
        return std::unexpected(CoreError::validation("error.invalid_month|month=" + std::to_string(month)).to_string());
    }
    struct Acc {
        std::string description;
        Decimal debit;
        Decimal credit;
    };
    // Debit and credit are gathered apart and netted after the query, when the sign can decide on
    // which side of the report an account belongs.
    std::map<std::string, Acc> accounts;  // byte order of the ids
    auto read = storage::with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        try {
            // Selects by the booking's fiscal year and period, not by its date. The LEFT JOIN with
            // the NULL test keeps bookings whose journal is not found, while those of an opening
            // journal stay out. The base amount is used where there is one, otherwise the line's
            // own amount.
            SQLite::Statement q(
                db,
                "SELECT la.id as account_id, la.description, tl.debit_credit, COALESCE(tl.base_amount, tl.amount) AS "
                "amount FROM transaction_lines tl JOIN transactions t ON t.company_id = tl.company_id AND t.id = "
                "tl.transaction_id JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "
                "LEFT JOIN journals j ON j.company_id = tl.company_id AND j.id = t.journal_id WHERE tl.company_id = ?1 "
                "AND t.fiscal_year = ?2 AND t.period_number = ?3 AND la.account_type = 'ProfitLoss' AND "
                "(j.journal_type IS NULL OR j.journal_type <> 'Opening')");
            q.bind(1, company);
            q.bind(2, year);
            q.bind(3, static_cast<int>(month));
            while (q.executeStep()) {
                const std::string id = q.getColumn(0).getString();
                auto [it, fresh] = accounts.try_emplace(id);
                // The description is taken from the first row of an account; later rows add only
                // amounts.
                if (fresh) it->second.description = q.getColumn(1).getString();
                const std::string side = q.getColumn(2).getString();
                const Decimal amount = read_amount(q.getColumn(3));
                Decimal* target = side == "Debit" ? &it->second.debit : side == "Credit" ? &it->second.credit : nullptr;
                // A side other than Debit or Credit adds nothing. If an account has no other
                // lines, its net is zero and it drops out of the mail below.
                if (target == nullptr) continue;
                auto sum = target->add(amount);
                if (!sum) return fail(CoreError::storage("amount out of range on account " + id));
                *target = *sum;
            }
        } catch (const std::exception& e) {
            return fail(CoreError::storage(e.what()));
        }
        return {};
    });
    if (!read) return std::unexpected(read.error().to_string());

    MonthlyPlData data;
    data.company_id = company;
    data.year = year;
    data.month = month;
    for (const auto& [id, acc] : accounts) {
        // The sign of the net picks the section, not the kind of account: credit 100 against debit
        // 250 gives -150, listed as a cost of 150. Accounts that net to zero are not listed.
        auto net = acc.credit.sub(acc.debit);
        if (!net) return std::unexpected(std::string("amount out of range on account ") + id);
        if (net->is_zero()) continue;
        if (net->is_positive()) {
            data.revenue_lines.push_back({id, acc.description, *net});
            auto t = data.total_revenue.add(*net);
            if (!t) return std::unexpected(std::string("revenue total out of range"));
            data.total_revenue = *t;
        } else {
            data.cost_lines.push_back({id, acc.description, net->abs()});
            auto t = data.total_costs.add(net->abs());
            if (!t) return std::unexpected(std::string("cost total out of range"));
            data.total_costs = *t;
        }
    }
    auto result = data.total_revenue.sub(data.total_costs);
    if (!result) return std::unexpected(std::string("result out of range"));
    // Negative for a loss; compose_monthly_pl_mail picks the word "verlies" or "winst" from this
    // sign.
    data.result = *result;
    auto [subject, body] = compose_monthly_pl_mail(company_name, data);
    if (auto sent = send_email(pool, recipient, subject, body); !sent) return std::unexpected(sent.error());
    return recipient;
}

// Gives Monday to Sunday of the week before the one `day` lies in. For Wednesday the 15th, weekday
// is 2, so the start is 9 days back on Monday the 6th and the end is Sunday the 12th. From a
// Sunday it goes back 13 days, as that day still closes its own week.
std::pair<Date, Date> previous_week_range(const Date& day) {
    const std::chrono::sys_days d{day};
    const unsigned weekday = std::chrono::weekday{d}.iso_encoding() - 1;  // Monday 0 .. Sunday 6
    const std::chrono::sys_days start = d - std::chrono::days{weekday + 7};
    return {Date{start}, Date{start + std::chrono::days{6}}};
}

// Labels are padded by hand so that the colons stand in one column; a changed label needs its
// blanks adjusted, in both versions of the result line.
std::pair<std::string, std::string> compose_weekly_summary_mail(const std::string& company_name,
                                                                const WeeklySummaryData& data) {
    std::string subject =
        "Weekoverzicht " + dd_mm(data.week_start) + " t/m " + dd_mm_yyyy(data.week_end) + " — " + header_safe(company_name);
    std::string body = "Beste,\n\nKort weekoverzicht voor " + company_name + " (" + dd_mm_yyyy(data.week_start) +
                       " t/m " + dd_mm_yyyy(data.week_end) + "):\n\n";
    body += "BOEKINGEN\n---------\n";
    body += "  Aantal boekingen        : " + std::to_string(data.booking_count) + "\n";
    body += "  Totaal debet            : € " + format_amount_nl(data.debit_total) + "\n\n";
    body += "MAILBOX (BONNEN)\n----------------\n";
    body += "  Ontvangen deze week     : " + std::to_string(data.received_count) + "\n";
    body += "  Wachtend op verwerking  : " + std::to_string(data.pending_count) + "\n\n";
    body += "WINST & VERLIES (week)\n----------------------\n";
    body += "  Opbrengsten             : € " + format_amount_nl(data.revenue) + "\n";
    body += "  Kosten                  : € " + format_amount_nl(data.costs) + "\n";
    body += std::string("  ") + (data.result.is_negative() ? "Resultaat (verlies)     :" : "Resultaat (winst)       :") +
            " € " + format_amount_nl(data.result) + "\n";
    body += "\nAutomatisch verzonden door Vorandel.\n";
    return {std::move(subject), std::move(body)};
}

// Composes and sends the summary of the week before `today`, then stamps the send. `today` selects
// the week; `now` goes only into the stamp. The recipient is a non-empty `to`, else
// weekly_summary_recipient, else accountant_email, and that address is returned on success.
MailOutcome send_weekly_summary_mail(storage::Pool& pool, const std::string& company, const Date& today,
                                     const std::optional<std::string>& to, SysTime now) {
    std::string recipient;
    if (to && !to->empty()) {
        recipient = *to;
    } else {
        recipient = storage::load_setting_or_default(pool, company, "weekly_summary_recipient", "");
        if (recipient.empty()) recipient = storage::load_setting_or_default(pool, company, "accountant_email", "");
    }
    if (recipient.empty()) return std::unexpected(std::string("error.weekly_summary.no_recipient"));
    const std::string company_name = storage::load_setting_or_default(pool, company, "company_name", company);

    WeeklySummaryData data;
    data.company_id = company;
    std::tie(data.week_start, data.week_end) = previous_week_range(today);
    const std::string from = format_date(data.week_start);
    const std::string to_date = format_date(data.week_end);

    // Every figure of the mail must be read: a failing query fails the send rather than
    // mailing a 0 that is not true.
    auto gathered = storage::with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        try {
            // The queries below share one numbering: ?1 the company, ?2 the first day and ?3 the
            // last day, both included. A new query has to use all three to be bound with this
            // helper.
            auto bind3 = [&](SQLite::Statement& q) {
                q.bind(1, company);
                q.bind(2, from);
                q.bind(3, to_date);
            };
            SQLite::Statement count(db,
                                    "SELECT COUNT(DISTINCT t.id) FROM transactions t LEFT JOIN journals j ON "
                                    "j.company_id = t.company_id AND j.id = t.journal_id WHERE t.company_id = ?1 AND "
                                    "t.date >= ?2 AND t.date <= ?3 AND (j.journal_type IS NULL OR j.journal_type <> "
                                    "'Opening')");
            bind3(count);
            if (count.executeStep()) data.booking_count = count.getColumn(0).getInt64();

            // Added up row by row as Decimal, because SUM in SQLite would turn amounts with
            // decimals into floating point.
            SQLite::Statement debits(
                db,
                "SELECT COALESCE(tl.base_amount, tl.amount) FROM transactions t JOIN transaction_lines tl ON "
                "tl.company_id = t.company_id AND tl.transaction_id = t.id LEFT JOIN journals j ON j.company_id = "
                "t.company_id AND j.id = t.journal_id WHERE t.company_id = ?1 AND t.date >= ?2 AND t.date <= ?3 AND "
                "tl.debit_credit = 'Debit' AND (j.journal_type IS NULL OR j.journal_type <> 'Opening')");
            bind3(debits);
            while (debits.executeStep()) {
                auto sum = data.debit_total.add(read_amount(debits.getColumn(0)));
                if (!sum) return fail(CoreError::storage("debit total out of range"));
                data.debit_total = *sum;
            }

            // The time appended to ?3 takes in messages from the last day, which as text sort
            // after the bare date. The pending count has no date limits: it covers the company's
            // whole backlog, not just this week's messages.
            SQLite::Statement mailbox(
                db,
                "SELECT (SELECT COUNT(*) FROM mailbox_messages WHERE company_id = ?1 AND received_at >= ?2 AND "
                "received_at <= ?3 || 'T23:59:59') AS received, (SELECT COUNT(*) FROM mailbox_messages WHERE "
                "company_id = ?1 AND status = 'pending') AS pending");
            bind3(mailbox);
            if (mailbox.executeStep()) {
                if (mailbox.getColumn(0).getType() == SQLITE_INTEGER) data.received_count = mailbox.getColumn(0).getInt64();
                if (mailbox.getColumn(1).getType() == SQLITE_INTEGER) data.pending_count = mailbox.getColumn(1).getInt64();
            }

            // Selects by date, where the monthly mail selects by period. Sides are not netted per
            // account: credit 100 and debit 30 on one account show as revenue 100 and costs 30,
            // where the monthly mail would list 70 as revenue. The result is 70 in both.
            SQLite::Statement pl(
                db,
                "SELECT tl.debit_credit, COALESCE(tl.base_amount, tl.amount) FROM transaction_lines tl JOIN "
                "transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id JOIN ledger_accounts la "
                "ON la.company_id = tl.company_id AND la.id = tl.account_id LEFT JOIN journals j ON j.company_id = "
                "tl.company_id AND j.id = t.journal_id WHERE tl.company_id = ?1 AND t.date >= ?2 AND t.date <= ?3 AND "
                "la.account_type = 'ProfitLoss' AND (j.journal_type IS NULL OR j.journal_type <> 'Opening')");
            bind3(pl);
            while (pl.executeStep()) {
                const std::string side = pl.getColumn(0).getString();
                Decimal* target = side == "Debit" ? &data.costs : side == "Credit" ? &data.revenue : nullptr;
                if (target == nullptr) continue;
                auto sum = target->add(read_amount(pl.getColumn(1)));
                if (!sum) return fail(CoreError::storage("week total out of range"));
                *target = *sum;
            }
        } catch (const std::exception& e) {
            return fail(CoreError::storage(e.what()));
        }
        return {};
    });
    // Leaves before anything is mailed or stamped, so a failed read can be tried again on a later
    // pass.
    if (!gathered) return std::unexpected(gathered.error().to_string());
    auto result = data.revenue.sub(data.costs);
    if (!result) return std::unexpected(std::string("week result out of range"));
    data.result = *result;

    auto [subject, body] = compose_weekly_summary_mail(company_name, data);
    // The stamp below is reached only after a successful send; a failed one leaves the old stamp,
    // and the next pass that day tries again.
    if (auto sent = send_email(pool, recipient, subject, body); !sent) return std::unexpected(sent.error());

    // The loop reads this stamp to avoid a second send; failing to write it does not undo the mail.
    (void)storage::run_on_connection(pool, [&](SQLite::Database& db) -> Result<void> {
        try {
            // One row per company and key: the first send inserts it, later sends replace only the
            // value.
            SQLite::Statement q(db,
                                "INSERT INTO settings (company_id, key, value, description) VALUES (?1, "
                                "'weekly_summary_last_sent_at', ?2, 'Last weekly summary send (ISO timestamp)') ON "
                                "CONFLICT(company_id, key) DO UPDATE SET value = excluded.value");
            q.bind(1, company);
            // run_weekly_summary_pass reads this text back with parse_rfc3339, so the two formats
            // must stay in step.
            q.bind(2, format_rfc3339(now));
            q.exec();
        } catch (const std::exception&) {
        }
        return {};
    });
    return recipient;
}

Date local_today() { return local_date_of(std::chrono::system_clock::now()); }

// The calendar date of an instant in the process's time zone. localtime_r fills a buffer of the
// caller, where localtime would share one between threads. tm_year counts from 1900 and tm_mon
// from 0, hence the two corrections.
Date local_date_of(SysTime t) {
    const std::time_t now = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&now, &local);
    return Date{std::chrono::year{local.tm_year + 1900}, std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

namespace {

// "YYYY-MM-DDTHH:MM:SS[.f...](Z|+HH:MM|-HH:MM)"; none when the text is not of that form.
std::optional<SysTime> parse_rfc3339(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, consumed = 0;
    // %n stores how many characters were read and is not counted in the return value, so six means
    // that all the numbers were found. Parsing goes on from that position.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6) {
        return std::nullopt;
    }
    std::size_t i = static_cast<std::size_t>(consumed);
    // A fraction is passed over, not kept: the result is in whole seconds.
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    }
    int offset = 0;
    if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
        ++i;
    } else if (i + 6 == text.size() && (text[i] == '+' || text[i] == '-') && text[i + 3] == ':') {
        int oh = 0, om = 0;
        if (std::sscanf(text.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
        offset = (text[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
        i += 6;
    } else {
        return std::nullopt;
    }
    // Text left over after the zone makes the whole stamp unreadable.
    if (i != text.size()) return std::nullopt;
    const std::chrono::year_month_day day{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                          std::chrono::day{static_cast<unsigned>(d)}};
    if (!day.ok()) return std::nullopt;
    // The offset is how far local time runs ahead of UTC, so it is subtracted: 10:00 at +02:00 has
    // offset 7200 and becomes 08:00 UTC.
    return SysTime{std::chrono::sys_days{day}} + std::chrono::hours{h} + std::chrono::minutes{mi} +
           std::chrono::seconds{s} - std::chrono::seconds{offset};
}

// Numbers the days from Monday 0 to Sunday 6, as the pass does for today's date. Case does not
// matter; a name not in the table counts as Monday.
unsigned weekday_number(std::string name) {
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const char* days[] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
    for (unsigned i = 0; i < 7; ++i) {
        if (name == days[i]) return i;
    }
    return 0;
}

// Whether a summary stamped on local date `sent` went out in this week: today (the chosen
// weekday) or later in this calendar week. The calendar decides, never a span of hours:
// the passes come an hour plus their own length apart, so a day of 24 or 25 hours has a
// pass more than 23 hours after the first of that day.
bool sent_this_week(const Date& sent, const Date& today) {
    const std::chrono::sys_days day{today};
    // With Wednesday as today, iso_encoding is 3 and Sunday lies 4 days on. A stamp from Wednesday
    // to Sunday then counts as sent, but one from Tuesday does not, so moving the chosen day later
    // in the week can bring a second summary.
    const std::chrono::sys_days sunday = day + std::chrono::days{7 - std::chrono::weekday{day}.iso_encoding()};
    const std::chrono::sys_days stamped{sent};
    return stamped >= day && stamped <= sunday;
}

}  // namespace

// Mails the summary to each enabled company whose chosen weekday is today and which has no stamp
// for it yet, and returns the ids that were mailed. `local_date` should be the local date of
// `now`: the stamp is written from `now` and later compared by its local date. Without an
// smtp_host for "default" nothing is tried.
std::vector<std::string> run_weekly_summary_pass(storage::Pool& pool, SysTime now, const Date& local_date) {
    std::vector<std::string> sent;
    if (storage::load_setting_or_default(pool, "default", "smtp_host", "").empty()) return sent;
    // Real companies only: a scenario carries its parent's summary settings along, but a
    // what-if is never mailed.
    auto companies = storage::real_company_ids(pool);
    if (!companies) {
        spdlog::warn("weekly_summary_loop: failed to list companies: {}", companies.error().to_string());
        return sent;
    }
    const unsigned today = std::chrono::weekday{std::chrono::sys_days{local_date}}.iso_encoding() - 1;
    for (const auto& company : *companies) {
        if (storage::load_setting_or_default(pool, company, "weekly_summary_enabled", "false") != "true") continue;
        // The day must match exactly, so if no pass runs on the chosen weekday, the summary waits
        // until that day comes round again.
        if (weekday_number(storage::load_setting_or_default(pool, company, "weekly_summary_day", "monday")) != today) {
            continue;
        }
        // The stamp is the company's own: the one written for "default" says nothing about
        // whether another company's summary went out.
        const auto last = storage::load_own_setting(pool, company, "weekly_summary_last_sent_at", "");
        // The stamp is compared by local date: 23:30 UTC on a Sunday is already Monday where
        // clocks run two hours ahead. A missing or unreadable stamp counts as not sent.
        if (const auto at = parse_rfc3339(last); at && sent_this_week(local_date_of(*at), local_date)) continue;
        auto outcome = send_weekly_summary_mail(pool, company, local_date, std::nullopt, now);
        if (outcome) {
            spdlog::info("weekly_summary_loop: company={} sent to {}", company, *outcome);
            sent.push_back(company);
        } else {
            // A failure is logged and the loop goes on, so one company's bad settings do not hold
            // up the others.
            spdlog::warn("weekly_summary_loop: company={} send failed: {}", company, outcome.error());
        }
    }
    return sent;
}

}  // namespace vorandel::api::report_mails
