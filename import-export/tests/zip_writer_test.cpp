// The ZIP writer: empty and filled entries read back, and an empty entry leaves nothing
// allocated behind.

#include <gtest/gtest.h>
#include <malloc.h>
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
