#pragma once
// A real IMAP server for tests: dovecot on 127.0.0.1 with implicit TLS on a free port,
// a server certificate for "localhost" signed by a test CA made with the openssl
// command line, one passwd-file user and a Maildir in a temporary folder. Mail is
// delivered by writing Maildir files; the \Seen flag is read back from the file names.

#include <cstdint>
#include <filesystem>
#include <string>

#include "test_server.hpp"

namespace vorandel::test_support {

class ImapTestServer {
public:
    // Starts dovecot; check available() (and skip with reason()) before use.
    ImapTestServer(std::string user = "lev", std::string password = "pw123");
    ~ImapTestServer();
    ImapTestServer(const ImapTestServer&) = delete;
    ImapTestServer& operator=(const ImapTestServer&) = delete;

    [[nodiscard]] bool available() const { return pid_ > 0 && reason_.empty(); }
    [[nodiscard]] const std::string& reason() const { return reason_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // The test CA's certificate (point SSL_CERT_FILE at it so clients trust the server).
    [[nodiscard]] const std::filesystem::path& ca_file() const { return ca_file_; }
    [[nodiscard]] const std::string& user() const { return user_; }
    [[nodiscard]] const std::string& password() const { return password_; }

    // Puts a raw message into the user's INBOX (or the folder named) as an unseen mail
    // under the file name `name`.
    void deliver(const std::string& name, const std::string& raw, const std::string& folder = "");
    // Whether the mail delivered as `name` carries the \Seen flag now.
    [[nodiscard]] bool seen(const std::string& name, const std::string& folder = "") const;
    // Creates or deletes a folder (with its mail) through the server's own administration
    // tool, as IMAP CREATE and DELETE do: a folder made again gets a new UIDVALIDITY.
    // Answers whether the tool succeeded.
    bool create_folder(const std::string& folder);
    bool delete_folder(const std::string& folder);

private:
    TempDir dir_;
    std::string user_;
    std::string password_;
    std::uint16_t port_ = 0;
    int pid_ = -1;
    std::string reason_;
    std::filesystem::path ca_file_;
    unsigned mail_uid_ = 0;
    unsigned mail_gid_ = 0;
};

}  // namespace vorandel::test_support
