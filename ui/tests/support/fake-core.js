// A scriptable stand-in for the native core behind the window shell's bridge, for tests in jsdom.
//
// It installs `window.webkit.messageHandlers.zel` and speaks the same wire as the shell: JSON text in, a JSON
// text envelope out, pushes through `window.__zelDeliver`. Its commands and their argument keys are the
// dispatcher's own table (tests/contract/commands.json, which the core's tests hold to that table), and it
// answers each with a record of the core's own shape until a test sets another. Every call is recorded; a call
// with unknown or wrongly named arguments is refused the way the dispatcher refuses it, with a bare text, so a
// store that sends the wrong arguments fails its test instead of passing by luck.

import contract from '../../../tests/contract/commands.json';
import samples from '../../../tests/contract/records.json';

const CHANNEL_PREFIX = '__CHANNEL__:';
export const PRODUCT_KEY = 'corvane-overlay';

// The records it answers with are samples of what the core writes (tests/contract/records.json).
const sample = (kind, test = () => true) => samples[kind].find(test);

export const DEFAULT_SNAPSHOT = Object.freeze(sample('lifecycleSnapshot'));
const CATALOG_READY = sample('catalogResult');
const IDLE_DETAIL = sample('managedProduct').detail;

const REQUEST_ID = '0190f0a8-1c2d-7e3f-8a4b-5c6d7e8f9a0b';
const TICKET_ID = '6f1c2e3d-4b5a-4c6d-9e7f-8a9b0c1d2e3f';

const ok = (value) => ({ value });
const fail = (error) => ({ error });

/** What each command answers until a test says otherwise: one entry for every command of the core's table. */
export const FAKE_ANSWERS = {
  launcher_initialize: () => ok({ status: 'signedOut' }),
  launcher_login: () => ok({ status: 'ready' }),
  launcher_logout: () => ok({ status: 'signedOut' }),
  catalog_initialize: () => ok(structuredClone(CATALOG_READY)),
  // Without a file dialog to answer, the install stays as it was, as the core answers without a window.
  catalog_select_install: () => ok(structuredClone(CATALOG_READY)),
  launcher_window_minimize: () => ok(null),
  launcher_window_close: () => ok(null),
  launcher_window_start_dragging: () => ok(null),
  // The launcher's window has a fixed size.
  launcher_window_toggle_maximize: () => fail(null),
  launcher_window_close_action: () => ok(sample('windowCloseAction')),
  lifecycle_subscribe: (core, args) => core.subscribe(args.onStatus),
  lifecycle_stop_overlay: (core) => ok(core.snapshot),
  lifecycle_set_autostart: (core) => ok(core.snapshot),
  lifecycle_launch_overlay: () => fail(null),
  lifecycle_get_dota_autostart: () => ok(false),
  lifecycle_set_dota_autostart: (_core, args) => ok(args.enabled),
  managed_product_read: (core) => ok({ productKey: PRODUCT_KEY, detail: structuredClone(IDLE_DETAIL), runtime: core.snapshot }),
  managed_product_cancel: () => fail('unavailable'),
  managed_product_resume: () => fail('unavailable'),
  managed_product_folder: () => ok({ folder: '/home/user/.local/share/gg.corvane.launcher/updates/corvane-overlay' }),
  updater_check: () => ok(null),
  updater_status: () => ok(structuredClone(sample('updateStatus', (status) => status.status === 'current'))),
  updater_defer: () => fail('unavailable'),
  updater_confirm: () => fail('unavailable'),
  product_library_read: () => ok(structuredClone(sample('productLibrary'))),
  product_recovery: () => fail('unavailable'),
  launcher_open_link: () => ok(null),
  launcher_update_status: () => ok(structuredClone(sample('launcherUpdate'))),
  launcher_update_action: () => fail(null),
  launcher_account_workspace: () => fail({ code: 'unavailable' }),
  launcher_prepare_support_report: () => ok({ requestId: REQUEST_ID }),
  launcher_prepare_manual_support_report: () => ok({ report: '{}', requestId: REQUEST_ID }),
  launcher_send_support_report: () => ok({ ticketId: TICKET_ID }),
  launcher_cancel_support_report: () => ok(null),
};

/** The core's commands with their argument keys. */
export const CORE_COMMANDS = new Map(contract.commands.map(({ name, args }) => [name, args]));
// Arguments that name a status channel, which the core opens before the command runs.
const CHANNEL_ARGS = { lifecycle_subscribe: ['onStatus'] };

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
    if (!CORE_COMMANDS.has(cmd)) return fail(`Command ${cmd} not found`);
    if (!sameKeys(args, CORE_COMMANDS.get(cmd))) return fail(`invalid args for command ${cmd}`);
    for (const key of CHANNEL_ARGS[cmd] ?? []) {
      if (channelIdOf(args[key]) === null) return fail(`invalid args \`${key}\` for command ${cmd}: not a channel`);
    }
    const answer = scripted.get(cmd) ?? FAKE_ANSWERS[cmd];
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
