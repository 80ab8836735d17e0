-- Mailbox messages keep the UIDVALIDITY of their folder with their UID: a folder
-- made again restarts its UIDs, and its new messages are then new rows. A message
-- read again under another UIDVALIDITY is recognised by its Message-ID and the
-- digest of its attachments. Rows from before carry 0 until the next poll of their
-- folder adopts the folder's UIDVALIDITY for them. The unique key becomes
-- (company_id, folder, imap_uidvalidity, imap_uid) when the schema is brought up to
-- date after these scripts.

ALTER TABLE mailbox_messages ADD COLUMN imap_uidvalidity INTEGER NOT NULL DEFAULT 0;

ALTER TABLE mailbox_messages ADD COLUMN message_id TEXT;

ALTER TABLE mailbox_messages ADD COLUMN content_digest TEXT;

CREATE INDEX IF NOT EXISTS idx_mailbox_messages_message_id ON mailbox_messages (company_id, folder, message_id);
