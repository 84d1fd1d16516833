import { memo, useMemo, useState } from 'react';
import type { NodeRegistryInfo } from '../api/types';

export const NODE_TYPE_MIME = 'application/x-tarnova-node-type';

// The node catalogue by group, searchable; entries are dragged onto the canvas.
// Memoised: the editor redraws on every frame of a drag, the catalogue never changes then.
export const Palette = memo(function Palette({ registry }: { registry: Map<string, NodeRegistryInfo> }) {
  const [query, setQuery] = useState('');
  const groups = useMemo(() => {
    const q = query.trim().toLowerCase();
    const out = new Map<string, NodeRegistryInfo[]>();
    for (const info of registry.values()) {
      const hay = [info.name, info.node_type, info.description ?? '', ...(info.tags ?? [])].join(' ').toLowerCase();
      if (q && !hay.includes(q)) continue;
      const g = String(info.group);
      if (!out.has(g)) out.set(g, []);
      out.get(g)!.push(info);
    }
    return [...out.entries()];
  }, [registry, query]);

  return (
    <aside className="palette">
      <input type="search" placeholder="Search node types" aria-label="Search node types" value={query} onChange={(e) => setQuery(e.target.value)} />
      {groups.length === 0 && <p className="muted">No node type matches.</p>}
      {groups.map(([group, list]) => (
        <div key={group} className="palette-group">
          <h3>{group}</h3>
          {list.map((info) => (
            <div key={info.node_type} className="palette-item" draggable data-node-type={info.node_type} title={info.description ?? ''}
              onDragStart={(e) => { e.dataTransfer.setData(NODE_TYPE_MIME, info.node_type); e.dataTransfer.effectAllowed = 'copy'; }}>
              {info.name}
            </div>
          ))}
        </div>
      ))}
    </aside>
  );
});
