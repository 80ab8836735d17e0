/*
 * Builds one shell line of three openssl commands joined with &&, so a failing step stops the rest
 * and the caller gets nullopt. The authority comes first because the last command signs the
 * server's request with its key. The tool's output is discarded.
 */
#include "test_ca.hpp"

#include <cstdlib>
#include <fstream>

namespace vorandel::test_support {

namespace {

// Single-quotes a path for the shell line below (the paths are the test's own).
std::string quoted(const std::filesystem::path& p) {
    std::string out = "'";
    for (char c : p.string()) {
        // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
        // added and quoting reopened: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace

std::optional<TestCertificates> make_test_certificates(const std::filesystem::path& dir,
                                                       const std::string& subject_alt_names) {
    TestCertificates out{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    const auto ca_key = dir / "ca.key";
    const auto request = dir / "server.csr";
    const auto extensions = dir / "server.ext";
    {
        // The block ends the stream's life, which flushes the file before openssl reads it through
        // -extfile.
        std::ofstream ext(extensions);
        ext << "subjectAltName=" << subject_alt_names << "\n";
    }
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string script =
        "openssl req -x509" + ec + " -keyout " + quoted(ca_key) + " -out " + quoted(out.ca_certificate) +
        " -days 2 -subj '/CN=Vorandel test authority' >/dev/null 2>&1"
        " && openssl req" + ec + " -keyout " + quoted(out.server_key) + " -out " + quoted(request) +
        " -subj '/CN=test server' >/dev/null 2>&1"
        " && openssl x509 -req -in " + quoted(request) + " -CA " + quoted(out.ca_certificate) + " -CAkey " +
        quoted(ca_key) + " -CAcreateserial -days 2 -extfile " + quoted(extensions) + " -out " +
        quoted(out.server_certificate) + " >/dev/null 2>&1";
    if (std::system(script.c_str()) != 0) return std::nullopt;
    return out;
}

}  // namespace vorandel::test_support
