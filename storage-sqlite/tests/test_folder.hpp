#pragma once
// A folder of a test's own below the system's temporary folder, removed with its contents.

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace storage_testing {

struct Folder {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("vorandel-storage-test-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(std::random_device{}()));
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
};

}  // namespace storage_testing
