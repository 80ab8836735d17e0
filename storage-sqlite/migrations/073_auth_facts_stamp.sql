-- A stamp of what authenticating a session reads: the sessions, the users, the groups
-- and the links of users to groups and companies. Every change to one of those tables
-- gives it a new random value in the same transaction, so facts read under one value
-- still hold for as long as the stamp keeps that value (the server keeps them between
-- requests and compares the stamp in each request's own read transaction).

CREATE TABLE IF NOT EXISTS auth_facts_stamp (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    value INTEGER NOT NULL
);

INSERT OR IGNORE INTO auth_facts_stamp (id, value) VALUES (1, random());

CREATE TRIGGER IF NOT EXISTS trg_sessions_auth_stamp_insert
AFTER INSERT ON sessions
BEGIN
    UPDATE auth_facts_stamp SET value = random() WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_sessions_auth_stamp_update
AFTER UPDATE ON sessions
BEGIN
    UPDATE auth_facts_stamp SET value = random() WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_sessions_auth_stamp_delete
AFTER DELETE ON sessions
BEGIN
    UPDATE auth_facts_stamp SET value = random() WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_users_auth_stamp_insert
AFTER INSERT ON users
BEGIN
    UPDATE auth_facts_stamp SET value = random() WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_users_auth_stamp_update
AFTER UPDATE ON users
BEGIN
    UPDATE auth_facts_stamp SET value = random() WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_users_auth_stamp_delete
AFTER DELETE ON users
BEGIN
    UPDATE auth_facts_stamp SET value = random() WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_user_groups_auth_stamp_insert
AFTER INSERT ON user_groups
BEGIN
    UPDATE auth_facts_stamp SET value = random() WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_user_groups_auth_stamp_update
AFTER UPDATE ON user_groups
BEGIN
    UPDATE auth_facts_stamp SET value = random() WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_user_groups_auth_stamp_delete
AFTER DELETE ON user_groups
BEGIN
    UPDATE auth_facts_stamp SET value = random() WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_groups_auth_stamp_insert
AFTER INSERT ON groups
BEGIN
    UPDATE auth_facts_stamp SET value = random() WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_groups_auth_stamp_update
AFTER UPDATE ON groups
BEGIN
    UPDATE auth_facts_stamp SET value = random() WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_groups_auth_stamp_delete
AFTER DELETE ON groups
BEGIN
    UPDATE auth_facts_stamp SET value = random() WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_user_companies_auth_stamp_insert
AFTER INSERT ON user_companies
BEGIN
    UPDATE auth_facts_stamp SET value = random() WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_user_companies_auth_stamp_update
AFTER UPDATE ON user_companies
BEGIN
    UPDATE auth_facts_stamp SET value = random() WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_user_companies_auth_stamp_delete
AFTER DELETE ON user_companies
BEGIN
    UPDATE auth_facts_stamp SET value = random() WHERE id = 1;
END;
