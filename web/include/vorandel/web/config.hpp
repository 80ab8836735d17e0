#pragma once
// Process configuration: config.env, the listening address and folder choices.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorandel::web {

// Folder of the running executable, when it can be determined.
std::optional<std::filesystem::path> executable_dir();

// Applies "config.env" into the environment: the file beside the executable if it
// exists, else the one in the working directory. Returns the file applied, if any.
std::optional<std::filesystem::path> apply_config_env(const std::optional<std::filesystem::path>& exe_dir,
                                                      const std::optional<std::filesystem::path>& cwd);

// Applies the lines of a config.env text (key=value) to the environment.
void apply_config_text(std::string_view text);

// A value of an environment variable, when set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// PORT: optional "+", digits, 0..65535; anything else (or unset) gives 8080.
std::uint16_t parse_port(const std::optional<std::string>& raw);

struct BindAddress {
    std::string ip;  // the literal as given ("127.0.0.1", "::1")
    bool is_v6 = false;
    bool loopback = false;
};

// VORANDEL_BIND must be an IPv4 dotted or IPv6 literal (no brackets, no blanks).
std::expected<BindAddress, std::string> parse_bind_address(std::string_view raw);

// "127.0.0.1:8080" or "[::1]:8080".
std::string socket_address_text(const BindAddress& address, std::uint16_t port);


}  // namespace vorandel::web
