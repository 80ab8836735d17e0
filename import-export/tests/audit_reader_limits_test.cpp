// Limits of the audit-file and invoice readers: nesting is refused at the 257th level (a
// document nested millions deep stops there, without building anything below it), and a
// document beyond the size limit is refused before it is read.
#include <gtest/gtest.h>

#include <functional>

#include "audit_test_support.hpp"
#include "vorandel/import_export/audit/audit_file.hpp"
#include "vorandel/import_export/audit/peppol.hpp"

using namespace vorandel;
using namespace vorandel::audit;
using namespace vorandel::audit::testing;

namespace {

struct Format {
    const char* name;
    std::string fixture;
    const char* anchor;        // the nesting is put in front of this element
    std::size_t anchor_depth;  // its level in the document (the root is 1)
    std::function<std::string(std::string_view)> read;  // "ok" or the reader's message
    const char* prefix;        // what the reader puts in front of the XML reader's message
};

std::vector<Format> formats() {
    return {
        {"XAF", audit_fixture("minimal.xaf"), "<header>", 2,
         [](std::string_view t) { return import_message(parse_xaf_file(t)); }, "XAF parse error: "},
        {"CLAIR", audit_fixture("clair_latin1.xml"), "<journal>", 3,
         [](std::string_view t) { return import_message(parse_clair_file(t)); }, "CLAIR parse error: "},
        {"Peppol", audit_fixture("invoice_f2024_17.xml"), "<cbc:ID>F-2024-17", 2,
         [](std::string_view t) {
             const auto r = parse_peppol_invoice(t);
             return r ? std::string("ok") : r.error().message();
         },
         "XML-parsefout: "},
    };
}

// The fixture with unknown elements nested in front of the anchor so that the deepest
// stands at level `depth`.
std::string nested_to(const Format& f, std::size_t depth) {
    const std::size_t n = depth - f.anchor_depth + 1;
    std::string chain;
    chain.reserve(n * 7);
    for (std::size_t i = 0; i < n; ++i) chain += "<d>";
    for (std::size_t i = 0; i < n; ++i) chain += "</d>";
    return replaced(f.fixture, f.anchor, chain + f.anchor);
}

}  // namespace

TEST(AuditReaderLimits, NestingIsRefusedBeyond256Levels) {
    for (const auto& f : formats()) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.read(nested_to(f, 256)), "ok");
        const std::string refused = std::string(f.prefix) + "elements nested deeper than 256 levels at line ";
        const auto at_257 = f.read(nested_to(f, 257));
        EXPECT_EQ(at_257.substr(0, refused.size()), refused) << at_257;
        // About 24 MB nested 3.4 million deep: refused at the same level.
        const auto deep = f.read(nested_to(f, 3'400'000));
        EXPECT_EQ(deep.substr(0, refused.size()), refused) << deep.substr(0, 200);
    }
}

TEST(AuditReaderLimits, DocumentsBeyondTheSizeLimitAreRefusedUnread) {
    const std::string huge(256U * 1024U * 1024U + 1U, ' ');
    const std::string size = "document of 268435457 bytes is larger than the limit of 256 MiB";
    EXPECT_EQ(import_message(parse_xaf_file(huge)), "Failed to read XAF file: " + size);
    EXPECT_EQ(import_message(parse_clair_file(huge)), "Failed to read CLAIR file: " + size);
    const auto peppol = parse_peppol_invoice(huge);
    ASSERT_FALSE(peppol.has_value());
    EXPECT_EQ(peppol.error().message(), "XML-parsefout: " + size);
}
