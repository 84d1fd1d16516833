-- mysql: Add the workflow versions

SELECT `id`, `workflow_id`, `version`, `summary`, `document`, `created_at` FROM `workflow_versions` WHERE 1 = 0;
