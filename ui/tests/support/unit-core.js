// The fake core for a jsdom test file: a fresh one for every test, removed after it.
import { afterEach, beforeEach, expect, vi } from 'vitest';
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

// The fake core answers in a later task, which the fake clock runs one millisecond later; a few such steps let
// every answer due arrive while moving the clock far less than any interval under test.
export async function settle() {
  for (let round = 0; round < 20; round += 1) await vi.advanceTimersByTimeAsync(1);
}

/** Waits for `promise`, letting answers arrive; fails when it needs the clock moved further than a few steps. */
export async function finish(promise) {
  let settled = false;
  promise.then(
    () => (settled = true),
    () => (settled = true),
  );
  for (let round = 0; round < 200 && !settled; round += 1) await vi.advanceTimersByTimeAsync(1);
  if (!settled) throw new Error('the operation waits for the clock');
  return promise;
}

/** A core answer held back until the test calls `release(value)`. */
export function held() {
  let release;
  const answer = new Promise((resolve) => {
    release = resolve;
  });
  return { answer, release };
}
