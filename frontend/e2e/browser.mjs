// Debian's chromium driven by playwright-core: no browser is ever downloaded.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.TARNOVA_CHROMIUM ?? '/usr/bin/chromium';

export async function launch() {
  const profile = mkdtempSync(join(tmpdir(), 'tarnova-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1440, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Runs `body` with a fresh page; page errors are collected for it to check,
// and a failure leaves a screenshot named `failureShot` in `out`.
export async function withPage(out, failureShot, body) {
  const browser = await launch();
  const page = await browser.context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  try {
    await body(page, pageErrors);
  } catch (e) {
    await page.screenshot({ path: join(out, failureShot) }).catch(() => {});
    throw e;
  } finally {
    await browser.close();
  }
}

// Creates a workflow from the front page the way a user does; answers its id.
export async function createWorkflow(page, base, name) {
  await page.goto(`${base}/frontend/`);
  await page.getByLabel('New workflow name').fill(name);
  await page.getByRole('button', { name: 'Create' }).click();
  await page.locator('.palette-item').first().waitFor();
  return decodeURIComponent(new URL(page.url()).hash.split('/').pop());
}
