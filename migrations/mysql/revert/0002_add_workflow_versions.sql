-- mysql: Add the workflow versions

DROP TABLE IF EXISTS `workflow_versions`;
