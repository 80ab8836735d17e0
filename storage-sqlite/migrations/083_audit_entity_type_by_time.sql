-- The audit list of one entity type, newest first: the company's entries of that type in
-- time order, so a page is read where it starts and stops after its last entry, whether
-- the type holds one entry of the company or nearly all of them. (The entity index finds
-- the type's entries but not in time order: a common type would be read whole and sorted
-- for every page.) Then refresh the planner statistics.
CREATE INDEX IF NOT EXISTS idx_audit_entity_time ON audit_log (company_id, entity_type, timestamp);

ANALYZE;
