/*
 * Answers GET and HEAD requests for files below a root folder, compressing the body when the
 * client accepts it. FileService::handle turns the request path into a relative one, resolves a
 * directory to its index.html, checks that the result is still under the root, and reads the whole
 * file into memory. The content type then decides whether compression is tried, and
 * Accept-Encoding decides which kind. Except for a wrong method, every refusal is a plain 404, so
 * a client cannot tell a forbidden path from an absent file.
 */
#include "vorandel/web/file_service.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <vector>

#include "vorandel/ledger/text.hpp"

namespace vorandel::web {

namespace fs = std::filesystem;

namespace {

// Relative path below the mount, or nullopt when the request must not reach the disk
// (a ".." segment, a backslash, a NUL, a path outside the mount).
std::optional<fs::path> relative_request_path(std::string_view path, std::string_view mount) {
    if (!path.starts_with(mount)) return std::nullopt;
    std::string_view rest = path.substr(mount.size());
    // The mount must end at a segment boundary: with mount "/app", "/app/x.js" gives "x.js" but
    // "/application" is refused. The mount is therefore given without a trailing slash.
    if (!rest.empty() && !rest.starts_with('/')) return std::nullopt;
    fs::path rel;
    std::size_t pos = 0;
    while (pos <= rest.size()) {
        const std::size_t slash = rest.find('/', pos);
        std::string_view seg = rest.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        if (seg == "..") return std::nullopt;
        if (seg.find('\\') != std::string_view::npos || seg.find('\0') != std::string_view::npos) return std::nullopt;
        // Empty and "." segments drop out, so "/a//./b" becomes "a/b". A segment holds no slash,
        // so appending it cannot replace rel with an absolute path.
        if (!seg.empty() && seg != ".") rel /= std::string(seg);
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return rel;
}

// Resolves symbolic links on both sides before comparing, so a link below the root that points
// elsewhere is refused. The comparison goes by path component, not by text: "/srv/web2" is not
// inside "/srv/web".
bool inside(const fs::path& root, const fs::path& candidate) {
    std::error_code ec;
    const fs::path r = fs::weakly_canonical(root, ec);
    if (ec) return false;
    const fs::path c = fs::weakly_canonical(candidate, ec);
    if (ec) return false;
    auto rit = r.begin();
    auto cit = c.begin();
    for (; rit != r.end(); ++rit, ++cit) {
        if (rit->empty()) continue;  // trailing separator of the root
        if (cit == c.end() || *rit != *cit) return false;
    }
    return true;
}

std::optional<std::string> read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    // An empty file sets only buf's fail bit, which is not tested, so the result is an empty
    // string and not nullopt.
    buf << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return buf.str();
}

}  // namespace

FileService::FileService(fs::path root, std::string mount) : root_(std::move(root)), mount_(std::move(mount)) {}

std::string content_type_for(const fs::path& file) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
        {".map", "application/json"},          {".svg", "image/svg+xml"},
        {".png", "image/png"},                 {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
        {".ico", "image/x-icon"},              {".webp", "image/webp"},
        {".woff", "font/woff"},                {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},                  {".otf", "font/otf"},
        {".txt", "text/plain; charset=utf-8"}, {".md", "text/markdown; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},   {".xml", "application/xml"},
        {".pdf", "application/pdf"},           {".wasm", "application/wasm"},
        {".zip", "application/zip"},           {".webmanifest", "application/manifest+json"},
    };
    // Only the last extension counts, in lower case: "LOGO.PNG" is image/png, while "a.tar.gz"
    // looks up ".gz" and falls back to application/octet-stream.
    auto it = types.find(ascii_lower(file.extension().string()));
    return it == types.end() ? "application/octet-stream" : it->second;
}

// Rules out by type and size; what is not ruled out is compressed. A body of 31 bytes stays as it
// is, one of 32 qualifies. SVG is text, hence its exemption from the image rule.
bool compressible(std::string_view content_type, std::size_t body_size) {
    if (body_size < 32) return false;
    if (content_type.starts_with("application/grpc")) return false;
    if (content_type.starts_with("text/event-stream")) return false;
    if (content_type.starts_with("image/") && !content_type.starts_with("image/svg+xml")) return false;
    return true;
}

// Picks br or gzip by the highest q; an empty result means the body goes out uncompressed.
// "gzip;q=0.8, br;q=0.5" gives gzip, "gzip;q=0" gives nothing, and "*" is not matched.
std::string choose_encoding(std::string_view accept_encoding) {
    double best_q = 0.0;
    std::string best;
    std::size_t pos = 0;
    while (pos <= accept_encoding.size()) {
        const std::size_t comma = accept_encoding.find(',', pos);
        std::string_view item = trim_ascii_space(
            accept_encoding.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        std::string_view name = item;
        double q = 1.0;
        if (auto semi = item.find(';'); semi != std::string_view::npos) {
            name = trim_ascii_space(item.substr(0, semi));
            std::string_view param = trim_ascii_space(item.substr(semi + 1));
            if (param.starts_with("q=") || param.starts_with("Q=")) {
                try {
                    q = std::stod(std::string(param.substr(2)));
                } catch (const std::exception&) {
                    // A q that is not a number counts as 0, which rules that encoding out.
                    q = 0.0;
                }
            }
        }
        const std::string lname = ascii_lower(name);
        // On equal q, br wins in either order: for "gzip, br", gzip is taken first at 1.0 and br
        // then replaces it; for "br, gzip", br stays.
        if ((lname == "br" || lname == "gzip") && q > 0.0 && (q > best_q || (q == best_q && lname == "br"))) {
            best_q = q;
            best = lname;
        }
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return best;
}

std::string gzip_compress(std::string_view data) {
    z_stream zs{};
    // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead
    // of its own format.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::string out;
    // The output is sized for the worst case up front because deflate is called just once with
    // Z_FINISH; any result but Z_STREAM_END returns an empty string.
    out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return rc == Z_STREAM_END ? out : std::string{};
}

std::string brotli_compress(std::string_view data) {
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    // The bound is 0 when it would not fit in size_t. If this substitute proves too small, the
    // encoder fails and the result is empty.
    if (size == 0) size = data.size() + 1024;
    std::string out(size, '\0');
    // size goes in as the room available and comes out as the bytes written, which the resize
    // below relies on.
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        return {};
    }
    out.resize(size);
    return out;
}

// HEAD takes the same path as GET and also gets a full body: the HTTP listener computes
// Content-Length from it, then leaves the bytes out.
api::Response FileService::handle(const api::Request& request) const {
    if (request.method != "GET" && request.method != "HEAD") {
        api::Response r = api::Response::empty(405);
        r.set_header("allow", "GET,HEAD");
        return r;
    }
    auto rel = relative_request_path(request.path, mount_);
    if (!rel) return api::Response::empty(404);

    fs::path file = root_ / *rel;
    std::error_code ec;
    if (fs::is_directory(file, ec)) file /= "index.html";
    // Checked after index.html is appended, so an index.html that links out of the root is refused
    // too.
    if (!fs::is_regular_file(file, ec) || !inside(root_, file)) return api::Response::empty(404);

    auto body = read_file(file);
    if (!body) return api::Response::empty(404);

    api::Response r;
    r.status = 200;
    const std::string type = content_type_for(file);
    r.set_header("content-type", type);
    if (compressible(type, body->size())) {
        // Set even when the body then goes out uncompressed, since a cache must not reuse either
        // form for a client with a different Accept-Encoding.
        r.set_header("vary", "accept-encoding");
        const std::string encoding = choose_encoding(request.header("accept-encoding").value_or(""));
        std::string packed;
        if (encoding == "br") packed = brotli_compress(*body);
        if (encoding == "gzip") packed = gzip_compress(*body);
        // packed is empty when no encoding was chosen or compression failed; the original body
        // then goes out without a content-encoding header.
        if (!packed.empty()) {
            r.set_header("content-encoding", encoding);
            *body = std::move(packed);
        }
    }
    r.body = std::move(*body);
    return r;
}

}  // namespace vorandel::web
