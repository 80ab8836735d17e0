-- Annual report: report sections with their accounts and text blocks,
-- stakeholders (owners, partners, shareholders, board members) and the
-- fixed-asset register.

-- Lines of the balance sheet and profit and loss account, each under one
-- fixed area (parent). A calculated line has no accounts of its own.
CREATE TABLE IF NOT EXISTS annual_report_sections (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    company_id TEXT NOT NULL,
    parent TEXT NOT NULL CHECK (parent IN ('balance_assets', 'balance_liabilities', 'pl_revenue', 'pl_cost_of_sales', 'pl_expenses', 'pl_financial', 'pl_tax')),
    sort_order INTEGER NOT NULL DEFAULT 0,
    label TEXT NOT NULL,
    show_detail INTEGER NOT NULL DEFAULT 1,
    calculated INTEGER NOT NULL DEFAULT 0,
    calculated_formula TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_ar_sections_company ON annual_report_sections (company_id, parent, sort_order);

-- Which ledger account is shown in which section; removed together with
-- the section.
CREATE TABLE IF NOT EXISTS annual_report_section_accounts (
    section_id INTEGER NOT NULL REFERENCES annual_report_sections (id) ON DELETE CASCADE,
    company_id TEXT NOT NULL,
    account_id TEXT NOT NULL,
    sub_label TEXT,
    sort_order INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (section_id, account_id)
);

-- Text blocks of the report by key (business_activity, valuation_principles,
-- result_principles, off_balance_obligations, profit_destination,
-- legal_form, employees_note).
CREATE TABLE IF NOT EXISTS annual_report_texts (
    company_id TEXT NOT NULL,
    key TEXT NOT NULL,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (company_id, key)
);

-- One table for every legal form; share_pct and interest_rate_pct are
-- percentages as decimal text.
CREATE TABLE IF NOT EXISTS stakeholders (
    id TEXT PRIMARY KEY,
    company_id TEXT NOT NULL,
    name TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'partner' CHECK (role IN ('owner', 'partner', 'limited_partner', 'managing_partner', 'shareholder', 'board_member', 'member')),
    share_pct TEXT NOT NULL DEFAULT '100.00',
    capital_account_id TEXT,
    current_account_id TEXT,
    interest_rate_pct TEXT DEFAULT '0',
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_stakeholders_company ON stakeholders (company_id, sort_order);

-- Fixed-asset register with straight-line depreciation.
CREATE TABLE IF NOT EXISTS fixed_assets (
    id TEXT PRIMARY KEY,
    company_id TEXT NOT NULL,
    description TEXT NOT NULL,
    category TEXT,
    purchase_date TEXT NOT NULL,
    purchase_price TEXT NOT NULL,
    depreciation_method TEXT NOT NULL DEFAULT 'linear' CHECK (depreciation_method IN ('linear', 'none')),
    depreciation_years INTEGER NOT NULL DEFAULT 5,
    asset_account_id TEXT,
    accumulated_depreciation_account_id TEXT,
    expense_account_id TEXT,
    disposed_date TEXT,
    residual_value TEXT NOT NULL DEFAULT '0',
    notes TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_fixed_assets_company ON fixed_assets (company_id, category);

CREATE INDEX IF NOT EXISTS idx_fixed_assets_dates ON fixed_assets (company_id, purchase_date, disposed_date);
