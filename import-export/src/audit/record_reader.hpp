#pragma once
// Field rules shared by the audit-file readers: the children of a record element are
// routed by local name in any order; unknown children are skipped with their content; a
// repeated single field, a list whose elements do not stand together and a missing
// required field are faults with the texts "duplicate field `x`" and "missing field `x`".

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "audit/xml_tree.hpp"

namespace vorandel::audit::xml {

using Err = std::string;

enum class Kind { Optional, Required, List };
struct Field {
    const char* name;
    Kind kind;
};

class Kids {
public:
    explicit Kids(const Document& doc) : doc_(&doc) {}
    [[nodiscard]] const Document& doc() const { return *doc_; }
    [[nodiscard]] const Node* one(std::string_view name) const;
    [[nodiscard]] const std::vector<const Node*>& list(std::string_view name) const;

    std::map<std::string, std::vector<const Node*>, std::less<>> by_name;

private:
    const Document* doc_;
};

// Routes the children of `n`; `list_record` names the record a list holds ("struct X").
std::expected<Kids, Err> collect(const Document& doc, const Node& n, std::initializer_list<Field> fields,
                                 const char* list_record = "struct");

// The text of a text element, XML white space trimmed; a child element is a fault.
std::expected<std::string, Err> text_of(const Document& doc, const Node& n);
// Required text (the field must have been collected as Required).
std::expected<std::string, Err> req_text(const Kids& k, std::string_view name);
// Text defaulting to "" when the element is missing.
std::expected<std::string, Err> def_text(const Kids& k, std::string_view name);
// Optional text: absent when missing or nil.
std::expected<std::optional<std::string>, Err> opt_text(const Kids& k, std::string_view name);

// Whole numbers of the record fields; `kind` is the short name used in messages.
std::expected<std::int64_t, Err> int_field(const Kids& k, std::string_view name, std::int64_t min, std::int64_t max,
                                           bool allow_minus, const char* kind);

const Document& doc_of(const Kids& k);

}  // namespace vorandel::audit::xml
