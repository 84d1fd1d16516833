// The selected node: its configuration form, status, run, cache and results.
import { useEffect, useMemo, useState } from 'react';
import { api, ApiError, messageOf } from '../api/client';
import type { NodeCacheInfo, NodeRegistryInfo, NodeResponse } from '../api/types';
import { useGuard } from '../ui/notify';
import { formOfNodeType } from '../form/schema';
import { SchemaForm, findingsMap, formProblems } from './SchemaForm';

export function NodePanel(props: {
  workflowId: string; node: NodeResponse | null; info: NodeRegistryInfo | undefined; running: boolean;
  onChanged: (n: NodeResponse, before: Record<string, unknown>) => void;
  onRun: (id: string) => void; onRemove: (id: string) => void; onShowResults: () => void;
}) {
  const { node, info } = props;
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
        <ConfigEditor key={`${node.node_id}`} workflowId={props.workflowId} node={node} info={info} onChanged={props.onChanged} />
      ) : (
        <p className="error-box">The node type {node.node_type} is not in the catalogue.</p>
      )}
    </aside>
  );
}

function ConfigEditor({ workflowId, node, info, onChanged }: { workflowId: string; node: NodeResponse; info: NodeRegistryInfo; onChanged: (n: NodeResponse, before: Record<string, unknown>) => void }) {
  const fields = useMemo(() => formOfNodeType(info), [info]);
  const [value, setValue] = useState<Record<string, unknown>>(() => ({ ...(node.config as Record<string, unknown>) }));
  const [findings, setFindings] = useState<Record<string, string>>({});
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const problems = formProblems(fields, value);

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
      <SchemaForm fields={fields} value={value} onChange={setValue} findings={findings} />
      {error && <div className="error-box" role="alert">{error}</div>}
      <button type="submit" disabled={saving || problems.length > 0} title={problems.join('\n')}>Apply</button>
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
