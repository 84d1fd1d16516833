// Expressions checked as they are typed, in the real browser against the real
// service: a name that is not a column of the input is underlined and named,
// Apply waits until the expression is right, the word being typed completes
// from the input's columns, and a run that meets a wrong name says which.
// Screenshots go to TARNOVA_E2E_OUT.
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

test('expressions are checked as typed', { timeout: 120_000 }, () => withPage(out, 'expressions-failure.png', async (page, pageErrors) => {
  const workflowId = await createWorkflow(page, base, 'Expressions');
  const w = `/workflows/${encodeURIComponent(workflowId)}`;
  const doe = (await call(page, 'POST', `${w}/nodes`, { node_type: 'doe_sampler', config: { name: 'DOE', n_samples: 20, variables: [
    { name: 'x1', lower_bound: -5, upper_bound: 10 }, { name: 'x2', lower_bound: 0, upper_bound: 15 }] } })).node_id;
  const calc = (await call(page, 'POST', `${w}/nodes`, { node_type: 'calculator', config: { name: 'Branin', column_name: 'branin', expression: '' } })).node_id;
  await call(page, 'POST', `${w}/connections`, { source_node_id: doe, target_node_id: calc, source_output_key: 'output', target_input_key: 'dataset' });
  await page.reload();
  await nodeNamed(page, 'Branin').locator('.flow-node-head').click();
  const panel = page.locator('.side-panel');
  const field = panel.locator('[data-field="expression"]');
  const area = field.locator('textarea');
  const apply = panel.getByRole('button', { name: 'Apply' });

  // Before the sampler ran, the names cannot be checked yet, and the field says so.
  await area.fill('x1 * 2');
  await field.getByText("'DOE' has not run yet: names are checked once it has").waitFor();
  await call(page, 'POST', `${w}/nodes/${doe}/execute`);
  await page.reload();
  await nodeNamed(page, 'Branin').locator('.flow-node-head').click();

  // A name that is not a column: underlined, named, and Apply waits.
  await area.fill('nosuch * 2 + x1');
  const finding = field.locator('.expr-findings li');
  await finding.first().waitFor();
  assert.equal(await finding.first().innerText(), "'nosuch' is not a column of the input (at 1)");
  assert.equal(await field.locator('.expr-marks mark').first().innerText(), 'nosuch');
  assert.equal(await apply.isDisabled(), true, 'Apply takes an expression with an error');
  await page.screenshot({ path: join(out, 'expressions-finding.png') });

  // An expression that stops early is marked where it stops, in plain words.
  await area.fill('x1 *');
  await field.getByText('The expression ends where a value, a column or a \'(\' is expected').waitFor();

  // Completion from the input's columns: type a prefix, take the first with Tab.
  await area.fill('');
  await area.pressSequentially('co');
  const options = field.locator('.expr-completions [role="option"]');
  await options.first().waitFor();
  assert.ok((await options.allInnerTexts()).some((t) => t.startsWith('cos(')), 'cos( is not offered');
  await area.fill('');
  await area.pressSequentially('x');
  await field.locator('.expr-completions [role="option"]', { hasText: 'x1' }).waitFor();
  await page.keyboard.press('Tab');
  assert.equal(await area.inputValue(), 'x1');
  await area.pressSequentially(' + ');
  await field.locator('.expr-columns .chip', { hasText: 'x2' }).click();
  assert.equal(await area.inputValue(), 'x1 + x2');
  await page.waitForFunction(() => !document.querySelector('.side-panel [data-field="expression"] .expr-findings'));
  await apply.waitFor();
  await page.waitForFunction(() => !document.querySelector('.side-panel button[type="submit"]').disabled);
  await apply.click();
  await page.locator('.side-panel .unapplied').waitFor({ state: 'detached' });
  assert.equal((await call(page, 'GET', `${w}/nodes/${calc}`)).config.expression, 'x1 + x2');

  // A run that meets a wrong name (set without the form) says which name.
  await call(page, 'PATCH', `${w}/nodes/${calc}`, { config: { expression: 'x1 + X2' } });
  await page.getByRole('button', { name: 'Run workflow' }).click();
  const failed = nodeNamed(page, 'Branin').locator('.flow-node[data-status="failed"] .flow-node-error');
  await failed.waitFor({ timeout: 30_000 });
  assert.equal(await failed.innerText(),
    "Expression 'x1 + X2': 'X2' is not a column of the input; names are case-sensitive: did you mean 'x2'? (at position 5)");
  assert.deepEqual(pageErrors, []);
}));
