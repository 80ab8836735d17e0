#include "audit/xml_tree.hpp"

#include <expat.h>

#include <memory>

namespace vorandel::audit::xml {

namespace {

struct Builder {
    XML_Parser parser = nullptr;
    Document doc;
    std::vector<std::size_t> stack;
    std::string refused;

    void refuse(std::string why) {
        if (refused.empty()) refused = std::move(why);
        XML_StopParser(parser, XML_FALSE);
    }

    static void on_start(void* ud, const XML_Char* name, const XML_Char** attrs) {
        auto* self = static_cast<Builder*>(ud);
        if (self->stack.empty() && !self->doc.nodes.empty()) return;  // unreachable: one root
        Node node;
        node.raw = name;
        const auto colon = node.raw.find(':');
        node.local = colon == std::string::npos ? node.raw : node.raw.substr(colon + 1);
        for (std::size_t i = 0; attrs[i] != nullptr; i += 2) {
            const std::string_view an = attrs[i];
            const std::string_view av = attrs[i + 1];
            const auto c = an.find(':');
            const auto alocal = c == std::string_view::npos ? an : an.substr(c + 1);
            if (c != std::string_view::npos && alocal == "nil" && (av == "true" || av == "1")) node.nil = true;
        }
        const std::size_t index = self->doc.nodes.size();
        self->doc.nodes.push_back(std::move(node));
        if (!self->stack.empty()) self->doc.nodes[self->stack.back()].items.push_back({index, {}});
        self->stack.push_back(index);
    }
    static void on_end(void* ud, const XML_Char* /*name*/) {
        auto* self = static_cast<Builder*>(ud);
        if (!self->stack.empty()) self->stack.pop_back();
    }
    static void on_text(void* ud, const XML_Char* s, int len) {
        auto* self = static_cast<Builder*>(ud);
        if (self->stack.empty()) return;
        auto& items = self->doc.nodes[self->stack.back()].items;
        if (items.empty() || items.back().child != kNoNode) items.push_back({kNoNode, {}});
        items.back().text.append(s, static_cast<std::size_t>(len));
    }
    static void on_entity_decl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                               const XML_Char*, const XML_Char*) {
        static_cast<Builder*>(ud)->refuse("entity declarations are not accepted");
    }
    static void on_skipped_entity(void* ud, const XML_Char* name, int /*is_parameter*/) {
        static_cast<Builder*>(ud)->refuse(std::string("undefined entity '") + name + "'");
    }
    static int on_external_entity(XML_Parser p, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
        auto* self = static_cast<Builder*>(XML_GetUserData(p));
        self->refused = "external entities are not accepted";
        return XML_STATUS_ERROR;
    }
};

}  // namespace

std::string trim_xml_space(std::string_view s) {
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return std::string(s);
}

bool blank(std::string_view s) {
    for (char c : s) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return true;
}

std::expected<Document, std::string> parse(std::string_view bytes, const char* encoding) {
    Builder b;
    b.parser = XML_ParserCreate(encoding);
    if (b.parser == nullptr) return std::unexpected("XML parser could not be created");
    const std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> guard(b.parser, XML_ParserFree);
    XML_SetUserData(b.parser, &b);
    XML_SetElementHandler(b.parser, &Builder::on_start, &Builder::on_end);
    XML_SetCharacterDataHandler(b.parser, &Builder::on_text);
    XML_SetEntityDeclHandler(b.parser, &Builder::on_entity_decl);
    XML_SetSkippedEntityHandler(b.parser, &Builder::on_skipped_entity);
    XML_SetExternalEntityRefHandler(b.parser, &Builder::on_external_entity);
    XML_SetParamEntityParsing(b.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // Fed in slices: expat takes an int length.
    constexpr std::size_t kSlice = 1 << 20;
    std::size_t pos = 0;
    do {
        const std::size_t n = std::min(kSlice, bytes.size() - pos);
        const bool last = pos + n == bytes.size();
        if (XML_Parse(b.parser, bytes.data() + pos, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) ==
            XML_STATUS_ERROR) {
            if (!b.refused.empty()) return std::unexpected(b.refused);
            return std::unexpected(std::string(XML_ErrorString(XML_GetErrorCode(b.parser))) + " at line " +
                                   std::to_string(XML_GetCurrentLineNumber(b.parser)) + " column " +
                                   std::to_string(XML_GetCurrentColumnNumber(b.parser)));
        }
        pos += n;
    } while (pos < bytes.size());
    if (!b.refused.empty()) return std::unexpected(b.refused);
    if (b.doc.nodes.empty()) return std::unexpected("no root element");
    return std::move(b.doc);
}

}  // namespace vorandel::audit::xml
