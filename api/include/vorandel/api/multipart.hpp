#pragma once
// multipart/form-data bodies: the parts in the order sent, each with its field name, the
// file name when it carries one, its content type and its bytes.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorandel::api {

struct MultipartPart {
    std::string name;                     // the form field name ("" when the part names none)
    std::optional<std::string> filename;  // set for file parts
    std::optional<std::string> content_type;
    std::string data;
};

// The refusal of a body whose content type is no multipart form or names no boundary.
inline constexpr std::string_view kInvalidBoundary = "Invalid `boundary` for `multipart/form-data` request";

// The boundary of a "multipart/form-data; boundary=..." content type, or nullopt.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// A part whose bytes stay in the body they were read from (for large uploads).
struct MultipartPartView {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string_view data;  // into the body passed to parse_multipart_views
};

// Hands out the parts of a body one at a time, in body order, so a caller can handle each
// part before the next one is looked at: a form that breaks further on still leaves the
// earlier parts handled. The views point into the body.
class MultipartStream {
public:
    // `mapped_file`: the body is a read-only mapping of a file (a spooled upload); the pages
    // the search for a part's end has passed leave this process's memory again, so a
    // large upload is searched without holding it.
    MultipartStream(std::string_view body, std::string_view boundary, bool mapped_file = false);

    // The next part; nullopt after the closing delimiter. The error says where the body
    // breaks the form; after an error the reader stays at that error.
    std::expected<std::optional<MultipartPartView>, std::string> next();

private:
    // Where the next CRLF "--" boundary starts at or after `from`, or npos.
    [[nodiscard]] std::size_t find_delimiter(std::size_t from) const;

    std::string_view body_;
    bool mapped_file_ = false;
    std::string delimiter_;       // "--" boundary
    std::string next_delimiter_;  // CRLF "--" boundary
    std::size_t pos_ = 0;
    bool started_ = false;
    bool done_ = false;
    std::optional<std::string> failed_;
};

// Splits the body into its parts; the error tells where the body breaks the form.
std::expected<std::vector<MultipartPart>, std::string> parse_multipart(std::string_view body, std::string_view boundary);
std::expected<std::vector<MultipartPartView>, std::string> parse_multipart_views(std::string_view body,
                                                                                 std::string_view boundary,
                                                                                 bool mapped_file = false);

// Lets the whole pages inside `range` of a read-only file mapping leave this process's
// memory; a later read brings them back from the file. Never for memory of our own,
// whose contents this would discard.
void release_mapped_pages(std::string_view range);

// The first part with a file name (the uploaded file), and the text of a named field.
const MultipartPart* first_file_part(const std::vector<MultipartPart>& parts);
const MultipartPart* last_field_part(const std::vector<MultipartPart>& parts, std::string_view name);

// The charset parameter of a part's content type, lower-cased ("utf-8" when none is given).
std::string part_charset(const MultipartPart& part);

}  // namespace vorandel::api
