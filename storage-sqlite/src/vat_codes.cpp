// Store of VAT codes.

#include <SQLiteCpp/SQLiteCpp.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "columns.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"

namespace vorandel::storage {
namespace {

// Column order of a decoded row: the rate first, so an unreadable rate decides the error.
Result<VatCode> decode_vat_code(const SQLite::Statement& q) {
    // Returning here leaves the text columns unread, so a row with both a bad rate and a bad
    // description reports only the rate.
    auto rate = columns::decimal(q, "rate", "Invalid rate: ");
    if (!rate) return fail(rate.error());
    VatCode c;
    c.rate = *rate;
    // Each pair ties a column name to the member of c it fills, so one loop body serves the three
    // required texts. They are read in the listed order, and the first that fails ends the
    // decoding with its error.
    for (auto [name, target] :
         {std::pair{"company_id", &c.company_id}, std::pair{"id", &c.id}, std::pair{"description", &c.description}}) {
        auto v = columns::text(q, name);
        if (!v) return fail(v.error());
        *target = std::move(*v);
    }
    // Two layers come back: the outer result says whether the column could be read, the inner
    // optional whether it holds an account. Only the outer one is an error here.
    auto to_pay = columns::opt_text(q, "to_pay_account_id");
    if (!to_pay) return fail(to_pay.error());
    auto to_claim = columns::opt_text(q, "to_claim_account_id");
    if (!to_claim) return fail(to_claim.error());
    c.to_pay_account_id = std::move(*to_pay);
    c.to_claim_account_id = std::move(*to_claim);
    return c;
}

// The numbers match ?1 to ?6 in the insert and in both updates, so one binder serves all three.
// SQLite binds by number, not by place in the text: the updates name ?3 first and use ?1 and ?2
// only in their WHERE. Renumbering one statement means changing the others and this function.
void bind_vat_code(SQLite::Statement& q, const VatCode& c) {
    columns::bind_text(q, 1, c.company_id);
    columns::bind_text(q, 2, c.id);
    columns::bind_text(q, 3, c.description);
    columns::bind_decimal(q, 4, c.rate);
    columns::bind_opt_text(q, 5, c.to_pay_account_id);
    columns::bind_opt_text(q, 6, c.to_claim_account_id);
}

}  // namespace

Result<std::optional<VatCode>> SqliteVatCodeStore::fetch_vat_code(const std::string& company_id,
                                                                  const std::string& code_id) const {
    return with_connection<std::optional<VatCode>>(*pool_, [&](SQLite::Database& db) -> Result<std::optional<VatCode>> {
        // The decoder looks columns up by name, so SELECT * does not depend on their order in the
        // table.
        SQLite::Statement q(db, "SELECT * FROM vat_codes WHERE company_id = ?1 AND id = ?2");
        columns::bind_text(q, 1, company_id);
        columns::bind_text(q, 2, code_id);
        // No matching row is a success holding an empty optional, which keeps an absent code
        // distinct from a failed read.
        if (!q.executeStep()) return std::optional<VatCode>{};
        auto c = decode_vat_code(q);
        if (!c) return fail(c.error());
        return std::optional<VatCode>(std::move(*c));
    });
}

Result<std::vector<VatCode>> SqliteVatCodeStore::list_vat_codes(const std::string& company_id) const {
    return with_connection<std::vector<VatCode>>(*pool_, [&](SQLite::Database& db) -> Result<std::vector<VatCode>> {
        SQLite::Statement q(db, "SELECT * FROM vat_codes WHERE company_id = ?1 ORDER BY id");
        columns::bind_text(q, 1, company_id);
        std::vector<VatCode> out;
        while (q.executeStep()) {
            auto c = decode_vat_code(q);
            // One unreadable row fails the whole list; the rows decoded before it are discarded
            // rather than returned as a partial result.
            if (!c) return fail(c.error());
            out.push_back(std::move(*c));
        }
        // A company without codes yields an empty vector, not an error.
        return out;
    });
}

Result<void> SqliteVatCodeStore::insert_vat_code(const VatCode& code) const {
    return with_connection<void>(*pool_, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db,
                            "INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id, "
                            "to_claim_account_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        bind_vat_code(q, code);
        // The INSERT has no conflict clause, so a row that breaks a table constraint makes exec
        // throw instead of replacing what is stored.
        q.exec();
        return {};
    });
}

// Company and id only select the row, so neither can be changed this way. The row count is
// ignored: updating an absent code succeeds and writes nothing, unlike update_existing_vat_code.
Result<void> SqliteVatCodeStore::update_vat_code(const VatCode& code) const {
    return with_connection<void>(*pool_, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db,
                            "UPDATE vat_codes SET description = ?3, rate = ?4, to_pay_account_id = ?5, "
                            "to_claim_account_id = ?6 WHERE company_id = ?1 AND id = ?2");
        bind_vat_code(q, code);
        q.exec();
        return {};
    });
}

Result<void> SqliteVatCodeStore::delete_vat_code(const std::string& company_id, const std::string& code_id) const {
    return with_connection<void>(*pool_, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db, "DELETE FROM vat_codes WHERE company_id = ?1 AND id = ?2");
        columns::bind_text(q, 1, company_id);
        columns::bind_text(q, 2, code_id);
        // Deleting an absent code also counts as success; delete_existing_vat_code is the variant
        // that reports it.
        q.exec();
        return {};
    });
}

Result<void> SqliteVatCodeStore::update_existing_vat_code(const VatCode& code) const {
    return with_transaction<void>(*pool_, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db,
                            "UPDATE vat_codes SET description = ?3, rate = ?4, to_pay_account_id = ?5, "
                            "to_claim_account_id = ?6 WHERE company_id = ?1 AND id = ?2");
        bind_vat_code(q, code);
        // exec returns the number of rows the WHERE matched, even if the new values equal the old
        // ones, so 0 means that the company has no such code.
        if (q.exec() == 0) return fail(CoreError::not_found("VatCode", code.id));
        return {};
    });
}

Result<void> SqliteVatCodeStore::delete_existing_vat_code(const std::string& company_id,
                                                          const std::string& code_id) const {
    return with_transaction<void>(*pool_, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db, "DELETE FROM vat_codes WHERE company_id = ?1 AND id = ?2");
        columns::bind_text(q, 1, company_id);
        columns::bind_text(q, 2, code_id);
        // The count comes from the DELETE itself, so no separate lookup is needed: 0 rows removed
        // becomes not_found, carrying the requested id.
        if (q.exec() == 0) return fail(CoreError::not_found("VatCode", code_id));
        return {};
    });
}

}  // namespace vorandel::storage
