#pragma once
// The local text engines of receipt reading: the external program `tesseract` (started
// with an argument vector, never a shell, at most two at once, each run in a private
// temporary folder that is always removed) and the reading of PDF receipts, by their
// own text layer or by sending their JPEG images to the OCR service. Failures are one
// text each; the caller decides whether to fall back or report.

#include <chrono>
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
// `limit` the whole group is killed: the program and whatever it started. Error: the
// errno of a failed start.
std::expected<ProgramRun, int> run_program(const std::string& program, const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit);

// The configured program trimmed of white space; "tesseract" when nothing is left.
std::string tesseract_program_or_default(std::string_view configured);

// The first line of `<program> --version` (standard output, then standard error).
// The program must be "tesseract" (found on the search path) or an absolute path to a
// regular executable file: else "cannot run tesseract at <p>: not an executable file".
// Killed after 10 s. Failures: "cannot run tesseract at <p>: <error>", "tesseract
// returned no version banner".
std::expected<std::string, std::string> probe_tesseract_version(const std::string& program);

// Runs `<program> <input> <output base> -l <languages>` on a copy of the bytes and
// answers the text it wrote, untrimmed. Killed after 120 s. Failures: "cannot write temp
// file: ...", "tesseract failed to launch: ...", "tesseract exited with <status>:
// <stderr>", "tesseract timed out after 120 s", "cannot read tesseract output: ...".
std::expected<std::string, std::string> run_tesseract(const std::string& program, const std::string& bytes,
                                                      const std::string& filename, const std::string& languages);

// The extension the input file keeps: the file name's own, lower-cased, when it is 1..10
// of [a-z0-9]; else "bin".
std::string input_extension(std::string_view filename);

struct PageImage {
    std::string name;  // "page-<n>.jpg"
    std::string bytes;
};

// Raw DCTDecode image streams of a PDF, in object-number order.
std::expected<std::vector<std::string>, std::string> extract_pdf_jpeg_images(const std::string& pdf);
std::vector<PageImage> name_pdf_page_images(std::vector<std::string> images);

struct PdfText {
    std::string text;
    std::string source;  // "pdf" or "pdf-images"
};

// The PDF's text layer when it holds at least 40 bytes beyond white space; else its JPEG
// images read by the OCR service's batch call; else nothing.
std::optional<PdfText> extract_pdf_text_or_images(const std::string& pdf, std::string_view service_url);

}  // namespace vorandel::api::ocr
