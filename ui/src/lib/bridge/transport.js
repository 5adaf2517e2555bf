// The only module that knows how the window shell carries commands and pushes.
//
// Calls go out as JSON text through the shell's script-message handler "zel" and come back as a JSON text
// envelope, so the native side never touches live script objects and the page never hands it a value it cannot
// serialise. Pushes arrive through the page function `__zelDeliver(callbackId, jsonText)`, where the text is one
// delivery record: {"index": I, "message": M} for message I of that channel, or {"index": N, "end": true} once
// N messages were sent. `__zelDeliver` answers true when a registered callback took the record and false
// otherwise, so the shell can drop a subscriber whose page side is gone.
//
// Tests replace this module with `vi.mock`, or install a fake shell on `window` (tests/support/fake-core.js).

const HANDLER_NAME = 'zel';
const WIRE_VERSION = 1;

/** @type {Map<number, (record: object) => void>} */
const callbacks = new Map();

function messageHandler() {
  const handler = globalThis.window?.webkit?.messageHandlers?.[HANDLER_NAME];
  return typeof handler?.postMessage === 'function' ? handler : null;
}

function hasOnlyKeys(value, keys) {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
  const own = Reflect.ownKeys(value);
  return own.length === keys.length && keys.every((key) => Object.hasOwn(value, key));
}

function parseJson(text) {
  if (typeof text !== 'string') return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

/** Sends one command and settles with its result, or rejects with the command's error value as it came. */
export async function invoke(cmd, args, _options) {
  // The wire has no place for call options: nothing in the interface passes any.
  const handler = messageHandler();
  if (!handler) throw new Error('The command bridge is unavailable.');
  const reply = parseJson(await handler.postMessage(JSON.stringify({ v: WIRE_VERSION, cmd, args })));
  if (hasOnlyKeys(reply, ['ok', 'value']) && reply.ok === true) return reply.value;
  if (hasOnlyKeys(reply, ['ok', 'error']) && reply.ok === false) throw reply.error;
  throw new Error('The command bridge sent a reply it could not read.');
}

function freshCallbackId() {
  // Random rather than counted: a push still addressed to a channel of an earlier page load must not land in a
  // new channel that happens to get the same number. 32 bits stay exact on every hop of the native side.
  const word = new Uint32Array(1);
  do {
    globalThis.crypto.getRandomValues(word);
  } while (word[0] === 0 || callbacks.has(word[0]));
  return word[0];
}

/** Registers a callback for repeated deliveries; returns its id. Throws when the shell's bridge is missing. */
export function registerCallback(callback) {
  if (!messageHandler()) throw new Error('The command bridge is unavailable.');
  const id = freshCallbackId();
  callbacks.set(id, callback);
  return id;
}

export function unregisterCallback(id) {
  callbacks.delete(id);
}

/** The page function the shell calls for every push. */
export function deliver(id, text) {
  const callback = callbacks.get(id);
  if (!callback) return false;
  const record = parseJson(text);
  if (typeof record !== 'object' || record === null || Array.isArray(record)) return false;
  callback(record);
  return true;
}

if (typeof window !== 'undefined') {
  window.__zelDeliver = deliver;
}
