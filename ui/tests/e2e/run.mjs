// Runs the end-to-end tests (`npm run test:e2e [vitest arguments]`) with a process list of their own: the PID
// namespace runner that the C++ tests use starts vitest, and with it the demo platform, its fake game and the core
// host, in a namespace whose /proc shows only them. The core host then sees only the test's own game, never the
// player's or the demo's that runs on the same machine.

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { BUILD_DIR } from './core-host.js';

const runner = join(BUILD_DIR, 'tests', 'support', 'private_pids');
if (!existsSync(runner)) {
  console.error(`${runner} is missing: build the project first (./dev.sh build)`);
  process.exit(2);
}
const vitest = fileURLToPath(new URL('../../node_modules/vitest/vitest.mjs', import.meta.url));
const child = spawn(runner, [process.execPath, vitest, 'run', '--project', 'e2e', ...process.argv.slice(2)], {
  stdio: 'inherit',
});
// A stop asked of this run goes to the runner, which passes it on to vitest.
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, () => child.kill(signal));
child.on('exit', (code, signal) => process.exit(code ?? 128 + ({ SIGINT: 2, SIGTERM: 15, SIGHUP: 1 }[signal] ?? 9)));
