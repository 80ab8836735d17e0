#include "imap_server.hpp"

#include "test_ca.hpp"
#include "test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace vorandel::test_support {
namespace {

namespace fs = std::filesystem;

// Runs a program with arguments (no shell), output to `log`; answers its exit status.
int run_program(const std::vector<std::string>& args, const fs::path& log, pid_t* keep_pid = nullptr) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    if (keep_pid) {
        *keep_pid = pid;
        return 0;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool port_open(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

void write_file(const fs::path& p, const std::string& text) {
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
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
        (void)::chown(entry.path().c_str(), uid, gid);
    }
}

}  // namespace

ImapTestServer::ImapTestServer(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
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
    fs::create_directories(dir / "mail" / user_ / "Maildir" / "new");
    fs::create_directories(dir / "mail" / user_ / "Maildir" / "cur");
    fs::create_directories(dir / "mail" / user_ / "Maildir" / "tmp");
    chown_tree(dir / "mail", mail_uid_, mail_gid_);
    ::chmod((dir / "run").c_str(), 0755);
    write_file(dir / "passwd", user_ + ":{PLAIN}" + password_ + "::::::\n");

    port_ = free_port();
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

    pid_t pid = -1;
    if (run_program({"dovecot", "-F", "-c", d + "/dovecot.conf"}, dir / "dovecot.out", &pid) != 0 || pid <= 0) {
        reason_ = "dovecot could not be started (is dovecot-core installed?)";
        return;
    }
    pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!port_open(port_)) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            reason_ = "dovecot ended at start: " + read_text_file(dir / "dovecot.out") +
                      read_text_file(dir / "dovecot.log");
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            reason_ = "dovecot did not listen in time: " + read_text_file(dir / "dovecot.log");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

ImapTestServer::~ImapTestServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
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
    return folder.empty() || folder == "INBOX" ? maildir : maildir / ("." + folder);
}

}  // namespace

bool ImapTestServer::create_folder(const std::string& folder) {
    const fs::path d = dir_.path();
    return run_program({"doveadm", "-c", (d / "dovecot.conf").string(), "mailbox", "create", "-u", user_, folder},
                       d / "doveadm.out") == 0;
}

bool ImapTestServer::delete_folder(const std::string& folder) {
    const fs::path d = dir_.path();
    return run_program({"doveadm", "-c", (d / "dovecot.conf").string(), "mailbox", "delete", "-u", user_, folder},
                       d / "doveadm.out") == 0;
}

void ImapTestServer::deliver(const std::string& name, const std::string& raw, const std::string& folder) {
    const fs::path maildir = folder_dir(dir_.path() / "mail" / user_ / "Maildir", folder);
    const fs::path tmp = maildir / "tmp" / name;
    write_file(tmp, raw);
    (void)::chown(tmp.c_str(), mail_uid_, mail_gid_);
    fs::rename(tmp, maildir / "new" / name);
}

bool ImapTestServer::seen(const std::string& name, const std::string& folder) const {
    const fs::path cur = folder_dir(dir_.path() / "mail" / user_ / "Maildir", folder) / "cur";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(cur, ec)) {
        const std::string file = entry.path().filename().string();
        const auto info = file.find(":2,");
        if (!file.starts_with(name) || info == std::string::npos) continue;
        if (file.size() > name.size() && file[name.size()] != ':' && file[name.size()] != ',') continue;
        return file.find('S', info + 3) != std::string::npos;
    }
    return false;
}

}  // namespace vorandel::test_support
