-- Schedule of recurring bookings made from templates.

ALTER TABLE booking_templates ADD COLUMN next_run_date TEXT;

ALTER TABLE booking_templates ADD COLUMN last_run_date TEXT;

-- Day of the month on which the recurring booking is made.
ALTER TABLE booking_templates ADD COLUMN recurring_day INTEGER DEFAULT 1;
