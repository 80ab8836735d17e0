#pragma once
// A compact element tree read with expat for the audit-file readers.
//
// Limits: a document larger than kMaxDocumentBytes is refused before it is read, and an
// element nested deeper than kMaxDepth is refused in the start handler, before anything of
// it is built, so neither the parser's own stack nor ours grows with hostile nesting.
// Nodes are fixed-size records in one chunked container and names and texts live in one
// arena string, so the tree takes a few times the document's size at most and is freed
// without recursion. Text that is only white space is not kept: no reader gives it a
// meaning (a text field trims it, a record passes it over).
//
// Entity declarations and references to entities that are not declared are refused; a
// DOCTYPE is passed over and nothing external is ever loaded.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <string>
#include <string_view>

namespace vorandel::audit::xml {

// Deepest element nesting a document may have (the root is level 1).
inline constexpr std::size_t kMaxDepth = 256;
// Largest document the readers take: an audit file of a year of books. The arena's
// offsets leave room for a Latin-1 file, which at most doubles in UTF-8.
inline constexpr std::size_t kMaxDocumentBytes = 256U * 1024U * 1024U;

inline constexpr std::uint32_t kNoNode = static_cast<std::uint32_t>(-1);

// "elements nested deeper than 256 levels at line L column C"
std::string too_deep_message(std::uint64_t line, std::uint64_t column);
// "document of N bytes is larger than the limit of 256 MiB"
std::string too_large_message(std::size_t size);

// One element or one run of text. Elements: `first` is the first child, `off`/`len` the
// name as written in the arena. Text: `off`/`len` the text in the arena.
struct Node {
    std::uint32_t next = kNoNode;   // next sibling, element or text
    std::uint32_t first = kNoNode;  // first child (elements only)
    std::uint32_t off = 0;
    std::uint32_t len : 30 = 0;     // a document is far smaller than 2^30 bytes
    std::uint32_t text : 1 = 0;
    std::uint32_t nil_attr : 1 = 0;  // carries nil="true" / nil="1" (XML Schema instance)

    [[nodiscard]] bool is_text() const { return text != 0; }
    [[nodiscard]] bool nil() const { return nil_attr != 0; }
};
static_assert(kMaxDocumentBytes < (1U << 30U));

struct Builder;

class Document {
public:
    [[nodiscard]] const Node& root() const { return nodes_.front(); }
    [[nodiscard]] const Node* node(std::uint32_t i) const { return i == kNoNode ? nullptr : &nodes_[i]; }
    [[nodiscard]] const Node* first_child(const Node& n) const { return node(n.first); }
    [[nodiscard]] const Node* next_sibling(const Node& n) const { return node(n.next); }
    // The name as written, the part after its first colon, or the text of a text node.
    [[nodiscard]] std::string_view raw(const Node& n) const { return std::string_view(arena_).substr(n.off, n.len); }
    [[nodiscard]] std::string_view local(const Node& n) const;
    [[nodiscard]] std::string_view text(const Node& n) const { return raw(n); }

private:
    friend struct Builder;
    std::deque<Node> nodes_;  // nodes_[0] is the root
    std::string arena_;
};

// The encoding a document's XML declaration names (as written), or empty.
std::string declared_encoding(std::string_view bytes);

inline constexpr const char* kWindows1252 = "windows-1252";
inline constexpr const char* kLatin9 = "ISO-8859-15";
// The name `parse` takes for a declared single-byte encoding (ISO-8859-1, Windows-1252 or
// ISO-8859-15 under their usual names, in any case), or nothing.
const char* readable_encoding(std::string_view declared);

// Parses bytes in `encoding`: "UTF-8", "ISO-8859-1", `kWindows1252` or `kLatin9`; the
// document's own declaration does not change it. Names and texts are UTF-8 in the tree.
// The error is the reader's message; "no root element" for a document without elements.
std::expected<Document, std::string> parse(std::string_view bytes, const char* encoding = "UTF-8");

std::string trim_xml_space(std::string_view s);
bool blank(std::string_view s);

}  // namespace vorandel::audit::xml
