// Edits in the side panel are not lost without a word, in the real browser
// against the real service: selecting another node while the form holds
// unapplied edits asks first, and a finding of the service goes once its
// field is changed. Screenshots go to TARNOVA_E2E_OUT.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createWorkflow, withPage } from './browser.mjs';

const base = process.env.TARNOVA_BASE_URL;
const out = process.env.TARNOVA_E2E_OUT ?? '.';
const nodeNamed = (page, name) => page.locator(`.react-flow__node:has(.flow-node-name:text-is("${name}"))`);

test('unapplied edits and stale findings', { timeout: 120_000 }, () => withPage(out, 'editing-failure.png', async (page, pageErrors) => {
  const workflowId = await createWorkflow(page, base, 'Editing');
  const w = `/workflows/${encodeURIComponent(workflowId)}`;
  await page.evaluate(async (w) => {
    for (const [node_type, config] of [
      ['doe_sampler', { name: 'DOE', n_samples: 10, variables: [{ name: 'x', lower_bound: 0, upper_bound: 1 }] }],
      ['calculator', { name: 'Calc', column_name: 'y', expression: 'x * 2' }],
    ]) await fetch(`${w}/nodes`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ node_type, config }) });
  }, w);
  await page.reload();
  const panel = page.locator('.side-panel');
  await nodeNamed(page, 'Calc').locator('.flow-node-head').click();
  await panel.locator('h2', { hasText: 'Calc' }).waitFor();
  await panel.locator('[data-field="column_name"] input').fill('z');
  await panel.locator('.unapplied').waitFor();

  // Another node selected: the user is asked, and saying no keeps the edit.
  const asked = [];
  page.once('dialog', (d) => { asked.push(d.message()); void d.dismiss(); });
  await nodeNamed(page, 'DOE').locator('.flow-node-head').click();
  await page.waitForTimeout(300); // the canvas's selection handling runs after the click
  assert.deepEqual(asked, ["Discard the changes not applied to 'Calc'?"]);
  assert.equal(await panel.locator('h2').innerText(), 'Calc');
  assert.equal(await panel.locator('[data-field="column_name"] input').inputValue(), 'z');
  page.once('dialog', (d) => void d.accept());
  await nodeNamed(page, 'DOE').locator('.flow-node-head').click();
  await panel.locator('h2', { hasText: 'DOE' }).waitFor();

  // The service refuses a value; once the field changes its finding goes.
  const upper = panel.locator('[data-field="variables.0.upper_bound"] input');
  await upper.fill('-1');
  await panel.getByRole('button', { name: 'Apply' }).click();
  const finding = panel.locator('.finding', { hasText: 'lower bound' });
  await finding.waitFor();
  await panel.locator('.error-box').waitFor();
  await upper.fill('2');
  await finding.waitFor({ state: 'detached' });
  assert.equal(await panel.locator('.error-box').count(), 0);
  await panel.getByRole('button', { name: 'Apply' }).click();
  await panel.locator('.unapplied').waitFor({ state: 'detached' });
  assert.deepEqual(pageErrors, []);
}));
