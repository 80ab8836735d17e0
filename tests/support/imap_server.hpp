#pragma once
// A real IMAP server for tests: dovecot on 127.0.0.1 with implicit TLS on a free port,
// a server certificate for "localhost" signed by a test CA made with the openssl
// command line, one passwd-file user and a Maildir in a temporary folder. Mail is
// delivered by writing Maildir files; the \Seen flag is read back from the file names.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// An IMAP server of the test's own, for what a real server does only when in trouble: a
// message whose every FETCH is refused, and a UID SEARCH that is never finished while
// "* OK" lines keep coming. Implicit TLS on 127.0.0.1 with a certificate for localhost
// signed by a test CA of its own. Each user has one folder, INBOX (UIDVALIDITY 1), kept
// in memory; each connection is served on a thread of its own. It speaks LOGIN, SELECT,
// UID SEARCH UNSEEN, UID FETCH (UID, RFC822.SIZE, BODY.PEEK[], BODY.PEEK[HEADER]),
// UID STORE +FLAGS (\Seen), NOOP and LOGOUT, in the shapes dovecot answers with.
class ScriptedImapServer {
public:
    ScriptedImapServer();
    ~ScriptedImapServer();
    ScriptedImapServer(const ScriptedImapServer&) = delete;
    ScriptedImapServer& operator=(const ScriptedImapServer&) = delete;

    [[nodiscard]] bool available() const { return reason_.empty(); }
    [[nodiscard]] const std::string& reason() const { return reason_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // The test CA's certificate (point SSL_CERT_FILE at it so clients trust the server).
    [[nodiscard]] const std::filesystem::path& ca_file() const { return ca_file_; }

    void add_user(const std::string& user, const std::string& password);
    // Puts an unseen message into the user's INBOX; answers its UID (1, 2, ...).
    std::uint32_t deliver(const std::string& user, const std::string& raw);
    [[nodiscard]] bool seen(const std::string& user, std::uint32_t uid) const;
    [[nodiscard]] std::size_t seen_count(const std::string& user) const;
    // Every UID FETCH naming this message answers the other messages and is then refused
    // with a tagged NO, as a server that cannot read the message's file does.
    void fail_fetch(const std::string& user, std::uint32_t uid);
    // From now on a UID SEARCH of the user's mailbox sends "* OK Searching" every `every`
    // and is never finished, until release().
    void trickle_search(const std::string& user, std::chrono::milliseconds every);
    // Lets every trickling search finish (with its answer) and ends the trickling.
    void release();
    // The UID SEARCH commands being trickled right now.
    [[nodiscard]] std::size_t trickling() const;
    // The logins of the user so far, and the most connections logged in as the user at
    // one time (a connection counts until the server has hung up on it or seen it go).
    [[nodiscard]] std::size_t logins(const std::string& user) const;
    [[nodiscard]] std::size_t most_sessions_at_once(const std::string& user) const;

private:
    struct Mailbox {
        std::string password;
        std::vector<std::pair<std::uint32_t, std::string>> messages;  // UID, raw
        std::set<std::uint32_t> seen;
        std::set<std::uint32_t> failing;
        std::chrono::milliseconds trickle{0};
        std::size_t logins = 0;
        std::size_t open_sessions = 0;
        std::size_t most_at_once = 0;
    };
    void run();
    void serve(int fd);

    TempDir dir_;
    std::string reason_;
    std::filesystem::path ca_file_;
    std::uint16_t port_ = 0;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    void* tls_context_ = nullptr;  // SSL_CTX
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Mailbox> mailboxes_;
    std::size_t trickling_ = 0;
    bool released_ = false;
    bool stopping_ = false;
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

}  // namespace vorandel::test_support
