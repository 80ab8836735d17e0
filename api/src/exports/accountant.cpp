// Accountant package: XAF audit file, trial balance CSV, README and the documents of the
// year's posted bookings, read in one read transaction and written into one ZIP in an
// unnamed temporary file (the audit file deflated from its own temporary file, each
// document read only when its entry is written).

#include "vorandel/api/exports/accountant.hpp"
#include "vorandel/api/exports/csv.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "document_entries.hpp"
#include "vorandel/api/perf/balances.hpp"
#include "vorandel/api/xaf/xaf.hpp"
#include "vorandel/import_export/exports/zip_writer.hpp"
#include "vorandel/ledger/amounts.hpp"
#include "vorandel/storage/settings.hpp"

namespace vorandel::api::exports {

namespace {

// Upper bound on the accounts read for the trial balance. Accounts are read in order of id, and
// those past the bound get no row and do not count in the total line.
constexpr int kMaxAccounts = 100000;

// Formats the current time in the server's local zone. The buffer holds 64 bytes with the
// terminator, and strftime leaves its contents undefined when the result does not fit, so formats
// passed here must stay short. localtime_r fills a local struct, so concurrent exports share no
// time buffer.
std::string local_now(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

struct AccountRow {
    std::string id;
    std::string description;
    // Only the value "ProfitLoss" is told apart; the CSV shows every other type as a balance sheet
    // account.
    std::string type;
};

// A description as a quoted cell: quotes become two apostrophes, semicolons commas, and a
// leading formula character is neutralised as in every other CSV file.
std::string description_cell(const std::string& text) {
    // The formula guard is applied before the replacements, so it ends up inside the quotes: =5"
    // buis; staal becomes "'=5'' buis, staal". Since no quote or semicolon is left within the
    // cell, a reader that splits on semicolons without knowing about quotes still finds the right
    // columns.
    std::string out = "\"";
    for (char c : neutralise_formula(text)) {
        if (c == '"') {
            out += "''";
        } else if (c == ';') {
            out += ',';
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Counts the transactions of the fiscal year whether posted or not, so the number can be higher
// than that of the bookings whose documents are packed.
std::int64_t transaction_count(const storage::PoolHandle& pool, const std::string& company, std::int32_t year) {
    auto n = storage::with_connection<std::int64_t>(*pool, [&](SQLite::Database& db) -> Result<std::int64_t> {
        try {
            SQLite::Statement q(db, "SELECT COUNT(*) FROM transactions WHERE company_id = ?1 AND fiscal_year = ?2");
            q.bind(1, company);
            q.bind(2, year);
            return q.executeStep() ? q.getColumn(0).getInt64() : 0;
        } catch (const std::exception& e) {
            return fail(CoreError::storage(e.what()));
        }
    });
    // A failed count is shown as 0 and does not stop the package, since the number is only printed
    // in the README.
    return n ? *n : 0;
}

std::string readme(const storage::PoolHandle& pool, const std::string& company, std::int32_t year) {
    const std::string y = std::to_string(year);
    // Without a stored company name the README shows the company id. The two tax and trade numbers
    // fall back to an empty string, and their lines are then left out.
    const std::string name = storage::load_setting_or_default(*pool, company, "company_name", company);
    const std::string vat = storage::load_setting_or_default(*pool, company, "company_vat", "");
    const std::string kvk = storage::load_setting_or_default(*pool, company, "company_kvk", "");
    std::string r = "Accountants-export " + y + "\n" + std::string(50, '=') + "\n\n";
    r += "Gegenereerd op: " + local_now("%Y-%m-%d %H:%M") + "\n";
    r += "Bedrijf:        " + name + "\n";
    if (!vat.empty()) r += "BTW-nummer:     " + vat + "\n";
    if (!kvk.empty()) r += "KvK-nummer:     " + kvk + "\n";
    r += "Boekjaar:       " + y + "\n";
    r += "Boekingen:      " + std::to_string(transaction_count(pool, company, year)) + "\n\n";
    r += "Inhoud\n------\n";
    // These names must stay equal to the entry names that build_accountant_package gives the ZIP,
    // because the reader looks the files up by them.
    r += "- xaf-" + y + ".xml       XAF 3.2 audit file (primaire bron)\n";
    r += "- proefbalans-" + y + ".csv  Proefbalans (semicolon-separated, NL decimaal)\n";
    r += "- README.txt           Dit bestand\n\n";
    r += "De XAF is de authoritatieve bron voor de accountant.\n";
    r += "De CSV is bedoeld voor snelle controle in Excel.\n";
    return r;
}

}  // namespace

// Joins two reads in memory: the accounts give order, description and type, the balances give the
// amounts. Any failed read or overflow fails the whole file, so no partial trial balance comes
// out.
Result<std::string> build_trial_balance_csv(const storage::PoolHandle& pool, const std::string& company_id,
                                            std::int32_t year) {
    auto accounts = storage::with_connection<std::vector<AccountRow>>(
        *pool, [&](SQLite::Database& db) -> Result<std::vector<AccountRow>> {
            std::vector<AccountRow> out;
            try {
                SQLite::Statement q(db, "SELECT id, description, account_type FROM ledger_accounts WHERE company_id = "
                                        "?1 ORDER BY id LIMIT ?2");
                q.bind(1, company_id);
                q.bind(2, kMaxAccounts);
                while (q.executeStep()) {
                    out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString()});
                }
            } catch (const std::exception& e) {
                return fail(CoreError::storage(e.what()));
            }
            return out;
        });
    if (!accounts) return fail(accounts.error());
    auto balances = perf::load_balances_by_account(*pool, company_id, year, std::nullopt);
    if (!balances) return fail(balances.error());

    std::string csv = "Rekening;Omschrijving;Type;Debet;Credit;Saldo\n";
    Decimal total_debit;
    Decimal total_credit;
    for (const auto& account : *accounts) {
        // The accounts lead the loop, so a balance whose account is not in the list gets no row
        // and does not count in the totals.
        const auto it = balances->find(account.id);
        if (it == balances->end()) continue;
        const Decimal& d = it->second.debit;
        const Decimal& c = it->second.credit;
        // Only accounts without movement on both sides are left out. One with debit 100 and credit
        // 100 stays, with a balance of zero.
        if (d.is_zero() && c.is_zero()) continue;
        // Decimal arithmetic reports overflow through its result. The three results are tested
        // together before either total is updated.
        auto saldo = d.sub(c);
        auto td = total_debit.add(d);
        auto tc = total_credit.add(c);
        if (!saldo || !td || !tc) return fail(CoreError::validation("error.amount_overflow"));
        total_debit = *td;
        total_credit = *tc;
        // Saldo is debit minus credit, so an account with debit 100 and credit 250 shows -150. The
        // amounts are written without the formula guard, which leaves a leading minus sign
        // readable as a number.
        csv += csv_escape_field(account.id) + ";" + description_cell(account.description) + ";" +
               (account.type == "ProfitLoss" ? "W&V" : "Balans") + ";" + format_decimal_with_comma(d) + ";" +
               format_decimal_with_comma(c) + ";" + format_decimal_with_comma(*saldo) + "\n";
    }
    auto total = total_debit.sub(total_credit);
    if (!total) return fail(CoreError::validation("error.amount_overflow"));
    // The three semicolons after TOTAAL leave the description and type cells empty, so the sums
    // stand under Debet, Credit and Saldo.
    csv += "TOTAAL;;;" + format_decimal_with_comma(total_debit) + ";" + format_decimal_with_comma(total_credit) + ";" +
           format_decimal_with_comma(*total) + "\n";
    return csv;
}

// Collects all parts first and writes the archive at the end. A failure to build the audit file,
// the trial balance or the archive fails the package, while a document that cannot be read is
// merely missing from it.
Result<ZipFile> build_accountant_package(const storage::PoolHandle& pool, const std::string& company_id,
                                         std::int32_t year, bool include_attachments) {
    auto archive = TempFile::create();
    if (!archive) return fail(archive.error());
    // The whole package is read in one read transaction: the audit file, the trial balance,
    // the count and the documents show the books at the same moment, whatever is booked
    // while the package is made.
    storage::ReadSnapshot snapshot(*pool);
    // The helpers called inside get the pool and not db, so they depend on the snapshot above,
    // which lives until this call has returned.
    return storage::with_read<ZipFile>(*pool, [&](SQLite::Database& db) -> Result<ZipFile> {
        const std::string y = std::to_string(year);
        // This temporary file has to stay open until finish_file has read it through its
        // descriptor. As xaf, csv and text are declared before the ZIP writer, they are destroyed
        // after it.
        auto xaf = xaf::build_xaf_export_in_snapshot(pool, company_id, year);
        if (!xaf) return fail(xaf.error());
        auto csv = build_trial_balance_csv(pool, company_id, year);
        if (!csv) return fail(csv.error());
        const std::string text = readme(pool, company_id, year);

        // The archive is written into its file entry by entry when it is finished: the
        // audit file from its temporary file, each document read only when its turn comes.
        vorandel::exports::ZipWriter zip((*archive)->descriptor());
        if (auto r = zip.add_file("xaf-" + y + ".xml", (*xaf)->descriptor(), (*xaf)->size()); !r) {
            return fail(CoreError::storage("zip write: " + r.error()));
        }
        // The list holds pointers because the elements of an initializer list are const and would
        // otherwise need a copy of the whole CSV and README.
        for (const auto& [name, bytes] : {std::pair<std::string, const std::string*>{"proefbalans-" + y + ".csv", &*csv},
                                          {"README.txt", &text}}) {
            if (auto r = zip.add(name, *bytes); !r) return fail(CoreError::storage("zip write: " + r.error()));
        }
        if (include_attachments) {
            try {
                // Column 0 is the transaction and column 1 the file name; the stored document's
                // own columns start at 2, the offset given to stored_document below. The join also
                // compares the company, and the order by upload time decides which of two
                // documents with the same name comes first.
                SQLite::Statement q(db, std::string("SELECT d.transaction_id, d.filename, ") + kStoredDocumentColumns +
                                            " FROM documents d JOIN transactions t ON t.id = d.transaction_id AND "
                                            "t.company_id = d.company_id WHERE d.company_id = ?1 AND t.fiscal_year = ?2 "
                                            "AND t.is_posted = 1 ORDER BY d.transaction_id, d.uploaded_at");
                q.bind(1, company_id);
                q.bind(2, year);
                std::vector<std::string> names;
                while (q.executeStep()) {
                    const std::int64_t tx = q.getColumn(0).isInteger() ? q.getColumn(0).getInt64() : 0;
                    std::string file = q.getColumn(1).isText() ? q.getColumn(1).getString() : std::string();
                    // Slashes in a file name would create folders within the archive. For
                    // transaction 12, "a/b.pdf" becomes "documents/12__a_b.pdf".
                    for (char& c : file) {
                        if (c == '/' || c == '\\') c = '_';
                    }
                    const std::string name = "documents/" + std::to_string(tx) + "__" + file;
                    // The first document of a name wins; one that cannot be read is left out.
                    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
                    auto entry = document_entry(db, company_id, stored_document(q, 2));
                    if (!entry) continue;
                    // The name is remembered only once the entry has been accepted, so after an
                    // unreadable document a later one with the same name can still take its place.
                    if (zip.add_deferred(name, entry->size, std::move(entry->load))) names.push_back(name);
                }
            } catch (const std::exception& e) {
                return fail(CoreError::storage(std::string("attachments: ") + e.what()));
            }
        }
        // The deferred documents are loaded during this call, so it has to come before the size of
        // the archive file is taken.
        auto written = zip.finish_file();
        if (!written) return fail(CoreError::storage("zip finish: " + written.error()));
        if (auto sized = (*archive)->take_size_from_file(); !sized) return fail(sized.error());
        return ZipFile{"accountant-bundle-" + company_id + "-" + y + ".zip", std::move(*archive)};
    });
}

}  // namespace vorandel::api::exports
