// xlsx reading: the archive through libzip, the XML parts through expat (streamed, with
// document type declarations refused so no entity can be defined or expanded).

#include "vorandel/import_export/xlsx/workbook.hpp"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <optional>

namespace vorandel::import_export::xlsx {
namespace {

// ---- archive ----

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

std::expected<ZipHandle, std::string> open_archive(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
        std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected(message);
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
        std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        zip_source_free(source);
        return std::unexpected(message);
    }
    zip_error_fini(&error);
    return ZipHandle(archive);
}

// Checks the entry count and the declared unpacked size of the whole archive.
std::expected<void, std::string> check_limits(zip_t* archive) {
    const zip_int64_t entries = zip_get_num_entries(archive, 0);
    if (entries < 0) return std::unexpected(std::string("unreadable archive directory"));
    if (static_cast<std::uint64_t>(entries) > kMaxEntries) {
        return std::unexpected("too many archive entries (" + std::to_string(entries) + ", at most 1000)");
    }
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < entries; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
        if ((st.valid & ZIP_STAT_SIZE) == 0) continue;
        total += st.size;
        if (total > kMaxUnpackedBytes) return std::unexpected(std::string("archive unpacks to more than 100 MiB"));
    }
    return {};
}

// The entry's bytes; nullopt when the archive has no such entry. Never reads more than
// the unpacked-size limit, whatever the entry's header claims.
std::expected<std::optional<std::string>, std::string> read_entry(zip_t* archive, const std::string& name) {
    const zip_int64_t index = zip_name_locate(archive, name.c_str(), 0);
    if (index < 0) return std::optional<std::string>{};
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
    if (file == nullptr) return std::unexpected(name + ": " + zip_strerror(archive));
    std::string out;
    char buffer[65536];
    while (true) {
        const zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
        if (n < 0) {
            std::string message = name + ": " + zip_file_strerror(file);
            zip_fclose(file);
            return std::unexpected(message);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > kMaxUnpackedBytes) {
            zip_fclose(file);
            return std::unexpected(std::string("archive unpacks to more than 100 MiB"));
        }
    }
    zip_fclose(file);
    return std::optional<std::string>{std::move(out)};
}

// ---- XML ----

std::string_view local_name(const char* name) {
    std::string_view n(name);
    const auto colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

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
        if (name.size() > 3 && name.ends_with(":id")) return attrs[i + 1];
    }
    return nullptr;
}

class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    virtual void start(std::string_view, const char**) {}
    virtual void end(std::string_view) {}
    virtual void text(std::string_view) {}
};

struct ParseContext {
    XML_Parser parser;
    XmlHandler* handler;
    bool refused = false;
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto* ctx = static_cast<ParseContext*>(data);
    ctx->handler->start(local_name(name), attrs);
}
void XMLCALL on_end(void* data, const XML_Char* name) {
    static_cast<ParseContext*>(data)->handler->end(local_name(name));
}
void XMLCALL on_text(void* data, const XML_Char* s, int len) {
    static_cast<ParseContext*>(data)->handler->text(std::string_view(s, static_cast<std::size_t>(len)));
}
void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* ctx = static_cast<ParseContext*>(data);
    ctx->refused = true;
    XML_StopParser(ctx->parser, XML_FALSE);
}
void XMLCALL on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                       const XML_Char*, const XML_Char*) {
    auto* ctx = static_cast<ParseContext*>(data);
    ctx->refused = true;
    XML_StopParser(ctx->parser, XML_FALSE);
}

std::expected<void, std::string> parse_xml(std::string_view document, const std::string& part, XmlHandler& handler) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) return std::unexpected(part + ": out of memory");
    ParseContext ctx{parser, &handler};
    XML_SetUserData(parser, &ctx);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    XML_SetStartDoctypeDeclHandler(parser, on_doctype);
    XML_SetEntityDeclHandler(parser, on_entity);
    // Documents arrive whole; feed them in pieces that fit expat's int length.
    constexpr std::size_t kChunk = 1 << 20;
    XML_Status status = XML_STATUS_OK;
    std::size_t offset = 0;
    do {
        const std::size_t n = std::min(kChunk, document.size() - offset);
        const bool last = offset + n == document.size();
        status = XML_Parse(parser, document.data() + offset, static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
        offset += n;
    } while (status == XML_STATUS_OK && offset < document.size());
    std::expected<void, std::string> result;
    if (ctx.refused) {
        result = std::unexpected(part + ": document type declarations are not allowed");
    } else if (status != XML_STATUS_OK) {
        result = std::unexpected(part + ": " + XML_ErrorString(XML_GetErrorCode(parser)) + " at line " +
                                 std::to_string(XML_GetCurrentLineNumber(parser)));
    }
    XML_ParserFree(parser);
    return result;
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
        const char* n = attribute(attrs, "name");
        const char* id = relationship_id(attrs);
        sheets.push_back(SheetEntry{n ? n : "", id ? id : ""});
    }
};

class RelsHandler : public XmlHandler {
public:
    std::map<std::string, std::string> targets;
    void start(std::string_view name, const char** attrs) override {
        if (name != "Relationship") return;
        const char* id = attribute(attrs, "Id");
        const char* target = attribute(attrs, "Target");
        if (id && target) targets[id] = target;
    }
};

// Shared strings: the text runs of each <si>, phonetic runs left out.
class SharedStringsHandler : public XmlHandler {
public:
    std::vector<std::string> strings;
    void start(std::string_view name, const char**) override {
        if (name == "si") {
            strings.emplace_back();
            in_si_ = true;
        } else if (name == "rPh") {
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
        if (in_si_ && in_t_ && in_phonetic_ == 0) strings.back().append(s);
    }

private:
    bool in_si_ = false;
    bool in_t_ = false;
    int in_phonetic_ = 0;
};

std::string resolve_target(const std::string& target) {
    if (target.starts_with("/")) return target.substr(1);
    std::string path = "xl/" + target;
    // "xl/../x" style targets are not used by workbook writers; keep the path as written.
    return path;
}

// ---- sheet ----

struct RawCell {
    std::size_t row;
    std::size_t col;
    Cell value;
};

// "AB12" -> column 27 (0-based), row 11 (0-based).
bool parse_reference(std::string_view ref, std::size_t& row, std::size_t& col) {
    std::size_t i = 0;
    std::size_t c = 0;
    while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z') {
        c = c * 26 + static_cast<std::size_t>(ref[i] - 'A' + 1);
        if (c > 16384) return false;
        ++i;
    }
    if (i == 0 || i == ref.size()) return false;
    std::size_t r = 0;
    const auto [end, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), r);
    if (ec != std::errc{} || end != ref.data() + ref.size() || r == 0 || r > 1048576) return false;
    row = r - 1;
    col = c - 1;
    return true;
}

class SheetHandler : public XmlHandler {
public:
    explicit SheetHandler(const std::vector<std::string>& shared) : shared_(shared) {}
    std::vector<RawCell> cells;
    std::string error;

    void start(std::string_view name, const char** attrs) override {
        if (name == "row") {
            const char* r = attribute(attrs, "r");
            std::size_t number = 0;
            if (r != nullptr && std::from_chars(r, r + std::char_traits<char>::length(r), number).ec == std::errc{} &&
                number > 0) {
                row_ = number - 1;
            } else {
                row_ = next_row_;
            }
            next_row_ = row_ + 1;
            next_col_ = 0;
        } else if (name == "c") {
            in_cell_ = true;
            value_.clear();
            inline_.clear();
            const char* t = attribute(attrs, "t");
            type_ = t ? t : "n";
            const char* ref = attribute(attrs, "r");
            std::size_t r = row_;
            std::size_t c = next_col_;
            if (ref == nullptr || !parse_reference(ref, r, c)) {
                r = row_;
                c = next_col_;
            }
            cell_row_ = r;
            cell_col_ = c;
            next_col_ = c + 1;
        } else if (name == "v" && in_cell_) {
            in_v_ = true;
        } else if (name == "t" && in_cell_) {
            in_t_ = true;
        } else if (name == "rPh") {
            ++in_phonetic_;
        }
    }
    void end(std::string_view name) override {
        if (name == "v") in_v_ = false;
        else if (name == "t") in_t_ = false;
        else if (name == "rPh") --in_phonetic_;
        else if (name == "c" && in_cell_) {
            in_cell_ = false;
            Cell cell = make_cell();
            if (!std::holds_alternative<EmptyCell>(cell)) cells.push_back(RawCell{cell_row_, cell_col_, std::move(cell)});
        }
    }
    void text(std::string_view s) override {
        if (in_v_) value_.append(s);
        else if (in_t_ && in_phonetic_ == 0) inline_.append(s);
    }

private:
    Cell make_cell() const {
        if (type_ == "s") {
            std::size_t index = 0;
            const auto [end, ec] = std::from_chars(value_.data(), value_.data() + value_.size(), index);
            if (ec != std::errc{} || end != value_.data() + value_.size() || index >= shared_.size()) return EmptyCell{};
            return shared_[index];
        }
        if (type_ == "inlineStr") return inline_;
        if (type_ == "str") return value_;
        if (type_ == "b") return value_ == "1" || value_ == "true";
        if (type_ == "e") return ErrorCell{value_};
        if (type_ == "d") return value_.empty() ? Cell{EmptyCell{}} : Cell{DateTimeText{value_}};
        if (value_.empty()) return EmptyCell{};
        double number = 0;
        const auto [end, ec] = std::from_chars(value_.data(), value_.data() + value_.size(), number);
        if (ec != std::errc{} || end != value_.data() + value_.size()) return EmptyCell{};
        return number;
    }

    const std::vector<std::string>& shared_;
    std::size_t row_ = 0;
    std::size_t next_row_ = 0;
    std::size_t next_col_ = 0;
    std::size_t cell_row_ = 0;
    std::size_t cell_col_ = 0;
    bool in_cell_ = false;
    bool in_v_ = false;
    bool in_t_ = false;
    int in_phonetic_ = 0;
    std::string type_;
    std::string value_;
    std::string inline_;
};

// Used ranges wider or taller than this are refused rather than filled with empty cells.
constexpr std::size_t kMaxRangeCells = 20'000'000;

}  // namespace

std::expected<Workbook, std::string> Workbook::open(std::string_view bytes) {
    auto archive = open_archive(bytes);
    if (!archive) return std::unexpected(archive.error());
    if (auto limits = check_limits(archive->get()); !limits) return std::unexpected(limits.error());

    auto workbook_xml = read_entry(archive->get(), "xl/workbook.xml");
    if (!workbook_xml) return std::unexpected(workbook_xml.error());
    if (!*workbook_xml) return std::unexpected(std::string("xl/workbook.xml is missing"));
    WorkbookHandler sheets;
    if (auto parsed = parse_xml(**workbook_xml, "xl/workbook.xml", sheets); !parsed) return std::unexpected(parsed.error());

    RelsHandler rels;
    auto rels_xml = read_entry(archive->get(), "xl/_rels/workbook.xml.rels");
    if (!rels_xml) return std::unexpected(rels_xml.error());
    if (*rels_xml) {
        if (auto parsed = parse_xml(**rels_xml, "xl/_rels/workbook.xml.rels", rels); !parsed) {
            return std::unexpected(parsed.error());
        }
    }

    SharedStringsHandler shared;
    auto shared_xml = read_entry(archive->get(), "xl/sharedStrings.xml");
    if (!shared_xml) return std::unexpected(shared_xml.error());
    if (*shared_xml) {
        if (auto parsed = parse_xml(**shared_xml, "xl/sharedStrings.xml", shared); !parsed) {
            return std::unexpected(parsed.error());
        }
    }

    Workbook out;
    out.bytes_.assign(bytes);
    out.shared_strings_ = std::move(shared.strings);
    for (std::size_t i = 0; i < sheets.sheets.size(); ++i) {
        const auto& sheet = sheets.sheets[i];
        auto target = rels.targets.find(sheet.rel_id);
        out.names_.push_back(sheet.name);
        out.paths_.push_back(target != rels.targets.end() ? resolve_target(target->second)
                                                          : "xl/worksheets/sheet" + std::to_string(i + 1) + ".xml");
    }
    return out;
}

std::expected<Rows, std::string> Workbook::read_sheet(std::string_view name) const {
    const auto it = std::find(names_.begin(), names_.end(), name);
    if (it == names_.end()) return std::unexpected("no sheet named '" + std::string(name) + "'");
    const std::string& path = paths_[static_cast<std::size_t>(it - names_.begin())];
    auto archive = open_archive(bytes_);
    if (!archive) return std::unexpected(archive.error());
    auto xml = read_entry(archive->get(), path);
    if (!xml) return std::unexpected(xml.error());
    if (!*xml) return std::unexpected(path + " is missing");
    SheetHandler handler(shared_strings_);
    if (auto parsed = parse_xml(**xml, path, handler); !parsed) return std::unexpected(parsed.error());

    Rows rows;
    if (handler.cells.empty()) return rows;
    std::size_t top = std::numeric_limits<std::size_t>::max();
    std::size_t left = top;
    std::size_t bottom = 0;
    std::size_t right = 0;
    for (const auto& cell : handler.cells) {
        top = std::min(top, cell.row);
        left = std::min(left, cell.col);
        bottom = std::max(bottom, cell.row);
        right = std::max(right, cell.col);
    }
    const std::size_t height = bottom - top + 1;
    const std::size_t width = right - left + 1;
    if (height * width > kMaxRangeCells) return std::unexpected(path + ": used range too large");
    rows.assign(height, std::vector<Cell>(width, EmptyCell{}));
    for (auto& cell : handler.cells) rows[cell.row - top][cell.col - left] = std::move(cell.value);
    return rows;
}

}  // namespace vorandel::import_export::xlsx
