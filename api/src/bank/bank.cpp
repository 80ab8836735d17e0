// Statement import with suggestions and staging, the staged-line inbox, CSV profiles,
// match rules and open items.
#include "vorandel/api/bank/bank.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <iterator>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "statement_spool.hpp"
#include "vorandel/api/bank/staged_lines.hpp"
#include "vorandel/api/currency/items.hpp"
#include "vorandel/import_export/bank/detect.hpp"
#include "vorandel/import_export/bank/matcher.hpp"
#include "vorandel/import_export/bank/readers.hpp"
#include "vorandel/ledger/records_json.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/first_admin_store.hpp"
#include "vorandel/storage/open_items.hpp"
#include "vorandel/storage/settings.hpp"

namespace vorandel::api::bank {

namespace {

using Json = nlohmann::ordered_json;
namespace vb = vorandel::bank;

// An absent value is bound as SQL NULL (the one-argument bind), while an empty string stays an
// empty string. Use bind_opt_nonempty where the two must mean the same.
void bind_opt(SQLite::Statement& q, int index, const std::optional<std::string>& v) {
    if (v) q.bind(index, *v); else q.bind(index);
}
// Stores an empty string as NULL, so a rule field cleared in the form and one never sent read back
// alike, as a condition that is not there.
void bind_opt_nonempty(SQLite::Statement& q, int index, const std::optional<std::string>& v) {
    if (v && !v->empty()) q.bind(index, *v); else q.bind(index);
}
// The widths differ on purpose of the type: a 32-bit column number is bound as an integer, so that
// 0, the first column, stays distinct from NULL, no column.
void bind_opt_int(SQLite::Statement& q, int index, const std::optional<std::int32_t>& v) {
    if (v) q.bind(index, *v); else q.bind(index);
}

// Stored text may hold bytes that are not UTF-8, which JSON text cannot carry, so they are
// repaired on the way out and the row itself is left as it is.
Json text_or_null(const SQLite::Column& c) {
    if (c.isNull()) return nullptr;
    return to_valid_utf8(c.getString());
}
Json int_or_null(const SQLite::Column& c) {
    if (c.isNull()) return nullptr;
    return c.getInt64();
}
// Gives the stored bytes unrepaired, unlike text_or_null: these values go to the matcher and not
// into an answer.
std::optional<std::string> opt_text(const SQLite::Column& c) {
    if (c.isNull()) return std::nullopt;
    return c.getString();
}

// NULL and negative numbers both come out as no column: -1 gives nothing, 0 gives the first
// column. The sign is tested before the cast, since -1 as std::size_t would be a huge index.
std::optional<std::size_t> column_index(const SQLite::Column& c) {
    if (c.isNull() || c.getInt64() < 0) return std::nullopt;
    return static_cast<std::size_t>(c.getInt64());
}

// A profile row as the reader's parameters. A required column number below zero (stored
// before saving refused it) is the profile's fault, named as such; an optional one is
// no column.
Result<vb::BankCsvProfile> profile_from_row(SQLite::Statement& q) {
    // Fields are read by column name, so the statement must stand on a row and select all of these
    // columns, as the SELECT * in load_profile does.
    vb::BankCsvProfile p;
    p.id = q.getColumn("id").getString();
    p.name = q.getColumn("name").getString();
    const std::string delim = q.getColumn("delimiter").getString();
    // The first character of the stored text is the main separator; an empty text means a comma.
    p.delimiter = delim.empty() ? ',' : delim.front();
    // Further separators the layout may be written with ("; ," for ING's two downloads).
    for (std::size_t i = 1; i < delim.size(); ++i) {
        const char c = delim[i];
        // For "; ," the main separator is ';', the blank is passed over and ',' is added. Bytes
        // from 0x80 up are left out because one alone would be a fragment of a multi-byte UTF-8
        // character.
        if (c != p.delimiter && c != ' ' && static_cast<unsigned char>(c) < 0x80) p.other_delimiters += c;
    }
    p.has_header = q.getColumn("has_header").getInt() != 0;
    const auto skip = q.getColumn("skip_lines").getInt64();
    // A negative count becomes 0 before the cast; cast directly, it would wrap round to a number
    // larger than the lines of any file.
    p.skip_lines = skip > 0 ? static_cast<std::size_t>(skip) : 0;
    const std::string quote = q.getColumn("quote").getString();
    p.quote = quote.empty() ? '"' : quote.front();
    const std::string thousands = q.getColumn("thousands_mark").getString();
    // A NUL character stands for "no thousands mark", which is what an empty stored text means.
    p.thousands_mark = thousands.empty() ? '\0' : thousands.front();
    // Turns an absent column number into an import error that names the profile and the column.
    // The three calls below run in turn, so the first column at fault is the one reported.
    const auto required = [&](const char* name) -> Result<std::size_t> {
        if (auto index = column_index(q.getColumn(name))) return *index;
        return fail(CoreError::import("CSV profile '" + to_valid_utf8(p.id) + "' has no valid " + name));
    };
    auto date = required("date_column");
    if (!date) return fail(date.error());
    auto amount = required("amount_column");
    if (!amount) return fail(amount.error());
    auto description = required("description_column");
    if (!description) return fail(description.error());
    p.date_column = *date;
    p.date_format = q.getColumn("date_format").getString();
    p.amount_column = *amount;
    p.description_column = *description;
    // From here on an absent column number is allowed and is passed to the reader as an empty
    // optional.
    p.counterparty_name_column = column_index(q.getColumn("counterparty_name_column"));
    p.counterparty_iban_column = column_index(q.getColumn("counterparty_iban_column"));
    p.reference_column = column_index(q.getColumn("reference_column"));
    p.amount_is_signed = q.getColumn("amount_is_signed").getInt() != 0;
    p.credit_debit_column = column_index(q.getColumn("credit_debit_column"));
    p.is_builtin = q.getColumn("is_builtin").getInt() != 0;
    return p;
}

// The stored profile `id`, or the default profile when there is none (or it cannot be
// read from the database).
Result<vb::BankCsvProfile> load_profile(storage::Pool& pool, const std::string& id) {
    // Two results are nested here. The outer one tells whether the database could be read, the
    // inner one whether the stored profile is usable; carrying the inner one as a value keeps a
    // faulty profile from looking like a failed read, which is answered with the default profile.
    auto found = storage::with_connection<std::optional<Result<vb::BankCsvProfile>>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<Result<vb::BankCsvProfile>>> {
            SQLite::Statement q(db, "SELECT * FROM bank_profiles WHERE id = ?1");
            q.bind(1, id);
            // No such id: the empty optional is a successful read without a profile, and leads to
            // the default below.
            if (!q.executeStep()) return std::optional<Result<vb::BankCsvProfile>>{};
            return std::optional<Result<vb::BankCsvProfile>>{profile_from_row(q)};
        });
    // A profile that was found is returned even when it is an error, so a stored profile with a
    // bad column fails the import instead of being replaced by the default layout.
    if (found && *found) return **found;
    return vb::default_bank_csv_profile();
}

// One item of the list kept beside the lines, counted as every reader of items counts it.
Result<std::optional<storage::OpenItemState>> count_open_item(SQLite::Database& db, const std::string& company,
                                                              const storage::OpenItemKey& key) {
    // Uses the same counter as show_open_items, but narrowed to one key, so the stored list of
    // open items and the list on screen follow the same arithmetic.
    currency::ItemCounter counter(db, company);
    const currency::ItemKey item{key.account_id, key.relation_id, key.invoice_ref};
    if (auto counted = counter.count_stored(currency::ItemScope{.item = item}); !counted) {
        return std::unexpected(counted.error());
    }
    const auto found = counter.items().find(item);
    // An item without any counted lines and an item that is no longer open give the same answer:
    // an empty state, which is a success and not an error.
    if (found == counter.items().end() || !found->second.open()) return std::optional<storage::OpenItemState>{};
    return storage::OpenItemState{found->second.euros(), found->second.currency};
}

// Collects what the matcher works from: relations with their bank accounts, templates, default
// accounts, open items and rules. Each part is read over its own with_connection call. Only a
// failure to read the relations ends the load; the other lists then simply stay empty.
Result<vb::MatchInputs> load_match_inputs(storage::Pool& pool, const std::string& company) {
    vb::MatchInputs in;
    auto relations = storage::with_connection<std::vector<vb::MatchRelation>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<vb::MatchRelation>> {
            std::vector<vb::MatchRelation> out;
            // Maps a relation's id to its place in `out`, so the bank accounts of the second query
            // can be attached without a search. Places stay valid while the vector grows, which
            // pointers to its elements would not.
            std::map<std::string, std::size_t> index;
            SQLite::Statement q(db, "SELECT id, name FROM relations WHERE company_id = ?1 ORDER BY id LIMIT 100000");
            q.bind(1, company);
            while (q.executeStep()) {
                // Must come before the push_back: the size at this moment is the place the
                // relation is about to take.
                index[q.getColumn(0).getString()] = out.size();
                out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), {}});
            }
            SQLite::Statement b(db, "SELECT relation_id, account_nr FROM relation_bank_accounts WHERE company_id = ?1 "
                                    "ORDER BY rowid");
            b.bind(1, company);
            while (b.executeStep()) {
                const auto it = index.find(b.getColumn(0).getString());
                // An account whose relation was not loaded, for instance one beyond the limit of
                // the query above, is passed over.
                if (it != index.end()) out[it->second].ibans.push_back(b.getColumn(1).getString());
            }
            return out;
        });
    if (!relations) return fail(relations.error());
    in.relations = std::move(*relations);

    // Templates, open items and rules that cannot be read give fewer suggestions, no error.
    auto templates = storage::with_connection<std::vector<vb::MatchTemplate>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<vb::MatchTemplate>> {
            std::vector<vb::MatchTemplate> out;
            // Templates with neither an IBAN nor a name to match on are left out here, since
            // nothing in a bank line could select them.
            SQLite::Statement q(db, "SELECT match_iban, match_name_contains, lines, relation_id FROM booking_templates "
                                    "WHERE company_id = ?1 AND (match_iban IS NOT NULL OR match_name_contains IS NOT NULL)");
            q.bind(1, company);
            while (q.executeStep()) {
                // The last argument turns exceptions off: text that is not JSON gives a discarded
                // value, which is not an array and so is skipped by the test below.
                const Json lines = Json::parse(q.getColumn(2).getString(), nullptr, false);
                // The order of these tests matters. On a const value, operator[] with an index or
                // a key that is not there is undefined, so the array is known to have an element,
                // and that element to be an object with the key, before either is read.
                if (!lines.is_array() || lines.empty() || !lines[0].is_object() || !lines[0].contains("account_id") ||
                    !lines[0]["account_id"].is_string()) {
                    continue;
                }
                vb::MatchTemplate t;
                // Just the first line of the template supplies the suggested account; further
                // lines are not looked at.
                t.account_id = lines[0]["account_id"].get<std::string>();
                t.match_iban = opt_text(q.getColumn(0));
                t.match_name_contains = opt_text(q.getColumn(1));
                t.relation_id = opt_text(q.getColumn(3));
                out.push_back(std::move(t));
            }
            return out;
        });
    if (templates) in.templates = std::move(*templates);

    // The accounts 47990 and 80002 are handed over as defaults, so a company without these
    // settings still has an account for either direction.
    in.default_debit_account = storage::load_setting_or_default(pool, company, "default_debit_account", "47990");
    in.default_credit_account = storage::load_setting_or_default(pool, company, "default_credit_account", "80002");

    // The open items come from the list kept beside the lines: what is open, not every
    // invoice ever booked, as the one count of items has it.
    auto items = storage::read_open_items(pool, company, count_open_item);
    if (items) {
        in.open_items.reserve(items->size());
        for (auto& item : *items) {
            // The sign is dropped: a balance of -121.00 is offered as 121.00, so amounts owed by
            // and to the company can be compared alike. The texts are moved out, so `items` is
            // spent after this loop.
            in.open_items.push_back({std::move(item.relation_id), std::move(item.invoice_ref), item.balance.abs()});
        }
    }

    auto rules = storage::with_connection<std::vector<vb::BankMatchRule>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<vb::BankMatchRule>> {
            std::vector<vb::BankMatchRule> out;
            // Disabled rules are left out here, whereas list_bank_rules shows them. The matcher
            // receives the rules with the lowest priority number first.
            SQLite::Statement q(db, "SELECT id, name, priority, counterparty_iban_pattern, counterparty_name_pattern, "
                                    "description_pattern, amount_min, amount_max, direction, target_account_id, "
                                    "target_relation_id, confidence_override, match_mode FROM bank_match_rules WHERE "
                                    "company_id = ?1 AND enabled = 1 ORDER BY priority ASC");
            q.bind(1, company);
            // Amounts are stored as text. NULL and text that is not a decimal both give no bound
            // on that side.
            const auto bound = [](const SQLite::Column& c) -> std::optional<Decimal> {
                if (c.isNull()) return std::nullopt;
                auto d = Decimal::parse(c.getString());
                return d ? std::optional<Decimal>(*d) : std::nullopt;
            };
            while (q.executeStep()) {
                vb::BankMatchRule r;
                r.id = q.getColumn(0).getString();
                r.name = q.getColumn(1).getString();
                r.priority = q.getColumn(2).getInt64();
                r.counterparty_iban_pattern = opt_text(q.getColumn(3));
                r.counterparty_name_pattern = opt_text(q.getColumn(4));
                r.description_pattern = opt_text(q.getColumn(5));
                r.amount_min = bound(q.getColumn(6));
                r.amount_max = bound(q.getColumn(7));
                // NULL counts as "any" here and as "like" for the match mode below, the least
                // particular value of each.
                r.direction = q.getColumn(8).isNull() ? "any" : q.getColumn(8).getString();
                r.target_account_id = q.getColumn(9).getString();
                r.target_relation_id = opt_text(q.getColumn(10));
                const std::string conf = q.getColumn(11).getString();
                char* end = nullptr;
                const float f = std::strtof(conf.c_str(), &end);
                // The whole text must be a number. "0.8" leaves `end` at the closing NUL and gives
                // 0.8; "0.8x" stops at the x, "abc" does not start at all and an empty text has
                // nothing to read, and these three give 0.95.
                r.confidence_override = (conf.empty() || end == conf.c_str() || *end != '\0') ? 0.95F : f;
                r.match_mode = q.getColumn(12).isNull() ? "like" : q.getColumn(12).getString();
                out.push_back(std::move(r));
            }
            return out;
        });
    if (rules) in.rules = std::move(*rules);
    return in;
}

}  // namespace


// An unknown company is the value false; an error means that the database could not be asked.
// Callers have to tell the two apart.
Result<bool> company_exists(storage::Pool& pool, std::string_view company_id) {
    return storage::with_connection<bool>(pool, [&](SQLite::Database& db) -> Result<bool> {
        SQLite::Statement q(db, "SELECT 1 FROM companies WHERE id = ?1");
        q.bind(1, std::string(company_id));
        return q.executeStep();
    });
}

// Works on the entries in place. They are only touched after the inputs have loaded, so on an
// error they are as the caller gave them.
Result<void> suggest_bank_line_matches(storage::Pool& pool, const std::string& company_id,
                                       std::vector<vb::BankEntry>& entries) {
    // Returns before the inputs are loaded, so an empty list costs no queries and cannot fail.
    if (entries.empty()) return {};
    auto inputs = load_match_inputs(pool, company_id);
    if (!inputs) return fail(inputs.error());
    // One matcher serves the whole list. It takes over the inputs, which are not usable
    // afterwards.
    const vb::BankLineMatcher matcher(std::move(*inputs));
    for (auto& e : entries) matcher.match(e);
    return {};
}

// The lines travel in two stages: the reader pushes them into the spool, and after finish() they
// are read back and staged. The transaction opens only when the reading is over, so parsing a
// large file is not done inside it. The answer combines what the spool holds with the counts of
// the staging.
Result<std::shared_ptr<TempFile>> parse_and_stage(storage::Pool& pool, const ParseRequest& request) {
    const auto& bytes = request.upload.bytes;
    const auto& name = request.upload.file_name;
    // Both size checks come before detection, so an empty or oversized upload is refused without
    // its content being looked at.
    if (bytes.empty()) return fail(CoreError::import("No file uploaded"));
    if (bytes.size() > vb::kMaxStatementBytes) return fail(CoreError::import("Upload error: file larger than 256 MiB"));

    const auto kind = vb::detect_statement_kind(name, bytes, request.format);
    // CSV is the fallback: whatever is recognised as neither CAMT.053 nor MT940 is read as CSV
    // with the profile that detection names.
    const auto format = kind.format == vb::StatementFormat::Camt053 ? vb::SourceFormat::Camt053
                        : kind.format == vb::StatementFormat::Mt940 ? vb::SourceFormat::Mt940
                                                                    : vb::SourceFormat::Csv;

    // The matcher reads its inputs and prepares them once for the whole file, however many
    // statements it holds, when the file's first line comes; a file without lines asks
    // nothing of it.
    auto spool = UploadSpool::create(request.company_id, format,
                                     [&]() -> Result<std::unique_ptr<vb::BankLineMatcher>> {
                                         // Runs later than the lines around it, at the first line
                                         // of the file, and uses `pool` and `request` by
                                         // reference. It may therefore be called only while this
                                         // function is running.
                                         auto inputs = load_match_inputs(pool, request.company_id);
                                         if (!inputs) return fail(inputs.error());
                                         return std::make_unique<vb::BankLineMatcher>(std::move(*inputs));
                                     });
    if (!spool) return fail(spool.error());
    // The first star opens the result, the second the pointer in it. `spool` remains the owner, so
    // `sink` is valid until the function returns.
    auto& sink = **spool;

    // The file is read as it comes, its lines written out as they are read: nothing is
    // stored unless its reader takes the whole file.
    Result<void> read;
    if (format == vb::SourceFormat::Camt053) {
        // Gets the raw bytes, not decoded text: CAMT.053 is XML, which declares its own encoding.
        read = vb::read_camt053(bytes, sink);
    } else {
        // UTF-8, else Windows-1252 (the banks' encoding).
        std::string decoded;
        // `decoded` is handed over as a buffer that the resulting text may point into, so it has
        // to stay alive and unchanged until the reader below is done.
        const auto text = vb::statement_text_view(bytes, decoded);
        if (format == vb::SourceFormat::Mt940) {
            read = vb::read_mt940(text, sink);
        } else {
            // The profile is needed for CSV alone. A profile without a usable required column
            // stops the import here, before a line is read.
            auto profile = load_profile(pool, kind.profile_id);
            if (!profile) return fail(profile.error());
            // The account comes from the request for CSV, while the other two readers are given
            // nothing but the content and the sink.
            read = vb::read_bank_csv(text, *profile, request.account_iban, sink);
        }
    }
    if (!read) return fail(read.error());
    // Stands between writing and reading back: for_each_line below may only start once the spool
    // is complete, and a failure here stops the import before anything is staged.
    if (auto finished = sink.finish(); !finished) return fail(finished.error());

    // Stage every line with its statement's currency in one transaction, in the file's order.
    // Each line is staged as the n-th line of its account with its record in this file, so a
    // line staged before is recognised and identical lines are each kept. A line the
    // database refuses fails the whole upload: the file is staged whole or not at all, and
    // the answer never claims lines that were not stored.
    struct {
        std::int64_t fresh = 0, recognised = 0, older = 0;
    } counts;
    auto staged = storage::with_large_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        // Set to zero inside the transaction's body and not before it, so that running the body
        // again would not count lines twice.
        counts = {};
        return sink.for_each_line([&](const SpooledLine& row) -> Result<void> {
            // The three outcomes are all successes. A line the database refuses does not come
            // through here: SQLiteCpp reports it by an exception, which skips the counting.
            switch (stage_statement_line(db, row.line, row.ordinal, row.identity)) {
                case StagedAs::New: ++counts.fresh; break;
                case StagedAs::Recognised: ++counts.recognised; break;
                case StagedAs::OlderLine: ++counts.older; break;
            }
            return {};
        });
    });
    if (!staged) return fail(staged.error());
    // The read file, and what staging it did.
    return sink.answer(R"("staging":{"new":)" + std::to_string(counts.fresh) + R"(,"recognised":)" +
                       std::to_string(counts.recognised) + R"(,"older_recognised":)" + std::to_string(counts.older) +
                       "}");
}

// ---------------------------------------------------------------- staging inbox

Result<std::string> list_staging_lines(storage::Pool& pool, std::string_view company_id) {
    return storage::with_connection<std::string>(pool, [&](SQLite::Database& db) -> Result<std::string> {
        // Newest import first, then newest statement date. The id comes last to give lines with
        // equal times and dates a fixed order from one call to the next.
        SQLite::Statement q(db,
                            "SELECT id, statement_date, amount, debit_credit, description, counterparty_name, "
                            "counterparty_iban, bank_account_iban, suggested_account_id, suggested_relation_id, "
                            "suggested_invoice_ref, imported_at, currency, reference FROM bank_staging_lines WHERE company_id = ?1 AND "
                            "status = 'unbooked' ORDER BY imported_at DESC, statement_date DESC, id DESC");
        q.bind(1, std::string(company_id));
        Json items = Json::array();
        while (q.executeStep()) {
            Json o = Json::object();
            // Columns are read by position, so the numbers here follow the SELECT list; a column
            // inserted in its middle shifts all those after it.
            o["id"] = q.getColumn(0).getInt64();
            o["date"] = q.getColumn(1).getString();
            // The amount is passed on as its stored text. As a JSON number it could lose digits to
            // binary floating point.
            o["amount"] = q.getColumn(2).getString();
            o["credit_debit"] = q.getColumn(3).getString();
            o["description"] = to_valid_utf8(q.getColumn(4).getString());
            o["counterparty_name"] = text_or_null(q.getColumn(5));
            o["counterparty_iban"] = text_or_null(q.getColumn(6));
            o["bank_account_iban"] = text_or_null(q.getColumn(7));
            o["suggested_account_id"] = text_or_null(q.getColumn(8));
            o["suggested_relation_id"] = text_or_null(q.getColumn(9));
            o["suggested_invoice_ref"] = text_or_null(q.getColumn(10));
            o["imported_at"] = q.getColumn(11).getString();
            o["currency"] = q.getColumn(12).getString();
            o["reference"] = text_or_null(q.getColumn(13));
            items.push_back(std::move(o));
        }
        Json out = Json::object();
        out["items"] = std::move(items);
        return json_text(out);
    });
}

Result<std::int64_t> count_staging_lines(storage::Pool& pool, std::string_view company_id) {
    return storage::with_connection<std::int64_t>(pool, [&](SQLite::Database& db) -> Result<std::int64_t> {
        // Has the same condition as list_staging_lines, so the count agrees with the length of
        // that list. Change the two together.
        SQLite::Statement q(db, "SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = ?1 AND status = 'unbooked'");
        q.bind(1, std::string(company_id));
        // The result of the step needs no test: COUNT(*) without grouping gives one row even when
        // no line matches.
        q.executeStep();
        return q.getColumn(0).getInt64();
    });
}

// Returns how many lines were really changed, which may be fewer than the ids given. For ids 5, 5
// and 9 with 9 already booked, the first 5 counts one, the second finds the line dismissed and 9
// is not unbooked, so the answer is 1. All changes are made in one transaction.
Result<std::uint32_t> dismiss_staging_lines(storage::Pool& pool, std::string_view company_id,
                                            const std::vector<std::int64_t>& ids) {
    return storage::with_transaction<std::uint32_t>(pool, [&](SQLite::Database& db) -> Result<std::uint32_t> {
        SQLite::Statement q(db, "UPDATE bank_staging_lines SET status = 'dismissed' WHERE company_id = ?1 AND id = ?2 "
                                "AND status = 'unbooked'");
        std::uint32_t count = 0;
        for (const auto id : ids) {
            // A statement that has run must be reset before it takes new values; SQLite refuses to
            // bind to it otherwise.
            q.reset();
            q.bind(1, std::string(company_id));
            q.bind(2, id);
            count += static_cast<std::uint32_t>(q.exec());
        }
        return count;
    });
}

// ---------------------------------------------------------------- CSV profiles

Result<std::string> list_bank_profiles(storage::Pool& pool) {
    // Profiles carry no company, so this list is the same for all of them. Built-in ones come
    // first, each group by name.
    return storage::with_connection<std::string>(pool, [&](SQLite::Database& db) -> Result<std::string> {
        SQLite::Statement q(db, "SELECT * FROM bank_profiles ORDER BY is_builtin DESC, name");
        Json items = Json::array();
        while (q.executeStep()) {
            Json o = Json::object();
            o["id"] = to_valid_utf8(q.getColumn("id").getString());
            o["name"] = to_valid_utf8(q.getColumn("name").getString());
            o["description"] = text_or_null(q.getColumn("description"));
            o["delimiter"] = to_valid_utf8(q.getColumn("delimiter").getString());
            o["has_header"] = q.getColumn("has_header").getInt() != 0;
            // Numbers are shown as stored, including a negative one that profile_from_row would
            // refuse, so that such a profile can still be seen and corrected.
            o["date_column"] = q.getColumn("date_column").getInt64();
            o["date_format"] = to_valid_utf8(q.getColumn("date_format").getString());
            o["amount_column"] = q.getColumn("amount_column").getInt64();
            o["description_column"] = q.getColumn("description_column").getInt64();
            // NULL stays null in the answer, so "no such column" is not confused with column 0.
            o["counterparty_name_column"] = int_or_null(q.getColumn("counterparty_name_column"));
            o["counterparty_iban_column"] = int_or_null(q.getColumn("counterparty_iban_column"));
            o["reference_column"] = int_or_null(q.getColumn("reference_column"));
            o["amount_is_signed"] = q.getColumn("amount_is_signed").getInt() != 0;
            o["credit_debit_column"] = int_or_null(q.getColumn("credit_debit_column"));
            o["skip_lines"] = q.getColumn("skip_lines").getInt64();
            o["quote"] = to_valid_utf8(q.getColumn("quote").getString());
            o["thousands_mark"] = to_valid_utf8(q.getColumn("thousands_mark").getString());
            o["is_builtin"] = q.getColumn("is_builtin").getInt() != 0;
            items.push_back(std::move(o));
        }
        Json out = Json::object();
        out["items"] = std::move(items);
        return json_text(out);
    });
}

// All checks run before the transaction opens, so a refused profile leaves the database untouched.
// The limits are those that profile_from_row relies on when it reads the row back.
Result<void> save_bank_profile(storage::Pool& pool, const SaveProfileBody& b) {
    // Column numbers count from 0; a negative one could never be read.
    const std::pair<const char*, std::optional<std::int32_t>> columns[] = {
        {"date_column", b.date_column},
        {"amount_column", b.amount_column},
        {"description_column", b.description_column},
        {"counterparty_name_column", b.counterparty_name_column},
        {"counterparty_iban_column", b.counterparty_iban_column},
        {"reference_column", b.reference_column},
        {"credit_debit_column", b.credit_debit_column},
    };
    for (const auto& [name, value] : columns) {
        // An optional column that was left out passes; 0 passes as the first column. The error
        // text carries the field after a bar, as in
        // "error.bank.negative_column|field=date_column".
        if (value && *value < 0) {
            return fail(CoreError::validation(std::string("error.bank.negative_column|field=") + name));
        }
    }
    const auto invalid = [](const char* field) {
        return fail(CoreError::validation(std::string("error.bank.invalid_profile|field=") + field));
    };
    // From 0 to 100 lines may be skipped, both ends included.
    if (b.skip_lines < 0 || b.skip_lines > 100) return invalid("skip_lines");
    // The quote must be a single ASCII punctuation character. The cast to unsigned char is needed
    // because std::ispunct is undefined for negative values, which a plain char may hold.
    const bool punctuation = b.quote.size() == 1 && static_cast<unsigned char>(b.quote[0]) < 0x80 &&
                             std::ispunct(static_cast<unsigned char>(b.quote[0])) != 0;
    // The quote may not be among the separators: with the delimiter ";," a quote of "," is
    // refused, as a reader could not tell whether the character ends a field or encloses it.
    if (!punctuation || (!b.delimiter.empty() && b.delimiter.find(b.quote[0]) != std::string::npos)) {
        return invalid("quote");
    }
    // Allowed are a point, a comma or an empty text for no mark; profile_from_row keeps one
    // character of it.
    if (!b.thousands_mark.empty() && b.thousands_mark != "." && b.thousands_mark != ",") return invalid("thousands_mark");
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        // On a key that exists, SQLite removes the old row and inserts this one. The body must
        // therefore be complete: an optional field left out becomes NULL and does not keep its
        // earlier value.
        SQLite::Statement q(db,
                            "INSERT OR REPLACE INTO bank_profiles (id, name, description, delimiter, has_header, "
                            "date_column, date_format, amount_column, description_column, counterparty_name_column, "
                            "counterparty_iban_column, reference_column, amount_is_signed, credit_debit_column, "
                            "skip_lines, quote, thousands_mark, is_builtin) "
                            "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,0)");
        q.bind(1, b.id);
        q.bind(2, b.name);
        bind_opt(q, 3, b.description);
        q.bind(4, b.delimiter);
        q.bind(5, b.has_header ? 1 : 0);
        q.bind(6, b.date_column);
        q.bind(7, b.date_format);
        q.bind(8, b.amount_column);
        q.bind(9, b.description_column);
        bind_opt_int(q, 10, b.counterparty_name_column);
        bind_opt_int(q, 11, b.counterparty_iban_column);
        bind_opt_int(q, 12, b.reference_column);
        q.bind(13, b.amount_is_signed ? 1 : 0);
        bind_opt_int(q, 14, b.credit_debit_column);
        q.bind(15, b.skip_lines);
        q.bind(16, b.quote);
        q.bind(17, b.thousands_mark);
        q.exec();
        return {};
    });
}

// The check and the deletion share a transaction, so the built-in flag cannot change between them.
Result<void> delete_bank_profile(storage::Pool& pool, std::string_view id) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement check(db, "SELECT is_builtin FROM bank_profiles WHERE id = ?1");
        check.bind(1, std::string(id));
        // An unknown id passes this test, as it has no row, and is reported as not found by the
        // deletion below.
        if (check.executeStep() && check.getColumn(0).getInt() != 0) {
            return fail(CoreError::validation("error.bank.builtin_readonly"));
        }
        SQLite::Statement del(db, "DELETE FROM bank_profiles WHERE id = ?1");
        del.bind(1, std::string(id));
        if (del.exec() == 0) return fail(CoreError::not_found("BankProfile", std::string(id)));
        return {};
    });
}

// ---------------------------------------------------------------- match rules

Result<void> validate_bank_rule_payload(const RulePayload& p) {
    // The checks run in order and the first failure is the answer. Name and account are judged
    // without surrounding blanks, and bind_rule stores them trimmed in the same way. Creating and
    // updating a rule do not repeat these checks, so they belong before either call.
    if (trim_unicode_space(p.name).empty()) return fail(CoreError::validation("error.bank_rule.name_required"));
    if (trim_unicode_space(p.target_account_id).empty()) {
        return fail(CoreError::validation("error.bank_rule.account_required"));
    }
    if (p.direction != "any" && p.direction != "credit" && p.direction != "debit") {
        return fail(CoreError::validation("error.bank_rule.invalid_direction"));
    }
    // An empty string counts as missing, in line with bind_opt_nonempty, which stores it as NULL.
    // A single blank counts as present.
    const auto present = [](const std::optional<std::string>& v) { return v && !v->empty(); };
    if (p.match_mode == "regex") {
        for (const auto* pattern : {&p.counterparty_iban_pattern, &p.counterparty_name_pattern, &p.description_pattern}) {
            // Patterns are tested here so that one that does not compile is refused when the rule
            // is saved, not met later in the middle of an import. In "like" mode the patterns need
            // no such test.
            if (present(*pattern) && !vb::bank_regex_is_valid(**pattern)) {
                return fail(CoreError::validation("error.bank_rule.invalid_regex"));
            }
        }
    } else if (p.match_mode != "like") {
        return fail(CoreError::validation("error.bank_rule.invalid_match_mode"));
    }
    // At least one condition is required, and a direction other than "any" is enough: a rule with
    // just "credit" passes, one with "any" and no pattern or amount does not.
    if (!present(p.counterparty_iban_pattern) && !present(p.counterparty_name_pattern) &&
        !present(p.description_pattern) && !present(p.amount_min) && !present(p.amount_max) && p.direction == "any") {
        return fail(CoreError::validation("error.bank_rule.no_condition"));
    }
    return {};
}

Result<std::string> list_bank_rules(storage::Pool& pool, std::string_view company_id) {
    return storage::with_connection<std::string>(pool, [&](SQLite::Database& db) -> Result<std::string> {
        // Includes disabled rules, so they can be enabled again. Equal priorities are ordered by
        // name here.
        SQLite::Statement q(db,
                            "SELECT id, name, enabled, priority, counterparty_iban_pattern, counterparty_name_pattern, "
                            "description_pattern, amount_min, amount_max, direction, target_account_id, "
                            "target_relation_id, target_vat_code, confidence_override, match_mode, note, created_at, "
                            "updated_at FROM bank_match_rules WHERE company_id = ?1 ORDER BY priority ASC, name ASC");
        q.bind(1, std::string(company_id));
        Json items = Json::array();
        while (q.executeStep()) {
            Json o = Json::object();
            o["id"] = q.getColumn(0).getString();
            o["name"] = to_valid_utf8(q.getColumn(1).getString());
            o["enabled"] = q.getColumn(2).getInt64() != 0;
            o["priority"] = q.getColumn(3).getInt64();
            o["counterparty_iban_pattern"] = text_or_null(q.getColumn(4));
            o["counterparty_name_pattern"] = text_or_null(q.getColumn(5));
            o["description_pattern"] = text_or_null(q.getColumn(6));
            o["amount_min"] = text_or_null(q.getColumn(7));
            o["amount_max"] = text_or_null(q.getColumn(8));
            o["direction"] = q.getColumn(9).getString();
            o["target_account_id"] = to_valid_utf8(q.getColumn(10).getString());
            o["target_relation_id"] = text_or_null(q.getColumn(11));
            o["target_vat_code"] = text_or_null(q.getColumn(12));
            // Given as the stored text. Where that text is not a number, the answer still shows
            // it, while load_match_inputs works with 0.95.
            o["confidence_override"] = q.getColumn(13).getString();
            o["match_mode"] = q.getColumn(14).getString();
            o["note"] = text_or_null(q.getColumn(15));
            o["created_at"] = q.getColumn(16).getString();
            o["updated_at"] = q.getColumn(17).getString();
            items.push_back(std::move(o));
        }
        Json out = Json::object();
        out["items"] = std::move(items);
        return json_text(out);
    });
}

namespace {
// A rule the company does not have (another company's included).
CoreError rule_not_found(std::string_view id) { return CoreError::not_found("BankMatchRule", std::string(id)); }

// Binds the rule values from `first` on, in the order of the insert and update statements.
void bind_rule(SQLite::Statement& q, int first, const RulePayload& p) {
    // Binds fifteen values in a row. The insert starts at 3, after id and company, and ends at 17;
    // the update starts at 1 and ends at 15, leaving 16 and 17 for company and id. A new field has
    // to be added at the same place here and in both statements.
    int i = first;
    // The temporary string may end with this line because SQLiteCpp's bind copies the text.
    q.bind(i++, std::string(trim_unicode_space(p.name)));
    q.bind(i++, p.enabled ? 1 : 0);
    q.bind(i++, p.priority);
    // Empty patterns become NULL, so on loading they are absent conditions and not patterns of
    // length zero.
    bind_opt_nonempty(q, i++, p.counterparty_iban_pattern);
    bind_opt_nonempty(q, i++, p.counterparty_name_pattern);
    bind_opt_nonempty(q, i++, p.description_pattern);
    bind_opt_nonempty(q, i++, p.amount_min);
    bind_opt_nonempty(q, i++, p.amount_max);
    q.bind(i++, p.direction);
    q.bind(i++, std::string(trim_unicode_space(p.target_account_id)));
    bind_opt_nonempty(q, i++, p.target_relation_id);
    bind_opt_nonempty(q, i++, p.target_vat_code);
    q.bind(i++, p.confidence_override);
    q.bind(i++, p.match_mode);
    bind_opt_nonempty(q, i++, p.note);
}
}  // namespace

Result<std::string> create_bank_rule(storage::Pool& pool, std::string_view company_id, const RulePayload& p) {
    std::string uuid = storage::new_uuid_v4();
    // A UUID in its usual form has 36 characters, four of them hyphens. Without these 32 hex
    // digits remain, and with the prefix the id is 38 characters long.
    std::erase(uuid, '-');
    const std::string id = "brule_" + ascii_lower(uuid);
    auto stored = storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db,
                            "INSERT INTO bank_match_rules (id, company_id, name, enabled, priority, "
                            "counterparty_iban_pattern, counterparty_name_pattern, description_pattern, amount_min, "
                            "amount_max, direction, target_account_id, target_relation_id, target_vat_code, "
                            "confidence_override, match_mode, note) VALUES "
                            "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17)");
        // The creation and change times are not among the inserted columns; the table has to
        // supply them.
        q.bind(1, id);
        q.bind(2, std::string(company_id));
        bind_rule(q, 3, p);
        q.exec();
        return {};
    });
    // The id is made before the insert but handed out only after the transaction has succeeded, so
    // a caller does not get the id of a rule that was not stored.
    if (!stored) return fail(stored.error());
    return id;
}

Result<void> update_bank_rule(storage::Pool& pool, std::string_view company_id, std::string_view id,
                              const RulePayload& p) {
    // Replaces all the values of the rule: an optional field missing from the payload is cleared,
    // not kept.
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db,
                            "UPDATE bank_match_rules SET name = ?1, enabled = ?2, priority = ?3, "
                            "counterparty_iban_pattern = ?4, counterparty_name_pattern = ?5, description_pattern = ?6, "
                            "amount_min = ?7, amount_max = ?8, direction = ?9, target_account_id = ?10, "
                            "target_relation_id = ?11, target_vat_code = ?12, confidence_override = ?13, "
                            "match_mode = ?14, note = ?15, updated_at = datetime('now') WHERE company_id = ?16 AND id = ?17");
        bind_rule(q, 1, p);
        q.bind(16, std::string(company_id));
        q.bind(17, std::string(id));
        // SQLite counts the rows that the condition selects, changed or not. Saving a rule with
        // the values it already has is thus a success, and zero means there is no such rule in
        // this company.
        if (q.exec() == 0) return fail(rule_not_found(id));
        return {};
    });
}

Result<void> delete_bank_rule(storage::Pool& pool, std::string_view company_id, std::string_view id) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        // The company is part of the condition, so an id that belongs to another company deletes
        // nothing and is reported as not found.
        SQLite::Statement q(db, "DELETE FROM bank_match_rules WHERE company_id = ?1 AND id = ?2");
        q.bind(1, std::string(company_id));
        q.bind(2, std::string(id));
        if (q.exec() == 0) return fail(rule_not_found(id));
        return {};
    });
}

Result<void> toggle_bank_rule(storage::Pool& pool, std::string_view company_id, std::string_view id) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        // The switch is made in the statement itself: 1 - 1 gives 0 and 1 - 0 gives 1. No earlier
        // read is needed, and two calls in a row cannot both act on the same old value. It relies
        // on the column holding 0 or 1, which is what bind_rule writes.
        SQLite::Statement q(db, "UPDATE bank_match_rules SET enabled = 1 - enabled, updated_at = datetime('now') "
                                "WHERE company_id = ?1 AND id = ?2");
        q.bind(1, std::string(company_id));
        q.bind(2, std::string(id));
        if (q.exec() == 0) return fail(rule_not_found(id));
        return {};
    });
}

// ---------------------------------------------------------------- open items

namespace {

// Exactly two decimals, extra digits cut off (12.345 -> 12.34).
std::string two_decimals(const Decimal& d) {
    // Cutting towards zero treats both signs alike: -12.345 gives -12.34. Should the rescaling
    // fail, the amount is written with the digits it has.
    auto cut = d.rescale(2, RoundingMode::TowardZero);
    return (cut ? *cut : d).to_string();
}

// An item as the list and its summary show it: the count's key and balance of it, what is
// open on it in the kind's sign, and its relation's name.
struct OpenItem {
    // Key and balance point into the counter's items, so an OpenItem may not be used after the
    // ItemCounter is gone.
    const currency::ItemKey* key;
    const currency::ItemBalance* balance;
    Decimal open;
    // Filled in by name_relations; stays empty for an item without a relation or whose relation
    // has no row.
    std::optional<std::string> relation_name;
};

// Gives each item its relation's name: the items taken in the order of their relations'
// ids beside the company's relations read in that order, one pass over each, so that a
// company of many relations costs no table of every name.
void name_relations(SQLite::Database& db, const std::string& company, std::vector<OpenItem>& items) {
    // Pointers are sorted and not the items, so the order of the list, latest first, is kept.
    // `items` must not grow or shrink while they are in use.
    std::vector<OpenItem*> by_relation;
    by_relation.reserve(items.size());
    for (auto& item : items) {
        // Items without a relation stay out, which is what allows the code below to dereference
        // relation_id unchecked.
        if (item.key->relation_id) by_relation.push_back(&item);
    }
    // The pass below works only if both sides have the same order. std::string compares by
    // unsigned bytes, as SQLite's default BINARY collation does; a sort by language rules on
    // either side would leave items unnamed.
    std::ranges::sort(by_relation, {},
                      [](const OpenItem* item) -> const std::string& { return *item->key->relation_id; });
    SQLite::Statement r(db, "SELECT id, name FROM relations WHERE company_id = ?1 ORDER BY id");
    r.bind(1, company);
    auto next = by_relation.begin();
    // With items of relations A, C and C beside the rows A, B and C, row A names the first item,
    // row B matches none and moves nothing on, and row C names the other two. The loop ends with
    // the last item, so later relations are not read.
    while (next != by_relation.end() && r.executeStep()) {
        const SQLite::Column id_column = r.getColumn(0);
        const char* text = id_column.getText();
        // A view of SQLite's own buffer, without a copy of the id. It is valid until the statement
        // steps to the next row, so it must not be kept beyond this round.
        const std::string_view id(text, static_cast<std::size_t>(id_column.getBytes()));
        while (next != by_relation.end() && *(*next)->key->relation_id < id) ++next;
        // A relation may have several items, so all those with this id are named before the next
        // row is read. Items whose id has no row were passed by the loop above.
        for (; next != by_relation.end() && *(*next)->key->relation_id == id; ++next) {
            (*next)->relation_name = r.getColumn(1).getString();
        }
    }
}

// The items of the kind's accounts as the one count of items has them (an item held in a
// foreign currency and settled in it is not open, whatever euros an earlier version left
// on it), with their relation's name, the latest first, given to `show` while the count
// that holds them lives; its answer is the text `show` makes of them.
Result<std::string> show_open_items(storage::Pool& pool, const OpenItemsQuery& query, bool creditor,
                                    const std::function<std::string(const std::vector<OpenItem>&)>& show) {
    // A query without a company is answered for the company whose id is "default".
    const std::string company = query.company_id.value_or("default");
    return storage::with_connection<std::string>(pool, [&](SQLite::Database& db) -> Result<std::string> {
        currency::ItemCounter counter(db, company);
        if (auto counted = counter.count_stored(
                currency::ItemScope{.account_prefix = creditor ? "16" : "13", .relation_id = query.relation_id});
            !counted) {
            return std::unexpected(counted.error());
        }
        // A missing limit and one that is not a decimal both become 0.01, so items of less than a
        // cent are left out unless a smaller limit is asked for.
        const auto min_open = query.min_open ? Decimal::parse(*query.min_open).value_or(*Decimal::parse("0.01"))
                                             : *Decimal::parse("0.01");
        std::optional<Decimal> filter;
        if (query.amount) {
            // The filter's sign does not count: -50 finds what 50 finds. Text that is not a
            // decimal sets no filter.
            if (auto a = Decimal::parse(*query.amount)) filter = a->abs();
        }
        const auto cent = *Decimal::parse("0.01");
        std::vector<OpenItem> items;
        for (const auto& [key, balance] : counter.items()) {
            // Tested before the euro amount, because an item settled in its own currency may still
            // have euros on it.
            if (balance.settled()) continue;
            // Turns the balance into the kind's own sign: a creditor item of -250.00 is shown as
            // 250.00 open. An item that was overpaid comes out negative, which is why the tests
            // below use the absolute amount.
            const Decimal open = creditor ? balance.euros().negated() : balance.euros();
            if (open.abs() < min_open) continue;
            if (filter) {
                auto diff = open.abs().sub(*filter);
                // A difference of exactly one cent is still accepted: a filter of 100.00 finds
                // 99.99 and 100.01 but not 100.02. An amount whose difference cannot be computed
                // is left out.
                if (!diff || diff->abs() > cent) continue;
            }
            // Stores addresses of the counter's own elements, so the counter must not count again
            // after this point.
            items.push_back({&key, &balance, open, std::nullopt});
        }
        std::ranges::stable_sort(items, [](const OpenItem& a, const OpenItem& b) {
            const auto& a_last = a.balance->last_date;
            const auto& b_last = b.balance->last_date;
            // Items without a last date go to the end, and two of them are ordered by invoice like
            // items of the same day. Both one-sided cases are needed for a consistent ordering,
            // which the sort depends on. Dates are compared as text, which follows the calendar
            // when they are written year first.
            if (a_last != b_last) {
                if (!a_last) return false;
                if (!b_last) return true;
                return *a_last > *b_last;
            }
            return a.key->invoice_ref < b.key->invoice_ref;
        });
        // Comes after the filters, so names are looked up just for the items that will be shown.
        name_relations(db, company, items);
        // `show` has to build its whole text now, as the counter that the items point into ends
        // with this function.
        return show(items);
    });
}

Json opt_json(const std::optional<std::string>& v) {
    if (!v) return nullptr;
    return to_valid_utf8(*v);
}

// The JSON text of the object `head` with an array "items" as its last member, written one
// object at a time (`object` makes each from an element of `elements`): a list of thousands
// holds no tree of all its objects at once, whose memory would cost more than its length.
// The text gets room for `most_bytes` a object at once, so it is not copied as it grows;
// room it does not use costs nothing.
template <class Elements, class Object>
std::string with_items(const Json& head, const Elements& elements, std::size_t most_bytes, Object object) {
    std::string text = json_text(head);
    // The 16 covers the "items" key, its brackets and the comma. `most_bytes` is an estimate and
    // no limit: longer objects make the text grow as usual.
    text.reserve(text.size() + 16 + elements.size() * most_bytes);
    // Relies on the text of `head` ending in its closing brace, so `head` must be an object.
    text.pop_back();  // the closing brace
    // An empty head leaves "{" and needs no comma; after other members one is required. With an
    // empty head and no elements the result is {"items":[]}.
    text += head.empty() ? R"("items":[)" : R"(,"items":[)";
    bool first = true;
    for (const auto& element : elements) {
        if (!first) text += ',';
        first = false;
        text += json_text(object(element));
    }
    text += "]}";
    return text;
}

}  // namespace

Result<std::string> list_open_items(storage::Pool& pool, const OpenItemsQuery& q) {
    const std::string kind = q.kind.value_or("debtor");
    // Any kind other than "creditor", and a missing one, selects the debtor accounts.
    return show_open_items(pool, q, kind == "creditor", [&](const std::vector<OpenItem>& items) {
        Json head = Json::object();
        head["kind"] = kind;
        // The number of items after the filters. It can stand before the items because the whole
        // list exists by now.
        head["count"] = items.size();
        return with_items(head, items, 1024, [](const OpenItem& it) {
            // Room for the nine members set below; keep the number in step when a member is added.
            Json o = object_with_room(9);
            o["account_id"] = it.key->account_id;
            o["relation_id"] = opt_json(it.key->relation_id);
            o["relation_name"] = opt_json(it.relation_name);
            o["invoice_ref"] = to_valid_utf8(it.key->invoice_ref);
            o["first_date"] = opt_json(it.balance->first_date);
            o["last_date"] = opt_json(it.balance->last_date);
            // Each of the three amounts is cut to cents by itself, so debit less credit as shown
            // may differ by a cent from the open amount. Debit and credit are not turned to the
            // kind's sign; the open amount is.
            o["total_debit"] = two_decimals(it.balance->debit);
            o["total_credit"] = two_decimals(it.balance->credit);
            o["open_amount"] = two_decimals(it.open);
            return o;
        });
    });
}

Result<std::string> summarize_open_items(storage::Pool& pool, const OpenItemsQuery& q) {
    return show_open_items(pool, q, q.kind.value_or("debtor") == "creditor", [](const std::vector<OpenItem>& items) {
        struct Sum {
            std::optional<std::string> name;
            std::int64_t count = 0;
            Decimal total;
        };
        // The relations in the order the list first names them, and where each one's sum is.
        std::vector<std::pair<std::string_view, Sum>> sums;
        // Holds places in `sums` and not pointers, since `sums` moves its elements as it grows.
        // The views used as keys point into the counter's keys, which outlive this call.
        std::unordered_map<std::string_view, std::size_t> place;
        for (const auto& it : items) {
            // An item without a relation belongs to no sum, so the counts here may add up to less
            // than the number of items in the list.
            if (!it.key->relation_id || it.key->relation_id->empty()) continue;
            // Offers the next free place, which is taken only if the relation is new. For
            // relations X, Y, X the places are 0, 1 and again 0, and the third item adds to the
            // first sum.
            const auto [at, fresh] = place.try_emplace(*it.key->relation_id, sums.size());
            if (fresh) sums.push_back({*it.key->relation_id, Sum{}});
            Sum& sum = sums[at->second].second;
            sum.count += 1;
            // Exact sum of the two-decimal open amounts as the list shows them.
            const auto shown = Decimal::parse(two_decimals(it.open)).value_or(it.open);
            // Adding the amounts as shown makes the total agree with the list: two items of 10.019
            // appear as 10.01 each and total 20.02, where the uncut sum of 20.038 would round to
            // 20.04.
            sum.total = sum.total.add(shown).value_or(sum.total);
            if (!sum.name) sum.name = it.relation_name;
        }
        // Largest total first. The sort is stable, so relations with equal totals keep the order
        // in which the list names them.
        std::ranges::stable_sort(sums, [](const auto& a, const auto& b) { return a.second.total > b.second.total; });
        return with_items(Json::object(), sums, 512, [](const auto& relation_sum) {
            const auto& [id, s] = relation_sum;
            Json o = object_with_room(4);
            o["relation_id"] = id;
            o["relation_name"] = opt_json(s.name);
            o["count"] = s.count;
            // The added amounts have two decimals already, so the rounding changes nothing in the
            // normal case and serves to give the total its two-decimal form.
            o["total_open"] = two_decimals(s.total.rescale(2, RoundingMode::HalfEven).value_or(s.total));
            return o;
        });
    });
}

}  // namespace vorandel::api::bank
