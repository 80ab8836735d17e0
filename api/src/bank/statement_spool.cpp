// The files a statement upload is read into, and the answer put together from them.
#include "statement_spool.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorandel/ledger/dates.hpp"

namespace vorandel::api::bank {

namespace vb = vorandel::bank;

namespace {

// Used on both sides: the writer lets its buffer grow to this size before writing it out, and the
// reader asks for at most this much at a time. It is 1,048,576 bytes.
constexpr std::size_t kPiece = 1U << 20U;

CoreError read_failure(const char* what) {
    std::string message = "temporary file: ";
    message += what;
    message += ": ";
    message += std::strerror(errno);
    return CoreError::storage(std::move(message));
}

// A row is its fields in a fixed order, each a mark (0: absent, 1: present), then for a
// present one its length (four bytes, least significant first) and its bytes.
void put_field(std::string& row, const std::optional<std::string>& value) {
    if (!value) {
        row += '\0';
        return;
    }
    row += '\1';
    const auto size = static_cast<std::uint32_t>(value->size());
    // The bytes are shifted out by hand so the layout does not depend on the machine's byte order:
    // a size of 300 (0x12C) is written as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) row += static_cast<char>((size >> (8 * i)) & 0xFFU);
    row += *value;
}
// A plain string gets a mark as well, so an empty one takes five bytes (the mark and a length of
// 0) and stays distinct from an absent field's single byte.
void put_field(std::string& row, const std::string& value) { put_field(row, std::optional<std::string>(value)); }

bool get_field(SpoolReader& in, std::optional<std::string>& value, std::string& scratch) {
    if (!in.read(1, scratch)) return false;
    if (scratch[0] == '\0') {
        // The caller reuses one row for the whole file, so an absent field has to clear what the
        // row before left here.
        value.reset();
        return true;
    }
    if (!in.read(4, scratch)) return false;
    std::uint32_t size = 0;
    // The step through unsigned char matters where char is signed: a byte 0xC8 would otherwise
    // widen to 0xFFFFFFC8 and set the higher bits too. 2C 01 00 00 gives 0x2C + 0x100 = 300.
    for (int i = 0; i < 4; ++i) size |= static_cast<std::uint32_t>(static_cast<unsigned char>(scratch[i])) << (8 * i);
    value.emplace();
    return in.read(size, *value);
}
// For fields that must be there: an absent mark counts as a failed read, and `value` then keeps
// what it had.
bool get_field(SpoolReader& in, std::string& value, std::string& scratch) {
    std::optional<std::string> read;
    if (!get_field(in, read, scratch) || !read) return false;
    value = std::move(*read);
    return true;
}

// Hands the fields of a row to `field` in the order they are written and read: the
// line's texts, its ordinal (as text) and its identity. Stops at the first false.
template <class Line, class Text, class Field>
bool each_field(Line& l, Text& ordinal, Text& identity, Field&& field) {
    // This order is the row's format. Writing and reading both pass through here, so a field added
    // or moved changes both sides together. company_id is not among the fields; for_each_line sets
    // it from the spool.
    return field(l.account) && field(l.date) && field(l.amount) && field(l.direction) && field(l.description) &&
           field(l.counterparty_name) && field(l.counterparty_iban) && field(l.currency) &&
           field(l.suggested_account_id) && field(l.suggested_relation_id) && field(l.suggested_invoice_ref) &&
           field(l.reference) && field(l.value_date) && field(ordinal) && field(identity);
}

}  // namespace

Result<void> SpoolWriter::append(std::string_view bytes) {
    buffer_.append(bytes);
    if (buffer_.size() >= kPiece) return flush();
    return {};
}

// The buffer is emptied whether or not the write succeeds, so a failed piece is not tried again
// and the caller has to pass the error on.
Result<void> SpoolWriter::flush() {
    if (buffer_.empty()) return {};
    auto written = file_->append(buffer_);
    buffer_.clear();
    return written;
}

// Covers the bytes from `from` up to but not including `to`. Only the descriptor is kept, so the
// file must outlive the reader; nothing is read before the first call that needs bytes.
SpoolReader::SpoolReader(const TempFile& file, std::uint64_t from, std::uint64_t to)
    : fd_(file.descriptor()), next_(from), end_(to) {}

bool SpoolReader::fill() {
    if (next_ >= end_) return false;
    // The last piece is cut to the range: 2,500,000 bytes come as 1,048,576, 1,048,576 and
    // 402,848.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, end_ - next_));
    buffer_.resize(want);
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::pread(fd_, buffer_.data() + got, want - got, static_cast<off_t>(next_ + got));
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 means the file ends before the range does, which counts as a failure like
        // a read error. next_ stays where it was, so at_end() does not turn true.
        if (n <= 0) {
            failed_ = true;
            buffer_.clear();
            pos_ = 0;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    next_ += want;
    pos_ = 0;
    return true;
}

bool SpoolReader::read(std::size_t count, std::string& out) {
    out.clear();
    while (out.size() < count) {
        // A count may span pieces: with one byte left of a four-byte length, that byte is taken,
        // the buffer is refilled and the other three follow. At the end of the range `out` keeps
        // the part it got.
        if (pos_ == buffer_.size() && !fill()) return false;
        const auto take = std::min(count - out.size(), buffer_.size() - pos_);
        out.append(buffer_, pos_, take);
        pos_ += take;
    }
    return true;
}

std::string_view SpoolReader::next_piece() {
    if (pos_ == buffer_.size() && !fill()) return {};
    const std::string_view piece = std::string_view(buffer_).substr(pos_);
    pos_ = buffer_.size();
    return piece;
}

UploadSpool::UploadSpool(std::string company_id, vb::SourceFormat format, MatcherLoader load_matcher,
                         std::shared_ptr<TempFile> lines, std::shared_ptr<TempFile> entries)
    : company_id_(std::move(company_id)),
      format_(format),
      load_matcher_(std::move(load_matcher)),
      lines_(std::move(lines)),
      entries_(std::move(entries)) {}

Result<std::unique_ptr<UploadSpool>> UploadSpool::create(std::string company_id, vb::SourceFormat format,
                                                         MatcherLoader load_matcher) {
    auto lines = TempFile::create();
    if (!lines) return fail(lines.error());
    auto entries = TempFile::create();
    if (!entries) return fail(entries.error());
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<UploadSpool>(
        new UploadSpool(std::move(company_id), format, std::move(load_matcher), std::move(*lines), std::move(*entries)));
}

Result<void> UploadSpool::entry(const vb::BankStatement& statement, vb::BankEntry&& e) {
    if (!matcher_asked_) {
        // Set before the load, because matcher_ stays null after a failure and testing it would
        // call the loader again at the next entry.
        matcher_asked_ = true;
        auto loaded = load_matcher_();
        if (loaded) {
            matcher_ = std::move(*loaded);
        } else {
            matcher_error_ = loaded.error();
        }
    }
    // Has to come before the copies below: the staged line and the entry's JSON both take the
    // matched ids from `e`.
    if (matcher_) matcher_->match(e);

    StagedLine line;
    line.company_id = company_id_;
    line.account = statement.account_iban;
    line.date = format_date(e.date);
    line.amount = e.amount.to_string();
    line.direction = vb::to_string(e.credit_debit);
    line.description = e.description;
    line.counterparty_name = e.counterparty_name;
    line.counterparty_iban = e.counterparty_iban;
    line.currency = statement.currency;
    line.suggested_account_id = e.matched_account_id;
    line.suggested_relation_id = e.matched_relation_id;
    line.suggested_invoice_ref = e.matched_invoice_ref;
    line.reference = e.reference;
    line.record = statement_line_record(format_, e);
    if (e.value_date) line.value_date = format_date(*e.value_date);
    const auto ordinal = ordinals_.next(line);

    row_.clear();
    const std::string ordinal_text = std::to_string(ordinal);
    const std::string identity = staged_line_identity(line, ordinal);
    each_field(line, ordinal_text, identity, [&](const auto& value) {
        put_field(row_, value);
        return true;
    });
    if (auto written = lines_.append(row_); !written) return written;

    if (!statement_empty_) {
        // The comma goes before an entry, not after it, so the last entry of a statement needs no
        // correction. statement() sets the flag back for the next one.
        if (auto written = entries_.append(","); !written) return written;
    }
    statement_empty_ = false;
    return entries_.append(vb::bank_entry_json(e));
}

Result<void> UploadSpool::statement(vb::BankStatement&& statement) {
    statement.entries.clear();
    std::string head = vb::bank_statement_json(statement);
    head.resize(head.size() - 2);  // the "]}" that closes the empty list of entries and the statement
    // size() counts buffered bytes, so the range is right without a flush. Entries of 500 and then
    // 300 bytes give the ranges 0 to 500 and 500 to 800.
    statements_.push_back({std::move(head), statement_from_, entries_.size()});
    statement_from_ = entries_.size();
    statement_empty_ = true;
    return {};
}

// Must run before for_each_line or answer: both read the files themselves and would miss what is
// still in the writers' buffers.
Result<void> UploadSpool::finish() {
    if (matcher_error_) return fail(*matcher_error_);
    if (auto flushed = lines_.flush(); !flushed) return flushed;
    return entries_.flush();
}

// A new reader starts at 0 on each call, which is what lets the rows be read again. One
// SpooledLine is refilled for all rows, so `stage` must copy what it wants to keep.
Result<void> UploadSpool::for_each_line(const std::function<Result<void>(const SpooledLine&)>& stage) const {
    SpoolReader in(*lines_.file(), 0, lines_.file()->size());
    SpooledLine row;
    row.line.company_id = company_id_;
    std::string scratch;
    std::string ordinal;
    while (!in.at_end()) {
        const bool read = each_field(row.line, ordinal, row.identity,
                                     [&](auto& value) { return get_field(in, value, scratch); });
        if (!read) return fail(in.failed() ? read_failure("read") : CoreError::internal("staged rows cut short"));
        row.ordinal = std::stoll(ordinal);
        if (auto staged = stage(row); !staged) return staged;
    }
    if (in.failed()) return fail(read_failure("read"));
    return {};
}

Result<std::shared_ptr<TempFile>> UploadSpool::answer(std::string_view tail) const {
    auto file = TempFile::create();
    if (!file) return fail(file.error());
    SpoolWriter out(std::move(*file));
    const auto put = [&](std::string_view bytes) { return out.append(bytes); };
    if (auto ok = put("{\"statements\":["); !ok) return fail(ok.error());
    for (std::size_t i = 0; i < statements_.size(); ++i) {
        const auto& part = statements_[i];
        if (i > 0) {
            if (auto ok = put(","); !ok) return fail(ok.error());
        }
        if (auto ok = put(part.head); !ok) return fail(ok.error());
        SpoolReader in(*entries_.file(), part.from, part.to);
        for (auto piece = in.next_piece(); !piece.empty(); piece = in.next_piece()) {
            // The writer copies the piece into its own buffer, so the view may go stale at the
            // next call of next_piece().
            if (auto ok = put(piece); !ok) return fail(ok.error());
        }
        if (in.failed()) return fail(read_failure("read"));
        if (auto ok = put("]}"); !ok) return fail(ok.error());
    }
    // The comma before `tail` is always written, so `tail` has to hold a member. With no
    // statements the answer starts {"statements":[],"source_format":
    std::string end = "],\"source_format\":\"";
    end += vb::to_string(format_);
    end += "\",";
    end += tail;
    end += '}';
    if (auto ok = put(end); !ok) return fail(ok.error());
    if (auto ok = out.flush(); !ok) return fail(ok.error());
    return out.file();
}

}  // namespace vorandel::api::bank
