#pragma once
// Analysis dimensions (cost centre, project, ...), their values, and the tags that put
// one value of a dimension on a transaction line. Every function works on the rows of
// one company, which the caller has already settled.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::analysis {

// A nullable field of an update: absent keeps the stored value, present null clears
// it, present text replaces it.
struct TriText {
    bool present = false;
    std::optional<std::string> value;
};

struct Dimension {
    std::string id;
    std::string code;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> icon;
    std::int64_t sort_order = 0;
    bool active = true;
    std::string created_at;
    std::string updated_at;
};

struct NewDimension {
    std::string code;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> icon;
    std::int64_t sort_order = 0;
    bool active = true;
};

struct DimensionUpdate {
    std::string id;
    std::optional<std::string> code;
    std::optional<std::string> name;
    TriText description;
    TriText icon;
    std::optional<std::int64_t> sort_order;
    std::optional<bool> active;
};

struct Value {
    std::string id;
    std::string dimension_id;
    std::string code;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> parent_id;
    std::string status;
    std::optional<std::string> start_date;
    std::optional<std::string> end_date;
    std::optional<std::string> lead_user_id;
    std::optional<std::string> budget_amount;
    std::string created_at;
    std::string updated_at;
};

struct NewValue {
    std::string dimension_id;
    std::string code;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> parent_id;
    std::optional<std::string> start_date;
    std::optional<std::string> end_date;
    std::optional<std::string> lead_user_id;
    std::optional<std::string> budget_amount;
};

struct ValueUpdate {
    std::string id;
    std::optional<std::string> code;
    std::optional<std::string> name;
    TriText description;
    TriText parent_id;
    std::optional<std::string> status;
    TriText start_date;
    TriText end_date;
    TriText lead_user_id;
    TriText budget_amount;
};

// One tag: the value of one dimension on one line of one transaction.
struct Tag {
    std::int64_t transaction_id = 0;
    std::int64_t line_nr = 0;
    std::string dimension_id;
    std::string value_id;
};

// A tag as listed, with the texts of its dimension and value.
struct TagRow {
    std::int64_t line_nr = 0;
    std::string dimension_id;
    std::string dimension_code;
    std::string dimension_name;
    std::optional<std::string> dimension_icon;
    std::string value_id;
    std::string value_code;
    std::string value_name;
};

struct Usage {
    std::int64_t transactions = 0;
    std::int64_t lines = 0;
};

// New ids: the prefix and the 32 hexadecimal digits of a random version-4 UUID.
std::string new_dimension_id();
std::string new_value_id();

// Dimensions by sort_order, then code (byte order).
Result<std::vector<Dimension>> list_dimensions(storage::Pool& pool, const std::string& company);
// Trims code and name ("error.analysis.dimension.code_or_name_empty" when blank); answers the new id.
Result<std::string> create_dimension(storage::Pool& pool, const std::string& company, NewDimension dimension);
// NotFound "AnalysisDimension" when the id names no dimension of the company.
Result<void> update_dimension(storage::Pool& pool, const std::string& company, const DimensionUpdate& update);
// Takes the dimension's values with it; refused by the foreign keys while a tag names either.
Result<void> delete_dimension(storage::Pool& pool, const std::string& company, const std::string& id);

Result<std::vector<Value>> list_values(storage::Pool& pool, const std::string& company,
                                       const std::optional<std::string>& dimension_id, bool include_archived);
Result<std::string> create_value(storage::Pool& pool, const std::string& company, NewValue value);
Result<void> update_value(storage::Pool& pool, const std::string& company, const ValueUpdate& update);
// "error.analysis.value.in_use" while a line is tagged with the value.
Result<void> delete_value(storage::Pool& pool, const std::string& company, const std::string& id);

Result<std::vector<TagRow>> line_tags(storage::Pool& pool, const std::string& company, std::int64_t transaction_id,
                                      std::int64_t line_nr);
Result<std::vector<TagRow>> transaction_tags(storage::Pool& pool, const std::string& company,
                                             std::int64_t transaction_id);
// Puts the value on the line, replacing the line's value of that dimension. A value of
// another dimension is refused ("error.analysis.value.wrong_dimension").
Result<void> tag_line(storage::Pool& pool, const std::string& company, const Tag& tag);
Result<void> untag_line(storage::Pool& pool, const std::string& company, std::int64_t transaction_id,
                        std::int64_t line_nr, const std::string& dimension_id);
// All tags or none, in one transaction.
Result<void> tag_lines(storage::Pool& pool, const std::string& company, const std::vector<Tag>& tags);
Result<Usage> value_usage(storage::Pool& pool, const std::string& company, const std::string& value_id);

}  // namespace vorandel::api::analysis
