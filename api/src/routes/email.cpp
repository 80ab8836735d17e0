/*
 * Mails a monthly or weekly report of one company on request. Both handlers first run admit, which
 * stops at the first failed check with a finished response and otherwise hands back the decoded
 * body with the company the guard settled on. That company, not the id in the body, goes on to
 * report_mails, and sent_reply turns the outcome into the HTTP answer. Apart from the router
 * builder, everything here has internal linkage.
 */
#include "vorandel/api/routes/email.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/error_response.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/rate_limiter.hpp"
#include "vorandel/api/report_mails.hpp"

namespace vorandel::api {
namespace {

constexpr std::string_view kPermission = "report.export";

struct SendMonthlyPlBody {
    std::optional<std::string> company_id;
    std::int32_t year = 0;
    std::uint8_t month = 0;
    std::optional<std::string> to;
};
json::Status decode_record(json::Reader& r, SendMonthlyPlBody& out) {
    return json::RecordDecoder(r, "SendMonthlyPlBody")
        .optional("company_id", out.company_id)
        .required("year", out.year)
        .required("month", out.month)
        .optional("to", out.to)
        .run();
}

struct SendWeeklySummaryBody {
    std::optional<std::string> company_id;
    std::optional<std::string> to;
};
json::Status decode_record(json::Reader& r, SendWeeklySummaryBody& out) {
    return json::RecordDecoder(r, "SendWeeklySummaryBody")
        .optional("company_id", out.company_id)
        .optional("to", out.to)
        .run();
}

// Guard, gate and the shared "email_send" budget of the client, in this order.
template <class Body>
std::expected<std::pair<Body, std::string>, Response> admit(AppState& state, Request& request) {
    auto body = decode_json_body<Body>(request);
    if (!body) return std::unexpected(std::move(body.error()));
    auto guarded = ensure_company_write_access(state, request.headers, body->company_id, kPermission);
    // The error side of admit is a Response, so a core error is encoded here and not by the
    // caller.
    if (!guarded) return std::unexpected(core_error_into_response(guarded.error()));
    // A true result means the client is over its limit. Malformed or refused requests return
    // earlier and never reach the limiter.
    if (state.action_limiter->check_and_record(client_rate_limit_key(request.headers), "email_send")) {
        return std::unexpected(core_error_into_response(CoreError::rate_limited("error.export.rate_limited")));
    }
    return std::make_pair(std::move(*body), guarded->company);
}

Result<Response> sent_reply(const report_mails::MailOutcome& sent) {
    // The failure text goes to the log only (the storage reply never shows it).
    if (!sent) return std::unexpected(CoreError::storage("Email failed: " + sent.error()));
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["status"] = "sent";
    body["to"] = *sent;
    return Response::json(200, body.dump());
}

Result<Response> send_monthly_pl(AppState& state, Request& request) {
    auto a = admit<SendMonthlyPlBody>(state, request);
    // The refusal is already a complete Response, so it leaves as the handler's normal value and
    // not as a CoreError.
    if (!a) return std::move(a.error());
    // These names refer into the pair held by a, so a has to outlive their use.
    const auto& [body, company] = *a;
    return sent_reply(report_mails::send_monthly_pl_mail(*state.pool, company, body.year, body.month, body.to));
}

Result<Response> send_weekly_summary(AppState& state, Request& request) {
    auto a = admit<SendWeeklySummaryBody>(state, request);
    if (!a) return std::move(a.error());
    const auto& [body, company] = *a;
    return sent_reply(report_mails::send_weekly_summary_mail(*state.pool, company, report_mails::local_today(), body.to,
                                                                 std::chrono::system_clock::now()));
}

}  // namespace

Router build_email_router() {
    Router router;
    router.post("/send-monthly-pl", send_monthly_pl);
    router.post("/send-weekly-summary", send_weekly_summary);
    return router;
}

}  // namespace vorandel::api
