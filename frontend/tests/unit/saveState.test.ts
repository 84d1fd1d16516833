// The editor's banner follows the service's save events: shown with the
// reason of the latest failure, gone once a later save succeeds.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { followWorkflow } from '../../src/api/events';
import type { WorkflowEvent } from '../../src/api/types';
import { SAVED, nextSaveState, type SaveState } from '../../src/views/saveState';

const event = (event_type: WorkflowEvent['event_type'], data: WorkflowEvent['data'] = {}): WorkflowEvent =>
  ({ event_type, workflow_id: 'wf', timestamp: '2025-01-01T00:00:00', data });
const failed = (error_message: string) => event('workflow_save_failed', { error_message });

describe('nextSaveState', () => {
  it('shows the latest failure until a save succeeds', () => {
    const steps: [WorkflowEvent, string | null][] = [
      [event('workflow_saved'), null],
      [failed('database is locked'), 'database is locked'],
      [event('node_status_changed', { node_id: 'n', status: 'running', error_message: 'node fault' }), 'database is locked'],
      [event('workflow_failed', { error_message: 'run fault' }), 'database is locked'],
      [failed('disk I/O error'), 'disk I/O error'],
      [event('workflow_saved'), null],
      [failed(''), 'the service gave no reason'],
    ];
    let state: SaveState = SAVED;
    for (const [e, failure] of steps) {
      state = nextSaveState(state, e);
      expect(state.failure, `after ${e.event_type} ${e.data.error_message ?? ''}`).toBe(failure);
    }
  });

  it('answers the same state for events that do not change it', () => {
    const failing = nextSaveState(SAVED, failed('database is locked'));
    expect(nextSaveState(failing, event('node_status_changed', { node_id: 'n', status: 'completed' }))).toBe(failing);
    expect(nextSaveState(SAVED, event('workflow_saved'))).toBe(SAVED);
  });
});

describe('save events on the stream', () => {
  afterEach(() => { vi.unstubAllGlobals(); });

  it('reach the save state through the stream follower', () => {
    const listeners = new Map<string, (m: { data: string }) => void>();
    vi.stubGlobal('EventSource', class {
      addEventListener(type: string, f: (m: { data: string }) => void) { listeners.set(type, f); }
      close() {}
    });
    let state = SAVED;
    const stop = followWorkflow('wf', (e) => { state = nextSaveState(state, e); }, () => {}, () => {});
    listeners.get('workflow_save_failed')?.({ data: JSON.stringify(failed('database is locked')) });
    expect(state.failure).toBe('database is locked');
    listeners.get('workflow_saved')?.({ data: JSON.stringify(event('workflow_saved')) });
    expect(state.failure).toBeNull();
    stop();
  });
});
