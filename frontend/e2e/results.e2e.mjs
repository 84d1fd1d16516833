// The results area in the real browser: a data set's download is the CSV the
// service writes; the table sorts, filters by range and by level, hides
// columns and copies the selected rows; the area resizes, keeps its size per
// workflow, maximises and pops out into a tab that follows the editor.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createWorkflow, withPage } from './browser.mjs';

const base = process.env.TARNOVA_BASE_URL;
const out = process.env.TARNOVA_E2E_OUT ?? '.';
const dataDir = process.env.TARNOVA_E2E_DATA_DIR;

// A sampler with a categorical variable, an objective computed from it (with
// missing values where x < 0), and CSV Export of that data set into the data directory.
async function buildStudy(page, workflowId, exportPath) {
  return page.evaluate(async ({ wf, exportPath }) => {
    const post = async (path, body) => {
      const r = await fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
      if (!r.ok) throw new Error(`${path}: ${r.status} ${await r.text()}`);
      return r.json();
    };
    const doe = await post(`/workflows/${wf}/nodes`, { node_type: 'doe_sampler', config: { name: 'DOE', n_samples: 60, seed: 5, variables: [
      { name: 'x', lower_bound: -1, upper_bound: 2 },
      { name: 'material', domain: 'categorical', levels: ['steel', 'alu, 6061', 'composite'] }] } });
    const calc = await post(`/workflows/${wf}/nodes`, { node_type: 'calculator', config: { name: 'Mass', column_name: 'f', role: 'objective', expression: 'sqrt(x) * (1 + material)' } });
    const csv = await post(`/workflows/${wf}/nodes`, { node_type: 'csv_export', config: { name: 'Export', overwrite: true, path: exportPath } });
    await post(`/workflows/${wf}/connections`, { source_node_id: doe.node_id, target_node_id: calc.node_id, source_output_key: 'output', target_input_key: 'dataset' });
    await post(`/workflows/${wf}/connections`, { source_node_id: calc.node_id, target_node_id: csv.node_id, source_output_key: 'output', target_input_key: 'dataset' });
    await post(`/workflows/${wf}/execute`, {});
    // Near the canvas's top left corner, so that they stay in view when the results area grows.
    await post(`/ui-store/layout.${wf}`, { data: JSON.stringify({ viewport: { x: 0, y: 0, zoom: 1 }, positions: {
      [doe.node_id]: { x: 20, y: 10 }, [calc.node_id]: { x: 240, y: 10 }, [csv.node_id]: { x: 460, y: 10 } } }) });
    return { doe: doe.node_id, calc: calc.node_id };
  }, { wf: workflowId, exportPath });
}

const column = (table, n) => table.locator(`.dt-row [role=cell]:nth-child(${n})`).allInnerTexts();
const numbers = (texts) => texts.map((t) => (t === '—' ? NaN : Number(t)));

test('results area', { timeout: 180_000 }, () => withPage(out, 'results-failure.png', async (page, pageErrors) => {
  const context = page.context();
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  const workflowId = await createWorkflow(page, base, 'Results area');
  const exportPath = join(dataDir, 'results-export.csv');
  const ids = await buildStudy(page, workflowId, exportPath);
  await page.reload();
  const openResults = async (nodeId) => {
    await page.locator(`.react-flow__node[data-id="${nodeId}"] .flow-node-head`).click();
    await page.locator('.side-panel').getByRole('button', { name: 'Results' }).click();
  };
  await openResults(ids.calc);
  const results = page.locator('section.results');
  const table = results.locator('.data-table');
  await table.waitFor();

  // The download is the service's CSV, byte for byte: what CSV Export wrote.
  const [download] = await Promise.all([page.waitForEvent('download'), results.getByRole('link', { name: 'Download CSV' }).click()]);
  assert.equal(download.suggestedFilename(), 'Mass-output.csv');
  const downloaded = readFileSync(await download.path(), 'utf8');
  assert.equal(downloaded, readFileSync(exportPath, 'utf8'));
  assert.match(downloaded, /^design_id,x,material,f\n/);
  assert.match(downloaded, /"alu, 6061"/);
  const [json] = await Promise.all([page.waitForEvent('download'), results.getByRole('link', { name: 'Download JSON' }).click()]);
  assert.equal(JSON.parse(readFileSync(await json.path(), 'utf8')).n_designs, 60);

  // Sort by x: ascending, then descending; the missing values of f stay last either way.
  const header = (name) => table.locator('[role=columnheader]', { hasText: name });
  await header('x').getByRole('button').click();
  assert.equal(await header('x').getAttribute('aria-sort'), 'ascending');
  let xs = numbers(await column(table, 2));
  assert.ok(xs.length > 5 && xs.every((v, i) => i === 0 || xs[i - 1] <= v), xs.join(','));
  await header('x').getByRole('button').click();
  xs = numbers(await column(table, 2));
  assert.ok(xs.every((v, i) => i === 0 || xs[i - 1] >= v), xs.join(','));
  await header(/^f/).getByRole('button').click();
  await header(/^f/).getByRole('button').click();
  const fs = numbers(await column(table, 4));
  assert.ok(Number.isNaN(fs.at(-1)) || fs.length < 60, 'missing values sort last');

  // Filter x to [0, 1] and drop steel: every shown row fits, and the count says how many.
  await results.getByLabel('x from').fill('0');
  await results.getByLabel('x to').fill('1');
  await results.getByLabel('material levels').click();
  await results.getByRole('group', { name: 'Levels of material' }).getByLabel('steel').uncheck();
  await results.getByLabel('material levels').click();
  xs = numbers(await column(table, 2));
  const materials = await column(table, 3);
  assert.ok(xs.length > 0 && xs.every((v) => v >= 0 && v <= 1), xs.join(','));
  assert.ok(materials.every((m) => m !== 'steel'), materials.join(','));
  const counted = await results.locator('.dt-count').innerText();
  assert.match(counted, new RegExp(`^${xs.length} of 60 designs`));

  // Hide f; copy three rows as tab-separated text.
  await results.getByText(/^Columns/).click();
  await results.getByRole('group', { name: 'Shown columns' }).getByLabel('f').uncheck();
  await results.getByText(/^Columns/).click();
  assert.equal(await header(/^f/).count(), 0);
  const rows = table.locator('.dt-row');
  await rows.nth(0).click();
  await rows.nth(2).click({ modifiers: ['Shift'] });
  await results.locator('.dt-count', { hasText: '3 selected' }).waitFor();
  const shown = [await rows.nth(0).innerText(), await rows.nth(1).innerText(), await rows.nth(2).innerText()];
  await results.getByRole('button', { name: 'Copy 3 rows' }).click();
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  const lines = copied.trimEnd().split('\n');
  assert.equal(lines[0], 'design id\tx\tmaterial');
  assert.equal(lines.length, 4);
  lines.slice(1).forEach((l, i) => {
    const [id, x, m] = l.split('\t');
    const [sid, sx, sm] = shown[i].split(/\t|\n/);
    assert.equal(id, sid);
    assert.ok(Math.abs(Number(x) - Number(sx)) < 1e-4, `${x} vs ${sx}`);
    assert.equal(m, sm);
  });
  await page.screenshot({ path: join(out, 'results-table.png') });

  // Drag the top edge up: the area grows, and keeps its size when the editor opens again.
  const before = (await results.boundingBox()).height;
  const edge = await results.getByRole('separator', { name: 'Resize results' }).boundingBox();
  await page.mouse.move(edge.x + 200, edge.y + edge.height / 2);
  await page.mouse.down();
  await page.mouse.move(edge.x + 200, edge.y - 150, { steps: 5 });
  await page.mouse.up();
  const grown = (await results.boundingBox()).height;
  assert.ok(grown > before + 100, `${before} -> ${grown}`);
  await page.waitForFunction(async (key) => (await fetch(`/ui-store/${key}`)).ok, `results.${workflowId}`);
  await page.reload();
  await openResults(ids.calc);
  await table.waitFor();
  await page.waitForFunction((h) => Math.abs(document.querySelector('section.results').getBoundingClientRect().height - h) < 3, grown);

  // Maximised, the area fills the canvas column; restored, it is back at its size.
  await results.getByRole('button', { name: 'Maximise' }).click();
  const columnBox = await page.locator('.canvas-column').boundingBox();
  const full = await results.boundingBox();
  assert.ok(Math.abs(full.height - columnBox.height) < 3 && Math.abs(full.y - columnBox.y) < 3, JSON.stringify({ full, columnBox }));
  await results.getByRole('button', { name: 'Restore' }).click();
  assert.ok(Math.abs((await results.boundingBox()).height - grown) < 3);

  // Popped out: a tab of its own with the same results, following the node the editor shows.
  const [tab] = await Promise.all([context.waitForEvent('page'), results.getByRole('button', { name: 'Pop out' }).click()]);
  const tabErrors = [];
  tab.on('pageerror', (e) => tabErrors.push(e.message));
  await tab.locator('.results-head', { hasText: 'Results of Mass' }).waitFor();
  await tab.locator('.data-table').waitFor();
  assert.equal(await tab.locator('.canvas').count(), 0, 'the tab shows the results alone');
  await page.bringToFront();
  await openResults(ids.doe);
  await tab.locator('.results-head', { hasText: 'Results of DOE' }).waitFor();
  await tab.screenshot({ path: join(out, 'results-popout.png') });
  // A run seen through the event stream refreshes the tab.
  await page.evaluate(async ({ wf, node }) => {
    await fetch(`/workflows/${wf}/nodes/${node}`, { method: 'PATCH', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ config: { n_samples: 25 } }) });
    await fetch(`/workflows/${wf}/nodes/${node}/execute`, { method: 'POST' });
  }, { wf: workflowId, node: ids.doe });
  await tab.locator('.dt-count', { hasText: /^25 designs/ }).waitFor({ timeout: 15_000 });
  assert.deepEqual(tabErrors, []);
  assert.deepEqual(pageErrors, []);
}));
