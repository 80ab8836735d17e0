#pragma once
// The catalogue of chart-of-accounts templates: the built-in set, then every "*.json"
// file directly in a local folder, merged by template id (a later document replaces
// an earlier one with the same id) and sorted by id in byte order. Nothing is cached:
// every call reads all sources again, so a file dropped into the folder counts at the
// next request. Documents that cannot be read are logged as warnings and left out.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "vorandel/api/chart/coa_template.hpp"

namespace vorandel::api::chart {

std::vector<Template> load_coa_templates(const std::optional<std::filesystem::path>& folder);

// Where a catalogue entry comes from: compiled into the program, or a document in the
// local folder (also one that replaces a built-in template by its id).
enum class TemplateOrigin { BuiltIn, LocalFolder };

struct CatalogueEntry {
    Template tpl;
    TemplateOrigin origin = TemplateOrigin::BuiltIn;
};

// The template whose id equals `id` byte for byte.
std::optional<Template> find_coa_template(const std::optional<std::filesystem::path>& folder, std::string_view id);
// The same with where the template found comes from.
std::optional<CatalogueEntry> find_coa_template_entry(const std::optional<std::filesystem::path>& folder,
                                                      std::string_view id);

// The local template folder: "templates" beside the database file named by
// DATABASE_URL (read afresh at each call; default "sqlite:./data/vorandel.db").
std::optional<std::filesystem::path> coa_templates_dir();
// The same for a given database URL; none when its path is empty or a root.
std::optional<std::filesystem::path> coa_templates_dir_for(std::string_view database_url);

}  // namespace vorandel::api::chart
