// Runs that survive a reload, in the real browser against the real service:
// a long background run is found again after the page is reloaded (progress,
// Cancel, the run button disabled, progress on the running node); the user's
// own cancel reads "Cancelled", not as a failure; a run refused before any
// node ran names and marks the node it stopped at. Screenshots go to
// TARNOVA_E2E_OUT.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { createWorkflow, withPage } from './browser.mjs';

const base = process.env.TARNOVA_BASE_URL;
const out = process.env.TARNOVA_E2E_OUT ?? '.';
const nodeNamed = (page, name) => page.locator(`.react-flow__node:has(.flow-node-name:text-is("${name}"))`);

// The service's API from the page, as the front end calls it.
const call = (page, method, path, body) => page.evaluate(async ({ method, path, body }) => {
  const r = await fetch(path, { method, headers: body ? { 'Content-Type': 'application/json' } : {}, body: body ? JSON.stringify(body) : undefined });
  const text = await r.text();
  if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${text}`);
  return text ? JSON.parse(text) : null;
}, { method, path, body });

async function study(page, workflowId) {
  const w = `/workflows/${encodeURIComponent(workflowId)}`;
  const add = async (node_type, config) => (await call(page, 'POST', `${w}/nodes`, { node_type, config })).node_id;
  const link = (source_node_id, target_node_id, target_input_key, source_output_key = 'output') =>
    call(page, 'POST', `${w}/connections`, { source_node_id, target_node_id, source_output_key, target_input_key });
  const doe = await add('doe_sampler', { name: 'DOE', n_samples: 30, seed: 1, variables: [
    { name: 'x1', lower_bound: -5, upper_bound: 10 }, { name: 'x2', lower_bound: 0, upper_bound: 15 }] });
  const calc = await add('calculator', { name: 'Branin', column_name: 'branin', role: 'objective', expression: '(x2 - 5.1/(4*pi^2)*x1^2 + 5/pi*x1 - 6)^2 + 10' });
  const split = await add('dataset_split', { name: 'Split', seed: 2 });
  const poly = await add('polynomial_surrogate', { name: 'Poly', evaluation_param_ids: [3] });
  // Long enough to reload the page while it runs; it stops when cancelled.
  const sa = await add('sensitivity_analysis', { name: 'Sensitivity', n_samples: 1048576, bootstrap: 10000 });
  await link(doe, calc, 'dataset');
  await link(calc, split, 'dataset');
  await link(split, poly, 'train_dataset', 'train');
  await link(split, poly, 'val_dataset', 'val');
  await link(poly, sa, 'surrogate');
  await call(page, 'POST', `${w}/nodes/${poly}/execute`);
  return { w, add };
}

test('a run survives a reload and a cancel reads as such', { timeout: 180_000 }, () => withPage(out, 'runs-failure.png', async (page, pageErrors) => {
  const workflowId = await createWorkflow(page, base, 'Durable runs');
  const { w } = await study(page, workflowId);
  await page.reload();
  await nodeNamed(page, 'Sensitivity').waitFor();

  const runButton = page.getByRole('button', { name: 'Run workflow' });
  await runButton.click();
  await nodeNamed(page, 'Sensitivity').locator('.flow-node[data-status="running"]').waitFor({ timeout: 30_000 });

  // The page is reloaded while the task runs: the editor finds it again.
  await page.reload();
  await page.locator('.progress[data-task-status="running"]').waitFor({ timeout: 10_000 });
  const cancel = page.locator('.toolbar').getByRole('button', { name: 'Cancel' });
  await cancel.waitFor();
  assert.equal(await runButton.isDisabled(), true, 'Run workflow stays enabled while a run goes on');
  await nodeNamed(page, 'Sensitivity').locator('.flow-node-progress').waitFor();
  await page.screenshot({ path: join(out, 'runs-reattached.png') });

  // Deleting the running node asks first; saying no keeps it.
  await nodeNamed(page, 'Sensitivity').locator('.flow-node-head').click();
  const asked = [];
  page.once('dialog', (d) => { asked.push(d.message()); void d.dismiss(); });
  await page.locator('.side-panel').getByRole('button', { name: 'Delete' }).click();
  await page.waitForTimeout(300);
  assert.deepEqual(asked, ["'Sensitivity' is running. Delete it and stop its work?"]);
  assert.equal(await nodeNamed(page, 'Sensitivity').count(), 1);

  await cancel.click();
  const outcome = page.locator('.outcome');
  await outcome.waitFor({ timeout: 30_000 });
  assert.equal(await outcome.locator('.outcome-text').innerText(), 'Cancelled');
  assert.match(await outcome.getAttribute('class'), /outcome-cancelled/);
  assert.equal(await page.locator('.note-error').count(), 0, 'a cancel by the user was reported as an error');
  assert.equal(await runButton.isDisabled(), false);
  const tasks = await call(page, 'GET', `/tasks/list?workflow_id=${encodeURIComponent(workflowId)}`);
  assert.equal(tasks.tasks.at(-1).status, 'cancelled');
  void w;
  assert.deepEqual(pageErrors, []);
}));

test('a run refused before any node ran shows where and why', { timeout: 120_000 }, () => withPage(out, 'runs-refused-failure.png', async (page, pageErrors) => {
  const workflowId = await createWorkflow(page, base, 'Refused run');
  const w = `/workflows/${encodeURIComponent(workflowId)}`;
  await call(page, 'POST', `${w}/nodes`, { node_type: 'doe_sampler', config: { name: 'DOE', n_samples: 10, variables: [{ name: 'x', lower_bound: 0, upper_bound: 1 }] } });
  // A calculator whose input nobody connected.
  await call(page, 'POST', `${w}/nodes`, { node_type: 'calculator', config: { name: 'Lonely', column_name: 'y', expression: 'x * 2' } });
  await page.reload();
  await nodeNamed(page, 'Lonely').waitFor();

  await page.getByRole('button', { name: 'Run workflow' }).click();
  const marked = nodeNamed(page, 'Lonely').locator('.flow-node.refused');
  await marked.waitFor({ timeout: 30_000 });
  assert.match(await marked.locator('.flow-node-error').innerText(), /Missing required input: dataset/);
  const note = page.locator('.note-error', { hasText: 'The run failed' });
  await note.waitFor();
  assert.equal(await note.innerText(), "The run failed at 'Lonely': Missing required input: dataset");
  assert.equal(await page.locator('.outcome .outcome-text').innerText(), 'Failed');
  await page.screenshot({ path: join(out, 'runs-refused.png') });

  // The next run starts clean: the previous outcome and marks go.
  await note.click();
  await call(page, 'DELETE', `${w}/nodes/${await nodeNamed(page, 'Lonely').getAttribute('data-id')}`);
  await page.reload();
  await page.getByRole('button', { name: 'Run workflow' }).click();
  await page.locator('.outcome-completed').waitFor({ timeout: 30_000 });
  assert.equal(await page.locator('.flow-node.refused').count(), 0);
  assert.deepEqual(pageErrors, []);
}));
