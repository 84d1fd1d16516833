// The indices of a sensitivity analysis as bars per input, one chart per
// evaluation: Sobol' S1 and ST with their confidence half-widths as error
// bars, or Morris's mu* (with its half-width) and sigma.
import { useMemo } from 'react';
import { Chart, type ChartOption } from '../ui/Chart';

type Bars = { name: string; values: number[]; conf: (number | null)[] | null };
export type Sensitivity = { method: string; variables: string[]; evaluations: { name: string; bars: Bars[] }[] };

const num = (v: unknown): number => (typeof v === 'number' ? v : NaN);
const orNull = (v: unknown): number | null => (typeof v === 'number' ? v : null);

// The indices of a node's output metadata, or null when it holds none.
export function sensitivityOf(metadata: unknown): Sensitivity | null {
  const m = metadata as { method?: unknown; indices?: unknown; variable_names?: unknown; evaluation_names?: unknown } | null | undefined;
  if (!m || (m.method !== 'sobol' && m.method !== 'morris') || typeof m.indices !== 'object' || m.indices === null) return null;
  const variables = Array.isArray(m.variable_names) ? (m.variable_names as string[]) : Object.keys(m.indices);
  const evaluations = Array.isArray(m.evaluation_names) ? (m.evaluation_names as string[]) : [];
  const indices = m.indices as Record<string, Record<string, Record<string, unknown>>>;
  const pick = (e: string, key: string) => variables.map((v) => num(indices[v]?.[e]?.[key]));
  const conf = (e: string, key: string) => variables.map((v) => orNull(indices[v]?.[e]?.[key]));
  return {
    method: m.method,
    variables,
    evaluations: evaluations.map((e) => ({
      name: e,
      bars: m.method === 'sobol'
        ? [{ name: 'S1', values: pick(e, 'S1'), conf: conf(e, 'S1_conf') }, { name: 'ST', values: pick(e, 'ST'), conf: conf(e, 'ST_conf') }]
        : [{ name: 'mu*', values: pick(e, 'mu_star'), conf: conf(e, 'mu_star_conf') }, { name: 'sigma', values: pick(e, 'sigma'), conf: null }],
    })),
  };
}

const COLOURS = ['#4878d0', '#ee854a'];

function IndicesChart({ variables, evaluation, method }: { variables: string[]; evaluation: Sensitivity['evaluations'][number]; method: string }) {
  const option: ChartOption = useMemo(() => {
    const n = evaluation.bars.length;
    // Error bars at the centre of each bar of a group: bars share a category's width.
    const errors = evaluation.bars.flatMap((b, k) => (b.conf ?? []).map((c, i) =>
      c === null || !Number.isFinite(b.values[i]) ? null : [i, b.values[i] - c, b.values[i] + c, k]).filter((x): x is number[] => x !== null));
    return {
      title: { text: evaluation.name, textStyle: { fontSize: 13 } },
      tooltip: { trigger: 'axis' },
      legend: { bottom: 0 },
      grid: { left: 60, right: 20, top: 40, bottom: 60 },
      xAxis: { type: 'category', data: variables },
      yAxis: { type: 'value', name: method === 'sobol' ? 'index' : 'effect', min: method === 'sobol' ? 0 : undefined },
      series: [
        ...evaluation.bars.map((b, k) => ({ name: b.name, type: 'bar', data: b.values.map((v) => (Number.isFinite(v) ? v : null)), itemStyle: { color: COLOURS[k] } })),
        ...(errors.length ? [{
          name: 'confidence', type: 'custom', data: errors, z: 10,
          renderItem: (_: unknown, api: { value: (i: number) => number; coord: (p: number[]) => number[]; size: (p: number[]) => number[] }) => {
            const width = api.size([1, 0])[0] * 0.8;
            const offset = (-width / 2) + (width / n) * (api.value(3) + 0.5);
            const a = api.coord([api.value(0), api.value(1)]), b = api.coord([api.value(0), api.value(2)]);
            const x = a[0] + offset;
            const style = { stroke: '#333' };
            return { type: 'group', children: [
              { type: 'line', shape: { x1: x, y1: a[1], x2: x, y2: b[1] }, style },
              { type: 'line', shape: { x1: x - 4, y1: a[1], x2: x + 4, y2: a[1] }, style },
              { type: 'line', shape: { x1: x - 4, y1: b[1], x2: x + 4, y2: b[1] }, style },
            ] };
          },
        }] : []),
      ],
    };
  }, [variables, evaluation, method]);
  return <Chart option={option} height={300} label={`sensitivity indices of ${evaluation.name}`} />;
}

export function SensitivityChart({ sensitivity }: { sensitivity: Sensitivity }) {
  return (
    <div className="pva-grid">
      {sensitivity.evaluations.map((e) => <IndicesChart key={e.name} variables={sensitivity.variables} evaluation={e} method={sensitivity.method} />)}
    </div>
  );
}
