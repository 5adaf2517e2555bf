// The page's two ways into the core: a named command call, and a channel the core pushes messages through.
// Runs on the page's one thread; command results and channel deliveries arrive as separate tasks in any order.

import * as transport from './transport.js';

const CHANNEL_PREFIX = '__CHANNEL__:';

/**
 * Calls a core command. The promise is the bridge's own: no retry, no timeout, no reshaping of the result or the
 * error. Some commands legitimately take long (an update check waits up to 30 s), and a change sent twice could
 * be applied twice, so neither a timer nor a retry belongs here.
 */
export function invokeCommand(name, args = {}, options) {
  return transport.invoke(name, args, options);
}

function isDeliveryIndex(value) {
  return Number.isSafeInteger(value) && value >= 0;
}

/**
 * A channel argument. It travels as the text "__CHANNEL__:<callback id>" (its JSON form, which is what the
 * transport serialises), and hands each pushed message to its handler exactly once, in index order, however
 * the deliveries interleave. After the end marker and every message before it, it unregisters itself.
 */
export class CommandChannel {
  #handler = () => {};
  #id;
  #nextIndex = 0;
  /** @type {Map<number, unknown>} */
  #pending = new Map();
  #endIndex = null;

  constructor(handler) {
    if (typeof handler === 'function') this.#handler = handler;
    this.#id = transport.registerCallback((record) => this.#receive(record));
  }

  get onmessage() {
    return this.#handler;
  }

  set onmessage(handler) {
    this.#handler = handler;
  }

  cleanupCallback() {
    transport.unregisterCallback(this.#id);
  }

  toJSON() {
    return CHANNEL_PREFIX + this.#id;
  }

  toString() {
    return this.toJSON();
  }

  #receive(record) {
    const { index } = record;
    if (!isDeliveryIndex(index)) return;
    if (Object.hasOwn(record, 'end')) {
      if (index === this.#nextIndex) this.cleanupCallback();
      else this.#endIndex = index;
      return;
    }
    if (index !== this.#nextIndex) {
      // Messages already handed over are never handed over again.
      if (index > this.#nextIndex) this.#pending.set(index, record.message);
      return;
    }
    this.#hand(record.message);
    while (this.#pending.has(this.#nextIndex)) {
      const message = this.#pending.get(this.#nextIndex);
      this.#pending.delete(this.#nextIndex);
      this.#hand(message);
    }
    if (this.#nextIndex === this.#endIndex) this.cleanupCallback();
  }

  #hand(message) {
    this.#nextIndex += 1;
    // A handler that throws on one message must not stop the channel: the messages queued behind it
    // would wait for ever. The failure is reported and the next message goes on as usual.
    try {
      this.#handler.call(this, message);
    } catch (error) {
      console.error('A channel message handler failed:', error);
    }
  }
}
