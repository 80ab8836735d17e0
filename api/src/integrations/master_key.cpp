/*
 * Keeps one 32-byte master key as base64 text in the settings table and creates it on first use.
 * Loading reads and decodes the stored text; if there is none, a random key is inserted, and the
 * store is built only once that insert has succeeded. When another writer got there first, the
 * insert fails and their key is read instead, so everyone ends up with the same key. The base64
 * helpers at the centre of this accept only one spelling for each byte sequence.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <optional>

#include "vorandel/api/integrations/store.hpp"

namespace vorandel::api::integrations {
namespace {

constexpr const char* kKeySetting = "integrations_master_key";

// Keeps two cases apart: an error when the query fails, and an empty value when no key is stored
// yet. Only the second may lead to a new key.
Result<std::optional<std::string>> read_stored_key(storage::Pool& pool) {
    return storage::with_connection<std::optional<std::string>>(
        pool, [](SQLite::Database& db) -> Result<std::optional<std::string>> {
            SQLite::Statement q(db, "SELECT value FROM settings WHERE company_id = 'default' AND key = ?1");
            q.bind(1, kKeySetting);
            if (!q.executeStep()) return std::optional<std::string>{};
            return std::optional<std::string>(q.getColumn(0).getString());
        });
}

Result<MasterKey> decode_key(const std::string& stored) {
    auto bytes = base64_decode(stored);
    if (!bytes) return std::unexpected(CoreError::internal("base64 decode: " + bytes.error()));
    // The copy below writes as many bytes as were decoded into a fixed array, so any other length
    // must be stopped here.
    if (bytes->size() != 32) {
        return std::unexpected(CoreError::internal("master-key has wrong length " + std::to_string(bytes->size()) +
                                                   " (expected 32)"));
    }
    MasterKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

}  // namespace

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
    // Four characters for every started group of three bytes: 32 bytes make 11 groups and 44
    // characters. EVP_EncodeBlock also writes a closing zero byte, which falls on the string's own
    // terminator.
    std::string out(4 * ((size + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::unexpected(std::string("invalid length"));
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        // An "=" may stand only in the last place, or in the one before it if the last is "=" too.
        // The loop is needed because EVP_DecodeBlock trims white space at the ends by itself.
        const bool pad_ok = c == '=' && i >= text.size() - 2 && (i == text.size() - 1 || text[text.size() - 1] == '=');
        if (!(alnum || c == '+' || c == '/' || pad_ok)) {
            return std::unexpected("invalid byte at offset " + std::to_string(i));
        }
    }
    std::vector<std::uint8_t> out(3 * text.size() / 4);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return std::unexpected(std::string("invalid base64"));
    std::size_t len = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts padding as zero bytes. "TQ==" yields 3 bytes, of which only the first
    // is real, so 2 are taken off.
    if (text.ends_with("==")) {
        len -= 2;
    } else if (text.ends_with("=")) {
        len -= 1;
    }
    out.resize(len);
    // Canonical padding: the bits of the last character that carry no byte must be zero.
    auto sextet = [](char c) -> unsigned {
        if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
        if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 26);
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0' + 52);
        return c == '+' ? 62U : 63U;
    };
    if (text.ends_with("==")) {
        // Two padding signs leave four unused bits. "TQ==" passes because Q is 16; "TR==" would
        // decode to the same byte, but R is 17 and it is refused.
        if ((sextet(text[text.size() - 3]) & 0x0FU) != 0) return std::unexpected(std::string("non-canonical padding"));
    } else if (text.ends_with("=")) {
        // One padding sign leaves two unused bits: "TWE=" passes with E as 4, "TWF=" fails with F
        // as 5.
        if ((sextet(text[text.size() - 2]) & 0x03U) != 0) return std::unexpected(std::string("non-canonical padding"));
    }
    return out;
}

Result<IntegrationStore> load_or_create_integrations_master_key(const storage::PoolHandle& pool) {
    auto stored = read_stored_key(*pool);
    if (!stored) return std::unexpected(stored.error());
    if (*stored) {
        // A stored key that does not decode is an error and is not replaced by a new one.
        auto key = decode_key(**stored);
        if (!key) return std::unexpected(key.error());
        return IntegrationStore{pool, *key};
    }

    MasterKey fresh{};
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
        return std::unexpected(CoreError::internal("random source failed"));
    }
    const std::string encoded = base64_encode(fresh.data(), fresh.size());
    auto inserted = storage::with_connection<void>(*pool, [&](SQLite::Database& db) -> Result<void> {
        // A plain INSERT, so that a key already present makes it fail and is not overwritten.
        SQLite::Statement q(db, "INSERT INTO settings (company_id, key, value) VALUES ('default', ?1, ?2)");
        q.bind(1, kKeySetting);
        q.bind(2, encoded);
        q.exec();
        return {};
    });
    if (inserted) return IntegrationStore{pool, fresh};

    const auto* storage_error = inserted.error().get<error_case::Storage>();
    // Only the uniqueness failure, recognised by SQLite's message text, means that a key is there
    // to read; every other error goes back to the caller.
    if (!storage_error || storage_error->message.find("UNIQUE constraint failed") == std::string::npos) {
        return std::unexpected(inserted.error());
    }
    // Another writer stored a key first: use theirs.
    auto again = read_stored_key(*pool);
    if (!again) return std::unexpected(again.error());
    if (!*again) return std::unexpected(CoreError::internal("master-key disappeared after race"));
    auto key = decode_key(**again);
    if (!key) return std::unexpected(key.error());
    return IntegrationStore{pool, *key};
}

}  // namespace vorandel::api::integrations
