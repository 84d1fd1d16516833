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
