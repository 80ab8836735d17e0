#pragma once
// The hash-chained audit log: one append-only row per audited action, each row
// carrying the SHA-256 of its own fields and of the row before it, so that a later
// change to a stored row breaks the chain and is found by the chain check.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorandel/api/access/audit_csv.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api {

// One row of audit_log (every column but ip_address, which is never written).
struct AuditEntry {
    std::int64_t id = 0;
    std::string company_id;
    std::optional<std::string> user_id;
    std::string action;
    std::string entity_type;
    std::string entity_id;
    std::optional<std::string> details;
    std::string timestamp;  // UTC, "%Y-%m-%d %H:%M:%S"
    std::optional<std::string> prev_hash;  // "" on the first row of a chain, NULL on legacy rows
    std::optional<std::string> row_hash;   // 64 lowercase hex digits, NULL on legacy rows
};

// SHA-256 over the eight texts joined by the record separator 0x1E (seven separators),
// as 64 lowercase hexadecimal digits. An absent user or details is passed as "".
// The byte layout is fixed: stored rows and the chain check depend on it.
std::string compute_audit_row_hash(std::string_view prev_hash, std::string_view company_id,
                                   std::string_view user_id, std::string_view action,
                                   std::string_view entity_type, std::string_view entity_id,
                                   std::string_view details, std::string_view timestamp);

// Appends one chained row on `db`, inside the caller's write transaction: reads the
// chain's head and inserts the row after it. The caller must hold the write lock (a
// with_transaction body), so that no other row slips in between. A failure (unknown
// company, a failing read) stores nothing and is returned.
Result<void> append_audit_entry_on(SQLite::Database& db, std::string_view company_id,
                                   const std::optional<std::string>& user_id, std::string_view action,
                                   std::string_view entity_type, std::string_view entity_id,
                                   const std::optional<std::string>& details);

// Appends one chained row as a write of its own through the pool's writer, so rows are
// chained in commit order. Returns once the row is committed or given up. Never fails
// its caller: a failure (lock not had, unknown company, ...) stores nothing and is
// logged as a warning. Called from inside a with_transaction body, the row joins that
// write and is committed (or rolled back) with it.
void append_audit_entry_for_user(const storage::PoolHandle& pool, std::string_view company_id,
                                 const std::optional<std::string>& user_id, std::string_view action,
                                 std::string_view entity_type, std::string_view entity_id,
                                 const std::optional<std::string>& details);

// The same append for an action without a user.
void append_audit_entry(const storage::PoolHandle& pool, std::string_view company_id, std::string_view action,
                        std::string_view entity_type, std::string_view entity_id,
                        const std::optional<std::string>& details);

// Outcome of walking the chain in ascending id.
struct AuditChainReport {
    bool ok = true;
    std::uint64_t chained_rows = 0;  // hashed rows that verified before the walk ended
    std::uint64_t legacy_rows = 0;   // rows without a hash passed before the walk ended
    std::optional<std::int64_t> first_broken_id;
};

// The walk itself, fed one row at a time in ascending id. Rows without a row hash
// (NULL or empty) are legacy rows and are skipped by the chain; every other row must
// carry the previous hashed row's hash as prev_hash ("" for the first) and its own
// recomputed hash. The first row that fails ends the walk.
class AuditChainWalk {
public:
    // Takes the next row; false once the walk has ended at a broken row (later rows
    // are ignored and not counted).
    bool step(const AuditEntry& row);
    [[nodiscard]] const AuditChainReport& report() const { return report_; }

private:
    AuditChainReport report_;
    std::string expected_prev_;
};

// Walks the whole audit_log (every company, one chain) as read by one statement.
// A failing read is a Storage error.
Result<AuditChainReport> check_audit_chain(storage::Pool& pool);

// One entry as the audit views show it: its id, and its fields with the name of its
// user as the CSV export writes them.
struct ListedAuditEntry {
    std::int64_t id = 0;
    AuditCsvRow fields;
};

// Exact-match filters of the list; an absent one selects everything.
struct AuditEntryFilter {
    std::optional<std::string> entity_type;
    std::optional<std::string> entity_id;
};

struct AuditEntryPage {
    std::vector<ListedAuditEntry> items;
    std::int64_t total = 0;  // matching entries over all pages
};

// The two statements of a page of the list, fixed texts chosen by the filters present
// (no text of the request is in them): ?1 the company, ?2 the entity type and ?3 the
// entity id where that filter is given, ?4 the page size and ?5 the offset (page only).
struct AuditListStatements {
    const char* count;
    const char* page;
};
AuditListStatements audit_list_statements(const AuditEntryFilter& filter);

// One page of the company's entries, newest first (timestamp, then id): `limit` entries
// after the first `offset`, and the total, both read from one snapshot.
Result<AuditEntryPage> read_audit_page(storage::Pool& pool, const std::string& company_id,
                                       const AuditEntryFilter& filter, std::int64_t limit, std::int64_t offset);

// Every entry of the company, newest first, handed to `each` one at a time.
Result<void> for_each_audit_entry(storage::Pool& pool, const std::string& company_id,
                                  const std::function<void(const ListedAuditEntry&)>& each);

// --- The request audit trail (record_request_audit in middleware.hpp) ---

// Entity type and id of a request path: the third and fourth "/"-separated pieces after
// the leading slashes are removed ("" when missing or empty).
std::pair<std::string, std::string> request_audit_entity(std::string_view path);

// The company a query names: the value of the first "company_id=" piece, percent-decoded
// like every query value the handlers read ("+" a blank) and trimmed, else "default". A
// blank value gives "default", the company the guard works on then.
std::string request_audit_company(std::string_view raw_query);

// "METHOD path?" followed by the first 120 characters (not bytes) of the query, with the
// values of secret-looking parameters (passwords, tokens, secrets, API keys, session ids)
// replaced by "***".
std::string request_audit_details(std::string_view method, std::string_view path, std::string_view raw_query);

// One request's trail entry, as taken from the request before it is handled.
struct RequestAuditEntry {
    std::string session_id;  // "" when the request carried no session
    std::string query;       // the raw query
    std::string path;        // the raw path
    std::string company_id;
    std::string entity_type;
    std::string entity_id;
    std::string method;
};

// Writes the entry on `db` inside the caller's write transaction: finds the session's
// user ("api-or-anon" without a session id, "unknown" when no row is found or the
// lookup fails) and appends the chained row. A failed append is returned.
Result<void> write_request_audit_entry(SQLite::Database& db, const RequestAuditEntry& entry);

// The same entry as a write of its own through the pool's writer; returns once it is
// committed or given up. Reports nothing (a failure is logged).
void append_request_audit_entry(storage::PoolHandle pool, std::string session_id, std::string query,
                                std::string path, std::string company_id, std::string entity_type,
                                std::string entity_id, std::string method);

}  // namespace vorandel::api
