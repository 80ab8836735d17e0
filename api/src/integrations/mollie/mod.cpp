// Mollie and Stripe.

#include "vorandel/api/integrations/provider_families.hpp"

namespace vorandel::api::integrations {

ProviderPtr make_payment_provider(std::string_view) { return nullptr; }

}  // namespace vorandel::api::integrations
