#include "imap_server.hpp"

#include "line_connection.hpp"

#include "test_ca.hpp"
#include "test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; posix_spawnp below passes the test's own
// environment on to the child.
extern char** environ;

namespace vorandel::test_support {
namespace {

namespace fs = std::filesystem;

// Runs a program with arguments (no shell), output to `log`; answers its exit status.
int run_program(const std::vector<std::string>& args, const fs::path& log, pid_t* keep_pid = nullptr) {
    // argv needs writable char pointers, so they point into a copy of the arguments, which must
    // not change until the spawn is done.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Output and errors go through two separate descriptors on the same file; O_APPEND keeps them
    // from overwriting each other and lets repeated runs add to one log.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns an error number and does not set errno; -1 tells the caller that
    // nothing was started.
    if (rc != 0) return -1;
    // With keep_pid the call does not wait: 0 then means only that the child was started, and the
    // caller has to reap it.
    if (keep_pid) {
        *keep_pid = pid;
        return 0;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and counts as -1, so it cannot pass for
    // success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether process `pid` itself holds a TCP socket listening on `port`, as the kernel's
// tables show: a connection to the port would be answered by whichever process holds it.
bool process_listens_on(pid_t pid, std::uint16_t port) {
    // Works in two steps: collect the socket inodes behind the process's open descriptors, then
    // look for a listening row in the kernel's table that has one of those inodes and the port. If
    // the descriptors cannot be read the set stays empty and the answer is false.
    std::set<std::string> sockets;  // inode numbers of the process's sockets
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code link_ec;
        const std::string target = fs::read_symlink(it->path(), link_ec).string();
        if (!link_ec && target.starts_with("socket:[") && target.ends_with("]")) {
            // The prefix has 8 characters and the closing bracket is one more: "socket:[12345]" is
            // 14 long, so 14 - 9 = 5 characters from position 8 give "12345".
            sockets.insert(target.substr(8, target.size() - 9));
        }
    }
    std::ifstream table("/proc/net/tcp");
    std::string row;
    std::getline(table, row);  // the heading
    while (std::getline(table, row)) {
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode; a
        // local address reads "0100007F:1F90" (127.0.0.1:8080), state 0A is LISTEN.
        std::istringstream fields(row);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const auto colon = local.find(':');
        // Requiring the inode to be one of the process's own rules out a stranger that listens on
        // the same port number.
        if (state != "0A" || colon == std::string::npos || !sockets.contains(inode)) continue;
        unsigned long listening = 0;
        const auto hex = local.substr(colon + 1);
        const auto parsed = std::from_chars(hex.data(), hex.data() + hex.size(), listening, 16);
        if (parsed.ec == std::errc{} && listening == port) return true;
    }
    return false;
}

void write_file(const fs::path& p, const std::string& text) {
    // Replaces the file's former content; binary mode keeps the line ends of a mail exactly as
    // given.
    std::ofstream out(p, std::ios::binary);
    out << text;
}

std::string user_name(uid_t uid) {
    const passwd* pw = ::getpwuid(uid);
    return pw ? pw->pw_name : "root";
}

std::string group_name(gid_t gid) {
    const group* gr = ::getgrgid(gid);
    return gr ? gr->gr_name : "root";
}

void chown_tree(const fs::path& root, unsigned uid, unsigned gid) {
    (void)::chown(root.c_str(), uid, gid);
    // The iterator does not yield the root itself, which is why that is changed separately above.
    // With an error code a directory that cannot be opened gives an empty walk instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
        (void)::chown(entry.path().c_str(), uid, gid);
    }
}

}  // namespace

// Prepares identities, certificates, mail directories and the password file, then starts dovecot
// and waits until it listens. Each failure along the way leaves its text in reason_ and returns,
// so the object exists even when no server runs.
ImapTestServer::ImapTestServer(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
    // Opened to others with mode 0755 because, when the test runs as root, dovecot's processes run
    // as other users and have to reach the files below it.
    const fs::path dir = dir_.path();
    ::chmod(dir.c_str(), 0755);

    // Dovecot refuses to run its login processes as root: as root the mail belongs to the
    // packaged "dovecot" user and logins run as "dovenull"; otherwise all is the caller's.
    std::string internal_user = user_name(::geteuid());
    std::string internal_group = group_name(::getegid());
    std::string login_user = internal_user;
    mail_uid_ = ::geteuid();
    mail_gid_ = ::getegid();
    if (::geteuid() == 0) {
        const passwd* dv = ::getpwnam("dovecot");
        const passwd* dn = ::getpwnam("dovenull");
        if (!dv || !dn) {
            reason_ = "the dovecot system users are missing";
            return;
        }
        internal_user = "dovecot";
        internal_group = group_name(dv->pw_gid);
        login_user = "dovenull";
        mail_uid_ = dv->pw_uid;
        mail_gid_ = dv->pw_gid;
    }

    // A test CA and a server certificate for localhost and 127.0.0.1.
    const std::string d = dir.string();
    const auto certs = make_test_certificates(dir, "DNS:localhost,IP:127.0.0.1");
    if (!certs) {
        reason_ = "openssl could not make the test certificates";
        return;
    }
    ca_file_ = certs->ca_certificate;

    fs::create_directories(dir / "run");
    // A Maildir consists of new, cur and tmp. Creating them here lets deliver() put mail into the
    // inbox before any client has logged in.
    fs::create_directories(dir / "mail" / user_ / "Maildir" / "new");
    fs::create_directories(dir / "mail" / user_ / "Maildir" / "cur");
    fs::create_directories(dir / "mail" / user_ / "Maildir" / "tmp");
    // Has to follow the creation of the directories, since the mail process works under these ids
    // and must be able to move and rename messages.
    chown_tree(dir / "mail", mail_uid_, mail_gid_);
    ::chmod((dir / "run").c_str(), 0755);
    // The fields after the password stay empty because the static userdb in the configuration
    // supplies uid, gid and home. ":" separates the fields, so neither name nor password may
    // contain one.
    write_file(dir / "passwd", user_ + ":{PLAIN}" + password_ + "::::::\n");

    // dovecot binds the port its configuration names, one that was free a moment ago and
    // that another process may take first. It counts as started once its own process holds
    // the port; when it ended because the port was taken, it starts again on another.
    for (int attempt = 1;; ++attempt) {
        port_ = free_port();
        // Port 0 switches the plain imap listener off, leaving imaps as the only way in. The empty
        // chroot settings spare those services a step that needs root's rights, and the
        // first_valid limits are lowered to 0 because a packaged system user's ids lie below
        // dovecot's usual minimum.
        write_file(dir / "dovecot.conf",
                   "base_dir = " + d + "/run\n"
                   "state_dir = " + d + "/run\n"
                   "protocols = imap\n"
                   "listen = 127.0.0.1\n"
                   "log_path = " + d + "/dovecot.log\n"
                   "ssl = required\n"
                   "ssl_cert = <" + certs->server_certificate.string() + "\n"
                   "ssl_key = <" + certs->server_key.string() + "\n"
                   "disable_plaintext_auth = no\n"
                   "auth_mechanisms = plain login\n"
                   "default_internal_user = " + internal_user + "\n"
                   "default_internal_group = " + internal_group + "\n"
                   "default_login_user = " + login_user + "\n"
                   "first_valid_uid = 0\n"
                   "first_valid_gid = 0\n"
                   "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n"
                   "  inet_listener imaps {\n    port = " + std::to_string(port_) + "\n    ssl = yes\n  }\n  chroot =\n}\n"
                   "service anvil {\n  chroot =\n}\n"
                   "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + d + "/passwd\n}\n"
                   "userdb {\n  driver = static\n  args = uid=" + std::to_string(mail_uid_) + " gid=" +
                       std::to_string(mail_gid_) + " home=" + d + "/mail/%u\n}\n"
                   "mail_location = maildir:" + d + "/mail/%u/Maildir\n");
        // The logs of the previous attempt are removed because their text is searched below: an
        // old "Address already in use" would make a different failure look like a taken port.
        std::error_code ec;
        fs::remove(dir / "dovecot.out", ec);
        fs::remove(dir / "dovecot.log", ec);

        pid_t pid = -1;
        // -F keeps dovecot in the foreground, so the pid received is the server itself and not a
        // launcher that soon exits; the listening check and the destructor both depend on that.
        if (run_program({"dovecot", "-F", "-c", d + "/dovecot.conf"}, dir / "dovecot.out", &pid) != 0 || pid <= 0) {
            reason_ = "dovecot could not be started (is dovecot-core installed?)";
            return;
        }
        pid_ = pid;
        // Each attempt gets its own 15 seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!process_listens_on(pid_, port_)) {
            int status = 0;
            // WNOHANG polls without blocking; getting the pid back means the child has ended and
            // has now been reaped.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // A reaped pid may be given to another process, so it is forgotten here to keep
                // the destructor from signalling it. The check after the loop also reads it.
                pid_ = -1;
                const std::string said = read_text_file(dir / "dovecot.out") + read_text_file(dir / "dovecot.log");
                // Leaves only the waiting loop, so that the outer one tries another port. Attempts
                // 1 to 4 can do so; a fifth that fails the same way is reported as the reason.
                if (said.find("Address already in use") != std::string::npos && attempt < 5) break;
                reason_ = "dovecot ended at start: " + said;
                return;
            }
            // pid_ stays set here, so the destructor still ends the process that did not listen in
            // time.
            if (std::chrono::steady_clock::now() > deadline) {
                reason_ = "dovecot did not listen in time: " + read_text_file(dir / "dovecot.log");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Positive when the wait ended because the port is held, -1 after the break above, which
        // goes on to the next attempt.
        if (pid_ > 0) return;
    }
}

ImapTestServer::~ImapTestServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        // Gives dovecot 200 polls of 25 ms, about 5 seconds, to end on SIGTERM before it is
        // killed. The child is reaped on both ways out, so no zombie stays behind.
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
}

namespace {

// The Maildir++ folder of a mailbox folder: the root for INBOX, ".<name>" otherwise.
fs::path folder_dir(const fs::path& maildir, const std::string& folder) {
    // Only the exact spelling "INBOX" means the root: "Archive" becomes ".Archive", and "inbox"
    // would become ".inbox".
    return folder.empty() || folder == "INBOX" ? maildir : maildir / ("." + folder);
}

}  // namespace

bool ImapTestServer::create_folder(const std::string& folder) {
    const fs::path d = dir_.path();
    // Uses the configuration of the running server, so the command acts on the same mail
    // directory, and waits for it to finish. True means doveadm exited with 0.
    return run_program({"doveadm", "-c", (d / "dovecot.conf").string(), "mailbox", "create", "-u", user_, folder},
                       d / "doveadm.out") == 0;
}

bool ImapTestServer::delete_folder(const std::string& folder) {
    const fs::path d = dir_.path();
    return run_program({"doveadm", "-c", (d / "dovecot.conf").string(), "mailbox", "delete", "-u", user_, folder},
                       d / "doveadm.out") == 0;
}

void ImapTestServer::deliver(const std::string& name, const std::string& raw, const std::string& folder) {
    // A folder other than the inbox has to exist already, as nothing here creates its directories;
    // the rename below would throw.
    const fs::path maildir = folder_dir(dir_.path() / "mail" / user_ / "Maildir", folder);
    const fs::path tmp = maildir / "tmp" / name;
    write_file(tmp, raw);
    (void)::chown(tmp.c_str(), mail_uid_, mail_gid_);
    // The usual Maildir delivery: written and handed over in tmp, then renamed within the same
    // file system. The rename is atomic, so the server never finds half a message in new.
    fs::rename(tmp, maildir / "new" / name);
}

bool ImapTestServer::seen(const std::string& name, const std::string& folder) const {
    // Only cur is searched: the server moves a message there from new and appends ":2," with its
    // flags. One still in new therefore counts as not seen.
    const fs::path cur = folder_dir(dir_.path() / "mail" / user_ / "Maildir", folder) / "cur";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(cur, ec)) {
        const std::string file = entry.path().filename().string();
        const auto info = file.find(":2,");
        if (!file.starts_with(name) || info == std::string::npos) continue;
        // After the name only ":" or "," may follow, so "m1" does not match "m10:2,S" while
        // "m1,S=120:2,S" still does.
        if (file.size() > name.size() && file[name.size()] != ':' && file[name.size()] != ',') continue;
        // The search starts after ":2,", so other fields do not count: in "m1,S=120:2,S" the
        // marker is at 8 and the search starts at 11, past the "S" of the size field.
        return file.find('S', info + 3) != std::string::npos;
    }
    return false;
}

}  // namespace vorandel::test_support

namespace vorandel::test_support {
namespace {

std::string upper_ascii(std::string s) {
    // Changes ASCII letters only and ignores the locale, as IMAP keywords need.
    for (auto& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// The quoted arguments of a LOGIN line, unescaped.
std::vector<std::string> quoted_arguments(std::string_view line) {
    // A backslash makes the next character literal: LOGIN "ann" "p\"q" gives ann and p"q.
    // Arguments without quotes are not collected, so such a LOGIN does not reach the two values it
    // needs.
    std::vector<std::string> out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '"') continue;
        std::string value;
        for (++i; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            value += line[i];
        }
        out.push_back(std::move(value));
    }
    return out;
}

// Reads single UIDs separated by commas, not ranges: "4,7" gives 4 and 7, and empty pieces are
// skipped.
std::vector<std::uint32_t> uid_list(const std::string& set) {
    std::vector<std::uint32_t> out;
    std::stringstream in(set);
    std::string piece;
    while (std::getline(in, piece, ',')) {
        if (!piece.empty()) out.push_back(static_cast<std::uint32_t>(std::stoul(piece)));
    }
    return out;
}

}  // namespace

ScriptedImapServer::ScriptedImapServer() {
    const auto certs = make_test_certificates(dir_.path(), "DNS:localhost,IP:127.0.0.1");
    if (!certs) {
        reason_ = "openssl could not make the test certificates";
        return;
    }
    ca_file_ = certs->ca_certificate;
    std::signal(SIGPIPE, SIG_IGN);  // a client that gave up has hung up
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr ||
        SSL_CTX_use_certificate_chain_file(context, certs->server_certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, certs->server_key.c_str(), SSL_FILETYPE_PEM) != 1) {
        if (context != nullptr) SSL_CTX_free(context);
        reason_ = "the test IMAP server cannot load its certificate";
        return;
    }
    // Set only once certificate and key are loaded; owned by this object and freed in the
    // destructor after the last connection thread.
    tls_context_ = context;
    if (::pipe(wake_pipe_) != 0) throw std::runtime_error("pipe failed");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // The port stays 0 from the zeroed structure, so the kernel picks a free one at bind.
    // getsockname reads it back, and as the socket is already bound nobody can take it in between.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
        throw std::runtime_error("bind/listen on 127.0.0.1 failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the thread uses the listening socket, the wake pipe and the TLS
    // context from its first moment.
    acceptor_ = std::thread([this] { run(); });
}

ScriptedImapServer::~ScriptedImapServer() {
    {
        // Set under the mutex so that a trickling session cannot check the flag, miss the
        // notification and then go to sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (wake_pipe_[1] >= 0) {
        // The acceptor and the connections were all given the read end of this pipe, which one
        // unread byte makes readable.
        const char byte = 'x';
        [[maybe_unused]] const auto n = ::write(wake_pipe_[1], &byte, 1);
    }
    // The acceptor goes first, because it adds to connections_; after that the list can be walked
    // without the mutex. The mutex must not be held here, since ending sessions take it. Sockets
    // and context are released only when no thread uses them any more.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : connections_) t.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (const int fd : wake_pipe_) {
        if (fd >= 0) ::close(fd);
    }
    if (tls_context_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
}

void ScriptedImapServer::add_user(const std::string& user, const std::string& password) {
    std::lock_guard lock(mutex_);
    // For a user who already has a mailbox only the password changes; messages and flags stay.
    mailboxes_[user].password = password;
}

std::uint32_t ScriptedImapServer::deliver(const std::string& user, const std::string& raw) {
    std::lock_guard lock(mutex_);
    auto& box = mailboxes_[user];
    // UIDs count up from 1 in each mailbox: after 1 and 2 the next is 3. Messages are only ever
    // appended, so the last one holds the highest UID.
    const std::uint32_t uid = box.messages.empty() ? 1 : box.messages.back().first + 1;
    box.messages.emplace_back(uid, raw);
    return uid;
}

bool ScriptedImapServer::seen(const std::string& user, std::uint32_t uid) const {
    std::lock_guard lock(mutex_);
    // Looked up with find, so asking about an unknown user gives false and does not create a
    // mailbox.
    const auto box = mailboxes_.find(user);
    return box != mailboxes_.end() && box->second.seen.contains(uid);
}

std::size_t ScriptedImapServer::seen_count(const std::string& user) const {
    std::lock_guard lock(mutex_);
    const auto box = mailboxes_.find(user);
    return box == mailboxes_.end() ? 0 : box->second.seen.size();
}

void ScriptedImapServer::fail_fetch(const std::string& user, std::uint32_t uid) {
    std::lock_guard lock(mutex_);
    // Stays in force from now on: every UID FETCH that includes this message ends in NO, though
    // the other messages asked for are still sent.
    mailboxes_[user].failing.insert(uid);
}

void ScriptedImapServer::trickle_search(const std::string& user, std::chrono::milliseconds every) {
    std::lock_guard lock(mutex_);
    // Takes effect at the user's next UID SEARCH UNSEEN, which then sends a line at this interval
    // instead of its result until release().
    mailboxes_[user].trickle = every;
}

void ScriptedImapServer::release() {
    {
        std::lock_guard lock(mutex_);
        // Zero is what the waiting sessions check for; once notified they finish their search with
        // the normal result.
        for (auto& [user, box] : mailboxes_) box.trickle = std::chrono::milliseconds(0);
    }
    changed_.notify_all();
}

std::size_t ScriptedImapServer::trickling() const {
    std::lock_guard lock(mutex_);
    // Counts the connections inside a dragged-out search right now, so a test can wait until one
    // has got there.
    return trickling_;
}

std::size_t ScriptedImapServer::logins(const std::string& user) const {
    std::lock_guard lock(mutex_);
    const auto box = mailboxes_.find(user);
    return box == mailboxes_.end() ? 0 : box->second.logins;
}

std::size_t ScriptedImapServer::most_sessions_at_once(const std::string& user) const {
    std::lock_guard lock(mutex_);
    const auto box = mailboxes_.find(user);
    // The highest number of sessions the user had open together, not the number open now.
    return box == mailboxes_.end() ? 0 : box->second.most_at_once;
}

void ScriptedImapServer::run() {
    // An empty result ends the loop, and with it the acceptor thread.
    while (const auto accepted = accept_connection(listen_fd_, wake_pipe_[0])) {
        const int fd = *accepted;
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, fd] {
            // serve() returns before the descriptor is closed, so its LineConnection is gone by
            // then.
            serve(fd);
            ::close(fd);
        });
    }
}

// Handles one connection from the TLS handshake to its end, one command line at a time. It returns
// when reading or sending fails, after LOGOUT, or when a dragged-out search is cut short.
void ScriptedImapServer::serve(int fd) {
    LineConnection c(fd, wake_pipe_[0]);
    if (!c.start_tls(static_cast<SSL_CTX*>(tls_context_))) return;
    if (!c.send("* OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ AUTH=PLAIN] Dovecot "
                "ready.\r\n")) {
        return;
    }
    std::string user;
    // A logged-in connection is one of the user's open sessions until it is served no more.
    const struct SessionEnd {
        // Holds a reference, so it sees the name that LOGIN sets later. On each return the locks
        // of the inner blocks are released before this destructor runs, which matters because it
        // takes the same mutex.
        ScriptedImapServer& server;
        const std::string& user;
        ~SessionEnd() {
            if (user.empty()) return;
            std::lock_guard lock(server.mutex_);
            --server.mailboxes_[user].open_sessions;
        }
    } session_end{*this, user};
    for (;;) {
        const auto line = c.read_line();
        if (!line) return;
        const auto space = line->find(' ');
        // "a1 NOOP" gives the tag "a1" and the rest "NOOP". A line without a space is all tag, and
        // its empty command is answered with BAD.
        const std::string tag = line->substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : line->substr(space + 1);
        // Commands are compared in upper case, while rest keeps the spelling of names and
        // passwords.
        const std::string command = upper_ascii(rest);
        std::string reply;
        if (command.starts_with("LOGIN ")) {
            const auto args = quoted_arguments(rest);
            std::lock_guard lock(mutex_);
            // find does not create a mailbox for an unknown name; that case, a wrong password and
            // a wrong number of arguments all get the same NO.
            const auto box = args.size() == 2 ? mailboxes_.find(args[0]) : mailboxes_.end();
            if (box == mailboxes_.end() || box->second.password != args[1]) {
                reply = tag + " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n";
            } else if (user.empty()) {
                user = args[0];
                auto& session = box->second;
                ++session.logins;
                // The open count is raised first and then compared: with one session open and a
                // peak of 1, a second login makes both 2.
                session.most_at_once = std::max(session.most_at_once, ++session.open_sessions);
                reply = tag + " OK [CAPABILITY IMAP4rev1 UIDPLUS] Logged in\r\n";
            } else {
                reply = tag + " BAD Error in IMAP command LOGIN: Already logged in.\r\n";
            }
        } else if (command.starts_with("SELECT ")) {
            std::lock_guard lock(mutex_);
            if (user.empty()) {
                reply = tag + " BAD Error in IMAP command SELECT: Not logged in.\r\n";
            } else {
                // The mailbox name in the command is not looked at, as each user has just one
                // mailbox.
                const auto& box = mailboxes_[user];
                const std::uint32_t next = box.messages.empty() ? 1 : box.messages.back().first + 1;
                reply = "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
                        "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)] Flags permitted.\r\n"
                        "* " + std::to_string(box.messages.size()) + " EXISTS\r\n* 0 RECENT\r\n"
                        "* OK [UIDVALIDITY 1] UIDs valid\r\n* OK [UIDNEXT " + std::to_string(next) +
                        "] Predicted next UID\r\n" + tag + " OK [READ-WRITE] Select completed (0.001 + 0.000 secs).\r\n";
            }
        } else if (command == "UID SEARCH UNSEEN") {
            // A unique_lock, because the loop below gives the mutex up while it sends and while it
            // waits.
            std::unique_lock lock(mutex_);
            auto trickle = mailboxes_[user].trickle;
            if (trickle.count() > 0) {
                ++trickling_;
                while (!stopping_ && mailboxes_[user].trickle.count() > 0) {
                    // Without this a client that reads slowly would block the other sessions and
                    // the test's own calls, release() included.
                    lock.unlock();
                    const bool sent = c.send("* OK Searching\r\n");
                    lock.lock();
                    if (!sent) break;
                    // Wakes on the interval, on release() or on the destructor; whichever it was,
                    // the loop condition decides again.
                    changed_.wait_for(lock, trickle);
                }
                --trickling_;
                // Still trickling here means that sending failed, so there is nobody to answer.
                // After release() the interval is 0 and the search goes on to its result,
                // including mail delivered meanwhile.
                if (stopping_ || mailboxes_[user].trickle.count() > 0) return;
            }
            reply = "* SEARCH";
            const auto& box = mailboxes_[user];
            for (const auto& [uid, raw] : box.messages) {
                // With messages 1, 2 and 3 of which 2 is seen, the line reads "* SEARCH 1 3"; with
                // nothing unseen it is just "* SEARCH".
                if (!box.seen.contains(uid)) reply += " " + std::to_string(uid);
            }
            reply += "\r\n" + tag + " OK Search completed (0.001 + 0.000 secs).\r\n";
        } else if (command.starts_with("UID FETCH ")) {
            // "UID FETCH " is 10 characters long: in "UID FETCH 2,3 (UID)" the next space is at
            // 13, so the set is "2,3" and the items are "(UID)".
            const auto set_end = command.find(' ', 10);
            const auto uids = uid_list(command.substr(10, set_end - 10));
            const std::string items = command.substr(set_end + 1);
            bool refused = false;
            std::lock_guard lock(mutex_);
            const auto& box = mailboxes_[user];
            // Answers come in mailbox order, whatever the order of the request, and UIDs that do
            // not exist are passed over silently. IMAP sequence numbers start at 1, hence seq + 1.
            for (std::size_t seq = 0; seq < box.messages.size(); ++seq) {
                const auto& [uid, raw] = box.messages[seq];
                if (std::find(uids.begin(), uids.end(), uid) == uids.end()) continue;
                if (box.failing.contains(uid)) {
                    refused = true;
                    continue;
                }
                reply += "* " + std::to_string(seq + 1) + " FETCH (UID " + std::to_string(uid);
                if (items.find("RFC822.SIZE") != std::string::npos) {
                    reply += " RFC822.SIZE " + std::to_string(raw.size());
                }
                if (items.find("BODY.PEEK[HEADER]") != std::string::npos) {
                    const auto end = raw.find("\r\n\r\n");
                    // The blank line belongs to the header: in "A: b\r\n\r\nhi" it is found at 4,
                    // so 8 bytes are sent, announced as {8}. A message without one is sent whole.
                    const std::string head = end == std::string::npos ? raw : raw.substr(0, end + 4);
                    reply += " BODY[HEADER] {" + std::to_string(head.size()) + "}\r\n" + head;
                } else if (items.find("BODY.PEEK[]") != std::string::npos) {
                    // An IMAP literal gives its exact byte count before the data, so the mail may
                    // contain line breaks and brackets. PEEK leaves the seen set untouched; only
                    // UID STORE changes it.
                    reply += " BODY[] {" + std::to_string(raw.size()) + "}\r\n" + raw;
                }
                reply += ")\r\n";
            }
            // The untagged answers of the messages that worked come first, then the NO for the
            // command as a whole.
            reply += refused ? tag + " NO [SERVERBUG] Internal error occurred. Refer to server log for more "
                                     "information.\r\n"
                             : tag + " OK Fetch completed (0.001 + 0.000 secs).\r\n";
        } else if (command.starts_with("UID STORE ") && command.find("+FLAGS (\\SEEN)") != std::string::npos) {
            const auto set_end = command.find(' ', 10);
            const auto uids = uid_list(command.substr(10, set_end - 10));
            std::lock_guard lock(mutex_);
            auto& box = mailboxes_[user];
            for (std::size_t seq = 0; seq < box.messages.size(); ++seq) {
                const std::uint32_t uid = box.messages[seq].first;
                if (std::find(uids.begin(), uids.end(), uid) == uids.end()) continue;
                // A set, so marking the same message twice does not raise seen_count().
                box.seen.insert(uid);
                reply += "* " + std::to_string(seq + 1) + " FETCH (UID " + std::to_string(uid) +
                         " FLAGS (\\Seen))\r\n";
            }
            reply += tag + " OK Store completed (0.001 + 0.000 secs).\r\n";
        } else if (command == "NOOP") {
            reply = tag + " OK NOOP completed.\r\n";
        } else if (command == "LOGOUT") {
            c.send("* BYE Logging out\r\n" + tag + " OK Logout completed (0.001 + 0.000 secs).\r\n");
            return;
        } else {
            reply = tag + " BAD Error in IMAP command: Unknown command.\r\n";
        }
        // The block that built the reply has released the mutex by now, so a slow client holds up
        // only its own thread.
        if (!c.send(reply)) return;
    }
}

}  // namespace vorandel::test_support
