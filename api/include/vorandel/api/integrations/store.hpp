#pragma once
// The integration credential store: the pool and the 32-byte master key under which
// integration credentials are encrypted.

#include <array>
#include <cstdint>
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

// The registered integration providers. Providers register themselves here as their
// modules are built; the registry is shared read-only after start-up.
class ProviderRegistry {
public:
    [[nodiscard]] std::vector<std::string> provider_ids() const { return ids_; }
    [[nodiscard]] bool empty() const { return ids_.empty(); }

private:
    std::vector<std::string> ids_;
};

std::shared_ptr<const ProviderRegistry> build_provider_registry();

// Reads the master key of company `default`, or creates it from 32 random bytes when
// there is none. An unreadable or malformed stored key is an error; a concurrent
// creator's key wins over ours.
Result<IntegrationStore> load_or_create_integrations_master_key(const storage::PoolHandle& pool);

// Standard base64 (with padding).
std::string base64_encode(const std::uint8_t* data, std::size_t size);
// Decodes standard base64; an error text on malformed input.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace vorandel::api::integrations
