import { get } from 'svelte/store';
import { beforeEach, describe, expect, test } from 'vitest';
import { invokeCommand } from '../../src/lib/bridge/commands.js';
import { createCatalogStore, readCatalogView } from '../../src/lib/session/catalog-store.js';
import { createSessionStore, readSignInStatus } from '../../src/lib/session/session-store.js';
import { until, useFakeCore } from '../support/unit-core.js';

const fake = useFakeCore();
let core;

beforeEach(() => {
  core = fake.current();
});

/** A command answer the test settles by hand: `hold(cmd)` returns {release(value), reject(error)}. */
function hold(cmd) {
  const held = {};
  core.handle(cmd, () => new Promise((resolve) => Object.assign(held, { release: (value) => resolve({ value }), reject: (error) => resolve({ error }) })));
  return held;
}


function watch(store) {
  const seen = [];
  const stop = store.subscribe((value) => seen.push(value));
  return { seen, stop };
}

describe('sign-in status record', () => {
  test.each([
    [{ status: 'ready' }, 'ready'],
    [{ status: 'denied' }, 'denied'],
    [{ status: 'ready', extra: 1 }, 'unavailable'],
    [{ status: 'Ready' }, 'unavailable'],
    [{}, 'unavailable'],
    [null, 'unavailable'],
    ['ready', 'unavailable'],
    [[{ status: 'ready' }], 'unavailable'],
  ])('%j reads as %s', (value, status) => {
    expect(readSignInStatus(value)).toEqual({ status });
  });

  // An unavailable session says why where the core knows: the folder of the saved sign-in refuses writes.
  const folder = '/home/u/.local/share/Corvane/Launcher/credentials';
  test.each([
    [{ status: 'unavailable', reason: 'readOnly', folder }, { status: 'unavailable', reason: 'readOnly', folder }],
    [{ status: 'unavailable', reason: 'noSpace', folder }, { status: 'unavailable', reason: 'noSpace', folder }],
    [{ status: 'ready', reason: 'readOnly', folder }, { status: 'unavailable' }],
    [{ status: 'unavailable', reason: 'later', folder }, { status: 'unavailable' }],
    [{ status: 'unavailable', reason: 'readOnly', folder: 'credentials' }, { status: 'unavailable' }],
    [{ status: 'unavailable', reason: 'readOnly' }, { status: 'unavailable' }],
  ])('%j reads as %j', (value, expected) => {
    expect(readSignInStatus(value)).toEqual(expected);
  });
});

describe('session store', () => {
  test('initialize moves the epoch and publishes "authenticating" before the answer', async () => {
    core.answer('launcher_initialize', { status: 'ready' });
    const store = createSessionStore();
    const statuses = watch(store);
    const contexts = watch(store.context);
    await store.initialize();
    expect(statuses.seen.map((s) => s.status)).toEqual(['signedOut', 'authenticating', 'ready']);
    expect(contexts.seen).toEqual([
      { epoch: 0, available: false },
      { epoch: 1, available: false },
      { epoch: 1, available: true },
    ]);
  });

  test('a login begun while initialize runs drops the older answer', async () => {
    const initialize = hold('launcher_initialize');
    const login = hold('launcher_login');
    const store = createSessionStore();
    const started = store.initialize();
    await until(() => core.callsOf('launcher_initialize').length === 1);
    const signingIn = store.login('p@example.com', () => 'pw');
    await until(() => core.callsOf('launcher_login').length === 1);
    login.release({ status: 'denied' });
    await signingIn;
    initialize.release({ status: 'ready' });
    await started;
    expect(get(store)).toEqual({ status: 'denied' });
    expect(get(store.context)).toEqual({ epoch: 2, available: false });
  });

  test('login takes the password once and sends exactly the request', async () => {
    const login = hold('launcher_login');
    const store = createSessionStore();
    let taken = 0;
    const signingIn = store.login('p@example.com', () => {
      taken += 1;
      return 'secret';
    });
    await until(() => core.callsOf('launcher_login').length === 1);
    expect(taken).toBe(1);
    expect(get(store)).toEqual({ status: 'authenticating' });
    expect(core.callsOf('launcher_login')[0].args).toEqual({ request: { email: 'p@example.com', password: 'secret' } });
    login.release({ status: 'ready' });
    await signingIn;
    expect(get(store)).toEqual({ status: 'ready' });
  });

  test('once the request is sent, the arguments the bridge keeps until the answer hold no password', async () => {
    // As the bridge does: the text is made when the call is made, the arguments stay with the call until it settles.
    const made = [];
    let answer;
    const store = createSessionStore((cmd, args) => {
      made.push({ text: JSON.stringify(args), args });
      return new Promise((resolve) => (answer = resolve));
    });
    const signingIn = store.login('p@example.com', () => 'secret');
    expect(JSON.parse(made[0].text)).toEqual({ request: { email: 'p@example.com', password: 'secret' } });
    expect(made[0].args).toEqual({ request: { email: 'p@example.com', password: '' } });
    answer({ status: 'denied' });
    await signingIn;
    expect(get(store)).toEqual({ status: 'denied' });
  });

  test('a call that throws at once has taken the password and settles "unavailable"', async () => {
    const store = createSessionStore(() => {
      throw new Error('no bridge');
    });
    let taken = false;
    await store.login('p@example.com', () => {
      taken = true;
      return 'pw';
    });
    expect(taken).toBe(true);
    expect(get(store)).toEqual({ status: 'unavailable' });
  });

  test('logout keeps "ready" until the answer, while the context turns unavailable at once', async () => {
    core.answer('launcher_initialize', { status: 'ready' });
    const store = createSessionStore();
    await store.initialize();
    const logout = hold('launcher_logout');
    const signingOut = store.logout();
    await until(() => core.callsOf('launcher_logout').length === 1);
    expect(get(store)).toEqual({ status: 'ready' });
    expect(get(store.context)).toEqual({ epoch: 2, available: false });
    logout.release({ status: 'signedOut' });
    await signingOut;
    expect(get(store)).toEqual({ status: 'signedOut' });
  });

  test.each([
    { name: 'same status changes nothing', before: 'ready', read: { status: 'ready' }, status: 'ready', context: { epoch: 1, available: true }, calls: 2 },
    { name: 'a changed status moves to the next epoch', before: 'ready', read: { status: 'unavailable' }, status: 'unavailable', context: { epoch: 2, available: false }, calls: 2 },
    { name: 'a failed read counts as "unavailable"', before: 'ready', read: null, status: 'unavailable', context: { epoch: 2, available: false }, calls: 2 },
    { name: 'nothing happens unless ready', before: 'denied', read: { status: 'ready' }, status: 'denied', context: { epoch: 1, available: false }, calls: 1 },
  ])('synchronize: $name', async ({ before, read, status, context, calls }) => {
    core.answer('launcher_initialize', { status: before });
    const store = createSessionStore();
    await store.initialize();
    if (read) core.answer('launcher_initialize', read);
    else core.fail('launcher_initialize', { code: 'unavailable' });
    await store.synchronize();
    expect(get(store)).toEqual({ status });
    expect(get(store.context)).toEqual(context);
    expect(core.callsOf('launcher_initialize')).toHaveLength(calls);
  });

  test('a synchronize overtaken by a logout is dropped', async () => {
    core.answer('launcher_initialize', { status: 'ready' });
    const store = createSessionStore();
    await store.initialize();
    const read = hold('launcher_initialize');
    const synchronizing = store.synchronize();
    await until(() => core.callsOf('launcher_initialize').length === 2);
    await store.logout();
    read.release({ status: 'unavailable' });
    await synchronizing;
    expect(get(store)).toEqual({ status: 'signedOut' });
    expect(get(store.context)).toEqual({ epoch: 2, available: false });
  });
});

describe('catalog view', () => {
  const product = (fields = {}) => ({
    productKey: 'corvane-overlay',
    displayName: 'Corvane Overlay',
    availability: 'installed',
    buildVersion: '1.4.2',
    canSelectInstall: true,
    canLaunch: true,
    ...fields,
  });

  test.each([
    ['installed product', 'ready', { status: 'ready', products: [product()] }],
    ['no product', 'ready', { status: 'ready', products: [] }],
    ['not discovered', 'ready', { status: 'ready', products: [product({ availability: 'notDiscovered', buildVersion: null, canLaunch: false })] }],
    ['denied alone', 'denied', { status: 'denied' }],
    ['two products', 'unavailable', { status: 'ready', products: [product(), product()] }],
    ['a build version with a space', 'unavailable', { status: 'ready', products: [product({ buildVersion: '1.4 beta' })] }],
    ['not discovered but launchable', 'unavailable', { status: 'ready', products: [product({ availability: 'notDiscovered', buildVersion: null })] }],
    ['another product', 'unavailable', { status: 'ready', products: [product({ productKey: 'other' })] }],
    ['denied with products', 'unavailable', { status: 'denied', products: [] }],
    ['an extra key on the product', 'unavailable', { status: 'ready', products: [{ ...product(), extra: 1 }] }],
  ])('%s reads as %s', (_name, status, value) => {
    expect(readCatalogView(value).status).toBe(status);
  });

  test('the store loads, keeps a copy of the product, and turns a failed read into "unavailable"', async () => {
    const store = createCatalogStore((name) => invokeCommand(name));
    const views = watch(store);
    await store.initialize();
    expect(views.seen.map((view) => view.status)).toEqual(['loading', 'loading', 'ready']);
    expect(get(store).products[0].availability).toBe('notDiscovered');
    core.fail('catalog_initialize', 'broken');
    await store.initialize();
    expect(get(store)).toEqual({ status: 'unavailable' });
  });

  test('choosing the installed program reads the view the core answers after its file dialog', async () => {
    const store = createCatalogStore((name) => invokeCommand(name));
    await store.initialize();
    core.answer('catalog_select_install', { status: 'ready', products: [product()] });
    const views = watch(store);
    await store.selectInstall();
    // Sent as the core's table says: no arguments.
    expect(core.callsOf('catalog_select_install')).toEqual([{ cmd: 'catalog_select_install', args: {} }]);
    expect(views.seen.map((view) => view.status).slice(-2)).toEqual(['loading', 'ready']);
    expect(get(store).products[0]).toEqual(product());
    core.answer('catalog_select_install', { status: 'denied' });
    await store.selectInstall();
    expect(get(store)).toEqual({ status: 'denied' });
    core.fail('catalog_select_install', null);
    await store.selectInstall();
    expect(get(store)).toEqual({ status: 'unavailable' });
  });
});
