/*
 * Takes a posted list of journal entries through checking and booking for one company. The handler
 * decodes the request, turns the entries into transactions, then checks accounts, journals,
 * relations and decimal places against the company's data. Errors from these stages gather in one
 * list, and a single error ends the import before booking starts. What passes is booked in one
 * write, where a duplicate takes everything back but a refusal by the gate costs just that entry.
 * The position of an entry in the request travels along the whole way, so that every reply can
 * point at what was sent.
 */
#include "vorandel/api/journal/entry_import.hpp"

#include <map>
#include <set>

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/api/approvals.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/journal/booking.hpp"
#include "vorandel/api/journal/booking_gate.hpp"
#include "vorandel/api/currency/rates.hpp"
#include "vorandel/api/journal/duplicates.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/ledger/records_json.hpp"
#include "vorandel/storage/sqlite_journal_store.hpp"

namespace vorandel::api::journal {
namespace {

using Json = nlohmann::ordered_json;

// The account, journal and relation ids of the entries that the company does not have.
struct MissingReferences {
    // Sets, because the handler asks for each line in turn whether its id is among the missing
    // ones.
    std::set<std::string> accounts;
    std::set<std::string> journals;
    std::set<std::string> relations;
};

// Gathers the ids of all entries first and asks for them together, so the number of lookups stays
// at three however many entries there are. The lists may hold the same id many times; the sets in
// the result hold it once.
Result<MissingReferences> missing_references(storage::Pool& pool, const std::string& company_id,
                                             const std::vector<ConvertedEntry>& entries) {
    std::vector<std::string> accounts;
    std::vector<std::string> journals;
    std::vector<std::string> relations;
    for (const auto& c : entries) {
        journals.push_back(c.transaction.journal_id);
        for (const auto& line : c.transaction.lines) {
            accounts.push_back(line.account_id);
            // An empty relation id counts as no relation, so it is not looked up and cannot be
            // reported as missing.
            if (line.relation_id && !line.relation_id->empty()) relations.push_back(*line.relation_id);
        }
    }
    return storage::with_connection<MissingReferences>(pool, [&](SQLite::Database& db) -> Result<MissingReferences> {
        auto missing_accounts = storage::missing_ledger_accounts(db, company_id, accounts);
        if (!missing_accounts) return std::unexpected(missing_accounts.error());
        auto missing_journals = storage::missing_journals(db, company_id, journals);
        if (!missing_journals) return std::unexpected(missing_journals.error());
        auto missing_relations = storage::missing_relations(db, company_id, relations);
        if (!missing_relations) return std::unexpected(missing_relations.error());
        return MissingReferences{{missing_accounts->begin(), missing_accounts->end()},
                                 {missing_journals->begin(), missing_journals->end()},
                                 {missing_relations->begin(), missing_relations->end()}};
    });
}

Json error_list(const std::vector<ImportError>& errors) {
    Json list = Json::array();
    for (const auto& e : errors) list.push_back(to_json(e));
    return list;
}

// Goes out with HTTP 200 like the other replies built here: a client has to read "status" to learn
// that nothing was booked.
Response validation_reply(const std::vector<ImportError>& errors) {
    Json body = Json::object();
    body["status"] = "validation_error";
    body["errors"] = error_list(errors);
    return Response::json(200, json_text(body));
}

// An entry of the import that repeats what is booked, or an earlier entry of the same
// import, with what it repeats.
struct EntryDuplicate {
    // Position in the request's list, not among the converted entries.
    std::size_t entry_index = 0;
    std::vector<DuplicateCandidate> booked;  // earlier bookings of the company
    std::vector<std::pair<std::size_t, DuplicateCandidate>> entries;  // earlier entries, by index
};

// The outcome of the booking write. Either duplicates is filled and the other two are empty, or
// ids and failures together account for the entries handed in.
struct EntryBookings {
    // Numbers given by the gate, in the order of the entries; an entry that was refused leaves no
    // gap or placeholder here.
    std::vector<std::int64_t> ids;
    std::vector<ImportError> failures;
    std::vector<EntryDuplicate> duplicates;  // when not empty, nothing is stored
};

// Books the checked entries in one write, each in a savepoint of its own so that an entry
// the gate refuses leaves the others booked. Unless `force`, each entry is first looked up
// in the books as they stand in this write, with the entries before it booked: one that
// repeats a booked invoice, resembles an earlier booking (as the manual booking's
// duplicate warning finds it) or repeats an earlier entry of this import is a duplicate,
// and then nothing of the import is kept. Two imports of one list at once are answered as
// the same imports one after another.
Result<EntryBookings> book_entries(const AppState& state, std::vector<ConvertedEntry>& entries, bool force) {
    // Filled while booking but sent after the write has succeeded, so that no approver hears of a
    // booking that was rolled back.
    std::vector<ApprovalNotice> mail;
    EntryBookings out;
    bool held_back = false;
    auto done = storage::with_large_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        // The body resets everything it fills outside itself, so its results describe one run from
        // the start and do not add to what an earlier run left.
        mail.clear();
        out = EntryBookings{};
        held_back = false;
        // Tells a candidate that this write has just booked from one that was there before. If
        // entry 0 was booked as 41 and entry 2 looks the same, the lookup for entry 2 returns id
        // 41, which leads back to entry 0.
        std::map<std::int64_t, std::size_t> entry_of_number;  // this import's bookings
        for (auto& c : entries) {
            if (!force) {
                // Runs on the connection of the open write; that is how it sees the entries booked
                // a moment ago in this loop.
                auto found = find_entry_duplicate_candidates(db, c.transaction.company_id, c.transaction);
                if (!found) return std::unexpected(found.error());
                if (!found->empty()) {
                    EntryDuplicate d{c.entry_index, {}, {}};
                    for (auto& candidate : *found) {
                        const auto earlier = entry_of_number.find(candidate.id);
                        if (earlier == entry_of_number.end()) {
                            d.booked.push_back(std::move(candidate));
                        } else {
                            d.entries.emplace_back(earlier->second, std::move(candidate));
                        }
                    }
                    out.duplicates.push_back(std::move(d));
                }
            }
            // An entry found to be a duplicate is still booked here, so that later ones are
            // compared with it too: of three equal entries, the third can name both the first and
            // the second. The rollback at the end removes them all.
            auto number = storage::with_transaction<GateResult>(
                *state.pool, [&](SQLite::Database& entry_db) -> Result<GateResult> {
                    return book_in(entry_db, c.transaction, BookingPath::EntryImport, mail);
                });
            // A refusal is noted and the loop goes on. Returning the error from here would fail
            // the outer write and undo the entries already booked.
            if (!number) {
                out.failures.push_back({c.entry_index, std::nullopt, number.error().to_string()});
                continue;
            }
            entry_of_number.emplace(number->number, c.entry_index);
            out.ids.push_back(number->number);
        }
        // Success even when failures is not empty: the entries that were booked are kept.
        if (out.duplicates.empty()) return {};
        // Set before the deliberate error below, which the caller of the write could not otherwise
        // tell from a real storage failure.
        held_back = true;
        return fail(CoreError::validation("duplicates"));  // takes back every entry booked
    });
    // Has to come before the test of done, which holds an error in this case as well. The ids
    // belong to bookings that no longer exist, and the refusals to an attempt that was undone, so
    // neither is reported.
    if (held_back) {
        out.ids.clear();
        out.failures.clear();
        return out;
    }
    if (!done) return std::unexpected(done.error());
    notify_approvers(state, mail);
    return out;
}

// {"status":"duplicate_warning","duplicates":[{"entry_index":..,"candidates":[..]}],"message":..}:
// a candidate that is an earlier entry of the import names its entry_index in place of an id.
Response duplicates_reply(const std::vector<EntryDuplicate>& duplicates) {
    Json list = Json::array();
    for (const auto& d : duplicates) {
        Json candidates = Json::array();
        for (const auto& c : d.booked) candidates.push_back(to_json(c));
        for (const auto& [index, c] : d.entries) {
            Json o = to_json(c);
            // The id was that of a booking taken back with the import, so it would point at
            // nothing. Building a new object puts entry_index first, with the remaining fields
            // following in their own order.
            o.erase("id");
            Json entry = Json::object();
            entry["entry_index"] = index;
            entry.update(o);
            candidates.push_back(std::move(entry));
        }
        Json o = Json::object();
        o["entry_index"] = d.entry_index;
        o["candidates"] = std::move(candidates);
        list.push_back(std::move(o));
    }
    Json body = Json::object();
    body["status"] = "duplicate_warning";
    body["duplicates"] = std::move(list);
    body["message"] = kDuplicateWarningMessage;
    return Response::json(200, json_text(body));
}

}  // namespace

// Both amounts are optional here; that exactly one is positive is checked during conversion, where
// the error can name the entry and the line.
json::Status decode_record(json::Reader& r, ImportLine& out) {
    return json::RecordDecoder(r, "ImportLine")
        .required("account_id", out.account_id)
        .optional("debit", out.debit)
        .optional("credit", out.credit)
        .optional("description", out.description)
        .optional("relation_id", out.relation_id)
        .optional("invoice_ref", out.invoice_ref)
        .run();
}

json::Status decode_record(json::Reader& r, ImportEntry& out) {
    return json::RecordDecoder(r, "ImportEntry")
        .optional("journal_id", out.journal_id)
        .required("date", out.date)
        .required("description", out.description)
        .required("lines", out.lines)
        .run();
}

json::Status decode_record(json::Reader& r, ImportEntriesBody& out) {
    return json::RecordDecoder(r, "ImportEntriesBody")
        .optional("company_id", out.company_id)
        .required("entries", out.entries)
        .run();
}

nlohmann::ordered_json to_json(const ImportError& e) {
    Json o = Json::object();
    o["entry_index"] = e.entry_index;
    // Left out for an error about the entry as a whole. Both indexes count from zero, while
    // line_nr of a booked line counts from one.
    if (e.line_index) o["line_index"] = *e.line_index;
    o["message"] = e.message;
    return o;
}

// Each entry ends up either in converted or with at least one error, and a bad entry does not stop
// the next, so one reply can name the problems of many entries. No database is used here.
ImportConversion convert_import_entries(const std::string& company_id, const std::vector<ImportEntry>& entries) {
    ImportConversion out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ImportEntry& entry = entries[i];
        auto date = parse_row_date(entry.date);
        if (!date) {
            out.errors.push_back({i, std::nullopt, "invalid date '" + entry.date + "': " + date.error()});
            continue;
        }
        // The trimmed text only decides whether a journal was given; a blank one falls back to
        // MEMO like an absent one.
        const bool has_journal = entry.journal_id && !trim_unicode_space(*entry.journal_id).empty();
        if (entry.lines.empty()) {
            out.errors.push_back({i, std::nullopt, "entry has no lines"});
            continue;
        }

        Transaction t;
        t.company_id = company_id;
        // Not yet numbered: the number comes back from the gate when the entry is booked.
        t.id = 0;
        t.journal_id = has_journal ? *entry.journal_id : std::string("MEMO");
        t.description = entry.description;
        // Period and year follow the calendar date: 15 March 2024 goes to period 3 of 2024.
        t.period_number = calendar_month(*date);
        t.fiscal_year = calendar_year(*date);
        t.date = *date;

        Decimal debit_total, credit_total;
        bool line_failed = false;
        bool too_large = false;
        for (std::size_t j = 0; j < entry.lines.size(); ++j) {
            const ImportLine& line = entry.lines[j];
            // Each caller continues with the next line afterwards, so a line yields at most one
            // error here while the other lines are still checked.
            auto fail_line = [&](std::string message) {
                out.errors.push_back({i, j, std::move(message)});
                line_failed = true;
            };
            const std::string account(trim_unicode_space(line.account_id));
            if (account.empty()) {
                fail_line("account_id required");
                continue;
            }
            const std::string debit_text = line.debit.value_or("0");
            auto debit = Decimal::parse_exact(debit_text);
            if (!debit) {
                fail_line("invalid debit '" + debit_text + "': " + debit.error().message);
                continue;
            }
            const std::string credit_text = line.credit.value_or("0");
            auto credit = Decimal::parse_exact(credit_text);
            if (!credit) {
                fail_line("invalid credit '" + credit_text + "': " + credit.error().message);
                continue;
            }
            // Equal answers mean both sides are positive or neither is: 100 with 20 and 0 with 0
            // are refused, 100 with 0 passes as a debit.
            if (debit->is_positive() == credit->is_positive()) {
                fail_line("exactly one of debit/credit must be positive");
                continue;
            }
            TransactionLine tl;
            tl.line_nr = static_cast<std::int64_t>(j) + 1;
            tl.account_id = account;
            tl.effective_date = *date;
            tl.description = line.description && !trim_unicode_space(*line.description).empty() ? *line.description
                                                                                                 : entry.description;
            tl.debit_credit = debit->is_positive() ? DebitCredit::Debit : DebitCredit::Credit;
            tl.amount = debit->is_positive() ? *debit : *credit;
            tl.relation_id = line.relation_id;
            tl.invoice_ref = line.invoice_ref;
            // A reference, so the sum below goes straight into the total of the line's own side.
            auto& total = tl.debit_credit == DebitCredit::Debit ? debit_total : credit_total;
            if (auto sum = total.add(tl.amount)) {
                total = *sum;
            } else {
                // Only noted, so that the remaining lines still get their own checks; the entry is
                // refused once, after the loop.
                too_large = true;
            }
            t.lines.push_back(std::move(tl));
        }
        // Must precede the balance check: a failed line is missing from the totals, and comparing
        // them would add a misleading second error.
        if (line_failed) continue;
        if (too_large) {
            out.errors.push_back({i, std::nullopt, "entry totals too large"});
            continue;
        }
        // Debit 100 against credits of 60 and 30 stops here, with 100 and 90 in the message.
        if (debit_total != credit_total) {
            out.errors.push_back({i, std::nullopt,
                                  "entry does not balance: debit " + debit_total.to_string() + " \u2260 credit " +
                                      credit_total.to_string()});
            continue;
        }
        // The index is kept because refused entries are skipped, so a position in converted need
        // not match the request.
        out.converted.push_back(ConvertedEntry{i, std::move(t)});
    }
    return out;
}

Result<Response> import_journal_entries(AppState& state, Request& request) {
    auto query = decode_query<ForceQuery>(request);
    if (!query) return std::move(query.error());
    auto body = decode_json_body<ImportEntriesBody>(request);
    if (!body) return std::move(body.error());
    auto company = ensure_company_access(state.pool, request.headers, body->company_id);
    if (!company) return std::unexpected(company.error());
    // Checked for the company that the access check returned, not for the id as it stood in the
    // body.
    if (auto allowed = require_company_permission(state, request, *company, "booking.create"); !allowed) {
        return std::unexpected(allowed.error());
    }
    if (body->entries.empty()) return validation_reply({{0, std::nullopt, "no entries provided"}});

    ImportConversion conversion = convert_import_entries(*company, body->entries);
    // Covers just the entries that converted. One with a bad date or amount has its unknown
    // accounts named only after those errors are corrected and it is sent again.
    if (!conversion.converted.empty()) {
        auto missing = missing_references(*state.pool, *company, conversion.converted);
        if (!missing) return std::unexpected(missing.error());
        for (const auto& c : conversion.converted) {
            if (missing->journals.contains(c.transaction.journal_id)) {
                conversion.errors.push_back(
                    {c.entry_index, std::nullopt, "journal '" + c.transaction.journal_id + "' does not exist"});
            }
            // An unknown account used on three lines gives three errors, one for each line to
            // correct.
            for (std::size_t j = 0; j < c.transaction.lines.size(); ++j) {
                const auto& account = c.transaction.lines[j].account_id;
                if (missing->accounts.contains(account)) {
                    conversion.errors.push_back({c.entry_index, j, "account '" + account + "' does not exist"});
                }
                const auto& relation = c.transaction.lines[j].relation_id;
                if (relation && missing->relations.contains(*relation)) {
                    conversion.errors.push_back({c.entry_index, j, "relation '" + *relation + "' does not exist"});
                }
            }
        }
    }
    // The entries are in the base currency: a line finer than it is named here, before
    // any entry is booked, so the import stores nothing.
    if (!conversion.converted.empty()) {
        // Looked up once, since all entries belong to the same company and so share its base
        // currency.
        const CurrencyPlaces base = currency::currency_places(*state.pool, currency::company_base_currency(*state.pool, *company));
        for (const auto& c : conversion.converted) {
            const auto& lines = c.transaction.lines;
            for (std::size_t j = 0; j < lines.size(); ++j) {
                if (!fits_currency_decimals(lines[j].amount, base.decimals)) {
                    conversion.errors.push_back(
                        {c.entry_index, j,
                         too_many_decimals_message(lines[j].line_nr, lines[j].debit_credit == DebitCredit::Debit
                                                                         ? "debit"
                                                                         : "credit",
                                                   lines[j].amount, base)});
                }
            }
        }
    }
    // One error anywhere holds back the whole list, the good entries included, and force does not
    // change that: it skips the duplicate lookup alone.
    if (!conversion.errors.empty()) return validation_reply(conversion.errors);

    auto booked = book_entries(state, conversion.converted, query->force);
    if (!booked) return std::unexpected(booked.error());
    if (!booked->duplicates.empty()) return duplicates_reply(booked->duplicates);
    const std::vector<ImportError>& failures = booked->failures;
    Json ids = Json::array();
    for (const std::int64_t id : booked->ids) ids.push_back(id);

    Json reply = Json::object();
    // One refused entry is enough for this status; if all were refused, ids is an empty list.
    if (!failures.empty()) {
        reply["status"] = "partial_success";
        reply["ids"] = std::move(ids);
        reply["errors"] = error_list(failures);
    } else {
        reply["status"] = "created";
        // Read before the list is moved into the reply on the next line, since the moved-from list
        // no longer has its size.
        reply["count"] = ids.size();
        reply["ids"] = std::move(ids);
    }
    return Response::json(200, json_text(reply));
}

}  // namespace vorandel::api::journal
