#pragma once
// multipart/form-data bodies: the parts in the order sent, each with its field name, the
// file name when it carries one, its content type and its bytes.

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

// Splits the body into its parts; the error tells where the body breaks the form.
std::expected<std::vector<MultipartPart>, std::string> parse_multipart(std::string_view body, std::string_view boundary);
std::expected<std::vector<MultipartPartView>, std::string> parse_multipart_views(std::string_view body,
                                                                                 std::string_view boundary);

// The first part with a file name (the uploaded file), and the text of a named field.
const MultipartPart* first_file_part(const std::vector<MultipartPart>& parts);
const MultipartPart* last_field_part(const std::vector<MultipartPart>& parts, std::string_view name);

// The charset parameter of a part's content type, lower-cased ("utf-8" when none is given).
std::string part_charset(const MultipartPart& part);

}  // namespace vorandel::api
