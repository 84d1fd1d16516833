// Designs selected in one view of a data set, shown in every other: row
// indices of the table the views share.
import type { Column } from './dataset';

export type Selection = ReadonlySet<number>;

// The rows whose (x, y) lie in the box, bounds included; rows missing either value are never in it.
export function rowsInBox(x: Column, y: Column, box: { x: [number, number]; y: [number, number] }): Set<number> {
  const [x0, x1] = box.x[0] <= box.x[1] ? box.x : [box.x[1], box.x[0]];
  const [y0, y1] = box.y[0] <= box.y[1] ? box.y : [box.y[1], box.y[0]];
  const out = new Set<number>();
  for (let i = 0; i < x.values.length; ++i) {
    const a = x.values[i], b = y.values[i];
    if (a >= x0 && a <= x1 && b >= y0 && b <= y1) out.add(i);
  }
  return out;
}
