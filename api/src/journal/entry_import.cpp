#include "vorandel/api/journal/entry_import.hpp"

#include <set>

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/api/approvals.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/journal/booking.hpp"
#include "vorandel/api/journal/booking_gate.hpp"
#include "vorandel/api/journal/currency.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/ledger/records_json.hpp"
#include "vorandel/storage/sqlite_journal_store.hpp"

namespace vorandel::api::journal {
namespace {

using Json = nlohmann::ordered_json;

// The account, journal and relation ids of the entries that the company does not have.
struct MissingReferences {
    std::set<std::string> accounts;
    std::set<std::string> journals;
    std::set<std::string> relations;
};

Result<MissingReferences> missing_references(storage::Pool& pool, const std::string& company_id,
                                             const std::vector<ConvertedEntry>& entries) {
    std::vector<std::string> accounts;
    std::vector<std::string> journals;
    std::vector<std::string> relations;
    for (const auto& c : entries) {
        journals.push_back(c.transaction.journal_id);
        for (const auto& line : c.transaction.lines) {
            accounts.push_back(line.account_id);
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

Response validation_reply(const std::vector<ImportError>& errors) {
    Json body = Json::object();
    body["status"] = "validation_error";
    body["errors"] = error_list(errors);
    return Response::json(200, json_text(body));
}

}  // namespace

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
    if (e.line_index) o["line_index"] = *e.line_index;
    o["message"] = e.message;
    return o;
}

ImportConversion convert_import_entries(const std::string& company_id, const std::vector<ImportEntry>& entries) {
    ImportConversion out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ImportEntry& entry = entries[i];
        auto date = parse_row_date(entry.date);
        if (!date) {
            out.errors.push_back({i, std::nullopt, "invalid date '" + entry.date + "': " + date.error()});
            continue;
        }
        const bool has_journal = entry.journal_id && !trim_unicode_space(*entry.journal_id).empty();
        if (entry.lines.empty()) {
            out.errors.push_back({i, std::nullopt, "entry has no lines"});
            continue;
        }

        Transaction t;
        t.company_id = company_id;
        t.id = 0;
        t.journal_id = has_journal ? *entry.journal_id : std::string("MEMO");
        t.description = entry.description;
        t.period_number = calendar_month(*date);
        t.fiscal_year = calendar_year(*date);
        t.date = *date;

        Decimal debit_total, credit_total;
        bool line_failed = false;
        bool too_large = false;
        for (std::size_t j = 0; j < entry.lines.size(); ++j) {
            const ImportLine& line = entry.lines[j];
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
            auto& total = tl.debit_credit == DebitCredit::Debit ? debit_total : credit_total;
            if (auto sum = total.add(tl.amount)) {
                total = *sum;
            } else {
                too_large = true;
            }
            t.lines.push_back(std::move(tl));
        }
        if (line_failed) continue;
        if (too_large) {
            out.errors.push_back({i, std::nullopt, "entry totals too large"});
            continue;
        }
        if (debit_total != credit_total) {
            out.errors.push_back({i, std::nullopt,
                                  "entry does not balance: debit " + debit_total.to_string() + " \u2260 credit " +
                                      credit_total.to_string()});
            continue;
        }
        out.converted.push_back(ConvertedEntry{i, std::move(t)});
    }
    return out;
}

Result<Response> import_journal_entries(AppState& state, Request& request) {
    auto body = decode_json_body<ImportEntriesBody>(request);
    if (!body) return std::move(body.error());
    auto company = ensure_company_access(state.pool, request.headers, body->company_id);
    if (!company) return std::unexpected(company.error());
    if (auto allowed = require_company_permission(state, request, *company, "booking.create"); !allowed) {
        return std::unexpected(allowed.error());
    }
    if (body->entries.empty()) return validation_reply({{0, std::nullopt, "no entries provided"}});

    ImportConversion conversion = convert_import_entries(*company, body->entries);
    if (!conversion.converted.empty()) {
        auto missing = missing_references(*state.pool, *company, conversion.converted);
        if (!missing) return std::unexpected(missing.error());
        for (const auto& c : conversion.converted) {
            if (missing->journals.contains(c.transaction.journal_id)) {
                conversion.errors.push_back(
                    {c.entry_index, std::nullopt, "journal '" + c.transaction.journal_id + "' does not exist"});
            }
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
        const CurrencyPlaces base = currency_places(*state.pool, company_base_currency(*state.pool, *company));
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
    if (!conversion.errors.empty()) return validation_reply(conversion.errors);

    Json ids = Json::array();
    std::vector<ImportError> failures;
    for (auto& c : conversion.converted) {
        // Each entry passes the booking gate in a write of its own.
        auto number = book(state, c.transaction, BookingPath::EntryImport);
        if (!number) {
            failures.push_back({c.entry_index, std::nullopt, number.error().to_string()});
            continue;
        }
        ids.push_back(number->number);
    }

    Json reply = Json::object();
    if (!failures.empty()) {
        reply["status"] = "partial_success";
        reply["ids"] = std::move(ids);
        reply["errors"] = error_list(failures);
    } else {
        reply["status"] = "created";
        reply["count"] = ids.size();
        reply["ids"] = std::move(ids);
    }
    return Response::json(200, json_text(reply));
}

}  // namespace vorandel::api::journal
