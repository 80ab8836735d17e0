-- Foreign-currency bookings: the rate applied when posted (NULL for
-- base-currency bookings) and the line amount in the base currency (NULL
-- means equal to amount).

ALTER TABLE transactions ADD COLUMN exchange_rate TEXT;

ALTER TABLE transaction_lines ADD COLUMN base_amount TEXT;
