// A save the database refuses shows in the editor until a later save stores
// the workflow again. Another process holds SQLite's write lock on the
// service's own database file while the user renames a node: the service's
// save waits out its busy timeout and fails for real. Screenshots go to
// TARNOVA_E2E_OUT.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { createWorkflow, withPage } from './browser.mjs';

const base = process.env.TARNOVA_BASE_URL;
const out = process.env.TARNOVA_E2E_OUT ?? '.';
const dataDir = process.env.TARNOVA_E2E_DATA_DIR;
const nodeNamed = (page, name) => page.locator(`.react-flow__node:has(.flow-node-name:text-is("${name}"))`);

// Takes the database's write lock (the file is in WAL mode: readers go on,
// every writer waits) and keeps it until told to let go.
const HOLD = `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute('BEGIN EXCLUSIVE')
print('locked', flush=True)
sys.stdin.readline()
db.execute('ROLLBACK')
`;

async function holdWriteLock(file) {
  const holder = spawn('python3', ['-c', HOLD, file], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: holder.stdout });
  const ended = once(holder, 'exit').then(([code]) => { throw new Error(`the lock holder ended early (${code})`); });
  const [line] = await Promise.race([once(lines, 'line'), ended]);
  ended.catch(() => {}); // ends later on purpose, when released
  assert.equal(line, 'locked');
  return async () => {
    assert.equal(holder.exitCode, null, 'the lock holder ended before it was released');
    holder.stdin.end('release\n');
    const [code] = await once(holder, 'exit');
    assert.equal(code, 0, 'the lock holder failed');
  };
}

// The node names as the database holds them, read beside the service.
const storedNames = (file, workflowId) => JSON.parse(execFileSync('python3', ['-c', `
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
rows = db.execute("SELECT json_extract(node_config, '$.name') FROM workflow_nodes WHERE workflow_id = ?", (sys.argv[2],))
print(json.dumps(sorted(r[0] for r in rows)))
`, file, workflowId], { encoding: 'utf8' }));

async function rename(page, from, to) {
  await nodeNamed(page, from).locator('.flow-node-head').click();
  const panel = page.locator('.side-panel');
  await panel.locator('h2', { hasText: from }).waitFor();
  await panel.locator('[data-field="name"] input').fill(to);
  await panel.getByRole('button', { name: 'Apply' }).click();
}

test('a failed save stays on screen until a save succeeds', { timeout: 240_000 }, () => withPage(out, 'save-failure-failure.png', async (page, pageErrors) => {
  assert.ok(dataDir, 'TARNOVA_E2E_DATA_DIR names the service\'s data directory (service.sh sets it)');
  const file = join(dataDir, 'tarnova.db');
  const workflowId = await createWorkflow(page, base, 'Save failure');
  // The new node's place goes to the same database: stored before the lock, it does not queue behind it.
  const layoutStored = page.waitForResponse((r) => r.url().endsWith(`/ui-store/layout.${workflowId}`) && r.request().method() !== 'GET');
  await page.locator('[data-node-type="calculator"]').dragTo(page.locator('.canvas'), { targetPosition: { x: 300, y: 200 } });
  await nodeNamed(page, 'Calculator').waitFor();
  assert.ok((await layoutStored).ok());
  assert.deepEqual(storedNames(file, workflowId), ['Calculator']);
  const banner = page.locator('.save-banner[role="alert"]');
  assert.equal(await banner.count(), 0);

  const release = await holdWriteLock(file);
  try {
    await rename(page, 'Calculator', 'Renamed while locked');
    // The save gives up when the service's busy timeout runs out.
    await banner.waitFor({ timeout: 120_000 });
    const text = await banner.innerText();
    // The reason as the database gave it, without the statement or the driver's function name.
    assert.match(text, /Changes to this workflow could not be saved: database is locked\n/);
    assert.deepEqual(storedNames(file, workflowId), ['Calculator']);
    // The change was refused, not kept: the canvas shows the stored name and the form says why.
    await page.locator('.side-panel .error-box', { hasText: `Could not save workflow '${workflowId}': database is locked` }).waitFor();
    await nodeNamed(page, 'Calculator').waitFor();
    // Above the canvas, not over it.
    const [b, c] = [await banner.boundingBox(), await page.locator('.canvas').boundingBox()];
    assert.ok(b.height > 0 && b.y + b.height <= c.y + 1, `banner ${JSON.stringify(b)} canvas ${JSON.stringify(c)}`);
    await page.screenshot({ path: join(out, 'save-failed.png') });
  } finally {
    await release();
  }

  // Letting go of the lock clears nothing: a save that succeeds does.
  assert.equal(await banner.count(), 1);
  await rename(page, 'Calculator', 'Renamed after unlock');
  await banner.waitFor({ state: 'detached', timeout: 60_000 });
  assert.deepEqual(storedNames(file, workflowId), ['Renamed after unlock']);
  await nodeNamed(page, 'Renamed after unlock').waitFor();
  await page.screenshot({ path: join(out, 'save-recovered.png') });
  assert.deepEqual(pageErrors, []);
}));
