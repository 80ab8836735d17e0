/*
 * Loads settings from a config.env file into the process environment and turns raw text into a
 * port and a bind address. apply_config_env picks and reads the file, apply_config_text sets its
 * variables, and env_text reads variables back, so the file has to be applied before anything
 * reads them. Since setenv changes the environment of the whole process, apply it while no other
 * thread is reading that environment.
 */
#include "vorandel/web/config.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "vorandel/ledger/text.hpp"

namespace vorandel::web {

namespace fs = std::filesystem;

std::optional<fs::path> executable_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

std::optional<std::string> env_text(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return std::nullopt;
    std::string v(raw);
    // Text that is not valid UTF-8 counts as unset, while a variable set to nothing comes back as
    // an empty string.
    if (!is_valid_utf8(v)) return std::nullopt;
    return v;
}

// File values replace variables already set, and the last of several equal keys wins.
void apply_config_text(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        line = trim_unicode_space(line);
        if (line.empty() || line.front() == '#') continue;
        // Only the first '=' splits, so "A=b=c" sets A to "b=c".
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string key(trim_unicode_space(line.substr(0, eq)));
        const std::string value(trim_unicode_space(line.substr(eq + 1)));
        // A key the environment cannot hold is passed over.
        if (key.empty() || key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) continue;
        ::setenv(key.c_str(), value.c_str(), 1);
    }
}

std::optional<fs::path> apply_config_env(const std::optional<fs::path>& exe_dir, const std::optional<fs::path>& cwd) {
    std::optional<fs::path> chosen;
    std::error_code ec;
    // The file beside the executable wins. Once chosen, it is final: if it cannot be opened or is
    // not UTF-8, the working directory is not tried.
    if (exe_dir && fs::exists(*exe_dir / "config.env", ec)) {
        chosen = *exe_dir / "config.env";
    } else if (cwd && fs::exists(*cwd / "config.env", ec)) {
        chosen = *cwd / "config.env";
    }
    if (!chosen) return std::nullopt;
    std::ifstream in(*chosen, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    if (!is_valid_utf8(text)) return std::nullopt;
    apply_config_text(text);
    return chosen;
}

std::uint16_t parse_port(const std::optional<std::string>& raw) {
    constexpr std::uint16_t kDefault = 8080;
    if (!raw) return kDefault;
    std::string_view s = *raw;
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return kDefault;
    std::uint32_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return kDefault;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps value at 65535 or less before the next multiplication, so
        // 32 bits cannot overflow. "65535" passes, "65536" gives 8080, and "0" is kept as port 0.
        if (value > 65535) return kDefault;
    }
    return static_cast<std::uint16_t>(value);
}

std::expected<BindAddress, std::string> parse_bind_address(std::string_view raw) {
    const std::string text(raw);
    in_addr v4{};
    if (!text.empty() && ::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        // The address is in network byte order, so its first byte in memory is the first octet:
        // all of 127.x.x.x counts as loopback.
        const auto first_octet = static_cast<unsigned char>(reinterpret_cast<const unsigned char*>(&v4)[0]);
        return BindAddress{text, false, first_octet == 127};
    }
    in6_addr v6{};
    if (!text.empty() && ::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        return BindAddress{text, true, IN6_IS_ADDR_LOOPBACK(&v6) != 0};
    }
    return std::unexpected(std::string("invalid IP address syntax"));
}

std::string socket_address_text(const BindAddress& address, std::uint16_t port) {
    if (address.is_v6) {
        // Written in canonical form, as the address family prints it.
        in6_addr v6{};
        char buf[INET6_ADDRSTRLEN] = {};
        if (::inet_pton(AF_INET6, address.ip.c_str(), &v6) == 1 && ::inet_ntop(AF_INET6, &v6, buf, sizeof buf)) {
            // Brackets keep the port apart from the address's own colons: "0:0:0:0:0:0:0:1" with
            // 8080 gives "[::1]:8080".
            return "[" + std::string(buf) + "]:" + std::to_string(port);
        }
        return "[" + address.ip + "]:" + std::to_string(port);
    }
    return address.ip + ":" + std::to_string(port);
}

}  // namespace vorandel::web
