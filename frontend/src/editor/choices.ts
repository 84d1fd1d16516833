// Reads what a node's parameter pickers offer: the service's listing of the
// node's inputs and, for a surrogate, its own choices of its training data.
import { api } from '../api/client';
import type { NodeRegistryInfo, NodeResponse } from '../api/types';
import { choicesOfAnswer, isSurrogateTrainer, withSurrogateChoices, type InputColumnsAnswer, type NodeChoices } from './columns';

export async function loadChoices(workflowId: string, node: NodeResponse, info: NodeRegistryInfo | undefined): Promise<NodeChoices> {
  const choices = choicesOfAnswer(await api.inputColumns(workflowId, node.node_id) as InputColumnsAnswer);
  if (!isSurrogateTrainer(info) || choices.train_dataset?.state !== 'available') return choices;
  try {
    const [e, v] = await Promise.all([
      api.evaluationChoices(workflowId, node.node_type, node.node_id),
      api.inputChoices(workflowId, node.node_type, node.node_id),
    ]);
    return withSurrogateChoices(choices, e.evaluations, v.variables);
  } catch {
    // A training set without evaluations or variables: the generic listing says what it holds.
    return choices;
  }
}
