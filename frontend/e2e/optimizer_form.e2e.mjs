// Configuring the surrogate optimiser in the real browser: its lists of
// records, its map of bounds by variable name and its settings that may be
// "not set" (null: the service's default) or empty, as the service stores them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { createWorkflow, withPage } from './browser.mjs';

const base = process.env.TARNOVA_BASE_URL;
const out = process.env.TARNOVA_E2E_OUT ?? '.';

test('optimiser form', { timeout: 120_000 }, () => withPage(out, 'optimizer-failure.png', async (page, pageErrors) => {
  const workflowId = await createWorkflow(page, base, 'Optimiser form');
  await page.locator('[data-node-type="surrogate_optimizer"]').dragTo(page.locator('.canvas'), { targetPosition: { x: 300, y: 200 } });
  const node = page.locator('.react-flow__node').first();
  await node.waitFor();
  const nodeId = await node.getAttribute('data-id');
  const stored = () => page.evaluate(async (url) => (await (await fetch(url)).json()).config,
    `/workflows/${encodeURIComponent(workflowId)}/nodes/${encodeURIComponent(nodeId)}`);
  assert.equal((await stored()).constraints, null);

  await node.locator('.flow-node-head').click();
  const panel = page.locator('.side-panel');
  const field = (path) => panel.locator(`[data-field="${path}"]`);
  const apply = async () => {
    await panel.getByRole('button', { name: 'Apply' }).click();
    await panel.locator('.error-box').waitFor({ state: 'detached' });
  };

  // A list of records: one objective, maximised.
  await field('objectives').getByRole('button', { name: '+ Add' }).click();
  await field('objectives.0.eval_param_id').locator('input').fill('3');
  await field('objectives.0.direction').locator('select').selectOption('maximize');
  // Not set (the surrogate's own constraints) and empty (none) are two settings.
  assert.equal(await field('constraints').locator('.unset').innerText(), 'Not set\nSet');
  await field('constraints').getByRole('button', { name: 'Set' }).click();
  await field('constraints').getByRole('button', { name: 'Unset' }).waitFor();
  // A map: entries are added by name, a taken name cannot be added twice.
  const bounds = field('variable_bounds');
  for (const name of ['x1', 'x2']) {
    await bounds.getByLabel('New Variable Bounds name').fill(name);
    await bounds.getByRole('button', { name: '+ Add' }).click();
  }
  await bounds.getByLabel('New Variable Bounds name').fill('x1');
  assert.equal(await bounds.getByRole('button', { name: '+ Add' }).isDisabled(), true);
  await bounds.getByLabel('New Variable Bounds name').fill('');
  // A value inside an entry is checked like any other: no Apply while it is not a number.
  await field('variable_bounds.x1.lower_bound').locator('input').fill('-2 m');
  assert.equal(await field('variable_bounds.x1.lower_bound').locator('.finding').innerText(), 'Enter a number');
  assert.equal(await panel.getByRole('button', { name: 'Apply' }).isDisabled(), true);
  await field('variable_bounds.x1.lower_bound').locator('input').fill('-2');
  await field('variable_bounds.x1.upper_bound').locator('input').fill('2.5');
  await bounds.getByRole('button', { name: 'Remove Variable Bounds x2' }).click();
  // A nullable list of numbers.
  await field('hypervolume_reference').getByRole('button', { name: 'Set' }).click();
  await field('hypervolume_reference').getByRole('button', { name: '+ Add' }).click();
  await field('hypervolume_reference.0').locator('input').fill('10');
  await apply();
  await page.screenshot({ path: join(out, 'optimizer-form.png') });

  let config = await stored();
  assert.deepEqual(config.objectives, [{ eval_param_id: 3, direction: 'maximize' }]);
  assert.deepEqual(config.constraints, []);
  assert.deepEqual(config.variable_bounds, { x1: { lower_bound: -2, upper_bound: 2.5 } });
  assert.deepEqual(config.hypervolume_reference, [10]);

  // Back to the surrogate's own constraints; the rest stays as it was.
  await field('constraints').getByRole('button', { name: 'Unset' }).click();
  await apply();
  config = await stored();
  assert.equal(config.constraints, null);
  assert.deepEqual(config.variable_bounds, { x1: { lower_bound: -2, upper_bound: 2.5 } });

  assert.deepEqual(pageErrors, []);
}));
