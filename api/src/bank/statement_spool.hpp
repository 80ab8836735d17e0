#pragma once
// A statement upload is read once, as it comes, into two files of its own: the rows it will
// stage and the JSON of its entries. Nothing of the file is held in memory beyond the page of
// a statement being read, so an upload costs what its file costs, whatever its size. The rows
// are staged from their file in one write once the file has been read whole (a file its
// reader refuses stores nothing), and the answer is put together in a file the listener
// sends in parts.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/api/bank/staged_lines.hpp"
#include "vorandel/api/temp_file.hpp"
#include "vorandel/import_export/bank/matcher.hpp"
#include "vorandel/import_export/bank/readers.hpp"

namespace vorandel::api::bank {

// Appends to a temporary file in large pieces.
class SpoolWriter {
public:
    explicit SpoolWriter(std::shared_ptr<TempFile> file) : file_(std::move(file)) {}
    Result<void> append(std::string_view bytes);
    // Writes what is still buffered.
    Result<void> flush();
    // Bytes appended so far, buffered ones included.
    [[nodiscard]] std::uint64_t size() const { return file_->size() + buffer_.size(); }
    [[nodiscard]] const std::shared_ptr<TempFile>& file() const { return file_; }

private:
    std::shared_ptr<TempFile> file_;
    std::string buffer_;
};

// Reads a temporary file from a given place in large pieces (the file's descriptor is read
// at offsets, never moved).
class SpoolReader {
public:
    SpoolReader(const TempFile& file, std::uint64_t from, std::uint64_t to);
    // The next `count` bytes; false when the file ends before them or cannot be read.
    bool read(std::size_t count, std::string& out);
    [[nodiscard]] bool at_end() const { return pos_ == buffer_.size() && next_ == end_; }
    // The next piece of at most a buffer's size, as a view valid until the next call; empty
    // at the end or when the file cannot be read.
    std::string_view next_piece();
    [[nodiscard]] bool failed() const { return failed_; }

private:
    bool fill();
    int fd_;
    std::uint64_t next_;
    std::uint64_t end_;
    std::string buffer_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

// One line to stage as its file was read: its reading, its ordinal and its identity.
struct SpooledLine {
    StagedLine line;
    std::int64_t ordinal = 0;
    std::string identity;
};

// Takes a statement file from its reader: every entry gets its suggestions and goes into the
// rows to stage and into the answer's entries; every statement keeps its own JSON head.
class UploadSpool final : public vorandel::bank::StatementSink {
public:
    // `load_matcher` is asked once, at the first entry; when it fails, the entries are taken
    // without suggestions and the failure is reported by finish().
    using MatcherLoader = std::function<Result<std::unique_ptr<vorandel::bank::BankLineMatcher>>()>;
    static Result<std::unique_ptr<UploadSpool>> create(std::string company_id, vorandel::bank::SourceFormat format,
                                                       MatcherLoader load_matcher);

    Result<void> entry(const vorandel::bank::BankStatement& statement, vorandel::bank::BankEntry&& entry) override;
    Result<void> statement(vorandel::bank::BankStatement&& statement) override;

    // After the reader took the whole file: the rows and entries written out, or the
    // matcher's failure.
    Result<void> finish();

    // Calls `stage` for every row in the file's order; stops at its first error. May be run
    // more than once (a write that is tried again reads the rows again).
    Result<void> for_each_line(const std::function<Result<void>(const SpooledLine&)>& stage) const;

    // The answer: the read file's JSON with `tail` (a JSON member, "\"key\":value") after
    // its last member.
    Result<std::shared_ptr<TempFile>> answer(std::string_view tail) const;

private:
    UploadSpool(std::string company_id, vorandel::bank::SourceFormat format, MatcherLoader load_matcher,
                std::shared_ptr<TempFile> lines, std::shared_ptr<TempFile> entries);

    struct StatementPart {
        std::string head;  // the statement's JSON up to and with the "[" of its entries
        std::uint64_t from = 0;
        std::uint64_t to = 0;
    };

    std::string company_id_;
    vorandel::bank::SourceFormat format_;
    MatcherLoader load_matcher_;
    bool matcher_asked_ = false;
    std::unique_ptr<vorandel::bank::BankLineMatcher> matcher_;
    std::optional<CoreError> matcher_error_;
    StagedLineOrdinals ordinals_;
    SpoolWriter lines_;
    SpoolWriter entries_;
    std::uint64_t statement_from_ = 0;  // where the entries of the statement being read start
    bool statement_empty_ = true;
    std::vector<StatementPart> statements_;
    std::string row_;  // reused for every row
};

}  // namespace vorandel::api::bank
