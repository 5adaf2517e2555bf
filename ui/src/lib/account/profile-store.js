// The signed-in account's e-mail address, read through the account workspace once per session epoch and again
// on request. An answer that arrives after the session or a newer read moved on is dropped.

import { writable } from 'svelte/store';
import { invokeCommand } from '../bridge/commands.js';
import { isBoundedText, isExactRecord } from '../bridge/records.js';

const EMAIL_MAX = 254;

/** The e-mail of a profile result, or null when the result fails its check. */
export function profileEmailOf(value) {
  if (!isExactRecord(value, ['schemaVersion', 'email']) || value.schemaVersion !== 1) return null;
  const { email } = value;
  if (!isBoundedText(email, { max: EMAIL_MAX, unit: 'codePoints', nonBlank: true, noControl: true })) return null;
  if (!email.includes('@') || /\s/.test(email)) return null;
  return email;
}

export function createProfileStore(sessionContext, call = invokeCommand) {
  const state = writable({ status: 'idle' });
  let generation = 0;
  let available = false;
  let destroyed = false;
  let last = null;

  async function refresh() {
    if (!available || destroyed) return;
    const mine = (generation += 1);
    state.set({ status: 'loading' });
    let email = null;
    try {
      email = profileEmailOf(await call('launcher_account_workspace', { request: { operation: 'profile' } }));
    } catch {
      email = null;
    }
    if (mine !== generation || destroyed) return;
    state.set(email === null ? { status: 'failed' } : { status: 'ready', email });
  }

  const unsubscribe = sessionContext.subscribe((context) => {
    if (last && last.epoch === context.epoch && last.available === context.available) return;
    last = { epoch: context.epoch, available: context.available };
    available = context.available === true;
    generation += 1;
    state.set({ status: 'idle' });
    if (available) refresh();
  });

  function destroy() {
    destroyed = true;
    generation += 1;
    unsubscribe();
    state.set({ status: 'idle' });
  }

  return { subscribe: state.subscribe, refresh, destroy };
}
