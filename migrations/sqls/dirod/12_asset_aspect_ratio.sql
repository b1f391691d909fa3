ALTER TABLE asset ADD COLUMN aspect_ratio real DEFAULT 0.0;
