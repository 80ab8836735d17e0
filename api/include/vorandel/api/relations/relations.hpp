#pragma once
// Relations beyond the plain store: the checked replace of an existing relation, the
// privacy export and pseudonymisation, and the Chamber of Commerce (KvK) look-up.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api {

// Replaces every field of the stored relation (company id and id name it) and its whole
// bank-account list, in one write transaction that first checks the relation exists:
// NotFound("Relation", id) when it does not, and nothing is written.
Result<void> update_existing_relation(const storage::PoolHandle& pool, const Relation& relation);

// ---- privacy (AVG) ----

// One booking that names the relation on one of its lines.
struct RelationTransactionRow {
    std::int64_t id = 0;
    std::string date;
    std::string description;
    std::string journal_id;
    std::optional<std::string> invoice_ref;
};
// {"id", "date", "description", "journal_id", "invoice_ref"} in that order.
nlohmann::ordered_json to_json(const RelationTransactionRow& row);

// Every distinct (transaction, invoice reference) of the company's lines that name the
// relation, by date and then number. All rows: the export is never cut off.
Result<std::vector<RelationTransactionRow>> list_relation_transactions(storage::Pool& pool,
                                                                       const std::string& company_id,
                                                                       const std::string& relation_id);

// The relation with its personal data removed: name "[AVG-verwijderd <id>]", the optional
// contact texts cleared, street, city and postal code emptied (countries kept), no postal
// address and no bank accounts.
Relation pseudonymised_relation(const Relation& stored);

// What a privacy erasure keeps under the retention duty: the bookings whose lines name the
// relation, the bank lines of the relation or of his bank accounts, and the documents
// (receipts) of those bookings.
struct ErasureKept {
    std::int64_t bookings = 0;
    std::int64_t bank_lines = 0;
    std::int64_t receipts = 0;
};
// {"bookings", "bank_lines", "receipts"} in that order.
nlohmann::ordered_json to_json(const ErasureKept& kept);

// The privacy erasure, in one write: the relation pseudonymised (its e-invoicing values
// cleared); his open approval requests and held changes cancelled, and every held change
// of his left with the pseudonymised record as payload; his name and bank accounts
// replaced by the pseudonym in the booking templates (recurring ones too) and bank match
// rules that target him by relation, bank account or name. NotFound("Relation", id) when
// the relation does not exist, and nothing is written.
Result<ErasureKept> erase_relation_personal_data(const storage::PoolHandle& pool, const std::string& company_id,
                                                 const std::string& relation_id);

// ---- Chamber of Commerce look-up ----

inline constexpr std::string_view kDefaultKvkApiUrl = "https://api.kvk.nl/api/v1/zoeken";

// The number trimmed of white space when it is exactly eight ASCII digits.
std::optional<std::string> valid_kvk_number(std::string_view raw);

// Whether the register's address may be called: https, or http to a loopback host
// (a local stand-in during development and tests). The reason when not.
std::optional<std::string> kvk_url_refusal(std::string_view url);


// The reply object built from the register's answer (kvk_number, then naam, rechtsvorm,
// straat, postcode, plaats, land, each only when the answer has it). Of several results
// the one of type "hoofdvestiging" is taken, else the first; its address is read where
// the answer writes it: under `adres.binnenlandsAdres`, on the result itself, or in
// `adressen` (the "bezoekadres").
nlohmann::ordered_json kvk_result_to_json(const std::string& kvk_number, const nlohmann::json& answer);

// The whole look-up: number check, settings of company "default", one GET with a
// 15-second time-out, the answer's status and shape checked. An answer of the register
// that is no JSON (cut off, a page of another kind, too large) is Validation
// "error.kvk.invalid_answer|status=<status line>&bytes=<size>".
Result<nlohmann::ordered_json> lookup_kvk(storage::Pool& pool, const std::optional<std::string>& nr);

}  // namespace vorandel::api
