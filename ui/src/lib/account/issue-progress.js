// The known issue that support linked to the shown ticket. After "rateLimited" no read is made for 60 s.

import { writable } from 'svelte/store';
import { invokeCommand } from '../bridge/commands.js';
import { isPlainObject, isSameRecord, isVersionedUuidText } from '../bridge/records.js';
import { createLatestRunner, isIssueResult, workspaceOutcome } from './workspace-records.js';

export const ISSUE_BLOCK_MS = 60_000;
const INITIAL = Object.freeze({ loading: false, failed: false, limited: false });
const VALUE_DROPPING_CODES = ['authRequired', 'stale', 'notFound'];

/** `now` tells the time in milliseconds; tests pass a clock of their own. */
export function createIssueProgress(sessionContext, call = invokeCommand, now = Date.now) {
  const store = writable({ ...INITIAL });
  let state = { ...INITIAL };
  let generation = 0;
  let available = false;
  let destroyed = false;
  let blockedUntil = 0;
  let lastContext = null;
  const runner = createLatestRunner();

  const publish = (next) => {
    state = next;
    store.set(state);
  };

  function select(ticketId = null, force = false) {
    if (destroyed || !available || (ticketId !== null && !isVersionedUuidText(ticketId))) return Promise.resolve();
    if (ticketId === null) {
      generation += 1;
      runner.clear();
      publish({ ...INITIAL });
      return Promise.resolve();
    }
    if (ticketId === state.ticketId && (state.loading || (state.value !== undefined && !force))) return runner.running;
    if (now() < blockedUntil) return Promise.resolve();
    const mine = (generation += 1);
    const kept = ticketId === state.ticketId ? state.value : undefined;
    publish({ ...INITIAL, ticketId, value: kept, loading: true });
    return runner.run(async () => {
      if (mine !== generation) return;
      let { result, error, failed } = await workspaceOutcome(call, { operation: 'issueRead', ticketId });
      if (mine !== generation || destroyed) return;
      if (!failed && !isIssueResult(result, ticketId)) {
        failed = true;
        error = { code: 'unavailable' };
      }
      if (!failed) {
        const next = { ...state, value: result, loading: false };
        // A refresh the user asked for is answered even when nothing changed: when it was checked, and whether the
        // status moved.
        if (force) {
          next.checked = isSameRecord(result, kept) ? 'unchanged' : 'updated';
          next.checkedAt = now();
        }
        publish(next);
        return;
      }
      const code = isPlainObject(error) ? error.code : undefined;
      if (code === 'rateLimited') blockedUntil = now() + ISSUE_BLOCK_MS;
      const next = { ...state, loading: false, failed: true, limited: code === 'rateLimited' };
      if (VALUE_DROPPING_CODES.includes(code)) next.value = undefined;
      publish(next);
    });
  }

  const unsubscribe = sessionContext.subscribe((context) => {
    if (destroyed || (lastContext && lastContext.epoch === context.epoch && lastContext.available === context.available)) return;
    lastContext = { epoch: context.epoch, available: context.available };
    available = context.available === true;
    generation += 1;
    runner.clear();
    blockedUntil = 0;
    publish({ ...INITIAL });
  });

  return {
    subscribe: store.subscribe,
    select,
    refresh: () => select(state.ticketId ?? null, true),
    destroy() {
      destroyed = true;
      generation += 1;
      runner.clear();
      unsubscribe();
      publish({ ...INITIAL });
    },
  };
}
