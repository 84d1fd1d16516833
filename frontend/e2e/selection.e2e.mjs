// Selecting several nodes in the real browser against the real service: a box
// or Ctrl-click selects them and the connections between them only (never one
// that leads out of the selection, which Delete would remove unseen); Delete
// removes them and one undo brings them back with their connections; redo
// (Ctrl+Y, Ctrl+Shift+Z) takes the step again; a duplicate (Ctrl+D, or Ctrl+C
// and Ctrl+V) brings the connections between the copied nodes along; a drag
// is one step of undo.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createWorkflow, withPage } from './browser.mjs';

const base = process.env.TARNOVA_BASE_URL;
const out = process.env.TARNOVA_E2E_OUT ?? '.';

const call = (page, method, path, body) => page.evaluate(async ({ method, path, body }) => {
  const r = await fetch(path, { method, headers: body ? { 'Content-Type': 'application/json' } : {}, body: body ? JSON.stringify(body) : undefined });
  const text = await r.text();
  if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${text}`);
  return text ? JSON.parse(text) : null;
}, { method, path, body });

test('several nodes are selected, deleted, restored and deleted again together', { timeout: 60_000 }, () => withPage(out, 'selection-failure.png', async (page, pageErrors) => {
  const workflowId = await createWorkflow(page, base, 'Selection');
  const w = `/workflows/${encodeURIComponent(workflowId)}`;
  const ids = [];
  for (const name of ['A', 'B', 'C', 'D']) {
    ids.push((await call(page, 'POST', `${w}/nodes`, { node_type: 'normalize', config: { name } })).node_id);
  }
  for (let i = 0; i + 1 < ids.length; ++i) {
    await call(page, 'POST', `${w}/connections`, { source_node_id: ids[i], target_node_id: ids[i + 1], source_output_key: 'output', target_input_key: 'dataset' });
  }
  const positions = Object.fromEntries(ids.map((id, i) => [id, { x: 40 + i * 200, y: 80 + (i % 2) * 60 }]));
  await call(page, 'POST', `/ui-store/layout.${workflowId}`, { data: JSON.stringify({ positions, viewport: { x: 0, y: 0, zoom: 0.7 } }) });
  await page.reload();
  await page.locator('.react-flow__edge').nth(2).waitFor();

  const nodeNamed = (name) => page.locator(`.react-flow__node:has(.flow-node-name:text-is("${name}"))`);
  const state = async () => ({
    nodes: (await call(page, 'GET', `${w}/nodes`)).map((n) => n.name).sort(),
    connections: (await call(page, 'GET', `${w}/connections`)).length,
  });

  // A box around B and C: both selected, and only the connection between them.
  const [b, c] = [await nodeNamed('B').boundingBox(), await nodeNamed('C').boundingBox()];
  await page.keyboard.down('Shift');
  await page.mouse.move(b.x - 12, Math.min(b.y, c.y) - 12);
  await page.mouse.down();
  await page.mouse.move(c.x + c.width + 12, Math.max(b.y + b.height, c.y + c.height) + 12, { steps: 10 });
  await page.mouse.up();
  await page.keyboard.up('Shift');
  await page.waitForFunction(() => document.querySelectorAll('.react-flow__node.selected').length === 2);
  assert.equal(await page.locator('.react-flow__edge.selected').count(), 1);
  assert.match(await page.locator('.side-panel').innerText(), /2 nodes selected/);
  await page.keyboard.press('Delete');
  await page.waitForFunction(() => document.querySelectorAll('.react-flow__node').length === 2);
  assert.deepEqual(await state(), { nodes: ['A', 'D'], connections: 0 });

  // One undo brings both back with their connections.
  await page.getByRole('button', { name: /^Undo removed 2 nodes/ }).click();
  await page.waitForFunction(() => document.querySelectorAll('.react-flow__edge').length === 3);
  assert.deepEqual(await state(), { nodes: ['A', 'B', 'C', 'D'], connections: 3 });

  // Redo removes them again (Ctrl+Y), and a second undo brings them back once more.
  await page.locator('.react-flow__pane').click({ position: { x: 5, y: 5 } });
  await page.keyboard.press('Control+y');
  await page.waitForFunction(() => document.querySelectorAll('.react-flow__node').length === 2);
  assert.deepEqual(await state(), { nodes: ['A', 'D'], connections: 0 });
  await page.keyboard.press('Control+z');
  await page.waitForFunction(() => document.querySelectorAll('.react-flow__edge').length === 3);
  assert.deepEqual(await state(), { nodes: ['A', 'B', 'C', 'D'], connections: 3 });
  await page.keyboard.press('Control+Shift+z');
  await page.waitForFunction(() => document.querySelectorAll('.react-flow__node').length === 2);
  await page.getByRole('button', { name: /^Undo removed 2 nodes/ }).click();
  await page.waitForFunction(() => document.querySelectorAll('.react-flow__edge').length === 3);

  // Ctrl-click adds to the selection; A and D are not connected, so no connection is selected.
  await nodeNamed('A').locator('.flow-node-head').click();
  await nodeNamed('D').locator('.flow-node-head').click({ modifiers: ['Control'] });
  await page.waitForFunction(() => document.querySelectorAll('.react-flow__node.selected').length === 2);
  assert.equal(await page.locator('.react-flow__edge.selected').count(), 0);
  await page.keyboard.press('Delete');
  await page.waitForFunction(() => document.querySelectorAll('.react-flow__node').length === 2);
  assert.deepEqual(await state(), { nodes: ['B', 'C'], connections: 1 });

  // Duplicated (Ctrl+D) with the connection between them, under names of their own; one undo takes the copy back.
  await nodeNamed('B').locator('.flow-node-head').click();
  await nodeNamed('C').locator('.flow-node-head').click({ modifiers: ['Shift'] });
  await page.waitForFunction(() => document.querySelectorAll('.react-flow__node.selected').length === 2);
  await page.keyboard.press('Control+d');
  await page.waitForFunction(() => document.querySelectorAll('.react-flow__edge').length === 2);
  assert.deepEqual(await state(), { nodes: ['B', 'B 2', 'C', 'C 2'], connections: 2 });
  await page.keyboard.press('Control+z');
  await page.waitForFunction(() => document.querySelectorAll('.react-flow__node').length === 2);
  assert.deepEqual(await state(), { nodes: ['B', 'C'], connections: 1 });

  // A drag is one step: undo puts the node back where it was, redo where it went.
  const place = () => nodeNamed('B').evaluate((e) => e.style.transform);
  const start = await place();
  const head = await nodeNamed('B').locator('.flow-node-head').boundingBox();
  await page.mouse.move(head.x + 20, head.y + head.height / 2);
  await page.mouse.down();
  await page.mouse.move(head.x + 140, head.y + 120, { steps: 12 });
  await page.mouse.up();
  const moved = await place();
  assert.notEqual(moved, start);
  const at = (t) => page.waitForFunction(([name, want]) => [...document.querySelectorAll('.react-flow__node')]
    .some((e) => e.querySelector('.flow-node-name')?.textContent === name && e.style.transform === want), ['B', t]);
  await page.getByRole('button', { name: /^Undo move of B/ }).click();
  await at(start);
  await page.getByRole('button', { name: /^Redo move of B/ }).click();
  await at(moved);
  assert.deepEqual(pageErrors, []);
}));
