-- A capital correction is a correction on top of its year's opening, never the opening: the
-- capital-correction road marks its booking with the company setting
-- 'capital_correction_<booking number>' (value: the fiscal year) in the booking's own write,
-- and the year-end close reads the mark to tell the year's opening from the corrections
-- beside it.

-- Once, on books of an earlier build, whose corrections carry no mark: a booking of period 0
-- is marked when it is what that road books (two lines, the first with its text
-- 'Correctie opening 1-1-<year>', the second with 'Tegenrekening kapitaal-correctie ' and
-- the partner's name) and the company's request trail holds a request to that road within
-- seconds of the booking's creation (the trail's entry commits with the booking). A booking
-- entered by hand with those texts has no such request beside it and stays an opening.
INSERT OR IGNORE INTO settings (company_id, key, value, description)
SELECT t.company_id, 'capital_correction_' || t.id, CAST(t.fiscal_year AS TEXT),
       'Capital correction of the opening of ' || t.fiscal_year ||
       ' (a correction on top of the year''s opening, not the opening)'
FROM transactions t
WHERE t.period_number = 0
    AND (SELECT COUNT(*) FROM transaction_lines l WHERE l.company_id = t.company_id AND l.transaction_id = t.id) = 2
    AND EXISTS (SELECT 1 FROM transaction_lines l WHERE l.company_id = t.company_id AND l.transaction_id = t.id
                AND l.line_nr = 1 AND l.description = 'Correctie opening 1-1-' || t.fiscal_year)
    AND EXISTS (SELECT 1 FROM transaction_lines l WHERE l.company_id = t.company_id AND l.transaction_id = t.id
                AND l.line_nr = 2 AND substr(l.description, 1, 33) = 'Tegenrekening kapitaal-correctie ')
    AND EXISTS (SELECT 1 FROM audit_log a WHERE a.company_id = t.company_id AND a.action = 'POST'
                AND substr(a.details, 1, 61) = 'POST /api/v1/annual-report/capital-mutations/book-correction?'
                AND a.timestamp BETWEEN datetime(t.created_at, '-5 seconds') AND datetime(t.created_at, '+5 seconds'))
    AND (SELECT user_version FROM pragma_user_version) < 98;
