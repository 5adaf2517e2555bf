// The fake core for a jsdom test file: a fresh one for every test, removed after it.
import { afterEach, beforeEach, expect } from 'vitest';
import { installFakeCore } from './fake-core.js';

/** Installs the fake core around every test of the file; `current()` is the one of the running test. */
export function useFakeCore() {
  let core;
  beforeEach(() => {
    core = installFakeCore(window);
  });
  afterEach(() => {
    core.uninstall();
  });
  return { current: () => core };
}

/** Waits until `condition()` holds (polled, with vitest's deadline). */
export async function until(condition) {
  await expect.poll(condition).toBe(true);
}
