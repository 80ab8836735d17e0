// What WooCommerce and Shopify share: the booking settings, the paid test, the draft of
// an order, the event row of an order with the sync's counts and cursor, and the family
// function that makes both providers.

#include "common.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include "vorandel/api/integrations/amounts.hpp"
#include "vorandel/api/integrations/events.hpp"
#include "vorandel/api/integrations/ledger_lookup.hpp"
#include "vorandel/api/integrations/provider_families.hpp"
#include "vorandel/api/integrations/public_address.hpp"
#include "vorandel/api/currency/rates.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::integrations {

// Turns shop orders and refunds into event rows with a suggested booking, and keeps the progress
// of a sync. For each order write_webshop_order_event gathers currency, rate and VAT accounts, has
// the drafts built through book_amounts, and stores the order with its refunds in one transaction.
// What stops a booking does not fail the sync: it becomes an issue key on a draft without lines.
// WebshopSyncState collects counts and the latest change time over the run, and its outcome turns
// them into the next cursor. The helpers at the end read shop JSON, check the shop's address and
// describe the settings fields.
ProviderPtr make_woocommerce_provider();
ProviderPtr make_shopify_provider();

// Ids are compared exactly, case included; an unknown one gives nullptr, which the caller has to
// handle.
ProviderPtr make_webshop_provider(std::string_view id) {
    if (id == "woocommerce") return make_woocommerce_provider();
    if (id == "shopify") return make_shopify_provider();
    return nullptr;
}

// ---- booking settings and the draft ----

WebshopBookingConfig read_webshop_booking_config(const nlohmann::ordered_json& config) {
    // All or nothing: values are gathered in `read`, and `out` keeps the defaults. One value of
    // the wrong type returns `out`, so a vat_account_id of 42 also drops a valid
    // bank_webshop_account_id.
    WebshopBookingConfig out;
    if (!config.is_object()) return out;
    WebshopBookingConfig read;
    // False means present but not a string. A missing or null key counts as not set and lets the
    // reading go on.
    auto account = [&](const char* key, std::optional<std::string>& into) {
        auto it = config.find(key);
        if (it == config.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        into = it->get<std::string>();
        return true;
    };
    if (!account("bank_webshop_account_id", read.bank_webshop_account_id) ||
        !account("default_revenue_account_id", read.default_revenue_account_id) ||
        !account("vat_account_id", read.vat_account_id)) {
        return out;
    }
    if (auto it = config.find("auto_confirm_mode"); it != config.end() && !it->is_null()) {
        if (!it->is_string()) return out;
        const auto& mode = it->get_ref<const std::string&>();
        if (mode == "never") {
            read.auto_confirm_mode = AutoConfirmMode::Never;
        } else if (mode == "green_only") {
            read.auto_confirm_mode = AutoConfirmMode::GreenOnly;
        } else if (mode == "always") {
            read.auto_confirm_mode = AutoConfirmMode::Always;
        } else {
            // An unknown mode discards the accounts read above as well, which leaves the defaults.
            return out;
        }
    }
    return read;
}

// Lowercases ASCII letters only, independent of the locale, so "Completed" and "completed" are the
// same status.
bool is_paid_order_status(std::string_view status) {
    std::string lower(status);
    for (auto& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower == "paid" || lower == "processing" || lower == "completed" || lower == "fulfilled";
}

namespace {

// The date part of a timestamp, when the 11th byte starts a character.
std::string day_of(const std::string& text) {
    // "2024-07-15T10:00:00Z" gives "2024-07-15". The mask finds UTF-8 continuation bytes (binary
    // 10xxxxxx); cutting in front of one would leave half a character, so such text is returned
    // whole, as is text of ten bytes or fewer.
    if (text.size() > 10 && (static_cast<unsigned char>(text[10]) & 0xC0U) != 0x80U) return text.substr(0, 10);
    return text;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The order's amounts as the books keep them: what stops a draft is an issue key.
struct BookedAmounts {
    Decimal gross;
    Decimal net;
    std::vector<std::pair<std::string, Decimal>> vat;  // account, amount
    // Must be checked first: when it is set, the amounts above may be empty or only partly worked
    // out.
    std::optional<std::string> issue;
};

// `gross` with the VAT within it per rate (or, without rates, `single_tax` on the
// configured VAT account), in the base currency.
BookedAmounts book_amounts(const WebshopOrder& order, const Decimal& gross, const std::vector<WebshopTax>& taxes,
                           const Decimal& single_tax, const WebshopBookingConfig& config,
                           const WebshopBookingContext& context) {
    // Example: gross 121.00 with one tax of 21.00 at rate 21 and single_tax 21.00 gives one VAT
    // entry of 21.00 and a net of 100.00. The steps are VAT per account, conversion to the base
    // currency, then the net as the remainder.
    BookedAmounts out;
    auto stop = [&](const char* key) {
        out.issue = key;
        return out;
    };
    std::vector<std::pair<std::string, Decimal>> vat;
    if (!taxes.empty()) {
        // One line per rate; the rates must add up to the VAT the shop reports.
        std::map<std::string, Decimal> by_rate;
        Decimal sum;
        for (const auto& t : taxes) {
            // A shop may list the same rate several times, for instance once per order line; these
            // are merged, so each rate yields at most one VAT entry. An addition that reports
            // failure stops the draft.
            auto added = by_rate[t.rate_percent].add(t.amount);
            auto total = sum.add(t.amount);
            if (!added || !total) return stop("integrations.draft.issue.amounts_invalid");
            by_rate[t.rate_percent] = *added;
            sum = *total;
        }
        // The comparison is exact: taxes of 21.00 and 4.50 need a single_tax of 25.50, and a cent
        // of difference holds the draft.
        if (sum != single_tax) return stop("integrations.draft.issue.amounts_invalid");
        for (const auto& [rate, amount] : by_rate) {
            // Skipped before the account lookup, so a rate with no VAT on it, such as 0%, needs no
            // account.
            if (amount.is_zero()) continue;
            if (amount.is_negative()) return stop("integrations.draft.issue.amounts_invalid");
            // The lookup is by text, so the rate must be written just as the context's keys are,
            // "21" or "9".
            auto account = context.vat_account_by_rate.find(rate);
            if (account == context.vat_account_by_rate.end()) return stop("integrations.draft.issue.vat_rate_unmapped");
            vat.emplace_back(account->second, amount);
        }
    } else if (single_tax.is_positive()) {
        // Without a breakdown the rate is unknown, so only the configured account will do; the
        // context's accounts per rate are not tried. A tax of zero asks for no account and adds no
        // entry.
        if (!config.vat_account_id) return stop("integrations.draft.issue.vat_account_missing");
        vat.emplace_back(*config.vat_account_id, single_tax);
    } else if (single_tax.is_negative()) {
        return stop("integrations.draft.issue.amounts_invalid");
    }

    // Another currency than the books': at the rate of the day, or held.
    out.gross = gross;
    const bool foreign =
        !context.base_currency.empty() && !order.currency.empty() && upper(order.currency) != context.base_currency;
    if (foreign) {
        // An unknown order or base currency counts as the base currency, so only a known
        // difference needs a rate.
        if (!context.rate) return stop("integrations.draft.issue.exchange_rate_missing");
        auto converted = currency::convert_at_rate(gross, *context.rate, context.base_decimals);
        if (!converted) return stop("integrations.draft.issue.amounts_invalid");
        out.gross = *converted;
        // Gross and each VAT amount are converted separately, while the net is worked out
        // afterwards. Any rounding difference therefore falls to the revenue and the draft still
        // balances.
        for (auto& [account, amount] : vat) {
            auto v = currency::convert_at_rate(amount, *context.rate, context.base_decimals);
            if (!v) return stop("integrations.draft.issue.amounts_invalid");
            amount = *v;
        }
    }
    // The revenue is what remains, so the draft balances; a net that cannot be told
    // exactly is no amount to book.
    Decimal net = out.gross;
    // With a gross of 130.00 and VAT of 21.00 and 0.90, the net goes from 130.00 to 109.00 to
    // 108.10.
    for (const auto& [account, amount] : vat) {
        auto rest = net.sub(amount);
        if (!rest) return stop("integrations.draft.issue.amounts_invalid");
        net = *rest;
    }
    // Adding everything back catches a subtraction that succeeded but lost digits: 108.10 + 21.00
    // + 0.90 must be 130.00 again.
    Decimal back = net;
    for (const auto& [account, amount] : vat) {
        auto sum = back.add(amount);
        if (!sum) return stop("integrations.draft.issue.amounts_invalid");
        back = *sum;
    }
    if (back != out.gross) return stop("integrations.draft.issue.amounts_invalid");
    // A shop that writes more decimals than cents (12.1000) is booked in cents; an amount
    // that is truly finer stays as it is and holds the draft when it is stored.
    out.gross = cents_when_exact(out.gross);
    out.net = cents_when_exact(net);
    for (auto& [account, amount] : vat) amount = cents_when_exact(amount);
    out.vat = std::move(vat);
    return out;
}

// Whether the webshop balance and the revenue account are set; else the draft says which
// is missing.
bool has_booking_accounts(const WebshopBookingConfig& config, SuggestedBooking& draft) {
    // Only the first gap is reported: with both accounts unset, the draft carries the bank_webshop
    // issue alone.
    if (!config.bank_webshop_account_id) {
        draft.issues.emplace_back("integrations.draft.issue.bank_webshop_missing");
        return false;
    }
    if (!config.default_revenue_account_id) {
        draft.issues.emplace_back("integrations.draft.issue.revenue_missing");
        return false;
    }
    return true;
}

}  // namespace

// Date and description are filled in before the first check, so a held draft can still be
// recognised. The lines follow only when everything is known, and they balance: 121.00 on the
// webshop account against 100.00 revenue and 21.00 VAT.
SuggestedBooking build_webshop_order_draft(const WebshopOrder& order, const WebshopBookingConfig& config,
                                           const WebshopBookingContext& context) {
    SuggestedBooking draft;
    draft.date = day_of(order.created_at);
    // The three escaped bytes are a long dash in UTF-8. The space after them also ends the last
    // escape; a hex digit placed there would be read as part of it.
    draft.description = "Webshop order " + order.number + " \xE2\x80\x94 " + order.customer_name.value_or("Onbekende klant");
    if (!has_booking_accounts(config, draft)) return draft;
    const BookedAmounts amounts = book_amounts(order, order.total, order.taxes, order.total_tax, config, context);
    if (amounts.issue) {
        draft.issues.push_back(*amounts.issue);
        return draft;
    }
    draft.lines.push_back({*config.bank_webshop_account_id, amounts.gross, Decimal{}, "Order " + order.number,
                           std::nullopt, std::nullopt});
    draft.lines.push_back({*config.default_revenue_account_id, Decimal{}, amounts.net, "Omzet order " + order.number,
                           std::nullopt, std::nullopt});
    for (const auto& [account, amount] : amounts.vat) {
        draft.lines.push_back({account, Decimal{}, amount, "BTW order " + order.number, std::nullopt, std::nullopt});
    }
    return draft;
}

// The mirror of the order draft: revenue and VAT move to the side where the sale had the webshop
// account, and the webshop account moves to the other. The date is the refund's own.
SuggestedBooking build_webshop_refund_draft(const WebshopOrder& order, const WebshopRefund& refund,
                                            const WebshopBookingConfig& config, const WebshopBookingContext& context) {
    SuggestedBooking draft;
    draft.date = day_of(refund.created_at);
    draft.description = "Terugbetaling order " + order.number + " \xE2\x80\x94 " +
                        order.customer_name.value_or("Onbekende klant");
    if (!has_booking_accounts(config, draft)) return draft;
    // An issue already attached to the refund wins over its amounts, which are then not looked at.
    if (refund.held) {
        draft.issues.push_back(*refund.held);
        return draft;
    }
    Decimal tax;
    // A failed addition keeps the sum so far. book_amounts repeats the same additions and stops at
    // the same point with amounts_invalid, so the incomplete sum is never booked. No taxes at all
    // gives zero, and the whole refund then counts as revenue.
    for (const auto& t : refund.taxes) tax = tax.add(t.amount).value_or(tax);
    const BookedAmounts amounts = book_amounts(order, refund.amount, refund.taxes, tax, config, context);
    if (amounts.issue) {
        draft.issues.push_back(*amounts.issue);
        return draft;
    }
    // A net of zero is allowed, a negative one is not. A refund of 21.00 that is all VAT passes
    // and gets no revenue line; 20.00 with 21.00 VAT is held.
    if (!amounts.gross.is_positive() || amounts.net.is_negative()) {
        draft.issues.emplace_back("integrations.draft.issue.amounts_invalid");
        return draft;
    }
    if (amounts.net.is_positive()) {
        draft.lines.push_back({*config.default_revenue_account_id, amounts.net, Decimal{},
                               "Terugbetaling order " + order.number, std::nullopt, std::nullopt});
    }
    for (const auto& [account, amount] : amounts.vat) {
        draft.lines.push_back(
            {account, amount, Decimal{}, "BTW terugbetaling order " + order.number, std::nullopt, std::nullopt});
    }
    draft.lines.push_back({*config.bank_webshop_account_id, Decimal{}, amounts.gross,
                           "Terugbetaling " + refund.id + " order " + order.number, std::nullopt, std::nullopt});
    return draft;
}

IntegrationResult<ProviderHttpClient> build_webshop_http_client() { return build_provider_http_client_with_timeout(20); }

// ---- times ----

namespace {

// Reads exactly n digits, with no sign or blanks. It checks the length itself, and `out` changes
// only on success.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

std::optional<std::chrono::sys_seconds> civil(int y, int mo, int d, int h, int mi, int s) {
    using namespace std::chrono;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ok() refuses dates that do not exist, such as 30 February. Second 60 is let through for leap
    // seconds and rolls over: 23:59:60 becomes 00:00:00 of the next day.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
    return sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
}

std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view t) {
    // "Mon, 15 Jul 2024 10:00:00 GMT"
    static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The layout has a fixed width, so every part sits at a known index. The size test must come
    // first, because substr throws when it starts past the end. The weekday's name is not compared
    // with the date.
    if (t.size() != 29 || t.substr(3, 2) != ", " || t.substr(25) != " GMT") return std::nullopt;
    int d = 0, y = 0, h = 0, mi = 0, s = 0;
    if (!digits(t, 5, 2, d) || !digits(t, 12, 4, y) || !digits(t, 17, 2, h) || !digits(t, 20, 2, mi) ||
        !digits(t, 23, 2, s) || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' || t[19] != ':' || t[22] != ':') {
        return std::nullopt;
    }
    const auto month = std::find(kMonths.begin(), kMonths.end(), t.substr(8, 3));
    if (month == kMonths.end()) return std::nullopt;
    // The array counts from 0 and the calendar from 1: "Jul" is found at index 6 and becomes month
    // 7.
    return civil(y, static_cast<int>(month - kMonths.begin()) + 1, d, h, mi, s);
}

}  // namespace

// Accepts an HTTP date, a plain day, or a day with a time and an optional fraction and zone;
// anything else gives nullopt. The result is in UTC, so times written with different offsets can
// be compared.
std::optional<std::chrono::sys_seconds> parse_shop_time(std::string_view t) {
    if (auto http = parse_http_date(t)) return http;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // The order of the conditions guards the indexing: t[4] and t[7] are read only once the length
    // is known to be at least 10.
    if (!digits(t, 0, 4, y) || t.size() < 10 || t[4] != '-' || !digits(t, 5, 2, mo) || t[7] != '-' ||
        !digits(t, 8, 2, d)) {
        return std::nullopt;
    }
    if (t.size() == 10) return civil(y, mo, d, 0, 0, 0);
    // A length of 10 has returned above, so t[10] exists here. The test for 19 comes before t[13]
    // and t[16] are read.
    if ((t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(t, 11, 2, h) || t.size() < 19 || t[13] != ':' ||
        !digits(t, 14, 2, mi) || t[16] != ':' || !digits(t, 17, 2, s)) {
        return std::nullopt;
    }
    std::size_t pos = 19;
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
        // The fraction is checked but dropped, so 10:00:00.999 counts as 10:00:00. A dot without
        // digits makes the whole text invalid.
        if (pos == start) return std::nullopt;
    }
    auto time = civil(y, mo, d, h, mi, s);
    if (!time) return std::nullopt;
    const std::string_view zone = t.substr(pos);
    // A time without a zone is taken as UTC.
    if (zone.empty() || zone == "Z" || zone == "z") return time;
    int zh = 0, zm = 0;
    if ((zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, zh)) return std::nullopt;
    // Three forms are accepted: +02:00, +0200 and +02. The empty branches are intended, since
    // digits has already stored the minutes while the condition was tested; for the short form
    // they stay 0.
    if (zone.size() == 6 && zone[3] == ':' && digits(zone, 4, 2, zm)) {
    } else if (zone.size() == 5 && digits(zone, 3, 2, zm)) {
    } else if (zone.size() != 3) {
        return std::nullopt;
    }
    if (zh > 23 || zm > 59) return std::nullopt;
    const auto offset = std::chrono::hours{zh} + std::chrono::minutes{zm};
    // A zone ahead of UTC shows a later clock, so its offset is taken off: 12:00+02:00 is 10:00
    // UTC, and 12:00-02:00 is 14:00 UTC.
    return zone[0] == '+' ? *time - offset : *time + offset;
}

namespace webshops {

// ---- one sync's counts and cursor ----

WebshopSyncState::WebshopSyncState(const std::optional<std::string>& last_cursor)
    : start_text_(last_cursor), cursor_(last_cursor) {
    // The start values stay fixed for the run while the cursor values move. If the stored cursor
    // cannot be read as a time, both times stay empty and the first readable order time replaces
    // it.
    if (last_cursor) start_time_ = cursor_time_ = parse_shop_time(*last_cursor);
}

// The cursor only moves forward, whatever order the shop lists its changes in: 10:00, 09:30, 10:05
// ends at 10:05. It keeps the shop's own text, and an unreadable time is ignored.
void WebshopSyncState::order_handled(const std::string& modified_at) {
    const auto t = parse_shop_time(modified_at);
    if (!t) return;
    if (!cursor_time_ || *t > *cursor_time_) {
        cursor_ = modified_at;
        cursor_time_ = t;
    }
}

// The first readable date header counts and later ones are ignored, because the clock must show
// when the run began reading. An unreadable header leaves the place open for the next call.
void WebshopSyncState::shop_clock_at_start(const std::optional<std::string>& date_header) {
    if (!shop_clock_ && date_header) shop_clock_ = parse_shop_time(trim_blanks(*date_header));
}

SyncOutcome WebshopSyncState::outcome(std::string (*format)(std::chrono::sys_seconds)) const {
    SyncOutcome out;
    out.events_processed = processed;
    out.events_skipped = skipped;
    out.new_cursor = cursor_;
    // Changes made within the first page's second or later are read again next time.
    if (shop_clock_ && cursor_time_ && cursor_ != start_text_) {
        // With the shop's clock at 10:00:00 the limit is 09:59:59. A cursor of 10:00:05 is pulled
        // back to that limit, while one of 09:59:50 stays as it is.
        const auto limit = *shop_clock_ - std::chrono::seconds{1};
        if (*cursor_time_ > limit) {
            // The run already started at or past the limit, so writing the limit could move the
            // cursor back behind its start. The old text is kept instead.
            if (start_time_ && *start_time_ >= limit) {
                out.new_cursor = start_text_;
            } else {
                out.new_cursor = format(limit);
            }
        }
    }
    return out;
}

// ---- the event of one order ----

namespace {

// The base currency with the rate of `date` for `currency`, and the VAT account of each
// rate: 21% on the configured VAT account, else the chart's 15010; 9% on 15020.
WebshopBookingContext booking_context(const ProviderContext& ctx, const WebshopBookingConfig& config,
                                      const std::string& currency, const std::string& date) {
    WebshopBookingContext out;
    out.base_currency = booking_base_currency(*ctx.pool);
    // For an order in the base currency, or one without a currency, the rate stays empty and
    // book_amounts does not ask for it. For another currency an empty rate holds the draft as
    // exchange_rate_missing.
    if (!currency.empty() && currency_code(currency) != out.base_currency) {
        out.rate = rate_to_base_currency(*ctx.pool, currency, day_of(date));
        out.base_decimals = currency::currency_decimals(*ctx.pool, out.base_currency);
    }
    // The configured account takes precedence over the chart's. When neither is there, "21" gets
    // no entry and an order with tax at that rate is held as vat_rate_unmapped.
    if (config.vat_account_id) {
        out.vat_account_by_rate["21"] = *config.vat_account_id;
    } else if (company_has_account(*ctx.pool, ctx.company_id, "15010")) {
        out.vat_account_by_rate["21"] = "15010";
    }
    if (company_has_account(*ctx.pool, ctx.company_id, "15020")) out.vat_account_by_rate["9"] = "15020";
    return out;
}

// An order refunded (in part) was paid: its sale is booked, and its refunds on their own.
bool books_order(std::string_view provider_id, const std::string& status) {
    // A status that fits none of these tests, such as "pending", still gets its event row but no
    // draft.
    if (is_paid_order_status(status)) return true;
    if (provider_id == "shopify") return status == "partially_refunded" || status == "refunded";
    return provider_id == "woocommerce" && status == "refunded";
}

}  // namespace

// The cursor moves only after the transaction has succeeded, so an order whose write fails does
// not carry the cursor past itself. Problems with the booking are no failure here; they travel
// inside the draft.
IntegrationResult<void> write_webshop_order_event(const ProviderContext& ctx, std::string_view provider_id,
                                                  const std::string& shop, const WebshopOrder& order,
                                                  const nlohmann::ordered_json& payload,
                                                  const WebshopBookingConfig& config, WebshopSyncState& state) {
    IntegrationEventRow row;
    row.integration_id = ctx.integration_id;
    row.company_id = ctx.company_id;
    row.provider = std::string(provider_id);
    row.external_id = order.external_id;
    // The status is part of the event type, so an order that goes from "processing" to "completed"
    // yields events of two different types.
    row.event_type = "order." + order.status;
    row.provider_account = shop;
    // Invalid UTF-8 in the shop's data is replaced by a substitute character; with the default
    // handler dump would throw and the order could not be stored.
    row.payload_json = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    const bool paid = books_order(provider_id, order.status);
    // Built before the transaction opens, even though it goes unused when the order turns out to
    // have a draft already.
    const std::string draft =
        paid ? serialize_suggested_booking(build_webshop_order_draft(
                   order, config, booking_context(ctx, config, order.currency, order.created_at)))
             : "";
    std::vector<std::pair<IntegrationEventRow, std::string>> refunds;
    for (const auto& refund : order.refunds) {
        IntegrationEventRow r;
        r.integration_id = ctx.integration_id;
        r.company_id = ctx.company_id;
        r.provider = std::string(provider_id);
        // Refunds are filed under their own id with a fixed event type, so a refund keeps the same
        // identity when the order's status changes.
        r.external_id = refund.id;
        r.event_type = "order.refund";
        r.provider_account = shop;
        r.payload_json = row.payload_json;
        refunds.emplace_back(std::move(r), serialize_suggested_booking(build_webshop_refund_draft(
                                               order, refund, config,
                                               booking_context(ctx, config, order.currency, refund.created_at))));
    }

    // The check for an earlier draft of this order and the insert form one write, so an
    // order gets one draft however many paid statuses it passes through. Its refunds are
    // written with it, each once, and get a draft only when the order has one.
    std::optional<IntegrationError> failed;
    auto inserted = storage::with_transaction<bool>(*ctx.pool, [&](SQLite::Database& db) -> Result<bool> {
        IntegrationEventRow to_write = row;
        // Any match_status counts, not just "pending_review", so an order whose draft has since
        // been dealt with does not get a second one.
        auto has_draft = [&]() {
            SQLite::Statement q(db,
                                "SELECT EXISTS (SELECT 1 FROM integration_events WHERE integration_id = ?1 AND "
                                "external_id = ?2 AND match_status IS NOT NULL)");
            q.bind(1, row.integration_id);
            q.bind(2, row.external_id);
            return q.executeStep() && q.getColumn(0).getInt() != 0;
        };
        if (paid && !has_draft()) {
            to_write.suggested_lines_json = draft;
            to_write.match_status = "pending_review";
        }
        auto written = insert_integration_event(*ctx.pool, to_write);
        if (!written) {
            // The transaction can only carry a CoreError, so the integration error is kept outside
            // it and returned after the rollback in its own form.
            failed = written.error();
            return std::unexpected(CoreError::validation(written.error().detail));
        }
        // Asked again after the insert, so that a draft written just now counts as well as one
        // from an earlier sync.
        const bool order_booked = has_draft();
        for (auto& [refund_row, refund_draft] : refunds) {
            if (order_booked) {
                refund_row.suggested_lines_json = refund_draft;
                refund_row.match_status = "pending_review";
            }
            auto refund_written = insert_integration_event(*ctx.pool, refund_row);
            if (!refund_written) {
                failed = refund_written.error();
                return std::unexpected(CoreError::validation(refund_written.error().detail));
            }
            // Only refunds that are new are counted. One that was already stored adds nothing to
            // skipped either.
            if (*refund_written) ++state.processed;
        }
        return *written;
    });
    if (!inserted) {
        if (failed) return std::unexpected(*failed);
        return std::unexpected(integration_error_from_storage(inserted.error()));
    }
    // False means that the event was already stored, which is a normal result when changes are
    // read twice.
    if (*inserted) {
        ++state.processed;
    } else {
        ++state.skipped;
    }
    // Skipped orders move the cursor too; otherwise a run that finds only known orders would read
    // them again each time.
    state.order_handled(order.modified_at);
    return {};
}

// ---- small readers ----

std::string utc_time_text(std::chrono::sys_seconds t, std::string_view zone) {
    using namespace std::chrono;
    // floor rounds down before 1970 as well, so the time of day is never negative. The zone text
    // is only appended: the digits are UTC whatever it says, so "Z" or "+00:00" fits.
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> hms{t - day};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return std::string(buf) + std::string(zone);
}

IntegrationResult<nlohmann::ordered_json> parse_answer_json(std::string_view what, const std::string& body) {
    auto parsed = parse_provider_json(body);
    if (!parsed) {
        // The parser's detail goes to the log only; the caller gets a fixed message.
        spdlog::warn("{} answered with a body that is no JSON: {}", what, parsed.error().detail);
        return std::unexpected(IntegrationError::provider("parse JSON: the answer is no valid JSON"));
    }
    return parsed;
}

std::optional<std::string> text_member(const nlohmann::ordered_json& object, std::string_view key) {
    return json_string_field(object, key);
}

// A missing or unreadable amount becomes zero, and the caller cannot tell it from a real zero.
// Where that matters, decimal_text_or_number returns nullopt instead.
Decimal decimal_member(const nlohmann::ordered_json& object, std::string_view key) {
    auto text = json_string_field(object, key);
    if (!text) return Decimal{};
    auto parsed = Decimal::parse_exact(*text);
    return parsed ? *parsed : Decimal{};
}

std::optional<Decimal> decimal_text_or_number(const nlohmann::ordered_json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return decimal_from_json_text_or_number(*it);
}

// With `fraction` set, 0.21 is multiplied by 100 and becomes 21 percent; otherwise the value
// already is a percentage. The result is a text, as the VAT account lookup needs.
std::optional<std::string> rate_percent_text(const nlohmann::ordered_json& value, bool fraction) {
    auto rate = decimal_from_json_text_or_number(value);
    if (!rate) return std::nullopt;
    if (fraction) {
        auto percent = rate->mul(Decimal::from_int(100));
        if (!percent) return std::nullopt;
        rate = *percent;
    }
    return decimal_plain_text(*rate);
}

std::optional<std::string> whole_number_text(const nlohmann::ordered_json& value) {
    // Must come before the signed test, because the library counts unsigned numbers as integers
    // too and a value above INT64_MAX would wrap to a negative one. Fractions and numbers written
    // as strings give nullopt.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return std::to_string(v);
    }
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    return std::nullopt;
}

std::string trim_blanks(std::string_view text) {
    // The cast is needed: isspace is undefined for negative values, which bytes of non-ASCII text
    // can have when char is signed.
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::string header_line(std::string_view name, std::string_view value) {
    return std::string(name) + ": " + std::string(value);
}

// The setting has effect only where overrides are allowed; elsewhere it is ignored without an
// error. An empty text counts as not set.
std::optional<std::string> test_base_override(const nlohmann::ordered_json& config) {
    if (!provider_url_override_allowed()) return std::nullopt;
    auto base = json_string_field(config, "mock_base_url");
    if (!base || base->empty()) return std::nullopt;
    return base;
}

// Returns the bare host, without port or brackets, or nullopt. Since only host characters and a
// port are accepted, an authority with a user name, a path or blanks is refused.
std::optional<std::string> shop_host(std::string_view authority) {
    if (authority.empty()) return std::nullopt;
    std::string_view host = authority;
    std::string_view port;
    // Brackets mark an IPv6 address, whose own colons would otherwise be taken for the start of
    // the port. After the closing bracket only nothing or a colon with a port may follow.
    if (host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        port = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
            return std::nullopt;
        }
        if (!port.empty()) {
            if (port.front() != ':') return std::nullopt;
            port.remove_prefix(1);
            if (port.empty()) return std::nullopt;
        }
    } else {
        // Splits at the first colon. A second one ends up in the port, as in "shop:1:2", and fails
        // the digit test below.
        if (const auto colon = host.find(':'); colon != std::string_view::npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
            if (port.empty()) return std::nullopt;
        }
        if (host.empty() || host.size() > 253) return std::nullopt;
        // Labels of letters, digits and hyphens, not starting or ending with a hyphen.
        std::size_t label = 0;
        // Runs one step past the end so that the last label is checked like the others. At each
        // dot `label` holds the length just counted, so host[i - label] is the label's first
        // character. Testing for zero first keeps i - 1 from underflowing, and refuses a leading,
        // doubled or trailing dot.
        for (std::size_t i = 0; i <= host.size(); ++i) {
            if (i == host.size() || host[i] == '.') {
                if (label == 0 || label > 63 || host[i - label] == '-' || host[i - 1] == '-') return std::nullopt;
                label = 0;
            } else if (std::isalnum(static_cast<unsigned char>(host[i])) != 0 || host[i] == '-') {
                ++label;
            } else {
                return std::nullopt;
            }
        }
    }
    // At most five digits, so stoi below cannot overflow; 99999 gets that far and is refused by
    // the range test.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    if (!port.empty()) {
        const int p = std::stoi(std::string(port));
        if (p < 1 || p > 65535) return std::nullopt;
    }
    // Asked last, on the bare host, once its form is known to be valid.
    if (!is_public_host(std::string(host))) return std::nullopt;
    return std::string(host);
}

// The keys must stay the same as those in read_webshop_booking_config, or a filled-in account
// would count as not set. The shop's address is the part that differs per provider and comes
// first.
std::vector<FieldSpec> webshop_config_fields(FieldSpec shop_address) {
    return {std::move(shop_address),
            field_spec_with_help_key(
                new_account_field_spec("bank_webshop_account_id", "integrations.field.bank_webshop_account"),
                "integrations.help.bank_webshop_account"),
            field_spec_with_help_key(new_account_field_spec("default_revenue_account_id",
                                                            "integrations.field.default_revenue_account"),
                                     "integrations.help.default_revenue_account"),
            field_spec_with_help_key(new_account_field_spec("vat_account_id", "integrations.field.vat_account"),
                                     "integrations.help.vat_account")};
}

}  // namespace webshops

}  // namespace vorandel::api::integrations
