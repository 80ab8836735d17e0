// xlsx reading: the archive through libzip, the XML parts through expat, streamed from
// the archive in pieces (document type declarations refused so no entity can be defined
// or expanded, nesting and every count held to the reader's limits).

#include "vorandel/import_export/xlsx/workbook.hpp"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <optional>

namespace vorandel::import_export::xlsx {
namespace {

// Reads xlsx sheets from an archive held in memory. Workbook::open checks the archive's limits,
// parses the workbook, relationship and shared string parts, and keeps a copy of the bytes with
// sheet names and paths. Workbook::read_sheet reopens that copy, streams one sheet into a
// SheetHandler, then sorts and shifts the cells into a Sheet. parse_entry drives expat, whose
// callbacks reach an XmlHandler through a ParseContext; a refusal recorded there stops the parse
// and comes back as a ReadError. Cells showing a shared string hold an index into a table the
// Workbook shares with its Sheets.
ReadError damaged(std::string message) { return ReadError{std::move(message), false}; }

// An attribute's value as a message quotes it: at most 24 bytes, cut between characters.
std::string quoted_value(std::string_view value) {
    // Past this return value[24] exists, so the loop below may look at the first byte that would
    // be dropped.
    if (value.size() <= 24) return std::string(value);
    // Steps back while the first dropped byte is a UTF-8 continuation byte (10xxxxxx). With a
    // two-byte character at bytes 23 and 24, cut goes from 24 to 23 and the whole character is
    // left out.
    std::size_t cut = 24;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0U) == 0x80U) --cut;
    return std::string(value.substr(0, cut)) + "...";
}
// Differs from damaged() in the flag alone: true marks input that went past a limit, false input
// that could not be read.
ReadError over_limit(std::string message) { return ReadError{std::move(message), true}; }

// Shared by two checks: check_limits on the sizes the archive declares, and parse_entry on the
// bytes that really come out.
const std::string kUnpackedTooLarge = "archive unpacks to more than 100 MiB";

// ---- archive ----

struct ZipCloser {
    // The archive is opened for reading, so it is dropped without writing anything back; this also
    // releases the source it took over.
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

// The view is not copied: the bytes must stay alive and unchanged for as long as the returned
// handle is in use.
std::expected<ZipHandle, ReadError> open_archive(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer, which still belongs to the caller.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
        // The text belongs to the error object, so it is copied into a string before
        // zip_error_fini releases it.
        std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected(damaged(message));
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
        std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        // libzip takes over the source only when the open succeeds; after a failure it is still
        // ours to free.
        zip_source_free(source);
        return std::unexpected(damaged(message));
    }
    zip_error_fini(&error);
    return ZipHandle(archive);
}

// Checks the entry count and the declared unpacked size of the whole archive.
std::expected<void, ReadError> check_limits(zip_t* archive) {
    const zip_int64_t entries = zip_get_num_entries(archive, 0);
    if (entries < 0) return std::unexpected(damaged("unreadable archive directory"));
    if (static_cast<std::uint64_t>(entries) > kMaxEntries) {
        return std::unexpected(over_limit("too many archive entries (" + std::to_string(entries) + ", at most 1000)"));
    }
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < entries; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        // An entry whose size cannot be learned is left out of the sum; parse_entry still counts
        // its bytes if it is unpacked.
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
        if ((st.valid & ZIP_STAT_SIZE) == 0) continue;
        // Compared by subtraction because total + st.size could wrap around with a huge declared
        // size. total stays at or below the limit, so the difference cannot go negative.
        if (st.size > kMaxUnpackedBytes - total) return std::unexpected(over_limit(kUnpackedTooLarge));
        total += st.size;
    }
    return {};
}

// ---- XML ----

std::string_view local_name(const char* name) {
    // The parser does no namespace processing, so a prefix arrives as part of the name: "x:row"
    // gives "row", and a plain "row" is returned whole.
    std::string_view n(name);
    const auto colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// expat passes names and values alternately, ended by a null pointer. The full name is compared,
// prefix included. Null means the attribute is absent, while one written as empty gives "".
const char* attribute(const char** attrs, std::string_view wanted) {
    for (int i = 0; attrs[i] != nullptr; i += 2) {
        if (std::string_view(attrs[i]) == wanted) return attrs[i + 1];
    }
    return nullptr;
}

// A relationship id is written with the relationships namespace prefix ("r:id").
const char* relationship_id(const char** attrs) {
    for (int i = 0; attrs[i] != nullptr; i += 2) {
        const std::string_view name(attrs[i]);
        // Any prefix is accepted, since a file may bind the namespace to another one than "r". The
        // colon keeps names such as "sheetId" from matching.
        if (name.size() > 3 && name.ends_with(":id")) return attrs[i + 1];
    }
    return nullptr;
}

// Receives the elements of one XML part. A handler that meets something it refuses
// calls fail(); the parse stops there and reports it.
class XmlHandler {
public:
    // Handlers override just the events they need; the others fall through to these empty bodies.
    virtual ~XmlHandler() = default;
    virtual void start(std::string_view, const char**) {}
    virtual void end(std::string_view) {}
    virtual void text(std::string_view) {}

    void fail(ReadError error) {
        // The first failure is kept, so a later one cannot hide the cause that is reported.
        if (!failure) failure = std::move(error);
    }
    std::optional<ReadError> failure;
};

// State of one parse, handed to the expat callbacks as user data. It lives on parse_entry's stack,
// and the three reasons to stop are kept apart so that parse_entry can report the right one.
struct ParseContext {
    XML_Parser parser;
    XmlHandler* handler;
    std::uint32_t depth = 0;
    bool refused = false;
    bool too_deep = false;

    [[nodiscard]] bool stopped() const { return refused || too_deep || handler->failure.has_value(); }
    void stop_if_failed() {
        // XML_FALSE makes the stop final: XML_Parse then returns an error status, which ends the
        // read loop in parse_entry.
        if (stopped()) XML_StopParser(parser, XML_FALSE);
    }
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto* ctx = static_cast<ParseContext*>(data);
    // expat may still deliver some events after XML_StopParser, for instance the end of an empty
    // element. The guard in these callbacks keeps them from reaching a handler that has already
    // failed.
    if (ctx->stopped()) return;
    if (++ctx->depth > kMaxXmlDepth) {
        // The element that goes too deep is not passed to the handler.
        ctx->too_deep = true;
    } else {
        ctx->handler->start(local_name(name), attrs);
    }
    ctx->stop_if_failed();
}
void XMLCALL on_end(void* data, const XML_Char* name) {
    auto* ctx = static_cast<ParseContext*>(data);
    if (ctx->stopped()) return;
    // Balances the increment in on_start; expat reports an end tag just for an element that was
    // opened.
    --ctx->depth;
    ctx->handler->end(local_name(name));
    ctx->stop_if_failed();
}
void XMLCALL on_text(void* data, const XML_Char* s, int len) {
    auto* ctx = static_cast<ParseContext*>(data);
    if (ctx->stopped()) return;
    // expat may split one run of text over several calls, so handlers have to append and not
    // assign.
    ctx->handler->text(std::string_view(s, static_cast<std::size_t>(len)));
    ctx->stop_if_failed();
}
void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* ctx = static_cast<ParseContext*>(data);
    ctx->refused = true;
    XML_StopParser(ctx->parser, XML_FALSE);
}
void XMLCALL on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                       const XML_Char*, const XML_Char*) {
    auto* ctx = static_cast<ParseContext*>(data);
    // Entity declarations are refused in their own right as well, with the same flag and the same
    // message as a document type declaration.
    ctx->refused = true;
    XML_StopParser(ctx->parser, XML_FALSE);
}

struct ParserFree {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
struct FileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Streams the archive entry `part` through expat into the handler, unpacking at most the
// unpacked-size limit whatever the entry's header claims. False when there is no such entry.
std::expected<bool, ReadError> parse_entry(zip_t* archive, const std::string& part, XmlHandler& handler) {
    const zip_int64_t index = zip_name_locate(archive, part.c_str(), 0);
    // A missing part is not an error here; the caller decides whether it can do without it.
    if (index < 0) return false;
    std::unique_ptr<zip_file_t, FileClose> file(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
    if (!file) return std::unexpected(damaged(part + ": " + zip_strerror(archive)));
    // The null encoding leaves expat to detect it from the document itself.
    std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
    if (!parser) return std::unexpected(damaged(part + ": out of memory"));
    // The callbacks hold a pointer to ctx, so it has to stay in place until the last XML_Parse
    // call has returned.
    ParseContext ctx{parser.get(), &handler};
    XML_SetUserData(parser.get(), &ctx);
    XML_SetElementHandler(parser.get(), on_start, on_end);
    XML_SetCharacterDataHandler(parser.get(), on_text);
    XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
    XML_SetEntityDeclHandler(parser.get(), on_entity);

    std::uint64_t unpacked = 0;
    XML_Status status = XML_STATUS_OK;
    char buffer[65536];
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
        if (n < 0) return std::unexpected(damaged(part + ": " + zip_file_strerror(file.get())));
        // Counts the bytes actually unpacked, before they are parsed. The count starts anew for
        // each part, unlike the archive-wide sum in check_limits.
        unpacked += static_cast<std::uint64_t>(n);
        if (unpacked > kMaxUnpackedBytes) return std::unexpected(over_limit(kUnpackedTooLarge));
        // A read of 0 bytes is the end of the entry. The parser still needs that last empty call,
        // marked final, to notice a document that breaks off with elements open.
        status = XML_Parse(parser.get(), buffer, static_cast<int>(n), n == 0 ? XML_TRUE : XML_FALSE);
        if (status != XML_STATUS_OK || n == 0) break;
    }
    // A stop requested by a callback also leaves an error status, so the recorded reasons are
    // tested before status. Otherwise the message would just say that parsing was aborted.
    if (ctx.refused) return std::unexpected(damaged(part + ": document type declarations are not allowed"));
    if (ctx.too_deep) {
        return std::unexpected(
            over_limit(part + ": elements nested deeper than " + std::to_string(kMaxXmlDepth) + " levels"));
    }
    if (handler.failure) {
        ReadError error = std::move(*handler.failure);
        // Handlers do not know which part they are reading, so its name is added here.
        error.message = part + ": " + error.message;
        return std::unexpected(std::move(error));
    }
    if (status != XML_STATUS_OK) {
        return std::unexpected(damaged(part + ": " + XML_ErrorString(XML_GetErrorCode(parser.get())) + " at line " +
                                       std::to_string(XML_GetCurrentLineNumber(parser.get()))));
    }
    return true;
}

// ---- workbook parts ----

struct SheetEntry {
    std::string name;
    std::string rel_id;
};

class WorkbookHandler : public XmlHandler {
public:
    std::vector<SheetEntry> sheets;
    void start(std::string_view name, const char** attrs) override {
        if (name != "sheet") return;
        if (sheets.size() >= kMaxEntries) return fail(over_limit("more sheets than the archive can hold"));
        const char* n = attribute(attrs, "name");
        const char* id = relationship_id(attrs);
        // A missing attribute becomes an empty string and the sheet is still listed, because
        // Workbook::open derives a fallback path from its position.
        sheets.push_back(SheetEntry{n ? n : "", id ? id : ""});
    }
};

class RelsHandler : public XmlHandler {
public:
    std::map<std::string, std::string> targets;
    void start(std::string_view name, const char** attrs) override {
        if (name != "Relationship") return;
        if (targets.size() >= kMaxEntries) return fail(over_limit("more relationships than the archive can hold"));
        const char* id = attribute(attrs, "Id");
        const char* target = attribute(attrs, "Target");
        // A relationship lacking either attribute is skipped, and a repeated Id keeps the last
        // target.
        if (id && target) targets[id] = target;
    }
};

// Shared strings: the text runs of each <si>, phonetic runs left out.
class SharedStringsHandler : public XmlHandler {
public:
    std::vector<Cell> strings;
    void start(std::string_view name, const char**) override {
        if (name == "si") {
            if (strings.size() >= kMaxSharedStrings) {
                return fail(over_limit("more than " + std::to_string(kMaxSharedStrings) + " shared strings"));
            }
            // Added at the opening tag, so an <si> without text still takes up an index; cells
            // refer to strings by this position.
            strings.emplace_back(std::in_place_type<std::string>);
            in_si_ = true;
        } else if (name == "rPh") {
            // A counter and not a flag, so that text stays excluded until the outermost phonetic
            // run has closed.
            ++in_phonetic_;
        } else if (name == "t") {
            in_t_ = true;
        }
    }
    void end(std::string_view name) override {
        if (name == "si") in_si_ = false;
        else if (name == "rPh") --in_phonetic_;
        else if (name == "t") in_t_ = false;
    }
    void text(std::string_view s) override {
        // Rich text is split into runs, each with its own <t>: "Hel" and "lo" in one <si> are
        // joined to "Hello". in_si_ is set just after an entry was added, so back() holds a string
        // here.
        if (in_si_ && in_t_ && in_phonetic_ == 0) std::get<std::string>(strings.back()).append(s);
    }

private:
    bool in_si_ = false;
    bool in_t_ = false;
    int in_phonetic_ = 0;
};

// A target with a leading slash counts from the archive root, others from "xl/": both
// "/xl/worksheets/sheet1.xml" and "worksheets/sheet1.xml" give "xl/worksheets/sheet1.xml". Entry
// names in the archive carry no leading slash.
std::string resolve_target(const std::string& target) {
    if (target.starts_with("/")) return target.substr(1);
    std::string path = "xl/" + target;
    // "xl/../x" style targets are not used by workbook writers; keep the path as written.
    return path;
}

// ---- sheet ----

enum class Reference : std::uint8_t { Read, Malformed, OutOfRange };

// "AB12" -> column 27 (0-based), row 11 (0-based). A reference of letters and digits whose
// row or column lies beyond the sheet's last one is out of range.
Reference parse_reference(std::string_view ref, std::uint32_t& row, std::uint32_t& col) {
    std::size_t i = 0;
    std::uint64_t c = 0;
    bool beyond = false;
    while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z') {
        // Letters are digits 1 to 26 in base 26. For "AB": A gives 1, B gives 1 * 26 + 2 = 28,
        // returned as column 27. Once past the limit the sum stands still, so a long run of
        // letters cannot overflow it.
        if (!beyond) c = c * 26 + static_cast<std::uint64_t>(ref[i] - 'A' + 1);
        beyond = beyond || c > kMaxColumns;
        ++i;
    }
    // Both parts are needed: "12" has no letters and "AB" has no digits.
    if (i == 0 || i == ref.size()) return Reference::Malformed;
    std::uint64_t r = 0;
    const auto [end, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), r);
    // from_chars consumes all the digits even when the number does not fit, so end still tells
    // "A99999999999999999999999" (out of range) from "A1x" (malformed).
    if (end != ref.data() + ref.size() || (ec != std::errc{} && ec != std::errc::result_out_of_range)) {
        return Reference::Malformed;
    }
    // Rows are counted from 1 in a reference, so "A0" is malformed; without this check r - 1 would
    // wrap around.
    if (ec == std::errc{} && r == 0) return Reference::Malformed;
    if (beyond || ec == std::errc::result_out_of_range || r > kMaxRows) return Reference::OutOfRange;
    row = static_cast<std::uint32_t>(r - 1);
    col = static_cast<std::uint32_t>(c - 1);
    return Reference::Read;
}

// Bytes of text a cell shows, counted towards kMaxCellTextBytes; kinds other than these three
// count as 0.
std::size_t text_size(const Cell& cell) {
    if (const auto* s = std::get_if<std::string>(&cell)) return s->size();
    if (const auto* e = std::get_if<ErrorCell>(&cell)) return e->code.size();
    if (const auto* d = std::get_if<DateTimeText>(&cell)) return d->iso.size();
    return 0;
}

using detail::PlacedCell;

// Collects the cells and merged ranges of one sheet in document order, at 0-based positions on the
// full sheet. Rows and cells may leave out their reference, so the handler tracks where the next
// one belongs; sorting and shifting are left to Workbook::read_sheet.
class SheetHandler : public XmlHandler {
public:
    static constexpr std::uint32_t kOwn = detail::kOwnValue;
    explicit SheetHandler(const std::vector<Cell>& shared) : shared_(shared) {}
    std::vector<PlacedCell> cells;
    std::vector<MergedRange> merged;

    void start(std::string_view name, const char** attrs) override {
        if (name == "row") {
            start_row(attribute(attrs, "r"));
        } else if (name == "c") {
            in_cell_ = true;
            // Cleared for each cell, or one without a value would take over the text of the cell
            // before it.
            value_.clear();
            inline_.clear();
            const char* t = attribute(attrs, "t");
            // A cell without a type attribute is a number.
            type_ = t ? t : "n";
            start_cell(attribute(attrs, "r"));
        } else if (name == "v" && in_cell_) {
            in_v_ = true;
        } else if (name == "t" && in_cell_) {
            in_t_ = true;
        } else if (name == "rPh") {
            ++in_phonetic_;
        } else if (name == "mergeCell") {
            add_merged(attribute(attrs, "ref"));
        }
    }
    void end(std::string_view name) override {
        if (name == "v") in_v_ = false;
        else if (name == "t") in_t_ = false;
        else if (name == "rPh") --in_phonetic_;
        else if (name == "c" && in_cell_) {
            in_cell_ = false;
            end_cell();
        }
    }
    void text(std::string_view s) override {
        if (!in_v_ && !(in_t_ && in_phonetic_ == 0)) return;
        // Tested before appending, with the text of the cell still being read included, so an
        // oversized cell is refused while it streams in and not after it has been collected.
        if (s.size() > kMaxCellTextBytes - text_bytes_ - value_.size() - inline_.size()) return fail(too_much_text());
        if (in_v_) value_.append(s);
        else inline_.append(s);
    }

private:
    static ReadError too_much_text() {
        return over_limit("the cells hold more than " + std::to_string(kMaxCellTextBytes / (1024 * 1024)) +
                          " MiB of text");
    }

    void start_row(const char* r) {
        std::uint64_t number = 0;
        const std::size_t length = r == nullptr ? 0 : std::char_traits<char>::length(r);
        // invalid_argument stands in for a missing attribute, so it takes the same path as an
        // unreadable or zero number: the row follows the one before.
        const auto ec = r == nullptr ? std::errc::invalid_argument : std::from_chars(r, r + length, number).ec;
        if (ec == std::errc::result_out_of_range || (ec == std::errc{} && number > kMaxRows)) {
            return fail(over_limit("row " + quoted_value(std::string_view(r, length)) + " lies beyond the last row of a sheet (" +
                                   std::to_string(kMaxRows) + ")"));
        }
        if (ec == std::errc{} && number > 0) {
            // With r="5", row_ becomes 4 and next_row_ 5, so a following row without a number is
            // the sheet's sixth.
            row_ = static_cast<std::uint32_t>(number - 1);
        } else if (next_row_ >= kMaxRows) {
            return fail(over_limit("more rows than a sheet can have (" + std::to_string(kMaxRows) + ")"));
        } else {
            row_ = next_row_;
        }
        next_row_ = row_ + 1;
        // Cells without a reference start again at the first column.
        next_col_ = 0;
    }

    void start_cell(const char* ref) {
        std::uint32_t r = row_;
        std::uint32_t c = next_col_;
        // A reference decides the place on its own, even if its row differs from that of the
        // enclosing <row>. A missing one is treated like a malformed one.
        const Reference read = ref == nullptr ? Reference::Malformed : parse_reference(ref, r, c);
        if (read == Reference::OutOfRange) {
            return fail(over_limit("cell " + quoted_value(ref) + " lies beyond the last row or column of a sheet"));
        }
        if (read == Reference::Malformed) {
            if (next_col_ >= kMaxColumns) {
                return fail(over_limit("more columns than a sheet can have (" + std::to_string(kMaxColumns) + ")"));
            }
            r = row_;
            c = next_col_;
        }
        cell_row_ = r;
        cell_col_ = c;
        // After a cell at "B3", one without a reference lands in column C.
        next_col_ = c + 1;
    }

    void end_cell() {
        std::uint32_t shared = kOwn;
        Cell cell = make_cell(shared);
        const Cell& shown = shared == kOwn ? cell : shared_[shared];
        // make_cell returns an empty value for a shared string too, so the index has to be tested
        // as well before the cell is dropped.
        if (shared == kOwn && std::holds_alternative<EmptyCell>(cell)) return;
        if (cells.size() >= kMaxCells) {
            return fail(over_limit("more than " + std::to_string(kMaxCells) + " cells hold a value"));
        }
        const std::size_t bytes = text_size(shown);
        // Needed besides the check in text(), which saw just the index of a shared string. The
        // string counts once for every cell showing it, though it is stored once: 1 MiB shown by
        // 10 cells counts as 10 MiB.
        if (bytes > kMaxCellTextBytes - text_bytes_) return fail(too_much_text());
        text_bytes_ += bytes;
        cells.push_back(PlacedCell{cell_row_, cell_col_, shared, std::move(cell)});
    }

    // The cell's own value; a shared string is given by its index instead (the value then
    // stays empty).
    Cell make_cell(std::uint32_t& shared) const {
        if (type_ == "s") {
            std::size_t index = 0;
            const auto [end, ec] = std::from_chars(value_.data(), value_.data() + value_.size(), index);
            // An index that is unreadable or past the end of the table leaves shared at kOwn, so
            // end_cell drops the cell as empty.
            if (ec == std::errc{} && end == value_.data() + value_.size() && index < shared_.size()) {
                shared = static_cast<std::uint32_t>(index);
            }
            return EmptyCell{};
        }
        // Text cells are kept even when the string is empty, unlike a number or date without a
        // value.
        if (type_ == "inlineStr") return inline_;
        if (type_ == "str") return value_;
        if (type_ == "b") return value_ == "1" || value_ == "true";
        if (type_ == "e") return ErrorCell{value_};
        if (type_ == "d") return value_.empty() ? Cell{EmptyCell{}} : Cell{DateTimeText{value_}};
        if (value_.empty()) return EmptyCell{};
        double number = 0;
        const auto [end, ec] = std::from_chars(value_.data(), value_.data() + value_.size(), number);
        // The whole text has to be a number; "12abc" gives an empty cell and not 12.
        if (ec != std::errc{} || end != value_.data() + value_.size()) return EmptyCell{};
        return number;
    }

    // "C2:D2". A range that is malformed or lies beyond the sheet covers no cell that can
    // hold a value and is passed over.
    void add_merged(const char* ref) {
        if (ref == nullptr) return;
        const std::string_view text(ref);
        const auto colon = text.find(':');
        if (colon == std::string_view::npos) return;
        MergedRange range;
        // The corners must be given as top left and bottom right: "D2:C2" is passed over. One
        // reference without a colon has already been left out above.
        if (parse_reference(text.substr(0, colon), range.first_row, range.first_col) != Reference::Read ||
            parse_reference(text.substr(colon + 1), range.last_row, range.last_col) != Reference::Read ||
            range.last_row < range.first_row || range.last_col < range.first_col) {
            return;
        }
        if (merged.size() >= kMaxCells) {
            return fail(over_limit("more than " + std::to_string(kMaxCells) + " merged ranges"));
        }
        merged.push_back(range);
    }

    // Held by reference, so the table must outlive the handler; end_cell looks up the size of
    // shared strings in it.
    const std::vector<Cell>& shared_;
    std::uint32_t row_ = 0;
    std::uint32_t next_row_ = 0;
    std::uint32_t next_col_ = 0;
    std::uint32_t cell_row_ = 0;
    std::uint32_t cell_col_ = 0;
    std::uint64_t text_bytes_ = 0;
    bool in_cell_ = false;
    bool in_v_ = false;
    bool in_t_ = false;
    int in_phonetic_ = 0;
    std::string type_;
    std::string value_;
    std::string inline_;
};

bool place_before(std::uint32_t row_a, std::uint32_t col_a, std::uint32_t row_b, std::uint32_t col_b) {
    return row_a != row_b ? row_a < row_b : col_a < col_b;
}

}  // namespace

// ---- Sheet ----

std::string column_letters(std::size_t col) {
    // The reverse of the sum in parse_reference. There is no zero digit, hence the n - 1: column
    // 27 starts with n = 28, giving 'B' (27 % 26 = 1), then n = 1, giving 'A', so "AB".
    std::string out;
    for (std::size_t n = col + 1; n > 0; n = (n - 1) / 26) out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
    return out;
}

std::string cell_reference(std::size_t row, std::size_t col) { return column_letters(col) + std::to_string(row + 1); }

// Empty cells are not stored but still count towards height and width. Going row by row and left
// to right gives the cell order that row_start and find search by. All values are the cells' own,
// so no shared table is needed.
Sheet Sheet::from_rows(const Rows& rows, std::vector<MergedRange> merged) {
    Sheet out;
    out.merged_ = std::move(merged);
    out.height_ = rows.size();
    for (std::size_t r = 0; r < rows.size(); ++r) {
        out.width_ = std::max(out.width_, rows[r].size());
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            if (std::holds_alternative<EmptyCell>(rows[r][c])) continue;
            out.cells_.push_back(PlacedCell{static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c),
                                            detail::kOwnValue, rows[r][c]});
        }
    }
    return out;
}

// index counts stored cells, not places on the sheet, and has to be below their number.
Sheet::Entry Sheet::operator[](std::size_t index) const {
    const PlacedCell& p = cells_[index];
    return Entry{p.row, p.col, p.shared == detail::kOwnValue ? p.value : (*shared_)[p.shared]};
}

// Index of the first stored cell at or after the row. An empty row gives the start of the next
// filled one, and a row past the last gives the number of cells, so row_start(r) to row_start(r +
// 1) spans row r.
std::size_t Sheet::row_start(std::size_t row) const {
    const auto it = std::lower_bound(cells_.begin(), cells_.end(), row,
                                     [](const PlacedCell& p, std::size_t r) { return p.row < r; });
    return static_cast<std::size_t>(it - cells_.begin());
}

// A binary search, which relies on the cells being sorted by row and then column. Null means that
// the place is empty or outside the sheet.
const Cell* Sheet::find(std::size_t row, std::size_t col) const {
    const auto it = std::lower_bound(cells_.begin(), cells_.end(), std::pair{row, col},
                                     [](const PlacedCell& p, const std::pair<std::size_t, std::size_t>& place) {
                                         return p.row != place.first ? p.row < place.first : p.col < place.second;
                                     });
    if (it == cells_.end() || it->row != row || it->col != col) return nullptr;
    // The entry is a temporary, but its value refers to the stored cell or shared string, so the
    // pointer outlasts this call; it must not outlive those.
    return &(*this)[static_cast<std::size_t>(it - cells_.begin())].value;
}

// ---- Workbook ----

std::expected<Workbook, ReadError> Workbook::open(std::string_view bytes) {
    auto archive = open_archive(bytes);
    if (!archive) return std::unexpected(archive.error());
    if (auto limits = check_limits(archive->get()); !limits) return std::unexpected(limits.error());

    WorkbookHandler sheets;
    auto workbook_xml = parse_entry(archive->get(), "xl/workbook.xml", sheets);
    if (!workbook_xml) return std::unexpected(workbook_xml.error());
    // This part alone is required. Without relationships the fallback paths below are used, and
    // without shared strings the table is empty.
    if (!*workbook_xml) return std::unexpected(damaged("xl/workbook.xml is missing"));

    RelsHandler rels;
    if (auto parsed = parse_entry(archive->get(), "xl/_rels/workbook.xml.rels", rels); !parsed) {
        return std::unexpected(parsed.error());
    }
    SharedStringsHandler shared;
    if (auto parsed = parse_entry(archive->get(), "xl/sharedStrings.xml", shared); !parsed) {
        return std::unexpected(parsed.error());
    }

    Workbook out;
    // The caller's bytes need not outlive this call: read_sheet opens the archive again from this
    // copy.
    out.bytes_.assign(bytes);
    // Shared ownership lets a Sheet go on using the strings after its Workbook is gone.
    out.shared_strings_ = std::make_shared<const std::vector<Cell>>(std::move(shared.strings));
    for (std::size_t i = 0; i < sheets.sheets.size(); ++i) {
        const auto& sheet = sheets.sheets[i];
        auto target = rels.targets.find(sheet.rel_id);
        // names_ and paths_ grow together; read_sheet finds a path by the index of the name.
        out.names_.push_back(sheet.name);
        // Without a matching relationship the path is built from the sheet's position: the second
        // sheet gives "xl/worksheets/sheet2.xml".
        out.paths_.push_back(target != rels.targets.end() ? resolve_target(target->second)
                                                          : "xl/worksheets/sheet" + std::to_string(i + 1) + ".xml");
    }
    return out;
}

std::expected<Sheet, ReadError> Workbook::read_sheet(std::string_view name) const {
    // If two sheets have the same name, the first is read.
    const auto it = std::find(names_.begin(), names_.end(), name);
    if (it == names_.end()) return std::unexpected(damaged("no sheet named '" + std::string(name) + "'"));
    const std::string& path = paths_[static_cast<std::size_t>(it - names_.begin())];
    auto archive = open_archive(bytes_);
    if (!archive) return std::unexpected(archive.error());
    SheetHandler handler(*shared_strings_);
    auto parsed = parse_entry(archive->get(), path, handler);
    if (!parsed) return std::unexpected(parsed.error());
    if (!*parsed) return std::unexpected(damaged(path + " is missing"));

    // Row order, and within a row column order; of two cells at one place the later wins.
    auto& cells = handler.cells;
    const auto before = [](const PlacedCell& a, const PlacedCell& b) { return place_before(a.row, a.col, b.row, b.col); };
    // The sort must be stable: cells at one place keep their document order, which is how the
    // later one is known below. Files already in order skip the sort.
    if (!std::is_sorted(cells.begin(), cells.end(), before)) std::stable_sort(cells.begin(), cells.end(), before);
    const auto same_place = [](const PlacedCell& a, const PlacedCell& b) { return a.row == b.row && a.col == b.col; };
    if (std::adjacent_find(cells.begin(), cells.end(), same_place) != cells.end()) {
        std::vector<PlacedCell> kept;
        kept.reserve(cells.size());
        for (std::size_t i = 0; i < cells.size(); ++i) {
            // Passes over a cell if its successor has the same place, so the last of each run is
            // kept.
            if (i + 1 < cells.size() && same_place(cells[i], cells[i + 1])) continue;
            kept.push_back(std::move(cells[i]));
        }
        cells = std::move(kept);
    }

    Sheet sheet;
    sheet.shared_ = shared_strings_;
    // Without a stored cell there is no range to measure, so the sheet stays empty and its merged
    // ranges are left out.
    if (cells.empty()) return sheet;
    std::uint32_t left = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t right = 0;
    for (const auto& c : cells) {
        left = std::min(left, c.col);
        right = std::max(right, c.col);
    }
    // Rows are sorted, so the first and last cell give top and bottom; columns are sorted just
    // within a row, hence the scan above. Cells at B3 and D7 give top 2, left 1, height 5 and
    // width 3.
    const std::uint32_t top = cells.front().row;
    sheet.height_ = std::size_t{cells.back().row} - top + 1;
    sheet.width_ = std::size_t{right} - left + 1;
    sheet.origin_row_ = top;
    sheet.origin_col_ = left;
    for (auto& c : cells) {
        // From here on positions count from the top left of the filled range; origin_row_ and
        // origin_col_ hold what to add to get back to the sheet's own.
        c.row -= top;
        c.col -= left;
    }
    sheet.cells_ = std::move(cells);
    for (auto m : handler.merged) {
        // Also keeps the unsigned subtractions below from wrapping around. The far corner is not
        // clipped, so a merged range may reach past height_ or width_.
        if (m.first_row < top || m.first_col < left) continue;  // its value lies outside the range
        m.first_row -= top;
        m.last_row -= top;
        m.first_col -= left;
        m.last_col -= left;
        sheet.merged_.push_back(m);
    }
    return sheet;
}

}  // namespace vorandel::import_export::xlsx
