import { describe, expect, it } from 'vitest';
import { cellText, histogram, levelCounts, paretoFront, summaryOf, tableOf } from '../../src/data/dataset';
import type { DataSetSchema } from '../../src/api/types';
import { rowsInBox } from '../../src/data/selection';

describe('paretoFront', () => {
  const a = Float64Array.from([1, 2, 3, 2, NaN, 0.5, 4]);
  const b = Float64Array.from([5, 3, 1, 4, 0, 6, 1]);
  it.each([
    [[false, false], [0, 1, 2, 5]],
    [[true, true], [0, 3, 5, 6]],
    [[true, false], [6]],
    [[false, true], [5]],
  ] as const)('maximize %j', (max, front) => {
    expect([...paretoFront(a, b, [max[0], max[1]])].sort()).toEqual(front);
  });
});

describe('statistics', () => {
  it('leave missing values out', () => {
    const s = summaryOf(Float64Array.from([1, NaN, 3]));
    expect(s).toMatchObject({ count: 2, missing: 1, min: 1, max: 3, mean: 2 });
    expect(s.std).toBeCloseTo(Math.SQRT2);
    expect(histogram(Float64Array.from([0, 1, 2, 3, NaN]), 3).counts).toEqual([1, 1, 2]);
  });

  it('columns carry roles and units from the registry', () => {
    const ds = {
      type: 'DataSet', name: 'd', n_designs: 2, n_columns: 3, column_ids: [0, 1, 2], data: [[1, 0.5, null], [2, 1.5, 7]],
      registry: { parameters: [
        { id: 1, name: 'x', type: 'design_variable', is_objective: false, is_constraint: false },
        { id: 2, name: 'f', type: 'evaluation', is_objective: true, is_constraint: false, metadata: { unit: 'kg' } },
      ] },
    } as unknown as DataSetSchema;
    const t = tableOf(ds);
    expect(t.columns.map((c) => [c.name, c.role, c.unit])).toEqual([['design id', 'design id', null], ['x', 'design variable', null], ['f', 'objective', 'kg']]);
    expect([...t.columns[2].values]).toEqual([NaN, 7]);
  });
});

describe('domains', () => {
  const ds = {
    type: 'DataSet', name: 'd', n_designs: 3, n_columns: 4, column_ids: [0, 1, 2, 3], data: [[1, 0, 2, 5], [2, 2, 3, 6], [3, 2, null, 7]],
    registry: { parameters: [
      { id: 1, name: 'material', type: 'design_variable', is_objective: false, is_constraint: false, metadata: { domain: 'categorical', levels: ['steel', 'alu', 'composite'] } },
      { id: 2, name: 'n', type: 'design_variable', is_objective: false, is_constraint: false, metadata: { domain: 'integer' } },
      // Levels on an evaluation are not a domain.
      { id: 3, name: 'f', type: 'evaluation', is_objective: true, is_constraint: false, metadata: { domain: 'categorical', levels: ['a'] } },
    ] },
  } as unknown as DataSetSchema;
  it('show level names and count designs per level', () => {
    const [, material, n, f] = tableOf(ds).columns;
    expect(material.levels).toEqual(['steel', 'alu', 'composite']);
    expect([0, 1, 2, 3, 1.5, NaN].map((v) => cellText(material, v))).toEqual(['steel', 'alu', 'composite', '3', '1.5', '—']);
    expect(levelCounts(material)).toEqual([1, 0, 2]);
    expect([n.integer, n.levels, f.levels, f.integer]).toEqual([true, null, null, false]);
  });
});

describe('selection', () => {
  it('takes the rows inside a box, bounds included, whichever way it was drawn', () => {
    const col = (values: number[]) => ({ id: 1, name: 'c', role: 'design variable', unit: null, values: Float64Array.from(values), levels: null, integer: false });
    const x = col([0, 1, 2, NaN, 1.5]), y = col([0, 1, 2, 1, NaN]);
    expect([...rowsInBox(x, y, { x: [2, 1], y: [0, 2] })]).toEqual([1, 2]);
    expect([...rowsInBox(x, y, { x: [-1, 0], y: [0, 0] })]).toEqual([0]);
  });
});
