/*
 * Binds the names of request fields to the struct members they fill, for one query and two JSON
 * bodies. Whether a field may be absent is decided by its optional or required call, so that
 * choice belongs here and not with the handlers.
 */
#include "vorandel/api/journal_maintenance/requests.hpp"

namespace vorandel::api::journal_maintenance {

void describe_query(QueryDecoder& d, TransactionIdQuery& q) {
    d.optional("id", q.id).optional("company_id", q.company_id);
}

json::Status decode_record(json::Reader& r, ReviewBody& out) {
    return json::RecordDecoder(r, "ReviewBody")
        .optional("company_id", out.company_id)
        .required("id", out.id)
        .required("status", out.status)
        .optional("note", out.note)
        .run();
}

json::Status decode_record(json::Reader& r, TransactionBulkBody& out) {
    return json::RecordDecoder(r, "BulkBody")
        .optional("company_id", out.company_id)
        .required("ids", out.ids)
        .required("action", out.action)
        .optional("note", out.note)
        .run();
}

}  // namespace vorandel::api::journal_maintenance
