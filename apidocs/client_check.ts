// Compiled against the client types generated from the service's OpenAPI
// document: if a path, a record or a member that clients depend on goes
// missing or changes type, this stops compiling.
import type { components, paths } from "./generated/api";

type Schemas = components["schemas"];
type Json<T> = T extends { content: { "application/json": infer B } } ? B : never;

type CreateWorkflow = Json<paths["/workflows/"]["post"]["requestBody"]>;
type Workflow = Json<paths["/workflows/{workflow_id}"]["get"]["responses"]["200"]>;
type AddNode = Json<paths["/workflows/{workflow_id}/nodes"]["post"]["requestBody"]>;
type Node = Schemas["NodeResponse"];
type Connect = Json<paths["/workflows/{workflow_id}/connections"]["post"]["requestBody"]>;
type Background = Json<paths["/tasks/workflows/{workflow_id}/execute-background"]["post"]["responses"]["200"]>;
type Task = Json<paths["/tasks/{task_id}"]["get"]["responses"]["200"]>;
type NotFound = Json<paths["/workflows/{workflow_id}"]["get"]["responses"]["404"]>;
type Refused = Schemas["HTTPValidationError"];
type Health = Json<paths["/health"]["get"]["responses"]["200"]>;

export const create: CreateWorkflow = { name: "study", description: "first study", tags: ["doe"] };

export function summary(w: Workflow): string {
  return `${w.workflow_id} ${w.name}: ${w.node_count} nodes, ${w.connection_count} connections, ${w.status}`;
}

const doe: Schemas["DoeSamplerConfig"] = {
  name: "DOE",
  variables: [{ name: "x", lower_bound: 0, upper_bound: 1 }],
  method: "latin_hypercube",
  n_samples: 100,
  seed: 1,
};
export const sampler: AddNode = { node_type: "doe_sampler", config: doe };

export function configOf(n: Node): Schemas["DoeSamplerConfig"] | undefined {
  // The configuration is one of the registered node types' schemas.
  return n.node_type === "doe_sampler" ? (n.config as Schemas["DoeSamplerConfig"]) : undefined;
}

export const edge: Connect = {
  source_node_id: "a",
  source_output_key: "dataset",
  target_node_id: "b",
  target_input_key: "dataset",
};

export const taskId = (b: Background): string => b.task_id;
export const progress = (t: Task): number => t.progress ?? 0;
export const reason = (e: NotFound): string => e.detail;
export const firstProblem = (e: Refused): string | undefined => e.detail?.[0]?.msg;
export const nodeCount = (h: Health): number => h.nodes.total;
