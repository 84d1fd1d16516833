-- mysql: Add the workflow versions

CREATE TABLE IF NOT EXISTS `workflow_versions` (
  `id` INTEGER NOT NULL AUTO_INCREMENT,
  `workflow_id` VARCHAR(255) NOT NULL,
  `version` INTEGER NOT NULL,
  `summary` LONGTEXT NOT NULL,
  `document` LONGTEXT NOT NULL,
  `created_at` DATETIME(6) NOT NULL,
  PRIMARY KEY (`id`),
  CONSTRAINT `unique_version_per_workflow` UNIQUE (`workflow_id`, `version`),
  FOREIGN KEY (`workflow_id`) REFERENCES `workflows` (`workflow_id`) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
