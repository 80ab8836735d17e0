// WooCommerce and Shopify.

#include "vorandel/api/integrations/provider_families.hpp"

namespace vorandel::api::integrations {

ProviderPtr make_webshop_provider(std::string_view) { return nullptr; }

}  // namespace vorandel::api::integrations
