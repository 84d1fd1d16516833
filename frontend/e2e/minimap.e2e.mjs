// The minimap in the real browser against the real service: it shows every
// node right after the page loads and a dropped node at once, and it can be
// hidden from the canvas; it sits beside the canvas, never over a node.
// Screenshots go to TARNOVA_E2E_OUT.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { createWorkflow, withPage } from './browser.mjs';

const base = process.env.TARNOVA_BASE_URL;
const out = process.env.TARNOVA_E2E_OUT ?? '.';
const minimapNodes = (page) => page.locator('.react-flow__minimap .react-flow__minimap-node');

test('the minimap shows the nodes and can be hidden', { timeout: 120_000 }, () => withPage(out, 'minimap-failure.png', async (page, pageErrors) => {
  const workflowId = await createWorkflow(page, base, 'Minimap');
  const w = `/workflows/${encodeURIComponent(workflowId)}`;
  await page.evaluate(async (w) => {
    for (const name of ['A', 'B', 'C'])
      await fetch(`${w}/nodes`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ node_type: 'calculator', config: { name, column_name: 'y', expression: '' } }) });
  }, w);
  await page.reload();
  await page.locator('.react-flow__node').nth(2).waitFor();
  await page.waitForFunction(() => document.querySelectorAll('.react-flow__minimap .react-flow__minimap-node').length === 3, null, { timeout: 10_000 });

  // A dropped node shows at once, not one drop later.
  await page.locator('[data-node-type="normalize"]').dragTo(page.locator('.canvas'), { targetPosition: { x: 200, y: 420 } });
  await page.locator('.react-flow__node').nth(3).waitFor();
  await page.waitForFunction(() => document.querySelectorAll('.react-flow__minimap .react-flow__minimap-node').length === 4, null, { timeout: 10_000 });
  await page.screenshot({ path: join(out, 'minimap.png') });
  // Beside the canvas, never over a node.
  const [m, c] = [await page.locator('.react-flow__minimap').boundingBox(), await page.locator('.react-flow__pane').boundingBox()];
  assert.ok(m.y >= c.y + c.height - 1, `minimap ${JSON.stringify(m)} over the canvas ${JSON.stringify(c)}`);

  // Hidden from the canvas, and it stays hidden after a reload (a setting).
  await page.getByRole('button', { name: 'Hide the minimap' }).click();
  await page.locator('.react-flow__minimap').waitFor({ state: 'detached' });
  await page.reload();
  await page.locator('.react-flow__node').nth(3).waitFor();
  assert.equal(await page.locator('.react-flow__minimap').count(), 0);
  await page.getByRole('button', { name: 'Show the minimap' }).click();
  await page.waitForFunction(() => document.querySelectorAll('.react-flow__minimap .react-flow__minimap-node').length === 4);
  assert.equal(await minimapNodes(page).count(), 4);
  assert.deepEqual(pageErrors, []);
}));
