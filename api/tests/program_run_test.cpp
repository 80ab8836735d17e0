// Running an outside program with a time limit: what it writes is captured, and at the
// limit the program goes together with everything it started.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "vorandel/api/ocr/engine.hpp"

using namespace vorandel::api::ocr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A private folder below the system's temporary folder, removed with its contents.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "vorandel-run-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

fs::path write_script(const fs::path& file, const std::string& body) {
    std::ofstream(file) << "#!/bin/sh\n" << body;
    ::chmod(file.c_str(), 0700);
    return file;
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Whether a process no longer runs: gone, or a zombie nobody has reaped yet.
bool has_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return close == std::string::npos || text.size() < close + 3 || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

}  // namespace

TEST(ProgramRun, CapturesAProgramThatEndsInTime) {
    ScratchDir dir;
    const auto script = write_script(dir.path() / "talk", "echo \"out $1\"\necho err >&2\nexit 3\n");
    const auto run = run_program(script.string(), {"a b"}, 60s);
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->timed_out);
    EXPECT_EQ(run->out, "out a b\n");
    EXPECT_EQ(run->err, "err\n");
    ASSERT_TRUE(WIFEXITED(run->status));
    EXPECT_EQ(WEXITSTATUS(run->status), 3);
    EXPECT_FALSE(run_program((dir.path() / "missing").string(), {}, 60s));
}

// The program leaves a child behind that keeps running (and holds the output open): the
// limit ends both, not only the program that was started.
TEST(ProgramRun, TheLimitEndsTheProgramAndWhatItStarted) {
    ScratchDir dir;
    const fs::path pid_file = dir.path() / "child.pid";
    const auto script = write_script(dir.path() / "lingers",
                                      "sleep 300 &\necho $! > '" + pid_file.string() + "'\nexec sleep 300\n");
    const auto run = run_program(script.string(), {}, 3s);
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->timed_out);
    const std::string pid_text = read_file(pid_file);
    ASSERT_FALSE(pid_text.empty()) << "the script did not start its child within the limit";
    const pid_t child = std::stoi(pid_text);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!has_ended(child) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(has_ended(child)) << "the child " << child << " outlived the limit";
    if (!has_ended(child)) ::kill(child, SIGKILL);
}
