// A multipart body mapped from a file is split exactly as the same bytes held in memory,
// also where a boundary straddles the windows the search hands back as it goes.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "vorandel/api/multipart.hpp"

namespace vorandel::api {
namespace {

constexpr std::size_t kWindow = std::size_t{8} << 20;

// A read-only shared mapping of `bytes` in an unnamed file, unmapped when destroyed.
class MappedBytes {
public:
    explicit MappedBytes(const std::string& bytes) : size_(bytes.size()) {
        FILE* file = std::tmpfile();
        EXPECT_NE(file, nullptr);
        EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        EXPECT_EQ(std::fflush(file), 0);
        data_ = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, ::fileno(file), 0);
        std::fclose(file);
        EXPECT_NE(data_, MAP_FAILED);
    }
    ~MappedBytes() { ::munmap(data_, size_); }
    [[nodiscard]] std::string_view view() const { return {static_cast<const char*>(data_), size_}; }

private:
    std::size_t size_;
    void* data_ = nullptr;
};

std::string filler(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
    return s;
}

TEST(MultipartMapped, SplitsAFileAsTheSameBytesInMemory) {
    const std::string boundary = "----b0undary";
    const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.db\"\r\n\r\n";
    // Contents whose closing delimiter starts just before, at, and across a window's end.
    for (const std::size_t end_at : {kWindow - 1, kWindow, kWindow + 3, 2 * kWindow - 4, 2 * kWindow + 100}) {
        SCOPED_TRACE(end_at);
        const std::string content = filler(end_at - head.size(), static_cast<unsigned>(end_at));
        const std::string body = head + content + "\r\n--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\ngeheim\r\n--" + boundary +
                                 "--\r\n";
        const MappedBytes mapped(body);
        auto in_memory = parse_multipart_views(body, boundary);
        auto from_file = parse_multipart_views(mapped.view(), boundary, true);
        ASSERT_TRUE(in_memory) << in_memory.error();
        ASSERT_TRUE(from_file) << from_file.error();
        ASSERT_EQ(from_file->size(), 2U);
        EXPECT_EQ((*from_file)[0].filename, "b.db");
        EXPECT_EQ((*from_file)[0].data.size(), content.size());
        EXPECT_TRUE((*from_file)[0].data == content) << "the file's bytes are read back whole after the search";
        EXPECT_EQ((*from_file)[1].name, "password");
        EXPECT_EQ((*from_file)[1].data, "geheim");
        EXPECT_EQ((*in_memory)[0].data.size(), content.size());
    }
    // No closing delimiter anywhere: the same refusal either way.
    const std::string cut = head + filler(kWindow + 10, 7);
    const MappedBytes mapped(cut);
    auto in_memory = parse_multipart_views(cut, boundary);
    auto from_file = parse_multipart_views(mapped.view(), boundary, true);
    ASSERT_FALSE(in_memory);
    ASSERT_FALSE(from_file);
    EXPECT_EQ(from_file.error(), in_memory.error());
}

}  // namespace
}  // namespace vorandel::api
