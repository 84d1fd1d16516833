// Measures the front end's budgets against a running service in Debian's chromium:
//   node bench/frontend/budgets.mjs [http://127.0.0.1:8000]
// (run from the repository root after scripts/setup and a build; the service
// must serve frontend/tarnovafrontend). Figures, never pass/fail:
//   - shipped JavaScript, gzip (all of tarnovafrontend/assets/*.js)
//   - loaded page ready: navigation start to the first paint of the editor
//     with a 20-node workflow (median of 5 loads)
//   - canvas with 200 nodes: the longest frame while panning and dragging a node
//   - a 200,000-row table: the longest frame while scrolling through it, and how
//     long sorting by a column and filtering a range take until the rows show
import { readdirSync, readFileSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch } from '../../frontend/e2e/browser.mjs';

const base = process.argv[2] ?? 'http://127.0.0.1:8000';
const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');

async function call(method, path, body) {
  const r = await fetch(base + path, { method, headers: body ? { 'Content-Type': 'application/json' } : {}, body: body && JSON.stringify(body) });
  if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${await r.text()}`);
  return r.status === 204 ? null : r.json();
}

// A chain of n nodes (DOE, then calculators), laid out in a grid.
async function chain(name, n, samples) {
  const wf = await call('POST', '/workflows/', { name });
  const ids = [];
  const doe = await call('POST', `/workflows/${wf.workflow_id}/nodes`, { node_type: 'doe_sampler', config: { name: 'DOE', n_samples: samples,
    variables: [{ name: 'x1', lower_bound: -5, upper_bound: 10 }, { name: 'x2', lower_bound: 0, upper_bound: 15 }] } });
  ids.push(doe.node_id);
  for (let i = 1; i < n; ++i) {
    const c = await call('POST', `/workflows/${wf.workflow_id}/nodes`, { node_type: 'calculator', config: { name: `c${i}`, column_name: `c${i}`, expression: `x1 * ${i} + x2` } });
    await call('POST', `/workflows/${wf.workflow_id}/connections`, { source_node_id: ids.at(-1), target_node_id: c.node_id, source_output_key: 'output', target_input_key: 'dataset' });
    ids.push(c.node_id);
  }
  const positions = Object.fromEntries(ids.map((id, i) => [id, { x: (i % 20) * 280, y: Math.floor(i / 20) * 160 }]));
  await call('POST', `/ui-store/layout.${wf.workflow_id}`, { data: JSON.stringify({ positions }) });
  return { id: wf.workflow_id, nodes: ids };
}

// The longest gap between animation frames while `action` runs, and the long tasks seen.
async function frames(page, action) {
  await page.evaluate(() => {
    window.__gaps = [];
    window.__long = [];
    let last = performance.now();
    const tick = (t) => { window.__gaps.push(t - last); last = t; if (window.__run) requestAnimationFrame(tick); };
    window.__run = true;
    requestAnimationFrame(tick);
    new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__long.push(e.duration); }).observe({ type: 'longtask' });
  });
  await action();
  return page.evaluate(() => {
    window.__run = false;
    const g = window.__gaps.slice(1);
    g.sort((a, b) => a - b);
    return { frames: g.length, worst: g.at(-1), p99: g[Math.floor(g.length * 0.99)], longTasks: window.__long.length, longestTask: Math.max(0, ...window.__long) };
  });
}

const js = readdirSync(join(root, 'frontend/tarnovafrontend/assets')).filter((f) => f.endsWith('.js'));
const gzip = js.reduce((sum, f) => sum + gzipSync(readFileSync(join(root, 'frontend/tarnovafrontend/assets', f)), { level: 9 }).length, 0);
console.log(`JavaScript shipped: ${js.length} files, ${(gzip / 1024).toFixed(1)} KB gzip`);

const small = await chain('bench 20 nodes', 20, 100);
const big = await chain('bench 200 nodes', 200, 100);
const rows = await chain('bench 200k rows', 2, 200000);
await call('POST', `/workflows/${rows.id}/execute`);

const browser = await launch();
try {
  const page = await browser.context.newPage();
  // Records when the first node becomes visible, from the document's own start.
  await page.addInitScript(() => {
    new MutationObserver((_, observer) => {
      const n = document.querySelector('.react-flow__node');
      if (n && getComputedStyle(n).visibility === 'visible') {
        requestAnimationFrame(() => { window.__ready = performance.now(); });
        observer.disconnect();
      }
    }).observe(document, { subtree: true, childList: true, attributes: true });
  });
  const ready = [];
  for (let i = 0; i < 6; ++i) {
    await page.goto('about:blank');
    await page.goto(`${base}/frontend/#/workflows/${small.id}`);
    await page.locator('.react-flow__node').nth(19).waitFor();
    await page.waitForFunction(() => window.__ready !== undefined);
    if ((await page.locator('.react-flow__node').count()) !== 20) throw new Error('the editor does not show 20 nodes');
    ready.push(await page.evaluate(() => window.__ready));
  }
  const cold = ready.shift(); // the first load fills the browser's cache
  ready.sort((a, b) => a - b);
  console.log(`Editor ready with 20 nodes (navigation start to the first frame showing them): cold ${cold.toFixed(0)} ms, warm median ${ready[2].toFixed(0)} ms, worst ${ready.at(-1).toFixed(0)} ms`);

  await page.goto(`${base}/frontend/#/workflows/${big.id}`);
  await page.locator('.react-flow__node').first().waitFor();
  await page.locator('.react-flow__controls-fitview').click();
  await page.waitForTimeout(500);
  const box = await page.locator('.react-flow__pane').boundingBox();
  const pan = await frames(page, async () => {
    await page.mouse.move(box.x + 20, box.y + box.height - 20);
    await page.mouse.down();
    for (let i = 0; i < 60; ++i) await page.mouse.move(box.x + 20 + i * 8, box.y + box.height - 20 - i * 3);
    await page.mouse.up();
  });
  console.log(`200 nodes, panning: ${pan.frames} frames, worst ${pan.worst.toFixed(1)} ms, p99 ${pan.p99.toFixed(1)} ms, long tasks ${pan.longTasks} (longest ${pan.longestTask.toFixed(0)} ms)`);
  const head = await page.locator('.react-flow__node .flow-node-head').nth(5).boundingBox();
  const drag = await frames(page, async () => {
    await page.mouse.move(head.x + 10, head.y + 5);
    await page.mouse.down();
    for (let i = 0; i < 60; ++i) await page.mouse.move(head.x + 10 + i * 4, head.y + 5 + i * 2);
    await page.mouse.up();
  });
  console.log(`200 nodes, dragging a node: ${drag.frames} frames, worst ${drag.worst.toFixed(1)} ms, p99 ${drag.p99.toFixed(1)} ms, long tasks ${drag.longTasks} (longest ${drag.longestTask.toFixed(0)} ms)`);

  await page.goto(`${base}/frontend/#/workflows/${rows.id}`);
  await page.locator('.react-flow__node').nth(1).locator('.flow-node-head').click();
  const t0 = Date.now();
  await page.locator('.side-panel').getByRole('button', { name: 'Results' }).click();
  await page.locator('.dt-row').first().waitFor({ timeout: 60_000 });
  console.log(`200,000-row data set: fetched and shown in ${Date.now() - t0} ms`);
  const body = await page.locator('.dt-body').boundingBox();
  await page.mouse.move(body.x + 100, body.y + 50);
  const scroll = await frames(page, async () => {
    for (let i = 0; i < 120; ++i) await page.mouse.wheel(0, 2000);
    await page.locator('.dt-body').evaluate((e) => { e.scrollTop = e.scrollHeight; });
    await page.waitForTimeout(200);
  });
  const last = await page.locator('.dt-row').last().getAttribute('aria-rowindex');
  console.log(`200,000 rows, scrolling to row ${last}: ${scroll.frames} frames, worst ${scroll.worst.toFixed(1)} ms, p99 ${scroll.p99.toFixed(1)} ms, long tasks ${scroll.longTasks} (longest ${scroll.longestTask.toFixed(0)} ms)`);

  // From the click (or the keystroke) to the frame that shows the new rows.
  const until = async (action, done) => {
    const task = await frames(page, async () => {
      await page.evaluate(() => { window.__t0 = performance.now(); });
      await action();
      await page.waitForFunction(done);
    });
    return { ms: await page.evaluate(() => performance.now() - window.__t0), task };
  };
  const c1 = page.locator('[role=columnheader]', { hasText: 'c1' });
  const sorted = await until(() => c1.getByRole('button').click(),
    () => document.querySelector('[role=columnheader][aria-sort=ascending]') !== null);
  console.log(`200,000 rows, sorting by a column: ${sorted.ms.toFixed(0)} ms to the sorted rows (longest task ${sorted.task.longestTask.toFixed(0)} ms)`);
  const filtered = await until(() => page.getByLabel('x1 from').fill('0'),
    () => /^\d+ of 200000 designs/.test(document.querySelector('.dt-count')?.textContent ?? ''));
  console.log(`200,000 rows, filtering a range (sorted): ${filtered.ms.toFixed(0)} ms to the filtered rows (longest task ${filtered.task.longestTask.toFixed(0)} ms)`);
} finally {
  await browser.close();
  for (const w of [small, big, rows]) await call('DELETE', `/workflows/${w.id}`).catch(() => {});
}
