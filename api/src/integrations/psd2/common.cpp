// Tink and Yapily.

#include "vorandel/api/integrations/provider_families.hpp"

namespace vorandel::api::integrations {

ProviderPtr make_bank_feed_provider(std::string_view) { return nullptr; }

}  // namespace vorandel::api::integrations
