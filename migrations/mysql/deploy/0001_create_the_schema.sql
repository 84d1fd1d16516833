-- mysql: Create the schema

CREATE TABLE IF NOT EXISTS `datasets` (
  `dataset_id` INTEGER NOT NULL,
  `name` VARCHAR(255) NOT NULL,
  `description` LONGTEXT,
  `n_designs` INTEGER NOT NULL,
  `n_columns` INTEGER NOT NULL,
  `data_blob` LONGTEXT NOT NULL,
  `data_dtype` VARCHAR(50) NOT NULL,
  `data_shape` JSON NOT NULL,
  `metadata_json` JSON NOT NULL,
  `created_at` DATETIME(6) NOT NULL,
  `updated_at` DATETIME(6) NOT NULL,
  PRIMARY KEY (`dataset_id`),
  INDEX `idx_dataset_name` (`name`),
  INDEX `idx_dataset_updated` (`updated_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS `node_cache` (
  `cache_key` VARCHAR(64) NOT NULL,
  `node_type` VARCHAR(100) NOT NULL,
  `outputs` JSON NOT NULL,
  `workflow_id` VARCHAR(255),
  `node_id` VARCHAR(255),
  `created_at` DATETIME(6) NOT NULL,
  `last_accessed_at` DATETIME(6) NOT NULL,
  `access_count` INTEGER NOT NULL,
  PRIMARY KEY (`cache_key`),
  INDEX `idx_cache_workflow` (`workflow_id`),
  INDEX `idx_cache_last_accessed` (`last_accessed_at`),
  INDEX `idx_cache_node_type` (`node_type`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS `surrogates` (
  `surrogate_id` INTEGER NOT NULL,
  `name` VARCHAR(255) NOT NULL,
  `description` LONGTEXT,
  `model_type` VARCHAR(50) NOT NULL,
  `n_training_designs` INTEGER NOT NULL,
  `n_validation_designs` INTEGER NOT NULL,
  `n_variables` INTEGER NOT NULL,
  `n_evaluations` INTEGER NOT NULL,
  `serialized_models` JSON NOT NULL,
  `metadata_json` JSON NOT NULL,
  `created_at` DATETIME(6) NOT NULL,
  `updated_at` DATETIME(6) NOT NULL,
  PRIMARY KEY (`surrogate_id`),
  INDEX `idx_surrogate_name` (`name`),
  INDEX `idx_surrogate_model_type` (`model_type`),
  INDEX `idx_surrogate_updated` (`updated_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS `ui_store` (
  `key` VARCHAR(255) NOT NULL,
  `value` LONGTEXT NOT NULL,
  `created_at` DATETIME(6) NOT NULL,
  `updated_at` DATETIME(6) NOT NULL,
  PRIMARY KEY (`key`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS `workflows` (
  `workflow_id` VARCHAR(255) NOT NULL,
  `name` VARCHAR(255) NOT NULL,
  `description` LONGTEXT,
  `status` VARCHAR(50) NOT NULL,
  `tags` JSON,
  `error_message` LONGTEXT,
  `start_time` DATETIME(6),
  `end_time` DATETIME(6),
  `created_at` DATETIME(6) NOT NULL,
  `updated_at` DATETIME(6) NOT NULL,
  PRIMARY KEY (`workflow_id`),
  INDEX `idx_workflow_status` (`status`),
  INDEX `idx_workflow_name` (`name`),
  INDEX `idx_workflow_updated` (`updated_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS `workflow_connections` (
  `id` INTEGER NOT NULL AUTO_INCREMENT,
  `workflow_id` VARCHAR(255) NOT NULL,
  `source_node_id` VARCHAR(255) NOT NULL,
  `target_node_id` VARCHAR(255) NOT NULL,
  `source_output_key` VARCHAR(255) NOT NULL,
  `target_input_key` VARCHAR(255) NOT NULL,
  `created_at` DATETIME(6) NOT NULL,
  PRIMARY KEY (`id`),
  CONSTRAINT `unique_connection` UNIQUE (`workflow_id`, `source_node_id`, `target_node_id`, `source_output_key`, `target_input_key`),
  INDEX `idx_connection_source` (`workflow_id`, `source_node_id`),
  INDEX `idx_connection_target` (`workflow_id`, `target_node_id`),
  FOREIGN KEY (`workflow_id`) REFERENCES `workflows` (`workflow_id`) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS `workflow_nodes` (
  `id` INTEGER NOT NULL AUTO_INCREMENT,
  `workflow_id` VARCHAR(255) NOT NULL,
  `node_id` VARCHAR(255) NOT NULL,
  `node_type` VARCHAR(255) NOT NULL,
  `node_version` VARCHAR(50),
  `node_config` JSON NOT NULL,
  `custom_state` JSON,
  `status` VARCHAR(50) NOT NULL,
  `error_message` LONGTEXT,
  `execution_time` DOUBLE,
  `created_at` DATETIME(6) NOT NULL,
  `updated_at` DATETIME(6) NOT NULL,
  PRIMARY KEY (`id`),
  CONSTRAINT `unique_node_per_workflow` UNIQUE (`workflow_id`, `node_id`),
  INDEX `idx_node_type` (`node_type`),
  INDEX `idx_workflow_nodes` (`workflow_id`),
  FOREIGN KEY (`workflow_id`) REFERENCES `workflows` (`workflow_id`) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

