// A surrogate and an optimiser configured without typing a parameter id, in
// the real browser against the real service: their fields list the upstream
// data's parameters by name and role, say so while the upstream has not run,
// and start from the data's objectives and constraints, so that a dropped
// Gaussian process trains on its first run. Screenshots go to TARNOVA_E2E_OUT.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { createWorkflow, withPage } from './browser.mjs';

const base = process.env.TARNOVA_BASE_URL;
const out = process.env.TARNOVA_E2E_OUT ?? '.';
const nodeNamed = (page, name) => page.locator(`.react-flow__node:has(.flow-node-name:text-is("${name}"))`);

const call = (page, method, path, body) => page.evaluate(async ({ method, path, body }) => {
  const r = await fetch(path, { method, headers: body ? { 'Content-Type': 'application/json' } : {}, body: body ? JSON.stringify(body) : undefined });
  const text = await r.text();
  if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${text}`);
  return text ? JSON.parse(text) : null;
}, { method, path, body });

// Waits until `check`, run here against the service, answers true.
async function until(check, what, timeout = 30_000) {
  const end = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

async function connect(page, from, output, to, input) {
  const source = nodeNamed(page, from).locator(`.react-flow__handle.source[data-handleid="${output}"]`);
  const target = nodeNamed(page, to).locator(`.react-flow__handle.target[data-handleid="${input}"]`);
  const a = await source.boundingBox();
  const b = await target.boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move((a.x + b.x) / 2, (a.y + b.y) / 2 + 40, { steps: 8 });
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 8 });
  await page.mouse.up();
}

test('parameters are picked by name', { timeout: 240_000 }, () => withPage(out, 'pickers-failure.png', async (page, pageErrors) => {
  const workflowId = await createWorkflow(page, base, 'Pickers');
  const w = `/workflows/${encodeURIComponent(workflowId)}`;
  const doe = (await call(page, 'POST', `${w}/nodes`, { node_type: 'doe_sampler', config: { name: 'DOE', n_samples: 40, seed: 3, variables: [
    { name: 'x1', lower_bound: -5, upper_bound: 10 }, { name: 'x2', lower_bound: 0, upper_bound: 15 }] } })).node_id;
  const calc = (await call(page, 'POST', `${w}/nodes`, { node_type: 'calculator', config: { name: 'Branin', column_name: 'branin', role: 'objective',
    expression: '(x2 - 5.1/(4*pi^2)*x1^2 + 5/pi*x1 - 6)^2 + 10' } })).node_id;
  const split = (await call(page, 'POST', `${w}/nodes`, { node_type: 'dataset_split', config: { name: 'Split', seed: 2 } })).node_id;
  await call(page, 'POST', `${w}/connections`, { source_node_id: doe, target_node_id: calc, source_output_key: 'output', target_input_key: 'dataset' });
  await call(page, 'POST', `${w}/connections`, { source_node_id: calc, target_node_id: split, source_output_key: 'output', target_input_key: 'dataset' });
  await call(page, 'POST', `/ui-store/layout.${workflowId}`, { data: JSON.stringify({
    positions: { [doe]: { x: 40, y: 40 }, [calc]: { x: 40, y: 240 }, [split]: { x: 40, y: 440 } }, viewport: { x: 0, y: 0, zoom: 1 } }) });
  await page.reload();
  await nodeNamed(page, 'Split').waitFor();

  // A Gaussian process dropped from the palette and fed by the calculator.
  await page.locator('[data-node-type="gaussian_process_surrogate"]').dragTo(page.locator('.canvas'), { targetPosition: { x: 520, y: 120 } });
  const gp = nodeNamed(page, 'Gaussian Process Surrogate');
  await gp.waitFor();
  const gpId = await gp.getAttribute('data-id');
  await connect(page, 'Split', 'train', 'Gaussian Process Surrogate', 'train_dataset');
  await connect(page, 'Split', 'val', 'Gaussian Process Surrogate', 'val_dataset');
  await page.locator('.react-flow__edge').nth(3).waitFor();

  // The upstream has not run: the picker says so and offers to run it.
  await gp.locator('.flow-node-head').click();
  const panel = page.locator('.side-panel');
  const evaluations = panel.locator('[data-field="evaluation_param_ids"]');
  const note = evaluations.locator('.picker-note');
  await note.waitFor();
  assert.match(await note.innerText(), /'Split' has not run yet/);
  await note.getByRole('button', { name: "Run 'Split'" }).click();

  // Once it ran, the parameters are there by name and role, the objective picked.
  await evaluations.locator('.picker-option[data-param-name="branin"]').waitFor({ timeout: 30_000 });
  await until(async () => (await call(page, 'GET', `${w}/nodes/${gpId}`)).config.evaluation_param_ids.length === 1, 'the evaluations picked');
  assert.deepEqual((await call(page, 'GET', `${w}/nodes/${gpId}`)).config.evaluation_param_ids, [3]);
  // The open form shows what was picked.
  await evaluations.locator('.picker-option[data-param-name="branin"] input:checked').waitFor();
  assert.match(await evaluations.locator('.picker-option[data-param-name="branin"]').innerText(), /branin\s+objective/);
  const inputs = panel.locator('[data-field="input_param_ids"] .picker-option');
  assert.deepEqual(await inputs.evaluateAll((els) => els.map((e) => e.dataset.paramName)), ['x1', 'x2']);
  assert.equal(await panel.locator('[data-field="evaluation_param_ids"] input[type="text"]').count(), 0, 'an id is still typed');
  await page.screenshot({ path: join(out, 'pickers-surrogate.png') });

  // Its first run trains.
  await page.getByRole('button', { name: 'Run workflow' }).click();
  await gp.locator('.flow-node[data-status="completed"]').waitFor({ timeout: 120_000 });

  // An optimiser fed by the trained surrogate: its objectives start from the surrogate's.
  await page.locator('[data-node-type="surrogate_optimizer"]').dragTo(page.locator('.canvas'), { targetPosition: { x: 640, y: 460 } });
  const opt = nodeNamed(page, 'Surrogate Optimizer');
  await opt.waitFor();
  const optId = await opt.getAttribute('data-id');
  await connect(page, 'Gaussian Process Surrogate', 'output', 'Surrogate Optimizer', 'surrogate');
  await until(async () => (await call(page, 'GET', `${w}/nodes/${optId}`)).config.objectives.length === 1, 'the objectives picked');
  assert.deepEqual((await call(page, 'GET', `${w}/nodes/${optId}`)).config.objectives, [{ eval_param_id: 3, direction: 'minimize' }]);
  await opt.locator('.flow-node-head').click();
  await panel.locator('h2', { hasText: 'Surrogate Optimizer' }).waitFor();
  const objective = panel.locator('[data-field="objectives.0.eval_param_id"] select');
  await objective.waitFor();
  assert.match(await objective.locator('option:checked').innerText(), /branin · objective/);
  // Bounds are added by the variable's name, picked from the surrogate's inputs.
  const bounds = panel.locator('[data-field="variable_bounds"]');
  await bounds.getByLabel('New Variable Bounds name').selectOption('x2');
  await bounds.getByRole('button', { name: '+ Add' }).click();
  await panel.locator('[data-field="variable_bounds.x2.lower_bound"] input').fill('1');
  await panel.locator('[data-field="variable_bounds.x2.upper_bound"] input').fill('14');
  await panel.getByRole('button', { name: 'Apply' }).click();
  await until(async () => Object.keys((await call(page, 'GET', `${w}/nodes/${optId}`)).config.variable_bounds).length === 1, 'the bounds applied');
  assert.deepEqual((await call(page, 'GET', `${w}/nodes/${optId}`)).config.variable_bounds, { x2: { lower_bound: 1, upper_bound: 14 } });
  await page.screenshot({ path: join(out, 'pickers-optimizer.png') });
  assert.deepEqual(pageErrors, []);
}));
