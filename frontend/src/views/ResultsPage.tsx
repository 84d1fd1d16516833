// The results of a workflow in a browser tab of their own: the node the
// editor's results area shows (it says so over a broadcast channel), kept up
// to date by the workflow's event stream.
import { useEffect, useState } from 'react';
import { api, messageOf } from '../api/client';
import { followWorkflow } from '../api/events';
import { registryOnce } from '../api/prefetch';
import type { NodeRegistryInfo, NodeResponse } from '../api/types';
import { resultsChannel, type ShownResults } from '../ui/resultsLayout';
import { ResultsView } from './ResultsView';

export function ResultsPage({ workflowId, nodeId, outputKey }: { workflowId: string; nodeId: string; outputKey: string | null }) {
  const [shown, setShown] = useState<ShownResults>({ nodeId, outputKey: outputKey ?? '' });
  const [node, setNode] = useState<NodeResponse | null>(null);
  const [registry, setRegistry] = useState<Map<string, NodeRegistryInfo>>(new Map());
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    void registryOnce().then((reg) => {
      const m = new Map<string, NodeRegistryInfo>();
      for (const list of Object.values(reg.groups ?? {})) for (const info of list ?? []) m.set(info.node_type, info);
      setRegistry(m);
    }).catch((e) => setError(messageOf(e)));
  }, []);

  useEffect(() => {
    if (typeof BroadcastChannel === 'undefined') return;
    const channel = resultsChannel(workflowId);
    channel.onmessage = (m) => {
      const s = m.data as Partial<ShownResults>;
      if (typeof s?.nodeId === 'string' && typeof s.outputKey === 'string') setShown({ nodeId: s.nodeId, outputKey: s.outputKey });
    };
    channel.postMessage({ ask: true });
    return () => channel.close();
  }, [workflowId]);

  // The tab's address names what it shows, so a reload shows it again.
  useEffect(() => {
    const hash = `#/workflows/${encodeURIComponent(workflowId)}/results/${encodeURIComponent(shown.nodeId)}` +
      (shown.outputKey ? `?output=${encodeURIComponent(shown.outputKey)}` : '');
    if (location.hash !== hash) history.replaceState(null, '', hash);
  }, [workflowId, shown]);

  useEffect(() => {
    let stale = false;
    const read = () => api.getNode(workflowId, shown.nodeId)
      .then((n) => { if (!stale) { setNode(n); setError(null); } })
      .catch((e) => { if (!stale) setError(messageOf(e)); });
    void read();
    const stop = followWorkflow(workflowId, (e) => {
      if (e.event_type === 'node_status_changed' && e.data.node_id === shown.nodeId) void read();
    }, () => undefined, () => void read());
    return () => { stale = true; stop(); };
  }, [workflowId, shown.nodeId]);

  useEffect(() => { if (node) document.title = `Results of ${node.name}`; }, [node]);

  return (
    <div className="results-page">
      {error ? <div className="error-box" role="alert">{error}</div> :
        !node || registry.size === 0 ? <p className="muted">Loading…</p> :
        <ResultsView key={`${node.node_id}:${shown.outputKey}`} workflowId={workflowId} node={node} info={registry.get(node.node_type)}
          mode="page" initialKey={shown.outputKey || null} />}
    </div>
  );
}
