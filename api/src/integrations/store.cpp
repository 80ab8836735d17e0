// The integration store: rows of `integrations`, `integration_runs`, and the
// credentials encrypted under the master key.

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "vorandel/api/audit.hpp"
#include "vorandel/api/auth_admin/secrets.hpp"
#include "vorandel/api/integrations/integrations.hpp"
#include "vorandel/ledger/dates.hpp"

namespace vorandel::api::integrations {
namespace {

// Keeps integrations in SQLite and turns their rows into typed records or JSON. Reads go through
// one helper that carries integration errors past the storage layer, then through one row reader
// that relies on the column order of the select below. Writes turn configuration and credentials
// into text and ciphertext first and open a transaction after that, so bad input fails before the
// database is touched. Credentials stay out of the ordinary record: they are decrypted by a
// separate load. The last functions serve the providers: audit entries, the test override for
// provider URLs and a tolerant reader of JSON string fields.
constexpr const char* kRecordColumns =
    "SELECT id, company_id, provider, name, enabled, sandbox, config_json, sync_journal_id, sync_interval_minutes, "
    "last_sync_at, last_sync_status, last_sync_error, last_cursor, created_at, updated_at FROM integrations ";

// Keeps NULL apart from empty text: NULL becomes no value, while '' comes back as a present, empty
// string.
std::optional<std::string> optional_text(const SQLite::Column& c) {
    if (c.isNull()) return std::nullopt;
    return c.getString();
}

// Reads columns by position, so the indexes 0 to 14 must follow kRecordColumns exactly: a column
// inserted in that select shifts every index after it. The statement must already stand on a row.
IntegrationResult<Integration> read_integration_row(SQLite::Statement& q) {
    Integration out;
    const std::string config_text = q.getColumn(6).getString();
    // The false turns off parser exceptions; broken text comes back as a discarded value, which
    // becomes a config error for this row.
    out.config = OrderedJson::parse(config_text, nullptr, false);
    if (out.config.is_discarded()) {
        return std::unexpected(IntegrationError::config("config_json parse: not valid JSON"));
    }
    out.id = q.getColumn(0).getString();
    out.company_id = q.getColumn(1).getString();
    out.provider = q.getColumn(2).getString();
    out.name = q.getColumn(3).getString();
    out.enabled = q.getColumn(4).getInt64() != 0;
    out.sandbox = q.getColumn(5).getInt64() != 0;
    out.sync_journal_id = optional_text(q.getColumn(7));
    out.sync_interval_minutes = q.getColumn(8).getInt64();
    out.last_sync_at = optional_text(q.getColumn(9));
    out.last_sync_status = optional_text(q.getColumn(10));
    out.last_sync_error = optional_text(q.getColumn(11));
    out.last_cursor = optional_text(q.getColumn(12));
    out.created_at = q.getColumn(13).getString();
    out.updated_at = q.getColumn(14).getString();
    return out;
}

// A read whose row reader may fail with an integration error of its own.
template <class T>
IntegrationResult<T> read_on_connection(storage::Pool& pool,
                                        const std::function<IntegrationResult<T>(SQLite::Database&)>& body) {
    // Two kinds of failure travel separately. The body's own result is parked here, while the
    // storage layer is told that the call succeeded; its error channel thus carries storage
    // failures and not, say, a config that does not parse.
    std::optional<IntegrationResult<T>> inner;
    auto r = storage::with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        inner.emplace(body(db));
        return {};
    });
    // A storage failure is checked first, because the body may not have run then and inner would
    // be empty.
    if (!r) return std::unexpected(integration_error_from_storage(r.error()));
    return std::move(*inner);
}

// Three outcomes: an error when the read or the row reader fails, an empty optional when no row
// matches, and otherwise the first row. The values in binds fill ?1, ?2 and on, in order and as
// text.
IntegrationResult<std::optional<Integration>> read_one(storage::Pool& pool, const std::string& sql,
                                                       const std::vector<std::string>& binds) {
    return read_on_connection<std::optional<Integration>>(
        pool, [&](SQLite::Database& db) -> IntegrationResult<std::optional<Integration>> {
            SQLite::Statement q(db, sql);
            // SQLite counts parameters from 1, the vector from 0: binds[0] goes to ?1.
            for (std::size_t i = 0; i < binds.size(); ++i) q.bind(static_cast<int>(i + 1), binds[i]);
            if (!q.executeStep()) return std::optional<Integration>{};
            auto row = read_integration_row(q);
            if (!row) return std::unexpected(row.error());
            return std::optional<Integration>(std::move(*row));
        });
}

// One row that cannot be read fails the whole list; the rows gathered before it are dropped rather
// than returned as if they were complete.
IntegrationResult<std::vector<Integration>> read_all(storage::Pool& pool, const std::string& sql,
                                                     const std::vector<std::string>& binds) {
    return read_on_connection<std::vector<Integration>>(
        pool, [&](SQLite::Database& db) -> IntegrationResult<std::vector<Integration>> {
            SQLite::Statement q(db, sql);
            for (std::size_t i = 0; i < binds.size(); ++i) q.bind(static_cast<int>(i + 1), binds[i]);
            std::vector<Integration> out;
            while (q.executeStep()) {
                auto row = read_integration_row(q);
                if (!row) return std::unexpected(row.error());
                out.push_back(std::move(*row));
            }
            return out;
        });
}

// "YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)"; none when the text is no such time.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view t) {
    // Reads exactly len digits at pos. It checks the bounds itself, so the offset fields below can
    // be asked for without first knowing that the text is long enough; a sign or a space counts as
    // no number.
    auto num = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
        if (pos + len > t.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = pos; i < pos + len; ++i) {
            if (t[i] < '0' || t[i] > '9') return std::nullopt;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    // Twenty characters is the shortest valid form: nineteen for date and time plus one for Z. The
    // length test comes first because the fixed positions after it are read without further bounds
    // checks.
    if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' ||
        t[16] != ':') {
        return std::nullopt;
    }
    const auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
    // Second 60 is let through for leap seconds; the sum at the end rolls it into the next minute,
    // so 23:59:60Z becomes 00:00:00Z of the following day.
    if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*mo)},
                                           std::chrono::day{static_cast<unsigned>(*d)}};
    // Catches what the digit checks cannot, such as month 13 or 30 February.
    if (!date.ok()) return std::nullopt;
    std::size_t i = 19;
    std::chrono::nanoseconds frac{0};
    if (i < t.size() && t[i] == '.') {
        ++i;
        std::size_t digits = 0;
        std::int64_t ns = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            // Digits past the ninth are consumed but not added: the time is cut to nanoseconds, ns
            // cannot overflow, and i still ends up at the zone.
            if (digits < 9) ns = ns * 10 + (t[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0) return std::nullopt;
        // Scales a short fraction up to nanoseconds. For ".5", digits is 1 and ns is 5; eight
        // multiplications by ten give 500000000, half a second.
        for (std::size_t k = digits; k < 9; ++k) ns *= 10;
        frac = std::chrono::nanoseconds(ns);
    }
    std::chrono::minutes offset{0};
    if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
        ++i;
    } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        const auto oh = num(i + 1, 2), om = num(i + 4, 2);
        // The offset is exactly six characters, as in +02:00: hours at i + 1, the colon at i + 3,
        // minutes at i + 4. A form without the colon, such as +0200, is refused.
        if (!oh || !om || i + 3 >= t.size() || t[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        offset = std::chrono::hours(*oh) + std::chrono::minutes(*om);
        if (t[i] == '-') offset = -offset;
        i += 6;
    } else {
        return std::nullopt;
    }
    // Text left over after the zone makes the whole value invalid.
    if (i != t.size()) return std::nullopt;
    // The offset is subtracted to reach UTC: 12:00:00+02:00 has an offset of 120 minutes and
    // becomes 10:00:00, while 12:00:00-02:00 becomes 14:00:00.
    const auto tp = std::chrono::sys_days(date) + std::chrono::hours(*h) + std::chrono::minutes(*mi) +
                    std::chrono::seconds(*s) + frac - offset;
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(tp);
}

std::string now_text() { return format_rfc3339(std::chrono::system_clock::now()); }

// Serialises the credentials and encrypts the text under the master key. The result is what
// credentials_encrypted holds, and load_integration_credentials runs the same steps backwards.
IntegrationResult<std::vector<std::uint8_t>> encrypt_json(const MasterKey& key, const OrderedJson& credentials) {
    std::string text;
    try {
        // Dumping throws when a string in the JSON is not valid UTF-8; the catch turns that into a
        // config error, apart from the crypto error that a failed encryption gives.
        text = credentials.dump();
    } catch (const std::exception& e) {
        return std::unexpected(IntegrationError::config(std::string("credentials JSON: ") + e.what()));
    }
    auto blob = encrypt_credentials(key, text);
    if (!blob) return std::unexpected(IntegrationError::crypto(blob.error()));
    return std::move(*blob);
}

// Gives the text stored in config_json. As with credentials, invalid UTF-8 comes back as an error
// and not as an exception.
IntegrationResult<std::string> config_text(const OrderedJson& config) {
    try {
        return config.dump();
    } catch (const std::exception& e) {
        return std::unexpected(IntegrationError::config(std::string("config JSON: ") + e.what()));
    }
}

// Binding an index without a value stores NULL, which optional_text reads back as no value.
void bind_optional(SQLite::Statement& q, int index, const std::optional<std::string>& v) {
    if (v) {
        q.bind(index, *v);
    } else {
        q.bind(index);
    }
}

}  // namespace

// Absent optional values are written as null, so every key is present in the answer whatever the
// row holds. Credentials cannot appear here, since the record does not carry them.
OrderedJson to_json(const Integration& i) {
    auto opt = [](const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
    OrderedJson o = OrderedJson::object();
    o["id"] = i.id;
    o["company_id"] = i.company_id;
    o["provider"] = i.provider;
    o["name"] = i.name;
    o["enabled"] = i.enabled;
    o["sandbox"] = i.sandbox;
    o["config"] = i.config;
    o["sync_journal_id"] = opt(i.sync_journal_id);
    o["sync_interval_minutes"] = i.sync_interval_minutes;
    o["last_sync_at"] = opt(i.last_sync_at);
    o["last_sync_status"] = opt(i.last_sync_status);
    o["last_sync_error"] = opt(i.last_sync_error);
    o["last_cursor"] = opt(i.last_cursor);
    o["created_at"] = i.created_at;
    o["updated_at"] = i.updated_at;
    return o;
}

// Looks the row up by id alone, for callers that already hold the id, such as the read back after
// a create.
IntegrationResult<std::optional<Integration>> get_integration_by_id(storage::Pool& pool, const std::string& id) {
    return read_one(pool, std::string(kRecordColumns) + "WHERE id = ?1", {id});
}

// The company is part of the condition, so an id that belongs to another company gives the same
// empty result as an unknown id.
IntegrationResult<std::optional<Integration>> get_integration(storage::Pool& pool, const std::string& id,
                                                              const std::string& company_id) {
    return read_one(pool, std::string(kRecordColumns) + "WHERE id = ?1 AND company_id = ?2", {id, company_id});
}

IntegrationResult<std::vector<Integration>> list_integrations(storage::Pool& pool, const std::string& company_id) {
    return read_all(pool, std::string(kRecordColumns) + "WHERE company_id = ?1 ORDER BY provider, name", {company_id});
}

// An integration that has not synced yet is due, and so is one whose stored time cannot be parsed:
// a damaged value leads to a sync instead of blocking it for good.
bool integration_is_due(const Integration& integration, std::chrono::system_clock::time_point now) {
    if (!integration.last_sync_at) return true;
    const auto last = parse_rfc3339(*integration.last_sync_at);
    if (!last) return true;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *last).count();
    // Whole minutes are compared and the remainder is dropped. With an interval of 15, 899 seconds
    // give 14 and it is not due; 900 seconds give 15 and it is. A last sync in the future gives a
    // negative count, so a positive interval is not yet reached.
    return seconds / 60 >= integration.sync_interval_minutes;
}

// Spans the enabled integrations of all companies. The query filters on enabled alone; the
// interval is judged in code because last_sync_at is text that has to be parsed. The order of the
// result is not defined.
IntegrationResult<std::vector<Integration>> list_due_integrations(storage::Pool& pool,
                                                                  std::chrono::system_clock::time_point now) {
    auto all = read_all(pool, std::string(kRecordColumns) + "WHERE enabled = 1", {});
    if (!all) return all;
    std::vector<Integration> due;
    for (auto& i : *all) {
        if (integration_is_due(i, now)) due.push_back(std::move(i));
    }
    return due;
}

// The one read here that returns decrypted secrets. An unknown id is a not-found error rather than
// an empty result; failed decryption and plaintext that is not JSON are both crypto errors.
IntegrationResult<OrderedJson> load_integration_credentials(const IntegrationStore& store, const std::string& id) {
    return read_on_connection<OrderedJson>(*store.pool, [&](SQLite::Database& db) -> IntegrationResult<OrderedJson> {
        SQLite::Statement q(db, "SELECT credentials_encrypted FROM integrations WHERE id = ?1");
        q.bind(1, id);
        if (!q.executeStep()) return std::unexpected(IntegrationError::not_found(id));
        const SQLite::Column c = q.getColumn(0);
        const auto* bytes = static_cast<const std::uint8_t*>(c.getBlob());
        // The column's memory belongs to the statement, so the bytes are copied into a vector of
        // their own before decryption.
        std::vector<std::uint8_t> blob(bytes, bytes + c.getBytes());
        auto plain = decrypt_credentials(store.master_key, blob);
        if (!plain) return std::unexpected(IntegrationError::crypto(plain.error()));
        auto parsed = OrderedJson::parse(*plain, nullptr, false);
        // The parser's excerpt would quote the secret: only the fact is told.
        if (parsed.is_discarded()) return std::unexpected(IntegrationError::crypto("credentials JSON parse"));
        return parsed;
    });
}

// The id and the time are made here, not by the database. A new integration starts enabled, and
// ?10 is used twice so that created_at and updated_at are equal.
IntegrationResult<Integration> create_integration(const IntegrationStore& store, const NewIntegration& v) {
    const std::string id = auth_admin::random_uuid();
    const std::string now = now_text();
    // Encryption and serialisation come before the transaction: when either fails, nothing has
    // been written and no write lock was held for it.
    auto blob = encrypt_json(store.master_key, v.credentials);
    if (!blob) return std::unexpected(blob.error());
    auto config = config_text(v.config);
    if (!config) return std::unexpected(config.error());
    auto inserted = storage::with_transaction<void>(*store.pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db,
                            "INSERT INTO integrations (id, company_id, provider, name, enabled, sandbox, "
                            "credentials_encrypted, config_json, sync_journal_id, sync_interval_minutes, created_at, "
                            "updated_at) VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6, ?7, ?8, ?9, ?10, ?10)");
        q.bind(1, id);
        q.bind(2, v.company_id);
        q.bind(3, v.provider);
        q.bind(4, v.name);
        q.bind(5, v.sandbox ? 1 : 0);
        q.bind(6, blob->data(), static_cast<int>(blob->size()));
        q.bind(7, *config);
        bind_optional(q, 8, v.sync_journal_id);
        q.bind(9, static_cast<std::int64_t>(v.sync_interval_minutes));
        q.bind(10, now);
        q.exec();
        return {};
    });
    if (!inserted) return std::unexpected(integration_error_from_storage(inserted.error()));
    // Returns the row as the database holds it, including columns the insert left out. This read
    // runs after the transaction, so the row may have been deleted in between; that case is
    // reported as a storage error.
    auto back = get_integration_by_id(*store.pool, id);
    if (!back) return std::unexpected(back.error());
    if (!*back) return std::unexpected(IntegrationError::storage("created row vanished"));
    return std::move(**back);
}

// Replaces the editable fields as a whole: an absent sync_journal_id clears the stored one.
// Credentials are the exception, where absent means keep what is stored. The last_sync columns and
// the cursor are left alone, so the next sync carries on from where it was.
IntegrationResult<std::optional<Integration>> update_integration(const IntegrationStore& store, const std::string& id,
                                                                 const std::string& company_id,
                                                                 const IntegrationChange& c) {
    const std::string now = now_text();
    auto config = config_text(c.config);
    if (!config) return std::unexpected(config.error());
    std::optional<std::vector<std::uint8_t>> blob;
    if (c.credentials) {
        auto encrypted = encrypt_json(store.master_key, *c.credentials);
        if (!encrypted) return std::unexpected(encrypted.error());
        blob = std::move(*encrypted);
    }
    auto updated = storage::with_transaction<void>(*store.pool, [&](SQLite::Database& db) -> Result<void> {
        // Two statements, so that a change without credentials does not mention the encrypted
        // column at all. The parameter numbers differ by one from ?4 on: config_json is ?5 here
        // and ?4 in the other branch.
        if (blob) {
            SQLite::Statement q(db,
                                "UPDATE integrations SET name=?1, enabled=?2, sandbox=?3, credentials_encrypted=?4, "
                                "config_json=?5, sync_journal_id=?6, sync_interval_minutes=?7, updated_at=?8 "
                                "WHERE id=?9 AND company_id=?10");
            q.bind(1, c.name);
            q.bind(2, c.enabled ? 1 : 0);
            q.bind(3, c.sandbox ? 1 : 0);
            q.bind(4, blob->data(), static_cast<int>(blob->size()));
            q.bind(5, *config);
            bind_optional(q, 6, c.sync_journal_id);
            q.bind(7, static_cast<std::int64_t>(c.sync_interval_minutes));
            q.bind(8, now);
            q.bind(9, id);
            q.bind(10, company_id);
            q.exec();
        } else {
            SQLite::Statement q(db,
                                "UPDATE integrations SET name=?1, enabled=?2, sandbox=?3, config_json=?4, "
                                "sync_journal_id=?5, sync_interval_minutes=?6, updated_at=?7 WHERE id=?8 AND "
                                "company_id=?9");
            q.bind(1, c.name);
            q.bind(2, c.enabled ? 1 : 0);
            q.bind(3, c.sandbox ? 1 : 0);
            q.bind(4, *config);
            bind_optional(q, 5, c.sync_journal_id);
            q.bind(6, static_cast<std::int64_t>(c.sync_interval_minutes));
            q.bind(7, now);
            q.bind(8, id);
            q.bind(9, company_id);
            q.exec();
        }
        return {};
    });
    if (!updated) return std::unexpected(integration_error_from_storage(updated.error()));
    return get_integration_by_id(*store.pool, id);
}

// The result has two layers: no value means that no row matched the id and company, while a list,
// possibly empty, means the integration was deleted and names the events rejected along with it.
IntegrationResult<std::optional<std::vector<std::string>>> delete_integration(storage::Pool& pool,
                                                                             const std::string& id,
                                                                             const std::string& company_id) {
    using Rejected = std::optional<std::vector<std::string>>;
    auto removed = storage::with_transaction<Rejected>(pool, [&](SQLite::Database& db) -> Result<Rejected> {
        SQLite::Statement q(db, "DELETE FROM integrations WHERE id=?1 AND company_id=?2");
        q.bind(1, id);
        q.bind(2, company_id);
        if (q.exec() == 0) return Rejected{};
        // Events still waiting for review are rejected in the same transaction, so the deletion
        // and the rejections take effect together or not at all. Events with another status keep
        // it.
        SQLite::Statement reject(db,
                                 "UPDATE integration_events SET match_status = 'rejected' WHERE integration_id = ?1 AND "
                                 "company_id = ?2 AND match_status = 'pending_review' RETURNING id");
        reject.bind(1, id);
        reject.bind(2, company_id);
        std::vector<std::string> ids;
        while (reject.executeStep()) ids.push_back(reject.getColumn(0).getString());
        // SQLite does not promise an order for RETURNING rows; sorting makes the list the same for
        // the same set of ids.
        std::ranges::sort(ids);
        return Rejected(std::move(ids));
    });
    if (!removed) return std::unexpected(integration_error_from_storage(removed.error()));
    return *removed;
}

// Newest runs come first, with started_at compared as text. SQLite treats a negative limit as no
// limit, and a limit of 0 gives an empty array.
IntegrationResult<OrderedJson> list_integration_runs(storage::Pool& pool, const std::string& integration_id,
                                                     std::int64_t limit) {
    auto rows = storage::with_connection<OrderedJson>(pool, [&](SQLite::Database& db) -> Result<OrderedJson> {
        SQLite::Statement q(db,
                            "SELECT id, started_at, finished_at, status, events_processed, error, \"trigger\" FROM "
                            "integration_runs WHERE integration_id = ?1 ORDER BY started_at DESC LIMIT ?2");
        q.bind(1, integration_id);
        q.bind(2, static_cast<std::int64_t>(limit));
        // A run may lack an end time or an error; both stay in the object as null.
        auto opt = [](const SQLite::Column& c) { return c.isNull() ? OrderedJson(nullptr) : OrderedJson(c.getString()); };
        OrderedJson items = OrderedJson::array();
        while (q.executeStep()) {
            OrderedJson o = OrderedJson::object();
            o["id"] = q.getColumn(0).getString();
            o["started_at"] = q.getColumn(1).getString();
            o["finished_at"] = opt(q.getColumn(2));
            o["status"] = q.getColumn(3).getString();
            o["events_processed"] = q.getColumn(4).getInt64();
            o["error"] = opt(q.getColumn(5));
            o["trigger"] = q.getColumn(6).getString();
            items.push_back(std::move(o));
        }
        return items;
    });
    if (!rows) return std::unexpected(integration_error_from_storage(rows.error()));
    return std::move(*rows);
}

// Prefixes the operation, so "delete" is logged as "integration.delete". It returns nothing, so a
// caller learns of no failure through a result.
void audit_integration_action(const storage::PoolHandle& pool, const std::string& company_id,
                              std::string_view operation, const std::string& integration_id,
                              const std::optional<std::string>& details) {
    append_audit_entry(pool, company_id, "integration." + std::string(operation), "integration", integration_id,
                       details);
}

// The variable is read anew on each call and must be exactly "1"; "true" or an empty value does
// not count.
bool provider_url_override_allowed() {
    const char* v = std::getenv("VORANDEL_TEST_PROVIDER_URLS");
    return v != nullptr && std::string_view(v) == "1";
}

// The presence of the key is enough to refuse it, even when its value is null or empty. A config
// that is not an object passes, since it cannot hold the key.
IntegrationResult<void> check_config_overrides(const OrderedJson& config) {
    if (config.is_object() && config.contains("mock_base_url") && !provider_url_override_allowed()) {
        return std::unexpected(IntegrationError::config("mock_base_url is only accepted in test installations")
                                   .because("error.integrations.config_key_refused|key=mock_base_url"));
    }
    return {};
}

// A missing key, a value of another type and a parent that is no object all give no value. An
// empty string does count as a value, so callers that need text must test for it, as the Stripe
// key check does.
std::optional<std::string> json_string_field(const OrderedJson& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(std::string(key));
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace vorandel::api::integrations
