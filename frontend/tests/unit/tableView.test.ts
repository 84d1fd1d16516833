import { describe, expect, it } from 'vitest';
import type { Column, Table } from '../../src/data/dataset';
import { filterRows, rowsAsTsv, sortRows, viewRows, type Filters } from '../../src/data/tableView';

const col = (id: number, name: string, values: number[], levels: string[] | null = null): Column =>
  ({ id, name, role: id === 0 ? 'design id' : 'design variable', unit: null, values: Float64Array.from(values), levels, integer: false });

// Six designs: x with a missing value and a tie, a categorical material whose
// names sort differently from their codes, and a code that is no level.
const table: Table = {
  name: 't', rows: 6, columns: [
    col(0, 'design id', [10, 11, 12, 13, 14, 15]),
    col(1, 'x', [3, NaN, 1, 2, 1, -4]),
    col(2, 'material', [0, 1, 2, 1, 0, 7], ['steel', 'alu', 'composite']),
  ],
};
const x = table.columns[1], material = table.columns[2];
const all = Uint32Array.from([0, 1, 2, 3, 4, 5]);

describe('table sort', () => {
  it.each([
    [false, [5, 2, 4, 3, 0, 1]],
    [true, [0, 3, 2, 4, 5, 1]], // ties keep their order, the missing value stays last
  ])('numbers descending=%s', (descending, order) => {
    expect([...sortRows(all, x, descending)]).toEqual(order);
  });

  it('a categorical column by level name, a stray code last', () => {
    // alu (1, 3), composite (2), steel (0, 4), then the code 7 that names no level.
    expect([...sortRows(all, material, false)]).toEqual([1, 3, 2, 0, 4, 5]);
    expect([...sortRows(all, material, true)]).toEqual([0, 4, 2, 1, 3, 5]);
  });

  it('sorts only the rows it is given', () => {
    expect([...sortRows(Uint32Array.from([0, 5, 3]), x, false)]).toEqual([5, 3, 0]);
  });
});

describe('table filter', () => {
  it.each<[string, Filters, number[]]>([
    ['no filter', {}, [0, 1, 2, 3, 4, 5]],
    ['an open range passes all but nothing is set', { 1: { kind: 'range', min: null, max: null } }, [0, 1, 2, 3, 4, 5]],
    ['a closed range, bounds included, missing out', { 1: { kind: 'range', min: 1, max: 2 } }, [2, 3, 4]],
    ['a lower bound only', { 1: { kind: 'range', min: 0, max: null } }, [0, 2, 3, 4]],
    ['an upper bound only', { 1: { kind: 'range', min: null, max: 1 } }, [2, 4, 5]],
    ['levels', { 2: { kind: 'levels', codes: [0, 2] } }, [0, 2, 4]],
    ['no level kept', { 2: { kind: 'levels', codes: [] } }, []],
    ['two columns together', { 1: { kind: 'range', min: 1, max: null }, 2: { kind: 'levels', codes: [0] } }, [0, 4]],
  ])('%s', (_, filters, rows) => {
    expect([...filterRows(table, filters)]).toEqual(rows);
  });

  it('filters then sorts', () => {
    expect([...viewRows(table, { 2: { kind: 'levels', codes: [0, 1] } }, { column: 1, descending: false })]).toEqual([4, 3, 0, 1]);
  });

  it('200,000 rows sort and filter as typed arrays', () => {
    const n = 200_000;
    const v = new Float64Array(n);
    for (let i = 0; i < n; ++i) v[i] = (i * 7919) % n;
    const big: Table = { name: 'big', rows: n, columns: [col(0, 'id', []), { ...col(1, 'v', []), values: v }] };
    const rows = viewRows(big, { 1: { kind: 'range', min: 1000, max: null } }, { column: 1, descending: true });
    expect(rows).toBeInstanceOf(Uint32Array);
    expect(rows.length).toBe(n - 1000);
    expect(v[rows[0]]).toBe(n - 1);
    for (let i = 1; i < rows.length; ++i) if (v[rows[i - 1]] < v[rows[i]]) throw new Error(`out of order at ${i}`);
  });
});

describe('copy as TSV', () => {
  it('writes level names, full numbers and empty missing cells', () => {
    const t = col(3, 'name\twith tab', [5, 0.1 + 0.2, NaN]);
    expect(rowsAsTsv([x, material, t], [1, 2])).toBe('x\tmaterial\tname with tab\n\talu\t0.30000000000000004\n1\tcomposite\t\n');
  });
});
