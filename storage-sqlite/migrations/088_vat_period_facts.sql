-- The margin goods by the booking of their sale: the VAT return tells a margin sale's
-- lines from other lines of its range by it.
CREATE INDEX IF NOT EXISTS idx_margin_goods_sale_transaction ON margin_goods (company_id, sale_transaction_id);

-- The customers of a filed quarter's intra-community listing as they stood when it was
-- filed (a JSON array of relation id, name, country and VAT number); the listing of
-- that quarter names them so. NULL for filings of another period or made before.
ALTER TABLE vat_return_status ADD COLUMN icp_customers_json TEXT;
