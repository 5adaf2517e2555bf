// @vitest-environment node
import { readFileSync, readdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { expect, test } from 'vitest';
import { launcherVersion } from '../../src/lib/version.js';

// The tests run from the interface's folder, one below the repository's.
const repository = (path) => resolve(process.cwd(), '..', path);
const read = (path) => readFileSync(repository(path), 'utf8');

test('the interface carries the project version of the build', () => {
  expect(launcherVersion).toMatch(/^\d+\.\d+\.\d+$/);
  const project = /^project\(\s*\S+\s+VERSION\s+(\S+?)[\s)]/m.exec(read('CMakeLists.txt'));
  expect(project?.[1]).toBe(launcherVersion);
});

test('no other copy of the version can disagree', () => {
  const pkg = JSON.parse(read('ui/package.json'));
  const lock = JSON.parse(read('ui/package-lock.json'));
  for (const copy of [pkg.version, lock.version, lock.packages[''].version]) {
    if (copy !== undefined) expect(copy).toBe(launcherVersion);
  }
  // The core's constant is generated from the same project line.
  for (const name of readdirSync(repository('src/os'))) {
    for (const match of read(`src/os/${name}`).matchAll(/kLauncherVersion\s*=\s*"([^"]*)"/g)) {
      expect([launcherVersion, '@PROJECT_VERSION@']).toContain(match[1]);
    }
  }
});
