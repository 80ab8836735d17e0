/*
 * Sets up the process-wide logger from environment variables and writes to a log file, or to
 * standard output if the file cannot be opened. Initialisation parses the level directives, picks
 * a folder, builds a formatted sink and swaps it into one long-lived logger, so it may be called
 * again. Directive parsing and folder choice take their input as arguments and leave reading the
 * environment to the initialiser.
 */
#include "vorandel/web/logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <system_error>
#include <vector>

#include "vorandel/ledger/text.hpp"
#include "vorandel/web/config.hpp"

namespace vorandel::web {

namespace fs = std::filesystem;

namespace {

// Level names as the log shows them: ERROR, WARN, INFO, DEBUG, TRACE.
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
public:
    // Names are padded to five characters so that the text after them lines up. Critical messages
    // share the ERROR name.
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace: name = "TRACE"; break;
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = " INFO"; break;
            case spdlog::level::warn: name = " WARN"; break;
            case spdlog::level::err: name = "ERROR"; break;
            case spdlog::level::critical: name = "ERROR"; break;
            default: name = "  OFF"; break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog copies a pattern formatter by cloning its custom flags, so each copy owns its own
    // instance.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

// Ignores case and surrounding spaces. Empty or unknown text gives nullopt, which the parser uses
// to reject a directive.
std::optional<spdlog::level::level_enum> level_from_name(std::string_view raw) {
    const std::string name = ascii_lower(trim_ascii_space(raw));
    if (name == "trace") return spdlog::level::trace;
    if (name == "debug") return spdlog::level::debug;
    if (name == "info") return spdlog::level::info;
    if (name == "warn" || name == "warning") return spdlog::level::warn;
    if (name == "error") return spdlog::level::err;
    if (name == "off") return spdlog::level::off;
    return std::nullopt;
}

}  // namespace

// Reads a comma-separated list: "info, vorandel=DEBUG" gives global level "info" and the pair
// "vorandel", "debug". Empty entries are skipped, but one bad entry rejects the whole list, as
// does a list with no entries at all. A later global level replaces an earlier one.
std::optional<LogFilter> parse_log_filter(std::string_view directives) {
    LogFilter filter;
    std::size_t pos = 0;
    bool any = false;
    // After a trailing comma pos equals the size, which substr accepts and turns into an empty
    // entry. The break below then ends the loop.
    while (pos <= directives.size()) {
        const std::size_t comma = directives.find(',', pos);
        std::string_view part = trim_ascii_space(
            directives.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        if (!part.empty()) {
            const std::size_t eq = part.find('=');
            if (eq == std::string_view::npos) {
                if (!level_from_name(part)) return std::nullopt;
                filter.global_level = ascii_lower(part);
            } else {
                const auto target = trim_ascii_space(part.substr(0, eq));
                const auto level = part.substr(eq + 1);
                if (target.empty() || !level_from_name(level)) return std::nullopt;
                filter.per_target.emplace_back(std::string(target), ascii_lower(trim_ascii_space(level)));
            }
            any = true;
        }
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    if (!any) return std::nullopt;
    return filter;
}

// "sqlite:data/app.db" gives "data", created if needed. Without a sqlite: URL the candidate stays
// ".", whose parent is empty, so the result is ".". The appdata folder is reached when the path is
// empty or a bare root, or when its parent cannot be created.
fs::path choose_log_folder(const std::optional<std::string>& database_url, const std::optional<std::string>& appdata) {
    fs::path candidate = ".";
    if (database_url && database_url->starts_with("sqlite:")) candidate = database_url->substr(7);
    // An empty path or a bare root has no parent folder.
    const bool has_parent = !candidate.empty() && candidate != candidate.root_path();
    if (has_parent) {
        const fs::path parent = candidate.parent_path();
        if (parent.empty()) return fs::path(".");  // a bare file name lies in the working directory
        std::error_code ec;
        // An existing folder has to be tested first, because create_directories returns false when
        // it had nothing to create.
        if (fs::is_directory(parent, ec)) return parent;
        if (fs::create_directories(parent, ec) && !ec) return parent;
    }
    if (appdata) return fs::path(*appdata) / "Vorandel";
    std::error_code cwd_ec;
    auto cwd = fs::current_path(cwd_ec);
    return cwd_ec ? fs::path(".") : cwd;
}

// Returns the log file in use, or nullopt when output goes to standard output.
std::optional<fs::path> init_logging() {
    auto filter = parse_log_filter(env_text("SPDLOG_LEVEL").value_or("info"));
    // A malformed filter falls back to the defaults of LogFilter as a whole; no part of it is
    // kept.
    if (!filter) filter = LogFilter{};

    const fs::path folder = choose_log_folder(env_text("DATABASE_URL"), env_text("APPDATA"));
    std::error_code ec;
    // The error code is not examined here: if the folder is unusable, opening the file throws and
    // the catch below switches to standard output.
    fs::create_directories(folder, ec);
    const fs::path file = folder / "vorandel.log";

    spdlog::sink_ptr output;
    std::optional<fs::path> used;
    try {
        // The false argument appends to an existing log instead of truncating it.
        output = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
        used = file;
    } catch (const std::exception&) {
        output = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    }
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The flag must be registered before set_pattern, which compiles the pattern and looks up %*
    // at that moment. The literal Z is correct because the formatter was built for UTC.
    formatter->add_flag<UpperLevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* %n: %v");
    output->set_formatter(std::move(formatter));

    // One logger for the life of the process: threads may be logging through it at any
    // time, so a new start (a restart of the server within the process, as the tests do)
    // switches its output under the sink's own lock instead of replacing the logger.
    static const auto switchable = std::make_shared<spdlog::sinks::dist_sink_mt>();
    static const auto logger = [] {
        auto l = std::make_shared<spdlog::logger>("vorandel", switchable);
        // Trace is the lowest level, so every message that gets logged is flushed at once.
        l->flush_on(spdlog::level::trace);
        spdlog::set_default_logger(l);
        return l;
    }();
    // The new sink already carries its formatter here, so no line goes out through it in another
    // layout.
    switchable->set_sinks({output});

    auto level = level_from_name(filter->global_level).value_or(spdlog::level::info);
    for (const auto& [target, lvl] : filter->per_target) {
        // Directives for our own target refine the level of the one logger.
        if (target == "vorandel" || target.starts_with("vorandel")) level = level_from_name(lvl).value_or(level);
    }
    logger->set_level(level);
    return used;
}

}  // namespace vorandel::web
