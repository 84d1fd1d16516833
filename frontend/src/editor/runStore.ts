// The background run the editor follows: started here or found again after a
// reload (the service keeps the task; the page only lost sight of it), its
// progress, and how it ended, in words a user reads.
import { api } from '../api/client';
import type { NodeResponse, TaskResponse } from '../api/types';

export type OutcomeKind = 'completed' | 'failed' | 'cancelled';
export interface Outcome { kind: OutcomeKind; text: string; nodeIds: string[] }

export interface RunState {
  task: TaskResponse | null;
  outcome: Outcome | null;
}
export const initialRun: RunState = { task: null, outcome: null };

export type RunAction =
  | { type: 'started'; task: TaskResponse }
  | { type: 'progress'; task: TaskResponse }
  | { type: 'ended'; task: TaskResponse; outcome: Outcome }
  | { type: 'lost' }
  | { type: 'dismiss' };

export const isActive = (t: TaskResponse | null) => t !== null && (t.status === 'pending' || t.status === 'running');

export function runReducer(state: RunState, a: RunAction): RunState {
  switch (a.type) {
    case 'started':
      // A new run: the previous one's status line and findings go.
      return { task: a.task, outcome: null };
    case 'progress':
      return state.task?.task_id === a.task.task_id ? { ...state, task: a.task } : state;
    case 'ended':
      return state.task?.task_id === a.task.task_id ? { task: a.task, outcome: a.outcome } : state;
    case 'lost':
      return { ...state, task: null };
    case 'dismiss':
      return { ...state, outcome: null };
  }
}

// The task of this workflow a page should follow: the newest pending or running one.
export function activeTaskOf(tasks: TaskResponse[], workflowId: string): TaskResponse | null {
  const active = tasks.filter((t) => t.workflow_id === workflowId && isActive(t));
  return active.at(-1) ?? null;
}

// How a finished task reads. A user's own cancel is not a failure; a failure
// names the nodes it stopped at, by the names the user gave them.
// A run refused before any node ran (an input that must be connected is not)
// fails no node; the nodes it names are found from the catalogue's ports and
// the connections.
export interface Wiring {
  inputsOf: (nodeType: string) => Record<string, string>;
  connections: { target_node_id: string; target_input_key?: string }[];
}
const admitsNothing = (type: string) => /NoneType|^Optional\[|^Any$/.test(type);

export function nodesMissing(input: string, nodes: NodeResponse[], wiring: Wiring): NodeResponse[] {
  return nodes.filter((n) => {
    const type = wiring.inputsOf(n.node_type)[input];
    return type !== undefined && !admitsNothing(type)
      && !wiring.connections.some((c) => c.target_node_id === n.node_id && (c.target_input_key ?? 'input') === input);
  });
}

export function outcomeOf(task: TaskResponse, nodes: NodeResponse[], wiring?: Wiring): Outcome {
  if (task.status === 'cancelled') return { kind: 'cancelled', text: 'Cancelled', nodeIds: [] };
  if (task.status === 'completed') return { kind: 'completed', text: 'Completed', nodeIds: [] };
  let failed = nodes.filter((n) => n.status === 'failed');
  const missing = /^Missing required input: (.+)$/.exec(task.error_message ?? '');
  if (failed.length === 0 && missing && wiring) {
    failed = nodesMissing(missing[1], task.node_id ? nodes.filter((n) => n.node_id === task.node_id) : nodes, wiring);
    if (failed.length === 0 && task.node_id) failed = nodesMissing(missing[1], nodes, wiring);
  }
  const reason = task.error_message ?? 'no reason given';
  const named = failed.length === 0 ? '' : ` at ${failed.map((n) => `'${n.name}'`).join(', ')}`;
  return { kind: 'failed', text: `The run failed${named}: ${withNames(reason, nodes)}`, nodeIds: failed.map((n) => n.node_id) };
}

// Internal node ids in a message, replaced by the names the user knows.
export function withNames(text: string, nodes: { node_id: string; name: string }[]): string {
  return text.replace(/node_[0-9a-f]{12}/g, (id) => {
    const n = nodes.find((x) => x.node_id === id);
    return n ? n.name : id;
  });
}

// Follows one task until it ends; answers a stop function.
export function followTask(taskId: string, onTask: (t: TaskResponse) => void, onLost: (e: unknown) => void, every = 400): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const poll = async () => {
    if (stopped) return;
    try {
      const t = await api.getTask(taskId);
      if (stopped) return;
      onTask(t);
      if (isActive(t)) timer = setTimeout(() => void poll(), every);
    } catch (e) {
      if (!stopped) onLost(e);
    }
  };
  timer = setTimeout(() => void poll(), every);
  return () => { stopped = true; clearTimeout(timer); };
}

// The pending or running task of the workflow, if the service has one.
export async function findActiveTask(workflowId: string): Promise<TaskResponse | null> {
  const list = await api.listTasks(workflowId);
  return activeTaskOf(list.tasks, workflowId);
}
