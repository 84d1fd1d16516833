-- sqlite: Create the schema

SELECT "dataset_id", "name", "description", "n_designs", "n_columns", "data_blob", "data_dtype", "data_shape", "metadata_json", "created_at", "updated_at" FROM "datasets" WHERE 1 = 0;
SELECT "cache_key", "node_type", "outputs", "workflow_id", "node_id", "created_at", "last_accessed_at", "access_count" FROM "node_cache" WHERE 1 = 0;
SELECT "surrogate_id", "name", "description", "model_type", "n_training_designs", "n_validation_designs", "n_variables", "n_evaluations", "serialized_models", "metadata_json", "created_at", "updated_at" FROM "surrogates" WHERE 1 = 0;
SELECT "key", "value", "created_at", "updated_at" FROM "ui_store" WHERE 1 = 0;
SELECT "workflow_id", "name", "description", "status", "tags", "error_message", "start_time", "end_time", "created_at", "updated_at" FROM "workflows" WHERE 1 = 0;
SELECT "id", "workflow_id", "source_node_id", "target_node_id", "source_output_key", "target_input_key", "created_at" FROM "workflow_connections" WHERE 1 = 0;
SELECT "id", "workflow_id", "node_id", "node_type", "node_version", "node_config", "custom_state", "status", "error_message", "execution_time", "created_at", "updated_at" FROM "workflow_nodes" WHERE 1 = 0;
