// The editor's first requests, started by the entry script while the rest of
// the application is still loading, so that loading and asking overlap.
import { api } from './client';
import type { GroupedNodeRegistry, NodeConnection, NodeResponse, WorkflowResponse } from './types';
import { loadLayout, type Layout } from '../ui/settings';

// Node types are registered when the service starts: one catalogue read per page load.
let registryPromise: Promise<GroupedNodeRegistry> | null = null;
export function registryOnce(): Promise<GroupedNodeRegistry> {
  registryPromise ??= api.registry().catch((e) => { registryPromise = null; throw e; });
  return registryPromise;
}

export interface EditorRequests {
  workflow: Promise<WorkflowResponse>;
  nodes: Promise<NodeResponse[]>;
  connections: Promise<NodeConnection[]>;
  layout: Promise<Layout | null>;
}

export function editorRequests(workflowId: string): EditorRequests {
  return {
    workflow: api.getWorkflow(workflowId),
    nodes: api.listNodes(workflowId),
    connections: api.listConnections(workflowId),
    layout: loadLayout(workflowId),
  };
}

let early: { workflowId: string; requests: EditorRequests } | null = null;

export function prefetchEditor(workflowId: string) {
  registryOnce().catch(() => undefined);
  const requests = editorRequests(workflowId);
  // Failures are reported by whoever takes the answers.
  for (const p of Object.values(requests)) (p as Promise<unknown>).catch(() => undefined);
  early = { workflowId, requests };
}

// The requests started early for this workflow, once; later loads ask afresh.
export function takeEditorRequests(workflowId: string): EditorRequests {
  const mine = early?.workflowId === workflowId ? early.requests : null;
  early = null;
  return mine ?? editorRequests(workflowId);
}
