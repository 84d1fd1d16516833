// What the history panel shows of a diff, and what it marks on the canvas.
import { describe, expect, it } from 'vitest';
import { changeLines, diffMarks, shownValue } from '../../src/views/history';
import type { WorkflowDiff } from '../../src/api/types';

const diff: WorkflowDiff = {
  workflow_id: 'w', version: 3, against: 2, workflow: [], connections: [],
  nodes: [
    { node_id: 'a', name: 'DOE', change: 'changed', node_type: 'doe_sampler',
      fields: [{ field: 'n_samples', old: 100, new: 500 }, { field: 'method', old: 'lhs', new: null }] },
    { node_id: 'b', name: 'Calc', change: 'added', node_type: 'calculator', fields: [] },
  ],
};

describe('history', () => {
  it('marks the changed and added nodes by id', () => {
    expect([...diffMarks(diff)]).toEqual([['a', 'changed'], ['b', 'added']]);
    expect(diffMarks(null).size).toBe(0);
  });
  it('writes each changed member with its old and new value', () => {
    expect(changeLines(diff.nodes[0])).toEqual(["n_samples 100 → 500", "method 'lhs' → null"]);
  });
  it('cuts long values', () => {
    expect(shownValue('x'.repeat(100))).toHaveLength(60);
    expect(shownValue([1, 2])).toBe('[1,2]');
  });
});
