-- mysql: Create the schema

SELECT 1;
