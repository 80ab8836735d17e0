/*
 * Holds the fixed catalog of outside services a company can connect, and describes for each one
 * the credential and config fields its form asks for. Small helpers build and adjust single
 * fields, shared field groups serve the payment and webshop entries, and one function assembles
 * them into entries. The list is built afresh on every call, so there is no shared state and a
 * caller owns what it gets. A lookup by kind searches such a list, and a JSON writer turns an
 * entry into an object with its labels given as translation keys.
 */
#include "vorandel/api/integrations/catalog.hpp"

#include <nlohmann/json.hpp>

namespace vorandel::api::integrations {
namespace {

// This and the next helpers take a field by value and hand it back changed, so they can be nested
// around a constructor call: the innermost call makes the field and each outer one adds a
// property.
FieldSpec help(FieldSpec f, std::string key) { return field_spec_with_help_key(std::move(f), std::move(key)); }
FieldSpec hint(FieldSpec f, std::string text) { return field_spec_with_placeholder(std::move(f), std::move(text)); }
// Clears the flag whatever the field's constructor set, so it works around any kind of field.
FieldSpec optional_field(FieldSpec f) {
    f.required = false;
    return f;
}
// Replaces only the tag. Other data inside the field's kind stays as the constructor left it, so
// this suits turning a text field into a URL or email field, not into a select field that needs
// options.
FieldSpec with_kind(FieldSpec f, FieldKindTag tag) {
    f.kind.tag = tag;
    return f;
}

// The first string of each pair is the option's value and the second is the translation key for
// its label. Settings may hold the value, so renaming one is more than a change of text.
std::vector<SelectOption> fee_pattern_options() {
    return {{"in_booking", "integrations.option.fee_pattern.in_booking"},
            {"separate", "integrations.option.fee_pattern.separate"}};
}
std::vector<SelectOption> auto_confirm_options() {
    return {{"never", "integrations.option.auto_confirm.never"},
            {"green_only", "integrations.option.auto_confirm.green_only"},
            {"always", "integrations.option.auto_confirm.always"}};
}

// Every account field in the catalog is made here, so none can be added without a help key.
FieldSpec account(std::string id, std::string label, std::string help_key) {
    return help(new_account_field_spec(std::move(id), std::move(label)), std::move(help_key));
}

// The provider's own account comes first and is passed in, because its id and texts differ per
// provider: bank_mollie_account_id for one, bank_stripe_account_id for the other. The three
// accounts after it are marked optional, while the two choices at the end keep the flag their
// constructor gives them.
std::vector<FieldSpec> payment_booking_fields(FieldSpec provider_account) {
    return {std::move(provider_account),
            optional_field(account("bank_account_id", "integrations.field.bank_account", "integrations.help.bank_account")),
            optional_field(account("fee_account_id", "integrations.field.fee_account", "integrations.help.fee_account")),
            optional_field(account("default_revenue_account_id", "integrations.field.default_revenue_account",
                                   "integrations.help.default_revenue_account")),
            help(new_select_field_spec("fee_pattern", "integrations.field.fee_pattern", fee_pattern_options()),
                 "integrations.help.fee_pattern"),
            help(new_select_field_spec("auto_confirm_mode", "integrations.field.auto_confirm_mode",
                                       auto_confirm_options()),
                 "integrations.help.auto_confirm_mode")};
}

// Shared by the webshop entries, which put their own shop address field in front. Unlike the
// payment group, none of these accounts is marked optional.
std::vector<FieldSpec> webshop_booking_fields() {
    return {account("bank_webshop_account_id", "integrations.field.bank_webshop_account",
                    "integrations.help.bank_webshop_account"),
            account("default_revenue_account_id", "integrations.field.default_revenue_account",
                    "integrations.help.default_revenue_account"),
            account("vat_account_id", "integrations.field.vat_account", "integrations.help.vat_account")};
}

// Derives both translation keys from the kind, so "stripe" leads to "integrations.provider.stripe"
// and "integrations.description.stripe". A new kind therefore needs both texts. The kind and the
// docs address come in as views; the calls below pass string literals, which live as long as the
// program, so keeping a view of them is fine. A view of a temporary string would not be.
CatalogEntry entry(std::string_view kind, CatalogCategory category, CatalogStatus status, bool sandbox,
                   std::string_view docs, std::vector<FieldSpec> credentials, std::vector<FieldSpec> config) {
    CatalogEntry e;
    e.label_key = "integrations.provider." + std::string(kind);
    e.description_key = "integrations.description." + std::string(kind);
    e.credential_fields = std::move(credentials);
    e.config_fields = std::move(config);
    e.kind = kind;
    e.docs_url = docs;
    e.supports_sandbox = sandbox;
    e.status = status;
    e.category = category;
    return e;
}

}  // namespace

// These names go out in the JSON, so they are part of its format. There is no default label, which
// lets a compiler warn when a new category has no case; the return after the switch is reached
// only by a value outside the listed ones.
std::string_view catalog_category_name(CatalogCategory c) {
    switch (c) {
        case CatalogCategory::Payment: return "payment";
        case CatalogCategory::Psd2Bank: return "psd2_bank";
        case CatalogCategory::Webshop: return "webshop";
        case CatalogCategory::Payroll: return "payroll";
        case CatalogCategory::Crm: return "crm";
        case CatalogCategory::Accounting: return "accounting";
    }
    return "payment";
}

// Same pattern as the category names, with "available" for a value outside the enum.
std::string_view catalog_status_name(CatalogStatus s) {
    switch (s) {
        case CatalogStatus::Available: return "available";
        case CatalogStatus::Beta: return "beta";
        case CatalogStatus::ComingSoon: return "coming_soon";
    }
    return "available";
}

// The order of the push_back calls is the order of the returned list. A kind must occur once,
// since the lookup stops at the first match. Field ids matter beyond the form: the consent code
// reads credentials and config by these same names, so an id has to change in both places.
std::vector<CatalogEntry> build_integration_catalog() {
    using C = CatalogCategory;
    using S = CatalogStatus;
    std::vector<CatalogEntry> out;
    out.push_back(entry(
        "mollie", C::Payment, S::Available, true, "https://my.mollie.com/dashboard/developers/api-keys",
        {hint(help(new_password_field_spec("api_key", "integrations.field.api_key"), "integrations.help.mollie_api_key"),
              "test_... of live_...")},
        payment_booking_fields(account("bank_mollie_account_id", "integrations.field.bank_mollie_account",
                                       "integrations.help.bank_mollie_account"))));
    // Of the two secrets only the webhook secret is marked optional, so an account can be set up
    // before its webhook exists.
    out.push_back(entry(
        "stripe", C::Payment, S::Available, true, "https://dashboard.stripe.com/apikeys",
        {hint(help(new_password_field_spec("secret_key", "integrations.field.secret_key"),
                   "integrations.help.stripe_secret_key"),
              "sk_test_... of sk_live_..."),
         optional_field(hint(help(new_password_field_spec("webhook_secret", "integrations.field.webhook_secret"),
                                  "integrations.help.stripe_webhook_secret"),
                             "whsec_..."))},
        payment_booking_fields(account("bank_stripe_account_id", "integrations.stripe.field.bank_stripe_account",
                                       "integrations.stripe.help.bank_stripe_account"))));
    // The redirect address is a config field and not a credential; the start of a consent looks
    // for it in the config.
    out.push_back(entry("tink", C::Psd2Bank, S::Beta, true, "https://console.tink.com/",
                        {new_text_field_spec("client_id", "integrations.field.client_id"),
                         new_password_field_spec("client_secret", "integrations.field.client_secret")},
                        {hint(help(with_kind(new_text_field_spec("redirect_uri", "integrations.field.redirect_uri"),
                                             FieldKindTag::Url),
                                   "integrations.help.psd2_redirect_uri"),
                              "https://boekhouding.example.nl/oauth/callback")}));
    // The ids differ from Tink's client_id and client_secret, and the client for this provider
    // reads exactly these two.
    out.push_back(entry("yapily", C::Psd2Bank, S::Beta, true, "https://console.yapily.com/",
                        {new_text_field_spec("application_id", "integrations.field.application_id"),
                         new_password_field_spec("application_secret", "integrations.field.application_secret")},
                        {}));
    {
        // Built in a local vector because the shop's own field must come before the shared ones.
        // The block around it keeps the name free for the next shop.
        std::vector<FieldSpec> config = {
            with_kind(hint(new_text_field_spec("shop_url", "integrations.field.shop_url"), "https://mijnwinkel.example.nl"),
                      FieldKindTag::Url)};
        // The temporary vector lives until the loop ends, so its elements can be moved from.
        for (auto& f : webshop_booking_fields()) config.push_back(std::move(f));
        out.push_back(entry("woocommerce", C::Webshop, S::Available, false,
                            "https://woocommerce.github.io/woocommerce-rest-api-docs/",
                            {hint(new_password_field_spec("consumer_key", "integrations.field.consumer_key"), "ck_..."),
                             hint(new_password_field_spec("consumer_secret", "integrations.field.consumer_secret"),
                                  "cs_...")},
                            std::move(config)));
    }
    {
        // Here the shop is named by its domain and the field stays plain text, where the previous
        // shop asks for a full address of the URL kind.
        std::vector<FieldSpec> config = {hint(help(new_text_field_spec("shop_domain", "integrations.field.shop_domain"),
                                                   "integrations.help.shopify_shop_domain"),
                                              "mijnwinkel.myshopify.com")};
        for (auto& f : webshop_booking_fields()) config.push_back(std::move(f));
        out.push_back(entry("shopify", C::Webshop, S::Available, false,
                            "https://help.shopify.com/en/manual/apps/app-types/custom-apps",
                            {hint(new_password_field_spec("access_token", "integrations.field.access_token"), "shpat_...")},
                            std::move(config)));
    }
    out.push_back(entry("loket", C::Payroll, S::Beta, false, "https://developer.loket.nl/",
                        {new_password_field_spec("api_key", "integrations.field.api_key")}, {}));
    // The field id is username, but its kind is Email, so the form can treat the input as an email
    // address.
    out.push_back(entry("nmbrs", C::Payroll, S::Beta, false, "https://support.nmbrs.com/hc/en-us/articles/360013384371",
                        {with_kind(new_text_field_spec("username", "integrations.field.username"), FieldKindTag::Email),
                         new_password_field_spec("token", "integrations.field.token")},
                        {}));
    out.push_back(entry("employes", C::Payroll, S::Beta, false, "https://developer.employes.nl/",
                        {new_password_field_spec("api_key", "integrations.field.api_key")}, {}));
    out.push_back(entry("pipedrive", C::Crm, S::Available, false,
                        "https://support.pipedrive.com/en/article/how-can-i-find-my-personal-api-key",
                        {new_password_field_spec("api_token", "integrations.field.api_token")},
                        {hint(help(new_text_field_spec("company_domain", "integrations.field.company_domain"),
                                   "integrations.help.pipedrive_company_domain"),
                              "uwbedrijf")}));
    out.push_back(entry("hubspot", C::Crm, S::Available, false,
                        "https://developers.hubspot.com/docs/api/private-apps",
                        {hint(help(new_password_field_spec("access_token", "integrations.field.access_token"),
                                   "integrations.help.hubspot_access_token"),
                              "pat-...")},
                        {}));
    // An entry that is still coming carries its credential fields already; only the status sets it
    // apart from a usable one.
    out.push_back(entry("twinfield", C::Accounting, S::ComingSoon, true,
                        "https://accounting.twinfield.com/webservices/documentation/",
                        {new_text_field_spec("client_id", "integrations.field.client_id"),
                         new_password_field_spec("client_secret", "integrations.field.client_secret")},
                        {}));
    return out;
}

// Compares the kind exactly, case included, and returns nullopt when nothing matches. Each call
// builds the whole catalog, so keep the result instead of calling this in a loop.
std::optional<CatalogEntry> find_catalog_entry(std::string_view kind) {
    for (auto& e : build_integration_catalog()) {
        // The entry belongs to the temporary list, which is gone after the return, so it is moved
        // out and not referred to.
        if (e.kind == kind) return std::move(e);
    }
    return std::nullopt;
}

// An ordered_json object keeps its keys in insertion order, so the assignments below fix the order
// in the output.
nlohmann::ordered_json to_json(const CatalogEntry& e) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["kind"] = std::string(e.kind);
    o["label_key"] = e.label_key;
    o["description_key"] = e.description_key;
    o["category"] = std::string(catalog_category_name(e.category));
    o["status"] = std::string(catalog_status_name(e.status));
    o["supports_sandbox"] = e.supports_sandbox;
    // Starting from an explicit array makes an entry without fields give [] and not null.
    nlohmann::ordered_json creds = nlohmann::ordered_json::array();
    for (const auto& f : e.credential_fields) creds.push_back(to_json(f));
    o["credential_fields"] = std::move(creds);
    nlohmann::ordered_json config = nlohmann::ordered_json::array();
    for (const auto& f : e.config_fields) config.push_back(to_json(f));
    o["config_fields"] = std::move(config);
    // A missing docs address is written as null, so the key is present in every entry. Both
    // branches are wrapped in the JSON type because the conditional operator needs one common
    // type.
    o["docs_url"] = e.docs_url ? nlohmann::ordered_json(std::string(*e.docs_url)) : nlohmann::ordered_json(nullptr);
    return o;
}

}  // namespace vorandel::api::integrations
