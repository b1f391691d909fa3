ALTER TABLE asset RENAME COLUMN type TO status;
