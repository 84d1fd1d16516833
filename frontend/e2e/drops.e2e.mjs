// Nodes dropped on an empty canvas stay where they are dropped, in the real
// browser against the real service: the canvas does not move to the first
// node, so a second drop does not land on it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createWorkflow, withPage } from './browser.mjs';

const base = process.env.TARNOVA_BASE_URL;
const out = process.env.TARNOVA_E2E_OUT ?? '.';

test('drops on an empty canvas stay where they land', { timeout: 60_000 }, () => withPage(out, 'drops-failure.png', async (page, pageErrors) => {
  await createWorkflow(page, base, 'Drops');
  const viewport = () => page.locator('.react-flow__viewport').getAttribute('style');
  const before = await viewport();
  await page.locator('[data-node-type="calculator"]').dragTo(page.locator('.canvas'), { targetPosition: { x: 150, y: 120 } });
  await page.locator('.react-flow__node').first().waitFor();
  await page.waitForTimeout(500); // a fit of the view would run after the node is measured
  assert.equal(await viewport(), before, 'the canvas moved after the first drop');
  await page.locator('[data-node-type="normalize"]').dragTo(page.locator('.canvas'), { targetPosition: { x: 450, y: 380 } });
  await page.locator('.react-flow__node').nth(1).waitFor();
  const [a, b] = await page.locator('.react-flow__node').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON()));
  const overlap = a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
  assert.equal(overlap, false, `the second node landed on the first: ${JSON.stringify([a, b])}`);
  assert.deepEqual(pageErrors, []);
}));

test('one click tidies the canvas by the order nodes run in, and undo puts them back', { timeout: 60_000 }, () => withPage(out, 'tidy-failure.png', async (page, pageErrors) => {
  const workflowId = await createWorkflow(page, base, 'Tidy');
  const w = `/workflows/${encodeURIComponent(workflowId)}`;
  const ids = await page.evaluate(async (w) => {
    const post = async (path, body) => (await fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })).json();
    const out = [];
    for (const name of ['First', 'Second', 'Third']) out.push((await post(`${w}/nodes`, { node_type: 'normalize', config: { name } })).node_id);
    await post(`${w}/connections`, { source_node_id: out[0], target_node_id: out[1], source_output_key: 'output', target_input_key: 'dataset' });
    await post(`${w}/connections`, { source_node_id: out[1], target_node_id: out[2], source_output_key: 'output', target_input_key: 'dataset' });
    // Placed backwards and on top of one another.
    await post(`/ui-store/layout.${encodeURIComponent(w.split('/').pop())}`, { data: JSON.stringify({
      positions: { [out[0]]: { x: 500, y: 300 }, [out[1]]: { x: 300, y: 280 }, [out[2]]: { x: 100, y: 290 } } }) });
    return out;
  }, w);
  await page.reload();
  await page.locator('.react-flow__node').nth(2).waitFor();
  const transforms = () => page.locator('.react-flow__node').evaluateAll((els) => Object.fromEntries(els.map((e) => [e.dataset.id, e.style.transform])));
  const before = await transforms();
  await page.getByRole('button', { name: 'Tidy' }).click();
  const xy = (t) => t.match(/translate\((-?[\d.]+)px, ?(-?[\d.]+)px\)/).slice(1).map(Number);
  await page.waitForFunction(([a, b]) => {
    const x = (id) => Number(document.querySelector(`.react-flow__node[data-id="${id}"]`).style.transform.match(/translate\((-?[\d.]+)px/)[1]);
    return x(a) < x(b);
  }, ids);
  const after = await transforms();
  const [p0, p1, p2] = ids.map((id) => xy(after[id]));
  assert.ok(p0[0] < p1[0] && p1[0] < p2[0], `not left to right: ${JSON.stringify([p0, p1, p2])}`);
  assert.equal(p0[1], p1[1]);
  assert.equal(p1[1], p2[1]);
  await page.getByRole('button', { name: /^Undo tidy layout/ }).click();
  await page.waitForFunction((b) => [...document.querySelectorAll('.react-flow__node')].every((e) => e.style.transform === b[e.dataset.id]), before);
  assert.deepEqual(pageErrors, []);
}));

test('a key opens a search of the node types; Enter adds the match where the pointer is', { timeout: 60_000 }, () => withPage(out, 'quick-add-failure.png', async (page, pageErrors) => {
  await createWorkflow(page, base, 'Quick add');
  const canvas = await page.locator('.canvas').boundingBox();
  await page.mouse.move(canvas.x + 300, canvas.y + 200);
  await page.keyboard.press('/');
  const box = page.getByRole('dialog', { name: 'Add a node' });
  await box.getByLabel('Node type').fill('calc');
  await box.locator('[role="option"]').first().waitFor();
  await page.keyboard.press('Enter');
  const node = page.locator('.react-flow__node:has(.flow-node-name:text-is("Calculator"))');
  await node.waitFor();
  assert.equal(await box.count(), 0);
  const b = await node.boundingBox();
  // Its top left corner where the pointer was.
  assert.ok(Math.abs(b.x - (canvas.x + 300)) < 3 && Math.abs(b.y - (canvas.y + 200)) < 3, JSON.stringify(b));
  // Escape closes the search without adding anything.
  await page.keyboard.press('/');
  await box.waitFor();
  await page.keyboard.press('Escape');
  await box.waitFor({ state: 'detached' });
  assert.equal(await page.locator('.react-flow__node').count(), 1);
  assert.deepEqual(pageErrors, []);
}));
