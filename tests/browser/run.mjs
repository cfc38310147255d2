// CTest entry for the page tests: skips (exit 77) when there is no browser to drive,
// otherwise runs them with node's test runner and passes its status on.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';

if (!fs.existsSync(chromium)) {
  console.log(`browser tests skipped: no Chromium at ${chromium} (scripts/install-deps.sh installs it)`);
  process.exit(77);
}
if (!fs.existsSync(path.join(here, 'node_modules', 'playwright-core'))) {
  console.error('playwright-core is missing: run scripts/install-deps.sh (npm ci in tests/browser)');
  process.exit(1);
}

const run = spawnSync(process.execPath, ['--test', '--test-concurrency=1', '--test-timeout=120000', 'page.test.mjs'], {
  cwd: here,
  stdio: 'inherit',
  timeout: 15 * 60 * 1000,
});
process.exit(run.status ?? 1);
