#pragma once
// A small PDF writer over libharu for the system's printouts: pages of a given size,
// text in the standard fonts Helvetica and Helvetica-Bold (WinAnsi, not embedded),
// straight lines, and the finished document in memory. Positions are millimetres from
// the bottom-left corner of the page. Every text passes pdf_safe_text first, so
// nothing a request or a stored row holds reaches the PDF unsanitised.

#include <memory>
#include <string>
#include <string_view>

#include "vorandel/ledger/core_error.hpp"

namespace vorandel::api::pdf {

// Points per millimetre.
inline constexpr float kPointsPerMm = 2.834646F;

// Text fit for the standard PDF fonts: UTF-8 turned into the WinAnsi code page; tabs and
// line breaks become blanks, other control characters are dropped, characters outside
// the code page and invalid UTF-8 become "?".
std::string pdf_safe_text(std::string_view utf8);

enum class Font { Regular, Bold };

class Document {
public:
    // A new document with its title; fails only when the writer cannot start.
    static Result<Document> create(std::string_view title);

    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    ~Document();

    // Adds a page and makes it the page drawn on: A4 portrait, or a size in points.
    Result<void> add_a4_page();
    Result<void> add_page(float width_points, float height_points);

    // Draws on the current page (nothing happens before the first page).
    void text(Font font, float size, float x_mm, float y_mm, std::string_view utf8);
    void line(float x1_mm, float y1_mm, float x2_mm, float y2_mm);

    // The whole document as one PDF file.
    Result<std::string> finish();

private:
    struct Impl;
    explicit Document(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorandel::api::pdf
