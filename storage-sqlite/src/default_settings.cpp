/*
 * Holds the table of standard settings and writes it into the settings table for the company
 * 'default'. Seeding walks the table from top to bottom and offers each entry as a new row, which
 * SQLite drops when that company already has the key. A value changed by a user therefore
 * survives, and running the seeding again only fills gaps. The table is fixed at compile time, and
 * its order matters only if a key appears twice, as the first one wins.
 */
#include "vorandel/storage/default_settings.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>

namespace vorandel::storage {

// The size is part of the type, so adding or removing an entry means changing 80 as well. One
// entry too many does not compile, but one too few does: the array then ends in a
// value-initialised element that the seeding loop still visits. Values are text whatever they
// mean, so numbers and switches are written as "24" or "false". Changing a default here reaches
// only databases that lack the key, and renaming a key adds a new row while the old one stays
// under its old name.
const std::array<DefaultSetting, 80> DEFAULT_SETTINGS = {{
    {"debtor_account_pattern", "130%", "Account pattern for debtors (LIKE)"},
    {"creditor_account_pattern", "160%", "Account pattern for creditors (LIKE)"},
    {"result_account", "99998", "Result account for current fiscal year"},
    {"capital_account", "99997", "Equity account (result of previous fiscal years)"},
    {"memo_journal", "MEMO", "Journal for memorial entries"},
    {"opening_journal", "BEGIN", "Journal for opening balance"},
    {"session_duration_hours", "24", "Session duration in hours"},
    {"default_currency", "EUR", "Default currency for new bookings (ISO 4217 code)"},
    {"legal_form", "vof",
     "Legal form: eenmanszaak, vof, maatschap, cv, bv, nv, stichting, vereniging, cooperatie, overig"},
    {"revenue_account_prefix", "8", "Prefix for revenue accounts (dashboard)"},
    {"bank_account_prefix", "11", "Prefix for bank accounts"},
    {"default_debit_account", "47990", "Default debit account for unmatched bank entries"},
    {"default_credit_account", "80002", "Default credit account for unmatched bank entries"},
    {"document_storage", "database", "Document storage mode: database or filesystem"},
    {"document_storage_path", "./data/documents/", "Path for filesystem document storage"},
    {"backup_enabled", "false", "Enable automatic scheduled backups"},
    {"backup_interval_hours", "24", "Hours between automatic backups"},
    {"backup_path", "", "Backup directory (empty = auto-detect from database path)"},
    {"backup_keep_count", "7", "Number of backup files to keep"},
    {"update_check_enabled", "true", "Check for new releases on startup"},
    {"update_check_url", "https://vorandel.nl/downloads/vorandel/release.json", "URL to the release manifest JSON"},
    {"base_currency", "EUR", "Reporting currency for balance sheet / P&L totals"},
    {"country_code", "NL",
     "ISO 3166-1 alpha-2 country of this company — drives tax module, chart-of-accounts preset, audit-export "
     "format, legal-form list"},
    {"backup_encryption_password", "",
     "Optional password. When set, scheduled + manual backups on disk AND downloads are encrypted with AES-256-GCM "
     "using Argon2-derived keys; files end in .db.enc. Empty = backups remain plain .db."},
    {"smtp_host", "", "SMTP server hostname (empty = email disabled)"},
    {"smtp_port", "587", "SMTP port (587 for TLS, 465 for SSL)"},
    {"smtp_username", "", "SMTP username"},
    {"smtp_password", "", "SMTP password"},
    {"smtp_from", "noreply@vorandel.local", "From email address"},
    {"smtp_tls", "starttls", "TLS mode: starttls, ssl, or none"},
    {"notification_email", "", "Admin email for notifications"},
    {"backup_notify_success", "false", "Send email after successful backup"},
    {"accountant_email", "", "Email address of the accountant — receives monthly P&L summaries"},
    {"email_on_period_close", "false",
     "When true, automatically email the month's P&L summary to accountant on period close"},
    {"approval.notify.email", "true",
     "Stuur e-mail naar alle leden van de required-group bij een nieuwe pending approval"},
    {"approval.notify.in_app", "true",
     "Toon teller-badge in de sidebar bij openstaande approvals voor de huidige user"},
    {"community_url", "",
     "URL naar de community (forum, Discord-invite, GitHub Discussions). Leeg = link verborgen."},
    {"community_label", "", "Label voor de community-link. Leeg = standaard 'Vraag de community'."},
    {"fx_gain_account", "80090",
     "Ledger account booked when foreign-currency revaluation yields a gain (positive delta)"},
    {"fx_loss_account", "40090",
     "Ledger account booked when foreign-currency revaluation yields a loss (negative delta)"},
    {"fx_journal_id", "MEMO", "Journal used for revaluation postings — defaults to a memoriaal journal"},
    {"ocr_enabled", "false", "Enable receipt-OCR via a locally-installed Tesseract binary"},
    {"ocr_binary_path", "", "Absolute path to the tesseract executable. Leave empty to look it up on PATH."},
    {"ocr_languages", "nld+eng", "Tesseract language packs to load (e.g. 'nld+eng' for Dutch + English)"},
    {"ocr_engine", "auto",
     "Which OCR engine to use: 'auto' (telvo → tesseract fallback), 'telvo' (only telvo HTTP), or 'tesseract' "
     "(legacy local binary)"},
    {"telvo_service_url", "http://127.0.0.1:8081",
     "Base URL of the telvo HTTP service (default: locally-installed telvo)"},
    {"icp_goods_accounts", "80003",
     "Comma-separated ledger accounts for intracommunautaire leveringen van goederen. Used to build the "
     "ICP-opgave."},
    {"icp_services_accounts", "",
     "Comma-separated ledger accounts for intracommunautaire diensten. Empty = no services reported separately."},
    {"budget_alert_enabled", "false",
     "Send an email when any account goes over its YTD budget by the threshold below"},
    {"budget_alert_threshold_pct", "100",
     "Percentage of YTD budget that triggers an alert (100 = overschrijden; 110 = meer dan 10% over)"},
    {"fiscal_year_start_month", "1", "Start month of fiscal year (1=January, 4=April, etc.)"},
    {"margin_scheme_enabled", "false", "Enable margin scheme (margeregeling)"},
    {"margin_scheme_method", "per_article", "Margin calculation method: per_article or globalization"},
    {"margin_purchase_account", "30100", "Ledger account for margin goods purchases"},
    {"margin_sales_account", "80000", "Ledger account for margin goods sales"},
    {"margin_stock_account", "30000", "Ledger account for margin goods inventory"},
    {"margin_vat_account", "15030", "Ledger account for margin VAT"},
    {"checks_enabled", "true", "Master toggle for the proactive-warnings rules engine"},
    {"checks_duplicate_invoice_enabled", "true",
     "Warn when (relation_id, invoice_ref) appears on another booking within 1 year"},
    {"checks_private_account_enabled", "true",
     "Warn when description suggests a personal expense (privé, supermarket names, etc.)"},
    {"checks_vat_rate_consistency_enabled", "true",
     "Warn when the booking's VAT rate differs from the historical rate for this relation"},
    {"checks_outlier_amount_enabled", "true",
     "Warn when the amount on (account, relation) is ≥10× or ≤1/10 the historical median"},
    {"company_mode", "mkb",
     "Company mode: zzp (sole proprietor — simple), mkb (SME — full), accountant (advanced)"},
    {"ui_complexity", "standaard",
     "UI complexity: 'eenvoudig' (term-free, 4 big buttons), 'standaard' (current), 'advanced' (power features)"},
    {"account_suggestions_enabled", "true",
     "When true the OCR/booking flow shows learned account+VAT suggestions; turn off to disable globally"},
    {"browser_path", "",
     "Optional absolute path to the browser executable used by start.vbs. Empty = Windows default browser. "
     "Restart the launcher after changing."},
    {"kvk_api_key", "",
     "API key voor het KvK Handelsregister. Registreer gratis op developers.kvk.nl. Leeg = de 'Ophalen via "
     "KvK'-knop op relaties.html is uitgeschakeld."},
    {"kvk_api_url", "https://api.kvk.nl/api/v1/zoeken",
     "Base URL van de KvK Handelsregister-API. Wijzigen alleen voor testomgeving "
     "(https://api.kvk.nl/test/api/v1/zoeken)."},
    {"mailbox_enabled", "false", "Enable IMAP polling for incoming receipt e-mails"},
    {"mailbox_imap_host", "", "IMAP server hostname (e.g. imap.gmail.com)"},
    {"mailbox_imap_port", "993", "IMAP server port (993 for IMAPS)"},
    {"mailbox_imap_username", "", "IMAP username — usually the e-mail address"},
    {"mailbox_imap_password", "", "IMAP password or app-specific password"},
    {"mailbox_imap_folder", "INBOX", "IMAP folder to poll (default INBOX)"},
    {"mailbox_poll_interval_minutes", "15", "Minutes between automatic polls (manual poll-now is always available)"},
    {"auto_lock_enabled", "false",
     "Automatically log out the browser session after a period of inactivity (mouse + keyboard idle). Server-side "
     "sessions still expire on their own schedule — this just speeds things up on shared machines."},
    {"auto_lock_minutes", "30", "Minutes of inactivity before the browser session is auto-locked. Min 5, max 240."},
    {"easy_vat_url", "https://www.belastingdienst.nl/wps/wcm/connect/nl/ondernemers/content/inloggen-voor-ondernemers",
     "URL voor de 'Open Belastingdienst'-knop in /eenvoudig-btw.html. Default = de inlog-pagina voor ondernemers "
     "(DigiD/eHerkenning-keuze, leidt naar Mijn Belastingdienst Zakelijk waar de BTW-aangifte wordt ingediend)."},
    {"company_size", "klein",
     "Ondernemingsgrootte voor de jaarrekening: 'klein' (default), 'middelgroot' of 'groot'. Bij middelgroot/groot "
     "worden extra paragrafen zoals de continuïteitsverklaring (verplicht volgens Titel 9 BW2) automatisch in de "
     "jaarrekening opgenomen."},
    {"ui_density", "comfortable",
     "UI-dichtheid: 'comfortable' (default, touch-vriendelijke padding) of 'compact' (desktop-modus met denser "
     "tabellen, kleinere fonts en op brede schermen 3-koloms form-rows)."},
}};

// Can be run repeatedly: with smtp_port already stored as "465", the entry holding "587" is
// ignored and "465" stays. A row that was deleted comes back with its default. The settings table
// must exist before the call, as nothing here creates it.
Result<void> seed_settings(Pool& pool) {
    for (const auto& s : DEFAULT_SETTINGS) {
        // Each entry makes its own trip through with_connection, so the loop itself does not group
        // the 80 inserts into one unit. The lambda captures by reference, which holds because its
        // result is used before the loop moves on to the next entry.
        auto r = with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
            // OR IGNORE relies on company_id and key being unique together; without that
            // constraint each run would add a second set of rows. It skips the whole row, so a
            // reworded description does not reach a database that already has the key. Only the
            // company 'default' is seeded, and another company gets no rows from here. The
            // statement is local to the lambda, so it is finalized before the lambda gives the
            // connection back.
            SQLite::Statement q(db,
                                "INSERT OR IGNORE INTO settings (company_id, key, value, description) "
                                "VALUES ('default', ?1, ?2, ?3)");
            // Bind positions count from 1 and match ?1 to ?3 in the SQL, so a change to the column
            // order must be made in both places. The explicit std::string selects the wrapper's
            // string overload, which binds by length and has SQLite copy the text, so the
            // temporary may die at the end of the line.
            q.bind(1, std::string(s.key));
            q.bind(2, std::string(s.value));
            q.bind(3, std::string(s.description));
            // The count of changed rows is dropped on purpose: 0 means the key was already there,
            // which is as good as 1. Real failures, such as a missing table, are thrown by the
            // wrapper instead of showing up in that count.
            q.exec();
            return {};
        });
        // Stops at the first entry that fails and hands its error to the caller, leaving the later
        // entries untried. A later run can pick up from there, because entries already stored are
        // ignored and the missing ones are inserted.
        if (!r) return r;
    }
    // Reached when no entry reported an error, whether its row was inserted now or was already
    // present; the caller cannot tell the two apart.
    return {};
}

}  // namespace vorandel::storage
