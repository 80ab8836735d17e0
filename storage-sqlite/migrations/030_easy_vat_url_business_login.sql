-- The button to the tax office leads to the login page for businesses,
-- where the VAT return is filed. Both earlier default values are replaced;
-- values chosen by the user are left alone.

UPDATE settings
SET value = 'https://www.belastingdienst.nl/wps/wcm/connect/nl/ondernemers/content/inloggen-voor-ondernemers'
WHERE key = 'easy_vat_url'
  AND value = 'https://www.belastingdienst.nl/zakelijk/btw';

UPDATE settings
SET value = 'https://www.belastingdienst.nl/wps/wcm/connect/nl/ondernemers/content/inloggen-voor-ondernemers'
WHERE key = 'easy_vat_url'
  AND value = 'https://www.belastingdienst.nl/wps/wcm/connect/nl/home/content/inloggen-mijn-belastingdienst';
