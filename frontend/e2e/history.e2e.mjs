// The history panel and workflow files in the browser: a file uploaded on the
// workflow list becomes a workflow, its versions are listed, choosing one
// shows its diff and marks the changed node on the canvas, and restoring it
// brings the old configuration back. Screenshots go to TARNOVA_E2E_OUT.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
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
  return text ? JSON.parse(text) : null;
}

test('upload a workflow file, then diff and restore a version', { timeout: 180_000 }, () => withPage(out, 'history-failure.png', async (page, pageErrors) => {
  const source = await call('POST', '/workflows/', { name: 'History source', description: null });
  await call('POST', `/workflows/${source.workflow_id}/nodes`, { node_type: 'calculator', config: { name: 'Calc', column_name: 'c', expression: '1' } });
  const file = join(out, 'history-source.tarnova.json');
  writeFileSync(file, await (await fetch(`${base}/workflows/${source.workflow_id}/export`)).text());

  await page.goto(`${base}/frontend/#/`);
  await page.reload();
  await page.locator('input[type=file][aria-label="Import a workflow file"]').setInputFiles(file);
  await page.locator('.react-flow__node').first().waitFor({ state: 'visible', timeout: 15_000 });
  const id = decodeURIComponent(page.url().split('/workflows/')[1]);
  assert.notEqual(id, source.workflow_id, 'the upload made a new workflow');
  const [calc] = await call('GET', `/workflows/${id}/nodes`);
  await call('PATCH', `/workflows/${id}/nodes/${calc.node_id}`, { config: { expression: '2' } });

  await page.getByRole('button', { name: 'History' }).click();
  const newest = page.locator('.history-list li[data-version="2"]');
  await newest.waitFor({ timeout: 15_000 });
  assert.match(await newest.innerText(), /changed Calc: expression '1' → '2'/);
  await newest.locator('button').click();
  await page.locator('.history-diff').getByText("expression '1' → '2'").waitFor({ timeout: 15_000 });
  await page.locator(`.flow-node.diff-changed[data-node-id="${calc.node_id}"]`).waitFor({ timeout: 15_000 });

  await page.locator('.history-list li[data-version="1"] button').click();
  page.once('dialog', (d) => void d.accept());
  await page.getByRole('button', { name: 'Restore version 1' }).click();
  await page.locator('.history-list li[data-version="3"]').waitFor({ timeout: 15_000 });
  const back = await call('GET', `/workflows/${id}/nodes/${calc.node_id}`);
  assert.equal(back.config.expression, '1');
  await page.screenshot({ path: join(out, 'history.png') });
  assert.deepEqual(pageErrors, []);
}));
