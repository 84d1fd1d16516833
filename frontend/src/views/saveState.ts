// Whether the workflow open in the editor is stored: the service says so on
// the workflow's event stream when a save fails, and once more when a later
// save succeeds. Only the most recent failure matters to the user.
import { useReducer } from 'react';
import type { WorkflowEvent } from '../api/types';

// `failure` is the service's reason while the last save failed, else null.
export interface SaveState { failure: string | null }

export const SAVED: SaveState = { failure: null };

export const isSaveEvent = (e: WorkflowEvent) => e.event_type === 'workflow_save_failed' || e.event_type === 'workflow_saved';

// Events that say nothing about saving answer the same state, so that the
// editor is not drawn again for every node status.
export function nextSaveState(state: SaveState, e: WorkflowEvent): SaveState {
  if (e.event_type === 'workflow_save_failed') return { failure: e.data.error_message || 'the service gave no reason' };
  if (e.event_type === 'workflow_saved' && state.failure !== null) return SAVED;
  return state;
}

// The editor's save state; `onEvent` takes every event of the stream and keeps its identity.
export function useSaveState() {
  const [state, onEvent] = useReducer(nextSaveState, SAVED);
  return { failure: state.failure, onEvent };
}
