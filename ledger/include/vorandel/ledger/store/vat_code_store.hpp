#pragma once
// VAT codes of a company (the dated rate history is kept elsewhere).

#include <optional>
#include <string>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"

namespace vorandel {

class VatCodeStore {
public:
    virtual ~VatCodeStore() = default;

    virtual Result<std::optional<VatCode>> fetch_vat_code(const std::string& company_id,
                                                          const std::string& code_id) const = 0;
    // All codes of the company, ordered by id as text.
    virtual Result<std::vector<VatCode>> list_vat_codes(const std::string& company_id) const = 0;
    virtual Result<void> insert_vat_code(const VatCode& code) const = 0;
    virtual Result<void> update_vat_code(const VatCode& code) const = 0;
    // Also removes the code's rate history; callers check for use beforehand.
    virtual Result<void> delete_vat_code(const std::string& company_id, const std::string& code_id) const = 0;
};

}  // namespace vorandel
