// The selected node: its configuration form, status, run, cache and results.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { ExpressionCheckContext, type ExpressionChecking } from './ExpressionInput';
import { expressionLanguageOf } from '../form/schema';
import { api, ApiError, messageOf } from '../api/client';
import type { NodeCacheInfo, NodeRegistryInfo, NodeResponse } from '../api/types';
import { useGuard } from '../ui/notify';
import { formOfNodeType } from '../form/schema';
import { PickerContext, SchemaForm, findingsMap, formProblems, type PickerData } from './SchemaForm';
import { parameterInputOf, type NodeChoices } from '../editor/columns';
import { loadChoices } from '../editor/choices';

export function NodePanel(props: {
  workflowId: string; node: NodeResponse | null; info: NodeRegistryInfo | undefined; running: boolean;
  // How many nodes are selected (the panel shows one node's settings).
  selectedCount: number;
  // Changes whenever what feeds the node changes (a source ran, a connection came or went).
  upstreamKey: string;
  onChanged: (n: NodeResponse, before: Record<string, unknown>) => void;
  onRun: (id: string) => void; onRemove: (id: string) => void; onShowResults: () => void;
  // Whether the form holds edits not applied yet.
  onDirty: (dirty: boolean) => void;
}) {
  const { node, info } = props;
  if (!node && props.selectedCount > 1) {
    return <aside className="side-panel"><p className="muted">{props.selectedCount} nodes selected. Delete removes them together; one undo brings them back.</p></aside>;
  }
  if (!node) {
    return (
      <aside className="side-panel">
        <p className="muted">Drag a node type from the palette onto the canvas; select a node to configure it. Drag from an output to an input to connect.</p>
      </aside>
    );
  }
  return (
    <aside className="side-panel">
      <h2>{node.name}</h2>
      <div className="muted">{info?.name ?? node.node_type} · <span className={`badge status-${node.status}`}>{node.status}</span>
        {node.execution_time != null && ` · ${node.execution_time.toFixed(3)} s`}</div>
      {node.status === 'failed' && <div className="error-box" role="alert">{node.error_message ?? 'Failed without a message'}</div>}
      <div className="row">
        <button onClick={() => props.onRun(node.node_id)} disabled={props.running}>Run node</button>
        <button onClick={props.onShowResults} disabled={!node.has_outputs}>Results</button>
        <button className="danger ghost" onClick={() => props.onRemove(node.node_id)}>Delete</button>
      </div>
      <CacheInfo workflowId={props.workflowId} node={node} />
      {info ? (
        <ConfigEditor key={`${node.node_id}`} workflowId={props.workflowId} node={node} info={info} onChanged={props.onChanged}
          upstreamKey={props.upstreamKey} running={props.running} onRunSource={props.onRun} onDirty={props.onDirty} />
      ) : (
        <p className="error-box">The node type {node.node_type} is not in the catalogue.</p>
      )}
    </aside>
  );
}

function ConfigEditor({ workflowId, node, info, onChanged, upstreamKey, running, onRunSource, onDirty }: {
  workflowId: string; node: NodeResponse; info: NodeRegistryInfo; onChanged: (n: NodeResponse, before: Record<string, unknown>) => void;
  upstreamKey: string; running: boolean; onRunSource: (id: string) => void; onDirty: (dirty: boolean) => void;
}) {
  const fields = useMemo(() => formOfNodeType(info), [info]);
  const [value, setValue] = useState<Record<string, unknown>>(() => ({ ...(node.config as Record<string, unknown>) }));
  const stored = JSON.stringify(node.config);
  const dirty = JSON.stringify(value) !== stored;
  // The stored configuration changed under an untouched form (defaults filled
  // in, an undo): the form shows it. Edits in progress are never replaced.
  const shown = useRef(stored);
  useEffect(() => {
    if (shown.current !== stored && JSON.stringify(value) === shown.current) setValue({ ...(node.config as Record<string, unknown>) });
    shown.current = stored;
  }, [stored]);
  useEffect(() => { onDirty(dirty); }, [dirty, onDirty]);
  useEffect(() => () => onDirty(false), [onDirty]);

  // What the parameter fields pick from, read again when what feeds the node changes.
  const [choices, setChoices] = useState<NodeChoices | null>(null);
  const [choicesError, setChoicesError] = useState<string | null>(null);
  useEffect(() => {
    let stale = false;
    loadChoices(workflowId, node, info).then((c) => { if (!stale) { setChoices(c); setChoicesError(null); } },
      (e) => { if (!stale) setChoicesError(messageOf(e)); });
    return () => { stale = true; };
  }, [workflowId, node.node_id, info, upstreamKey]);
  const input = parameterInputOf(info);
  const picked = input && choices ? choices[input] : undefined;
  const pickerData: PickerData | null = picked ? {
    ...picked,
    runSource: picked.sourceNodeId && !running ? () => onRunSource(picked.sourceNodeId!) : undefined,
  } : null;
  const [findings, setFindings] = useState<Record<string, string>>({});
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  // Expression fields the service found errors in: the form does not apply them.
  const [badExpressions, setBadExpressions] = useState<Set<string>>(new Set());
  const report = useCallback((field: string, bad: boolean) => setBadExpressions((cur) => {
    if (cur.has(field) === bad) return cur;
    const next = new Set(cur);
    if (bad) next.add(field); else next.delete(field);
    return next;
  }), []);
  const checking = useMemo<ExpressionChecking | null>(() => (expressionLanguageOf(node.node_type, 'expression')
    ? { check: (expression) => api.checkExpression(workflowId, node.node_type, node.node_id, expression), report }
    : null), [workflowId, node.node_type, node.node_id, report, upstreamKey]);
  const problems = [...formProblems(fields, value), ...[...badExpressions].map((f) => `${f.replace(/^f-/, '')}: the expression has errors`)];

  // A field the user changes loses the service's finding about its old value;
  // the others keep theirs until the next Apply.
  const edit = (next: Record<string, unknown>) => {
    const changed = Object.keys({ ...value, ...next }).filter((k) => JSON.stringify(value[k]) !== JSON.stringify(next[k]));
    setValue(next);
    const kept = Object.fromEntries(Object.entries(findings).filter(([path]) => !changed.some((k) => path === k || path.startsWith(`${k}.`))));
    if (Object.keys(kept).length !== Object.keys(findings).length) {
      setFindings(kept);
      if (Object.keys(kept).length === 0) setError(null);
    }
  };
  const save = async () => {
    setSaving(true);
    const before = node.config as Record<string, unknown>;
    try {
      const n = await api.updateNodeConfig(workflowId, node.node_id, value);
      setFindings({});
      setError(null);
      onChanged(n, before);
    } catch (e) {
      setFindings(e instanceof ApiError ? findingsMap(e.findings) : {});
      setError(messageOf(e));
    } finally {
      setSaving(false);
    }
  };
  return (
    <form className="config" onSubmit={(e) => { e.preventDefault(); void save(); }}>
      <h3>Configuration</h3>
      <PickerContext.Provider value={pickerData}>
        <ExpressionCheckContext.Provider value={checking}>
          <SchemaForm fields={fields} value={value} onChange={edit} findings={findings} />
        </ExpressionCheckContext.Provider>
      </PickerContext.Provider>
      {choicesError && <div className="muted">The data's columns could not be read: {choicesError}</div>}
      {error && <div className="error-box" role="alert">{error}</div>}
      <div className="row">
        <button type="submit" disabled={saving || problems.length > 0} title={problems.join('\n')}>Apply</button>
        {dirty && <button type="button" className="ghost" onClick={() => setValue({ ...(node.config as Record<string, unknown>) })}>Revert</button>}
        {dirty && <span className="muted unapplied">Not applied yet</span>}
      </div>
    </form>
  );
}

function CacheInfo({ workflowId, node }: { workflowId: string; node: NodeResponse }) {
  const guard = useGuard();
  const [cache, setCache] = useState<NodeCacheInfo | null>(null);
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (!open) return;
    void guard(() => api.nodeCache(workflowId, node.node_id), 'Could not read the cache').then((c) => setCache(c ?? null));
  }, [open, workflowId, node.node_id, node.status, guard]);
  return (
    <details className="cache" open={open} onToggle={(e) => setOpen(e.currentTarget.open)}>
      <summary>Cache</summary>
      {cache && (
        <div>
          <div>{cache.cache_enabled ? 'enabled' : 'disabled'} · {cache.cache_size} entr{cache.cache_size === 1 ? 'y' : 'ies'}{cache.last_execution_cached ? ' · last run from cache' : ''}</div>
          <ul className="keys">{cache.cache_keys.map((k) => <li key={k}><code>{k.slice(0, 16)}…</code></li>)}</ul>
          <button className="ghost" disabled={cache.cache_size === 0} onClick={async () => {
            await guard(() => api.clearNodeCache(workflowId, node.node_id), 'Could not clear the cache');
            setCache(await guard(() => api.nodeCache(workflowId, node.node_id)) ?? null);
          }}>Clear cache</button>
        </div>
      )}
    </details>
  );
}
