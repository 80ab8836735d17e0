// The privacy erasure of a relation: the relation pseudonymised, and the person taken out
// of everything that keeps acting on him (his open approval requests and the payloads of
// his held changes, the bank match rules and booking templates that target him), in one
// write. What the retention duty keeps (bookings, bank lines, receipts) stays as it is.

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "vorandel/api/relations/invoicing.hpp"
#include "vorandel/api/relations/relations.hpp"
#include "vorandel/import_export/bank/matcher.hpp"
#include "vorandel/ledger/services.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/ledger/validation.hpp"
#include "vorandel/storage/binding.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"

namespace vorandel::api {
namespace {

using OrderedJson = nlohmann::ordered_json;
using storage::bind_optional;

constexpr const char* kErasedReason = "auto: relatie gepseudonimiseerd";

// The held changes of the relation: those that name it, and creates filed for its id.
constexpr const char* kRelationChanges =
    "SELECT id FROM pending_changes WHERE company_id = ?1 AND entity_type = 'relation' AND (entity_id = ?2 OR "
    "(entity_id IS NULL AND CASE WHEN json_valid(payload_json) THEN json_extract(payload_json, '$.id') END = ?2))";

// The bookings whose lines name the relation.
constexpr const char* kRelationBookings =
    "SELECT transaction_id FROM transaction_lines WHERE company_id = ?1 AND relation_id = ?2";

// What identifies the person in a text, and what replaces it.
struct Person {
    std::string id;
    std::string name;                // trimmed; empty when blank
    std::vector<std::string> ibans;  // as stored, and without blanks in upper case
    std::string pseudonym;
};

std::string compact_iban(std::string_view iban) {
    std::string out;
    for (const char c : iban) {
        if (c != ' ') out += c;
    }
    return ascii_upper(out);
}

bool is_word_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || std::isalnum(u) != 0;
}

// `text` with every occurrence of `needle` that stands as a word of its own (ASCII case
// ignored) replaced by `by`, so a short name never eats into longer words.
bool replace_word(std::string& text, std::string_view needle, std::string_view by) {
    if (needle.empty()) return false;
    const std::string lowered_needle = ascii_lower(needle);
    bool changed = false;
    std::size_t from = 0;
    while (from + needle.size() <= text.size()) {
        const std::size_t at = ascii_lower(text).find(lowered_needle, from);
        if (at == std::string::npos) break;
        const std::size_t end = at + needle.size();
        const bool bounded = (at == 0 || !is_word_byte(text[at - 1]) || !is_word_byte(needle.front())) &&
                             (end == text.size() || !is_word_byte(text[end]) || !is_word_byte(needle.back()));
        if (!bounded) {
            from = at + 1;
            continue;
        }
        text.replace(at, needle.size(), by);
        from = at + by.size();
        changed = true;
    }
    return changed;
}

// The text with the person's name and bank accounts replaced by `by`.
bool take_person_out(std::string& text, const Person& person, std::string_view by) {
    bool changed = replace_word(text, person.name, by);
    for (const auto& iban : person.ibans) changed = replace_word(text, iban, by) || changed;
    return changed;
}
bool take_person_out(std::optional<std::string>& text, const Person& person, std::string_view by) {
    return text && take_person_out(*text, person, by);
}

bool is_his_iban(const std::optional<std::string>& iban, const Person& person) {
    if (!iban || trim_unicode_space(*iban).empty()) return false;
    const std::string compact = compact_iban(*iban);
    return std::ranges::find(person.ibans, compact) != person.ibans.end();
}

// A bank account field that holds one of his accounts becomes the pseudonym whole.
bool take_iban_out(std::optional<std::string>& field, const Person& person, std::string_view by) {
    if (!is_his_iban(field, person)) return take_person_out(field, person, by);
    field = std::string(by);
    return true;
}

// A regular expression that matches `text` literally.
std::string regex_literal(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (!is_word_byte(c) && c != ' ' && c != '_') out += '\\';
        out += c;
    }
    return out;
}

using storage::optional_text;

// The booking templates (recurring ones among them) that target the person: by relation,
// on a line, by his bank account or by a name text his name holds.
void erase_from_templates(SQLite::Database& db, const std::string& company_id, const Person& person) {
    SQLite::Statement q(db,
                        "SELECT id, name, description, lines, relation_id, match_iban, match_name_contains "
                        "FROM booking_templates WHERE company_id = ?1");
    q.bind(1, company_id);
    const std::string lowered_name = unicode_lower(person.name);
    struct Row {
        std::string id, name;
        std::optional<std::string> description;
        std::string lines;
        std::optional<std::string> match_iban, match_name_contains;
    };
    std::vector<Row> targeted;
    while (q.executeStep()) {
        Row row{q.getColumn(0).getString(),     q.getColumn(1).getString(), optional_text(q.getColumn(2)),
                q.getColumn(3).getString(),     optional_text(q.getColumn(5)), optional_text(q.getColumn(6))};
        const auto relation = optional_text(q.getColumn(4));
        const OrderedJson lines = OrderedJson::parse(row.lines, nullptr, false);
        bool on_line = false;
        if (lines.is_array()) {
            for (const auto& line : lines) {
                on_line = on_line || (line.is_object() && line.value("relation_id", OrderedJson()) == person.id);
            }
        }
        const bool by_name = row.match_name_contains && !trim_unicode_space(*row.match_name_contains).empty() &&
                             !lowered_name.empty() &&
                             lowered_name.find(unicode_lower(*row.match_name_contains)) != std::string::npos;
        if (relation == person.id || on_line || is_his_iban(row.match_iban, person) || by_name) {
            targeted.push_back(std::move(row));
        }
    }
    for (auto& row : targeted) {
        bool changed = take_person_out(row.name, person, person.pseudonym);
        changed = take_person_out(row.description, person, person.pseudonym) || changed;
        changed = take_iban_out(row.match_iban, person, person.pseudonym) || changed;
        changed = take_person_out(row.match_name_contains, person, person.pseudonym) || changed;
        OrderedJson lines = OrderedJson::parse(row.lines, nullptr, false);
        bool lines_changed = false;
        if (lines.is_array()) {
            for (auto& line : lines) {
                if (!line.is_object() || !line.contains("description") || !line["description"].is_string()) continue;
                std::string text = line["description"].get<std::string>();
                if (take_person_out(text, person, person.pseudonym)) {
                    line["description"] = text;
                    lines_changed = true;
                }
            }
        }
        if (!changed && !lines_changed) continue;
        SQLite::Statement u(db,
                            "UPDATE booking_templates SET name = ?1, description = ?2, lines = ?3, match_iban = ?4, "
                            "match_name_contains = ?5 WHERE company_id = ?6 AND id = ?7");
        u.bind(1, row.name);
        bind_optional(u, 2, row.description);
        u.bind(3, lines_changed ? lines.dump() : row.lines);
        bind_optional(u, 4, row.match_iban);
        bind_optional(u, 5, row.match_name_contains);
        u.bind(6, company_id);
        u.bind(7, row.id);
        u.exec();
    }
}

// The bank match rules that target the person: by relation, or by a counterparty pattern
// that his bank account or his name meets.
void erase_from_match_rules(SQLite::Database& db, const std::string& company_id, const Person& person) {
    SQLite::Statement q(db,
                        "SELECT id, name, counterparty_iban_pattern, counterparty_name_pattern, description_pattern, "
                        "note, target_relation_id, match_mode FROM bank_match_rules WHERE company_id = ?1");
    q.bind(1, company_id);
    struct Row {
        std::string id, name;
        std::optional<std::string> iban_pattern, name_pattern, description_pattern, note;
        std::string mode;
    };
    std::vector<Row> targeted;
    while (q.executeStep()) {
        Row row{q.getColumn(0).getString(),  q.getColumn(1).getString(), optional_text(q.getColumn(2)),
                optional_text(q.getColumn(3)), optional_text(q.getColumn(4)), optional_text(q.getColumn(5)),
                optional_text(q.getColumn(7)).value_or("like")};
        const auto relation = optional_text(q.getColumn(6));
        const auto meets = [&](const std::optional<std::string>& pattern, std::string_view text) {
            return pattern && !pattern->empty() && !text.empty() && bank::match_bank_rule_pattern(row.mode, *pattern, text);
        };
        bool by_iban = false;
        for (const auto& iban : person.ibans) by_iban = by_iban || meets(row.iban_pattern, iban);
        if (relation == person.id || by_iban || meets(row.name_pattern, person.name)) targeted.push_back(std::move(row));
    }
    for (auto& row : targeted) {
        // In a pattern the pseudonym stands for itself only.
        const std::string in_pattern = row.mode == "regex" ? regex_literal(person.pseudonym) : person.pseudonym;
        bool changed = take_person_out(row.name, person, person.pseudonym);
        changed = take_person_out(row.note, person, person.pseudonym) || changed;
        changed = take_iban_out(row.iban_pattern, person, in_pattern) || changed;
        changed = take_person_out(row.name_pattern, person, in_pattern) || changed;
        changed = take_person_out(row.description_pattern, person, in_pattern) || changed;
        if (!changed) continue;
        SQLite::Statement u(db,
                            "UPDATE bank_match_rules SET name = ?1, counterparty_iban_pattern = ?2, "
                            "counterparty_name_pattern = ?3, description_pattern = ?4, note = ?5, "
                            "updated_at = datetime('now') WHERE company_id = ?6 AND id = ?7");
        u.bind(1, row.name);
        bind_optional(u, 2, row.iban_pattern);
        bind_optional(u, 3, row.name_pattern);
        bind_optional(u, 4, row.description_pattern);
        bind_optional(u, 5, row.note);
        u.bind(6, company_id);
        u.bind(7, row.id);
        u.exec();
    }
}

// The relation's open approval requests and held changes are cancelled, and no held
// change of his, open or closed, keeps his data: its payload becomes the pseudonymised
// record (a delete's payload names only the id) and its record of former values goes.
void close_held_changes(SQLite::Database& db, const std::string& company_id, const std::string& relation_id,
                        const std::string& erased_payload) {
    const std::string changes(kRelationChanges);
    const std::pair<std::string, bool> steps[] = {
        {"UPDATE approval_requests SET status = 'cancelled', decided_at = datetime('now'), decision_reason = ?3 "
         "WHERE company_id = ?1 AND status = 'pending' AND pending_change_id IN (" + changes + ")",
         true},
        {"UPDATE pending_changes SET status = 'cancelled', decided_at = datetime('now'), decision_reason = ?3 "
         "WHERE company_id = ?1 AND status = 'pending' AND id IN (" + changes + ")",
         true},
        {"UPDATE pending_changes SET payload_json = CASE WHEN operation = 'delete' THEN payload_json ELSE ?3 END, "
         "changed_from = NULL WHERE company_id = ?1 AND id IN (" + changes + ")",
         false},
    };
    for (const auto& [sql, with_reason] : steps) {
        SQLite::Statement q(db, sql);
        q.bind(1, company_id);
        q.bind(2, relation_id);
        q.bind(3, with_reason ? std::string(kErasedReason) : erased_payload);
        q.exec();
    }
}

std::int64_t count_of(SQLite::Database& db, const std::string& sql, const std::string& company_id,
                      const std::string& relation_id, const std::optional<std::string>& third = std::nullopt) {
    SQLite::Statement q(db, sql);
    q.bind(1, company_id);
    q.bind(2, relation_id);
    if (third) q.bind(3, *third);
    q.executeStep();
    return q.getColumn(0).getInt64();
}

ErasureKept count_kept(SQLite::Database& db, const std::string& company_id, const Person& person) {
    const std::string bookings(kRelationBookings);
    nlohmann::json ibans = nlohmann::json::array();
    for (const auto& iban : person.ibans) ibans.push_back(compact_iban(iban));
    ErasureKept kept;
    kept.bookings = count_of(db, "SELECT COUNT(DISTINCT transaction_id) FROM transaction_lines WHERE company_id = ?1 "
                                 "AND relation_id = ?2",
                             company_id, person.id);
    kept.bank_lines = count_of(db,
                               "SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = ?1 AND "
                               "(suggested_relation_id = ?2 OR booked_transaction_id IN (" + bookings + ") OR "
                               "upper(replace(counterparty_iban, ' ', '')) IN (SELECT value FROM json_each(?3)))",
                               company_id, person.id, ibans.dump());
    kept.receipts = count_of(db, "SELECT COUNT(*) FROM documents WHERE company_id = ?1 AND transaction_id IN (" +
                                     bookings + ")",
                             company_id, person.id);
    return kept;
}

}  // namespace

nlohmann::ordered_json to_json(const ErasureKept& kept) {
    OrderedJson o = OrderedJson::object();
    o["bookings"] = kept.bookings;
    o["bank_lines"] = kept.bank_lines;
    o["receipts"] = kept.receipts;
    return o;
}

Result<ErasureKept> erase_relation_personal_data(const storage::PoolHandle& pool, const std::string& company_id,
                                                 const std::string& relation_id) {
    return storage::with_transaction<ErasureKept>(*pool, [&](SQLite::Database& db) -> Result<ErasureKept> {
        const storage::SqliteRelationStore store(pool);
        auto stored = RelationsService(store).get_relation(company_id, relation_id);
        if (!stored) return fail(stored.error());
        if (!*stored) return fail(CoreError::not_found("Relation", relation_id));

        const Relation erased = pseudonymised_relation(**stored);
        if (auto valid = validate_relation(erased); !valid) return fail(valid.error());
        Person person;
        person.id = relation_id;
        // An erased relation's name is already the pseudonym: nothing of his is left in it.
        if ((**stored).name != erased.name) person.name = std::string(trim_unicode_space((**stored).name));
        for (const auto& account : (**stored).bank_accounts) {
            const std::string iban(trim_unicode_space(account.account_nr));
            if (iban.empty()) continue;
            person.ibans.push_back(iban);
            if (compact_iban(iban) != iban) person.ibans.push_back(compact_iban(iban));
        }
        person.pseudonym = erased.name;

        // The buyer reference may name a person: it goes with the rest.
        if (auto done = update_existing_relation(pool, erased); !done) return fail(done.error());
        write_relation_invoicing(db, company_id, relation_id, RelationInvoicing{});
        close_held_changes(db, company_id, relation_id, relation_json(erased, RelationInvoicing{}).dump());
        erase_from_templates(db, company_id, person);
        erase_from_match_rules(db, company_id, person);
        return count_kept(db, company_id, person);
    });
}

}  // namespace vorandel::api
