/*
 * Turns chart template JSON into structs, and turns templates and apply results back into JSON.
 * Each `decode_record` describes its record as a list of `Field` entries, which `decode_fields`
 * feeds to one `RecordDecoder`; nested records such as descriptions and accounts have their own
 * overloads. The `to_json` overloads nest in the same way, and because `ordered_json` keeps
 * insertion order, the order of the assignments is the order of the keys in the output.
 */
#include "vorandel/api/chart/coa_template.hpp"

#include <functional>
#include <utility>

namespace vorandel::api::chart {
namespace {

using json::Reader;
using json::RecordDecoder;
using json::Status;
using OrderedJson = nlohmann::ordered_json;

// One field of a template record, for both the object and the array form.
struct Field {
    std::string_view name;
    RecordDecoder::Rule rule;
    // Holds a reference to the member it fills, so a `Field` must not outlive the record being
    // decoded.
    std::function<Status(Reader&)> decode;
    // Set by `list_or_empty` only; the other two builders leave it empty.
    std::function<void()> on_absent;
};

template <class T>
Field required(std::string_view name, T& target) {
    return {name, RecordDecoder::Rule::Required, [&target](Reader& r) { return json::decode_value(r, target); }, {}};
}
// No `on_absent` is given, so nothing here resets `target` when the key is missing.
template <class T>
Field optional(std::string_view name, std::optional<T>& target) {
    return {name, RecordDecoder::Rule::Optional, [&target](Reader& r) { return json::decode_value(r, target); }, {}};
}
// A missing list ends up empty even if `target` held entries before.
Field list_or_empty(std::string_view name, std::vector<std::string>& target) {
    return {name, RecordDecoder::Rule::Default, [&target](Reader& r) { return json::decode_value(r, target); },
            [&target] { target.clear(); }};
}

// Decodes an object by field name, or an array by field position (every field must be
// there; optional ones may be null).
Status decode_fields(Reader& r, const std::string& struct_name, const std::vector<Field>& fields) {
    RecordDecoder decoder(r, struct_name);
    // Registration order matters: it gives each field its position in the array form.
    for (const auto& f : fields) decoder.custom(f.name, f.rule, f.decode, f.on_absent);
    return decoder.run();
}

// Leaves the key out when there is no value, whereas `template_summary_json` writes null for its
// unset fields.
void put_if(OrderedJson& o, const char* key, const std::optional<std::string>& v) {
    if (v) o[key] = *v;
}

}  // namespace

// In the array form, `["Kas", "Cash", null, null]` gives nl "Kas" and en "Cash", with de and fr
// unset.
json::Status decode_record(json::Reader& r, I18nString& out) {
    return decode_fields(r, "I18nString",
                         {required("nl", out.nl), optional("en", out.en), optional("de", out.de),
                          optional("fr", out.fr)});
}

// The order of this list is part of the array format: a field inserted in the middle shifts the
// position of every later one.
json::Status decode_record(json::Reader& r, TemplateAccount& out) {
    return decode_fields(r, "TemplateAccount",
                         {required("id", out.id), required("description", out.description),
                          required("account_type", out.account_type), optional("default_vat_code", out.default_vat_code),
                          optional("rgs_code", out.rgs_code), optional("category", out.category)});
}

// A journal's description is one plain text, unlike the per-language record of an account.
json::Status decode_record(json::Reader& r, TemplateJournal& out) {
    return decode_fields(r, "TemplateJournal",
                         {required("id", out.id), required("description", out.description),
                          required("journal_type", out.journal_type)});
}

// `branches` and `default_widgets` may be missing and then become empty lists, but `accounts` and
// `journals` have to be present, even if they hold nothing.
json::Status decode_record(json::Reader& r, Template& out) {
    return decode_fields(r, "Template",
                         {required("schema_version", out.schema_version), required("id", out.id),
                          required("name", out.name), required("description", out.description),
                          optional("icon", out.icon), required("country", out.country),
                          optional("tax_year_min", out.tax_year_min), list_or_empty("branches", out.branches),
                          required("accounts", out.accounts), required("journals", out.journals),
                          list_or_empty("default_widgets", out.default_widgets), optional("extends", out.extends)});
}

json::Decoded<Template> parse_template(std::string_view text) { return json::decode_text<Template>(text); }

OrderedJson to_json(const I18nString& v) {
    OrderedJson o = OrderedJson::object();
    o["nl"] = v.nl;
    put_if(o, "en", v.en);
    put_if(o, "de", v.de);
    put_if(o, "fr", v.fr);
    return o;
}

OrderedJson to_json(const TemplateAccount& v) {
    OrderedJson o = OrderedJson::object();
    o["id"] = v.id;
    o["description"] = to_json(v.description);
    o["account_type"] = v.account_type;
    put_if(o, "default_vat_code", v.default_vat_code);
    put_if(o, "rgs_code", v.rgs_code);
    put_if(o, "category", v.category);
    return o;
}

OrderedJson to_json(const TemplateJournal& v) {
    OrderedJson o = OrderedJson::object();
    o["id"] = v.id;
    o["description"] = v.description;
    o["journal_type"] = v.journal_type;
    return o;
}

// Unset optional fields are omitted, yet `branches` and `default_widgets` are written even when
// empty. A template read without those keys therefore has them, as `[]`, once written out again.
OrderedJson to_json(const Template& v) {
    OrderedJson o = OrderedJson::object();
    o["schema_version"] = v.schema_version;
    o["id"] = v.id;
    o["name"] = to_json(v.name);
    o["description"] = to_json(v.description);
    put_if(o, "icon", v.icon);
    o["country"] = v.country;
    if (v.tax_year_min) o["tax_year_min"] = *v.tax_year_min;
    o["branches"] = v.branches;
    // Starts as an explicit array because a default-constructed JSON value is null; a template
    // without accounts must still give `[]`.
    OrderedJson accounts = OrderedJson::array();
    for (const auto& a : v.accounts) accounts.push_back(to_json(a));
    o["accounts"] = std::move(accounts);
    OrderedJson journals = OrderedJson::array();
    for (const auto& j : v.journals) journals.push_back(to_json(j));
    o["journals"] = std::move(journals);
    o["default_widgets"] = v.default_widgets;
    put_if(o, "extends", v.extends);
    return o;
}

OrderedJson to_json(const ApplyResult& v) {
    OrderedJson o = OrderedJson::object();
    o["accounts_created"] = v.accounts_created;
    o["accounts_skipped_existing"] = v.accounts_skipped_existing;
    o["journals_created"] = v.journals_created;
    o["journals_skipped_existing"] = v.journals_skipped_existing;
    o["default_widgets"] = v.default_widgets;
    // Present only if the apply step set it, which it does for a built-in template on a company
    // with bookings.
    if (v.vat_box_mapping) o["vat_box_mapping"] = *v.vat_box_mapping;
    return o;
}

// The short form for listings: it gives the number of accounts and journals instead of their
// contents.
OrderedJson template_summary_json(const Template& t) {
    OrderedJson o = OrderedJson::object();
    o["id"] = t.id;
    o["name"] = to_json(t.name);
    o["description"] = to_json(t.description);
    // Both branches are wrapped in `OrderedJson` to give the conditional one common type; the key
    // is there in either case.
    o["icon"] = t.icon ? OrderedJson(*t.icon) : OrderedJson(nullptr);
    o["country"] = t.country;
    o["tax_year_min"] = t.tax_year_min ? OrderedJson(*t.tax_year_min) : OrderedJson(nullptr);
    o["branches"] = t.branches;
    o["account_count"] = t.accounts.size();
    o["journal_count"] = t.journals.size();
    return o;
}

}  // namespace vorandel::api::chart
