import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { expect, test } from 'vitest';
import { buildReportText } from '../../src/lib/support/report.js';

// The core refuses a report whose launcherVersion is not its own, so a report must carry the version the whole
// build has: the project version of the top-level CMakeLists.txt.
test('a report carries the project version of the build', () => {
  const project = readFileSync(resolve(import.meta.dirname, '../../../CMakeLists.txt'), 'utf8');
  const version = /^project\(\s*\S+\s+VERSION\s+(\d+\.\d+\.\d+)[\s)]/m.exec(project)?.[1];
  expect(version).toBeDefined();
  expect(JSON.parse(buildReportText({ code: 'ZEL-STATE-001' })).launcherVersion).toBe(version);
});
