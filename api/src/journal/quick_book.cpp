#include "vorandel/api/journal/quick_book.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/journal/batch_rows.hpp"
#include "vorandel/api/journal/booking.hpp"
#include "vorandel/api/journal/booking_gate.hpp"
#include "vorandel/api/currency/rates.hpp"
#include "vorandel/api/journal/duplicates.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/api/vat/kor.hpp"
#include "vorandel/api/vat/rate_periods.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api::journal {
namespace {

constexpr std::uint8_t kMaxQuickBookRate = 30;

// The VAT account of a rate on a date: that of a VAT code of the company whose rate in
// force on the date (its dated rate, else its own) equals the rate and whose account
// column is filled. The column is one of two fixed names.
Result<std::optional<std::string>> vat_account_for_rate(storage::Pool& pool, const std::string& company_id,
                                                        const std::string& date, std::uint8_t rate, bool income) {
    const std::string column = income ? "to_pay_account_id" : "to_claim_account_id";
    const std::string sql = "SELECT vc." + column + " AS acc FROM vat_codes vc WHERE vc.company_id = ?1 AND vc." +
                            column + " IS NOT NULL AND CAST(" + vat::rate_in_force_sql("?2") +
                            " AS REAL) = ?3 ORDER BY vc.id LIMIT 1";
    return storage::with_connection<std::optional<std::string>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<std::string>> {
            SQLite::Statement q(db, sql);
            q.bind(1, company_id);
            q.bind(2, date);
            q.bind(3, static_cast<double>(rate));
            if (!q.executeStep()) return std::optional<std::string>{};
            return std::optional<std::string>(q.getColumn(0).getString());
        });
}

}  // namespace

json::Status decode_record(json::Reader& r, QuickBookBody& out) {
    return json::RecordDecoder(r, "QuickBookBody")
        .optional("company_id", out.company_id)
        .required("kind", out.kind)
        .required("amount_inc_vat", out.amount_inc_vat)
        .required("vat_rate", out.vat_rate)
        .required("date", out.date)
        .optional("description", out.description)
        .required("category_account_id", out.category_account_id)
        .required("payment_account_id", out.payment_account_id)
        .optional("relation_id", out.relation_id)
        .optional("currency", out.currency)
        .optional("guessed", out.guessed)
        .run();
}

Result<Response> quick_book(AppState& state, Request& request) {
    auto query = decode_query<ForceQuery>(request);
    if (!query) return std::move(query.error());
    auto body = decode_json_body<QuickBookBody>(request);
    if (!body) return std::move(body.error());
    if (body->kind != "income" && body->kind != "expense") {
        return fail(CoreError::validation("error.quickbook.invalid_kind"));
    }
    const bool income = body->kind == "income";
    auto company = ensure_company_access(state.pool, request.headers, body->company_id);
    if (!company) return std::unexpected(company.error());
    if (auto allowed = require_company_permission(state, request, *company, "booking.create"); !allowed) {
        return std::unexpected(allowed.error());
    }
    // A total that the receipt's text did not label is booked only once the user gave it.
    if (body->guessed && std::find(body->guessed->begin(), body->guessed->end(), "total") != body->guessed->end()) {
        return fail(CoreError::validation("error.quickbook.amount_guessed"));
    }
    // Outside input is read exactly: a digit that would be rounded away is refused.
    auto gross = Decimal::parse_exact(body->amount_inc_vat);
    if (!gross && gross.error().kind == DecimalErrorKind::Inexact) {
        return fail(CoreError::validation("error.amount_out_of_range|field=amount_inc_vat"));
    }
    if (!gross) return fail(CoreError::validation("error.quickbook.invalid_amount"));
    if (!gross->is_positive()) return fail(CoreError::validation("error.quickbook.amount_zero"));
    if (body->vat_rate > kMaxQuickBookRate) return fail(CoreError::validation("error.quickbook.vat_rate_too_high"));
    auto date = parse_row_date(body->date);
    if (!date) return fail(CoreError::validation("error.quickbook.invalid_date"));

    // The amount is in the currency sent, else the base currency, and may be no finer than
    // it: the refusal says so, rather than that lines split off it do not balance.
    const bool foreign = body->currency && !body->currency->empty();
    const CurrencyPlaces places =
        currency::currency_places(*state.pool, foreign ? *body->currency : currency::company_base_currency(*state.pool, *company));
    if (!fits_currency_decimals(*gross, places.decimals)) {
        return fail(too_many_decimals(std::nullopt, "amount_inc_vat", *gross, places));
    }

    auto split = split_vat_included(*gross, body->vat_rate, places.decimals);
    if (!split) return fail(CoreError::validation("error.quickbook.invalid_amount"));

    // Under the small-business scheme on the booking's day no VAT is booked, and the
    // answer states none; otherwise the VAT goes to the account of the VAT code that holds
    // the rate on the day, and a rate no code holds is refused: never VAT in the answer
    // that the books do not carry.
    const std::string day = format_date(*date);
    std::optional<std::string> vat_account;
    if (vat::kor_covers(vat::kor_spells(*state.pool, *company), day)) {
        split = VatSplit{Decimal(), *gross};
    } else if (split->vat.is_positive()) {
        auto found = vat_account_for_rate(*state.pool, *company, day, body->vat_rate, income);
        if (!found) return std::unexpected(found.error());
        if (!*found) {
            return fail(CoreError::validation("error.quickbook.no_vat_code|rate=" + std::to_string(body->vat_rate) +
                                              "&date=" + day));
        }
        vat_account = *found;
    }

    Transaction t;
    t.company_id = *company;
    t.id = 0;
    t.journal_id = income ? "VERKOOP" : "INKOOP";
    t.description = body->description.value_or(income ? "Inkomst" : "Uitgave");
    t.date = *date;

    auto push = [&](const std::string& account, const Decimal& amount, DebitCredit side) {
        TransactionLine line;
        line.line_nr = static_cast<std::int64_t>(t.lines.size()) + 1;
        line.account_id = account;
        line.effective_date = *date;
        line.description = t.description;
        line.amount = amount;
        line.debit_credit = side;
        line.relation_id = body->relation_id;
        t.lines.push_back(std::move(line));
    };
    if (income) {
        push(body->payment_account_id, *gross, DebitCredit::Debit);
        push(body->category_account_id, split->net, DebitCredit::Credit);
        if (vat_account) push(*vat_account, split->vat, DebitCredit::Credit);
    } else {
        push(body->category_account_id, split->net, DebitCredit::Debit);
        if (vat_account) push(*vat_account, split->vat, DebitCredit::Debit);
        push(body->payment_account_id, *gross, DebitCredit::Credit);
    }

    // A foreign amount gets its base amounts at the day's rate; without a rate nothing is
    // booked (never a foreign amount as one of the base currency).
    if (foreign) {
        t.currency = *body->currency;
        if (auto converted = currency::convert_to_base_currency(state, t); !converted) return std::unexpected(converted.error());
    }

    // A receipt booked before (mailed and photographed, or sent twice) is answered as the
    // manual booking answers it, with the bookings it resembles, and stored only when the
    // user confirms with force. The detection runs in the booking's own write.
    auto booked = book_unless_duplicate(state, t, query->force, BookingPath::QuickBooking);
    if (!booked) return std::unexpected(booked.error());
    if (!booked->candidates.empty()) {
        return Response::json(200, json_text(duplicate_warning_reply(booked->candidates)));
    }

    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["status"] = "created";
    reply["id"] = booked->booked.number;
    reply["vat_amount"] = split->vat.to_string();
    reply["net_amount"] = split->net.to_string();
    reply["vat_account_used"] = vat_account ? nlohmann::ordered_json(*vat_account) : nlohmann::ordered_json(nullptr);
    return Response::json(200, json_text(reply));
}

}  // namespace vorandel::api::journal
