#pragma once
// A small element tree read with expat for the audit-file readers. Nodes live in one flat
// vector, so a deeply nested document neither recurses nor overflows the stack when freed.
// Entity declarations and references to entities that are not declared are refused; a
// DOCTYPE is passed over and nothing external is ever loaded.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vorandel::audit::xml {

inline constexpr std::size_t kNoNode = static_cast<std::size_t>(-1);

struct Item {
    std::size_t child = kNoNode;  // kNoNode: a text item
    std::string text;
};

struct Node {
    std::string raw;    // name as written
    std::string local;  // after the first colon
    bool nil = false;   // carries nil="true" / nil="1" (XML Schema instance)
    std::vector<Item> items;
};

struct Document {
    std::vector<Node> nodes;  // nodes[0] is the root
    [[nodiscard]] const Node& at(std::size_t i) const { return nodes[i]; }
};

// Parses UTF-8 (or, with `encoding` "ISO-8859-1", Latin-1) bytes. The error is the reader's
// message; "no root element" for a document without elements.
std::expected<Document, std::string> parse(std::string_view bytes, const char* encoding = "UTF-8");

std::string trim_xml_space(std::string_view s);
bool blank(std::string_view s);

}  // namespace vorandel::audit::xml
