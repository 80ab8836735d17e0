-- Box amounts of a filed VAT return as computed when it was filed (a JSON
-- object from box key to amount); a supplementary return reads them.
-- NULL for filings made before the column existed.
ALTER TABLE vat_return_status ADD COLUMN rubrieken_json TEXT;
