// The ZIP writer: empty and filled entries read back, an empty entry leaves nothing
// allocated behind, and an archive written into a file is the one made in memory.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <zip.h>

#include <string>

#include "vorandel/import_export/exports/zip_writer.hpp"

using vorandel::exports::ZipWriter;

TEST(ZipWriter, EmptyEntriesReadBackAndLeaveNothingAllocated) {
    ZipWriter writer;
    ASSERT_TRUE(writer.add("leeg.txt", ""));
    ASSERT_TRUE(writer.add("map/vol.txt", "abc"));
    auto bytes = writer.finish();
    ASSERT_TRUE(bytes) << bytes.error();

    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &error);
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    ASSERT_NE(archive, nullptr) << zip_error_strerror(&error);
    ASSERT_EQ(zip_get_num_entries(archive, 0), 2);
    for (const auto& [name, content] : {std::pair{"leeg.txt", ""}, std::pair{"map/vol.txt", "abc"}}) {
        zip_file_t* file = zip_fopen(archive, name, 0);
        ASSERT_NE(file, nullptr) << name;
        char buffer[16];
        const zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
        zip_fclose(file);
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), content) << name;
    }
    zip_discard(archive);
    zip_error_fini(&error);

    // Each empty entry kept one byte (a 32-byte block) for good: 10,000 of them 320 KB.
    // What stays in use afterwards is the allocator's own small cache.
    const auto in_use = [] { return mallinfo2().uordblks; };
    const auto before = in_use();
    {
        ZipWriter many;
        for (int i = 0; i < 10000; ++i) (void)many.add("e" + std::to_string(i), "");
        (void)many.finish();
    }
    const auto after = in_use();
    EXPECT_LT(after > before ? after - before : 0, 32U * 1024U);
}

namespace {

std::string file_bytes(int fd) {
    std::string out;
    char buffer[4096];
    off_t at = 0;
    while (true) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    return out;
}

struct OpenFile {
    OpenFile() : fd(::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)) {}
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

}  // namespace

// An archive written into a file, its entries loaded one by one, is the very archive the
// in-memory writer makes of the same entries; each loader runs once, in entry order.
TEST(ZipWriter, ArchiveWrittenIntoAFileEqualsTheOneInMemory) {
    std::string big;
    for (int i = 0; i < 300000; ++i) big += static_cast<char>((i * 131 + i / 7) & 0xFF);
    const std::pair<std::string, std::string> entries[] = {
        {"company.json", "{\"id\": \"x\"}"}, {"leeg.txt", ""}, {"documents/a__b.pdf", big}, {"README.txt", "tekst\n"}};

    ZipWriter memory;
    for (const auto& [name, bytes] : entries) ASSERT_TRUE(memory.add(name, bytes));
    auto expected = memory.finish();
    ASSERT_TRUE(expected) << expected.error();

    OpenFile file;
    ASSERT_GE(file.fd, 0);
    ASSERT_EQ(::write(file.fd, "old content", 11), 11);
    std::string order;
    {
        ZipWriter writer(file.fd);
        ASSERT_TRUE(writer.add(entries[0].first, entries[0].second));
        for (std::size_t i = 1; i < 3; ++i) {
            ASSERT_TRUE(writer.add_deferred(entries[i].first, entries[i].second.size(),
                                            [&, i]() -> std::expected<std::string, std::string> {
                                                order += std::to_string(i);
                                                return entries[i].second;
                                            }));
        }
        ASSERT_TRUE(writer.add(entries[3].first, entries[3].second));
        EXPECT_FALSE(writer.finish()) << "the archive is in the file";
        auto length = writer.finish_file();
        ASSERT_TRUE(length) << length.error();
        EXPECT_EQ(*length, expected->size());
    }
    EXPECT_EQ(order, "12");
    EXPECT_EQ(file_bytes(file.fd), *expected);
}

// A loader that fails, or gives other bytes than announced, fails the archive with its
// reason and leaves the file empty.
TEST(ZipWriter, AFailedLoadFailsTheArchiveAndLeavesTheFileEmpty) {
    for (const bool wrong_length : {false, true}) {
        OpenFile file;
        ASSERT_GE(file.fd, 0);
        ZipWriter writer(file.fd);
        ASSERT_TRUE(writer.add("a.txt", std::string(100000, 'a')));
        ASSERT_TRUE(writer.add_deferred("b.txt", 5, [&]() -> std::expected<std::string, std::string> {
            if (wrong_length) return std::string("four");
            return std::unexpected(std::string("document b is gone"));
        }));
        auto length = writer.finish_file();
        ASSERT_FALSE(length);
        EXPECT_EQ(length.error(), wrong_length ? "an entry changed while the archive was written" : "document b is gone");
        EXPECT_EQ(file_bytes(file.fd), "");
    }
}
