// A user's first study in the real browser against the real service: create
// a workflow, build DOE -> calculator -> filter from the palette, configure,
// run in the background, look at the filtered table and a scatter plot, and
// find the layout again after a reload. Screenshots go to TARNOVA_E2E_OUT.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { createWorkflow, withPage } from './browser.mjs';

const base = process.env.TARNOVA_BASE_URL;
const out = process.env.TARNOVA_E2E_OUT ?? '.';
const nodeNamed = (page, name) => page.locator(`.react-flow__node:has(.flow-node-name:text-is("${name}"))`);

async function dropFromPalette(page, nodeType, x, y) {
  await page.locator(`[data-node-type="${nodeType}"]`).dragTo(page.locator('.canvas'), { targetPosition: { x, y } });
}

// Drags a connection from an output handle to an input handle with the mouse,
// the way a user does; answers whether the target was lit as compatible while dragging.
async function connect(page, from, output, to, input) {
  const source = nodeNamed(page, from).locator(`.react-flow__handle.source[data-handleid="${output}"]`);
  const target = nodeNamed(page, to).locator(`.react-flow__handle.target[data-handleid="${input}"]`);
  const a = await source.boundingBox();
  const b = await target.boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move((a.x + b.x) / 2, (a.y + b.y) / 2 + 40, { steps: 8 });
  let lit = false;
  try {
    await target.and(page.locator('.compatible')).waitFor({ timeout: 3000 });
    lit = true;
  } catch { /* answered below */ }
  const b2 = await target.boundingBox();
  await page.mouse.move(b2.x + b2.width / 2, b2.y + b2.height / 2, { steps: 8 });
  await page.mouse.up();
  return lit;
}

async function configure(page, name, values) {
  await nodeNamed(page, name).locator('.flow-node-head').click();
  const panel = page.locator('.side-panel');
  await panel.locator('h2', { hasText: name }).waitFor();
  for (const [field, value] of Object.entries(values)) {
    const el = panel.locator(`[data-field="${field}"]`).locator('input, textarea, select').first();
    if ((await el.evaluate((e) => e.tagName)) === 'SELECT') await el.selectOption(value);
    else await el.fill(value);
  }
  await panel.getByRole('button', { name: 'Apply' }).click();
}

const transforms = (page) => page.locator('.react-flow__node').evaluateAll((els) =>
  Object.fromEntries(els.map((e) => [e.dataset.id, e.style.transform])));

test('first study in the browser', { timeout: 180_000 }, () => withPage(out, 'failure.png', async (page, pageErrors) => {
  // Everything comes from the service itself: no font, icon or script from another host.
  const foreign = [];
  page.on('request', (r) => { if (!r.url().startsWith(base) && !r.url().startsWith('data:')) foreign.push(r.url()); });
  const workflowId = await createWorkflow(page, base, 'Browser study');

  // The sampler's variables have no default: the drop opens its form with the service's finding.
  await dropFromPalette(page, 'doe_sampler', 30, 220);
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  assert.match(await dialog.locator('.error-box').innerText(), /variables/);
  const set = (field, value) => dialog.locator(`[data-field="${field}"] input`).first().fill(value);
  await set('variables.0.name', 'x1');
  await set('variables.0.lower_bound', '-5');
  await set('variables.0.upper_bound', '10');
  await dialog.locator('[data-field="variables"] button', { hasText: '+ Add' }).click();
  await set('variables.1.name', 'x2');
  await set('variables.1.lower_bound', '0');
  await set('variables.1.upper_bound', '15');
  await set('n_samples', '400');
  await dialog.getByRole('button', { name: 'Create' }).click();
  await dialog.waitFor({ state: 'detached' });

  await dropFromPalette(page, 'calculator', 310, 60);
  await dropFromPalette(page, 'expression_filter', 590, 220);
  await page.locator('.react-flow__node').nth(2).waitFor();

  assert.ok(await connect(page, 'DOE Sampler', 'output', 'Calculator', 'dataset'), 'the calculator input was not lit as compatible');
  await page.locator('.react-flow__edge').first().waitFor();
  assert.ok(await connect(page, 'Calculator', 'output', 'Expression Filter', 'dataset'), 'the filter input was not lit as compatible');
  await page.locator('.react-flow__edge').nth(1).waitFor();
  // A connection the service refuses shows its reason.
  assert.equal(await connect(page, 'Expression Filter', 'output', 'Calculator', 'dataset'), false, 'a taken input was lit');
  const refusal = page.locator('.note-error', { hasText: 'Connection refused' });
  assert.match(await refusal.innerText(), /already connected/);
  await refusal.click(); // dismissed, so that it covers nothing in the screenshots
  assert.equal(await page.locator('.react-flow__edge').count(), 2);
  // Delete a connection from the keyboard, then undo it.
  const edge = page.locator('.react-flow__edge').last();
  await edge.focus();
  await page.keyboard.press('Enter');
  await page.keyboard.press('Delete');
  await page.waitForFunction(() => document.querySelectorAll('.react-flow__edge').length === 1);
  await page.getByRole('button', { name: /^Undo/ }).click();
  await page.waitForFunction(() => document.querySelectorAll('.react-flow__edge').length === 2);

  await configure(page, 'Calculator', {
    expression: '(x2 - 5.1/(4*pi^2)*x1^2 + 5/pi*x1 - 6)^2 + 10*(1 - 1/(8*pi))*cos(x1) + 10',
    column_name: 'branin', role: 'objective',
  });
  await page.locator('.side-panel .error-box').waitFor({ state: 'detached' });
  await configure(page, 'Expression Filter', { expression: 'branin < 50 AND x1 IN [-5..5]' });
  // The expression is highlighted by token kind as typed.
  const kinds = await page.locator('.side-panel .expr-back span').evaluateAll((s) => s.map((e) => `${e.className}:${e.textContent}`));
  for (const k of ['tok-name:branin', 'tok-operator:<', 'tok-number:50', 'tok-keyword:AND', 'tok-keyword:IN', 'tok-bracket:[', 'tok-operator:..']) {
    assert.ok(kinds.includes(k), `${k} not in ${kinds.join(' ')}`);
  }
  await page.screenshot({ path: join(out, 'editor.png') });

  await page.getByRole('button', { name: 'Run workflow' }).click();
  await page.locator('.progress').waitFor();
  for (const name of ['DOE Sampler', 'Calculator', 'Expression Filter']) {
    await nodeNamed(page, name).locator('.flow-node[data-status="completed"]').waitFor({ timeout: 30_000 });
  }
  await page.locator('.progress[data-task-status="completed"]').waitFor({ timeout: 10_000 });
  await page.screenshot({ path: join(out, 'editor-completed.png') });

  await nodeNamed(page, 'Expression Filter').locator('.flow-node-head').click();
  // The node's cache holds the run's output and can be cleared.
  const cache = page.locator('.side-panel .cache');
  await cache.locator('summary').click();
  await cache.getByText('1 entry').waitFor();
  await cache.getByRole('button', { name: 'Clear cache' }).click();
  await cache.getByText('0 entries').waitFor();
  await page.locator('.side-panel').getByRole('button', { name: 'Results' }).click();
  const table = page.locator('.data-table');
  await table.waitFor();
  const rows = Number(await table.getAttribute('aria-rowcount'));
  assert.ok(rows > 0 && rows < 400, `filtered rows: ${rows}`);
  assert.ok(await table.locator('[role=columnheader]', { hasText: 'branin' }).count() === 1);
  assert.ok(await table.locator('.dt-row').count() > 0);
  await page.screenshot({ path: join(out, 'table.png') });

  await page.getByRole('tab', { name: 'Plots' }).click();
  await page.getByLabel('X', { exact: true }).selectOption({ label: 'x1' });
  await page.getByLabel('Y', { exact: true }).selectOption({ label: 'x2' });
  await page.getByLabel('Colour').selectOption({ label: 'branin' });
  await page.locator('.chart canvas').first().waitFor();
  await page.waitForTimeout(600); // the chart's entry animation
  await page.locator('.results').screenshot({ path: join(out, 'scatter.png') });
  await page.getByLabel('Plot kind').selectOption('parallel');
  await page.waitForTimeout(600);
  await page.locator('.results').screenshot({ path: join(out, 'parallel.png') });

  // The layout is stored in the UI store a moment after the last change.
  await page.getByRole('button', { name: 'Close results' }).click();
  await page.locator('.react-flow__node').nth(2).waitFor();
  const before = await transforms(page);
  assert.equal(Object.keys(before).length, 3);
  const viewport = await page.locator('.react-flow__viewport').getAttribute('style');
  await page.waitForFunction(async ({ key, n }) => {
    const r = await fetch(`/ui-store/${key}`);
    if (!r.ok) return false;
    const layout = JSON.parse((await r.json()).data);
    return Object.keys(layout.positions ?? {}).length === n;
  }, { key: `layout.${workflowId}`, n: 3 });
  await page.reload();
  await page.locator('.react-flow__node').nth(2).waitFor();
  assert.deepEqual(await transforms(page), before);
  assert.equal(await page.locator('.react-flow__viewport').getAttribute('style'), viewport);

  // A failing node shows the service's reason on the canvas and in its panel.
  await configure(page, 'Calculator', { expression: 'nosuch * 2' });
  await page.getByRole('button', { name: 'Run workflow' }).click();
  const failed = nodeNamed(page, 'Calculator').locator('.flow-node[data-status="failed"]');
  await failed.waitFor({ timeout: 30_000 });
  const reason = await failed.locator('.flow-node-error').innerText();
  assert.match(reason, /nosuch/);
  assert.equal(await page.locator('.side-panel .error-box').innerText(), reason);
  await page.screenshot({ path: join(out, 'editor-failed.png') });

  assert.deepEqual(pageErrors, []);
  assert.deepEqual(foreign, []);
}));
