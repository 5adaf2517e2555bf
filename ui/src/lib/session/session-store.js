// The sign-in state of the page: the status the core reports and the session context that every store holding
// the user's data follows. The epoch advances whenever the sign-in may have changed, so an answer that belongs
// to an earlier sign-in can always be told apart and dropped.

import { writable } from 'svelte/store';
import { invokeCommand } from '../bridge/commands.js';
import { isEnumText, isExactRecord, isFolderText } from '../bridge/records.js';

export const SIGN_IN_STATUSES = Object.freeze(['signedOut', 'authenticating', 'ready', 'denied', 'unavailable']);
/** Why the session is unavailable, where the core knows: the folder of the saved sign-in refuses writes. */
export const SIGN_IN_CAUSES = Object.freeze(['readOnly', 'noSpace']);

const UNAVAILABLE = Object.freeze({ status: 'unavailable' });

/**
 * The checked status record: exactly {status: <known word>}, or an unavailable status with its cause
 * {status: "unavailable", reason, folder}. Anything else counts as "unavailable" without a cause.
 */
export function readSignInStatus(value) {
  if (isExactRecord(value, ['status']) && isEnumText(value.status, SIGN_IN_STATUSES)) return { status: value.status };
  if (
    isExactRecord(value, ['status', 'reason', 'folder']) &&
    value.status === 'unavailable' &&
    isEnumText(value.reason, SIGN_IN_CAUSES) &&
    isFolderText(value.folder)
  ) {
    return { status: 'unavailable', reason: value.reason, folder: value.folder };
  }
  return { ...UNAVAILABLE };
}

async function statusOf(call) {
  try {
    return readSignInStatus(await call());
  } catch {
    return { ...UNAVAILABLE };
  }
}

export function createSessionStore(call = invokeCommand) {
  const status = writable({ status: 'signedOut' });
  const context = writable({ epoch: 0, available: false });
  let currentStatus = { status: 'signedOut' };
  let currentContext = { epoch: 0, available: false };
  let requests = 0;

  const publishStatus = (record) => {
    currentStatus = record;
    status.set(record);
  };
  const publishContext = (epoch, available) => {
    currentContext = { epoch, available };
    context.set(currentContext);
  };

  function begin() {
    requests += 1;
    publishContext(currentContext.epoch + 1, false);
    return currentContext.epoch;
  }

  function settle(epoch, record) {
    if (currentContext.epoch !== epoch) return;
    publishContext(epoch, record.status === 'ready');
    publishStatus(record);
  }

  async function initialize() {
    const epoch = begin();
    publishStatus({ status: 'authenticating' });
    settle(epoch, await statusOf(() => call('launcher_initialize')));
  }

  /**
   * Signs in with the password that `takePassword()` hands over once, emptying the form's field as it does. The call's
   * text is made and sent before `call` returns; from then on nothing here holds the password, also not the request
   * the bridge keeps while the answer is awaited.
   */
  async function login(email, takePassword) {
    const epoch = begin();
    publishStatus({ status: 'authenticating' });
    const request = { email, password: '' };
    let pending;
    try {
      request.password = takePassword();
      pending = call('launcher_login', { request });
    } catch {
      settle(epoch, { ...UNAVAILABLE });
      return;
    } finally {
      request.password = '';
    }
    settle(epoch, await statusOf(() => pending));
  }

  async function logout() {
    const epoch = begin();
    settle(epoch, await statusOf(() => call('launcher_logout')));
  }

  async function synchronize() {
    if (currentStatus.status !== 'ready') return;
    const noted = currentStatus;
    const epoch = currentContext.epoch;
    const request = (requests += 1);
    const answer = await statusOf(() => call('launcher_initialize'));
    if (request !== requests || epoch !== currentContext.epoch || noted !== currentStatus) return;
    if (answer.status === currentStatus.status) {
      const available = currentStatus.status === 'ready';
      if (currentContext.available !== available) publishContext(epoch, available);
      return;
    }
    publishContext(epoch + 1, answer.status === 'ready');
    publishStatus(answer);
  }

  return {
    subscribe: status.subscribe,
    context: { subscribe: context.subscribe },
    initialize,
    login,
    logout,
    synchronize,
  };
}

/** The component-context key under which the root view publishes the session context store. */
export const SUPPORT_CONTEXT_KEY = Symbol('launcher-support-context');
