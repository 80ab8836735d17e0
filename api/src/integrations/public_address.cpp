#include "vorandel/api/integrations/public_address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace vorandel::api::integrations {
namespace {

bool is_public_ipv4(std::uint32_t a) {  // host byte order
    struct Block {
        std::uint32_t net;
        int bits;
    };
    static constexpr std::array<Block, 11> kReserved = {{
        {0x00000000U, 8},   // "this" network
        {0x0A000000U, 8},   // private
        {0x64400000U, 10},  // shared address space (carrier NAT)
        {0x7F000000U, 8},   // loopback
        {0xA9FE0000U, 16},  // link-local (cloud metadata lives here)
        {0xAC100000U, 12},  // private
        {0xC0000000U, 24},  // protocol assignments
        {0xC0A80000U, 16},  // private
        {0xC6120000U, 15},  // benchmarking
        {0xE0000000U, 4},   // multicast
        {0xF0000000U, 4},   // reserved and broadcast
    }};
    for (const auto& b : kReserved) {
        const std::uint32_t mask = b.bits == 0 ? 0U : ~std::uint32_t{0} << (32 - b.bits);
        if ((a & mask) == b.net) return false;
    }
    return true;
}

std::uint32_t ipv4_at(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

bool is_public_ipv6(const unsigned char* b) {
    static constexpr unsigned char kZero[16] = {};
    // :: and ::1, and the IPv4-compatible block ::/96.
    if (std::memcmp(b, kZero, 12) == 0) return std::memcmp(b, kZero, 15) != 0 && is_public_ipv4(ipv4_at(b + 12));
    // IPv4-mapped ::ffff:a.b.c.d.
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b, kMapped, 12) == 0) return is_public_ipv4(ipv4_at(b + 12));
    // NAT64 64:ff9b::/96 carries an IPv4 address as well.
    static constexpr unsigned char kNat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::memcmp(b, kNat64, 12) == 0) return is_public_ipv4(ipv4_at(b + 12));
    // 6to4 2002::/16 embeds one in its next 32 bits.
    if (b[0] == 0x20 && b[1] == 0x02) return is_public_ipv4(ipv4_at(b + 2));
    if ((b[0] & 0xFE) == 0xFC) return false;                    // unique local fc00::/7
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;    // link-local fe80::/10
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;    // site-local fec0::/10
    if (b[0] == 0xFF) return false;                             // multicast
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;  // documentation
    return true;
}

bool is_localhost_name(std::string host) {
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!host.empty() && host.back() == '.') host.pop_back();
    return host == "localhost" || host.ends_with(".localhost");
}

}  // namespace

bool is_public_socket_address(const sockaddr* address) {
    if (address == nullptr) return false;
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return is_public_ipv4(ntohl(in->sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        return is_public_ipv6(in6->sin6_addr.s6_addr);
    }
    return false;
}

bool is_public_host(const std::string& host) {
    if (host.empty() || is_localhost_name(host)) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        // Unknown here: the request fails on its own, and its connection is checked too.
        return true;
    }
    bool all_public = true;
    for (const addrinfo* a = found; a != nullptr && all_public; a = a->ai_next) {
        all_public = is_public_socket_address(a->ai_addr);
    }
    freeaddrinfo(found);
    return all_public;
}

}  // namespace vorandel::api::integrations
