#pragma once
// A temporary file as the sink of a backup sealed or copied in parts: each part is
// appended, and the first refusal of the disk is kept as the storage error to answer.

#include <optional>
#include <span>
#include <string>

#include "vorandel/api/temp_file.hpp"
#include "vorandel/storage/backup_crypto.hpp"

namespace vorandel::api {

class TempFileSink final : public storage::BackupSink {
public:
    explicit TempFileSink(TempFile& file) : file_(file) {}
    std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
        auto appended = file_.append({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
        if (appended) return {};
        error_ = std::move(appended.error());
        return std::unexpected(std::string("temporary file"));
    }
    [[nodiscard]] CoreError error() const { return error_ ? *error_ : CoreError::storage("temporary file: write failed"); }

private:
    TempFile& file_;
    std::optional<CoreError> error_;
};

}  // namespace vorandel::api
