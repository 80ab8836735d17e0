/*
 * Reads an XML document into a flat tree with expat, and helps callers work out which encoding it
 * is in. parse feeds the bytes to expat in slices, and the callbacks of Builder turn tags and
 * texts into nodes linked by index, with all characters in one shared arena. A callback cannot
 * return an error itself, so it records a reason and stops the parser, and parse hands that reason
 * back. Entity declarations, external entities and nesting beyond the limit are refused in this
 * way.
 */
#include "audit/xml_tree.hpp"

#include <expat.h>

#include <memory>
#include <vector>

#include "vorandel/ledger/text.hpp"

namespace vorandel::audit::xml {

struct Builder {
    // Remembering the last child lets the next sibling be linked on without walking the chain. It
    // is kNoNode until the first child arrives.
    struct Open {
        std::uint32_t node;
        std::uint32_t last_child;
    };

    XML_Parser parser = nullptr;
    Document doc;
    std::vector<Open> stack;  // never deeper than kMaxDepth
    bool text_open = false;    // text of the innermost element is being gathered at the arena's end
    std::size_t text_begin = 0;
    // The reason for a refusal; once it is not empty, parse returns it and no document.
    std::string refused;

    void refuse(std::string why) {
        // The first reason is kept, as later ones may only follow from it. XML_FALSE makes the
        // stop final, so the running XML_Parse call reports an error.
        if (refused.empty()) refused = std::move(why);
        XML_StopParser(parser, XML_FALSE);
    }

    // Names and texts together never take more than the document itself, so the arena is
    // sized once and never copied while it grows.
    void reserve(std::size_t document_size) {
        doc.arena_.reserve(document_size);
        stack.reserve(kMaxDepth);
    }
    [[nodiscard]] bool has_root() const { return !doc.nodes_.empty(); }

    // Appends the node and links it under the innermost open element. For a root a with children b
    // and c the indices are 0, 1 and 2: b becomes the first child of a, and c the next sibling of
    // b. Indices stay good when the vector grows, where pointers would not.
    std::uint32_t add(Node node) {
        const auto index = static_cast<std::uint32_t>(doc.nodes_.size());
        doc.nodes_.push_back(node);
        if (!stack.empty()) {
            Open& parent = stack.back();
            if (parent.last_child == kNoNode) {
                doc.nodes_[parent.node].first = index;
            } else {
                doc.nodes_[parent.last_child].next = index;
            }
            parent.last_child = index;
        }
        return index;
    }

    // Ends the run of text gathered since the last tag: kept as a text node unless it is
    // only white space, in which case the arena gives its bytes back.
    void close_text() {
        if (!text_open) return;
        text_open = false;
        const std::string_view run = std::string_view(doc.arena_).substr(text_begin);
        // Indentation between tags therefore leaves neither a node nor bytes behind. Text with any
        // other character is kept whole, with its outer white space.
        if (blank(run)) {
            doc.arena_.resize(text_begin);
            return;
        }
        Node text;
        text.text = 1;
        text.off = static_cast<std::uint32_t>(text_begin);
        text.len = static_cast<std::uint32_t>(run.size()) & ((1U << 30U) - 1U);
        add(text);
    }

    static void on_start(void* ud, const XML_Char* name, const XML_Char** attrs) {
        auto* self = static_cast<Builder*>(ud);
        // Expat may still deliver a callback after it has been stopped.
        if (!self->refused.empty()) return;
        if (self->stack.empty() && !self->doc.nodes_.empty()) return;  // unreachable: one root
        if (self->stack.size() >= kMaxDepth) {
            self->refuse(too_deep_message(XML_GetCurrentLineNumber(self->parser),
                                          XML_GetCurrentColumnNumber(self->parser)));
            return;
        }
        // Must come before the name is appended: a text run reaches to the end of the arena and
        // would otherwise take in the name. It also places the text ahead of this element among
        // its siblings.
        self->close_text();
        Node node;
        const std::string_view raw = name;
        node.off = static_cast<std::uint32_t>(self->doc.arena_.size());
        node.len = static_cast<std::uint32_t>(raw.size()) & ((1U << 30U) - 1U);
        self->doc.arena_.append(raw);
        // Expat passes names and values in turn, ended by a null pointer. No attribute is stored;
        // only a prefixed nil leaves a mark, so xsi:nil="true" sets the flag and a plain
        // nil="true" does not.
        for (std::size_t i = 0; attrs[i] != nullptr; i += 2) {
            const std::string_view an = attrs[i];
            const std::string_view av = attrs[i + 1];
            const auto c = an.find(':');
            const auto alocal = c == std::string_view::npos ? an : an.substr(c + 1);
            if (c != std::string_view::npos && alocal == "nil" && (av == "true" || av == "1")) node.nil_attr = 1;
        }
        // Linked before it is pushed, while the parent is still on top of the stack.
        const std::uint32_t index = self->add(node);
        self->stack.push_back({index, kNoNode});
    }
    static void on_end(void* ud, const XML_Char* /*name*/) {
        auto* self = static_cast<Builder*>(ud);
        // The text belongs to the element being closed, so it is added before that element leaves
        // the stack.
        self->close_text();
        if (!self->stack.empty()) self->stack.pop_back();
    }
    // Expat may deliver one text in several pieces, which are joined here until the next tag. A
    // comment does not end the run, so text on both sides of it becomes one node.
    static void on_text(void* ud, const XML_Char* s, int len) {
        auto* self = static_cast<Builder*>(ud);
        if (self->stack.empty()) return;
        if (!self->text_open) {
            self->text_open = true;
            self->text_begin = self->doc.arena_.size();
        }
        self->doc.arena_.append(s, static_cast<std::size_t>(len));
    }
    // Refused at the declaration, before any use could expand it. Predefined entities such as
    // &amp; need no declaration and still work.
    static void on_entity_decl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                               const XML_Char*, const XML_Char*) {
        static_cast<Builder*>(ud)->refuse("entity declarations are not accepted");
    }
    // Expat reports an undeclared entity here, not as an error, when the document names an
    // external DTD that was not read.
    static void on_skipped_entity(void* ud, const XML_Char* name, int /*is_parameter*/) {
        static_cast<Builder*>(ud)->refuse(std::string("undefined entity '") + name + "'");
    }
    // This callback receives the parser and not the user data, so the builder is fetched from it.
    // The error value returned makes expat stop, with no need for XML_StopParser.
    static int on_external_entity(XML_Parser p, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
        auto* self = static_cast<Builder*>(XML_GetUserData(p));
        self->refused = "external entities are not accepted";
        return XML_STATUS_ERROR;
    }
};

namespace {

// ISO-8859-15: Latin-1 with the euro sign and seven letters in place of eight signs.
int latin9(int i) {
    switch (i) {
        case 0xA4: return 0x20AC;
        case 0xA6: return 0x0160;
        case 0xA8: return 0x0161;
        case 0xB4: return 0x017D;
        case 0xB8: return 0x017E;
        case 0xBC: return 0x0152;
        case 0xBD: return 0x0153;
        case 0xBE: return 0x0178;
        default: return i;
    }
}

// Expat knows UTF-8, UTF-16, ISO-8859-1 and US-ASCII itself; Windows-1252 and ISO-8859-15
// are given here. Any other encoding stays unknown, and the document is refused.
int on_unknown_encoding(void* /*data*/, const XML_Char* name, XML_Encoding* info) {
    const std::string_view which = name == nullptr ? std::string_view() : std::string_view(name);
    // The names are compared exactly; readable_encoding turns the various spellings into these
    // same constants.
    const bool cp1252 = which == kWindows1252;
    if (!cp1252 && which != kLatin9) return XML_STATUS_ERROR;
    for (int i = 0; i < 256; ++i) {
        if (!cp1252) {
            info->map[i] = latin9(i);
        } else {
            // Windows-1252's unassigned bytes are not characters.
            const char32_t cp = windows_1252_code_point(static_cast<unsigned char>(i));
            // Expat takes -1 as a byte that is not valid in the encoding and reports an error when
            // it meets one.
            info->map[i] = cp == 0 ? -1 : static_cast<int>(cp);
        }
    }
    // Each byte is one character in both encodings, so the map is enough and no convert function
    // is needed.
    info->data = nullptr;
    info->convert = nullptr;
    info->release = nullptr;
    return XML_STATUS_OK;
}

}  // namespace

std::string too_deep_message(std::uint64_t line, std::uint64_t column) {
    return "elements nested deeper than " + std::to_string(kMaxDepth) + " levels at line " + std::to_string(line) +
           " column " + std::to_string(column);
}

std::string too_large_message(std::size_t size) {
    return "document of " + std::to_string(size) + " bytes is larger than the limit of " +
           std::to_string(kMaxDocumentBytes / (1024U * 1024U)) + " MiB";
}

// Compares without case, hyphens, underscores and spaces, so iso_8859-1 and ISO-8859-1 both become
// ISO88591. Null means the name is none of the three handled here, which includes UTF-8.
const char* readable_encoding(std::string_view declared) {
    std::string name;
    for (char c : declared) {
        if (c != '-' && c != '_' && c != ' ') name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    if (name == "ISO88591" || name == "LATIN1" || name == "L1" || name == "ISOLATIN1") return "ISO-8859-1";
    if (name == "WINDOWS1252" || name == "CP1252" || name == "XCP1252") return kWindows1252;
    if (name == "ISO885915" || name == "LATIN9" || name == "L9") return kLatin9;
    return nullptr;
}

// Looks at the raw bytes before any parsing. The result is empty when there is no declaration, no
// encoding in it or no closed quotes, and also for UTF-16, whose bytes do not match the ASCII
// text.
std::string declared_encoding(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    if (!bytes.starts_with("<?xml")) return {};
    const auto end = bytes.find("?>");
    if (end == std::string_view::npos) return {};
    const std::string_view decl = bytes.substr(0, end);
    auto at = decl.find("encoding");
    if (at == std::string_view::npos) return {};
    // Steps over the eight letters of the word, then over white space and the equals sign up to
    // the opening quote. The closing quote must be of the same kind.
    at += 8;
    while (at < decl.size() && (decl[at] == ' ' || decl[at] == '\t' || decl[at] == '\r' || decl[at] == '\n' ||
                                decl[at] == '=')) {
        ++at;
    }
    if (at >= decl.size() || (decl[at] != '"' && decl[at] != '\'')) return {};
    const char quote = decl[at];
    const auto close = decl.find(quote, at + 1);
    if (close == std::string_view::npos) return {};
    return std::string(decl.substr(at + 1, close - at - 1));
}

// Drops the prefix up to the first colon: a:header gives header, and a name without a colon stays
// whole.
std::string_view Document::local(const Node& n) const {
    const std::string_view name = raw(n);
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string trim_xml_space(std::string_view s) {
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// An empty text counts as blank. Only XML's four white space characters do, so a no-break space
// makes a text worth keeping.
bool blank(std::string_view s) {
    for (char c : s) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return true;
}

std::expected<Document, std::string> parse(std::string_view bytes, const char* encoding) {
    if (bytes.size() > kMaxDocumentBytes) return std::unexpected(too_large_message(bytes.size()));
    Builder b;
    // A given encoding overrides the one the document declares; null leaves the choice to expat.
    b.parser = XML_ParserCreate(encoding);
    if (b.parser == nullptr) return std::unexpected("XML parser could not be created");
    // Frees the parser on every way out of the function, the early error returns included.
    const std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> guard(b.parser, XML_ParserFree);
    b.reserve(bytes.size());
    XML_SetUserData(b.parser, &b);
    XML_SetElementHandler(b.parser, &Builder::on_start, &Builder::on_end);
    XML_SetCharacterDataHandler(b.parser, &Builder::on_text);
    XML_SetEntityDeclHandler(b.parser, &Builder::on_entity_decl);
    XML_SetSkippedEntityHandler(b.parser, &Builder::on_skipped_entity);
    XML_SetExternalEntityRefHandler(b.parser, &Builder::on_external_entity);
    // Parameter entities and an external DTD subset are not loaded.
    XML_SetParamEntityParsing(b.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetUnknownEncodingHandler(b.parser, &on_unknown_encoding, nullptr);
    // Fed in slices: expat takes an int length.
    constexpr std::size_t kSlice = 1 << 20;
    std::size_t pos = 0;
    // The body runs at least once, so empty input still gets its final call and expat's own error.
    // A document of 2.5 MiB goes in as slices of 1, 1 and 0.5 MiB, the third marked as last.
    do {
        const std::size_t n = std::min(kSlice, bytes.size() - pos);
        const bool last = pos + n == bytes.size();
        if (XML_Parse(b.parser, bytes.data() + pos, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) ==
            XML_STATUS_ERROR) {
            // The recorded reason goes first, because after a stop expat itself can only say that
            // parsing was aborted.
            if (!b.refused.empty()) return std::unexpected(b.refused);
            return std::unexpected(std::string(XML_ErrorString(XML_GetErrorCode(b.parser))) + " at line " +
                                   std::to_string(XML_GetCurrentLineNumber(b.parser)) + " column " +
                                   std::to_string(XML_GetCurrentColumnNumber(b.parser)));
        }
        pos += n;
    } while (pos < bytes.size());
    if (!b.refused.empty()) return std::unexpected(b.refused);
    if (!b.has_root()) return std::unexpected("no root element");
    return std::move(b.doc);
}

}  // namespace vorandel::audit::xml
