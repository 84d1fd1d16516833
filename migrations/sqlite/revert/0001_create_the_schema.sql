-- sqlite: Create the schema

BEGIN;

DROP TABLE IF EXISTS "workflow_nodes";
DROP TABLE IF EXISTS "workflow_connections";
DROP TABLE IF EXISTS "workflows";
DROP TABLE IF EXISTS "ui_store";
DROP TABLE IF EXISTS "surrogates";
DROP TABLE IF EXISTS "node_cache";
DROP TABLE IF EXISTS "datasets";

COMMIT;
