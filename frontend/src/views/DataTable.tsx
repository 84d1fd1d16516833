// A data set as a table that renders only the rows in view, so 100,000 rows
// scroll as smoothly as 100.
import { useRef } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { cellText, type Table } from '../data/dataset';

const ROW = 26;

export function DataTable({ table }: { table: Table }) {
  const scroller = useRef<HTMLDivElement>(null);
  const rows = useVirtualizer({ count: table.rows, getScrollElement: () => scroller.current, estimateSize: () => ROW, overscan: 12 });
  const width = 150;
  return (
    <div className="data-table" role="table" aria-label={`${table.name}: ${table.rows} rows`} aria-rowcount={table.rows}>
      <div className="dt-head" role="row" style={{ width: table.columns.length * width }}>
        {table.columns.map((c) => (
          <div key={c.id} className="dt-cell" role="columnheader" style={{ width }} title={`${c.name} (${c.role})`}>
            <div className="dt-name">{c.name}{c.unit ? ` [${c.unit}]` : ''}</div>
            <div className={`dt-role role-${c.role.replace(' ', '-')}`}>{c.role}{c.levels ? ' · categorical' : c.integer ? ' · integer' : ''}</div>
          </div>
        ))}
      </div>
      <div ref={scroller} className="dt-body">
        <div style={{ height: rows.getTotalSize(), width: table.columns.length * width, position: 'relative' }}>
          {rows.getVirtualItems().map((r) => (
            <div key={r.key} className="dt-row" role="row" aria-rowindex={r.index + 1} style={{ transform: `translateY(${r.start}px)`, height: ROW }}>
              {table.columns.map((c) => <div key={c.id} className="dt-cell" role="cell" style={{ width }}>{cellText(c, c.values[r.index])}</div>)}
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}
