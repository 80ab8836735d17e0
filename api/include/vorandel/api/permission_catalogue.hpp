#pragma once
// The fixed permission catalogue, the five system groups with their default grants, and
// their seeding into the database.

#include <array>
#include <string_view>
#include <vector>

#include "vorandel/storage/pool.hpp"

namespace vorandel::api {

struct PermissionDef {
    std::string_view key;         // area.verb, e.g. "booking.create"
    std::string_view namespace_;  // booking, report, data, integration, workflow, admin, client
    std::string_view description; // Dutch label
};

// The catalogue in its fixed order (the order of the catalogue route and of the Admin grants).
inline constexpr std::array<PermissionDef, 27> ALL_PERMISSIONS = {{
    {"booking.create", "booking", "Nieuwe boekingen maken"},
    {"booking.update", "booking", "Bestaande boekingen wijzigen"},
    {"booking.delete", "booking", "Boekingen verwijderen"},
    {"booking.reverse", "booking", "Storno-boekingen aanmaken"},
    {"booking.review", "booking", "Boekingen reviewen / afvinken"},
    {"booking.approve", "booking", "Approval-requests beslissen"},
    {"report.view", "report", "Rapportages bekijken"},
    {"report.export", "report", "Rapporten exporteren (CSV/HTML/PDF)"},
    {"report.custom", "report", "Eigen rapporten ontwerpen (rapport-bouwer)"},
    {"ledger.manage", "data", "Grootboekrekeningen beheren"},
    {"journal.manage", "data", "Dagboeken beheren"},
    {"relations.manage", "data", "Relaties (debiteuren/crediteuren) beheren"},
    {"analysis.manage", "data", "Analyse-dimensies + waardes beheren"},
    {"integration.manage", "integration", "Koppelingen (Mollie/Stripe/PSD2/...) instellen"},
    {"integration.confirm", "integration", "Integratie-drafts bevestigen"},
    {"bank.import", "integration", "Bankafschriften importeren"},
    {"mailbox.read", "integration", "Mailbox-inbox lezen"},
    {"approval.manage_rules", "workflow", "Approval-regels aanmaken/wijzigen"},
    {"admin.users", "admin", "Gebruikers beheren"},
    {"admin.groups", "admin", "Groepen + permissions beheren"},
    {"admin.companies", "admin", "Companies beheren"},
    {"admin.api_keys", "admin", "API-keys beheren"},
    {"admin.settings", "admin", "Systeem-instellingen wijzigen"},
    {"admin.audit", "admin", "Audit-log inzien"},
    {"client.view", "client", "Eigen administratie bekijken (read-only)"},
    {"client.upload", "client", "Documenten uploaden naar de inbox"},
    {"client.tag_private", "client", "Boekingen als privé markeren"},
}};

// The system groups every company has, in the order they are seeded.
inline constexpr std::array<std::string_view, 5> SYSTEM_GROUPS = {"Admin", "Boekhouder", "Readonly", "Api", "Klant"};

// The default grants of a system group (exact, case-sensitive name); empty for any other
// name. Never holds a key twice; every key is a catalogue key.
std::vector<std::string_view> default_group_permissions(std::string_view group_name);

// True exactly when the text is one of the catalogue keys, byte for byte.
bool is_known_permission_key(std::string_view key);

// The Dutch description of a system group; empty for any other name. (Shared with the
// access gates, which define it.)
std::string_view system_group_description(std::string_view group_name);

// Writes the catalogue into `permissions` (INSERT OR REPLACE, so edited rows return to the
// catalogue text), then makes sure every company has its five system groups. A missing
// system group is created ("grp_" + 32 hex digits, is_system 1) with its default grants;
// an existing one keeps its id, name, description and grants as its administrators left
// them, so no start gives back a right that was taken away. A catalogue key that
// `permissions` does not hold yet is new with this build: it is granted to the `Admin`
// group of every company (to no other group) in the transaction that records it, so once
// only. Groups that users made are never touched. The catalogue is written in one
// transaction and each company in one transaction of its own; the first failure ends the
// seeding and is returned.
Result<void> seed_permissions(storage::Pool& pool);

// Afterwards the company has its five system groups: those missing are created with their
// default grants; those present are left as they are. On a connection the caller holds
// (inside the caller's transaction, e.g. when a company is created).
Result<void> seed_company_system_groups(SQLite::Database& db, std::string_view company_id);

// The settings key (company "system") that records that the legacy user roles were
// turned into group memberships.
inline constexpr std::string_view kLegacyRolesMigratedKey = "legacy_roles_to_groups_migrated";

// Turns the legacy users.role of every active user into membership of the system group of
// that name, once per installation: in every company the user may access and has no group
// in, and in company "default" for a user with neither companies nor groups. Runs only
// while no marker row exists, then writes the marker, all in one transaction, so a later
// removal of a user from a group is never undone. Call it after the system groups exist.
// Returns whether the conversion ran now.
Result<bool> migrate_legacy_roles_once(storage::Pool& pool);

}  // namespace vorandel::api
