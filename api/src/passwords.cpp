/*
 * Makes and checks Argon2 password hashes stored as PHC strings, which carry their own algorithm,
 * parameters and salt. New hashes are argon2id with the constants below, while a check takes its
 * parameters from the stored string, so older hashes keep working when the constants change. A
 * caller with no hash to check can spend the same work on a dummy one, which is made once per
 * process. A process-wide counter records the checks, dummy ones included.
 */
#include "vorandel/api/passwords.hpp"

#include <argon2.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

namespace vorandel::api {
namespace {

// These apply to new hashes alone. kFallbackDummyHash spells out the same values (m=19456, t=2,
// p=1), so it has to change together with them.
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool is_b64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}
bool is_value_char(char c) { return is_b64_char(c) || c == '.' || c == '-'; }

template <class Pred>
bool all_of(std::string_view s, Pred pred) {
    for (char c : s) {
        if (!pred(c)) return false;
    }
    return true;
}

// Keeps empty fields: "a,,b" gives three, and an empty text gives one empty field. The result
// therefore has at least one entry, which lets phc_syntax_fault read fields[0] unchecked.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t next = s.find(sep, pos);
        out.push_back(s.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
        if (next == std::string_view::npos) break;
        pos = next + 1;
    }
    return out;
}

// Checks the PHC string syntax:
//   $<id>[$v=<version>][$<param>=<value>(,<param>=<value>)*][$<salt>[$<hash>]]
// Returns a description of the first fault, or nullopt when the text is a PHC string.
std::optional<std::string> phc_syntax_fault(std::string_view text) {
    if (text.empty()) return "password hash string is empty";
    if (text.front() != '$') return "password hash string must start with '$'";
    const auto fields = split(text.substr(1), '$');
    std::size_t i = 0;
    const std::string_view id = fields[i++];
    if (id.empty() || id.size() > 32 || !all_of(id, is_id_char)) return "invalid algorithm identifier";
    // The index moves on only when an optional field is recognised, so without a version the same
    // field is tried as parameters and then as the salt.
    if (i < fields.size() && fields[i].starts_with("v=")) {
        const std::string_view version = fields[i++].substr(2);
        if (version.empty() || version.size() > 10 || !all_of(version, [](char c) { return c >= '0' && c <= '9'; })) {
            return "invalid version";
        }
    }
    // An '=' tells parameters from a salt, because is_value_char does not admit that character.
    if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
        for (const auto param : split(fields[i++], ',')) {
            const std::size_t eq = param.find('=');
            if (eq == std::string_view::npos) return "parameter without a value";
            const std::string_view name = param.substr(0, eq);
            const std::string_view value = param.substr(eq + 1);
            if (name.empty() || name.size() > 32 || !all_of(name, is_id_char)) return "invalid parameter name";
            if (value.empty() || !all_of(value, is_value_char)) return "invalid parameter value";
        }
    }
    if (i < fields.size()) {
        const std::string_view salt = fields[i++];
        if (salt.empty() || !all_of(salt, is_value_char)) return "invalid salt";
    }
    if (i < fields.size()) {
        const std::string_view hash = fields[i++];
        if (hash.empty() || !all_of(hash, is_b64_char)) return "invalid hash";
    }
    // Whatever is left after the hash makes the text invalid, an empty field from a closing '$'
    // included.
    if (i < fields.size()) return "unexpected trailing field";
    return std::nullopt;
}

std::atomic<std::uint64_t> verification_count{0};

// Used only when no hash can be made (the random source failed): a well-formed hash with
// the parameters of new hashes, so that a check against it costs the same.
constexpr std::string_view kFallbackDummyHash =
    "$argon2id$v=19$m=19456,t=2,p=1$bdQLDRXYk9KPFxnyr8ognw$Vr5iPUvMFQe64YtrZ2rnQIJjaYsQOs0EM/ONUkqe8N4";

// The static is initialised once, even with concurrent callers. The first call pays for making a
// hash on top of the check it was wanted for.
const std::string& dummy_hash() {
    static const std::string hash = [] {
        std::array<unsigned char, 32> secret{};
        if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) == 1) {
            auto made = hash_password(std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()));
            if (made) return *made;
        }
        return std::string(kFallbackDummyHash);
    }();
    return hash;
}

}  // namespace

// Draws a fresh salt per call, so the same password gives a different string each time; compare
// through verify_password, not by equality.
Result<std::string> hash_password(std::string_view password) {
    std::array<unsigned char, kSaltBytes> salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
        return fail(CoreError::internal("Password hashing failed: the random source could not deliver a salt"));
    }
    // This length counts the closing NUL, which the resize below cuts off again.
    const std::size_t length =
        argon2_encodedlen(kPasses, kMemoryKib, kLanes, kSaltBytes, kHashBytes, Argon2_id);
    std::string encoded(length, '\0');
    const int rc = argon2id_hash_encoded(kPasses, kMemoryKib, kLanes, password.data(), password.size(),
                                         salt.data(), salt.size(), kHashBytes, encoded.data(), encoded.size());
    if (rc != ARGON2_OK) {
        return fail(CoreError::internal(std::string("Password hashing failed: ") + argon2_error_message(rc)));
    }
    encoded.resize(encoded.find('\0'));
    return encoded;
}

// A malformed stored hash is an error, while a wrong password or another algorithm is a plain
// false.
Result<bool> verify_password(std::string_view password, std::string_view stored_hash) {
    // Counted before the syntax check, so calls that fail or return early count too.
    verification_count.fetch_add(1, std::memory_order_relaxed);
    if (auto fault = phc_syntax_fault(stored_hash)) {
        return fail(CoreError::internal("Invalid password hash: " + *fault));
    }
    argon2_type type;
    // The closing '$' in each prefix keeps the names apart: without it "$argon2i" would also match
    // an argon2id string.
    if (stored_hash.starts_with("$argon2id$")) {
        type = Argon2_id;
    } else if (stored_hash.starts_with("$argon2i$")) {
        type = Argon2_i;
    } else if (stored_hash.starts_with("$argon2d$")) {
        type = Argon2_d;
    } else {
        return false;  // a PHC string of another algorithm
    }
    // argon2_verify decodes the stored string, recomputes with its parameters and compares
    // the outputs in constant time; every failure other than a match counts as no match.
    const std::string encoded(stored_hash);
    return argon2_verify(encoded.c_str(), password.data(), password.size(), type) == ARGON2_OK;
}

// The result is dropped because only the time and memory spent matter.
void spend_dummy_verification(std::string_view password) { (void)verify_password(password, dummy_hash()); }

// Relaxed order is enough, as the counter guards no other data.
std::uint64_t password_verification_count() { return verification_count.load(std::memory_order_relaxed); }

}  // namespace vorandel::api
