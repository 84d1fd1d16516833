// The design application's pools: list, details, and an import node for one
// added to a workflow.
import { useEffect, useState } from 'react';
import { api } from '../api/client';
import type { DesignPoolInfo, DesignPoolListItem, WorkflowResponse } from '../api/types';
import { useGuard, useNotify } from '../ui/notify';
import { lastOpenWorkflow, openWorkflow } from '../ui/routes';

export function DesignPools() {
  const guard = useGuard();
  const notify = useNotify();
  const [pools, setPools] = useState<DesignPoolListItem[] | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [info, setInfo] = useState<Record<number, DesignPoolInfo>>({});
  const [workflows, setWorkflows] = useState<WorkflowResponse[]>([]);
  const [target, setTarget] = useState('');

  useEffect(() => {
    api.designPools().then(setPools).catch((e) => { setPools([]); setFailure((e as Error).message); });
    void guard(api.listWorkflows, 'Could not list the workflows').then((w) => {
      setWorkflows(w ?? []);
      const open = lastOpenWorkflow();
      if (w?.length) setTarget(w.some((x) => x.workflow_id === open) ? open! : w[0].workflow_id);
    });
  }, [guard]);

  const details = async (runid: number) => {
    const i = await guard(() => api.designPoolInfo(runid), `Could not read pool ${runid}`);
    if (i) setInfo((x) => ({ ...x, [runid]: i }));
  };
  const importPool = async (p: DesignPoolListItem) => {
    if (!target) return notify('Create a workflow first');
    const n = await guard(() => api.addNode(target, 'designpool_import', { name: p.name ?? `Design pool ${p.runid}`, runid: p.runid }),
      'Could not add the import node');
    if (n) openWorkflow(target);
  };

  return (
    <section className="page">
      <h1>Design pools</h1>
      {failure && <div className="error-box" role="alert">{failure}</div>}
      <label className="inline">Add imports to{' '}
        <select aria-label="Target workflow" value={target} onChange={(e) => setTarget(e.target.value)}>
          {workflows.map((w) => <option key={w.workflow_id} value={w.workflow_id}>{w.name}</option>)}
        </select>
      </label>
      {pools === null ? <p className="muted">Loading…</p> : pools.length === 0 && !failure ? <p className="muted">The application has no design pools.</p> : (
        <table className="list">
          <thead><tr><th>Run</th><th>Name</th><th>Designs</th><th>Details</th><th /></tr></thead>
          <tbody>
            {pools.map((p) => (
              <tr key={p.runid}>
                <td>{p.runid}</td><td>{p.name ?? ''}<div className="muted">{p.description ?? ''}</div></td><td>{p.design_count ?? ''}</td>
                <td>{info[p.runid] ? `${info[p.runid].design_count} designs, ${info[p.runid].variable_count} variables, ${info[p.runid].objective_count} objectives, ${info[p.runid].constraint_count} constraints`
                  : <button className="ghost" onClick={() => void details(p.runid)}>Info</button>}</td>
                <td><button onClick={() => void importPool(p)} disabled={!target}>Add import node</button></td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
