// A small forward-only XML reader for the SOAP answers of the payroll services. It
// reads elements and texts and steps over everything else; a document type declaration
// is skipped without being read, so entities it declares are unknown when used.

#include <charconv>

#include "vorandel/api/integrations/payroll.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api::integrations {
namespace {

// Turns an XML document into a stream of start tags, end tags and trimmed texts, and converts text
// from and to its escaped form. Calls to next() share the cursor pos_, which stands at the first
// unread byte, and the stack open_, which holds the names of elements not yet closed. next() steps
// over what yields no event, returns a text itself and leaves a tag to read_tag, which pushes and
// pops open_. Texts come out still escaped, so xml_unescape has to be applied to them afterwards.
// Failures come back as error texts in the std::expected.
bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_xml_space(std::string_view s) {
    while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
    return s;
}

// Besides white space and the tag's own delimiters, "=" and quotes end a name, so one test serves
// element names and attribute names alike.
bool ends_name(char c) {
    return is_xml_space(c) || c == '/' || c == '>' || c == '<' || c == '=' || c == '"' || c == '\'';
}

// A short quoted excerpt of the document for error texts (control characters escaped).
std::string excerpt(std::string_view s) {
    constexpr std::size_t kMax = 40;
    if (s.size() > kMax) s = s.substr(0, kMax);
    return debug_quoted(s);
}

// The characters XML 1.0 allows: tab, line feed and carriage return below 0x20, no surrogates, not
// 0xFFFE or 0xFFFF, nothing above 0x10FFFF. Zero falls under the 0x20 test.
bool valid_xml_char(std::uint32_t cp) {
    if (cp == 0x9 || cp == 0xA || cp == 0xD) return true;
    if (cp < 0x20) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    if (cp == 0xFFFE || cp == 0xFFFF) return false;
    return cp <= 0x10FFFF;
}

}  // namespace

std::expected<XmlEvent, std::string> XmlPullReader::next() {
    // Done on the first call alone: a later run would set pos_ back to 3 and read the document
    // again. The size is tested before any parsing, and a UTF-8 byte order mark is stepped over so
    // that it does not come out as text.
    if (!checked_size_) {
        checked_size_ = true;
        if (doc_.size() > kMaxDocumentBytes) return std::unexpected("document larger than 16 MiB");
        if (doc_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    }
    while (true) {
        // The end is good when open_ is empty, and a default event then reports it. pos_ stays
        // where it is, so a further call gives the same answer.
        if (pos_ >= doc_.size()) {
            if (!open_.empty()) {
                return std::unexpected("unexpected end of document: element " + excerpt(open_.back()) + " not closed");
            }
            return XmlEvent{};
        }
        if (doc_[pos_] != '<') {
            const std::size_t lt = doc_.find('<', pos_);
            const std::size_t end = lt == std::string_view::npos ? doc_.size() : lt;
            // Trimming comes before any decoding, so a space written as "&#32;" survives it. A run
            // of white space alone, such as the indentation between tags, gives no event. A
            // comment splits a text: "12<!-- x -->34" arrives as two events, "12" and "34".
            const std::string_view raw = trim_xml_space(doc_.substr(pos_, end - pos_));
            pos_ = end;
            if (raw.empty()) continue;
            XmlEvent ev;
            ev.kind = XmlEventKind::Text;
            ev.text = raw;
            return ev;
        }
        const std::string_view rest = doc_.substr(pos_);
        // Moves pos_ just past the terminator; when there is none, pos_ is left alone and the
        // error names the construct.
        auto skip_to = [&](std::string_view terminator, const char* what) -> std::expected<void, std::string> {
            const std::size_t found = doc_.find(terminator, pos_ + 2);
            if (found == std::string_view::npos) return std::unexpected(std::string("unterminated ") + what);
            pos_ = found + terminator.size();
            return {};
        };
        if (rest.starts_with("<?")) {
            if (auto ok = skip_to("?>", "processing instruction"); !ok) return std::unexpected(ok.error());
            continue;
        }
        if (rest.starts_with("<!--")) {
            if (auto ok = skip_to("-->", "comment"); !ok) return std::unexpected(ok.error());
            continue;
        }
        if (rest.starts_with("<![CDATA[")) {
            if (open_.empty()) return std::unexpected("CDATA section outside the root element");
            if (auto ok = skip_to("]]>", "CDATA section"); !ok) return std::unexpected(ok.error());
            continue;
        }
        if (rest.starts_with("<!DOCTYPE")) {
            if (auto ok = skip_markup_declaration(); !ok) return std::unexpected(ok.error());
            continue;
        }
        // Has to stay below the three tests above, since comments, CDATA sections and the document
        // type also begin with "<!".
        if (rest.starts_with("<!")) return std::unexpected("unsupported markup declaration " + excerpt(rest));
        return read_tag();
    }
}

// Steps over <!DOCTYPE ...> with its internal subset: quoted texts and comments may hold
// "[", "]" and ">" without ending it.
std::expected<void, std::string> XmlPullReader::skip_markup_declaration() {
    std::size_t i = pos_ + 2;
    // depth counts open "[". In <!DOCTYPE a [<!ENTITY b "]>">]> the quoted "]>" is passed over,
    // the next ">" is met at depth 1 and ignored, "]" brings depth back to 0 and the last ">" ends
    // the declaration.
    int depth = 0;
    char quote = 0;
    while (i < doc_.size()) {
        const char c = doc_[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
            ++i;
            continue;
        }
        // Quotes are looked at outside comments alone: the branch below jumps over a whole
        // comment, so an apostrophe in it cannot open a quoted text that swallows the rest.
        if (c == '"' || c == '\'') {
            quote = c;
        } else if (depth > 0 && doc_.substr(i).starts_with("<!--")) {
            const std::size_t end = doc_.find("-->", i + 4);
            if (end == std::string_view::npos) break;
            i = end + 3;
            continue;
        } else if (c == '[') {
            ++depth;
        } else if (c == ']') {
            if (depth == 0) return std::unexpected("malformed document type declaration");
            --depth;
        } else if (c == '>' && depth == 0) {
            pos_ = i + 1;
            return {};
        }
        ++i;
    }
    return std::unexpected("unterminated document type declaration");
}

// Reads the tag at pos_ with a local index i, checks it against open_ and moves pos_ behind it.
// Attributes are checked for form and then dropped; the event carries the name and the
// self-closing mark.
std::expected<XmlEvent, std::string> XmlPullReader::read_tag() {
    const bool closing = doc_.substr(pos_).starts_with("</");
    std::size_t i = pos_ + (closing ? 2 : 1);
    const std::size_t name_start = i;
    while (i < doc_.size() && !ends_name(doc_[i])) ++i;
    const std::string_view name = doc_.substr(name_start, i - name_start);
    if (name.empty()) return std::unexpected("malformed tag " + excerpt(doc_.substr(pos_)));
    auto skip_space = [&] {
        while (i < doc_.size() && is_xml_space(doc_[i])) ++i;
    };

    XmlEvent ev;
    ev.name = name;
    if (closing) {
        skip_space();
        if (i >= doc_.size() || doc_[i] != '>') return std::unexpected("malformed end tag " + excerpt(name));
        pos_ = i + 1;
        if (open_.empty()) return std::unexpected("end tag " + excerpt(name) + " without an open element");
        // Elements must close in reverse order of opening: after <a><b>, the tag </a> is refused
        // because "b" is on top of the stack.
        if (open_.back() != name) {
            return std::unexpected("end tag " + excerpt(name) + " does not close element " + excerpt(open_.back()));
        }
        open_.pop_back();
        ev.kind = XmlEventKind::EndTag;
        return ev;
    }

    ev.kind = XmlEventKind::StartTag;
    while (true) {
        // Noted before skip_space moves i, because an attribute needs white space in front of it:
        // a="1"b="2" is refused at b.
        const bool spaced = i < doc_.size() && is_xml_space(doc_[i]);
        skip_space();
        if (i >= doc_.size()) return std::unexpected("unterminated start tag " + excerpt(name));
        if (doc_[i] == '>') {
            ++i;
            break;
        }
        if (doc_[i] == '/') {
            if (i + 1 >= doc_.size() || doc_[i + 1] != '>') return std::unexpected("malformed start tag " + excerpt(name));
            ev.self_closing = true;
            i += 2;
            break;
        }
        // An attribute: name = "value" (or 'value'), after white space.
        const std::size_t attr_start = i;
        while (i < doc_.size() && !ends_name(doc_[i])) ++i;
        if (!spaced || i == attr_start) return std::unexpected("malformed attribute in " + excerpt(name));
        skip_space();
        if (i >= doc_.size() || doc_[i] != '=') return std::unexpected("malformed attribute in " + excerpt(name));
        ++i;
        skip_space();
        if (i >= doc_.size() || (doc_[i] != '"' && doc_[i] != '\'')) {
            return std::unexpected("unquoted attribute value in " + excerpt(name));
        }
        const char quote = doc_[i];
        // Searching straight for the same quote lets a value hold ">" , "/" or the other kind of
        // quote without ending the tag.
        const std::size_t close = doc_.find(quote, i + 1);
        if (close == std::string_view::npos) return std::unexpected("unterminated attribute value in " + excerpt(name));
        if (doc_.substr(i + 1, close - i - 1).find('<') != std::string_view::npos) {
            return std::unexpected("'<' in attribute value in " + excerpt(name));
        }
        i = close + 1;
    }
    pos_ = i;
    // A self-closing element is not pushed and gets no EndTag event, so whoever tracks nesting
    // from the events must look at self_closing.
    if (!ev.self_closing) open_.push_back(name);
    return ev;
}

// Copies plain stretches as they are and replaces the five predefined entities and numeric
// references; the first bad reference fails the whole text. Decoding is a single pass, so
// "&amp;lt;" becomes "&lt;" and not "<".
std::expected<std::string, std::string> xml_unescape(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        const std::size_t amp = raw.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(raw.substr(i));
            break;
        }
        out.append(raw.substr(i, amp - i));
        // A reference is short; an "&" with no ";" close behind it starts none.
        const std::size_t semi = raw.find(';', amp + 1);
        // At most 11 characters may stand between "&" and ";", which leaves room for "&#x10FFFF;"
        // with its 8. Refusing "&;" here also keeps ref non-empty for the front() call below.
        if (semi == std::string_view::npos || semi - amp > 12 || semi == amp + 1) {
            return std::unexpected("'&' without a reference at " + excerpt(raw.substr(amp)));
        }
        const std::string_view ref = raw.substr(amp + 1, semi - amp - 1);
        if (ref.front() == '#') {
            std::string_view digits = ref.substr(1);
            int base = 10;
            if (!digits.empty() && digits.front() == 'x') {
                base = 16;
                digits.remove_prefix(1);
            }
            std::uint32_t cp = 0;
            // The whole of digits must be consumed: "&#x20AC;" gives 0x20AC, while "&#12a;" stops
            // at "a" and is refused. A number too large for 32 bits is reported through ec, and a
            // sign is not accepted for an unsigned type.
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
            if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || !valid_xml_char(cp)) {
                return std::unexpected("invalid character reference " + excerpt(raw.substr(amp, semi - amp + 1)));
            }
            append_utf8(out, static_cast<char32_t>(cp));
        } else if (ref == "amp") {
            out.push_back('&');
        } else if (ref == "lt") {
            out.push_back('<');
        } else if (ref == "gt") {
            out.push_back('>');
        } else if (ref == "quot") {
            out.push_back('"');
        } else if (ref == "apos") {
            out.push_back('\'');
        } else {
            return std::unexpected("unknown entity " + excerpt(raw.substr(amp, semi - amp + 1)));
        }
        i = semi + 1;
    }
    return out;
}

// Escapes both kinds of quote as well, so the result fits in element text and in an attribute
// value. Text that is already escaped is escaped again: "&lt;" becomes "&amp;lt;".
std::string xml_escape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace vorandel::api::integrations
