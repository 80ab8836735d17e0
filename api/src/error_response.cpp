/*
 * Turns a CoreError into an HTTP response whose JSON body holds a readable text, a key and a set
 * of parameters. The error's variant is visited once, and each case builds an Answer with its own
 * status. A validation message may carry key and parameters in one string, which is split before
 * the key decides between a plain 400 and a 409 with a Dutch text. Storage messages are sorted by
 * their wording and logged, while the client gets a fixed text. The place where the error was met
 * is merged into the parameters last, just before the body is written.
 */
#include "vorandel/api/error_response.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "vorandel/ledger/text.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

using Json = nlohmann::ordered_json;

// Merges the call operators of several lambdas into one object, so that std::visit picks the
// lambda by the type of the error case. As none of the lambdas below is generic, a new case in the
// variant does not compile until it gets its own lambda.
template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};

// What an error answers: its status, key, text and parameters.
struct Answer {
    int status;
    std::string key;
    std::string text;
    Json params;
};

// Callers without parameters pass {}, which arrives here as a JSON null. It is replaced by an
// empty object, so that the body shows error_params as {} and not as null.
Answer reply(int status, const std::string& key, const std::string& text, Json params) {
    return {status, key, text, params.is_null() ? Json::object() : std::move(params)};
}

// "error.x.y|a=1&b=2" -> key "error.x.y" and the parameters in order (a repeated name
// keeps its first place with the last value).
std::pair<std::string, Json> key_and_params(const std::string& message) {
    // Without a bar the whole message is the key and the parameters stay empty, so a bare
    // "error.x.y" is a valid message.
    const auto bar = message.find('|');
    if (bar == std::string::npos) return {message, Json::object()};
    Json params = Json::object();
    const std::string rest = message.substr(bar + 1);
    std::size_t pos = 0;
    // Walks the pieces between ampersands. For "a=1&b=2" the first round finds the ampersand at 3,
    // takes "a=1" and moves to 4; the second finds none, takes "b=2" and stops. Nothing is
    // unescaped, so an ampersand inside a value would end that value.
    while (true) {
        const auto amp = rest.find('&', pos);
        const std::string piece = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        // Only the first equals sign splits, so "a=b=c" gives a the value "b=c". A piece without
        // one is dropped. Values are stored as strings, also when they look like numbers, and
        // conflict_text and narrowing_text read them as strings.
        if (const auto eq = piece.find('='); eq != std::string::npos) {
            params[piece.substr(0, eq)] = piece.substr(eq + 1);
        }
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return {message.substr(0, bar), std::move(params)};
}

// Refusals because of what the books already hold rather than of the request itself:
// answered 409 with the text a user reads, in place of the key.
std::optional<std::string> conflict_text(const std::string& key, const Json& params) {
    // Each key tested in this function is one that changes the answer from 400 to 409. Adding a
    // branch here therefore changes the status the client sees, not just the wording.
    if (key == "error.transaction.reversed") {
        // The same key serves both sides of a reversal: with reverses_id the booking is itself the
        // reversal of another one, without it the booking is the one that was reversed.
        if (params.contains("reverses_id")) {
            return "Deze boeking is een storno van boeking #" + params["reverses_id"].get<std::string>() +
                   "; wijzig haar niet maar boek een correctie.";
        }
        return std::string("Deze boeking is teruggedraaid (storno); wijzig haar niet maar boek een correctie.");
    }
    if (key == "error.transaction.year_end_close") {
        // Any value other than "closing", a missing one included, is worded as the opening
        // booking. Missing parameters in these texts become empty strings and do not throw.
        const bool closing = params.value("booking", "") == "closing";
        return std::string("Deze boeking is de ") + (closing ? "afsluitboeking" : "openingsboeking") +
               " van de jaarafsluiting van " + params.value("fiscal_year", "") +
               " en verandert alleen door die afsluiting te heropenen (" + params.value("reopen", "") + ").";
    }
    if (key == "error.transaction.margin_good") {
        const bool sale = params.value("booking", "") == "sale";
        return std::string("Deze boeking is de ") + (sale ? "verkoop" : "inkoop") + " van margegoed " +
               params.value("good_id", "") + " en blijft staan zolang het goed haar noemt.";
    }
    if (key == "error.transaction.bank_line_booked_again") {
        return "Deze storno blijft staan: bankregel " + params.value("line_id", "") + " van boeking #" +
               params.value("reversed_id", "") + " kwam met de storno terug in de inbox en is sindsdien geboekt " +
               "met boeking #" + params.value("booking", "") + ".";
    }
    if (key == "error.transaction.draft_booked_again") {
        return "Deze storno blijft staan: concept " + params.value("draft_id", "") + " van boeking #" +
               params.value("reversed_id", "") + " kwam met de storno terug ter beoordeling en is sindsdien " +
               "geboekt met boeking #" + params.value("booking", "") + ".";
    }
    if (key == "error.transaction.depreciation_booked_again") {
        return "Deze storno blijft staan: voor activum " + params.value("asset_id", "") +
               " is na de storno van afschrijving #" + params.value("reversed_id", "") +
               " opnieuw afgeschreven met boeking #" + params.value("booking", "") + ".";
    }
    if (key == "error.transaction.taken_meanwhile") {
        // The three kinds are tried from weakest to strongest, each overwriting the one before: a
        // draft_id wins over a line_id, and a line_id over a good_id. With only line_id=7 the text
        // speaks of "bankregel 7".
        std::string what = "margegoed " + params.value("good_id", "");
        if (params.contains("line_id")) what = "bankregel " + params.value("line_id", "");
        if (params.contains("draft_id")) what = "concept " + params.value("draft_id", "");
        return "Boeking #" + params.value("id", "") + " komt zo niet terug: " + what +
               " ging terug toen een beslissing haar ongeboekt liet, en is sindsdien geboekt met boeking #" +
               params.value("booking", "") + ".";
    }
    if (key == "error.transaction.revaluation_booked_again") {
        return "Deze storno blijft staan: na de storno van herwaardering #" + params.value("reversed_id", "") +
               " is opnieuw geherwaardeerd met boeking #" + params.value("booking", "") + ".";
    }
    // No text means that the key is not a conflict, and the caller then answers 400 with the
    // message itself.
    return std::nullopt;
}

// A refusal met by a bulk edit names the one field of its filter that leaves the refused
// booking out (`leave_out_<field>`): said in the text as well.
std::string narrowing_text(const Json& params) {
    // The first matching parameter ends the loop, and because the JSON type keeps insertion order
    // that is the first one in the message. The prefix "leave_out_" is 10 characters long, so
    // substr(10) leaves the bare filter name: leave_out_id=12 is worded as "id = 12". Without a
    // match the text stays empty and can be appended as it is.
    for (const auto& [name, value] : params.items()) {
        if (!name.starts_with("leave_out_") || !value.is_string()) continue;
        return " Laat haar buiten de bulkbewerking met het filter " + name.substr(10) + " = " +
               value.get<std::string>() + ".";
    }
    return {};
}

// Tells a message that carries a key from one that is plain text for a reader; only the prefix is
// looked at, not whether the key is known.
bool is_key(const std::string& message) { return message.size() >= 6 && message.compare(0, 6, "error.") == 0; }

// Sorts a database message by the phrases it contains, lowercased first so that the case of
// "UNIQUE" or "FOREIGN KEY" does not matter. The message itself goes to the log only; the client
// gets a fixed text, so table and column names stay out of the response.
Answer storage_reply(const std::string& message) {
    const std::string lower = ascii_lower(message);
    if (lower.find("unique constraint failed") != std::string::npos) {
        spdlog::warn("Storage constraint (unique): {}", message);
        return reply(409, "error.already_exists", "Record already exists", {});
    }
    // Stands before the general foreign key test, so that a message containing both phrases gets
    // the more precise company key.
    if (lower.find("does not reference an existing company") != std::string::npos) {
        spdlog::warn("Storage constraint (company_fk): {}", message);
        return reply(400, "error.invalid_company_id", "Invalid company reference", {});
    }
    if (lower.find("foreign key constraint") != std::string::npos) {
        spdlog::warn("Storage constraint (fk): {}", message);
        return reply(400, "error.invalid_reference", "Invalid reference to a related record", {});
    }
    if (lower.find("check constraint failed") != std::string::npos) {
        spdlog::warn("Storage constraint (check): {}", message);
        return reply(400, "error.check_constraint", "Value not allowed", {});
    }
    // Whatever matches none of the phrases counts as a failure of the server and not of the
    // request: logged as an error and answered with 500.
    spdlog::error("Storage error: {}", message);
    return reply(500, "error.storage", "Internal storage error — see server logs", {});
}

}  // namespace

Response core_error_into_response(const CoreError& error) {
    using namespace error_case;
    Answer answer = std::visit(
        overloaded{
            [](const NotFound& e) {
                return reply(404, "error.not_found", e.entity + " '" + e.id + "' not found",
                             Json{{"entity", e.entity}, {"id", e.id}});
            },
            [](const AlreadyExists& e) {
                return reply(409, "error.already_exists", e.entity + " '" + e.id + "' already exists",
                             Json{{"entity", e.entity}, {"id", e.id}});
            },
            [](const Validation& e) {
                // Validation messages come in two forms. Free text goes out unchanged under the
                // general key error.validation; a message starting with "error." is split into its
                // own key and parameters.
                if (!is_key(e.message)) return reply(400, "error.validation", e.message, {});
                auto [key, params] = key_and_params(e.message);
                if (auto text = conflict_text(key, params)) {
                    // Has to be built before the next line moves params away, because
                    // narrowing_text still reads them.
                    const std::string said = *text + narrowing_text(params);
                    return reply(409, key, said, std::move(params));
                }
                // The text here is the unsplit message, so it still holds the bar and the
                // parameters; a client that wants them apart reads error_key and error_params.
                return reply(400, key, e.message, std::move(params));
            },
            [](const PeriodClosed& e) {
                Json params = Json::object();
                params["year"] = e.year;
                params["period"] = e.period;
                return reply(403, "error.period_closed",
                             "Period " + std::to_string(e.period) + " of year " + std::to_string(e.year) + " is closed",
                             std::move(params));
            },
            [](const NotBalanced& e) {
                Json params = Json::object();
                // The amounts go out as strings, so that no JSON reader turns an exact decimal
                // into a floating point number.
                params["debit"] = e.debit.to_string();
                params["credit"] = e.credit.to_string();
                return reply(400, "error.not_balanced",
                             "Transaction not balanced: debit " + e.debit.to_string() + " != credit " +
                                 e.credit.to_string(),
                             std::move(params));
            },
            [](const AuthFailed& e) {
                // A message with the key prefix serves as both key and text, without being split;
                // other messages go under the general key.
                return reply(401, is_key(e.message) ? e.message : "error.auth_failed", e.message, {});
            },
            [](const AccessDenied& e) { return reply(403, "error.access_denied", e.message, {}); },
            [](const RateLimited& e) { return reply(429, "error.rate_limited", e.message, {}); },
            [](const Storage& e) { return storage_reply(e.message); },
            [](const Import& e) { return reply(400, "error.import", e.message, {}); },
            [](const Export& e) { return reply(400, "error.export", e.message, {}); },
            [&error](const Internal&) {
                // The full description is written to the log here because the client is only
                // pointed to it.
                spdlog::error("Internal error: {}", error.to_string_alternate());
                return reply(500, "error.internal", "Internal error — see server logs", {});
            },
        },
        error.value());
    // Where the refusal was met, beside what it says itself.
    for (const auto& [name, value] : error.place()) answer.params[name] = value;
    Json body = Json::object();
    body["error"] = answer.text;
    body["error_key"] = answer.key;
    body["error_params"] = std::move(answer.params);
    return Response::json(answer.status, json_text(body));
}

}  // namespace vorandel::api
