// The workflow's versions, newest first: what each change was, what a version
// changed against the one before it (marked on the canvas too), and going
// back to one.
import { useCallback, useEffect, useState } from 'react';
import { api, messageOf } from '../api/client';
import type { WorkflowDiff, WorkflowVersionInfo } from '../api/types';
import { changeLines } from './history';

export function HistoryPanel({ workflowId, revision, onDiff, onRestored, onClose }: {
  workflowId: string;
  // Changes whenever the workflow changed: the list is read again.
  revision: unknown;
  onDiff: (diff: WorkflowDiff | null) => void;
  onRestored: () => void;
  onClose: () => void;
}) {
  const [versions, setVersions] = useState<WorkflowVersionInfo[] | null>(null);
  const [total, setTotal] = useState(0);
  const [chosen, setChosen] = useState<number | null>(null);
  const [diff, setDiff] = useState<WorkflowDiff | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const load = useCallback(async () => {
    try {
      const list = await api.listVersions(workflowId, 0, 200);
      setVersions(list.versions);
      setTotal(list.total);
      setError(null);
    } catch (e) {
      setError(messageOf(e));
    }
  }, [workflowId]);
  useEffect(() => { void load(); }, [load, revision]);

  useEffect(() => {
    if (chosen === null) { setDiff(null); onDiff(null); return; }
    let stale = false;
    api.versionDiff(workflowId, chosen)
      .then((d) => { if (!stale) { setDiff(d); onDiff(d); } })
      .catch((e) => { if (!stale) setError(messageOf(e)); });
    return () => { stale = true; };
  }, [workflowId, chosen, onDiff]);
  useEffect(() => () => onDiff(null), [onDiff]);

  const restore = async (n: number) => {
    if (!confirm(`Make version ${n} the current workflow? The change is recorded as a new version.`)) return;
    setBusy(true);
    try {
      await api.restoreVersion(workflowId, n);
      setChosen(null);
      onRestored();
      await load();
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="results history" aria-label="History">
      <div className="results-head">
        <strong>History</strong>
        <span className="muted">{total} version{total === 1 ? '' : 's'}</span>
        <span className="spacer" />
        <button className="ghost" onClick={onClose} aria-label="Close history">✕</button>
      </div>
      {error && <p className="error">{error}</p>}
      <div className="history-body">
        <ol className="history-list">
          {(versions ?? []).map((v) => (
            <li key={v.version} className={v.version === chosen ? 'chosen' : ''} data-version={v.version}>
              <button className="ghost" onClick={() => setChosen(v.version === chosen ? null : v.version)}>
                <span className="history-number">{v.version}</span>
                <span className="history-summary">{v.summary}</span>
                <span className="muted">{new Date(v.created_at).toLocaleString()}</span>
              </button>
            </li>
          ))}
        </ol>
        {diff && chosen !== null && (
          <div className="history-diff" aria-label="Diff">
            <div className="row">
              <strong>Version {chosen}{diff.against === null ? '' : ` against ${diff.against}`}</strong>
              <span className="spacer" />
              <button disabled={busy} onClick={() => void restore(chosen)}>Restore version {chosen}</button>
            </div>
            {diff.workflow.map((f) => (
              <p key={f.field} className="diff-changed">workflow {f.field}: {JSON.stringify(f.old)} → {JSON.stringify(f.new)}</p>
            ))}
            <ul>
              {diff.nodes.map((n) => (
                <li key={n.node_id} className={`diff-${n.change}`} data-node-id={n.node_id}>
                  {n.change} <strong>{n.name}</strong> <span className="muted">{n.node_type}</span>
                  {n.change === 'changed' && <ul>{changeLines(n).map((l) => <li key={l}><code>{l}</code></li>)}</ul>}
                </li>
              ))}
              {diff.connections.map((c) => (
                <li key={`${c.change}:${c.source_node_id}:${c.source_output_key}:${c.target_node_id}:${c.target_input_key}`} className={`diff-${c.change}`}>
                  {c.change === 'added' ? 'connected' : 'disconnected'} {c.source_node_id}.{c.source_output_key} → {c.target_node_id}.{c.target_input_key}
                </li>
              ))}
            </ul>
            {diff.workflow.length + diff.nodes.length + diff.connections.length === 0 && <p className="muted">No change.</p>}
          </div>
        )}
      </div>
    </section>
  );
}
