#pragma once
// Audit-file exchange: the XAF 3.2 export of a company's fiscal year, and the import of an
// XAF 3.2 or CLAIR file into a company. The SQL of both lives here; the routes decode,
// guard and encode (routes/xaf.cpp).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vorandel/api/temp_file.hpp"
#include "vorandel/import_export/audit/audit_file.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::xaf {

inline constexpr std::string_view kSoftwareDesc = "Vorandel";
inline constexpr std::string_view kSoftwareVersion = "0.95.47";
// Largest file the audit-file routes take (a year of books); a larger one is answered 413.
// The listener takes the file with its form around it (kMaxUploadFormBytes) only from a
// caller who may import, into a temporary file, and refuses a larger body unread.
inline constexpr std::size_t kMaxUploadBytes = std::size_t{256} * 1024 * 1024;
inline constexpr std::size_t kMaxUploadFormBytes = kMaxUploadBytes + 1024 * 1024;

// The complete XAF 3.2 file of the company's posted transactions of `fiscal_year`, in a
// temporary file. Every row is exported; all of them are read in one read transaction, so
// the file shows the books as they stood at one moment, each transaction once, whatever is
// booked while it is written, and memory holds a batch of transactions, not the year.
// Within a journal the highest number comes first. Amounts are in the company currency (a
// line's base amount when it has one) with at most two decimals; an empty country is
// written "NL".
Result<std::shared_ptr<TempFile>> build_xaf_export(const storage::PoolHandle& pool, const std::string& company_id,
                                                   std::int32_t fiscal_year);

// The same, for a caller that reads the rest of its work in the same moment: called inside
// a storage::with_read body under a storage::ReadSnapshot of its own, it reads in that
// body's read transaction.
Result<std::shared_ptr<TempFile>> build_xaf_export_in_snapshot(const storage::PoolHandle& pool,
                                                               const std::string& company_id,
                                                               std::int32_t fiscal_year);

// The bytes of an upload: the contents of all parts of the multipart body, joined in
// order. Import "Failed to read upload: ..." when the body breaks the form, "No file
// uploaded" when no part holds a byte. A file sent as one part (the usual form) is read
// in place, in the body, which must outlive the upload.
struct AuditFileUpload {
    std::string joined;       // the parts joined, when there are several
    std::string_view single;  // the one part holding bytes, in the body
    [[nodiscard]] std::string_view bytes() const { return joined.empty() ? single : std::string_view(joined); }
};
Result<AuditFileUpload> read_audit_file_upload(std::string_view boundary, std::string_view body);

namespace queries {
// ?1 company, ?2 fiscal year, ?3 journal, ?4 the file's number: the company's bookings of
// the year and journal imported under that number. Unordered: an ORDER BY id had SQLite
// walk the company's whole year by number for each booking of a file. The tests read its
// plan.
inline constexpr const char* kBookingsUnderNumber =
    "SELECT id, date FROM transactions WHERE company_id = ?1 AND fiscal_year = ?2 AND journal_id = ?3 AND "
    "source_ref = ?4";
// ?1 company, ?2 fiscal year, ?3 journal, ?4 booking number: the company's own booking of
// that number in the year and journal (the number its audit files give it).
inline constexpr const char* kOwnBookingUnderNumber =
    "SELECT id, date FROM transactions WHERE company_id = ?1 AND fiscal_year = ?2 AND journal_id = ?3 AND id = ?4";
// ?1 company, ?2 fiscal year, ?3 journal, ?4 date: those without a file's number on the
// date (a file's opening balance has none).
inline constexpr const char* kUnnumberedBookingsOn =
    "SELECT id, date FROM transactions WHERE company_id = ?1 AND fiscal_year = ?2 AND journal_id = ?3 AND "
    "source_ref IS NULL AND date = ?4";
// ?1 company, ?2 booking: the account, side and amount of each line of a booking found
// under the file's number, read from its own lines by number (pinned: without planner
// statistics SQLite preferred an index that covers the columns but is searched by company
// alone, reading every line of the company for each booking of a file imported again).
// The tests read its plan.
inline constexpr const char* kLineContent =
    "SELECT account_id, debit_credit, amount FROM transaction_lines INDEXED BY sqlite_autoindex_transaction_lines_1 "
    "WHERE company_id = ?1 AND transaction_id = ?2";
}  // namespace queries

struct ImportOutcome {
    std::string company_id;
    std::string name;
    std::int32_t fiscal_year = 0;
    std::string mode_applied;
    bool overlap = false;
    std::int32_t opening_rows_skipped = 0;
    std::int32_t relations = 0;
    std::int32_t ledger_accounts = 0;
    std::int32_t vat_codes = 0;
    std::int32_t journals = 0;
    std::int32_t transactions = 0;
    // The file's bookings the company already held (skipped, in every mode).
    std::int32_t transactions_already_present = 0;
    std::uint64_t transaction_lines = 0;
    // Nothing was stored or removed: the company holds every booking of the file already.
    bool already_imported = false;
    std::string total_debit;
    std::string total_credit;
};

// Loads a read audit file into the company as one write: the company row, the year's
// periods, the master data the company lacks (matched by id, never changed) and the
// transactions under new numbers; `opening_balance_mode` ("keep_existing", "merge",
// "overwrite") decides what happens with the file's opening rows when the company already
// has opening rows for the year. A booking the company already holds (the same fiscal
// year, journal, file number, date and lines) is skipped and counted, so a file imported
// again adds nothing; a number it holds with other content refuses the import (Import,
// naming journal and number). Any failure undoes the whole import.
Result<ImportOutcome> import_parsed_audit_file(const storage::PoolHandle& pool, const std::string& company_id,
                                               const std::string& opening_balance_mode,
                                               const audit::ParsedAuditFile& file);

// Whether the company has a row in `companies`.
Result<bool> company_exists(const storage::PoolHandle& pool, const std::string& company_id);

}  // namespace vorandel::api::xaf
