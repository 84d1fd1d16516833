// What an output port holds, shown while the pointer rests on its label and
// pinned by a click (a second click or Escape lets it go): the number of
// designs, the columns with their roles, and the first rows, from what the
// node holds now; "Not run yet" when it holds nothing. Asking never runs it.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { api, messageOf } from '../api/client';
import type { OutputPreview } from '../api/types';
import { cellText, type Column } from '../data/dataset';

const HOVER_MS = 350;

export function PortPreview(props: { workflowId: string; nodeId: string; outputKey: string; status: string; children: ReactNode }) {
  const [open, setOpen] = useState<'hover' | 'pinned' | null>(null);
  // Drawn over the page beside the label, where the node's box cannot clip it.
  const anchor = useRef<HTMLSpanElement>(null);
  const [at, setAt] = useState<{ left: number; top: number } | null>(null);
  useEffect(() => {
    if (!open || !anchor.current) return;
    const r = anchor.current.getBoundingClientRect();
    setAt({ left: r.right + 16, top: r.top - 6 });
  }, [open]);
  const [preview, setPreview] = useState<OutputPreview | null>(null);
  const [error, setError] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // A new status may mean new contents: read again when next shown.
  useEffect(() => setPreview(null), [props.status]);
  useEffect(() => {
    if (!open || preview) return;
    let live = true;
    api.outputPreview(props.workflowId, props.nodeId, props.outputKey)
      .then((p) => { if (live) { setPreview(p); setError(null); } })
      .catch((e) => { if (live) setError(messageOf(e)); });
    return () => { live = false; };
  }, [open, preview, props.workflowId, props.nodeId, props.outputKey]);
  useEffect(() => {
    if (open !== 'pinned') return;
    const onKey = (e: KeyboardEvent) => { if (e.key === 'Escape') setOpen(null); };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open]);
  useEffect(() => () => clearTimeout(timer.current), []);
  return (
    <span ref={anchor} className="port-preview-anchor"
      onMouseEnter={() => { clearTimeout(timer.current); timer.current = setTimeout(() => setOpen((o) => o ?? 'hover'), HOVER_MS); }}
      onMouseLeave={() => { clearTimeout(timer.current); setOpen((o) => (o === 'hover' ? null : o)); }}
      onClick={(e) => { e.stopPropagation(); setOpen((o) => (o === 'pinned' ? null : 'pinned')); }}>
      {props.children}
      {open && at && createPortal(
        <div className={`port-preview${open === 'pinned' ? ' pinned' : ''}`} role="dialog" aria-label={`Preview of ${props.outputKey}`}
          data-node-id={props.nodeId} style={{ left: at.left, top: at.top }} onClick={(e) => e.stopPropagation()}>
          {error ? <div className="error-box">{error}</div> : !preview ? <div className="muted">Loading…</div> : <PreviewBody preview={preview} />}
        </div>, document.body)}
    </span>
  );
}

function PreviewBody({ preview }: { preview: OutputPreview }) {
  if (preview.state === 'not_run') return <div className="muted">{preview.message}</div>;
  // The preview's columns as the table's columns, for level names in the cells.
  const columns: Column[] = preview.columns.map((c) => ({
    id: c.param_id, name: c.name, role: c.role.replace('_', ' '), unit: c.unit ?? null, values: new Float64Array(0),
    levels: c.domain === 'categorical' ? c.levels ?? null : null, integer: c.domain === 'integer',
  }));
  return (
    <>
      <div className="port-preview-head">{preview.message}</div>
      <ul className="port-preview-columns">
        {columns.map((c) => <li key={c.id}><b>{c.name}</b> <span className="muted">{c.role}{c.levels ? ' · categorical' : c.integer ? ' · integer' : ''}</span></li>)}
      </ul>
      {preview.rows.length > 0 && (
        <table className="list port-preview-rows"><thead><tr><th>id</th>{columns.map((c) => <th key={c.id}>{c.name}</th>)}</tr></thead>
          <tbody>{preview.rows.map((row, i) => (
            <tr key={i}>{row.map((v, j) => <td key={j} className="num">{v === null ? '—' : j === 0 ? String(v) : cellText(columns[j - 1], v)}</td>)}</tr>
          ))}</tbody>
        </table>
      )}
    </>
  );
}
