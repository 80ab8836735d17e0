#pragma once
// The local text engines of receipt reading: the external program `tesseract` (started
// with an argument vector, never a shell, at most two at once, each run in a private
// temporary folder that is always removed) and the reading of PDF receipts, by their
// own text layer, by sending their JPEG images to the OCR service, or page by page
// rendered at 300 dpi and read by the program. An upload is read only when its first
// bytes show an image or a PDF, and a program only ever reads our own copy of it, named
// for its real type. Failures are one text each; the caller decides whether to fall back
// or report.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorandel::api::ocr {

// One run of an outside program: what it wrote (each stream kept to its first 1 MiB),
// whether the limit ended it, and its wait status.
struct ProgramRun {
    std::string out;
    std::string err;
    bool timed_out = false;
    int status = 0;  // as waitpid reports it
};

// Starts the program with the argument vector (no shell; a bare name is looked up on the
// search path), standard input from /dev/null, in a process group of its own, and
// captures standard output and error until both close. When that takes longer than
// `limit` the whole group is killed: the program and whatever it started. `environment`
// entries ("NAME=value") replace or add to the server's own. Error: the errno of a
// failed start.
std::expected<ProgramRun, int> run_program(const std::string& program, const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit,
                                           const std::vector<std::string>& environment = {});

// What an upload is, by its first bytes.
enum class ReceiptFileKind : std::uint8_t { Jpeg, Png, Tiff, WebP, Gif, Bmp, Pdf };

// The refusal of an upload that is neither.
inline constexpr std::string_view kNotImageOrPdf = "not an image or PDF";

// JPEG (FF D8 FF), PNG, TIFF (either byte order), WebP (RIFF....WEBP), GIF (87a, 89a),
// BMP ("BM" and a known header size) or PDF ("%PDF-"); none for anything else.
std::optional<ReceiptFileKind> receipt_file_kind(std::string_view bytes);
// The extension the program's input file gets: "jpg", "png", "tif", "webp", "gif",
// "bmp", "pdf".
std::string_view receipt_file_extension(ReceiptFileKind kind);

// A scanned PDF is read up to this many pages; a longer one is refused.
inline constexpr int kMaxPdfPages = 20;

// The configured program trimmed of white space; "tesseract" when nothing is left.
std::string tesseract_program_or_default(std::string_view configured);

// The first line of `<program> --version` (standard output, then standard error).
// The program must be "tesseract" (found on the search path) or an absolute path to a
// regular executable file: else "cannot run tesseract at <p>: not an executable file".
// Killed after 10 s. Failures: "cannot run tesseract at <p>: <error>", "tesseract
// returned no version banner".
std::expected<std::string, std::string> probe_tesseract_version(const std::string& program);

// Runs `<program> <input> <output base> -l <languages>` on a copy of the image bytes
// (the input named for their kind) and answers the text it wrote, untrimmed. Killed
// after 120 s. Failures: "cannot write temp file: ...", "tesseract failed to launch:
// ...", "tesseract exited with <status>: <stderr>", "tesseract timed out after 120 s",
// "cannot read tesseract output: ...", and "not an image or PDF" for a PDF.
std::expected<std::string, std::string> run_tesseract(const std::string& program, const std::string& bytes,
                                                      ReceiptFileKind kind, const std::string& languages);

// A PDF rendered page by page at 300 dpi (by pdftoppm) and each page read by the
// program, in page order, the pages joined by "\n\n--- page break ---\n\n". Failures:
// "cannot read the PDF", "the PDF has <n> pages; at most 20 are read", "cannot render
// the PDF: ...", and those of run_tesseract.
std::expected<std::string, std::string> run_tesseract_on_pdf(const std::string& program, const std::string& pdf,
                                                             const std::string& languages);

// An image or a PDF read by the program (a PDF page by page).
std::expected<std::string, std::string> run_tesseract_on_upload(const std::string& program, const std::string& bytes,
                                                                ReceiptFileKind kind, const std::string& languages);

struct PageImage {
    std::string name;  // "page-<n>.jpg"
    std::string bytes;
};

// Raw DCTDecode image streams of a PDF, in object-number order.
std::expected<std::vector<std::string>, std::string> extract_pdf_jpeg_images(const std::string& pdf);
std::vector<PageImage> name_pdf_page_images(std::vector<std::string> images);

// The PDF's own text (its pages joined by line breaks); empty when it has none or
// cannot be read.
std::string pdf_text_layer(const std::string& pdf);
// Whether that text is enough to read the receipt by: 40 bytes beyond white space.
bool is_usable_text_layer(std::string_view text);

struct PdfText {
    std::string text;
    std::string source;  // "pdf" or "pdf-images"
};

// The PDF's text layer when it holds at least 40 bytes beyond white space; else its JPEG
// images read by the OCR service's batch call; else nothing.
std::optional<PdfText> extract_pdf_text_or_images(const std::string& pdf, std::string_view service_url);

}  // namespace vorandel::api::ocr
