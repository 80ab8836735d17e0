-- A payment's draft credits the receivable of the booking it was matched to on that
-- receivable's item: its account, relation and invoice. Drafts stored before named only the
-- booking, and a confirmation booked its number as the invoice, so the invoice stayed open
-- beside an item of that number. Books of an earlier build: the line that credits a matched
-- booking's receivable line (a debit on a debtors' account, of the same relation) gets that
-- line's invoice, once.
UPDATE integration_events SET suggested_lines_json = (
    SELECT json_set(integration_events.suggested_lines_json, '$.lines[' || l.key || '].invoice_ref', r.invoice_ref)
    FROM json_each(integration_events.suggested_lines_json, '$.lines') l
    JOIN transaction_lines r ON r.company_id = integration_events.company_id
        AND r.transaction_id = CAST(json_extract(l.value, '$.matched_transaction_id') AS INTEGER)
        AND r.account_id = json_extract(l.value, '$.account_id') AND r.account_id LIKE '13%'
        AND r.debit_credit = 'Debit' AND r.relation_id IS json_extract(l.value, '$.relation_id')
        AND r.invoice_ref IS NOT NULL AND r.invoice_ref <> ''
    WHERE json_extract(l.value, '$.matched_transaction_id') IS NOT NULL
        AND json_type(l.value, '$.invoice_ref') IS NULL
    ORDER BY l.key, r.line_nr LIMIT 1)
WHERE suggested_lines_json IS NOT NULL AND json_valid(suggested_lines_json)
AND EXISTS (
    SELECT 1 FROM json_each(integration_events.suggested_lines_json, '$.lines') l
    JOIN transaction_lines r ON r.company_id = integration_events.company_id
        AND r.transaction_id = CAST(json_extract(l.value, '$.matched_transaction_id') AS INTEGER)
        AND r.account_id = json_extract(l.value, '$.account_id') AND r.account_id LIKE '13%'
        AND r.debit_credit = 'Debit' AND r.relation_id IS json_extract(l.value, '$.relation_id')
        AND r.invoice_ref IS NOT NULL AND r.invoice_ref <> ''
    WHERE json_extract(l.value, '$.matched_transaction_id') IS NOT NULL
        AND json_type(l.value, '$.invoice_ref') IS NULL)
AND (SELECT user_version FROM pragma_user_version) < 104;
