// The PDF writer shared by the printouts, on libharu.

#include "vorandel/api/pdf/document.hpp"

#include <hpdf.h>

#include <array>
#include <optional>
#include <utility>

#include "vorandel/ledger/text.hpp"

namespace vorandel::api::pdf {
namespace {

// The next code point of a UTF-8 text; nullopt (and one byte consumed) for an invalid sequence.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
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
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return std::nullopt;
    }
    i += len;
    return cp;
}

std::optional<char> win_ansi_byte(char32_t cp) {
    if ((cp >= 0x20 && cp < 0x7F) || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
    for (unsigned b = 0x80; b < 0xA0; ++b) {
        if (cp != 0 && windows_1252_code_point(static_cast<unsigned char>(b)) == cp) return static_cast<char>(b);
    }
    return std::nullopt;
}

struct HaruError {
    HPDF_STATUS error = HPDF_OK;
    HPDF_STATUS detail = 0;
};

void on_haru_error(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user_data) {
    auto* e = static_cast<HaruError*>(user_data);
    if (e->error == HPDF_OK) {
        e->error = error_no;
        e->detail = detail_no;
    }
}

}  // namespace

std::string pdf_safe_text(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto cp = next_code_point(utf8, i);
        if (!cp) {
            out.push_back('?');
            continue;
        }
        if (*cp == '\t' || *cp == '\n' || *cp == '\r') {
            out.push_back(' ');
            continue;
        }
        if (*cp < 0x20 || (*cp >= 0x7F && *cp < 0xA0)) continue;  // control characters
        out.push_back(win_ansi_byte(*cp).value_or('?'));
    }
    return out;
}

struct Document::Impl {
    // The error record must outlive the document, whose error handler points at it.
    HaruError error;
    HPDF_Doc doc = nullptr;
    HPDF_Font regular = nullptr;
    HPDF_Font bold = nullptr;
    HPDF_Page page = nullptr;

    ~Impl() {
        if (doc != nullptr) HPDF_Free(doc);
    }
};

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

namespace {

// Document information strings are read in the PDF's own text encoding, not in the fonts'
// code page: the two differ only in 0x80-0x9F, which is mapped here (0x81, 0x8D, 0x8F,
// 0x90 and 0x9D are unused in the code page and cannot occur).
std::string pdf_info_text(std::string text) {
    static constexpr unsigned char kFromCodePage[32] = {
        0xA0, 0x3F, 0x91, 0x86, 0x8C, 0x83, 0x81, 0x82, 0x1A, 0x8B, 0x97, 0x88, 0x96, 0x3F, 0x99, 0x3F,
        0x3F, 0x8F, 0x90, 0x8D, 0x8E, 0x80, 0x85, 0x84, 0x1F, 0x92, 0x9D, 0x89, 0x9C, 0x3F, 0x9E, 0x98};
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 && byte <= 0x9F) c = static_cast<char>(kFromCodePage[byte - 0x80]);
    }
    return text;
}

}  // namespace

Result<Document> Document::create(std::string_view title) {
    auto impl = std::make_unique<Impl>();
    impl->doc = HPDF_New(on_haru_error, &impl->error);
    if (impl->doc == nullptr) return fail(CoreError::internal("PDF: cannot create the document"));
    const std::string safe_title = pdf_info_text(pdf_safe_text(title));
    HPDF_SetInfoAttr(impl->doc, HPDF_INFO_TITLE, safe_title.c_str());
    impl->regular = HPDF_GetFont(impl->doc, "Helvetica", "WinAnsiEncoding");
    impl->bold = HPDF_GetFont(impl->doc, "Helvetica-Bold", "WinAnsiEncoding");
    if (impl->regular == nullptr || impl->bold == nullptr) {
        return fail(CoreError::internal("PDF: standard fonts unavailable"));
    }
    return Document(std::move(impl));
}

Result<void> Document::add_a4_page() {
    HPDF_Page page = HPDF_AddPage(impl_->doc);
    if (page == nullptr) return fail(CoreError::internal("PDF: cannot add a page"));
    HPDF_Page_SetSize(page, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);
    impl_->page = page;
    return {};
}

Result<void> Document::add_page(float width_points, float height_points) {
    HPDF_Page page = HPDF_AddPage(impl_->doc);
    if (page == nullptr) return fail(CoreError::internal("PDF: cannot add a page"));
    HPDF_Page_SetWidth(page, width_points);
    HPDF_Page_SetHeight(page, height_points);
    impl_->page = page;
    return {};
}

void Document::text(Font font, float size, float x_mm, float y_mm, std::string_view utf8) {
    if (impl_->page == nullptr) return;
    const std::string safe = pdf_safe_text(utf8);
    HPDF_Page page = impl_->page;
    HPDF_Page_BeginText(page);
    HPDF_Page_MoveTextPos(page, x_mm * kPointsPerMm, y_mm * kPointsPerMm);
    HPDF_Page_SetFontAndSize(page, font == Font::Bold ? impl_->bold : impl_->regular, size);
    HPDF_Page_ShowText(page, safe.c_str());
    HPDF_Page_EndText(page);
}

void Document::line(float x1_mm, float y1_mm, float x2_mm, float y2_mm) {
    if (impl_->page == nullptr) return;
    HPDF_Page page = impl_->page;
    HPDF_Page_MoveTo(page, x1_mm * kPointsPerMm, y1_mm * kPointsPerMm);
    HPDF_Page_LineTo(page, x2_mm * kPointsPerMm, y2_mm * kPointsPerMm);
    HPDF_Page_Stroke(page);
}

Result<std::string> Document::finish() {
    if (HPDF_SaveToStream(impl_->doc) != HPDF_OK || impl_->error.error != HPDF_OK) {
        return fail(CoreError::internal("PDF: writing failed with code " + std::to_string(impl_->error.error) + "/" +
                                        std::to_string(impl_->error.detail)));
    }
    std::string out;
    out.reserve(HPDF_GetStreamSize(impl_->doc));
    std::array<HPDF_BYTE, 8192> buffer{};
    while (true) {
        HPDF_UINT32 size = buffer.size();
        const HPDF_STATUS status = HPDF_ReadFromStream(impl_->doc, buffer.data(), &size);
        out.append(reinterpret_cast<const char*>(buffer.data()), size);
        if (status == HPDF_STREAM_EOF) break;
        if (status != HPDF_OK) return fail(CoreError::internal("PDF: reading the saved document failed"));
        if (size == 0) break;
    }
    return out;
}

}  // namespace vorandel::api::pdf
