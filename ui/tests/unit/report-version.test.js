import { expect, test } from 'vitest';
import { buildReportText } from '../../src/lib/support/report.js';
import { launcherVersion } from '../../src/lib/version.js';

// The core refuses a report whose launcherVersion is not its own, so a report must carry the version the whole
// build has: the project version of the top-level CMakeLists.txt, which version.test.js holds launcherVersion to.
test('a report carries the project version of the build', () => {
  expect(launcherVersion).toBeDefined();
  expect(JSON.parse(buildReportText({ code: 'ZEL-STATE-001' })).launcherVersion).toBe(launcherVersion);
});
