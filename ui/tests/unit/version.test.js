import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { expect, test } from 'vitest';
import { LAUNCHER_VERSION } from '../../src/lib/version.js';

// The core refuses a report whose launcherVersion is not its own: the two must never drift apart.
test('the interface reports the version the core holds', () => {
  const header = readFileSync(resolve(import.meta.dirname, '../../../src/os/platform.h'), 'utf8');
  const core = header.match(/kLauncherVersion\s*=\s*"([^"]+)"/)?.[1];
  expect(core).toBeDefined();
  expect(LAUNCHER_VERSION).toBe(core);
});
