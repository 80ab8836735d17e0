#pragma once
// Logging set-up: one global logger writing to vorandel.log next to the database,
// or to the console when that file cannot be opened.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorandel::web {

// The folder that holds vorandel.log for a DATABASE_URL value (nullopt = unset).
std::filesystem::path choose_log_folder(const std::optional<std::string>& database_url,
                                        const std::optional<std::string>& appdata);

// Parses filter directives ("info", "debug", "vorandel=debug,warn"). Returns the
// global level name, or nullopt when the directives do not parse.
struct LogFilter {
    std::string global_level = "info";
    std::vector<std::pair<std::string, std::string>> per_target;
};
std::optional<LogFilter> parse_log_filter(std::string_view directives);

// Installs the global logger. Returns the log file path, or nullopt when logging
// goes to the console.
std::optional<std::filesystem::path> init_logging();

}  // namespace vorandel::web
