-- sqlite: Add the workflow versions

BEGIN;

CREATE TABLE IF NOT EXISTS "workflow_versions" (
  "id" INTEGER NOT NULL,
  "workflow_id" VARCHAR(255) NOT NULL,
  "version" INTEGER NOT NULL,
  "summary" TEXT NOT NULL,
  "document" TEXT NOT NULL,
  "created_at" DATETIME NOT NULL,
  PRIMARY KEY ("id"),
  CONSTRAINT "unique_version_per_workflow" UNIQUE ("workflow_id", "version"),
  FOREIGN KEY ("workflow_id") REFERENCES "workflows" ("workflow_id") ON DELETE CASCADE
);

COMMIT;
