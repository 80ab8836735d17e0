// Suggested bookings, the drafts review queue and confirmation into bookings.

#include "vorandel/api/integrations/drafts.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>
#include <spdlog/spdlog.h>

#include "vorandel/api/approvals.hpp"
#include "vorandel/api/bank/staged_lines.hpp"
#include "vorandel/api/integrations/amounts.hpp"
#include "vorandel/api/journal/booking_gate.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/storage/outside_items.hpp"

namespace vorandel::api::integrations {

using OrderedJson = nlohmann::ordered_json;

// ---- suggested bookings ----

json::Status decode_record(json::Reader& r, SuggestedLine& out) {
    // The names must match those serialize_suggested_booking writes, because stored suggestions
    // come back through this decoder. The last three are left out of the text when unset, so they
    // cannot become required.
    return json::RecordDecoder(r, "SuggestedLine")
        .required("account_id", out.account_id)
        .required("debit", out.debit)
        .required("credit", out.credit)
        .required("description", out.description)
        .optional("relation_id", out.relation_id)
        .optional("matched_transaction_id", out.matched_transaction_id)
        .optional("invoice_ref", out.invoice_ref)
        .run();
}

// `issues` is required even when there are none: the serializer writes an empty list, and a stored
// suggestion without the key counts as unreadable.
json::Status decode_record(json::Reader& r, SuggestedBooking& out) {
    return json::RecordDecoder(r, "SuggestedBooking")
        .required("date", out.date)
        .required("description", out.description)
        .required("lines", out.lines)
        .required("issues", out.issues)
        .run();
}

namespace {

// The issues with the precision issue set or cleared by the lines' amounts.
std::vector<std::string> issues_by_amounts(const std::vector<SuggestedLine>& lines, std::vector<std::string> issues) {
    // One amount on either side of one line is enough.
    const bool finer = std::ranges::any_of(
        lines, [](const SuggestedLine& l) { return finer_than_cents(l.debit) || finer_than_cents(l.credit); });
    // Removing before adding keeps the issue from appearing twice and places it last. With fine
    // amounts [precision, other] becomes [other, precision]; with amounts in whole cents it
    // becomes [other].
    std::erase(issues, std::string(kAmountPrecisionIssue));
    if (finer) issues.emplace_back(kAmountPrecisionIssue);
    return issues;
}

}  // namespace

// Writes the form that parse_stored_suggestion reads. The precision issue is worked out again from
// the lines, so a caller cannot drop it while an amount is still finer than cents, nor keep it
// once the amounts are corrected.
std::string serialize_suggested_booking(const SuggestedBooking& b) {
    OrderedJson o = OrderedJson::object();
    o["date"] = b.date;
    o["description"] = b.description;
    OrderedJson lines = OrderedJson::array();
    for (const auto& l : b.lines) {
        OrderedJson line = OrderedJson::object();
        line["account_id"] = l.account_id;
        // Amounts are written as text, so they do not pass through a binary floating-point number.
        line["debit"] = l.debit.to_string();
        line["credit"] = l.credit.to_string();
        line["description"] = l.description;
        if (l.relation_id) line["relation_id"] = *l.relation_id;
        if (l.matched_transaction_id) line["matched_transaction_id"] = *l.matched_transaction_id;
        if (l.invoice_ref) line["invoice_ref"] = *l.invoice_ref;
        lines.push_back(std::move(line));
    }
    o["lines"] = std::move(lines);
    o["issues"] = issues_by_amounts(b.lines, b.issues);
    // Invalid UTF-8 in a description is replaced; with the default handler the dump would throw.
    return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Broken JSON, a missing key and an unknown mode all give Never, so drafts are booked without
// review only on an exact, explicit setting. "Always" with a capital is unknown too.
AutoConfirmMode read_auto_confirm_mode(std::string_view config_json) {
    // The last argument turns exceptions off; unreadable text gives a discarded value, tested on
    // the next line.
    const auto parsed = OrderedJson::parse(config_json, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return AutoConfirmMode::Never;
    auto it = parsed.find("auto_confirm_mode");
    if (it == parsed.end() || !it->is_string()) return AutoConfirmMode::Never;
    const auto& mode = it->get_ref<const std::string&>();
    if (mode == "green_only") return AutoConfirmMode::GreenOnly;
    if (mode == "always") return AutoConfirmMode::Always;
    return AutoConfirmMode::Never;
}

// An absent or unknown text becomes None, which auto_confirm_drafts does not accept in either
// mode, so such a draft waits for a person.
MatchConfidence parse_match_confidence(const std::optional<std::string>& text) {
    if (!text) return MatchConfidence::None;
    if (*text == "high") return MatchConfidence::High;
    if (*text == "medium") return MatchConfidence::Medium;
    if (*text == "low") return MatchConfidence::Low;
    return MatchConfidence::None;
}

// A missing suggestion and one that does not decode give the same error and reason, as neither can
// be booked.
IntegrationResult<SuggestedBooking> parse_stored_suggestion(const std::optional<std::string>& text) {
    const auto unreadable = [] {
        return IntegrationError::config("no valid booking suggestion").because("error.integrations.draft.no_suggestion");
    };
    if (!text) return std::unexpected(unreadable());
    auto decoded = json::decode_text<SuggestedBooking>(*text, json::Source::Stored);
    if (!decoded) return std::unexpected(unreadable());
    return std::move(*decoded);
}

// Turns the two amount columns into one amount with a side. Debit 0 and credit 25.00 give a credit
// line of 25.00; a line with neither side above zero is refused, with its number in the reason.
IntegrationResult<TransactionLine> suggested_line_to_transaction_line(const SuggestedLine& line, std::int64_t line_nr,
                                                                      const Date& date) {
    TransactionLine out;
    out.line_nr = line_nr;
    out.account_id = line.account_id;
    // The matched transaction is kept on the booked line as its document reference.
    out.doc_ref = line.matched_transaction_id;
    out.effective_date = date;
    out.description = line.description;
    if (line.debit.is_positive()) {
        out.amount = line.debit;
        out.debit_credit = DebitCredit::Debit;
    } else if (line.credit.is_positive()) {
        out.amount = line.credit;
        out.debit_credit = DebitCredit::Credit;
    } else {
        return std::unexpected(IntegrationError::config("zero-amount line")
                                   .because("error.integrations.draft.zero_amount_line|line_nr=" +
                                            std::to_string(line_nr)));
    }
    out.relation_id = line.relation_id;
    out.invoice_ref = line.invoice_ref;
    return out;
}

// ---- confirmation ----

std::string drafted_before_issue(const std::string& draft_id, const std::string& status,
                                 const std::optional<std::string>& transaction_id) {
    // A booking outranks the status. Booking 42 of draft d7 gives "|transaction_id=42&draft_id=d7"
    // after the key; without a booking a rejected draft gives "|draft_id=d7&status=rejected".
    // drafted_before_now reads draft_id back out of this text, so the parameter name and the
    // separators have to stay the same in both places.
    if (transaction_id) {
        return std::string(kAlreadyBookedIssue) + "|transaction_id=" + *transaction_id + "&draft_id=" + draft_id;
    }
    return std::string(kAlreadyDraftedIssue) + "|draft_id=" + draft_id + "&status=" + status;
}

// Adds the line even when no account is known: it gets an empty account id, and the issue keeps
// the draft from being confirmed. The caller sets the amounts through the returned reference,
// which points into draft.lines and may dangle once another line is added.
SuggestedLine& add_line_to_place(SuggestedBooking& draft, const std::optional<std::string>& account,
                                 const char* missing_issue, std::string description) {
    if (!account) draft.issues.emplace_back(missing_issue);
    SuggestedLine& line = draft.lines.emplace_back();
    line.account_id = account.value_or("");
    line.description = std::move(description);
    return line;
}

namespace {

// The booking's refusal, named by its own key and parameters as the booking road answers
// it: a validation by its key (or, for a plain sentence, as "error.validation" with the
// sentence), a closed period with its year and period, an unbalanced booking with its
// two sides.
IntegrationError map_confirm_booking_error(const CoreError& e) {
    // The full error is logged here because the mapped one may keep only part of it.
    spdlog::warn("confirm_draft journal error: {}", e.to_string());
    if (const auto* v = e.get<error_case::Validation>()) {
        // A message such as "error.some_key|a=1" is passed on unchanged, while "Some sentence"
        // becomes "error.validation|message=Some sentence".
        const bool keyed = v->message.starts_with("error.");
        return IntegrationError::config(v->message).because(keyed ? v->message
                                                                  : "error.validation|message=" + v->message);
    }
    if (const auto* closed = e.get<error_case::PeriodClosed>()) {
        return IntegrationError::config("period closed")
            .because("error.period_closed|year=" + std::to_string(closed->year) +
                     "&period=" + std::to_string(closed->period));
    }
    if (const auto* unbalanced = e.get<error_case::NotBalanced>()) {
        return IntegrationError::config("transaction not balanced")
            .because("error.not_balanced|debit=" + unbalanced->debit.to_string() +
                     "&credit=" + unbalanced->credit.to_string());
    }
    // Any other kind of error is passed on as a storage error with its whole text.
    return IntegrationError::storage(e.to_string());
}

// A draft that is no longer waiting for review, with the status it has when known.
IntegrationError not_pending(const std::optional<std::string>& status) {
    // With a known status the reason ends in, for instance, "|match_status=confirmed"; without one
    // the key stands alone.
    return IntegrationError::config("draft not in pending_review state")
        .because("error.integrations.draft.not_pending" + (status ? "|match_status=" + *status : std::string()));
}

// The value of parameter `name` of an issue ("key|a=1&b=2").
std::optional<std::string> issue_parameter(std::string_view issue, std::string_view name) {
    // An issue without a bar is a bare key and has no parameters.
    const auto bar = issue.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    std::string_view rest = issue.substr(bar + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        // At the last piece `amp` is npos and substr takes the rest, so the last parameter needs
        // no case of its own.
        const std::string_view piece = rest.substr(0, amp);
        // The size is tested first so that the index stays in range, and the "=" keeps the name
        // "draft" from matching "draft_id=d7". In "key|transaction_id=42&draft_id=d7" the name
        // "draft_id" passes over the first piece and gives "d7".
        if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=') {
            return std::string(piece.substr(name.size() + 1));
        }
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    return std::nullopt;
}

// An issue by which an earlier draft of the item holds this one, as things stand now: a
// booking that has gone since (deleted or reversed) is no booking of the item, so the issue
// names the earlier draft as it is now (its standing booking, or its status); it goes when
// that draft is gone. Any other issue stays as it is.
std::optional<std::string> drafted_before_now(SQLite::Database& db, const std::string& company_id,
                                              const std::string& issue) {
    // The bar is part of the comparison, so a longer key that merely begins with the same text is
    // not taken for this one.
    const bool booked = issue.starts_with(std::string(kAlreadyBookedIssue) + "|");
    if (!booked && !issue.starts_with(std::string(kAlreadyDraftedIssue) + "|")) return issue;
    const auto draft_id = issue_parameter(issue, "draft_id");
    if (!draft_id) return issue;
    // The CASE gives the transaction only while its booking stands. Otherwise the column is null
    // and the issue is rewritten in its form with the status.
    SQLite::Statement q(db, "SELECT e.match_status, CASE WHEN " + storage::draft_names_standing_booking_sql("e") +
                                " THEN e.transaction_id END FROM integration_events e WHERE e.company_id = ?1 AND "
                                "e.id = ?2");
    q.bind(1, company_id);
    q.bind(2, *draft_id);
    // No row means the earlier draft is gone from this company, and nullopt tells the caller to
    // drop the issue.
    if (!q.executeStep()) return std::nullopt;
    const auto text = [&](int column) {
        return q.getColumn(column).isNull() ? std::optional<std::string>{} : q.getColumn(column).getString();
    };
    return drafted_before_issue(*draft_id, text(0).value_or(""), text(1));
}

// The booking a pending draft holds, read on the connection of the write that books it:
// what is booked is what the draft says when it is marked.
IntegrationResult<Transaction> read_draft_booking(SQLite::Database& db, const std::string& draft_id,
                                                  const std::string& company_id,
                                                  const std::optional<std::string>& journal_id) {
    // A draft of another company gives no row and is answered as not found, just like an unknown
    // id.
    SQLite::Statement q(db,
                        "SELECT integration_id, suggested_lines_json, match_status, provider, external_id, event_type, "
                        "COALESCE(provider_account, '') FROM integration_events WHERE id = ?1 AND company_id = ?2");
    q.bind(1, draft_id);
    q.bind(2, company_id);
    if (!q.executeStep()) return std::unexpected(IntegrationError::not_found(draft_id));
    const std::string integration_id = q.getColumn(0).getString();
    // These five values identify the outside item. The lookup further down uses them to find
    // another draft of the same item.
    const storage::OutsideItem item{company_id, q.getColumn(3).getString(), q.getColumn(4).getString(),
                                    q.getColumn(5).getString(), q.getColumn(6).getString()};
    const std::optional<std::string> stored =
        q.getColumn(1).isNull() ? std::nullopt : std::optional<std::string>(q.getColumn(1).getString());
    // A null status is tested on its own, because it has no text to name in the reason.
    if (q.getColumn(2).isNull()) return std::unexpected(not_pending(std::nullopt));
    if (const std::string status = q.getColumn(2).getString(); status != "pending_review") {
        return std::unexpected(not_pending(status));
    }
    auto suggestion = parse_stored_suggestion(stored);
    if (!suggestion) return std::unexpected(suggestion.error());
    // Also a draft stored before its amounts were checked is held by them.
    suggestion->issues = issues_by_amounts(suggestion->lines, std::move(suggestion->issues));
    std::vector<std::string> issues;
    for (const auto& issue : suggestion->issues) {
        if (auto now = drafted_before_now(db, company_id, issue)) issues.push_back(std::move(*now));
    }
    // The books decide, not only what the draft says: an item another draft holds booked by
    // a standing booking is booked already, whatever issues this draft still carries (an
    // issue cleared by an edit, a draft brought back to review).
    if (const auto holder = storage::draft_holding_item_in(db, item, storage::OtherDrafts::OtherThan, draft_id, true)) {
        std::string booked = drafted_before_issue(holder->id, holder->status, holder->standing_transaction_id);
        // The same text may already be among the issues. It is taken out and put in front, so it
        // appears once and, as the first issue, gives the reason of the refusal.
        std::erase(issues, booked);
        issues.insert(issues.begin(), std::move(booked));
    }
    suggestion->issues = std::move(issues);
    // A single remaining issue blocks the booking. The message lists them all, joined by commas.
    if (!suggestion->issues.empty()) {
        std::string keys;
        for (const auto& k : suggestion->issues) keys += (keys.empty() ? "" : ", ") + k;
        // The first issue holds the draft: its key and parameters are the reason.
        return std::unexpected(
            IntegrationError::config("suggestion has unresolved issues: " + keys).because(suggestion->issues.front()));
    }

    std::string journal;
    // A journal given by the caller wins; otherwise the one set on the integration is used. This
    // comes after the issues, so a draft with both problems reports its issues first.
    if (journal_id) {
        journal = *journal_id;
    } else {
        SQLite::Statement j(db, "SELECT sync_journal_id FROM integrations WHERE id = ?1");
        j.bind(1, integration_id);
        // An integration that no longer exists and one without a journal are refused alike.
        if (!j.executeStep() || j.getColumn(0).isNull()) {
            return std::unexpected(
                IntegrationError::config("no journal configured").because("error.integrations.draft.no_journal"));
        }
        journal = j.getColumn(0).getString();
    }

    const auto date = parse_date(suggestion->date);
    if (!date) {
        return std::unexpected(IntegrationError::config("invalid date " + suggestion->date)
                                   .because("error.integrations.draft.invalid_date|date=" + suggestion->date));
    }

    Transaction transaction;
    transaction.company_id = company_id;
    transaction.journal_id = journal;
    transaction.description = suggestion->description;
    transaction.date = *date;
    // Lines are numbered from 1 in their stored order and all take the date of the draft. One
    // refused line refuses the whole booking.
    std::int64_t nr = 1;
    for (const auto& l : suggestion->lines) {
        auto line = suggested_line_to_transaction_line(l, nr++, *date);
        if (!line) return std::unexpected(line.error());
        transaction.lines.push_back(std::move(*line));
    }
    return transaction;
}

}  // namespace

// Returns the number of the new booking. The write can fail only with a CoreError, so the more
// exact IntegrationError is carried out in `refused` and preferred afterwards; errors without one
// are translated by map_confirm_booking_error. `automatic` changes nothing but the status the
// draft receives.
IntegrationResult<std::int64_t> confirm_draft(const AppState& state, const std::string& draft_id,
                                              const std::string& company_id,
                                              const std::optional<std::string>& journal_id, bool automatic) {
    // The draft is read, booked through the booking gate and marked, and the bank line a
    // payout's draft claimed is booked with it, in one write: an edit lands before it (and
    // is booked) or after it (and finds the draft no longer pending), and of two
    // confirmations racing only one books.
    std::optional<IntegrationError> refused;
    const std::string mark = automatic ? "auto_booked" : "confirmed";
    std::vector<ApprovalNotice> mail;
    auto booked = storage::with_transaction<journal::GateResult>(
        *state.pool, [&](SQLite::Database& db) -> Result<journal::GateResult> {
            // Both are filled from inside the write, so they start empty each time it runs and
            // hold nothing of an earlier attempt.
            mail.clear();
            refused.reset();
            auto transaction = read_draft_booking(db, draft_id, company_id, journal_id);
            if (!transaction) {
                refused = transaction.error();
                // Failing here ends the whole write; the caller receives `refused` and not this
                // text.
                return fail(CoreError::validation(transaction.error().display()));
            }
            // Approval notices are only collected in `mail` at this point; they go out after the
            // write.
            auto gated = journal::book_in(db, *transaction, journal::BookingPath::IntegrationDraft, mail);
            if (!gated) return gated;
            const std::int64_t number = gated->number;
            SQLite::Statement q(db,
                                "UPDATE integration_events SET match_status = ?1, transaction_id = ?2 WHERE id = ?3 "
                                "AND company_id = ?4 AND match_status = 'pending_review'");
            q.bind(1, mark);
            // Stored as text, which is how the other queries read this column.
            q.bind(2, std::to_string(number));
            q.bind(3, draft_id);
            q.bind(4, company_id);
            // The update repeats the condition on the status and reports the rows it changed. Zero
            // means the draft stopped waiting after it was read, and the booking just made must
            // then fail together with the mark.
            if (q.exec() != 1) {
                refused = not_pending(std::nullopt);
                return fail(CoreError::validation("draft not in pending_review state"));
            }
            // A payout's draft pays the bank line it claimed: that line is booked with it,
            // unless it was booked on its own meanwhile (then booking both would count the
            // money twice).
            SQLite::Statement line(db,
                                   "SELECT b.status, b.id FROM integration_events e JOIN bank_staging_lines b ON b.id = "
                                   "e.bank_line_id AND b.company_id = e.company_id WHERE e.id = ?1 AND e.company_id = ?2");
            line.bind(1, draft_id);
            line.bind(2, company_id);
            // No row means the draft claimed no bank line, so the booking and the mark complete
            // the work.
            if (!line.executeStep()) return gated;
            if (line.getColumn(0).getString() == "booked") {
                refused = IntegrationError::config("bank line already booked")
                              .because("error.bank.already_booked|bank_line_id=" + line.getColumn(1).getString());
                return fail(CoreError::validation("bank line already booked"));
            }
            // The bank line receives the number of the same booking, inside the same write, so
            // neither is kept without the other.
            bank::mark_staged_line_booked(db, company_id, line.getColumn(1).getInt64(), number);
            return gated;
        });
    // Sent only once the write has succeeded, so approvers hear nothing of a booking that was
    // undone.
    if (booked) notify_approvers(state, mail);
    if (!booked) {
        if (refused) return std::unexpected(*refused);
        return std::unexpected(map_confirm_booking_error(booked.error()));
    }
    return booked->number;
}

// Returns how many drafts were booked. A failed read, an unknown integration, a missing journal
// and the mode Never all give 0 and no error. The candidates are read first and then confirmed one
// at a time through confirm_draft.
std::uint64_t auto_confirm_drafts(const AppState& state, const std::string& integration_id,
                                  const std::string& company_id) {
    struct Setting {
        std::string config_json;
        std::optional<std::string> journal;
    };
    auto setting = storage::with_connection<std::optional<Setting>>(
        *state.pool, [&](SQLite::Database& db) -> Result<std::optional<Setting>> {
            SQLite::Statement q(db, "SELECT config_json, sync_journal_id FROM integrations WHERE id = ?1 AND company_id = ?2");
            q.bind(1, integration_id);
            q.bind(2, company_id);
            if (!q.executeStep()) return std::optional<Setting>{};
            Setting s;
            s.config_json = q.getColumn(0).getString();
            if (!q.getColumn(1).isNull()) s.journal = q.getColumn(1).getString();
            return std::optional<Setting>(std::move(s));
        });
    // The journal is checked up front because confirm_draft is called without one below and would
    // refuse draft after draft.
    if (!setting || !*setting || !(*setting)->journal) return 0;
    const AutoConfirmMode mode = read_auto_confirm_mode((*setting)->config_json);
    if (mode == AutoConfirmMode::Never) return 0;

    using Pending = std::vector<std::pair<std::string, std::optional<std::string>>>;
    // The ids are collected before the first confirmation, so this read is finished when
    // confirm_draft starts its own writes. Drafts with a returned_from_transaction_id are left out
    // and stay in the queue for a person.
    auto pending = storage::with_connection<Pending>(*state.pool, [&](SQLite::Database& db) -> Result<Pending> {
        SQLite::Statement q(db,
                            "SELECT id, match_confidence FROM integration_events WHERE integration_id = ?1 AND "
                            "company_id = ?2 AND match_status = 'pending_review' AND returned_from_transaction_id "
                            "IS NULL");
        q.bind(1, integration_id);
        q.bind(2, company_id);
        Pending out;
        while (q.executeStep()) {
            std::optional<std::string> confidence;
            if (!q.getColumn(1).isNull()) confidence = q.getColumn(1).getString();
            out.emplace_back(q.getColumn(0).getString(), std::move(confidence));
        }
        return out;
    });
    if (!pending) return 0;

    std::uint64_t count = 0;
    for (const auto& [draft_id, confidence_text] : *pending) {
        const MatchConfidence confidence = parse_match_confidence(confidence_text);
        // High confidence is enough in both modes, Medium and Low only in the mode Always, and
        // None in neither. With GreenOnly a Medium draft therefore stays pending.
        const bool eligible = confidence == MatchConfidence::High ||
                              (mode == AutoConfirmMode::Always &&
                               (confidence == MatchConfidence::Medium || confidence == MatchConfidence::Low));
        if (!eligible) continue;
        // Each draft has its own write, so a failure leaves the earlier bookings in place and the
        // loop goes on. A draft handled by someone since the list was read is refused there, as it
        // is no longer pending.
        auto booked = confirm_draft(state, draft_id, company_id, std::nullopt, true);
        if (booked) {
            ++count;
        } else {
            spdlog::warn("auto-confirm: draft {} for integration {} failed: {}", draft_id, integration_id,
                         booked.error().display());
        }
    }
    if (count > 0) spdlog::info("auto-confirmed {} drafts for integration {}", count, integration_id);
    return count;
}

// ---- the review queue ----

namespace {

// A draft whose connection is gone is listed and shown too (its integration name null),
// as the counts count it.
constexpr const char* kDraftColumns =
    "SELECT e.id, e.integration_id, e.provider, e.external_id, e.event_type, e.match_confidence, "
    "e.match_reasons_json, e.suggested_lines_json, e.matched_invoice_id, e.matched_relation_id, e.match_status, "
    "e.processed_at, e.transaction_id, i.name as integration_name, e.payload_json FROM integration_events e "
    "LEFT JOIN integrations i ON i.id = e.integration_id AND i.company_id = e.company_id ";

// Stored text that does not parse is shown as null, so one bad row does not fail the whole list.
OrderedJson parsed_or_null(const SQLite::Column& c) {
    if (c.isNull()) return nullptr;
    auto v = OrderedJson::parse(c.getString(), nullptr, false);
    return v.is_discarded() ? OrderedJson(nullptr) : v;
}

// The indexes follow the order of the columns in kDraftColumns, so a column added or moved there
// must be followed here. The match reasons (6) and the payload (14) are left out;
// get_integration_draft adds them for a single draft.
OrderedJson read_integration_draft_row(SQLite::Statement& q) {
    auto opt = [](const SQLite::Column& c) { return c.isNull() ? OrderedJson(nullptr) : OrderedJson(c.getString()); };
    OrderedJson o = OrderedJson::object();
    o["id"] = q.getColumn(0).getString();
    o["integration_id"] = q.getColumn(1).getString();
    o["integration_name"] = opt(q.getColumn(13));
    o["provider"] = q.getColumn(2).getString();
    o["external_id"] = q.getColumn(3).getString();
    o["event_type"] = q.getColumn(4).getString();
    o["match_confidence"] = opt(q.getColumn(5));
    o["matched_invoice_id"] = opt(q.getColumn(8));
    o["matched_relation_id"] = opt(q.getColumn(9));
    o["match_status"] = opt(q.getColumn(10));
    o["processed_at"] = q.getColumn(11).getString();
    o["transaction_id"] = opt(q.getColumn(12));
    o["suggestion"] = parsed_or_null(q.getColumn(7));
    return o;
}

}  // namespace

Result<OrderedJson> list_integration_drafts(storage::Pool& pool, const DraftListFilter& f) {
    // A limit of 0 becomes 1 and 5000 becomes 1000. The lower bound matters because SQLite reads a
    // negative LIMIT as no limit at all.
    const std::int64_t limit = std::clamp<std::int64_t>(f.limit, 1, 1000);
    return storage::with_connection<OrderedJson>(pool, [&](SQLite::Database& db) -> Result<OrderedJson> {
        std::string sql = std::string(kDraftColumns) + "WHERE e.company_id = ?1 AND e.match_status = ?2 ";
        // The parameters are numbered, so ?4 may stand before ?3 in the text. It is bound below
        // under the same condition, since binding a parameter the statement lacks is an error.
        if (f.integration_id) sql += "AND e.integration_id = ?4 ";
        sql += "ORDER BY e.processed_at DESC LIMIT ?3";
        SQLite::Statement q(db, sql);
        q.bind(1, f.company_id);
        q.bind(2, f.status);
        q.bind(3, static_cast<std::int64_t>(limit));
        if (f.integration_id) q.bind(4, *f.integration_id);
        OrderedJson items = OrderedJson::array();
        while (q.executeStep()) items.push_back(read_integration_draft_row(q));
        OrderedJson body = OrderedJson::object();
        body["items"] = std::move(items);
        return body;
    });
}

// Takes all five counts from one pass over the company's events. SUM over no rows is null, hence
// the COALESCE to 0.
Result<OrderedJson> count_integration_drafts(storage::Pool& pool, const std::string& company_id) {
    return storage::with_connection<OrderedJson>(pool, [&](SQLite::Database& db) -> Result<OrderedJson> {
        // The seven-day window compares times, not texts: processed_at is RFC 3339.
        SQLite::Statement q(
            db,
            "SELECT COALESCE(SUM(CASE WHEN match_status = 'pending_review' THEN 1 ELSE 0 END), 0), "
            "COALESCE(SUM(CASE WHEN match_confidence = 'high' AND match_status = 'pending_review' THEN 1 ELSE 0 END), 0), "
            "COALESCE(SUM(CASE WHEN match_confidence = 'medium' AND match_status = 'pending_review' THEN 1 ELSE 0 END), 0), "
            "COALESCE(SUM(CASE WHEN match_confidence IN ('low', 'none') AND match_status = 'pending_review' THEN 1 ELSE 0 "
            "END), 0), "
            "COALESCE(SUM(CASE WHEN match_status = 'auto_booked' AND datetime(processed_at) >= datetime('now','-7 days') "
            "THEN 1 ELSE 0 END), 0) FROM integration_events WHERE company_id = ?1");
        q.bind(1, company_id);
        // The result is not tested because an aggregate without GROUP BY gives one row even for an
        // empty table.
        q.executeStep();
        OrderedJson o = OrderedJson::object();
        o["pending_total"] = q.getColumn(0).getInt64();
        o["pending_high"] = q.getColumn(1).getInt64();
        o["pending_medium"] = q.getColumn(2).getInt64();
        o["pending_low_or_none"] = q.getColumn(3).getInt64();
        o["auto_booked_last_7d"] = q.getColumn(4).getInt64();
        return o;
    });
}

// The result has two layers: the outer one carries a storage error, the inner optional tells that
// no such draft exists in this company.
Result<OrderedJson> get_integration_draft(storage::Pool& pool, const std::string& id, const std::string& company_id) {
    auto found = storage::with_connection<std::optional<OrderedJson>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<OrderedJson>> {
            SQLite::Statement q(db, std::string(kDraftColumns) + "WHERE e.id = ?1 AND e.company_id = ?2");
            q.bind(1, id);
            q.bind(2, company_id);
            if (!q.executeStep()) return std::optional<OrderedJson>{};
            OrderedJson o = read_integration_draft_row(q);
            // Added only for a single draft, so the list does not carry every payload.
            o["payload"] = parsed_or_null(q.getColumn(14));
            o["match_reasons"] = parsed_or_null(q.getColumn(6));
            return std::optional<OrderedJson>(std::move(o));
        });
    if (!found) return std::unexpected(found.error());
    if (!*found) return fail(CoreError::not_found("IntegrationDraft", id));
    return std::move(**found);
}

// Tests and changes the status in one statement, so a draft confirmed a moment earlier is not
// overwritten.
Result<void> reject_integration_draft(storage::Pool& pool, const std::string& id, const std::string& company_id) {
    auto changed = storage::with_transaction<int>(pool, [&](SQLite::Database& db) -> Result<int> {
        SQLite::Statement q(db,
                            "UPDATE integration_events SET match_status = 'rejected' WHERE id = ?1 AND company_id = ?2 "
                            "AND match_status = 'pending_review'");
        q.bind(1, id);
        q.bind(2, company_id);
        return q.exec();
    });
    if (!changed) return std::unexpected(changed.error());
    // Zero rows covers an unknown id, another company's draft and a draft no longer pending; all
    // three are answered as not found.
    if (*changed == 0) return fail(CoreError::not_found("IntegrationDraft", id));
    return {};
}

// An argument that is not given leaves its column as it is, through COALESCE. For the same reason
// this function cannot set a column back to null.
Result<void> update_integration_draft(storage::Pool& pool, const std::string& id, const std::string& company_id,
                                      const std::optional<SuggestedBooking>& suggestion,
                                      const std::optional<std::string>& matched_invoice_id,
                                      const std::optional<std::string>& matched_relation_id) {
    auto bind_opt = [](SQLite::Statement& q, int i, const std::optional<std::string>& v) {
        if (v) {
            q.bind(i, *v);
        } else {
            // Binding an index without a value binds null, which COALESCE then passes over.
            q.bind(i);
        }
    };
    // Serializing sets or clears the precision issue by the new amounts, while the other issues
    // are stored as the caller gives them.
    const std::optional<std::string> text =
        suggestion ? std::optional<std::string>(serialize_suggested_booking(*suggestion)) : std::nullopt;
    auto changed = storage::with_transaction<int>(pool, [&](SQLite::Database& db) -> Result<int> {
        SQLite::Statement q(db,
                            "UPDATE integration_events SET suggested_lines_json = COALESCE(?1, suggested_lines_json), "
                            "matched_invoice_id = COALESCE(?2, matched_invoice_id), matched_relation_id = "
                            "COALESCE(?3, matched_relation_id) WHERE id = ?4 AND company_id = ?5 AND match_status = "
                            "'pending_review'");
        bind_opt(q, 1, text);
        bind_opt(q, 2, matched_invoice_id);
        bind_opt(q, 3, matched_relation_id);
        q.bind(4, id);
        q.bind(5, company_id);
        return q.exec();
    });
    if (!changed) return std::unexpected(changed.error());
    // SQLite also counts a matched row whose values stay the same, so a call that sets nothing on
    // a pending draft still succeeds.
    if (*changed == 0) return fail(CoreError::not_found("IntegrationDraft", id));
    return {};
}

}  // namespace vorandel::api::integrations
