// The outputs of one node: data sets as table, statistics and plots;
// surrogates in their own view; anything else as JSON.
import { useEffect, useMemo, useState } from 'react';
import { api, messageOf } from '../api/client';
import type { DataSetSchema, NodeOutputResponse, NodeRegistryInfo, NodeResponse } from '../api/types';
import { formatValue, levelCounts, summaryOf, tableOf, type Table } from '../data/dataset';
import { DataTable } from './DataTable';
import { Plots } from './Plots';
import { SurrogateView, isSurrogateNode } from './SurrogateView';
import { SensitivityChart, sensitivityOf } from './SensitivityChart';

export function ResultsView({ workflowId, node, info, onClose }: { workflowId: string; node: NodeResponse; info: NodeRegistryInfo | undefined; onClose: () => void }) {
  const keys = Object.keys(info?.output_schema ?? { output: '' });
  const [key, setKey] = useState(keys[0] ?? 'output');
  const [output, setOutput] = useState<NodeOutputResponse | null>(null);
  const [error, setError] = useState<string | null>(null);
  const surrogate = info ? isSurrogateNode(info) : false;
  // Infill proposals are drawn over the designs evaluated so far (the node's `dataset` input).
  const [known, setKnown] = useState<Table | null>(null);
  useEffect(() => {
    setKnown(null);
    if (node.node_type !== 'surrogate_infill') return;
    let stale = false;
    api.listConnections(workflowId)
      .then((cs) => cs.find((c) => c.target_node_id === node.node_id && c.target_input_key === 'dataset'))
      .then((c) => (c ? api.nodeOutput(workflowId, c.source_node_id, c.source_output_key ?? 'output') : null))
      .then((o) => {
        if (!stale && o && (o.data as { type?: string } | null)?.type === 'DataSet') setKnown(tableOf(o.data as unknown as DataSetSchema));
      })
      .catch(() => { /* without the known designs the proposals are drawn alone */ });
    return () => { stale = true; };
  }, [workflowId, node.node_id, node.node_type, node.status]);

  useEffect(() => {
    if (surrogate) return;
    let stale = false;
    setOutput(null);
    setError(null);
    api.nodeOutput(workflowId, node.node_id, key)
      .then((o) => { if (!stale) setOutput(o); })
      .catch((e) => { if (!stale) setError(messageOf(e)); });
    return () => { stale = true; };
  }, [workflowId, node.node_id, key, node.status, surrogate]);

  return (
    <section className="results" aria-label="Results">
      <div className="results-head">
        <strong>Results of {node.name}</strong>
        {!surrogate && keys.length > 1 && (
          <select aria-label="Output" value={key} onChange={(e) => setKey(e.target.value)}>
            {keys.map((k) => <option key={k}>{k}</option>)}
          </select>
        )}
        <span className="spacer" />
        <button className="ghost" onClick={onClose} aria-label="Close results">✕</button>
      </div>
      {surrogate ? <SurrogateView workflowId={workflowId} node={node} /> :
        error ? <div className="error-box" role="alert">{error}</div> :
        !output ? <p className="muted">Loading…</p> :
        (output.data as { type?: string } | null)?.type === 'DataSet' ? <DataSetView ds={output.data as unknown as DataSetSchema} metadata={output.metadata} known={known} /> :
        <pre className="json">{JSON.stringify(output.data, null, 2)}</pre>}
    </section>
  );
}

function DataSetView({ ds, metadata, known }: { ds: DataSetSchema; metadata?: unknown; known?: Table | null }) {
  const table: Table = useMemo(() => tableOf(ds), [ds]);
  // A sensitivity analysis's indices come with a bar chart of their own.
  const sensitivity = useMemo(() => sensitivityOf(metadata), [metadata]);
  const tabs = sensitivity ? (['sensitivity', 'table', 'stats', 'plots'] as const) : (['table', 'stats', 'plots'] as const);
  const [tab, setTab] = useState<'sensitivity' | 'table' | 'stats' | 'plots'>(tabs[0]);
  return (
    <div className="dataset-view">
      <div className="tabs" role="tablist">
        {tabs.map((t) => (
          <button key={t} role="tab" aria-selected={tab === t} className={tab === t ? 'active' : ''} onClick={() => setTab(t)}>
            {t === 'sensitivity' ? 'Indices' : t === 'table' ? 'Table' : t === 'stats' ? 'Statistics' : 'Plots'}
          </button>
        ))}
        <span className="muted">{table.name}: {table.rows} designs × {table.columns.length - 1} parameters</span>
      </div>
      {tab === 'sensitivity' && sensitivity && <SensitivityChart sensitivity={sensitivity} />}
      {tab === 'table' && <DataTable table={table} />}
      {tab === 'stats' && <Stats table={table} />}
      {tab === 'plots' && <Plots table={table} known={known ?? undefined} />}
    </div>
  );
}

function Stats({ table }: { table: Table }) {
  return (
    <table className="list stats">
      <thead><tr><th>Column</th><th>Role</th><th>Unit</th><th>Count</th><th>Missing</th><th>Min</th><th>Max</th><th>Mean</th><th>Std</th></tr></thead>
      <tbody>
        {table.columns.filter((c) => c.role !== 'design id').map((c) => {
          const s = summaryOf(c.values);
          // A categorical column's codes have no mean: its designs per level instead.
          const counts = c.levels ? levelCounts(c) : null;
          return (
            <tr key={c.id}>
              <td>{c.name}</td><td>{c.role}</td><td>{c.unit ?? ''}</td><td>{s.count}</td><td>{s.missing}</td>
              {counts ? (
                <td colSpan={4}>{c.levels!.map((l, i) => `${l}: ${counts[i]}`).join(', ')}</td>
              ) : (
                <><td>{formatValue(s.min)}</td><td>{formatValue(s.max)}</td><td>{formatValue(s.mean)}</td><td>{formatValue(s.std)}</td></>
              )}
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}
