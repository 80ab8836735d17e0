// Booking templates: reading and writing their JSON forms, the store within one company,
// booking a template's lines, and the look-ups for a relation or a bank line.

#include "vorandel/api/templates/booking_templates.hpp"

#include "vorandel/api/recurring.hpp"

#include <SQLiteCpp/SQLiteCpp.h>


#include <chrono>

#include "vorandel/ledger/decimal.hpp"
#include "vorandel/ledger/records.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/first_admin_store.hpp"
#include "vorandel/api/journal/booking_gate.hpp"
#include "vorandel/ledger/records_json.hpp"
#include "vorandel/storage/binding.hpp"

namespace vorandel::api {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kDescriptionPrefix = "Vaste boeking — ";

// Keeps SQL NULL and empty text apart: NULL becomes JSON null, while an empty string stays "".
Json text_or_null(const SQLite::Column& c) {
    if (c.isNull()) return nullptr;
    return c.getString();
}

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// ---- reading rows ----

Json template_row(const SQLite::Statement& q) {
    Json o = Json::object();
    o["id"] = q.getColumn("id").getString();
    o["name"] = q.getColumn("name").getString();
    o["description"] = text_or_null(q.getColumn("description"));
    o["journal_id"] = q.getColumn("journal_id").getString();
    // The column holds JSON text. Parsing it here nests the lines in the reply as JSON instead of
    // one quoted string; text that does not parse gives null and the rest of the row is still
    // returned.
    o["lines"] = stored_json_or_null(q.getColumn("lines").getString());
    o["last_used"] = text_or_null(q.getColumn("last_used"));
    o["relation_id"] = text_or_null(q.getColumn("relation_id"));
    o["match_iban"] = text_or_null(q.getColumn("match_iban"));
    o["match_name_contains"] = text_or_null(q.getColumn("match_name_contains"));
    o["is_recurring"] = q.getColumn("is_recurring").getInt64() != 0;
    o["recurrence_interval"] = text_or_null(q.getColumn("recurrence_interval"));
    const SQLite::Column day = q.getColumn("recurring_day");
    // Both branches are spelled as Json because the conditional operator needs one common type for
    // null and the integer.
    o["recurring_day"] = day.isNull() ? Json(nullptr) : Json(day.getInt64());
    o["next_run_date"] = text_or_null(q.getColumn("next_run_date"));
    o["last_run_date"] = text_or_null(q.getColumn("last_run_date"));
    return o;
}

// The name column is a parameter because the two bank-line queries label it differently: the IBAN
// query returns "name", the name query returns "tpl_name".
Json matched_template(const SQLite::Statement& q, const char* name_column) {
    Json o = Json::object();
    o["id"] = q.getColumn("id").getString();
    o["name"] = q.getColumn(name_column).getString();
    o["journal_id"] = q.getColumn("journal_id").getString();
    o["lines"] = stored_json_or_null(q.getColumn("lines").getString());
    o["relation_id"] = text_or_null(q.getColumn("relation_id"));
    return o;
}

// A null kind means that nothing matched. Called with two null pointers it gives {"match": null,
// "template": null}, so both keys are present with or without a match.
Json match_reply(const char* kind, Json tmpl) {
    Json o = Json::object();
    o["match"] = kind == nullptr ? Json(nullptr) : Json(kind);
    o["template"] = std::move(tmpl);
    return o;
}

}  // namespace

// The body must carry company_id, but save_booking_template stores the company it gets as an
// argument, not this field. last_run_date is likewise accepted here without being among the
// columns that the save writes.
json::Status decode_record(json::Reader& r, BookingTemplate& out) {
    return json::RecordDecoder(r, "BookingTemplate")
        .optional("id", out.id)
        .required("company_id", out.company_id)
        .required("name", out.name)
        .optional("description", out.description)
        .required("journal_id", out.journal_id)
        .required("lines", out.lines)
        .optional("relation_id", out.relation_id)
        .optional("match_iban", out.match_iban)
        .optional("match_name_contains", out.match_name_contains)
        .optional("is_recurring", out.is_recurring)
        .optional("recurrence_interval", out.recurrence_interval)
        .optional("recurring_day", out.recurring_day)
        .optional("next_run_date", out.next_run_date)
        .optional("last_run_date", out.last_run_date)
        .run();
}

// Produces the text kept in the lines column, which book_template_lines later decodes back into
// TemplateLine values. An absent amount or relation is written as an explicit null, so each line
// has the same five keys; a key renamed here must also suit that decoder and the rows already
// stored.
std::string template_lines_text(const std::vector<TemplateLine>& lines) {
    Json array = Json::array();
    for (const auto& l : lines) {
        Json o = Json::object();
        o["account_id"] = l.account_id;
        o["description"] = l.description;
        o["amount"] = opt_json(l.amount);
        o["debit_credit"] = l.debit_credit;
        o["relation_id"] = opt_json(l.relation_id);
        array.push_back(std::move(o));
    }
    return json_text(array);
}

Json stored_json_or_null(std::string_view text) {
    // Bytes stored before requests were checked for UTF-8 read as U+FFFD, not as a lost value.
    Json value = Json::parse(to_valid_utf8(text), nullptr, false);
    // With exceptions switched off in the parse call, malformed text comes back as a discarded
    // value. It is turned into a plain null here, so one bad row does not abort a whole list.
    if (value.is_discarded()) return nullptr;
    return value;
}


// Turns stored lines into a real booking in three steps: decode the text, build the booking lines
// for the date, and hand the transaction to the journal. A failure in the first two returns before
// journal::book is called, so nothing has been booked by then. On success the result is the number
// of the new booking.
Result<std::int64_t> book_template_lines(const AppState& state, const std::string& company_id,
                                         const std::string& template_id, const std::string& journal_id,
                                         const std::string& lines_text, const Date& date) {
    auto lines = json::decode_text<std::vector<TemplateLine>>(lines_text);
    // Undecodable lines are reported as a storage error, since the text is expected to come from
    // the database rather than from the request.
    if (!lines) return fail(CoreError::storage("template lines invalid: " + lines.error().to_string()));
    auto built = template_booking_lines(template_id, *lines, date);
    if (!built) return fail(built.error());

    Transaction t;
    t.company_id = company_id;
    t.journal_id = journal_id;
    // The description ends in the template's id, not its name, so renaming a template does not
    // change the text of later bookings.
    t.description = std::string(kDescriptionPrefix) + template_id;
    t.date = date;
    t.lines = std::move(*built);
    auto booked = journal::book(state, t, journal::BookingPath::TemplateRun);
    if (!booked) return std::unexpected(booked.error());
    return booked->number;
}

Result<Json> list_booking_templates(storage::Pool& pool, const std::string& company_id) {
    return storage::with_connection<Json>(pool, [&](SQLite::Database& db) -> Result<Json> {
        SQLite::Statement q(db,
                            "SELECT id, name, description, journal_id, lines, last_used, relation_id, match_iban, "
                            "match_name_contains, is_recurring, recurrence_interval, recurring_day, next_run_date, "
                            "last_run_date FROM booking_templates WHERE company_id = ?1 ORDER BY name");
        q.bind(1, company_id);
        // Starts as an explicit array, so a company without templates gets an empty list rather
        // than null.
        Json items = Json::array();
        while (q.executeStep()) items.push_back(template_row(q));
        Json out = Json::object();
        out["items"] = std::move(items);
        return out;
    });
}

Result<std::optional<Json>> fetch_booking_template(storage::Pool& pool, const std::string& company_id,
                                                   const std::string& id) {
    return storage::with_connection<std::optional<Json>>(pool, [&](SQLite::Database& db) -> Result<std::optional<Json>> {
        // Matching on the company as well makes another company's template look the same as one
        // that does not exist.
        SQLite::Statement q(db, "SELECT * FROM booking_templates WHERE id = ?1 AND company_id = ?2");
        q.bind(1, id);
        q.bind(2, company_id);
        // No row is a successful result holding an empty optional; the error side of the Result is
        // left for failures.
        if (!q.executeStep()) return std::optional<Json>{};
        Json o = Json::object();
        o["id"] = q.getColumn("id").getString();
        o["name"] = q.getColumn("name").getString();
        o["description"] = text_or_null(q.getColumn("description"));
        o["journal_id"] = q.getColumn("journal_id").getString();
        o["lines"] = stored_json_or_null(q.getColumn("lines").getString());
        return std::optional<Json>(std::move(o));
    });
}

Result<std::string> save_booking_template(storage::Pool& pool, const std::string& company_id,
                                          const BookingTemplate& body) {
    // A body with an id addresses that template, and one without gets a fresh UUID. The id is
    // returned at the end so that the caller learns a generated one.
    const std::string id = body.id ? *body.id : storage::new_uuid_v4();
    const std::string lines = template_lines_text(body.lines);
    return storage::with_transaction<std::string>(pool, [&](SQLite::Database& db) -> Result<std::string> {
        {
            // The id is unique over all companies: a template of another company is
            // never replaced.
            SQLite::Statement owner(db, "SELECT company_id FROM booking_templates WHERE id = ?1");
            owner.bind(1, id);
            // Three cases: no row means a new template, a row of this company is replaced below,
            // and a row of another company is refused. The check runs in the same transaction as
            // the insert, and must stay ahead of it because the replace looks only at key
            // conflicts, not at who owns the row.
            if (owner.executeStep() && owner.getColumn(0).getString() != company_id) {
                return fail(CoreError::already_exists("BookingTemplate", id));
            }
        }
        SQLite::Statement q(db,
                            "INSERT OR REPLACE INTO booking_templates (id, company_id, name, description, journal_id, "
                            "lines, relation_id, match_iban, match_name_contains, is_recurring, recurrence_interval, "
                            "recurring_day, next_run_date) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                            "?13)");
        q.bind(1, id);
        q.bind(2, company_id);
        q.bind(3, body.name);
        storage::bind_optional(q, 4, body.description);
        q.bind(5, body.journal_id);
        q.bind(6, lines);
        storage::bind_optional(q, 7, body.relation_id);
        storage::bind_optional(q, 8, body.match_iban);
        storage::bind_optional(q, 9, body.match_name_contains);
        // An absent flag is stored as 0, so template_row reads it back as false rather than null.
        q.bind(10, body.is_recurring.value_or(false) ? 1 : 0);
        storage::bind_optional(q, 11, body.recurrence_interval);
        if (body.recurring_day) {
            q.bind(12, *body.recurring_day);
        } else {
            // Binding with an index and no value sets the parameter to NULL.
            q.bind(12);
        }
        storage::bind_optional(q, 13, body.next_run_date);
        q.exec();
        return id;
    });
}

Result<bool> delete_booking_template(storage::Pool& pool, const std::string& company_id, const std::string& id) {
    return storage::with_connection<bool>(pool, [&](SQLite::Database& db) -> Result<bool> {
        SQLite::Statement q(db, "DELETE FROM booking_templates WHERE id = ?1 AND company_id = ?2");
        q.bind(1, id);
        q.bind(2, company_id);
        // exec gives the number of rows deleted, so the result is false when the id is unknown or
        // belongs to another company.
        return q.exec() > 0;
    });
}

// Returns the journal and the lines as raw text, unlike fetch_booking_template, which parses them.
// That is the form book_template_lines takes, so the text is decoded once, at booking time.
Result<std::optional<TemplateBookingSource>> fetch_template_booking_source(storage::Pool& pool,
                                                                           const std::string& company_id,
                                                                           const std::string& id) {
    return storage::with_connection<std::optional<TemplateBookingSource>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<TemplateBookingSource>> {
            SQLite::Statement q(db, "SELECT journal_id, lines FROM booking_templates WHERE company_id = ?1 AND id = ?2");
            q.bind(1, company_id);
            q.bind(2, id);
            if (!q.executeStep()) return std::optional<TemplateBookingSource>{};
            return std::optional<TemplateBookingSource>(
                TemplateBookingSource{q.getColumn(0).getString(), q.getColumn(1).getString()});
        });
}

Result<Json> templates_for_relation(storage::Pool& pool, const std::string& company_id,
                                    const std::string& relation_id) {
    return storage::with_connection<Json>(pool, [&](SQLite::Database& db) -> Result<Json> {
        // Most recently used first, at most five: with seven templates for a relation, the last
        // two are left out. SQLite sorts NULL below other values, so in this descending order
        // templates without a last_used come at the end.
        SQLite::Statement q(db,
                            "SELECT id, name, journal_id, lines FROM booking_templates WHERE company_id = ?1 AND "
                            "relation_id = ?2 ORDER BY last_used DESC LIMIT 5");
        q.bind(1, company_id);
        q.bind(2, relation_id);
        Json items = Json::array();
        while (q.executeStep()) {
            Json o = Json::object();
            o["id"] = q.getColumn("id").getString();
            o["name"] = q.getColumn("name").getString();
            o["journal_id"] = q.getColumn("journal_id").getString();
            o["lines"] = stored_json_or_null(q.getColumn("lines").getString());
            items.push_back(std::move(o));
        }
        Json out = Json::object();
        out["items"] = std::move(items);
        return out;
    });
}

// Looks for a template by IBAN first and falls back to the name when the IBAN is missing or finds
// nothing. The "match" value tells the caller which of the two succeeded.
Result<Json> template_for_bank_line(storage::Pool& pool, const std::string& company_id,
                                    const std::optional<std::string>& iban, const std::optional<std::string>& name) {
    const bool by_iban = iban && !iban->empty();
    const bool by_name = name && !name->empty();
    // Empty strings count as missing, and with neither key present the reply is given without
    // taking a connection from the pool.
    if (!by_iban && !by_name) return match_reply(nullptr, nullptr);
    return storage::with_connection<Json>(pool, [&](SQLite::Database& db) -> Result<Json> {
        if (by_iban) {
            // The IBAN is bound as given, with no change of spacing or case here, so it has to be
            // written the way the template holds it.
            SQLite::Statement q(db,
                                "SELECT id, name, journal_id, lines, relation_id FROM booking_templates WHERE "
                                "company_id = ?1 AND match_iban = ?2 LIMIT 1");
            q.bind(1, company_id);
            q.bind(2, *iban);
            if (q.executeStep()) return match_reply("iban", matched_template(q, "name"));
        }
        if (by_name) {
            // Empty fragments must be kept out: an empty string is found at position 0 of any
            // text, so such a template would match every bank line.
            SQLite::Statement q(db,
                                "SELECT id, name AS tpl_name, journal_id, lines, relation_id, match_name_contains "
                                "FROM booking_templates WHERE company_id = ?1 AND match_name_contains IS NOT NULL "
                                "AND match_name_contains != ''");
            q.bind(1, company_id);
            // Both sides are lowered in code, since SQLite's built-in lower() handles just ASCII
            // by default. The bank line's name stays the same throughout, so it is lowered once
            // before the loop.
            const std::string wanted = unicode_lower(*name);
            while (q.executeStep()) {
                const std::string fragment = unicode_lower(q.getColumn("match_name_contains").getString());
                // The template's fragment must occur inside the bank line's name, not the other
                // way round: "huur" matches "Huur Kantoor", but "huur kantoor" does not match
                // "Huur". The first row that fits ends the search.
                if (wanted.find(fragment) != std::string::npos) {
                    return match_reply("name", matched_template(q, "tpl_name"));
                }
            }
        }
        return match_reply(nullptr, nullptr);
    });
}

}  // namespace vorandel::api
