-- The button to the tax office led to its VAT information page; it now
-- leads to the login page. Values chosen by the user are left alone.
UPDATE settings
SET value = 'https://www.belastingdienst.nl/wps/wcm/connect/nl/home/content/inloggen-mijn-belastingdienst'
WHERE key = 'easy_vat_url'
  AND value = 'https://www.belastingdienst.nl/zakelijk/btw';
