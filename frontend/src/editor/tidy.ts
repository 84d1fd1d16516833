// One-click tidy layout: nodes in layers from left to right by the order
// they run in (a node one layer right of its furthest source), each layer a
// column in the order the nodes were added.
export interface Place { x: number; y: number }

export const TIDY_COLUMN = 300;
export const TIDY_ROW = 170;

export function tidyLayout(nodeIds: string[], connections: { source_node_id: string; target_node_id: string }[],
  origin: Place = { x: 40, y: 40 }): Record<string, Place> {
  const known = new Set(nodeIds);
  const sources = new Map<string, string[]>(nodeIds.map((id) => [id, []]));
  for (const c of connections) {
    if (known.has(c.source_node_id) && known.has(c.target_node_id)) sources.get(c.target_node_id)!.push(c.source_node_id);
  }
  // Longest path from a node without sources; a cycle (which the service
  // refuses) would only stop at the number of nodes.
  const layer = new Map<string, number>();
  const layerOf = (id: string, depth = 0): number => {
    const cached = layer.get(id);
    if (cached !== undefined) return cached;
    if (depth > nodeIds.length) return 0;
    const l = Math.max(-1, ...sources.get(id)!.map((s) => layerOf(s, depth + 1))) + 1;
    layer.set(id, l);
    return l;
  };
  const rows = new Map<number, number>();
  const out: Record<string, Place> = {};
  for (const id of nodeIds) {
    const l = layerOf(id);
    const row = rows.get(l) ?? 0;
    rows.set(l, row + 1);
    out[id] = { x: origin.x + l * TIDY_COLUMN, y: origin.y + row * TIDY_ROW };
  }
  return out;
}
