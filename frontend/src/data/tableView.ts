// What the table shows of a data set: the rows that pass each column's
// filter, in the order of one column, as a permutation of row indices. Work is
// done on the columns' typed arrays, never on row objects, so 200,000 rows
// sort and filter without building anything per row.
import type { Column, Table } from './dataset';

// A numeric range (either end open; a missing value never passes a bound),
// or the level codes a categorical column keeps.
export type ColumnFilter =
  | { kind: 'range'; min: number | null; max: number | null }
  | { kind: 'levels'; codes: number[] };

export type Filters = Record<number, ColumnFilter>; // by column id
export interface SortKey { column: number; descending: boolean } // a column id

export function isActive(f: ColumnFilter | undefined): boolean {
  if (!f) return false;
  return f.kind === 'range' ? f.min !== null || f.max !== null : true;
}

// Row indices (ascending) of the rows every active filter lets through.
export function filterRows(table: Table, filters: Filters): Uint32Array {
  const tests: ((i: number) => boolean)[] = [];
  for (const c of table.columns) {
    const f = filters[c.id];
    if (!isActive(f)) continue;
    const v = c.values;
    if (f!.kind === 'range') {
      const lo = f!.min ?? -Infinity, hi = f!.max ?? Infinity;
      tests.push((i) => v[i] >= lo && v[i] <= hi); // NaN fails both comparisons
    } else {
      const keep = new Uint8Array(Math.max(0, ...f!.codes) + 1);
      for (const code of f!.codes) if (code >= 0) keep[code] = 1;
      tests.push((i) => { const x = v[i]; return Number.isInteger(x) && x >= 0 && x < keep.length && keep[x] === 1; });
    }
  }
  const out = new Uint32Array(table.rows);
  let n = 0;
  if (tests.length === 0) { for (let i = 0; i < table.rows; ++i) out[i] = i; return out; }
  for (let i = 0; i < table.rows; ++i) {
    let pass = true;
    for (const t of tests) if (!t(i)) { pass = false; break; }
    if (pass) out[n++] = i;
  }
  return out.slice(0, n);
}

// The rows in the order of one column: a stable sort (equal values keep
// their order), missing values last in either direction. A categorical
// column sorts by level name.
export function sortRows(rows: Uint32Array, column: Column, descending: boolean): Uint32Array {
  const v = column.values;
  let key: Float64Array = v;
  if (column.levels) {
    // Rank of each code among the sorted names.
    const names = column.levels.map((name, code) => ({ name, code })).sort((a, b) => a.name.localeCompare(b.name));
    const rank = new Float64Array(column.levels.length);
    names.forEach((n, r) => { rank[n.code] = r; });
    key = new Float64Array(v.length);
    for (let i = 0; i < v.length; ++i) {
      const x = v[i];
      key[i] = Number.isInteger(x) && x >= 0 && x < rank.length ? rank[x] : NaN;
    }
  }
  const present: number[] = [];
  const missing: number[] = [];
  for (const r of rows) (Number.isNaN(key[r]) ? missing : present).push(r);
  const sign = descending ? -1 : 1;
  const sorted = Uint32Array.from(present);
  sorted.sort((a, b) => sign * (key[a] - key[b]) || a - b);
  const out = new Uint32Array(rows.length);
  out.set(sorted);
  out.set(missing, sorted.length);
  return out;
}

// What the table shows: filtered rows, then sorted when a column is chosen.
export function viewRows(table: Table, filters: Filters, sort: SortKey | null): Uint32Array {
  const rows = filterRows(table, filters);
  const column = sort ? table.columns.find((c) => c.id === sort.column) : undefined;
  return column ? sortRows(rows, column, sort!.descending) : rows;
}

// Rows as tab-separated text with a header, as a spreadsheet pastes them:
// level names for categorical variables, numbers in full (what reads back
// exactly), an empty cell for a missing value.
export function rowsAsTsv(columns: Column[], rows: Iterable<number>): string {
  const clean = (s: string) => s.replace(/[\t\r\n]/g, ' ');
  const lines = [columns.map((c) => clean(c.name)).join('\t')];
  for (const r of rows)
    lines.push(columns.map((c) => clean(exactText(c, c.values[r]))).join('\t'));
  return lines.join('\n') + '\n';
}

function exactText(c: Column, v: number): string {
  if (Number.isNaN(v)) return '';
  if (c.levels && Number.isInteger(v) && v >= 0 && v < c.levels.length) return c.levels[v];
  return String(v);
}
