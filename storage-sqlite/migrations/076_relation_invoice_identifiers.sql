-- What a customer's e-invoices must carry beyond its trade-register and VAT numbers: the
-- reference the buyer asks for on every invoice, and the OIN of a Dutch government body
-- (its electronic address and legal identifier, not a trade-register number).

ALTER TABLE relations ADD COLUMN buyer_reference TEXT;
ALTER TABLE relations ADD COLUMN oin TEXT;
