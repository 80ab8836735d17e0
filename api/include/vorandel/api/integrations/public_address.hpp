#pragma once
// Which outside addresses a request built from a user's setting (a shop address) may
// go to: none on this host, in a private network, link-local or otherwise reserved.

#include <string>

struct sockaddr;

namespace vorandel::api::integrations {

// An IPv4 or IPv6 socket address that is routable on the public internet.
bool is_public_socket_address(const sockaddr* address);

// A host name or address literal (IPv6 without brackets) whose every address is public.
// "localhost" and names under ".localhost" are not. A name is resolved; one that does
// not resolve is let through (the request itself then fails).
bool is_public_host(const std::string& host);

}  // namespace vorandel::api::integrations
