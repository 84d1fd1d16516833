// The event stream follower keeps the page live when the stream drops.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { followWorkflow, type StreamState } from '../../src/api/events';
import type { WorkflowEvent } from '../../src/api/types';

class FakeSource {
  static all: FakeSource[] = [];
  url: string;
  closed = false;
  onopen: (() => void) | null = null;
  onerror: (() => void) | null = null;
  listeners = new Map<string, (m: { data: string }) => void>();
  constructor(url: string) { this.url = url; FakeSource.all.push(this); }
  addEventListener(type: string, f: (m: { data: string }) => void) { this.listeners.set(type, f); }
  close() { this.closed = true; }
  emit(type: string, data: string) { this.listeners.get(type)?.({ data }); }
}

beforeEach(() => {
  FakeSource.all = [];
  vi.useFakeTimers();
  vi.stubGlobal('EventSource', FakeSource);
});
afterEach(() => { vi.useRealTimers(); vi.unstubAllGlobals(); });

describe('followWorkflow', () => {
  it('passes events on, reconnects after a drop with a growing pause, and asks for a re-read', () => {
    const events: WorkflowEvent[] = [];
    const states: StreamState[] = [];
    const reconnected = vi.fn();
    const stop = followWorkflow('wf 1', (e) => events.push(e), (s) => states.push(s), reconnected);
    const first = FakeSource.all[0];
    expect(first.url).toBe('/workflows/wf%201/events');
    first.onopen!();
    first.emit('node_status_changed', '{"event_type": "node_status_changed", "workflow_id": "wf 1", "timestamp": "t", "data": {"node_id": "n", "status": "running"}}');
    first.emit('node_status_changed', 'not json');
    expect(events.map((e) => e.data.status)).toEqual(['running']);
    expect(reconnected).not.toHaveBeenCalled();

    first.onerror!();
    expect(first.closed).toBe(true);
    expect(states.at(-1)).toBe('reconnecting');
    vi.advanceTimersByTime(499);
    expect(FakeSource.all).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(FakeSource.all).toHaveLength(2);
    FakeSource.all[1].onerror!(); // still down: the next try waits longer
    vi.advanceTimersByTime(999);
    expect(FakeSource.all).toHaveLength(2);
    vi.advanceTimersByTime(1);
    FakeSource.all[2].onopen!();
    expect(states.at(-1)).toBe('open');
    expect(reconnected).toHaveBeenCalledTimes(1);

    stop();
    expect(FakeSource.all[2].closed).toBe(true);
    FakeSource.all[2].onerror!();
    vi.advanceTimersByTime(60_000);
    expect(FakeSource.all).toHaveLength(3);
  });
});
