#pragma once
// The permission groups of a company as stored: the groups with their keys and members,
// and the changes to groups and memberships. Every change that checks before it writes
// does both in one transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api {

struct GroupSummary {
    std::string id;
    std::string name;
    std::string description;  // "" when none is stored
    bool is_system = false;
    std::string created_at;
    std::int64_t member_count = 0;
    std::int64_t permission_count = 0;
};

struct GroupMember {
    std::string id;
    std::string username;
    std::string display_name;
};

struct GroupDetail {
    std::string id;
    std::string name;
    std::string description;  // "" when none is stored
    bool is_system = false;
    std::string created_at;
    std::vector<std::string> permissions;  // ascending
    std::vector<GroupMember> members;      // by display name
};

// The company's groups, system groups first, then by name.
Result<std::vector<GroupSummary>> list_company_groups(storage::Pool& pool, const std::string& company_id);

// One group with its keys and members, read from one snapshot; nullopt when the company
// has no such group.
Result<std::optional<GroupDetail>> fetch_group(storage::Pool& pool, const std::string& company_id,
                                               const std::string& group_id);

// Stores a new (non-system) group with the catalogue's keys among `keys`.
Result<void> insert_group(storage::Pool& pool, const std::string& company_id, const std::string& group_id,
                          const std::string& name, const std::string& description,
                          const std::vector<std::string>& keys);

// Changes the name and description that are given. NotFound "Group"; Validation
// "error.group.reserved_name" when a group that is no system group would take the name
// of one; Validation "error.auth.last_admin_demote" when the `Admin` group of company
// "default" would take another name (its members would be administrators no more).
Result<void> update_group_fields(storage::Pool& pool, const std::string& company_id, const std::string& group_id,
                                 const std::optional<std::string>& name,
                                 const std::optional<std::string>& description);

// Deletes the group with its keys and memberships. NotFound "Group"; Validation
// "error.group.system_protected" for a system group; Validation
// "error.auth.last_admin_demote" for the `Admin` group of company "default".
Result<void> delete_company_group(storage::Pool& pool, const std::string& company_id, const std::string& group_id);

// Replaces the group's keys by the catalogue's keys among `keys`. NotFound "Group";
// Validation "error.auth.last_admin_demote" when the `Admin` group of company "default"
// would lose `admin.users` or `admin.groups` (emptied included); nothing changes then.
Result<void> replace_group_permissions(storage::Pool& pool, const std::string& company_id,
                                       const std::string& group_id, const std::vector<std::string>& keys);

// Makes the user a member (once). NotFound "Group" or "User".
Result<void> add_group_member(storage::Pool& pool, const std::string& company_id, const std::string& group_id,
                              const std::string& user_id);

// Ends the membership; false when there was none. Validation
// "error.auth.last_admin_demote" when it would take the last active administrator out of
// the `Admin` group of company "default" (tested in the removing transaction).
Result<bool> remove_group_member(storage::Pool& pool, const std::string& company_id, const std::string& group_id,
                                 const std::string& user_id);

// Whether `name` is the name of one of the system groups.
bool is_system_group_name(std::string_view name);

}  // namespace vorandel::api
