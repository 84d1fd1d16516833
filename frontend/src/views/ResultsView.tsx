// The outputs of one node: data sets as table, statistics and plots;
// surrogates in their own view; anything else as JSON. The area is resized by
// dragging its top edge, fills the canvas column when maximised, and can be
// popped out into a tab of its own that follows the editor's selection; its
// layout is kept per workflow.
import { useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { api, messageOf } from '../api/client';
import type { DataSetSchema, NodeOutputResponse, NodeRegistryInfo, NodeResponse } from '../api/types';
import { formatValue, levelCounts, summaryOf, tableOf, type Table } from '../data/dataset';
import type { Selection } from '../data/selection';
import { DataTable } from './DataTable';
import { Plots } from './Plots';
import { SurrogateView, isSurrogateNode } from './SurrogateView';
import { SensitivityChart, sensitivityOf } from './SensitivityChart';
import { clampShare, DEFAULT_RESULTS_LAYOUT, loadResultsLayout, resultsChannel, resultsPageHref, saveResultsLayout,
  type ResultsLayout, type ShownResults } from '../ui/resultsLayout';
import { useGuard } from '../ui/notify';

type Mode = 'docked' | 'page';

export function ResultsView({ workflowId, node, info, onClose, mode = 'docked', initialKey }: {
  workflowId: string; node: NodeResponse; info: NodeRegistryInfo | undefined; onClose?: () => void; mode?: Mode; initialKey?: string | null;
}) {
  const keys = Object.keys(info?.output_schema ?? { output: '' });
  const [key, setKey] = useState(initialKey && keys.includes(initialKey) ? initialKey : keys[0] ?? 'output');
  const guard = useGuard();
  const area = useRef<HTMLElement>(null);
  const [layout, setLayout] = useState<ResultsLayout | null>(null);
  const [dragging, setDragging] = useState(false);
  useEffect(() => {
    let stale = false;
    void guard(() => loadResultsLayout(workflowId), 'Could not read the results layout')
      .then((l) => { if (!stale) setLayout(l ?? DEFAULT_RESULTS_LAYOUT); });
    return () => { stale = true; };
  }, [workflowId, guard]);
  const keepLayout = (l: ResultsLayout) => {
    setLayout(l);
    void guard(() => saveResultsLayout(workflowId, l), 'Could not save the results layout');
  };
  // A results tab of this workflow shows what this area shows.
  useEffect(() => {
    if (mode !== 'docked' || typeof BroadcastChannel === 'undefined') return;
    const channel = resultsChannel(workflowId);
    const shown: ShownResults = { nodeId: node.node_id, outputKey: key };
    channel.postMessage(shown);
    // A tab opened later asks what is shown.
    channel.onmessage = (m) => { if ((m.data as { ask?: boolean })?.ask) channel.postMessage(shown); };
    return () => channel.close();
  }, [mode, workflowId, node.node_id, key]);

  const startDrag = (e: ReactPointerEvent<HTMLDivElement>) => {
    const column = area.current?.parentElement;
    if (!column || !layout) return;
    e.preventDefault();
    const handle = e.currentTarget;
    handle.setPointerCapture(e.pointerId);
    const bottom = column.getBoundingClientRect().bottom, height = column.getBoundingClientRect().height;
    let share = layout.share;
    setDragging(true);
    const move = (m: PointerEvent) => {
      share = clampShare((bottom - m.clientY) / height);
      if (area.current) area.current.style.height = `${share * 100}%`;
    };
    const up = () => {
      handle.removeEventListener('pointermove', move);
      handle.removeEventListener('pointerup', up);
      handle.removeEventListener('pointercancel', up);
      setDragging(false);
      keepLayout({ ...layout, share, maximised: false });
    };
    handle.addEventListener('pointermove', move);
    handle.addEventListener('pointerup', up);
    handle.addEventListener('pointercancel', up);
  };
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

  const isDataSet = (output?.data as { type?: string } | null)?.type === 'DataSet';
  const maximised = mode === 'docked' && !!layout?.maximised;
  const style = mode === 'docked' && layout && !maximised ? { height: `${layout.share * 100}%` } : undefined;
  return (
    <section ref={area} className={`results${maximised ? ' maximised' : ''}`} aria-label="Results" style={style} data-mode={mode}>
      {mode === 'docked' && !maximised && (
        <div className={`results-resize${dragging ? ' dragging' : ''}`} role="separator" aria-orientation="horizontal"
          aria-label="Resize results" title="Drag to resize" onPointerDown={startDrag} tabIndex={0}
          aria-valuenow={layout ? Math.round(layout.share * 100) : undefined} aria-valuemin={15} aria-valuemax={95}
          onKeyDown={(e) => {
            const step = e.key === 'ArrowUp' ? 0.05 : e.key === 'ArrowDown' ? -0.05 : 0;
            if (step && layout) { e.preventDefault(); keepLayout({ ...layout, share: clampShare(layout.share + step) }); }
          }}
          onDoubleClick={() => layout && keepLayout({ ...layout, share: DEFAULT_RESULTS_LAYOUT.share })} />
      )}
      <div className="results-head">
        <strong>Results of {node.name}</strong>
        {!surrogate && keys.length > 1 && (
          <select aria-label="Output" value={key} onChange={(e) => setKey(e.target.value)}>
            {keys.map((k) => <option key={k}>{k}</option>)}
          </select>
        )}
        <span className="spacer" />
        {!surrogate && output && output.has_data && (
          <>
            {isDataSet && <a className="button ghost" href={api.downloadHref(workflowId, node.node_id, key, 'csv')} download>Download CSV</a>}
            <a className="button ghost" href={api.downloadHref(workflowId, node.node_id, key, 'json')} download>Download JSON</a>
          </>
        )}
        {mode === 'docked' && layout && (
          <>
            <button className="ghost" aria-pressed={maximised} onClick={() => keepLayout({ ...layout, maximised: !maximised })}
              title={maximised ? 'Back to its place below the canvas' : 'Fill the canvas column'}>{maximised ? 'Restore' : 'Maximise'}</button>
            <button className="ghost" title="Open these results in a tab of their own; it follows the selected node"
              onClick={() => window.open(resultsPageHref(workflowId, node.node_id, key), '_blank')}>Pop out</button>
          </>
        )}
        {onClose && <button className="ghost" onClick={onClose} aria-label="Close results">✕</button>}
      </div>
      {surrogate ? <SurrogateView workflowId={workflowId} node={node} /> :
        error ? <div className="error-box" role="alert">{error}</div> :
        !output ? <p className="muted">Loading…</p> :
        (output.data as { type?: string } | null)?.type === 'DataSet' ? <DataSetView ds={output.data as unknown as DataSetSchema} metadata={output.metadata} known={known}
          initialTab={layout?.tab} onTab={(tab) => layout && keepLayout({ ...layout, tab })} /> :
        <pre className="json">{JSON.stringify(output.data, null, 2)}</pre>}
    </section>
  );
}

type Tab = 'sensitivity' | 'table' | 'stats' | 'plots';

function DataSetView({ ds, metadata, known, initialTab, onTab }: {
  ds: DataSetSchema; metadata?: unknown; known?: Table | null; initialTab?: string; onTab: (tab: Tab) => void;
}) {
  const table: Table = useMemo(() => tableOf(ds), [ds]);
  // A sensitivity analysis's indices come with a bar chart of their own.
  const sensitivity = useMemo(() => sensitivityOf(metadata), [metadata]);
  const tabs = sensitivity ? (['sensitivity', 'table', 'stats', 'plots'] as const) : (['table', 'stats', 'plots'] as const);
  const [tab, setTab] = useState<Tab>((tabs as readonly string[]).includes(initialTab ?? '') ? initialTab as Tab : tabs[0]);
  // The designs selected in the table or brushed in the scatter, shown in both.
  const [selected, setSelected] = useState<Selection>(new Set());
  useEffect(() => setSelected(new Set()), [table]);
  return (
    <div className="dataset-view">
      <div className="tabs" role="tablist">
        {tabs.map((t) => (
          <button key={t} role="tab" aria-selected={tab === t} className={tab === t ? 'active' : ''} onClick={() => { setTab(t); onTab(t); }}>
            {t === 'sensitivity' ? 'Indices' : t === 'table' ? 'Table' : t === 'stats' ? 'Statistics' : 'Plots'}
          </button>
        ))}
        <span className="muted">{table.name}: {table.rows} designs × {table.columns.length - 1} parameters</span>
      </div>
      {tab === 'sensitivity' && sensitivity && <SensitivityChart sensitivity={sensitivity} />}
      {tab === 'table' && <DataTable table={table} selected={selected} onSelect={setSelected} />}
      {tab === 'stats' && <Stats table={table} />}
      {tab === 'plots' && <Plots table={table} known={known ?? undefined} selected={selected} onSelect={setSelected} />}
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
