// The driver behind the native views (home and library side by side): it owns the library and managed product
// stores while someone is signed in, reads the product whenever its poll interval has passed, reloads when the
// views come back after a long absence, and carries every product action through one gate so that only one runs
// at a time and none is taken from a screen that shows an older sign-in or an older read.

import { tick as settled } from 'svelte';
import { get, writable } from 'svelte/store';
import { invokeCommand } from '../bridge/commands.js';
import { createProductLibraryStore } from './library-store.js';
import { createManagedProductStore } from './managed-product-store.js';
import { BEAT_MS, beatAtOrAfter, pageOrigin, wakeAt } from '../page-ticker.js';
import { JOB_POLL_MS, deriveProductView, isLaunchReady, productPollInterval } from './managed-product.js';

// Reads start on the ticks of a clock that beats as often as the quickest read, counted from the page's origin (see
// ../page-ticker.js). The page wakes only on the tick where the next read falls due, set again whenever what decides
// the interval changes: at rest it sleeps until then instead of waking several times a second to find no read due.
// The reads at rest fall on the page's 10 s beats, with the other reads of that period: the first after a faster
// one comes at the first beat a second or more later, each later one 10 s after it.
const TICK_MS = JOB_POLL_MS;
const UPDATE_CHECK_SPACING_MS = 60000;
const STALE_AFTER_MS = 60000;
const FAST_POLL_MS = 1000;
const PAGE_BLOCKING_UPDATE_STATUSES = ['checking', 'criticalAvailable', 'restartRequired', 'rollbackPending'];
const CHECKED_ACTIONS = ['launch', 'install', 'update'];

/**
 * Creates the driver. `now` gives the page time in milliseconds. `onSynchronize` is the session store's
 * `synchronize`, run before a reload so that a changed sign-in is noticed first.
 */
export function createNativeViews({ call = invokeCommand, now = () => Date.now(), onSynchronize = async () => {} } = {}) {
  const library = createProductLibraryStore(call);
  const product = createManagedProductStore(call);
  const created = now();
  const state = writable({
    library: { status: 'loading' },
    product: get(product),
    now: created,
    refreshing: false,
    snapshot: undefined,
    pendingAction: undefined,
  });

  let context = { epoch: 0, available: false };
  let contextSeen = false;
  // A context given before mounting waits for the mount, so that its full read counts for the mounted views.
  let contextBeforeMount;
  let visible = true;
  let selfUpdateBlocked = false;
  let mounted = false;
  let timer = null;
  let lastPollStart = created;
  let lastUpdateCheck = created;
  let lastFullRead = undefined;
  let unsubscribers = [];
  let pendingToken = 0;

  const current = () => get(state);
  const patch = (changes) => {
    state.update((value) => ({ ...value, ...changes }));
    schedule();
  };

  async function fullRead(withCheck) {
    const epoch = context.epoch;
    if (withCheck) lastUpdateCheck = now();
    await Promise.all([library.refresh(), withCheck ? product.checkForUpdates() : product.refresh()]);
    if (mounted && epoch === context.epoch && context.available) lastFullRead = now();
  }

  // The reload under way, for a press that meets it.
  let reloading = null;

  function reload(withCheck = true) {
    if (current().refreshing) return reloading ?? Promise.resolve();
    const { library: shownLibrary, product: productState } = current();
    patch({ refreshing: true, snapshot: { epoch: context.epoch, library: shownLibrary, detail: deriveProductView(productState) } });
    const running = (async () => {
      try {
        await onSynchronize();
        await settled();
        if (!mounted || !context.available) return;
        await fullRead(withCheck);
      } finally {
        if (reloading === running) reloading = null;
        patch({ refreshing: false, snapshot: undefined });
      }
    })();
    reloading = running;
    return running;
  }

  /**
   * After a change the page made to the installed product itself (a removal): what the store last read is known to
   * be gone, so it is dropped before the reread instead of being shown while the reread runs.
   */
  function productChanged() {
    product.invalidate();
    if (current().refreshing) return product.refresh();
    return reload();
  }

  /** When a read of this interval is due after the last one: on a beat at rest, else the interval later. */
  function dueAfterLastPoll(interval) {
    if (interval < BEAT_MS) return lastPollStart + interval;
    return beatAtOrAfter(lastPollStart + FAST_POLL_MS, now());
  }

  /** When the next read falls due; undefined when none can before the state changes. */
  function nextReadAt() {
    const { pendingAction, product: productState } = current();
    if (!mounted || !context.available) return undefined;
    // While an action or a read is under way, every tick looks again.
    if (pendingAction || productState.busy) return 0;
    const interval = productPollInterval(productState);
    if (!visible && interval > FAST_POLL_MS) return undefined;
    return dueAfterLastPoll(interval);
  }

  function schedule() {
    timer?.();
    timer = null;
    const due = nextReadAt();
    if (due === undefined) return;
    const time = now();
    const origin = pageOrigin(time);
    const ticks = Math.max(Math.floor((time - origin) / TICK_MS) + 1, Math.ceil((due - origin) / TICK_MS));
    timer = wakeAt(origin + ticks * TICK_MS, wake);
  }

  function wake() {
    timer = null;
    pollTick();
    schedule();
  }

  function pollTick() {
    const { pendingAction, product: productState } = current();
    if (!mounted || !context.available || pendingAction || productState.busy) return;
    const interval = productPollInterval(productState);
    if (!visible && interval > FAST_POLL_MS) return;
    const time = now();
    if (time < dueAfterLastPoll(interval)) return;
    lastPollStart = time;
    if (!deriveProductView(productState)?.job && time - lastUpdateCheck >= UPDATE_CHECK_SPACING_MS) {
      lastUpdateCheck = time;
      product.checkForUpdates();
    } else {
      product.refresh();
    }
  }

  function productPageBlocked(launcherBlocked) {
    const { product: productState } = current();
    if (selfUpdateBlocked) return true;
    if (!productState.read) return Boolean(launcherBlocked);
    const status = productState.read.detail.update?.status;
    return PAGE_BLOCKING_UPDATE_STATUSES.includes(status) || deriveProductView(productState).runtime === 'unknown';
  }

  function isBusy() {
    const { refreshing, pendingAction, product: productState } = current();
    return Boolean(refreshing || pendingAction || productState.busy || productState.reading);
  }

  async function act(name) {
    const epoch = context.epoch;
    // A press during a reload of the library is carried out on what the reload found.
    if (current().refreshing && reloading) {
      await reloading;
      if (epoch !== context.epoch) return;
    }
    const { refreshing, pendingAction } = current();
    if (refreshing || pendingAction) return;
    // A press that meets a read of the product (a poll's, an update check, or the file check's Reinstall, whose
    // dialog hides the page's own buttons) shows the action as under way and runs once that read ended, on what it
    // found: the store's command waits for the reads in flight. Only the launcher's own update holds it back.
    if (name !== 'stop' && selfUpdateBlocked) return;
    const token = ++pendingToken;
    patch({ pendingAction: name });
    // These run their own update check; the ticker must not start another right after.
    if (CHECKED_ACTIONS.includes(name)) lastUpdateCheck = now();
    try {
      await product.command(name);
    } finally {
      if (epoch === context.epoch && token === pendingToken) patch({ pendingAction: undefined });
    }
  }

  /** The action gate handed to a screen: it acts only while the sign-in and the read it was made for still stand. */
  function gateFor(epoch, read) {
    return (name) => {
      if (context.epoch !== epoch || current().product.read !== read) return Promise.resolve();
      return act(name);
    };
  }

  function cancelFor(epoch) {
    return (identity) => (context.epoch === epoch ? product.cancel({ ...identity }) : Promise.resolve());
  }

  /** The home page's launch: passes only the same readiness test that shows its button, then opens the library. */
  function homeLaunch(launcherBlocked, onLibrary = () => {}) {
    const { library: libraryRecord, product: productState } = current();
    if (!isLaunchReady(libraryRecord, deriveProductView(productState), productPageBlocked(launcherBlocked), isBusy())) return;
    gateFor(productState.epoch, productState.read)('launch');
    onLibrary();
  }

  /** Forgets the action in flight: its end no longer clears a later action's mark. */
  function clearPending() {
    pendingToken += 1;
    patch({ pendingAction: undefined });
  }

  // A build that was installed and is gone (its folder removed while Launcher ran) leaves nothing on offer until
  // the next update check: that check runs at once, so that Install comes within moments, not at the next minute,
  // and until it ends the page says that it checks which version is on offer.
  let installedSeen = false;
  function noticeBuildGone(productState) {
    const view = deriveProductView(productState);
    if (!view) return;
    const gone = installedSeen && view.install === 'absent' && !view.job && !view.allowedActions.includes('install');
    installedSeen = view.install === 'installed';
    if (!gone || view.update === 'critical' || !context.available) return;
    lastUpdateCheck = now();
    product.checkOfferAgain();
  }

  function setContext(next) {
    if (!mounted) {
      contextBeforeMount = next;
      return;
    }
    if (contextSeen && next.epoch === context.epoch && next.available === context.available) return;
    contextSeen = true;
    installedSeen = false;
    context = { epoch: next.epoch, available: next.available };
    patch({ pendingAction: undefined });
    library.invalidate();
    product.setContext(context);
    if (context.available) fullRead(false);
  }

  function setVisible(next) {
    const shownAgain = !visible && next;
    visible = next;
    schedule();
    if (shownAgain && mounted && (lastFullRead === undefined || now() - lastFullRead >= STALE_AFTER_MS)) reload(false);
  }

  function setSelfUpdateBlocked(next) {
    selfUpdateBlocked = Boolean(next);
  }

  function mount() {
    if (mounted) return;
    mounted = true;
    lastPollStart = now();
    unsubscribers = [
      library.subscribe((value) => patch({ library: value, now: now() })),
      product.subscribe((value) => {
        patch({ product: value, now: now() });
        noticeBuildGone(value);
      }),
    ];
    schedule();
    if (contextBeforeMount) setContext(contextBeforeMount);
    contextBeforeMount = undefined;
  }

  function unmount() {
    if (!mounted) return;
    mounted = false;
    timer?.();
    timer = null;
    library.invalidate();
    product.invalidate();
    for (const unsubscribe of unsubscribers) unsubscribe();
    unsubscribers = [];
  }

  return {
    subscribe: state.subscribe,
    library,
    product,
    mount,
    unmount,
    setContext,
    setVisible,
    setSelfUpdateBlocked,
    reload,
    productChanged,
    fullRead,
    gateFor,
    cancelFor,
    homeLaunch,
    clearPending,
    productPageBlocked,
    isBusy,
  };
}

/** What the screens show from the driver's state: the library and detail survive a reload of the same sign-in. */
export function shownValuesOf(state, epoch) {
  const snapshot = state.refreshing && state.snapshot?.epoch === epoch ? state.snapshot : undefined;
  const productView = deriveProductView(state.product);
  return {
    libraryShown: snapshot && state.library.status === 'loading' ? snapshot.library : state.library,
    productView,
    detailShown: snapshot ? snapshot.detail : productView,
    refreshPresentation: snapshot,
  };
}
