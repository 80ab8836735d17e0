#pragma once
// The chart-of-accounts template format: a ready-made set of ledger accounts and
// journals for one kind of business, with names in up to four languages.
//
// Reading is strict about shapes (unknown keys are dropped, a key given twice, a
// missing required field or a value of the wrong JSON type refuses the whole document)
// and lenient about values: account types, journal types, versions and codes are plain
// texts to the reader. Each record is also accepted as an array of its field values in
// declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorandel/ledger/json_decode.hpp"

namespace vorandel::api::chart {

// A text in Dutch (always) and optionally English, German and French.
struct I18nString {
    std::string nl;
    std::optional<std::string> en;
    std::optional<std::string> de;
    std::optional<std::string> fr;
};

struct TemplateAccount {
    std::string id;  // account number as text: leading zeros stay
    I18nString description;
    std::string account_type;  // "Balance" or "ProfitLoss" by convention; not checked when read
    std::optional<std::string> default_vat_code;
    std::optional<std::string> rgs_code;
    std::optional<std::string> category;
};

struct TemplateJournal {
    std::string id;
    std::string description;
    std::string journal_type;  // a JournalType name by convention; not checked when read
};

struct Template {
    std::string schema_version;
    std::string id;
    I18nString name;
    I18nString description;
    std::optional<std::string> icon;
    std::string country;
    std::optional<std::int32_t> tax_year_min;
    std::vector<std::string> branches;
    std::vector<TemplateAccount> accounts;
    std::vector<TemplateJournal> journals;
    std::vector<std::string> default_widgets;
    std::optional<std::string> extends;  // reserved: carried through, never resolved
};

// The outcome of applying a template to a company.
struct ApplyResult {
    std::uint64_t accounts_created = 0;
    std::uint64_t accounts_skipped_existing = 0;
    std::uint64_t journals_created = 0;
    std::uint64_t journals_skipped_existing = 0;
    std::vector<std::string> default_widgets;
    // "kept" when the company has bookings and so keeps the VAT-return box mapping in
    // effect instead of taking the template's; absent otherwise.
    std::optional<std::string> vat_box_mapping;
};

json::Status decode_record(json::Reader& r, I18nString& out);
json::Status decode_record(json::Reader& r, TemplateAccount& out);
json::Status decode_record(json::Reader& r, TemplateJournal& out);
json::Status decode_record(json::Reader& r, Template& out);

// One whole document; anything but white space after the value is refused.
json::Decoded<Template> parse_template(std::string_view text);

// Written forms: keys in declaration order; absent optionals are left out (never null),
// `branches` and `default_widgets` are always written.
nlohmann::ordered_json to_json(const I18nString& v);
nlohmann::ordered_json to_json(const TemplateAccount& v);
nlohmann::ordered_json to_json(const TemplateJournal& v);
nlohmann::ordered_json to_json(const Template& v);
nlohmann::ordered_json to_json(const ApplyResult& v);

// The list entry of a template: id, name, description, icon (null when absent), country,
// tax_year_min (null when absent), branches, account_count, journal_count.
nlohmann::ordered_json template_summary_json(const Template& t);

}  // namespace vorandel::api::chart
