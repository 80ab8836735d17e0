#pragma once
// The families of outside services; each makes its providers by id and answers nullptr
// for an id it does not serve. The registry asks them in turn.

#include <string_view>

#include "vorandel/api/integrations/provider.hpp"

namespace vorandel::api::integrations {

ProviderPtr make_payment_provider(std::string_view id);    // mollie, stripe
ProviderPtr make_webshop_provider(std::string_view id);    // woocommerce, shopify
ProviderPtr make_bank_feed_provider(std::string_view id);  // tink, yapily
ProviderPtr make_payroll_provider(std::string_view id);    // loket, employes, nmbrs
ProviderPtr make_crm_provider(std::string_view id);        // pipedrive, hubspot

}  // namespace vorandel::api::integrations
