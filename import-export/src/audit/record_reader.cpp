/*
 * Sorts the children of an XML element into named slots in one pass, then reads those slots as
 * text or whole numbers. collect builds a Kids, which holds plain pointers to the document and to
 * child nodes, so neither may go away while it is in use. The text readers end in text_of and
 * differ in what a missing or nil element gives; int_field takes its text from req_text. Faults
 * come back as message strings, and the first one ends the read.
 */
#include "audit/record_reader.hpp"

#include <charconv>

namespace vorandel::audit::xml {

const Node* Kids::one(std::string_view name) const {
    const auto it = by_name.find(name);
    return it == by_name.end() || it->second.empty() ? nullptr : it->second.front();
}

const std::vector<const Node*>& Kids::list(std::string_view name) const {
    // A missing name gives this shared empty vector, so the returned reference stays valid and
    // callers can loop without a check.
    static const std::vector<const Node*> kNone;
    const auto it = by_name.find(name);
    return it == by_name.end() ? kNone : it->second;
}

const Document& doc_of(const Kids& k) { return k.doc(); }

std::expected<Kids, Err> collect(const Document& doc, const Node& n, std::initializer_list<Field> fields,
                                 const char* list_record) {
    Kids kids(doc);
    std::string active_run;      // list field whose run is open
    std::string active_raw;      // its name as written
    bool last_was_list_item = false;
    for (const Node* c = doc.first_child(n); c != nullptr; c = doc.next_sibling(*c)) {
        if (c->is_text()) {
            // The flag stays set over blank text and comes from the last element, so `<vat/> x` is
            // refused while `x <vat/>` passes.
            if (last_was_list_item && !blank(doc.text(*c))) {
                return std::unexpected("invalid type: string \"" + trim_xml_space(doc.text(*c)) + "\", expected " +
                                       list_record);
            }
            continue;
        }
        const std::string_view local = doc.local(*c);
        const std::string_view raw = doc.raw(*c);
        const Field* f = nullptr;
        for (const auto& candidate : fields) {
            if (local == candidate.name) f = &candidate;
        }
        if (f == nullptr) {
            // An unknown element ends the run: for a list field `a`, the children a, z, a give
            // duplicate field `a`.
            active_run.clear();
            last_was_list_item = false;
            continue;
        }
        auto& slot = kids.by_name.try_emplace(std::string(local)).first->second;
        if (f->kind == Kind::List) {
            // The name as written must match too, so a change of prefix in the middle of a list
            // starts a second run.
            const bool continues = active_run == local && active_raw == raw;
            if (!continues && !slot.empty()) return std::unexpected("duplicate field `" + std::string(local) + "`");
            active_run = local;
            active_raw = raw;
            slot.push_back(c);
            last_was_list_item = true;
        } else {
            if (!slot.empty()) return std::unexpected("duplicate field `" + std::string(local) + "`");
            slot.push_back(c);
            active_run.clear();
            last_was_list_item = false;
        }
    }
    for (const auto& f : fields) {
        if (f.kind == Kind::Required && kids.one(f.name) == nullptr) {
            return std::unexpected(std::string("missing field `") + f.name + "`");
        }
    }
    return kids;
}

std::expected<std::string, Err> text_of(const Document& doc, const Node& n) {
    std::string text;
    for (const Node* c = doc.first_child(n); c != nullptr; c = doc.next_sibling(*c)) {
        if (!c->is_text()) {
            return std::unexpected("unexpected start of element `" + std::string(doc.raw(*c)) + "`, expected text");
        }
        text += doc.text(*c);
    }
    // Trimming comes after joining, so white space between two text pieces survives.
    return trim_xml_space(text);
}

std::expected<std::string, Err> req_text(const Kids& k, std::string_view name) {
    const Node* n = k.one(name);
    if (n == nullptr) return std::unexpected("missing field `" + std::string(name) + "`");
    return text_of(doc_of(k), *n);
}

std::expected<std::string, Err> def_text(const Kids& k, std::string_view name) {
    const Node* n = k.one(name);
    if (n == nullptr) return std::string();
    return text_of(doc_of(k), *n);
}

std::expected<std::optional<std::string>, Err> opt_text(const Kids& k, std::string_view name) {
    const Node* n = k.one(name);
    // An empty element that is not nil is present and gives "", not an absent value.
    if (n == nullptr || n->nil()) return std::optional<std::string>{};
    auto t = text_of(doc_of(k), *n);
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>{std::move(*t)};
}

std::expected<std::int64_t, Err> int_field(const Kids& k, std::string_view name, std::int64_t min, std::int64_t max,
                                           bool allow_minus, const char* kind) {
    auto t = req_text(k, name);
    if (!t) return std::unexpected(t.error());
    const auto bad = [&] { return std::unexpected("invalid type: string \"" + *t + "\", expected " + kind); };
    std::string_view s = *t;
    bool negative = false;
    // A minus that is not allowed stays in place, and from_chars refuses it for an unsigned type.
    if (!s.empty() && (s.front() == '+' || (allow_minus && s.front() == '-'))) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return bad();
    std::uint64_t magnitude = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    // The whole text must be used up, so "12a" is a fault.
    if (ec != std::errc{} || ptr != s.data() + s.size()) return bad();
    if (negative) {
        // Negating min + 1 avoids overflow: for INT64_MIN the limit comes out as
        // 9223372036854775808.
        if (magnitude > static_cast<std::uint64_t>(-(min + 1)) + 1) return bad();
        // Subtracting 1 before the cast lets that same magnitude become INT64_MIN without leaving
        // the signed range.
        const std::int64_t v = magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
        if (v < min) return bad();
        return v;
    }
    if (magnitude > static_cast<std::uint64_t>(max)) return bad();
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace vorandel::audit::xml
