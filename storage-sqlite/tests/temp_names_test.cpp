// Which temporary names count as left behind by a process that no longer runs.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "vorandel/storage/temp_names.hpp"

using namespace vorandel::storage;

namespace {

// Field 22 of /proc/self/stat: the start of this process in clock ticks after boot.
std::uint64_t own_start_ticks() {
    std::ifstream in("/proc/self/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) fields >> field;
    return std::stoull(field);
}

TEST(TempNames, StaleOnlyWhenTheOwnerNoLongerRuns) {
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ::waitpid(ended, nullptr, 0);
    const std::string self = std::to_string(::getpid());
    const std::uint64_t start = own_start_ticks();

    const struct {
        std::string name;
        bool stale;
    } cases[] = {
        {"vorandel-answer-" + self + "-" + std::to_string(start) + "-0", false},  // this process
        {".pending_restore.db.tmp-" + self + "-" + std::to_string(start) + "-3-journal", false},
        {"vorandel-snapshot-" + self + "-" + std::to_string(start + 1) + "-0", true},  // the id handed out again
        {".pending_restore.db.tmp-" + std::to_string(ended) + "-99-0", true},          // ended
        {".vorandel_backup.tmp-" + std::to_string(ended) + "-99-1-vorandel_2024-01-01_02-00.db", true},
        {"vorandel-ocr-" + std::to_string(ended) + "-99-2-AbC123", true},
        {".vorandel_backup_image.tmp-" + std::to_string(ended) + "-99-4.db", true},  // a sealed backup's image
        {".vorandel_backup_image.tmp-" + std::to_string(ended) + "-99-4.db-wal", true},
        {"other-" + std::to_string(ended) + "-99-0", false},  // not one of our prefixes
        {"vorandel-answer-x1Yz9Q", false},                   // no owner in the name
        {"vorandel-answer-" + std::to_string(ended) + "-", false},
        {"vorandel-answer-0-99-0", false},
        {"vorandel-answer--5-99-0", false},
        {"pending_restore.db", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_stale_temp_name(c.name), c.stale) << c.name;

    // A name made now belongs to this process.
    const std::string made = temp_name(kStagedRestorePrefix, ".x");
    EXPECT_TRUE(made.starts_with(".pending_restore.db.tmp-" + self + "-" + std::to_string(start) + "-")) << made;
    EXPECT_FALSE(is_stale_temp_name(made));
    EXPECT_NE(temp_name(kStagedRestorePrefix), temp_name(kStagedRestorePrefix));
}

}  // namespace
