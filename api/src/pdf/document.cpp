// The PDF writer shared by the printouts, on libharu.

#include "vorandel/api/pdf/document.hpp"

#include <hpdf.h>
#include <hpdf_font.h>
#include <hpdf_fontdef.h>
#include <hpdf_objects.h>
#include <hpdf_streams.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "vorandel/ledger/text.hpp"

namespace vorandel::api::pdf {
namespace {

// Drawn for a character that cannot be shown: invalid UTF-8, or a letter the font lacks.
constexpr char32_t kReplacementMark = U'\uFFFD';

// The next code point of a UTF-8 text; nullopt (and one byte consumed) for an invalid sequence.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    // The smallest value that needs this length. A smaller result is an overlong form: C0 80
    // decodes to 0, below 0x80, and is refused.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return std::nullopt;
    }
    // A sequence cut off by the end of the text costs one byte, so the bytes after the lead are
    // read again on their own.
    if (i + len > s.size()) {
        ++i;
        return std::nullopt;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return std::nullopt;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Surrogates are refused as well: ED A0 80 decodes to 0xD800. As one byte is consumed per
    // failure, these three bytes give three invalid results.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return std::nullopt;
    }
    i += len;
    return cp;
}

struct HaruError {
    HPDF_STATUS error = HPDF_OK;
    HPDF_STATUS detail = 0;
};

// Keeps the first error, since later ones are often just its consequences. It returns normally, so
// the failing libharu call still hands its status to the caller.
void on_haru_error(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user_data) {
    auto* e = static_cast<HaruError*>(user_data);
    if (e->error == HPDF_OK) {
        e->error = error_no;
        e->detail = detail_no;
    }
}

}  // namespace

// Yields text within the 16-bit range that has_glyph and the ToUnicode map cover. Dropping control
// characters also removes NUL, so the text can go to libharu as a C string without being cut
// short.
std::string pdf_safe_text(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto cp = next_code_point(utf8, i);
        if (!cp || *cp > 0xFFFF) {
            append_utf8(out, kReplacementMark);
            continue;
        }
        if (*cp == '\t' || *cp == '\n' || *cp == '\r') {
            out.push_back(' ');
            continue;
        }
        if (*cp < 0x20 || (*cp >= 0x7F && *cp < 0xA0)) continue;  // control characters
        append_utf8(out, *cp);
    }
    return out;
}

float line_step(float size) { return size * 1.25F / kPointsPerMm; }

// Lives behind a pointer so that its address stays the same when a Document is moved; libharu
// holds the address of `error`.
struct Document::Impl {
    // The error record must outlive the document, whose error handler points at it.
    HaruError error;
    HPDF_Doc doc = nullptr;
    HPDF_Font regular = nullptr;
    HPDF_Font bold = nullptr;
    // The page being drawn on, owned by `doc`. It is null until a page is added, and text and line
    // draw nothing until then.
    HPDF_Page page = nullptr;

    [[nodiscard]] HPDF_Font font(Font f) const { return f == Font::Bold ? bold : regular; }

    ~Impl() {
        // Frees the fonts and pages along with the document, so their handles need no release of
        // their own.
        if (doc != nullptr) HPDF_Free(doc);
    }
};

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from Document has no Impl and may only be destroyed or assigned to.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

namespace {

// Whether the embedded font has a glyph for the character (glyph 0 is the font's
// "missing" box, which a reader would not recognise as a mark).
bool has_glyph(HPDF_Font font, char32_t cp) {
    // Reads libharu's internal font record as a TrueType one, so it fits fonts from load_font. The
    // cast keeps 16 bits: callers must pass nothing above 0xFFFF, or another character's glyph
    // would be looked up.
    const auto* attr = static_cast<HPDF_FontAttr>(font->attr);
    return HPDF_TTFontDef_GetGlyphid(attr->fontdef, static_cast<HPDF_UINT16>(cp)) != 0;
}

// libharu gives a font in its UTF-8 encoding a ToUnicode map that is really its code
// map (a "cidrange" of codes to glyph ids), which readers reject or only guess from when
// text is copied or searched. The codes it writes are the UTF-16 units of the text, so
// the map readers need is the identity: written here in place of the other.
void write_identity_to_unicode(HPDF_Font font) {
    auto* attr = static_cast<HPDF_FontAttr>(font->attr);
    if (attr->cmap_stream == nullptr || attr->cmap_stream->stream == nullptr) return;
    HPDF_Stream s = attr->cmap_stream->stream;
    // The old map has to go first, because the write below appends.
    HPDF_MemStream_FreeData(s);
    std::string map =
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
        "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
        "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    std::vector<unsigned> high_bytes;
    for (unsigned h = 0; h < 256; ++h) {
        if (h < 0xD8 || h > 0xDF) high_bytes.push_back(h);  // surrogates are never written
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    // A CMap block may hold at most 100 ranges. The 248 high bytes left without the surrogates
    // make blocks of 100, 100 and 48.
    for (std::size_t i = 0; i < high_bytes.size(); i += 100) {
        const std::size_t count = std::min<std::size_t>(100, high_bytes.size() - i);
        map += std::to_string(count) + " beginbfrange\n";
        for (std::size_t k = 0; k < count; ++k) {
            const std::string h{kHex[high_bytes[i + k] >> 4], kHex[high_bytes[i + k] & 0xF]};
            // One range per high byte, such as <4100> <41FF> <4100>, because only the last byte
            // may vary within a range.
            map += "<" + h + "00> <" + h + "FF> <" + h + "00>\n";
        }
        map += "endbfrange\n";
    }
    map += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
    HPDF_Stream_Write(s, reinterpret_cast<const HPDF_BYTE*>(map.data()), static_cast<HPDF_UINT>(map.size()));
}

// One embedded font in the UTF-8 encoding; null when the file cannot be loaded.
HPDF_Font load_font(HPDF_Doc doc, const std::string& file) {
    // HPDF_TRUE embeds the font in the document, so a reader does not need it installed.
    const char* name = HPDF_LoadTTFontFromFile(doc, file.c_str(), HPDF_TRUE);
    if (name == nullptr) return nullptr;
    HPDF_Font font = HPDF_GetFont(doc, name, "UTF-8");
    if (font != nullptr) write_identity_to_unicode(font);
    return font;
}

}  // namespace

// Builds the document in a fixed order: compression, encodings, fonts, then the title. Until the
// Impl moves into the Document, an early return frees the libharu document through ~Impl.
Result<Document> Document::create(std::string_view title, const FontFiles& fonts) {
    auto impl = std::make_unique<Impl>();
    impl->doc = HPDF_New(on_haru_error, &impl->error);
    if (impl->doc == nullptr) return fail(CoreError::internal("PDF: cannot create the document"));
    // Compression is set first: it applies to the streams made after it, the fonts too.
    HPDF_SetCompressionMode(impl->doc, HPDF_COMP_ALL);
    // Has to come before the fonts, which load_font asks for under the encoding name "UTF-8".
    if (HPDF_UseUTFEncodings(impl->doc) != HPDF_OK || HPDF_SetCurrentEncoder(impl->doc, "UTF-8") != HPDF_OK) {
        return fail(CoreError::internal("PDF: the UTF-8 encoding is unavailable"));
    }
    for (const auto& [file, font] : {std::pair{&fonts.regular, &impl->regular}, std::pair{&fonts.bold, &impl->bold}}) {
        *font = load_font(impl->doc, *file);
        // The recorded error is checked too, as a font handle can come back although a step on the
        // way failed.
        if (*font == nullptr || impl->error.error != HPDF_OK) {
            return fail(CoreError::internal("PDF: the font " + *file + " cannot be loaded (error " +
                                            std::to_string(impl->error.error) +
                                            "); it is installed with the package fonts-dejavu-core"));
        }
    }
    Document document(std::move(impl));
    // Document information is written through the current encoder, the UTF-8 one, as
    // UTF-16 with a byte-order mark, as readers expect.
    const std::string safe_title = document.printable(Font::Regular, title);
    HPDF_SetInfoAttr(document.impl_->doc, HPDF_INFO_TITLE, safe_title.c_str());
    return document;
}

// The new page becomes the one that text and line draw on; this class offers no way back to an
// earlier page.
Result<void> Document::add_a4_page() {
    HPDF_Page page = HPDF_AddPage(impl_->doc);
    if (page == nullptr) return fail(CoreError::internal("PDF: cannot add a page"));
    HPDF_Page_SetSize(page, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);
    impl_->page = page;
    return {};
}

// Takes points, unlike the drawing methods, which take millimetres.
Result<void> Document::add_page(float width_points, float height_points) {
    HPDF_Page page = HPDF_AddPage(impl_->doc);
    if (page == nullptr) return fail(CoreError::internal("PDF: cannot add a page"));
    HPDF_Page_SetWidth(page, width_points);
    HPDF_Page_SetHeight(page, height_points);
    impl_->page = page;
    return {};
}

// Replaces what the font has no glyph for by the replacement mark, or by '?' when the font lacks
// that too. Running it on its own output changes nothing, so lines from wrap can be passed to
// text.
std::string Document::printable(Font font, std::string_view utf8) const {
    const std::string safe = pdf_safe_text(utf8);
    HPDF_Font f = impl_->font(font);
    const char32_t mark = has_glyph(f, kReplacementMark) ? kReplacementMark : U'?';
    std::string out;
    out.reserve(safe.size());
    std::size_t i = 0;
    while (i < safe.size()) {
        const char32_t cp = next_code_point(safe, i).value_or(kReplacementMark);
        append_utf8(out, has_glyph(f, cp) ? cp : mark);
    }
    return out;
}

// Expects text that has been through printable for the same font. libharu measures in thousandths
// of the type size: a width of 500 at size 10 is 5 points, then converted to millimetres.
float Document::printable_width(Font font, float size, std::string_view text) const {
    if (text.empty()) return 0.0F;
    const HPDF_TextWidth w = HPDF_Font_TextWidth(impl_->font(font), reinterpret_cast<const HPDF_BYTE*>(text.data()),
                                                 static_cast<HPDF_UINT>(text.size()));
    return static_cast<float>(w.width) * size / 1000.0F / kPointsPerMm;
}

float Document::text_width(Font font, float size, std::string_view utf8) const {
    return printable_width(font, size, printable(font, utf8));
}

// Text that fits comes back unchanged, spaces included. Otherwise words are packed greedily and
// runs of spaces shrink to one. The result has at least one line, an empty one for empty text.
std::vector<std::string> Document::wrap(Font font, float size, std::string_view utf8, float width_mm) const {
    const std::string text = printable(font, utf8);
    if (printable_width(font, size, text) <= width_mm) return {text};
    std::vector<std::string> lines;
    std::string line;
    const auto fits = [&](std::string_view candidate) { return printable_width(font, size, candidate) <= width_mm; };
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ') ++i;
        // No word was found, so only trailing spaces were left.
        if (start == i) break;
        std::string_view word = std::string_view(text).substr(start, i - start);
        if (!line.empty()) {
            if (fits(line + " " + std::string(word))) {
                line += " ";
                line += word;
                continue;
            }
            lines.push_back(std::move(line));
            line.clear();
        }
        // A word longer than a whole line is broken: as many characters as fit, at least one.
        while (!fits(word)) {
            std::size_t cut = 0;
            std::size_t next = 0;
            // Grows the piece one whole character at a time, `cut` trailing `next` by one. If
            // three letters fit and the fourth does not, it stops with next at 4 and cut at 3.
            do {
                cut = next;
                (void)next_code_point(word, next);
            } while (next < word.size() && fits(word.substr(0, next)));
            // Not even the first character fits: take it anyway, otherwise the word would never
            // get shorter.
            if (cut == 0) cut = next;
            lines.emplace_back(word.substr(0, cut));
            word.remove_prefix(cut);
        }
        // The rest of a broken word opens the next line, and following words may still join it.
        line = word;
    }
    // The line can be empty when the last word was broken up completely, and then it is left out.
    // For text of nothing but spaces it is kept, as the only line.
    if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
    return lines;
}

// Width grows in proportion to size, so one division is enough: text 80 mm wide at size 10 gets
// size 5 for 40 mm. Text that fits keeps its size, and the zero check avoids dividing by zero.
float Document::fitting_size(Font font, float size, std::string_view utf8, float width_mm) const {
    const float width = text_width(font, size, utf8);
    return width <= width_mm || width <= 0.0F ? size : size * width_mm / width;
}

// The position is the left end of the baseline. PDF coordinates start at the bottom left, so a
// larger y is higher on the page.
void Document::text(Font font, float size, float x_mm, float y_mm, std::string_view utf8) {
    if (impl_->page == nullptr) return;
    const std::string shown = printable(font, utf8);
    HPDF_Page page = impl_->page;
    HPDF_Page_BeginText(page);
    HPDF_Page_MoveTextPos(page, x_mm * kPointsPerMm, y_mm * kPointsPerMm);
    HPDF_Page_SetFontAndSize(page, impl_->font(font), size);
    HPDF_Page_ShowText(page, shown.c_str());
    HPDF_Page_EndText(page);
}

void Document::text_right(Font font, float size, float right_mm, float y_mm, std::string_view utf8) {
    // text_width and text both pass the input through printable, so the width measured is that of
    // the text drawn, replacements included.
    text(font, size, right_mm - text_width(font, size, utf8), y_mm, utf8);
}

void Document::line(float x1_mm, float y1_mm, float x2_mm, float y2_mm) {
    if (impl_->page == nullptr) return;
    HPDF_Page page = impl_->page;
    HPDF_Page_MoveTo(page, x1_mm * kPointsPerMm, y1_mm * kPointsPerMm);
    HPDF_Page_LineTo(page, x2_mm * kPointsPerMm, y2_mm * kPointsPerMm);
    HPDF_Page_Stroke(page);
}

Result<std::string> Document::finish() {
    // The drawing calls ignore their status. An error they raised is still in the record, which
    // nothing resets, so it makes this call fail.
    if (HPDF_SaveToStream(impl_->doc) != HPDF_OK || impl_->error.error != HPDF_OK) {
        return fail(CoreError::internal("PDF: writing failed with code " + std::to_string(impl_->error.error) + "/" +
                                        std::to_string(impl_->error.detail)));
    }
    std::string out;
    out.reserve(HPDF_GetStreamSize(impl_->doc));
    std::array<HPDF_BYTE, 8192> buffer{};
    while (true) {
        // Both input and output: the room in the buffer going in, the bytes read coming out. It
        // must be set anew in each round.
        HPDF_UINT32 size = buffer.size();
        const HPDF_STATUS status = HPDF_ReadFromStream(impl_->doc, buffer.data(), &size);
        // Appended before the status is looked at, because the last bytes can arrive together with
        // the end-of-stream status.
        out.append(reinterpret_cast<const char*>(buffer.data()), size);
        if (status == HPDF_STREAM_EOF) break;
        if (status != HPDF_OK) return fail(CoreError::internal("PDF: reading the saved document failed"));
        // Stops the loop if libharu reports success without delivering anything.
        if (size == 0) break;
    }
    return out;
}

}  // namespace vorandel::api::pdf
