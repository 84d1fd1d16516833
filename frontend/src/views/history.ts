// What a diff of two versions marks on the canvas, and how its changes read.
import type { NodeChange, WorkflowDiff } from '../api/types';

export type DiffMark = 'added' | 'changed' | 'removed';

// Per node id, how the compared version changed it.
export function diffMarks(diff: WorkflowDiff | null): Map<string, DiffMark> {
  const marks = new Map<string, DiffMark>();
  for (const n of diff?.nodes ?? []) marks.set(n.node_id, n.change as DiffMark);
  return marks;
}

// A value as the summaries show it: text quoted, anything else as JSON, long values cut.
export function shownValue(v: unknown): string {
  const text = typeof v === 'string' ? `'${v}'` : JSON.stringify(v) ?? 'null';
  return text.length > 60 ? `${text.slice(0, 59)}…` : text;
}

// "n_samples 100 → 500", one line per changed member.
export function changeLines(n: NodeChange): string[] {
  return n.fields.map((f) => `${f.field} ${shownValue(f.old)} → ${shownValue(f.new)}`);
}
