#pragma once
// The integration credential store: the pool and the 32-byte master key under which
// integration credentials are encrypted.

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>
#include <memory>
#include <string>
#include <vector>

#include "vorandel/storage/pool.hpp"

namespace vorandel::api::integrations {

using MasterKey = std::array<std::uint8_t, 32>;

struct IntegrationStore {
    storage::PoolHandle pool;
    MasterKey master_key{};
};

// The registry of the integration providers (provider.hpp).
class ProviderRegistry;
std::shared_ptr<const ProviderRegistry> build_provider_registry();

// Reads the master key of company `default`, or creates it from 32 random bytes when
// there is none. An unreadable or malformed stored key is an error; a concurrent
// creator's key wins over ours.
Result<IntegrationStore> load_or_create_integrations_master_key(const storage::PoolHandle& pool);

// Standard base64 (with padding).
std::string base64_encode(const std::uint8_t* data, std::size_t size);
// Decodes standard base64; an error text on malformed input.
// Canonical form only: "=" padding required, no stray bits in the last character.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

// AES-256-GCM under the master key: 12-byte random nonce, ciphertext, 16-byte tag. The
// error is the text after "encryption failed: " ("encrypt: ...").
std::expected<std::vector<std::uint8_t>, std::string> encrypt_credentials(const MasterKey& key,
                                                                          std::string_view plaintext);
// The plaintext, or "ciphertext too short" / "decrypt failed (wrong master-key or corrupt blob)".
std::expected<std::string, std::string> decrypt_credentials(const MasterKey& key,
                                                            const std::vector<std::uint8_t>& stored);

// A secret value kept in a text column: "v1:" followed by the base64 of its encryption
// under the master key (bank-feed consent ids).
std::expected<std::string, std::string> encrypt_secret_text(const MasterKey& key, std::string_view plaintext);
std::expected<std::string, std::string> decrypt_secret_text(const MasterKey& key, std::string_view stored);

}  // namespace vorandel::api::integrations
