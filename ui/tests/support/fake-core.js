// A scriptable stand-in for the native core behind the window shell's bridge, for tests in jsdom.
//
// It installs `window.webkit.messageHandlers.zel` and speaks the same wire as the shell: JSON text in, a JSON
// text envelope out, pushes through `window.__zelDeliver`. It knows every command the interface calls with its
// argument keys and answers each with a record of the core's own shape until a test sets another. Every call is
// recorded; a call with unknown or wrongly named arguments is refused the way the dispatcher refuses it, with a
// bare text, so a store that sends the wrong arguments fails its test instead of passing by luck.

const CHANNEL_PREFIX = '__CHANNEL__:';
export const PRODUCT_KEY = 'corvane-overlay';

export const DEFAULT_SNAPSHOT = Object.freeze({
  revision: 0,
  dotaStatus: 'notRunning',
  overlayStatus: 'stopped',
  autostartEnabled: false,
  autostartAvailable: true,
  canRequestLaunch: false,
});

const CATALOG_READY = {
  status: 'ready',
  products: [
    {
      productKey: PRODUCT_KEY,
      displayName: 'Corvane Overlay',
      availability: 'notDiscovered',
      buildVersion: null,
      canSelectInstall: true,
      canLaunch: false,
    },
  ],
};

const IDLE_DETAIL = {
  available: true,
  installedVersion: null,
  update: { status: 'current' },
  job: null,
  canPrepare: true,
  canCancel: false,
  canResume: false,
  cancelRequested: false,
  originalUnknown: false,
};

const REQUEST_ID = '0190f0a8-1c2d-7e3f-8a4b-5c6d7e8f9a0b';
const TICKET_ID = '6f1c2e3d-4b5a-4c6d-9e7f-8a9b0c1d2e3f';

const ok = (value) => ({ value });
const fail = (error) => ({ error });

/** Argument keys of each command, and what it answers until a test says otherwise. */
const COMMANDS = {
  launcher_initialize: { args: [], answer: () => ok({ status: 'signedOut' }) },
  launcher_login: { args: ['request'], answer: () => ok({ status: 'ready' }) },
  launcher_logout: { args: [], answer: () => ok({ status: 'signedOut' }) },
  catalog_initialize: { args: [], answer: () => ok(structuredClone(CATALOG_READY)) },
  launcher_window_minimize: { args: [], answer: () => ok(null) },
  launcher_window_close: { args: [], answer: () => ok(null) },
  launcher_window_start_dragging: { args: [], answer: () => ok(null) },
  lifecycle_subscribe: { args: ['onStatus'], channels: ['onStatus'], answer: (core, args) => core.subscribe(args.onStatus) },
  lifecycle_stop_overlay: { args: [], answer: (core) => ok(core.snapshot) },
  lifecycle_set_autostart: { args: ['enabled'], answer: (core) => ok(core.snapshot) },
  lifecycle_launch_overlay: { args: [], answer: () => fail(null) },
  lifecycle_get_dota_autostart: { args: [], answer: () => ok(false) },
  lifecycle_set_dota_autostart: { args: ['enabled'], answer: (_core, args) => ok(args.enabled) },
  managed_product_read: {
    args: ['request'],
    answer: (core) => ok({ productKey: PRODUCT_KEY, detail: structuredClone(IDLE_DETAIL), runtime: core.snapshot }),
  },
  managed_product_cancel: { args: ['request'], answer: () => fail('unavailable') },
  managed_product_resume: { args: ['request'], answer: () => fail('unavailable') },
  updater_check: { args: [], answer: () => ok(null) },
  updater_status: { args: [], answer: () => ok({ status: 'current' }) },
  updater_defer: { args: ['expectedReleaseSequence'], answer: () => fail('unavailable') },
  updater_confirm: { args: ['expectedReleaseSequence'], answer: () => fail('unavailable') },
  product_library_read: {
    args: [],
    answer: () => ok({ status: 'ready', library: { schemaVersion: 1, products: [{ productKey: PRODUCT_KEY, displayName: 'Corvane Overlay' }] } }),
  },
  product_recovery: { args: ['request'], answer: () => fail('unavailable') },
  launcher_open_link: { args: ['target'], answer: () => ok(null) },
  launcher_update_status: { args: [], answer: () => ok({ status: 'upToDate', required: false, automatic: false }) },
  launcher_update_action: { args: ['action'], answer: () => fail(null) },
  launcher_account_workspace: { args: ['request'], answer: () => fail({ code: 'unavailable' }) },
  launcher_prepare_support_report: { args: ['report'], answer: () => ok({ requestId: REQUEST_ID }) },
  launcher_prepare_manual_support_report: { args: ['description'], answer: () => ok({ report: '{}', requestId: REQUEST_ID }) },
  launcher_send_support_report: { args: ['requestId'], answer: () => ok({ ticketId: TICKET_ID }) },
  launcher_cancel_support_report: { args: ['requestId'], answer: () => ok(null) },
};

function sameKeys(value, keys) {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
  const own = Object.keys(value);
  return own.length === keys.length && keys.every((key) => Object.hasOwn(value, key));
}

function channelIdOf(text) {
  if (typeof text !== 'string' || !text.startsWith(CHANNEL_PREFIX)) return null;
  const digits = text.slice(CHANNEL_PREFIX.length);
  return /^[0-9]{1,10}$/.test(digits) ? Number(digits) : null;
}

export function installFakeCore(win = globalThis.window) {
  const scripted = new Map();
  /** @type {Map<number, number>} next message index per open channel */
  const channels = new Map();
  const subscribers = [];
  const calls = [];

  const core = {
    /** Every call in arrival order: {cmd, args} with the arguments as the core read them. */
    calls,
    snapshot: { ...DEFAULT_SNAPSHOT },

    callsOf(cmd) {
      return calls.filter((call) => call.cmd === cmd);
    },

    /** Answer `cmd` with `value` from now on. */
    answer(cmd, value) {
      scripted.set(cmd, () => ok(structuredClone(value)));
    },

    /** Fail `cmd` with the error value `error` from now on. */
    fail(cmd, error) {
      scripted.set(cmd, () => fail(structuredClone(error)));
    },

    /** Run `handler(args, core)` for `cmd`; it returns (or resolves to) {value} or {error}. */
    handle(cmd, handler) {
      scripted.set(cmd, (_core, args) => handler(args, core));
    },

    /** Opens `channelText` as a status subscriber and sends it the current snapshot at once, as the core does. */
    subscribe(channelText) {
      const id = channelIdOf(channelText);
      if (!core.push(id, core.snapshot)) return fail('failed to send the first status record');
      subscribers.push(id);
      return ok(null);
    },

    /** Replaces the snapshot and pushes it to every status subscriber; one whose page side is gone is dropped. */
    setSnapshot(snapshot) {
      core.snapshot = structuredClone(snapshot);
      for (const id of [...subscribers]) {
        if (!core.push(id, core.snapshot)) subscribers.splice(subscribers.indexOf(id), 1);
      }
    },

    /** Sends the next message of channel `id`; answers whether the page took it. */
    push(id, message) {
      const index = channels.get(id) ?? 0;
      channels.set(id, index + 1);
      return core.deliver(id, { index, message });
    },

    /** Sends the end marker of channel `id` after the messages pushed so far. */
    end(id) {
      const index = channels.get(id) ?? 0;
      channels.delete(id);
      subscribers.splice(0, subscribers.length, ...subscribers.filter((other) => other !== id));
      return core.deliver(id, { index, end: true });
    },

    /** Hands one raw delivery record to the page, for tests that choose the order themselves. */
    deliver(id, record) {
      return win.__zelDeliver(id, JSON.stringify(record)) === true;
    },

    get subscriberIds() {
      return [...subscribers];
    },

    uninstall() {
      delete win.webkit;
    },
  };

  async function dispatch(text) {
    const request = JSON.parse(text);
    if (!sameKeys(request, ['v', 'cmd', 'args']) || request.v !== 1) return fail('malformed call');
    const { cmd, args } = request;
    calls.push({ cmd, args });
    const command = COMMANDS[cmd];
    if (!command) return fail(`command ${cmd} not found`);
    if (!sameKeys(args, command.args)) return fail(`invalid args for command ${cmd}`);
    for (const key of command.channels ?? []) {
      if (channelIdOf(args[key]) === null) return fail(`invalid args \`${key}\` for command ${cmd}: not a channel`);
    }
    const answer = scripted.get(cmd) ?? command.answer;
    return answer(core, args);
  }

  win.webkit = {
    messageHandlers: {
      zel: {
        async postMessage(text) {
          if (typeof text !== 'string') throw new TypeError('the bridge carries JSON text only');
          // A later task, as the shell answers: nothing settles in the caller's own turn.
          await new Promise((resolve) => setTimeout(resolve, 0));
          const outcome = await dispatch(text);
          return JSON.stringify(Object.hasOwn(outcome, 'error') ? { ok: false, error: outcome.error } : { ok: true, value: outcome.value ?? null });
        },
      },
    },
  };
  return core;
}
