// A stored layout that is not what the editor writes (an older front end, a
// hand edit, a broken save) is read entry by entry: nodes without a usable
// place get the default placement, a viewport the canvas cannot show gives way
// to fitting the nodes, and every node of the workflow is on screen.
// Screenshots go to TARNOVA_E2E_OUT.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { withPage } from './browser.mjs';

const base = process.env.TARNOVA_BASE_URL;
const out = process.env.TARNOVA_E2E_OUT ?? '.';

async function call(method, path, body) {
  const r = await fetch(`${base}${path}`, {
    method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  assert.ok(r.ok, `${method} ${path}: ${r.status} ${text}`);
  return JSON.parse(text);
}

// The stored texts, each valid JSON (the store refuses anything else) but not
// a layout the canvas can use as it is. `kept` names the node whose stored
// place is valid and must be used.
const CASES = [
  { name: 'positions not an object, viewport with NaN as text',
    data: (ids) => ({ positions: 'everywhere', viewport: { x: 'NaN', y: 0, zoom: 1 } }) },
  { name: 'places without numeric x and y beside a valid one, viewport without zoom',
    data: ([a, b, c]) => ({ positions: { [a]: { x: 320, y: 140 }, [b]: { x: '10', y: 20 }, [c]: null }, viewport: { x: 0, y: 0 } }),
    kept: 0 },
  { name: 'a valid viewport with places that are numbers and arrays',
    data: ([a, b, c]) => ({ positions: { [a]: 5, [b]: [1, 2], [c]: { y: 3 } }, viewport: { x: 0, y: 0, zoom: 1 } }) },
  { name: 'a layout that is a bare string', data: () => 'not a layout' },
  { name: 'a layout that is an array', data: (ids) => ids.map((id) => ({ id, x: 1, y: 2 })) },
];

test('a malformed stored layout never hides the nodes', { timeout: 180_000 }, () => withPage(out, 'malformed-layout-failure.png', async (page, pageErrors) => {
  for (const [i, c] of CASES.entries()) {
    const workflow = await call('POST', '/workflows/', { name: `Malformed layout ${i}`, description: null });
    const id = workflow.workflow_id;
    const ids = [];
    for (let n = 0; n < 3; n++) ids.push((await call('POST', `/workflows/${id}/nodes`, { node_type: 'calculator', config: { name: `Node ${n}`, column_name: `c${n}`, expression: '1' } })).node_id);
    await call('POST', `/ui-store/layout.${id}`, { data: JSON.stringify(c.data(ids)) });

    await page.goto(`${base}/frontend/#/workflows/${encodeURIComponent(id)}`);
    await page.reload(); // the editor's first read of this workflow, not one left over from the last
    const canvas = await page.locator('.canvas').boundingBox();
    for (const nodeId of ids) {
      const node = page.locator(`.react-flow__node[data-id="${nodeId}"]`);
      await node.waitFor({ state: 'visible', timeout: 15_000 });
      const box = await node.boundingBox();
      assert.ok(box && [box.x, box.y, box.width, box.height].every(Number.isFinite) && box.width > 0 && box.height > 0,
        `${c.name}: node ${nodeId} has no place on screen: ${JSON.stringify(box)}`);
      assert.ok(box.x + box.width > canvas.x && box.x < canvas.x + canvas.width && box.y + box.height > canvas.y && box.y < canvas.y + canvas.height,
        `${c.name}: node ${nodeId} at ${JSON.stringify(box)} is outside the canvas ${JSON.stringify(canvas)}`);
    }
    if (c.kept !== undefined) {
      const transform = await page.locator(`.react-flow__node[data-id="${ids[c.kept]}"]`).evaluate((e) => e.style.transform);
      assert.equal(transform, 'translate(320px, 140px)', `${c.name}: the valid stored place is used`);
    }
    await page.screenshot({ path: join(out, `malformed-layout-${i}.png`) });
  }
  assert.deepEqual(pageErrors, []);
}));
