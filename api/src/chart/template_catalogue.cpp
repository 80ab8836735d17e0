/*
 * Builds the catalogue of chart templates from the built-in files and then from the JSON files of
 * an optional local folder, keyed by template id. The folder is merged last, so a local template
 * replaces a built-in one with the same id. A file that cannot be read or parsed is logged and
 * skipped, and the others still load. Nothing is cached: each lookup loads the catalogue anew, so
 * a changed folder shows up on the next call. The folder itself is derived from the database
 * location.
 */
#include "vorandel/ledger/text.hpp"
#include "vorandel/api/chart/template_catalogue.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <map>
#include <string>
#include <system_error>

#include <spdlog/spdlog.h>

#include "vorandel/api/chart/builtin_templates.hpp"

namespace vorandel::api::chart {
namespace {

namespace fs = std::filesystem;

// Leads to the folder `./data/templates`, relative to the working folder.
constexpr std::string_view kDefaultDatabaseUrl = "sqlite:./data/vorandel.db";

// The part after the last "."; a name whose only "." is its first character has none.
std::string_view extension_of(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return file_name.substr(dot + 1);
}


// The whole file as UTF-8 text, or the system's reason why it cannot be read.
std::expected<std::string, std::string> read_utf8_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()).message());
    std::string text;
    char buffer[16384];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data came; trying again loses nothing.
            if (errno == EINTR) continue;
            // Saved first because `close` may overwrite `errno`.
            const int err = errno;
            ::close(fd);
            return std::unexpected(std::error_code(err, std::system_category()).message());
        }
        // Only zero means end of file; a read shorter than the buffer just goes round again.
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Checked on the whole text, since a multi-byte character may be split between two reads.
    if (!is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return text;
}

// A path as text for log lines; bytes that are not UTF-8 become replacement characters.
std::string path_text(const fs::path& p) {
    const std::string raw = p.string();
    if (is_valid_utf8(raw)) return raw;
    std::string out;
    // Replaces byte by byte, so a valid two-byte character in an otherwise invalid name becomes
    // two replacement characters.
    for (const char c : raw) {
        if (static_cast<unsigned char>(c) < 0x80) {
            out.push_back(c);
        } else {
            out += "\xEF\xBF\xBD";
        }
    }
    return out;
}

// Catalogue entries by id; std::map orders its keys by their bytes, which is the
// catalogue's order.
using CatalogueById = std::map<std::string, CatalogueEntry>;

// A folder that does not exist or cannot be listed adds nothing and logs nothing.
void merge_local_folder(const fs::path& folder, CatalogueById& by_id) {
    std::error_code ec;
    (void)fs::status(folder, ec);
    if (ec) return;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    // `increment(ec)` reports a listing error through `ec` where `++` would throw; entries merged
    // before the error stay.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path file = folder / it->path().filename();
        // The comparison is exact: "a.JSON" is passed over, and so is ".json", which has no
        // extension by the rule above.
        if (extension_of(file.filename().string()) != "json") continue;
        auto text = read_utf8_file(file);
        if (!text) {
            spdlog::warn("local template {} read error: {}", path_text(file), text.error());
            continue;
        }
        auto parsed = parse_template(*text);
        if (!parsed) {
            spdlog::warn("local template {} parse error: {}", path_text(file), parsed.error().to_string());
            continue;
        }
        // Copied before the template is moved; reading the id inside the call below could find it
        // already moved from.
        std::string id = parsed->id;
        // If two files in the folder share an id, the one listed later stays, and directory order
        // is unspecified.
        by_id.insert_or_assign(std::move(id), CatalogueEntry{std::move(*parsed), TemplateOrigin::LocalFolder});
    }
}

CatalogueById load_catalogue(const std::optional<fs::path>& folder) {
    CatalogueById by_id;
    for (const auto& file : builtin_template_files()) {
        if (extension_of(file.name) != "json") continue;
        // Cuts the 5 characters of ".json", so "schema.json" is left out. The extension test above
        // guarantees a longer name, so the subtraction cannot wrap.
        if (file.name.substr(0, file.name.size() - 5) == "schema") continue;
        auto parsed = parse_template(file.contents);
        if (!parsed) {
            spdlog::warn("built-in template {} parse error: {}", file.name, parsed.error().to_string());
            continue;
        }
        std::string id = parsed->id;
        by_id.insert_or_assign(std::move(id), CatalogueEntry{std::move(*parsed), TemplateOrigin::BuiltIn});
    }
    if (folder) merge_local_folder(*folder, by_id);
    return by_id;
}

}  // namespace

// The result is in byte order of the ids, with capitals before lower case.
std::vector<Template> load_coa_templates(const std::optional<fs::path>& folder) {
    auto by_id = load_catalogue(folder);
    std::vector<Template> out;
    out.reserve(by_id.size());
    for (auto& [id, entry] : by_id) out.push_back(std::move(entry.tpl));
    return out;
}

std::optional<CatalogueEntry> find_coa_template_entry(const std::optional<fs::path>& folder, std::string_view id) {
    auto by_id = load_catalogue(folder);
    const auto found = by_id.find(std::string(id));
    if (found == by_id.end()) return std::nullopt;
    return std::move(found->second);
}

std::optional<Template> find_coa_template(const std::optional<fs::path>& folder, std::string_view id) {
    auto entry = find_coa_template_entry(folder, id);
    if (!entry) return std::nullopt;
    return std::move(entry->tpl);
}

// "sqlite:/srv/app/x.db" gives "/srv/app/templates", "sqlite:x.db" gives "templates", and
// "sqlite:/" gives none.
std::optional<fs::path> coa_templates_dir_for(std::string_view database_url) {
    const std::string_view path_text = database_url.starts_with("sqlite:") ? database_url.substr(7) : database_url;
    if (path_text.empty()) return std::nullopt;
    const fs::path db_file(path_text);
    // A root has no parent folder; a bare file name has the working folder as its parent.
    if (!db_file.has_relative_path()) return std::nullopt;
    return db_file.parent_path() / "templates";
}

std::optional<fs::path> coa_templates_dir() {
    // An unset variable falls back to the default, but one set to an empty string yields no
    // folder.
    const char* url = std::getenv("DATABASE_URL");
    return coa_templates_dir_for(url ? std::string_view(url) : kDefaultDatabaseUrl);
}

}  // namespace vorandel::api::chart
