// Follows a workflow's event stream and keeps following it: when the stream
// drops, it reconnects with a growing pause and tells the caller, who then
// re-reads the state it may have missed (the service keeps no event history).
import type { WorkflowEvent } from './types';

export type StreamState = 'connecting' | 'open' | 'reconnecting';

const EVENT_TYPES = [
  'node_status_changed', 'workflow_started', 'workflow_completed', 'workflow_failed', 'workflow_save_failed', 'workflow_saved',
] as const satisfies readonly WorkflowEvent['event_type'][];

export function followWorkflow(
  workflowId: string,
  onEvent: (e: WorkflowEvent) => void,
  onState: (s: StreamState) => void,
  onReconnected: () => void,
): () => void {
  let source: EventSource | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let delay = 500;
  let stopped = false;
  let everOpen = false;

  const connect = () => {
    if (stopped) return;
    source = new EventSource(`/workflows/${encodeURIComponent(workflowId)}/events`);
    source.onopen = () => {
      delay = 500;
      onState('open');
      if (everOpen) onReconnected();
      everOpen = true;
    };
    source.onerror = () => {
      // The browser retries on its own only while the stream stays half-alive;
      // close and retry here so every kind of drop is handled the same way.
      source?.close();
      source = null;
      if (stopped) return;
      onState('reconnecting');
      timer = setTimeout(connect, delay);
      delay = Math.min(delay * 2, 10_000);
    };
    for (const t of EVENT_TYPES) {
      source.addEventListener(t, (m) => {
        try {
          onEvent(JSON.parse((m as MessageEvent<string>).data) as WorkflowEvent);
        } catch {
          // A message that is not an event of ours is ignored.
        }
      });
    }
  };
  onState('connecting');
  connect();
  return () => {
    stopped = true;
    clearTimeout(timer);
    source?.close();
  };
}
