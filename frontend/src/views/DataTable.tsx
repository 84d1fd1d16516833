// A data set as a table that renders only the rows in view, so 200,000 rows
// scroll as smoothly as 100. Sorting and filtering give a permutation of row
// indices (data/tableView.ts); the rows themselves are never copied.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import type { Selection } from '../data/selection';
import { cellText, type Column, type Table } from '../data/dataset';
import { isActive, rowsAsTsv, viewRows, type ColumnFilter, type Filters, type SortKey } from '../data/tableView';
import { useNotify } from '../ui/notify';

const ROW = 26;
const WIDTH = 150;

export function DataTable(props: { table: Table; selected?: Selection; onSelect?: (s: Selection) => void }) {
  const { table } = props;
  const scroller = useRef<HTMLDivElement>(null);
  const [sort, setSort] = useState<SortKey | null>(null);
  const [filters, setFilters] = useState<Filters>({});
  const [hidden, setHidden] = useState<ReadonlySet<number>>(new Set());
  // Selected designs by row index of the data set: they stay selected while the order or the filters change.
  const [own, setOwn] = useState<ReadonlySet<number>>(new Set());
  // The results view shares the selection with its other views; alone the table keeps its own.
  const selected = props.selected ?? own;
  const setSelected = props.onSelect ?? setOwn;
  const anchor = useRef<number | null>(null); // position in the shown order where a shift-click range starts
  const notify = useNotify();

  useEffect(() => { setOwn(new Set()); setFilters({}); setSort(null); anchor.current = null; }, [table]);

  const rows = useMemo(() => viewRows(table, filters, sort), [table, filters, sort]);
  const columns = useMemo(() => table.columns.filter((c) => !hidden.has(c.id)), [table, hidden]);
  const virtual = useVirtualizer({ count: rows.length, getScrollElement: () => scroller.current, estimateSize: () => ROW, overscan: 12 });

  const cycleSort = (c: Column) => setSort((s) =>
    !s || s.column !== c.id ? { column: c.id, descending: false } : !s.descending ? { column: c.id, descending: true } : null);
  const setFilter = (id: number, f: ColumnFilter | null) => setFilters((fs) => {
    const next = { ...fs };
    if (f) next[id] = f; else delete next[id];
    return next;
  });

  const select = (position: number, e: MouseEvent) => {
    const row = rows[position];
    if (e.shiftKey && anchor.current !== null) {
      const [from, to] = anchor.current < position ? [anchor.current, position] : [position, anchor.current];
      const next = new Set(e.ctrlKey || e.metaKey ? selected : []);
      for (let p = from; p <= to; ++p) next.add(rows[p]);
      setSelected(next);
      return;
    }
    anchor.current = position;
    if (e.ctrlKey || e.metaKey) {
      const next = new Set(selected);
      if (next.has(row)) next.delete(row); else next.add(row);
      setSelected(next);
    } else {
      setSelected(new Set([row]));
    }
  };

  // The selected rows that are shown, in the shown order.
  const shownSelection = () => {
    const out: number[] = [];
    if (selected.size) for (const r of rows) if (selected.has(r)) out.push(r);
    return out;
  };
  const copy = async () => {
    const picked = shownSelection();
    if (!picked.length) return;
    const text = rowsAsTsv(columns, picked);
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      // Without the clipboard interface (a page not served over a secure origin): the older command.
      const area = document.createElement('textarea');
      area.value = text;
      document.body.appendChild(area);
      area.select();
      const done = document.execCommand('copy');
      area.remove();
      if (!done) { notify('The browser refused to copy to the clipboard'); return; }
    }
    notify(`Copied ${picked.length} row${picked.length === 1 ? '' : 's'}`, 'info');
  };
  const onKey = (e: KeyboardEvent) => {
    if (!(e.ctrlKey || e.metaKey)) return;
    if (e.key === 'c') { e.preventDefault(); void copy(); }
    if (e.key === 'a') { e.preventDefault(); setSelected(new Set(rows)); }
  };

  const width = columns.length * WIDTH;
  const filtered = Object.values(filters).some(isActive);
  const nSelected = selected.size ? shownSelection().length : 0;
  return (
    <div className="data-table-view">
      <div className="dt-tools">
        <details className="dt-columns">
          <summary>Columns ({columns.length}/{table.columns.length})</summary>
          <div className="dt-popup" role="group" aria-label="Shown columns">
            {table.columns.map((c) => (
              <label key={c.id}>
                <input type="checkbox" checked={!hidden.has(c.id)} onChange={(e) => setHidden((h) => {
                  const next = new Set(h);
                  if (e.target.checked) next.delete(c.id); else next.add(c.id);
                  return next;
                })} /> {c.name}
              </label>
            ))}
          </div>
        </details>
        <button className="ghost" disabled={!nSelected} onClick={() => void copy()} title="Ctrl+C; Ctrl+A selects every shown row">
          Copy {nSelected || ''} row{nSelected === 1 ? '' : 's'}
        </button>
        {filtered && <button className="ghost" onClick={() => setFilters({})}>Clear filters</button>}
        <span className="muted dt-count" aria-live="polite">
          {rows.length === table.rows ? `${table.rows} designs` : `${rows.length} of ${table.rows} designs`}
          {nSelected ? `, ${nSelected} selected` : ''}
        </span>
      </div>
      <div className="data-table" role="table" aria-label={`${table.name}: ${table.rows} rows`} aria-rowcount={rows.length}
        tabIndex={0} onKeyDown={onKey}>
        <div className="dt-head" role="row" style={{ width }}>
          {columns.map((c) => {
            const sorted = sort?.column === c.id ? (sort.descending ? 'descending' : 'ascending') : 'none';
            return (
              <div key={c.id} className="dt-cell" role="columnheader" aria-sort={sorted} style={{ width: WIDTH }} title={`${c.name} (${c.role}); click to sort`}>
                <button className="dt-sort" onClick={() => cycleSort(c)}>
                  <span className="dt-name">{c.name}{c.unit ? ` [${c.unit}]` : ''}</span>
                  {sorted !== 'none' && <span className="dt-arrow">{sorted === 'ascending' ? ' ▲' : ' ▼'}</span>}
                </button>
                <div className={`dt-role role-${c.role.replace(' ', '-')}`}>{c.role}{c.levels ? ' · categorical' : c.integer ? ' · integer' : ''}</div>
                <FilterInput column={c} filter={filters[c.id]} onChange={(f) => setFilter(c.id, f)} />
              </div>
            );
          })}
        </div>
        <div ref={scroller} className="dt-body">
          <div style={{ height: virtual.getTotalSize(), width, position: 'relative' }}>
            {virtual.getVirtualItems().map((v) => {
              const r = rows[v.index];
              const on = selected.has(r);
              return (
                <div key={v.key} className={`dt-row${on ? ' selected' : ''}`} role="row" aria-rowindex={v.index + 1} aria-selected={on}
                  style={{ transform: `translateY(${v.start}px)`, height: ROW }} onMouseDown={(e) => { if (e.shiftKey) e.preventDefault(); }}
                  onClick={(e) => select(v.index, e)}>
                  {columns.map((c) => <div key={c.id} className="dt-cell" role="cell" style={{ width: WIDTH }}>{cellText(c, c.values[r])}</div>)}
                </div>
              );
            })}
          </div>
        </div>
      </div>
    </div>
  );
}

// A numeric column filters by a range (either end may stay open); a
// categorical one by the levels it keeps.
function FilterInput({ column, filter, onChange }: { column: Column; filter: ColumnFilter | undefined; onChange: (f: ColumnFilter | null) => void }) {
  if (column.levels) {
    const levels = column.levels;
    const kept = filter?.kind === 'levels' ? new Set(filter.codes) : null;
    const toggle = (code: number, on: boolean) => {
      const next = new Set(kept ?? levels.map((_, i) => i));
      if (on) next.add(code); else next.delete(code);
      onChange(next.size === levels.length ? null : { kind: 'levels', codes: [...next].sort((a, b) => a - b) });
    };
    return (
      <details className="dt-filter dt-levels">
        <summary aria-label={`${column.name} levels`}>{kept ? `${kept.size} of ${levels.length}` : 'all levels'}</summary>
        <div className="dt-popup" role="group" aria-label={`Levels of ${column.name}`}>
          {levels.map((l, i) => (
            <label key={l}><input type="checkbox" checked={!kept || kept.has(i)} onChange={(e) => toggle(i, e.target.checked)} /> {l}</label>
          ))}
        </div>
      </details>
    );
  }
  const range = filter?.kind === 'range' ? filter : { kind: 'range' as const, min: null, max: null };
  const bound = (text: string): number | null => {
    const v = text.trim() === '' ? NaN : Number(text);
    return Number.isNaN(v) ? null : v;
  };
  const set = (min: number | null, max: number | null) => onChange(min === null && max === null ? null : { kind: 'range', min, max });
  return (
    <div className="dt-filter dt-range">
      <BoundInput label={`${column.name} from`} placeholder="min" value={range.min} onChange={(t) => set(bound(t), range.max)} />
      <BoundInput label={`${column.name} to`} placeholder="max" value={range.max} onChange={(t) => set(range.min, bound(t))} />
    </div>
  );
}

// Keeps what is typed ("-", "1e") while it is not a number yet.
function BoundInput({ label, placeholder, value, onChange }: { label: string; placeholder: string; value: number | null; onChange: (text: string) => void }) {
  const [text, setText] = useState(value === null ? '' : String(value));
  useEffect(() => { if (value === null && Number.isFinite(Number(text)) && text.trim() !== '') setText(''); }, [value]); // eslint-disable-line react-hooks/exhaustive-deps
  return <input aria-label={label} placeholder={placeholder} inputMode="decimal" value={text}
    onChange={(e) => { setText(e.target.value); onChange(e.target.value); }} />;
}
