// Full export: the company row, every table that holds the company's rows as JSON built by
// the database, the documents, a manifest and a README, packed into one ZIP. The tables
// are read from the catalogue, so a table added later is exported unless it is named
// below as left out (secrets, users' access rights, tables derived from others).

#include "vorandel/api/exports/full_export.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <chrono>
#include <ctime>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "document_entries.hpp"
#include "vorandel/import_export/exports/zip_writer.hpp"
#include "vorandel/storage/company_tables.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/sql_identifiers.hpp"

namespace vorandel::api::exports {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kVersion = "0.95.47";

// These tables come first, in this order and under these names, as in every earlier
// archive; a shared table among them (bank profiles, exchange rates) holds no company's rows
// and its file is "[]".
constexpr std::array<std::string_view, 30> kFirstTables = {
    "relations",          "relation_bank_accounts",
    "ledger_accounts",    "vat_codes",
    "vat_rate_periods",   "vat_return_mappings",
    "ob_rubriek_mapping", "fiscal_years",
    "fiscal_periods",     "journals",
    "transactions",       "transaction_lines",
    "documents",          "booking_templates",
    "bank_profiles",      "settings",
    "audit_log",          "exchange_rates",
    "margin_goods",       "margin_period_totals",
    "annual_report_sections", "annual_report_section_accounts",
    "annual_report_texts", "stakeholders",
    "fixed_assets",       "account_suggestion_rules",
    "account_exclusion_rules", "partner_profit_shares",
    "ocr_supplier_rules", "budgets"};

// The company's tables the archive leaves out, each with the reason the README gives.
// Every other table that holds rows of the company is exported, also one added later.
using LeftOut = LeftOutTable;
constexpr std::array kLeftOut = {
    LeftOut{"api_keys", "geheim: API-sleutels"},
    LeftOut{"integrations", "geheim: inloggegevens en tokens van koppelingen"},
    LeftOut{"psd2_consents", "geheim: toestemmingen en tokens van de bankkoppeling"},
    LeftOut{"user_invites", "geheim: uitnodigingstokens, en toegangsrechten"},
    LeftOut{"user_companies", "toegangsrechten van gebruikers"},
    LeftOut{"groups", "toegangsrechten van gebruikers"},
    LeftOut{"group_permissions", "toegangsrechten van gebruikers"},
    LeftOut{"user_groups", "toegangsrechten van gebruikers"},
    LeftOut{"open_items", "afgeleid: berekend uit transaction_lines"},
    LeftOut{"open_items_stale", "afgeleid: bijwerkmarkeringen van open_items"},
};

}  // namespace

std::span<const LeftOutTable> full_export_left_out() { return kLeftOut; }

namespace {

bool is_left_out(std::string_view table) {
    return std::any_of(kLeftOut.begin(), kLeftOut.end(), [&](const LeftOut& l) { return l.table == table; });
}

// A table of the archive and the condition that selects the company's rows; none for a
// first table that holds no company's rows.
struct ArchiveTable {
    std::string name;
    std::optional<std::string> company_rows;
};

// The first tables, then every other table of the company's by name, without those left
// out and without the rows of a child whose parent is left out.
std::vector<ArchiveTable> archive_tables(SQLite::Database& db) {
    std::map<std::string, storage::CompanyTable, std::less<>> tables;
    for (auto& t : storage::company_tables_on(db)) tables.emplace(t.name, std::move(t));
    const auto exported = [&](std::string_view name) {
        for (auto at = tables.find(name); at != tables.end(); at = tables.find(at->second.parent)) {
            if (is_left_out(at->first)) return false;
            if (at->second.parent.empty()) return true;
        }
        return false;
    };
    std::vector<ArchiveTable> out;
    for (const auto first : kFirstTables) {
        const auto at = tables.find(first);
        out.push_back({std::string(first), at != tables.end() && exported(first)
                                               ? std::optional(at->second.company_rows)
                                               : std::nullopt});
    }
    for (const auto& [name, table] : tables) {
        if (std::find(kFirstTables.begin(), kFirstTables.end(), name) != kFirstTables.end()) continue;
        if (exported(name)) out.push_back({name, table.company_rows});
    }
    return out;
}

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Ends a read transaction on every way out.
class ReadSnapshot {
public:
    explicit ReadSnapshot(SQLite::Database& db) : db_(db) { db_.exec("BEGIN DEFERRED"); }
    ~ReadSnapshot() {
        try {
            db_.exec("ROLLBACK");
        } catch (...) {
        }
    }
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

private:
    SQLite::Database& db_;
};

std::string local_time_text(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// RFC 3339 in UTC with "+00:00"; fractions in 3, 6 or 9 digits, left out when zero.
std::string utc_now_rfc3339() {
    const auto now = std::chrono::system_clock::now();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
    long frac = static_cast<long>(ns % 1'000'000'000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    if (frac != 0) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%09ld", frac);
        std::string f = digits;
        if (f.ends_with("000000")) {
            f.resize(3);
        } else if (f.ends_with("000")) {
            f.resize(6);
        }
        out += "." + f;
    }
    return out + "+00:00";
}

std::string readme(const std::string& company, const std::vector<ArchiveTable>& tables) {
    std::string r = "Vorandel volledige administratie-export\n" + std::string(40, '=') + "\n\n";
    r += "Bedrijf:    " + company + "\n";
    r += "Versie:     Vorandel " + std::string(kVersion) + "\n";
    r += "Datum:      " + local_time_text("%Y-%m-%d %H:%M") + "\n\n";
    r += "Deze ZIP bevat alle gegevens van dit bedrijf in JSON-formaat,\n"
         "rechtstreeks gedumpt uit de database. Per tabel één bestand.\n"
         "Dit is de anti-vendor-lock-in export: combineer met de XAF voor\n"
         "een complete migratie naar een ander pakket.\n\n";
    r += "Inhoud\n------\n";
    r += "- company.json       Bedrijfsgegevens\n";
    r += "- manifest.json      Metadata + record-counts\n";
    for (const auto& t : tables) r += "- " + t.name + ".json\n";
    r += "\nNiet in deze export:\n";
    for (const auto& l : kLeftOut) r += "- " + std::string(l.table) + ": " + std::string(l.reason) + "\n";
    r += "\nGevoelige data: settings.json kan SMTP-wachtwoorden of API-keys\n"
         "bevatten. Behandel deze ZIP als vertrouwelijk.\n";
    return r;
}

Json text_or_null(const SQLite::Column& c) { return c.isText() ? Json(c.getString()) : Json(nullptr); }

struct TableDump {
    std::string json;
    std::int64_t count = 0;
};

// The rows of one table for the company, as JSON the database builds. Secret settings
// keep their key with an empty value.
Result<TableDump> dump_table(SQLite::Database& db, const ArchiveTable& archived, const std::string& company) {
    if (!archived.company_rows) return TableDump{"[]", 0};
    const std::string& table = archived.name;
    std::vector<std::string> columns;
    try {
        SQLite::Statement q(db, "SELECT name, type FROM pragma_table_info(?1)");
        q.bind(1, std::string(table));
        while (q.executeStep()) {
            const std::string name = q.getColumn(0).getString();
            // A line's copy of its booking's date is the database's own index key, not data
            // of the books: the booking's date is in transactions.json.
            if (table == "transaction_lines" && name == "booking_date") continue;
            if (lower(q.getColumn(1).getString()) != "blob") columns.push_back(name);
        }
    } catch (const std::exception& e) {
        return fail(CoreError::storage("pragma " + std::string(table) + ": " + e.what()));
    }
    std::string pairs;
    for (const auto& c : columns) {
        if (!pairs.empty()) pairs += ", ";
        std::string value = storage::quote_sql_identifier(c);
        if (table == "settings" && c == "value") {
            value = "CASE WHEN " + storage::secret_setting_key_condition("key") + " THEN '' ELSE " + value + " END";
        }
        pairs += storage::quote_sql_string(c) + ", " + value;
    }
    const std::string sql = "SELECT COALESCE(json_group_array(json_object(" + pairs + ")), '[]') AS j, COUNT(*) AS n "
                            "FROM " + storage::quote_sql_identifier(table) + " WHERE " + *archived.company_rows;
    try {
        SQLite::Statement q(db, sql);
        q.bind(1, company);
        TableDump out;
        if (q.executeStep()) {
            out.json = q.getColumn(0).getString();
            out.count = q.getColumn(1).getInt64();
        }
        if (out.json.empty()) out.json = "[]";
        return out;
    } catch (const std::exception& e) {
        return fail(CoreError::storage("dump " + std::string(table) + ": " + e.what()));
    }
}

std::string document_entry_name(const std::string& id, std::string filename) {
    for (char& c : filename) {
        if (c == '/' || c == '\\') c = '_';
    }
    std::string safe_id = id;
    for (char& c : safe_id) {
        if (c == '/' || c == '\\') c = '_';
    }
    return "documents/" + safe_id + "__" + filename;
}

}  // namespace

std::string safe_file_name(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) c = '_';
    }
    return out;
}

Result<ZipFile> build_full_export(const storage::PoolHandle& pool, const std::string& company_id) {
    // The archive goes into one unnamed file; the table files wait in a second one until
    // their turn, so memory holds one table or one document at a time.
    auto archive = TempFile::create();
    if (!archive) return fail(archive.error());
    auto tables = TempFile::create();
    if (!tables) return fail(tables.error());
    return storage::with_connection<ZipFile>(*pool, [&](SQLite::Database& db) -> Result<ZipFile> {
        std::optional<ReadSnapshot> snapshot;
        try {
            snapshot.emplace(db);
        } catch (const std::exception& e) {
            return fail(CoreError::storage(std::string("companies: ") + e.what()));
        }
        Json company = Json::object();
        try {
            SQLite::Statement q(db,
                                "SELECT id, name, tax_ident, tax_registration_country, street, city, postal_code, "
                                "country, created_at FROM companies WHERE id = ?1");
            q.bind(1, company_id);
            if (q.executeStep()) {
                company["id"] = q.getColumn(0).isText() ? q.getColumn(0).getString() : std::string();
                company["name"] = q.getColumn(1).isText() ? q.getColumn(1).getString() : std::string();
                const char* keys[] = {"tax_ident", "tax_registration_country", "street", "city",
                                      "postal_code", "country", "created_at"};
                for (int i = 0; i < 7; ++i) company[keys[i]] = text_or_null(q.getColumn(2 + i));
            } else {
                company["id"] = company_id;
            }
        } catch (const std::exception& e) {
            return fail(CoreError::storage(std::string("companies: ") + e.what()));
        }

        vorandel::exports::ZipWriter zip((*archive)->descriptor());
        const auto add = [&](const std::string& name, std::string_view bytes) -> Result<void> {
            if (auto r = zip.add(name, bytes); !r) return fail(CoreError::storage("zip write: " + r.error()));
            return {};
        };
        if (auto r = add("company.json", company.dump(2, ' ', false, Json::error_handler_t::replace)); !r) {
            return fail(r.error());
        }

        std::vector<ArchiveTable> archived;
        try {
            archived = archive_tables(db);
        } catch (const std::exception& e) {
            return fail(CoreError::storage(std::string("tables: ") + e.what()));
        }
        Json counts = Json::object();
        const int spool = (*tables)->descriptor();
        for (const ArchiveTable& archived_table : archived) {
            const std::string& table = archived_table.name;
            auto dump = dump_table(db, archived_table, company_id);
            if (!dump) return fail(dump.error());
            counts[table] = dump->count;
            const std::uint64_t offset = (*tables)->size();
            if (auto kept = (*tables)->append(dump->json); !kept) return fail(kept.error());
            const std::uint64_t size = dump->json.size();
            auto r = zip.add_deferred(table + ".json", size,
                                      [spool, offset, size]() -> std::expected<std::string, std::string> {
                                          std::string bytes(static_cast<std::size_t>(size), '\0');
                                          std::size_t done = 0;
                                          while (done < bytes.size()) {
                                              const ssize_t n = ::pread(spool, bytes.data() + done, bytes.size() - done,
                                                                        static_cast<off_t>(offset + done));
                                              if (n < 0 && errno == EINTR) continue;
                                              if (n <= 0) return std::unexpected(std::string("temporary file: ") +
                                                                                 std::strerror(n < 0 ? errno : EIO));
                                              done += static_cast<std::size_t>(n);
                                          }
                                          return bytes;
                                      });
            if (!r) return fail(CoreError::storage("zip write: " + r.error()));
        }

        // Each document is read when its turn comes; one whose file cannot be read now (or
        // is not its row's own) is left out.
        std::int64_t attachment_bytes = 0;
        try {
            SQLite::Statement q(db, std::string("SELECT d.filename, ") + kStoredDocumentColumns +
                                        " FROM documents d WHERE d.company_id = ?1 ORDER BY d.uploaded_at");
            q.bind(1, company_id);
            while (q.executeStep()) {
                const std::string name = q.getColumn(0).isText() ? q.getColumn(0).getString() : std::string();
                const StoredDocument stored = stored_document(q, 1);
                auto entry = document_entry(db, company_id, stored);
                if (!entry) continue;
                if (zip.add_deferred(document_entry_name(stored.id, name), entry->size, std::move(entry->load))) {
                    attachment_bytes += static_cast<std::int64_t>(entry->size);
                }
            }
        } catch (const std::exception& e) {
            return fail(CoreError::storage(std::string("documents bytes: ") + e.what()));
        }

        Json manifest = Json::object();
        manifest["format"] = "vorandel-full-export";
        manifest["format_version"] = 2;
        manifest["exported_at"] = utc_now_rfc3339();
        manifest["company_id"] = company_id;
        manifest["vorandel_version"] = kVersion;
        manifest["row_counts"] = std::move(counts);
        manifest["attachments_layout"] = "documents/<id>__<filename>";
        manifest["attachments_total_bytes"] = attachment_bytes;
        if (auto r = add("manifest.json", manifest.dump(2, ' ', false, Json::error_handler_t::replace)); !r) {
            return fail(r.error());
        }
        if (auto r = add("README.txt", readme(company_id, archived)); !r) return fail(r.error());
        // The entries are written now, while the read transaction still holds.
        auto written = zip.finish_file();
        if (!written) return fail(CoreError::storage("zip finish: " + written.error()));
        if (auto sized = (*archive)->take_size_from_file(); !sized) return fail(sized.error());
        return ZipFile{"vorandel-full-" + safe_file_name(company_id) + "-" + local_time_text("%Y-%m-%d") + ".zip",
                       std::move(*archive)};
    });
}

}  // namespace vorandel::api::exports
