// Integer and categorical variables in the real browser: the sampler's form
// edits a variable's domain and levels (bounds give way to level names), the
// run's table shows level names, and the scatter colours by a categorical
// variable with one legend entry per level; the output port previews what it holds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { createWorkflow, withPage } from './browser.mjs';

const base = process.env.TARNOVA_BASE_URL;
const out = process.env.TARNOVA_E2E_OUT ?? '.';

test('discrete variables', { timeout: 120_000 }, () => withPage(out, 'domains-failure.png', async (page, pageErrors) => {
  const workflowId = await createWorkflow(page, base, 'Discrete variables');
  await page.locator('[data-node-type="doe_sampler"]').dragTo(page.locator('.canvas'), { targetPosition: { x: 200, y: 200 } });
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  const field = (path) => dialog.locator(`[data-field="${path}"]`);
  const fill = (path, value) => field(path).locator('input').first().fill(value);

  await fill('variables.0.name', 'material');
  assert.equal(await field('variables.0.levels').count(), 0, 'a continuous variable shows no levels');
  await field('variables.0.domain').locator('select').selectOption('categorical');
  // Bounds give way to two level names to fill in.
  await field('variables.0.levels').waitFor();
  assert.equal(await field('variables.0.lower_bound').count(), 0);
  await fill('variables.0.levels.0', 'steel');
  await fill('variables.0.levels.1', 'alu');
  await field('variables.0.levels').getByRole('button', { name: '+ Add' }).click();
  await fill('variables.0.levels.2', 'composite');
  await field('variables').getByRole('button', { name: '+ Add' }).last().click();
  await fill('variables.1.name', 'stiffeners');
  await field('variables.1.domain').locator('select').selectOption('integer');
  await fill('variables.1.lower_bound', '2');
  await fill('variables.1.upper_bound', '12.5');
  await dialog.getByRole('button', { name: 'Create' }).click();
  // The service's finding is shown at the field it names.
  await field('variables').locator('.finding', { hasText: 'whole numbers' }).first().waitFor();
  await fill('variables.1.upper_bound', '12');
  await fill('n_samples', '30');
  await dialog.getByRole('button', { name: 'Create' }).click();
  await dialog.waitFor({ state: 'detached' });

  const node = page.locator('.react-flow__node').first();
  const nodeId = await node.getAttribute('data-id');
  const config = await page.evaluate(async (url) => (await (await fetch(url)).json()).config,
    `/workflows/${encodeURIComponent(workflowId)}/nodes/${encodeURIComponent(nodeId)}`);
  assert.deepEqual(config.variables, [
    { name: 'material', domain: 'categorical', levels: ['steel', 'alu', 'composite'], lower_bound: null, upper_bound: null },
    { name: 'stiffeners', domain: 'integer', levels: null, lower_bound: 2, upper_bound: 12 },
  ]);

  // The output port's preview: nothing before the run, then the designs, the
  // columns with their domains and the first rows with level names; a click pins it.
  const port = node.locator('.port-out .port-preview-anchor');
  await port.hover();
  const preview = page.locator(`.port-preview[data-node-id="${await node.getAttribute('data-id')}"]`);
  await preview.getByText('Not run yet').waitFor();
  await page.mouse.move(5, 300);
  await preview.waitFor({ state: 'detached' });

  await page.getByRole('button', { name: 'Run workflow' }).click();
  await node.locator('.flow-node[data-status="completed"]').waitFor({ timeout: 30_000 });
  await page.locator('.progress[data-task-status="completed"]').waitFor({ timeout: 10_000 });
  await port.click();
  await preview.getByText('30 designs, 2 columns').waitFor();
  assert.match(await preview.locator('.port-preview-columns').innerText(), /material design variable · categorical\s+stiffeners design variable · integer/);
  const first = await preview.locator('.port-preview-rows tbody tr').first().locator('td').allInnerTexts();
  assert.equal(first[0], '1');
  assert.ok(['steel', 'alu', 'composite'].includes(first[1]), first.join(','));
  await page.mouse.move(5, 300);
  assert.equal(await preview.count(), 1, 'a pinned preview stays when the pointer leaves');
  await page.screenshot({ path: join(out, 'domains-preview.png') });
  await page.keyboard.press('Escape');
  await preview.waitFor({ state: 'detached' });
  await node.locator('.flow-node-head').click();
  await page.locator('.side-panel').getByRole('button', { name: 'Results' }).click();
  const table = page.locator('.data-table');
  await table.waitFor();
  assert.match(await table.locator('[role=columnheader]', { hasText: 'material' }).innerText(), /categorical/);
  const cells = await table.locator('.dt-row [role=cell]:nth-child(2)').allInnerTexts();
  assert.ok(cells.length > 0 && cells.every((c) => ['steel', 'alu', 'composite'].includes(c)), cells.join(','));
  await page.screenshot({ path: join(out, 'domains-table.png') });
  // A Latin hypercube spreads the 30 designs evenly over the three levels.
  await page.getByRole('tab', { name: 'Statistics' }).click();
  await page.locator('.stats td', { hasText: 'steel: 10, alu: 10, composite: 10' }).waitFor();

  await page.getByRole('tab', { name: 'Plots' }).click();
  await page.getByLabel('X', { exact: true }).selectOption({ label: 'stiffeners' });
  await page.getByLabel('Y', { exact: true }).selectOption({ label: 'material' });
  await page.getByLabel('Colour').selectOption({ label: 'material' });
  await page.locator('.chart canvas').first().waitFor();
  await page.waitForTimeout(600); // the chart's entry animation
  await page.locator('.results').screenshot({ path: join(out, 'domains-scatter.png') });
  // A box dragged over the steel row of the scatter selects those designs, in the table too.
  const canvas = await page.locator('.chart').first().boundingBox();
  // The rows of levels lie at about 0.23, 0.46 and 0.70 of the chart's height.
  await page.mouse.move(canvas.x + 90, canvas.y + canvas.height * 0.58);
  await page.mouse.down();
  await page.mouse.move(canvas.x + canvas.width - 110, canvas.y + canvas.height * 0.82, { steps: 8 });
  await page.mouse.up();
  await page.locator('.plots', { hasText: 'selected; shown in the table too' }).waitFor();
  await page.getByRole('tab', { name: 'Table' }).click();
  const count = await page.locator('.dt-count').innerText();
  const picked = Number(/(\d+) selected/.exec(count)?.[1] ?? 0);
  assert.ok(picked > 0 && picked <= 10, count);
  const chosen = await table.locator('.dt-row.selected [role=cell]:nth-child(2)').allInnerTexts();
  assert.ok(chosen.length > 0 && chosen.every((c) => c === 'steel'), chosen.join(','));
  await page.getByRole('button', { name: 'Close results' }).click();

  // A Gaussian process on the designs: its evaluate panel offers the levels
  // and moves the integer input in whole steps.
  const made = await page.evaluate(async ({ wf, doe }) => {
    const post = async (path, body) => (await fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })).json();
    const calc = await post(`/workflows/${wf}/nodes`, { node_type: 'calculator', config: { name: 'Mass', column_name: 'mass', role: 'objective', expression: '(1 + material) * stiffeners' } });
    const gp = await post(`/workflows/${wf}/nodes`, { node_type: 'gaussian_process_surrogate', config: { name: 'GP', evaluation_param_ids: [3] } });
    const link = (s, t, o, i) => post(`/workflows/${wf}/connections`, { source_node_id: s, target_node_id: t, source_output_key: o, target_input_key: i });
    await link(doe, calc.node_id, 'output', 'dataset');
    await link(calc.node_id, gp.node_id, 'output', 'train_dataset');
    await link(calc.node_id, gp.node_id, 'output', 'val_dataset');
    await post(`/workflows/${wf}/nodes/${gp.node_id}/execute`, {});
    return gp.node_id;
  }, { wf: workflowId, doe: nodeId });
  await page.reload();
  const gpNode = page.locator(`.react-flow__node[data-id="${made}"]`);
  await gpNode.locator('.flow-node[data-status="completed"]').waitFor({ timeout: 30_000 });
  await gpNode.locator('.flow-node-head').click();
  await page.locator('.side-panel').getByRole('button', { name: 'Results' }).click();
  const panel = page.locator('.evaluate');
  const material = panel.getByLabel('material', { exact: true });
  await material.waitFor();
  assert.deepEqual(await material.locator('option').allInnerTexts(), ['steel', 'alu', 'composite']);
  assert.equal(await panel.getByLabel('stiffeners', { exact: true }).getAttribute('step'), '1');
  const prediction = () => panel.locator('table td.num').first().innerText();
  await panel.locator('table td.num').first().waitFor();
  await material.selectOption({ label: 'composite' });
  // mass = (1 + code) * stiffeners: composite at 7 stiffeners is 21.
  await page.waitForFunction(() => Math.abs(Number(document.querySelector('.evaluate table td.num')?.textContent) - 21) < 0.5);
  assert.ok(Math.abs(Number(await prediction()) - 21) < 0.5);
  // A value typed beside the slider, and the prediction's deviation beside it.
  await panel.getByLabel('stiffeners value').fill('10');
  await page.waitForFunction(() => Math.abs(Number(document.querySelector('.evaluate table td.num')?.textContent) - 30) < 0.5);
  assert.equal(await panel.getByLabel('stiffeners', { exact: true }).inputValue(), '10');
  assert.match(await panel.locator('table td.muted').first().innerText(), /^± /);
  await page.locator('.results').screenshot({ path: join(out, 'domains-evaluate.png') });
  assert.deepEqual(pageErrors, []);
}));
