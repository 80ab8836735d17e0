#pragma once
// Test support: a throw-away certificate authority and a server certificate signed by it,
// made with the openssl command-line tool in a folder of the caller's.

#include <filesystem>
#include <optional>
#include <string>

namespace vorandel::test_support {

struct TestCertificates {
    std::filesystem::path ca_certificate;      // PEM, the authority to trust
    std::filesystem::path server_certificate;  // PEM, signed by the authority
    std::filesystem::path server_key;          // PEM, unencrypted
};

// Writes the files into `dir`. The server certificate names `subject_alt_names` (for
// example "DNS:localhost,IP:127.0.0.1"). nullopt when the openssl tool fails.
std::optional<TestCertificates> make_test_certificates(const std::filesystem::path& dir,
                                                       const std::string& subject_alt_names);

}  // namespace vorandel::test_support
