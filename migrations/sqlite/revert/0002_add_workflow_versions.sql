-- sqlite: Add the workflow versions

BEGIN;

DROP TABLE IF EXISTS "workflow_versions";

COMMIT;
