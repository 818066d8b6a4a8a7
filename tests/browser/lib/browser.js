// Launching Debian's chromium through playwright-core (never a downloaded
// browser) and small helpers shared by the browser tests.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const OUT_DIR = path.resolve(process.env.CP_BROWSER_OUT || path.join(here, '..', 'output'));

// The chromium on PATH (or CHROMIUM=/path), or null when there is none.
export function findChromium() {
  if (process.env.CHROMIUM) return fs.existsSync(process.env.CHROMIUM) ? process.env.CHROMIUM : null;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      const found = execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
      if (found) return found;
    } catch {
      // not this one
    }
  }
  return null;
}

export async function launch() {
  const executablePath = findChromium();
  if (!executablePath) return { skip: 'chromium is not installed (apt-get install -y chromium)' };
  const { chromium } = await import('playwright-core');
  const browser = await chromium.launch({ executablePath, headless: true });
  return { browser };
}

// The browser for test `t`, or null after skipping `t` with what is
// missing: the entries of `need`, or chromium itself.
export async function launchOrSkip(t, need = []) {
  if (need.length) {
    t.skip(`not available: ${need.join(', ')}`);
    return null;
  }
  const launched = await launch();
  if (launched.skip) {
    t.skip(launched.skip);
    return null;
  }
  return launched.browser;
}

export function outPath(name) {
  fs.mkdirSync(OUT_DIR, { recursive: true });
  return path.join(OUT_DIR, name);
}

// Waits until fn() returns a truthy value; fails with `what` after `ms`.
export async function until(what, fn, ms = 10000, stepMs = 50) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, stepMs));
  }
}
