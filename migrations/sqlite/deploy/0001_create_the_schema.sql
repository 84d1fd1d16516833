-- sqlite: Create the schema

BEGIN;

CREATE TABLE IF NOT EXISTS "datasets" (
  "dataset_id" INTEGER NOT NULL,
  "name" VARCHAR(255) NOT NULL,
  "description" TEXT,
  "n_designs" INTEGER NOT NULL,
  "n_columns" INTEGER NOT NULL,
  "data_blob" TEXT NOT NULL,
  "data_dtype" VARCHAR(50) NOT NULL,
  "data_shape" JSON NOT NULL,
  "metadata_json" JSON NOT NULL,
  "created_at" DATETIME NOT NULL,
  "updated_at" DATETIME NOT NULL,
  PRIMARY KEY ("dataset_id")
);

CREATE INDEX IF NOT EXISTS "idx_dataset_name" ON "datasets" ("name");

CREATE INDEX IF NOT EXISTS "idx_dataset_updated" ON "datasets" ("updated_at");

CREATE TABLE IF NOT EXISTS "node_cache" (
  "cache_key" VARCHAR(64) NOT NULL,
  "node_type" VARCHAR(100) NOT NULL,
  "outputs" JSON NOT NULL,
  "workflow_id" VARCHAR(255),
  "node_id" VARCHAR(255),
  "created_at" DATETIME NOT NULL,
  "last_accessed_at" DATETIME NOT NULL,
  "access_count" INTEGER NOT NULL,
  PRIMARY KEY ("cache_key")
);

CREATE INDEX IF NOT EXISTS "idx_cache_workflow" ON "node_cache" ("workflow_id");

CREATE INDEX IF NOT EXISTS "idx_cache_last_accessed" ON "node_cache" ("last_accessed_at");

CREATE INDEX IF NOT EXISTS "idx_cache_node_type" ON "node_cache" ("node_type");

CREATE TABLE IF NOT EXISTS "surrogates" (
  "surrogate_id" INTEGER NOT NULL,
  "name" VARCHAR(255) NOT NULL,
  "description" TEXT,
  "model_type" VARCHAR(50) NOT NULL,
  "n_training_designs" INTEGER NOT NULL,
  "n_validation_designs" INTEGER NOT NULL,
  "n_variables" INTEGER NOT NULL,
  "n_evaluations" INTEGER NOT NULL,
  "serialized_models" JSON NOT NULL,
  "metadata_json" JSON NOT NULL,
  "created_at" DATETIME NOT NULL,
  "updated_at" DATETIME NOT NULL,
  PRIMARY KEY ("surrogate_id")
);

CREATE INDEX IF NOT EXISTS "idx_surrogate_name" ON "surrogates" ("name");

CREATE INDEX IF NOT EXISTS "idx_surrogate_model_type" ON "surrogates" ("model_type");

CREATE INDEX IF NOT EXISTS "idx_surrogate_updated" ON "surrogates" ("updated_at");

CREATE TABLE IF NOT EXISTS "ui_store" (
  "key" VARCHAR(255) NOT NULL,
  "value" TEXT NOT NULL,
  "created_at" DATETIME NOT NULL,
  "updated_at" DATETIME NOT NULL,
  PRIMARY KEY ("key")
);

CREATE TABLE IF NOT EXISTS "workflows" (
  "workflow_id" VARCHAR(255) NOT NULL,
  "name" VARCHAR(255) NOT NULL,
  "description" TEXT,
  "status" VARCHAR(50) NOT NULL,
  "tags" JSON,
  "error_message" TEXT,
  "start_time" DATETIME,
  "end_time" DATETIME,
  "created_at" DATETIME NOT NULL,
  "updated_at" DATETIME NOT NULL,
  PRIMARY KEY ("workflow_id")
);

CREATE INDEX IF NOT EXISTS "idx_workflow_status" ON "workflows" ("status");

CREATE INDEX IF NOT EXISTS "idx_workflow_name" ON "workflows" ("name");

CREATE INDEX IF NOT EXISTS "idx_workflow_updated" ON "workflows" ("updated_at");

CREATE TABLE IF NOT EXISTS "workflow_connections" (
  "id" INTEGER NOT NULL,
  "workflow_id" VARCHAR(255) NOT NULL,
  "source_node_id" VARCHAR(255) NOT NULL,
  "target_node_id" VARCHAR(255) NOT NULL,
  "source_output_key" VARCHAR(255) NOT NULL,
  "target_input_key" VARCHAR(255) NOT NULL,
  "created_at" DATETIME NOT NULL,
  PRIMARY KEY ("id"),
  CONSTRAINT "unique_connection" UNIQUE ("workflow_id", "source_node_id", "target_node_id", "source_output_key", "target_input_key"),
  FOREIGN KEY ("workflow_id") REFERENCES "workflows" ("workflow_id") ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS "idx_connection_source" ON "workflow_connections" ("workflow_id", "source_node_id");

CREATE INDEX IF NOT EXISTS "idx_connection_target" ON "workflow_connections" ("workflow_id", "target_node_id");

CREATE TABLE IF NOT EXISTS "workflow_nodes" (
  "id" INTEGER NOT NULL,
  "workflow_id" VARCHAR(255) NOT NULL,
  "node_id" VARCHAR(255) NOT NULL,
  "node_type" VARCHAR(255) NOT NULL,
  "node_version" VARCHAR(50),
  "node_config" JSON NOT NULL,
  "custom_state" JSON,
  "status" VARCHAR(50) NOT NULL,
  "error_message" TEXT,
  "execution_time" FLOAT,
  "created_at" DATETIME NOT NULL,
  "updated_at" DATETIME NOT NULL,
  PRIMARY KEY ("id"),
  CONSTRAINT "unique_node_per_workflow" UNIQUE ("workflow_id", "node_id"),
  FOREIGN KEY ("workflow_id") REFERENCES "workflows" ("workflow_id") ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS "idx_node_type" ON "workflow_nodes" ("node_type");

CREATE INDEX IF NOT EXISTS "idx_workflow_nodes" ON "workflow_nodes" ("workflow_id");


COMMIT;
