import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { CommandChannel, invokeCommand } from '../../src/lib/bridge/commands.js';
import { installFakeCore } from '../support/fake-core.js';

let core;

beforeEach(() => {
  core = installFakeCore(window);
});

afterEach(() => {
  core.uninstall();
});

const channelId = (channel) => Number(String(channel).slice('__CHANNEL__:'.length));
const message = (index, value) => ({ index, message: value });
const end = (index) => ({ index, end: true });

describe('CommandChannel delivery', () => {
  // Each step: the record the shell delivers, what the handler has received so far, whether the callback is
  // still registered afterwards.
  test.each([
    {
      name: 'in order',
      steps: [
        [message(0, 'a'), ['a'], true],
        [message(1, 'b'), ['a', 'b'], true],
        [message(2, 'c'), ['a', 'b', 'c'], true],
      ],
    },
    {
      name: '1, 2, 0 reach the handler as 0, 1, 2, all once 0 arrives',
      steps: [
        [message(1, 'b'), [], true],
        [message(2, 'c'), [], true],
        [message(0, 'a'), ['a', 'b', 'c'], true],
      ],
    },
    {
      name: 'nothing passes a gap',
      steps: [
        [message(0, 'a'), ['a'], true],
        [message(2, 'c'), ['a'], true],
        [message(3, 'd'), ['a'], true],
        [message(1, 'b'), ['a', 'b', 'c', 'd'], true],
      ],
    },
    {
      name: 'a later message under a waiting index replaces it',
      steps: [
        [message(1, 'old'), [], true],
        [message(1, 'new'), [], true],
        [message(0, 'a'), ['a', 'new'], true],
      ],
    },
    {
      name: 'an end marker ahead of message 2 keeps the callback until 2 is handed over',
      steps: [
        [message(0, 'a'), ['a'], true],
        [message(1, 'b'), ['a', 'b'], true],
        [end(3), ['a', 'b'], true],
        [message(2, 'c'), ['a', 'b', 'c'], false],
      ],
    },
    {
      name: 'an end marker that arrives first waits for every message before it',
      steps: [
        [end(2), [], true],
        [message(1, 'b'), [], true],
        [message(0, 'a'), ['a', 'b'], false],
      ],
    },
    { name: 'an end marker with index 0 removes the callback at once', steps: [[end(0), [], false]] },
    {
      name: 'an index already handed over is not handed over again',
      steps: [
        [message(0, 'a'), ['a'], true],
        [message(0, 'again'), ['a'], true],
        [message(1, 'b'), ['a', 'b'], true],
      ],
    },
  ])('$name', ({ steps }) => {
    const received = [];
    const channel = new CommandChannel((value) => received.push(value));
    const id = channelId(channel);
    for (const [record, handed, registered] of steps) {
      core.deliver(id, record);
      expect(received).toEqual(handed);
      // A delivery to a removed callback finds nobody: the shell learns that from the answer.
      expect(core.deliver(id, { index: 1000, message: 'probe' })).toBe(registered);
    }
  });

  test('the handler is called with the channel as receiver and can be replaced through onmessage', () => {
    const channel = new CommandChannel();
    const seen = [];
    channel.onmessage = function handler(value) {
      seen.push([this, value]);
    };
    core.deliver(channelId(channel), message(0, { revision: 1 }));
    expect(seen).toEqual([[channel, { revision: 1 }]]);
  });

  test('a handler that throws is reported and the channel keeps handing over every message once, in order', () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const received = [];
    const channel = new CommandChannel((value) => {
      received.push(value);
      if (value === 'a' || value === 'c') throw new Error(`broke on ${value}`);
    });
    const id = channelId(channel);
    core.deliver(id, message(1, 'b'));
    core.deliver(id, message(2, 'c'));
    core.deliver(id, end(4));
    expect(core.deliver(id, message(0, 'a'))).toBe(true);
    expect(received).toEqual(['a', 'b', 'c']);
    core.deliver(id, message(3, 'd'));
    expect(received).toEqual(['a', 'b', 'c', 'd']);
    expect(errors.mock.calls.map(([, error]) => error.message)).toEqual(['broke on a', 'broke on c']);
    // Every message before the end marker was handed over, so the callback is gone.
    expect(core.deliver(id, message(5, 'late'))).toBe(false);
    errors.mockRestore();
  });

  test('delivery records without a usable index are dropped', () => {
    const received = [];
    const channel = new CommandChannel((value) => received.push(value));
    for (const record of [{ message: 'x' }, { index: -1, message: 'x' }, { index: 0.5, message: 'x' }, { index: '0', message: 'x' }]) {
      core.deliver(channelId(channel), record);
    }
    expect(window.__zelDeliver(channelId(channel), 'not json')).toBe(false);
    expect(received).toEqual([]);
  });

  test('without the shell bridge a channel cannot be made', () => {
    core.uninstall();
    expect(() => new CommandChannel(() => {})).toThrow();
  });

  test('a channel travels as "__CHANNEL__:" and its id, and the core pushes through it', async () => {
    const received = [];
    const channel = new CommandChannel((value) => received.push(value));
    await expect(invokeCommand('lifecycle_subscribe', { onStatus: channel })).resolves.toBeNull();
    const [{ args }] = core.callsOf('lifecycle_subscribe');
    expect(args.onStatus).toMatch(/^__CHANNEL__:[0-9]+$/);
    expect(args.onStatus).toBe(JSON.parse(JSON.stringify(channel)));
    expect(received).toEqual([core.snapshot]);

    core.setSnapshot({ ...core.snapshot, revision: 1, dotaStatus: 'running' });
    expect(received.map((record) => record.revision)).toEqual([0, 1]);

    channel.cleanupCallback();
    core.setSnapshot({ ...core.snapshot, revision: 2 });
    expect(core.subscriberIds).toEqual([]);
  });
});

describe('invokeCommand', () => {
  test('sends the name and arguments as JSON text and resolves with the result', async () => {
    core.answer('launcher_initialize', { status: 'ready' });
    await expect(invokeCommand('launcher_initialize')).resolves.toEqual({ status: 'ready' });
    await expect(invokeCommand('launcher_open_link', { target: 'help' })).resolves.toBeNull();
    expect(core.calls).toEqual([
      { cmd: 'launcher_initialize', args: {} },
      { cmd: 'launcher_open_link', args: { target: 'help' } },
    ]);
  });

  test.each([
    ['an object code', 'launcher_send_support_report', { code: 'dailyLimit', retryAfterSeconds: 60 }],
    ['a bare string', 'product_recovery', 'busy'],
    ['null', 'launcher_update_action', null],
  ])('rejects with the bare error value: %s', async (_name, cmd, error) => {
    core.fail(cmd, error);
    const args = cmd === 'launcher_update_action' ? { action: 'check' } : cmd === 'product_recovery' ? { request: {} } : { requestId: 'x' };
    await expect(invokeCommand(cmd, args)).rejects.toEqual(error);
    expect(core.callsOf(cmd)).toHaveLength(1);
  });

  test('a refused call is not retried, and a slow one is waited for', async () => {
    let release;
    core.handle('updater_check', () => new Promise((resolve) => (release = resolve)));
    let settled = false;
    const call = invokeCommand('updater_check').then(() => (settled = true));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(settled).toBe(false);
    release({ value: null });
    await call;
    expect(core.callsOf('updater_check')).toHaveLength(1);

    core.fail('updater_check', 'unavailable');
    await expect(invokeCommand('updater_check')).rejects.toBe('unavailable');
    expect(core.callsOf('updater_check')).toHaveLength(2);
  });

  test('fails without the shell bridge, and on a reply it cannot read', async () => {
    core.uninstall();
    await expect(invokeCommand('launcher_initialize')).rejects.toBeInstanceOf(Error);
    for (const reply of ['not json', '{"ok":true}', '{"ok":"yes","value":1}', '{"ok":true,"value":1,"error":2}', 42]) {
      window.webkit = { messageHandlers: { zel: { postMessage: async () => reply } } };
      await expect(invokeCommand('launcher_initialize')).rejects.toBeInstanceOf(Error);
    }
  });

  test('the fake core refuses unknown commands and wrong argument names with a bare text', async () => {
    await expect(invokeCommand('launcher_window_maximise')).rejects.toMatch(/not found/);
    // A command the core serves: the launcher's window has a fixed size, so it is refused with null.
    await expect(invokeCommand('launcher_window_toggle_maximize')).rejects.toBeNull();
    await expect(invokeCommand('launcher_login', { email: 'a@b.c', password: 'p' })).rejects.toMatch(/invalid args/);
    await expect(invokeCommand('lifecycle_subscribe', { onStatus: 'channel' })).rejects.toMatch(/not a channel/);
  });
});
