// A trained surrogate: predicted against actual per evaluation (train, val,
// test and the cross-validated predictions coloured, std as error bars, R² and RMSE), and an evaluate panel
// whose sliders stay within the variables' bounds.
import { useEffect, useMemo, useRef, useState } from 'react';
import { api, messageOf } from '../api/client';
import type { NodeRegistryInfo, NodeResponse, PredictedVsActual, SurrogateInputVariables, Split } from '../api/types';
import { Chart, type ChartOption } from '../ui/Chart';
import { formatValue } from '../data/dataset';
import { parseNumberInput } from '../form/schema';

export const isSurrogateNode = (info: NodeRegistryInfo) => Object.values(info.output_schema ?? {}).some((t) => String(t) === 'Surrogate');

const SPLIT_COLOUR: Record<Split, string> = { train: '#4878d0', val: '#ee854a', test: '#6acc64', cv: '#956cb4' };

export function SurrogateView({ workflowId, node }: { workflowId: string; node: NodeResponse }) {
  const [pva, setPva] = useState<PredictedVsActual | null>(null);
  const [inputs, setInputs] = useState<SurrogateInputVariables | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    Promise.all([api.predictedVsActual(workflowId, node.node_type, node.node_id), api.surrogateInputs(workflowId, node.node_type, node.node_id)])
      .then(([p, i]) => { setPva(p); setInputs(i); })
      .catch((e) => setError(messageOf(e)));
  }, [workflowId, node.node_id, node.node_type, node.status]);
  if (error) return <div className="error-box" role="alert">{error}</div>;
  if (!pva || !inputs) return <p className="muted">Loading…</p>;
  return (
    <div className="surrogate">
      <div className="pva">
        <p className="muted">{pva.n_train} train · {pva.n_val} val · {pva.n_test} test designs</p>
        <div className="pva-grid">
          {pva.params.map((p) => <PredictedVsActualChart key={p.eval_param_id} param={p} />)}
        </div>
      </div>
      <EvaluatePanel workflowId={workflowId} node={node} inputs={inputs} names={new Map(pva.params.map((p) => [String(p.eval_param_id), p.eval_param_name]))} />
    </div>
  );
}

function PredictedVsActualChart({ param }: { param: PredictedVsActual['params'][number] }) {
  const option: ChartOption = useMemo(() => {
    // A prediction that is not a finite number comes as null: nothing to plot.
    const entries = param.entries
      .filter((e) => e.actual !== null && e.predicted !== null)
      .map((e) => ({ actual: e.actual as number, predicted: e.predicted as number, std: e.std ?? null, split: e.split as Split }));
    let lo = Infinity, hi = -Infinity;
    for (const e of entries) { lo = Math.min(lo, e.actual, e.predicted); hi = Math.max(hi, e.actual, e.predicted); }
    const splits: Split[] = ['train', 'val', 'test', 'cv'];
    const bars = entries.filter((e) => e.std !== null).map((e) => [e.actual, e.predicted - e.std!, e.predicted + e.std!, splits.indexOf(e.split)]);
    return {
      title: { text: `${param.eval_param_name}   R² ${param.r2 === null ? '—' : param.r2.toFixed(4)}   RMSE ${param.rmse === null ? '—' : formatValue(param.rmse)}`, textStyle: { fontSize: 13 } },
      tooltip: { trigger: 'item' },
      legend: { bottom: 0 },
      grid: { left: 60, right: 20, top: 50, bottom: 64 },
      xAxis: { type: 'value', name: 'actual', nameLocation: 'middle', nameGap: 24, scale: true },
      yAxis: { type: 'value', name: 'predicted', scale: true },
      series: [
        ...splits.filter((s) => s !== 'cv' || entries.some((e) => e.split === 'cv')).map((s) => ({ name: s, type: 'scatter', symbolSize: 6, itemStyle: { color: SPLIT_COLOUR[s] },
          data: entries.filter((e) => e.split === s).map((e) => [e.actual, e.predicted]) })),
        { name: 'ideal', type: 'line', data: Number.isFinite(lo) ? [[lo, lo], [hi, hi]] : [], symbol: 'none', lineStyle: { type: 'dashed', color: '#888' } },
        ...(bars.length ? [{
          name: '± std', type: 'custom', data: bars,
          renderItem: (_: unknown, api: { value: (i: number) => number; coord: (p: number[]) => number[] }) => {
            const a = api.coord([api.value(0), api.value(1)]), b = api.coord([api.value(0), api.value(2)]);
            const colour = SPLIT_COLOUR[splits[api.value(3)]];
            return { type: 'group', children: [
              { type: 'line', shape: { x1: a[0], y1: a[1], x2: b[0], y2: b[1] }, style: { stroke: colour } },
              { type: 'line', shape: { x1: a[0] - 3, y1: a[1], x2: a[0] + 3, y2: a[1] }, style: { stroke: colour } },
              { type: 'line', shape: { x1: b[0] - 3, y1: b[1], x2: b[0] + 3, y2: b[1] }, style: { stroke: colour } },
            ] };
          },
        }] : []),
      ],
    };
  }, [param]);
  return <Chart option={option} height={320} label={`predicted against actual for ${param.eval_param_name}`} />;
}

function EvaluatePanel({ workflowId, node, inputs, names }: { workflowId: string; node: NodeResponse; inputs: SurrogateInputVariables; names: Map<string, string> }) {
  // A categorical input starts at its first level, an integer one at a whole value.
  const [values, setValues] = useState<Record<string, number>>(() =>
    Object.fromEntries(inputs.variables.map((v) => {
      const middle = v.lower_bound !== null && v.upper_bound !== null ? (v.lower_bound + v.upper_bound) / 2 : v.lower_bound ?? v.upper_bound ?? 0;
      return [String(v.param_id), v.domain === 'categorical' ? 0 : v.domain === 'integer' ? Math.round(middle) : middle];
    })));
  const [predictions, setPredictions] = useState<Record<string, number | null> | null>(null);
  // The predictive deviations, for the families that give them.
  const [deviations, setDeviations] = useState<Record<string, number | null> | null>(null);
  const [error, setError] = useState<string | null>(null);
  const seq = useRef(0);
  // Predictions follow the sliders; an older answer never overwrites a newer one.
  useEffect(() => {
    const mine = ++seq.current;
    const t = setTimeout(() => {
      api.evaluateSurrogate(workflowId, node.node_type, node.node_id, values)
        .then((r) => {
          if (mine !== seq.current) return;
          setPredictions(Array.isArray(r.predictions) ? r.predictions[0] ?? null : r.predictions);
          setDeviations(Array.isArray(r.std) ? r.std[0] ?? null : r.std ?? null);
          setError(null);
        })
        .catch((e) => { if (mine === seq.current) setError(messageOf(e)); });
    }, 80);
    return () => clearTimeout(t);
  }, [values, workflowId, node.node_type, node.node_id]);
  return (
    <div className="evaluate">
      <h3>Evaluate</h3>
      {inputs.variables.map((v) => {
        const key = String(v.param_id);
        return (
          <label key={key} className="slider">
            <span>{v.name}</span>
            {v.domain === 'categorical' && v.levels ? (
              <select aria-label={v.name} value={values[key]} onChange={(e) => setValues({ ...values, [key]: Number(e.target.value) })}>
                {v.levels.map((l, i) => <option key={l} value={i}>{l}</option>)}
              </select>
            ) : v.lower_bound !== null && v.upper_bound !== null ? (
              <input type="range" min={v.lower_bound} max={v.upper_bound} value={values[key]} aria-label={v.name}
                step={v.domain === 'integer' ? 1 : (v.upper_bound - v.lower_bound) / 200 || 1}
                onChange={(e) => setValues({ ...values, [key]: Number(e.target.value) })} />
            ) : (
              // A variable without bounds gets a number field instead of a slider.
              <input type="number" value={values[key]} aria-label={v.name}
                onChange={(e) => { if (e.target.value !== '' && Number.isFinite(Number(e.target.value))) setValues({ ...values, [key]: Number(e.target.value) }); }} />
            )}
            {v.domain === 'categorical' && v.levels ? <span /> : (
              // The value typed, beside its slider; a text that is no number (or no whole one) is left unsent.
              <TypedValue value={values[key]} integer={v.domain === 'integer'} label={`${v.name} value`}
                onChange={(x) => setValues({ ...values, [key]: x })} />
            )}
          </label>
        );
      })}
      {error && <div className="error-box" role="alert">{error}</div>}
      {predictions && (
        <table className="list"><tbody>
          {Object.entries(predictions).map(([id, v]) => {
            const sd = deviations?.[id];
            return <tr key={id}><td>{names.get(id) ?? id}</td><td className="num">{v === null ? '—' : formatValue(v)}</td>
              <td className="num muted">{sd === null || sd === undefined ? '' : `± ${formatValue(sd)}`}</td></tr>;
          })}
        </tbody></table>
      )}
    </div>
  );
}

// A number field that shows the value and takes a typed one: the field keeps
// what is typed until it reads as a number, and follows the slider otherwise.
function TypedValue(props: { value: number; integer: boolean; label: string; onChange: (v: number) => void }) {
  const [text, setText] = useState<string | null>(null);
  const shown = text ?? formatValue(props.value);
  return (
    <input className="num typed-value" aria-label={props.label} value={shown} inputMode="decimal"
      onChange={(e) => {
        setText(e.target.value);
        const v = parseNumberInput(e.target.value, props.integer);
        if (v !== null && Number.isFinite(v)) props.onChange(v);
      }}
      onBlur={() => setText(null)} />
  );
}
