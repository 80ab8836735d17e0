#pragma once
// A small PDF writer over libharu for the system's printouts: pages of a given size,
// text in an embedded Unicode TrueType font (regular and bold), measured and wrapped in
// that font, straight lines, and the finished document in memory. Positions are
// millimetres from the bottom-left corner of the page. Every text passes pdf_safe_text
// first, and a character the font has no glyph for is drawn as the replacement mark, so
// nothing a request or a stored row holds reaches the PDF unsanitised or goes missing.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/ledger/core_error.hpp"

namespace vorandel::api::pdf {

// Points per millimetre.
inline constexpr float kPointsPerMm = 2.834646F;

// The font files the documents embed (Debian's fonts-dejavu-core).
inline constexpr const char* kRegularFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr const char* kBoldFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// Text fit for a PDF text object, still UTF-8: tabs and line breaks become blanks, other
// control characters are dropped, and invalid UTF-8 (one mark per byte) and characters
// beyond the Basic Multilingual Plane become U+FFFD.
std::string pdf_safe_text(std::string_view utf8);

// The distance in millimetres from one baseline to the next of wrapped text at `size` points.
float line_step(float size);

enum class Font { Regular, Bold };

// The two font files of a document.
struct FontFiles {
    std::string regular = kRegularFontFile;
    std::string bold = kBoldFontFile;
};

class Document {
public:
    // A new document with its title and the two fonts embedded; fails when the writer
    // cannot start or a font file cannot be loaded (a document in a font without the
    // letters would misprint names).
    static Result<Document> create(std::string_view title, const FontFiles& fonts = FontFiles{});

    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    ~Document();

    // Adds a page and makes it the page drawn on: A4 portrait, or a size in points.
    Result<void> add_a4_page();
    Result<void> add_page(float width_points, float height_points);

    // The width in millimetres of the text as drawn in the font at `size` points.
    [[nodiscard]] float text_width(Font font, float size, std::string_view utf8) const;
    // The text in lines no wider than `width_mm`, as drawn: broken at blanks, and a word
    // longer than a line broken between two characters. A text that fits is one line as
    // it stands; a blank text is one empty line.
    [[nodiscard]] std::vector<std::string> wrap(Font font, float size, std::string_view utf8, float width_mm) const;
    // `size`, or the smaller size at which the text fits `width_mm` (for an amount that
    // must stay on one line within its column).
    [[nodiscard]] float fitting_size(Font font, float size, std::string_view utf8, float width_mm) const;

    // Draws on the current page (nothing happens before the first page): a text starting
    // at x, or ending at x (right-aligned), with its baseline at y.
    void text(Font font, float size, float x_mm, float y_mm, std::string_view utf8);
    void text_right(Font font, float size, float right_mm, float y_mm, std::string_view utf8);
    void line(float x1_mm, float y1_mm, float x2_mm, float y2_mm);

    // The whole document as one PDF file.
    Result<std::string> finish();

private:
    struct Impl;
    explicit Document(std::unique_ptr<Impl> impl);
    [[nodiscard]] std::string printable(Font font, std::string_view utf8) const;
    [[nodiscard]] float printable_width(Font font, float size, std::string_view text) const;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorandel::api::pdf
