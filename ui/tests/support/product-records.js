// Records of the managed product in the core's own shape, for the product tests to vary one field at a time.

export const ATTEMPT_ID = '0190f0a8-1c2d-7e3f-8a4b-5c6d7e8f9a0b';

export function runtimeRecord(changes = {}) {
  return {
    revision: 3,
    dotaStatus: 'running',
    overlayStatus: 'stopped',
    autostartEnabled: false,
    autostartAvailable: true,
    canRequestLaunch: true,
    ...changes,
  };
}

export function jobRecord(changes = {}) {
  return {
    productKey: 'corvane-overlay',
    releaseSequence: 7,
    jobGeneration: 2,
    state: 'downloading',
    receivedBytes: 10,
    expectedBytes: 100,
    ...changes,
  };
}

export function detailRecord(changes = {}) {
  return {
    available: true,
    installedVersion: '1.4.0',
    update: { status: 'current' },
    job: null,
    canPrepare: false,
    canCancel: false,
    canResume: false,
    cancelRequested: false,
    originalUnknown: false,
    ...changes,
  };
}

export function productRecord({ detail = {}, runtime = {}, ...rest } = {}) {
  return { productKey: 'corvane-overlay', detail: detailRecord(detail), runtime: runtimeRecord(runtime), ...rest };
}

export function launchFailure(changes = {}) {
  return { reason: 'interrupted', exitCode: null, originalDrained: true, ...changes };
}

export function diagnostic(changes = {}) {
  return { attemptId: ATTEMPT_ID, stage: 'startup', cause: 'deadline', elapsedMs: 1200, ...changes };
}

export const OFFER = Object.freeze({ status: 'ordinaryAvailable', version: '1.5.0', releaseSequence: 7 });
export const LIBRARY_READY = Object.freeze({ status: 'ready', products: [{ productKey: 'corvane-overlay', displayName: 'Corvane Overlay' }] });
