// A data set as the service answers it, turned into columns for the table and
// the plots, with the statistics and the Pareto front computed here.
import type { DataSetParameter, DataSetSchema } from '../api/types';

export interface Column {
  id: number;
  name: string;
  role: string; // "design id", "design variable", "objective", "constraint", "evaluation", "flag"
  unit: string | null;
  values: Float64Array; // NaN for a missing value
  // A categorical variable's level names by code; null for any other column.
  levels: string[] | null;
  integer: boolean; // an integer variable
}

export interface Table { name: string; rows: number; columns: Column[] }

export function tableOf(ds: DataSetSchema): Table {
  const params = new Map((ds.registry?.parameters ?? []).map((p: DataSetParameter) => [p.id, p]));
  const rows = ds.data.length;
  const columns: Column[] = ds.column_ids.map((id, j) => {
    const values = new Float64Array(rows);
    for (let i = 0; i < rows; ++i) {
      const v = ds.data[i][j];
      values[i] = v === null || v === undefined ? NaN : Number(v);
    }
    if (id === 0) return { id, name: 'design id', role: 'design id', unit: null, values, levels: null, integer: true };
    const p = params.get(id);
    const meta = p?.metadata ?? null;
    const role = !p ? 'unknown' : p.is_objective ? 'objective' : p.is_constraint ? 'constraint' : String(p.type).replace('_', ' ');
    const variable = p?.type === 'design_variable';
    const levels = variable && meta?.domain === 'categorical' && Array.isArray(meta.levels) && meta.levels.every((l) => typeof l === 'string')
      ? (meta.levels as string[]) : null;
    return { id, name: p?.name ?? `#${id}`, role, unit: typeof meta?.unit === 'string' ? meta.unit : null, values, levels,
      integer: variable && meta?.domain === 'integer' };
  });
  return { name: ds.name, rows, columns };
}

export interface Summary { count: number; missing: number; min: number; max: number; mean: number; std: number }

export function summaryOf(values: Float64Array): Summary {
  let count = 0, sum = 0, min = Infinity, max = -Infinity;
  for (const v of values) {
    if (Number.isNaN(v)) continue;
    ++count; sum += v;
    if (v < min) min = v;
    if (v > max) max = v;
  }
  const mean = count ? sum / count : NaN;
  let sq = 0;
  for (const v of values) if (!Number.isNaN(v)) sq += (v - mean) ** 2;
  return { count, missing: values.length - count, min: count ? min : NaN, max: count ? max : NaN, mean, std: count > 1 ? Math.sqrt(sq / (count - 1)) : NaN };
}

// Rows not dominated in two objectives (each minimised unless maximised);
// rows with a missing value take no part.
export function paretoFront(a: Float64Array, b: Float64Array, maximize: [boolean, boolean] = [false, false]): Set<number> {
  const sa = maximize[0] ? -1 : 1, sb = maximize[1] ? -1 : 1;
  const idx: number[] = [];
  for (let i = 0; i < a.length; ++i) if (!Number.isNaN(a[i]) && !Number.isNaN(b[i])) idx.push(i);
  idx.sort((i, j) => sa * a[i] - sa * a[j] || sb * b[i] - sb * b[j]);
  const front = new Set<number>();
  let best = Infinity;
  for (const i of idx) {
    const v = sb * b[i];
    if (v < best) { front.add(i); best = v; }
  }
  return front;
}

// Histogram bins of the present values.
export function histogram(values: Float64Array, bins: number): { edges: number[]; counts: number[] } {
  const s = summaryOf(values);
  if (!s.count) return { edges: [], counts: [] };
  const width = s.max > s.min ? (s.max - s.min) / bins : 1;
  const counts = new Array<number>(bins).fill(0);
  for (const v of values) {
    if (Number.isNaN(v)) continue;
    counts[Math.min(bins - 1, Math.floor((v - s.min) / width))]++;
  }
  return { edges: Array.from({ length: bins + 1 }, (_, i) => s.min + i * width), counts };
}

// A cell as the table shows it: a categorical variable's level name, else the number.
export function cellText(c: Column, v: number): string {
  if (c.levels && Number.isInteger(v) && v >= 0 && v < c.levels.length) return c.levels[v];
  return formatValue(v);
}

// How many designs take each level of a categorical column.
export function levelCounts(c: Column): number[] {
  const counts = new Array<number>(c.levels?.length ?? 0).fill(0);
  for (const v of c.values) if (Number.isInteger(v) && v >= 0 && v < counts.length) counts[v]++;
  return counts;
}

export function formatValue(v: number): string {
  if (Number.isNaN(v)) return '—';
  if (Number.isInteger(v) && Math.abs(v) < 1e15) return String(v);
  const a = Math.abs(v);
  return a !== 0 && (a < 1e-3 || a >= 1e7) ? v.toExponential(4) : v.toPrecision(6).replace(/\.?0+$/, '');
}
