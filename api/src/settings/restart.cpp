// Restarting the server: a detached successor started without a shell, then the process ends.

#include <spdlog/spdlog.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vorandel/api/settings/restart_successor.hpp"
#include "vorandel/api/settings/settings.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api::settings {

namespace {

std::atomic<bool> restart_started{false};

// Closes every descriptor from 3 up, so that the successor inherits no listener or database.
void close_inherited_descriptors() {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (max > 0 ? max : 1024); ++fd)
        ::close(static_cast<int>(fd));
}

}  // namespace

std::optional<std::string> current_executable_path() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return std::nullopt;
    std::string path(buffer, static_cast<std::size_t>(n));
    if (!is_valid_utf8(path)) return std::nullopt;
    return path;
}

bool spawn_restart_helper(const std::string& executable) {
    // Everything the child needs is prepared before fork: after it only async-signal-safe calls run.
    // The successor gets this process's environment and, in kRestartOfVariable, its id.
    std::string program = executable;
    char* argv[] = {program.data(), nullptr};
    const std::string restart_of_prefix = std::string(kRestartOfVariable) + "=";
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!std::string_view(*entry).starts_with(restart_of_prefix)) environment.emplace_back(*entry);
    }
    environment.push_back(restart_of_prefix + std::to_string(::getpid()));
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        spdlog::warn("restart helper spawn failed: {}", std::strerror(errno));
        return false;
    }
    if (pid == 0) {
        ::setsid();
        close_inherited_descriptors();
        timespec pause{2, 0};
        while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    return true;
}

bool request_restart(std::optional<std::string> executable) {
    if (restart_started.exchange(true)) return false;
    std::thread([executable = std::move(executable)] {
        if (executable) (void)spawn_restart_helper(*executable);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        spdlog::info("restart_app: exiting now");
        spdlog::default_logger()->flush();
        ::_exit(0);
    }).detach();
    return true;
}

}  // namespace vorandel::api::settings
