#pragma once
// The start-up sequence: configuration, logging, database, seeds, background tasks,
// the shared state and the HTTP listener, in that fixed order.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <functional>

#include "vorandel/api/app_state.hpp"
#include "vorandel/api/router.hpp"

namespace vorandel::web {

inline constexpr const char* kVersion = "0.95.47";

// A failure that stops the process: written as "<message>: <detail>" to standard error.
struct StartupFailure {
    std::string message;
    std::string detail;
    [[nodiscard]] std::string text() const { return detail.empty() ? message : message + ": " + detail; }
};

// Where the database lives, derived from DATABASE_URL.
struct DatabaseLocation {
    std::string url;                       // as given, or the default
    std::filesystem::path file;            // the URL without "sqlite:"
    std::filesystem::path folder;          // the file's parent, or "."
    std::filesystem::path pending_restore; // folder / "pending_restore.db"
};
DatabaseLocation locate_database();

// A staged restore that was checked and refused: set aside under `kept_as` (empty when
// even that failed and it still lies in its place) for the reason given.
struct RejectedRestore {
    std::filesystem::path kept_as;
    std::string reason;
};

// Moves a staged restore into place (see the start-up sequence). The staged file is
// checked first (SQLite's integrity check, the schema's tables present): one that fails
// is renamed rejected_restore_<stamp>.db, logged as an ERROR and answered, and the live
// database stays. Otherwise the live database is set aside as pre_restore_<stamp>.db,
// together with its -wal/-shm files, and the staged file is only activated when that
// succeeded.
std::optional<RejectedRestore> activate_pending_restore(const DatabaseLocation& location);

class RunningServer {
public:
    virtual ~RunningServer() = default;
    [[nodiscard]] virtual std::uint16_t port() const = 0;
    [[nodiscard]] virtual const api::AppState& state() const = 0;
    // Serves until stop(); false when the serving loop failed.
    virtual bool serve() = 0;
    virtual void stop() = 0;
};

struct StartOptions {
    // Mounts additional routes behind the API's layers (used by the test harness).
    std::function<void(api::Router&)> extra_routes;
};

// Runs every start-up step up to and including binding the listener.
std::expected<std::unique_ptr<RunningServer>, StartupFailure> start_server(const StartOptions& options = {});

// The whole process: start, then serve. Returns the exit status.
int run_main();

}  // namespace vorandel::web
