-- sqlite: Create the schema

SELECT 1;
