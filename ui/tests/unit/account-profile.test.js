import { get, writable } from 'svelte/store';
import { beforeEach, describe, expect, test } from 'vitest';
import { createProfileStore, profileEmailOf } from '../../src/lib/account/profile-store.js';
import { until, useFakeCore } from '../support/unit-core.js';

const fake = useFakeCore();
let core;

beforeEach(() => {
  core = fake.current();
});


describe('profile record', () => {
  test.each([
    ['a plain address', { schemaVersion: 1, email: 'p@example.com' }, 'p@example.com'],
    ['254 code points', { schemaVersion: 1, email: `${'я'.repeat(243)}@example.ru` }, `${'я'.repeat(243)}@example.ru`],
    ['255 code points', { schemaVersion: 1, email: `${'я'.repeat(244)}@example.ru` }, null],
    ['a space inside', { schemaVersion: 1, email: 'p q@example.com' }, null],
    ['no at sign', { schemaVersion: 1, email: 'example.com' }, null],
    ['a control character', { schemaVersion: 1, email: 'p@exa\u0007mple.com' }, null],
    ['schema version 2', { schemaVersion: 2, email: 'p@example.com' }, null],
    ['an extra key', { schemaVersion: 1, email: 'p@example.com', name: 'P' }, null],
  ])('%s', (_name, value, email) => {
    expect(profileEmailOf(value)).toBe(email);
  });
});

describe('profile store', () => {
  const profile = (email) => ({ value: { schemaVersion: 1, email } });

  test('reads once per signed-in epoch, with exactly the profile request, and goes idle when signed out', async () => {
    core.handle('launcher_account_workspace', () => profile('p@example.com'));
    const context = writable({ epoch: 0, available: false });
    const store = createProfileStore(context);
    expect(get(store)).toEqual({ status: 'idle' });
    await store.refresh();
    expect(core.callsOf('launcher_account_workspace')).toHaveLength(0);

    context.set({ epoch: 1, available: true });
    expect(get(store)).toEqual({ status: 'loading' });
    await until(() => get(store).status === 'ready');
    expect(get(store)).toEqual({ status: 'ready', email: 'p@example.com' });
    expect(core.callsOf('launcher_account_workspace').map((call) => call.args)).toEqual([{ request: { operation: 'profile' } }]);

    context.set({ epoch: 1, available: true });
    expect(core.callsOf('launcher_account_workspace')).toHaveLength(1);
    context.set({ epoch: 2, available: false });
    expect(get(store)).toEqual({ status: 'idle' });
    store.destroy();
  });

  test('a failure gives "failed"; a refresh reads again', async () => {
    core.fail('launcher_account_workspace', { code: 'unavailable' });
    const store = createProfileStore(writable({ epoch: 1, available: true }));
    await until(() => get(store).status === 'failed');
    core.handle('launcher_account_workspace', () => profile('p@example.com'));
    await store.refresh();
    expect(get(store)).toEqual({ status: 'ready', email: 'p@example.com' });
    store.destroy();
  });

  test('an answer of an earlier epoch or an overtaken refresh is dropped', async () => {
    const answers = [];
    core.handle('launcher_account_workspace', () => new Promise((resolve) => answers.push(resolve)));
    const context = writable({ epoch: 1, available: true });
    const store = createProfileStore(context);
    await until(() => answers.length === 1);
    context.set({ epoch: 2, available: true });
    await until(() => answers.length === 2);
    answers[0](profile('old@example.com'));
    await until(() => core.calls.length === 2);
    const second = store.refresh();
    await until(() => answers.length === 3);
    answers[2](profile('new@example.com'));
    await second;
    answers[1](profile('middle@example.com'));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(get(store)).toEqual({ status: 'ready', email: 'new@example.com' });
    store.destroy();
    expect(get(store)).toEqual({ status: 'idle' });
  });
});
