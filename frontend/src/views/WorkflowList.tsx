import { useCallback, useEffect, useState } from 'react';
import { api } from '../api/client';
import type { WorkflowResponse } from '../api/types';
import { useGuard } from '../ui/notify';
import { forgetLayout } from '../ui/settings';
import { openWorkflow, workflowHref } from '../ui/routes';

export function WorkflowList() {
  const [workflows, setWorkflows] = useState<WorkflowResponse[] | null>(null);
  const [name, setName] = useState('');
  const [renaming, setRenaming] = useState<{ id: string; name: string } | null>(null);
  const guard = useGuard();

  const reload = useCallback(async () => {
    const list = await guard(api.listWorkflows, 'Could not list the workflows');
    setWorkflows(list ?? []);
  }, [guard]);
  useEffect(() => { void reload(); }, [reload]);

  const create = async () => {
    const w = await guard(() => api.createWorkflow(name.trim() || 'Workflow'), 'Could not create the workflow');
    if (w) openWorkflow(w.workflow_id);
  };
  const rename = async () => {
    if (!renaming) return;
    const ok = await guard(() => api.renameWorkflow(renaming.id, renaming.name), 'Could not rename the workflow');
    if (ok) { setRenaming(null); void reload(); }
  };
  // A workflow document from a file becomes a new workflow; a refused one says every problem.
  const importFile = async (file: File) => {
    const text = await file.text();
    const w = await guard(() => api.importWorkflow(text), `Could not import ${file.name}`);
    if (w) openWorkflow(w.workflow_id);
  };
  const remove = async (w: WorkflowResponse) => {
    if (!confirm(`Delete the workflow "${w.name}"?`)) return;
    const ok = await guard(() => api.deleteWorkflow(w.workflow_id), 'Could not delete the workflow');
    if (ok !== undefined) { void forgetLayout(w.workflow_id); void reload(); }
  };

  return (
    <section className="page">
      <h1>Workflows</h1>
      <form className="row" onSubmit={(e) => { e.preventDefault(); void create(); }}>
        <input aria-label="New workflow name" placeholder="New workflow name" value={name} onChange={(e) => setName(e.target.value)} />
        <button type="submit">Create</button>
        <label className="button ghost">
          Import file…
          <input type="file" accept=".json,application/json" hidden aria-label="Import a workflow file"
            onChange={(e) => { const f = e.target.files?.[0]; e.target.value = ''; if (f) void importFile(f); }} />
        </label>
      </form>
      {workflows === null ? <p className="muted">Loading…</p> : workflows.length === 0 ? (
        <p className="muted">No workflows yet.</p>
      ) : (
        <table className="list">
          <thead><tr><th>Name</th><th>Status</th><th>Nodes</th><th>Last change</th><th /></tr></thead>
          <tbody>
            {workflows.map((w) => (
              <tr key={w.workflow_id} data-workflow={w.workflow_id}>
                <td>
                  {renaming?.id === w.workflow_id ? (
                    <form onSubmit={(e) => { e.preventDefault(); void rename(); }}>
                      <input autoFocus aria-label="Workflow name" value={renaming.name} onChange={(e) => setRenaming({ ...renaming, name: e.target.value })} />
                      <button type="submit">Save</button>
                      <button type="button" className="ghost" onClick={() => setRenaming(null)}>Cancel</button>
                    </form>
                  ) : (
                    <a href={workflowHref(w.workflow_id)}>{w.name}</a>
                  )}
                </td>
                <td><span className={`badge status-${w.status}`}>{w.status}</span></td>
                <td>{w.node_count}</td>
                <td>{new Date(w.updated_at).toLocaleString()}</td>
                <td className="actions">
                  <button className="ghost" onClick={() => openWorkflow(w.workflow_id)}>Open</button>
                  <button className="ghost" onClick={() => setRenaming({ id: w.workflow_id, name: w.name })}>Rename</button>
                  <a className="button ghost" href={api.exportHref(w.workflow_id, false)} download>Download</a>
                  <a className="button ghost" href={api.exportHref(w.workflow_id, true)} download>With results</a>
                  <button className="ghost danger" onClick={() => void remove(w)}>Delete</button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
