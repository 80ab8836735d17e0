// A strict reader of multipart/form-data bodies, held in memory or mapped from a file.

#include "vorandel/api/multipart.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace vorandel::api {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The parameters after the first ";" of a header value: name (lower-cased) and value
// (quotes removed, backslash escapes resolved).
std::vector<std::pair<std::string, std::string>> header_params(std::string_view value) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;  // past ';'
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        const std::size_t eq = value.find('=', i);
        const std::size_t semi = value.find(';', i);
        if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
            i = semi;
            continue;
        }
        std::string name = lower(trim(value.substr(i, eq - i)));
        std::size_t j = eq + 1;
        while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
        std::string param;
        if (j < value.size() && value[j] == '"') {
            ++j;
            while (j < value.size() && value[j] != '"') {
                if (value[j] == '\\' && j + 1 < value.size()) ++j;
                param += value[j++];
            }
            if (j < value.size()) ++j;  // closing quote
            i = value.find(';', j);
        } else {
            const std::size_t end = value.find(';', j);
            param = std::string(trim(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
            i = end;
        }
        out.emplace_back(std::move(name), std::move(param));
    }
    return out;
}

std::optional<std::string> param(std::string_view value, std::string_view name) {
    for (auto& [k, v] : header_params(value)) {
        if (k == name) return v;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    const std::string type = lower(trim(content_type.substr(0, content_type.find(';'))));
    if (type != "multipart/form-data") return std::nullopt;
    auto boundary = param(content_type, "boundary");
    if (!boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
    return boundary;
}

MultipartStream::MultipartStream(std::string_view body, std::string_view boundary, bool mapped_file)
    : body_(body), mapped_file_(mapped_file), delimiter_("--" + std::string(boundary)), next_delimiter_("\r\n--" + std::string(boundary)) {}

void release_mapped_pages(std::string_view range) {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto from = reinterpret_cast<std::uintptr_t>(range.data());
    const auto begin = (from + page - 1) / page * page;
    const auto end = (from + range.size()) / page * page;
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

std::size_t MultipartStream::find_delimiter(std::size_t from) const {
    if (!mapped_file_) return body_.find(next_delimiter_, from);
    // In windows that overlap by the delimiter's length, each handed back once passed.
    constexpr std::size_t kWindow = std::size_t{8} << 20;
    for (std::size_t start = from; start < body_.size(); start += kWindow) {
        const std::string_view window = body_.substr(start, kWindow + next_delimiter_.size());
        if (const std::size_t hit = window.find(next_delimiter_); hit != std::string_view::npos) return start + hit;
        if (start + window.size() >= body_.size()) break;
        release_mapped_pages(body_.substr(start, kWindow));
    }
    return std::string_view::npos;
}

std::expected<std::optional<MultipartPartView>, std::string> MultipartStream::next() {
    if (failed_) return std::unexpected(*failed_);
    if (done_) return std::optional<MultipartPartView>{};
    const auto fail = [this](std::string message) {
        failed_ = message;
        return std::unexpected(std::move(message));
    };
    if (!started_) {
        started_ = true;
        // The first delimiter opens the body (a preamble before it is ignored).
        if (body_.starts_with(delimiter_)) {
            pos_ = delimiter_.size();
        } else {
            const std::size_t first = find_delimiter(0);
            if (first == std::string_view::npos) return fail("no boundary in the body");
            pos_ = first + next_delimiter_.size();
        }
    }
    if (body_.substr(pos_).starts_with("--")) {  // the closing delimiter
        done_ = true;
        return std::optional<MultipartPartView>{};
    }
    // Transport padding, then the line break that ends the delimiter line.
    while (pos_ < body_.size() && (body_[pos_] == ' ' || body_[pos_] == '\t')) ++pos_;
    if (!body_.substr(pos_).starts_with("\r\n")) return fail("malformed boundary line");
    pos_ += 2;

    std::string_view head;
    std::size_t content_start = 0;
    if (body_.substr(pos_).starts_with("\r\n")) {  // a part without headers
        content_start = pos_ + 2;
    } else {
        const std::size_t head_end = body_.find("\r\n\r\n", pos_);
        if (head_end == std::string_view::npos) return fail("incomplete part headers");
        head = body_.substr(pos_, head_end - pos_);
        content_start = head_end + 4;
    }
    const std::size_t content_end = find_delimiter(content_start);
    if (content_end == std::string_view::npos) return fail("incomplete part, no closing boundary");

    MultipartPartView part;
    std::size_t line_start = 0;
    while (!head.empty() && line_start <= head.size()) {
        const std::size_t line_end = std::min(head.find("\r\n", line_start), head.size());
        const std::string_view line = head.substr(line_start, line_end - line_start);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            const std::string name = lower(trim(line.substr(0, colon)));
            const std::string_view value = trim(line.substr(colon + 1));
            if (name == "content-disposition") {
                part.name = param(value, "name").value_or("");
                part.filename = param(value, "filename");
            } else if (name == "content-type") {
                part.content_type = std::string(value);
            }
        }
        if (line_end >= head.size()) break;
        line_start = line_end + 2;
    }
    part.data = body_.substr(content_start, content_end - content_start);
    pos_ = content_end + next_delimiter_.size();
    if (pos_ > body_.size()) return fail("truncated body");
    return std::optional<MultipartPartView>(std::move(part));
}

std::expected<std::vector<MultipartPartView>, std::string> parse_multipart_views(std::string_view body,
                                                                                 std::string_view boundary,
                                                                                 bool mapped_file) {
    MultipartStream stream(body, boundary, mapped_file);
    std::vector<MultipartPartView> parts;
    for (;;) {
        auto next = stream.next();
        if (!next) return std::unexpected(std::move(next.error()));
        if (!*next) return parts;
        parts.push_back(std::move(**next));
    }
}

std::expected<std::vector<MultipartPart>, std::string> parse_multipart(std::string_view body, std::string_view boundary) {
    auto views = parse_multipart_views(body, boundary);
    if (!views) return std::unexpected(std::move(views.error()));
    std::vector<MultipartPart> parts;
    parts.reserve(views->size());
    for (auto& v : *views) {
        parts.push_back(MultipartPart{std::move(v.name), std::move(v.filename), std::move(v.content_type),
                                      std::string(v.data)});
    }
    return parts;
}

const MultipartPart* first_file_part(const std::vector<MultipartPart>& parts) {
    for (const auto& part : parts) {
        if (part.filename) return &part;
    }
    return nullptr;
}

const MultipartPart* last_field_part(const std::vector<MultipartPart>& parts, std::string_view name) {
    const MultipartPart* found = nullptr;
    for (const auto& part : parts) {
        if (part.name == name) found = &part;
    }
    return found;
}

std::string part_charset(const MultipartPart& part) {
    if (!part.content_type) return "utf-8";
    auto charset = param(*part.content_type, "charset");
    return charset ? lower(*charset) : "utf-8";
}

}  // namespace vorandel::api
