// Test-only page for the launcher's window: the real root view behind the in-page fake core, mounted afresh for
// every state of ./states.js, in both languages and both themes, at each size the window is given. The window's
// probe script (zelProbe) takes the reports: it resizes the window when asked, saves a picture of a state when
// asked, and the test reads the findings. Outside the window (no zelProbe) the page reports to the console.
import { mount, unmount } from 'svelte';
import '../../src/styles/global.css';
import LauncherRoot from '../../src/root/LauncherRoot.svelte';
import { APPEARANCE_STORAGE_KEY } from '../../src/lib/appearance.js';
import { installFakeCore } from '../support/fake-core.js';
import { boxesOf, checkExpectations, checkLayout, checkStable } from './checks.js';
import { STATES } from './states.js';

// The window's own channels, taken before the fake core stands in for the bridge.
const probe = window.webkit?.messageHandlers?.zelProbe;
const bridge = window.webkit?.messageHandlers?.zel;
const post = (record) => (probe ? probe.postMessage(JSON.stringify(record)) : console.log(JSON.stringify(record)));

// The sizes the launcher fits itself to: a 1024 x 600 screen with a 32 px panel, a 1024 x 600 window, the largest.
const SIZES = [
  [992, 536],
  [1024, 600],
  [1160, 720],
];
const options = window.zelProbeData ?? {};
// Both languages, or the one the options name: the window's test runs one window per language, side by side.
const LOCALES = ['ru', 'en'];
const locales = options.locales ?? LOCALES;

/**
 * Whether the state at `index` is visited at this size and in this language. The whole sweep visits every one;
 * the sample (the test run's default) visits each state twice, at the smallest and at the largest size, in the
 * two languages by turns: every state, size class and language is seen, at a third of the cost.
 */
function sampled(index, size, locale) {
  if (options.sweep === 'all') return true;
  if (size === 1) return false;
  return (LOCALES.indexOf(locale) + index + size / 2) % 2 === 0;
}

const THEMES = ['light', 'dark'];

/**
 * The themes a state is judged in at this size: both in the whole sweep; in the sample one, by turns, so that
 * each state is seen in both over its two visits and each size in both over the states.
 */
function themesOf(index, size) {
  if (options.sweep === 'all') return THEMES;
  return [THEMES[(index + size / 2) % 2]];
}
// Only ends a wait that will never end. Counted in looks (a task or a frame of the window's own loop) rather than
// in milliseconds: on a loaded machine each look takes longer, so the bound grows with the load, and only a page
// that never comes to rest runs it out (an idle machine takes a few hundred looks for the slowest step).
const LOOKS = 6000;
const frame = () => new Promise((done) => requestAnimationFrame(() => done()));

/** Runs every finite animation to its end at once: the layout is judged where motion leaves it. */
function finishAnimations() {
  for (const animation of document.getAnimations()) {
    if (Number.isFinite(animation.effect?.getComputedTiming().endTime) && animation.playState !== 'finished') animation.finish();
  }
}

const turn = () => new Promise((done) => setTimeout(done, 0));

/** Stops what plays: a playing video changes the page with every frame, and the layout is judged at rest. */
function pauseMedia() {
  for (const media of document.querySelectorAll('video, audio')) if (!media.paused) media.pause();
}

/**
 * Waits until the page is at rest: the fake core's answers and what they start have run (task by task, which
 * costs no drawing), and then a whole frame went by without a change.
 */
async function settle() {
  let changed = true;
  const observer = new MutationObserver(() => (changed = true));
  observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  let looks = 0;
  const look = () => {
    looks += 1;
    if (looks > LOOKS) throw new Error('the page does not come to rest');
  };
  try {
    for (;;) {
      for (let quiet = 0; quiet < 3; ) {
        look();
        changed = false;
        await turn();
        pauseMedia();
        finishAnimations();
        quiet = changed ? 0 : quiet + 1;
      }
      look();
      changed = false;
      await frame();
      pauseMedia();
      finishAnimations();
      if (!changed) return;
    }
  } finally {
    observer.disconnect();
  }
}

/** Waits until `holds()` is true, then for rest; `what` names the wait when it never ends. */
async function until(holds, what) {
  for (let looks = 0; !holds(); looks += 1) {
    if (looks > LOOKS) throw new Error(`${what} never comes`);
    await frame();
  }
  await settle();
}

const waitFor = (selector) => until(() => document.querySelector(selector), `${selector}`);

/** Posts `record` to the probe and waits for its answer, the event `answer` (its detail). */
function ask(record, answer) {
  const answered = new Promise((done) => window.addEventListener(answer, (event) => done(event.detail), { once: true }));
  post(record);
  return answered;
}

// How often the page looks for a tooltip before it gives up. The toolkit shows one once the pointer has rested
// half a second over the button, a few dozen frames on an idle machine; the page looks once a frame, through the
// window's own loop, where the toolkit's timer runs too. Counted in looks rather than in milliseconds, the limit
// grows with the machine's load (each look takes longer), so only a tooltip that never comes runs it out.
const TOOLTIP_LOOKS = 1200;

// Where the last step put the real pointer, in page points.
let pointerAt = [0, 0];

/** The real pointer to `at`; resolves once the window moved it. */
const movePointer = (at, click = false) => {
  pointerAt = at;
  return ask({ event: 'pointer', at, click }, 'zel-probe-pointer');
};

/**
 * Waits until the tooltip on screen says `expected` (the probe reads the window's own tooltip). Half a second after
 * a shown tooltip was hidden (by the click, or by leaving its button), the toolkit lets go of its tooltip, and a
 * popup still pending goes with it: a motion onto the button that comes late in that half second (as it does on a
 * loaded machine) starts a popup that never shows, and the pointer then rests. While the toolkit holds no tooltip,
 * the hand moves by a pixel on the button, as a resting hand does, and the toolkit starts afresh.
 */
async function tooltipShows(expected) {
  const seen = [];
  for (let looks = 1, nudge = 1; ; ++looks) {
    const { text, held } = await ask({ event: 'tooltip' }, 'zel-probe-tooltip');
    if (text === expected) return;
    if (seen.at(-1) !== text) seen.push(text);
    if (looks >= TOOLTIP_LOOKS) throw new Error(`the tooltip says ${seen.map((said) => `"${said}"`).join(', then ')}, not "${expected}"`);
    if (!held) {
      nudge = -nudge;
      await movePointer([pointerAt[0] + nudge, pointerAt[1]]);
    }
    await frame();
  }
}

/** What a state's steps may do, as a user would. */
function helpers(locale) {
  const ui = {
    locale,
    settle,
    until,
    waitFor,
    /** A click as the mouse makes it: the press first, which the page may note, then the click. */
    async click(selector) {
      await waitFor(selector);
      const element = document.querySelector(selector);
      element.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, composed: true, isPrimary: true, pointerType: 'mouse' }));
      element.click();
      await settle();
    },
    /** The real pointer onto the middle of `selector` (`dx` pixels right of it), with a click if asked. */
    async pointer(selector, { click = false, dx = 0 } = {}) {
      await waitFor(selector);
      const box = document.querySelector(selector).getBoundingClientRect();
      await movePointer([Math.round(box.x + box.width / 2 + dx), Math.round(box.y + box.height / 2)], click);
      await settle();
    },
    tooltipShows,
    type(selector, value) {
      const input = document.querySelector(selector);
      input.value = value;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    },
    async navigate(page) {
      const button = page === 'support' ? '.rail-bottom .rail-button' : `nav .rail-button:nth-of-type(${['home', 'library', 'settings'].indexOf(page) + 1})`;
      await ui.click(button);
      await waitFor('.workspace-page:not([hidden]) h1');
    },
  };
  return ui;
}

async function resize(width, height) {
  for (let round = 0; innerWidth !== width || innerHeight !== height; round += 1) {
    if (round > LOOKS) throw new Error(`the window stays ${innerWidth}x${innerHeight}, not ${width}x${height}`);
    // Asked again now and then: the launcher fits its window to the screen once it is up.
    if (round % 30 === 0) post({ event: 'resize', width, height });
    await frame();
  }
}

/** Asks the probe for a picture of the window and waits until it is saved. */
async function picture(name) {
  // Drawn first, at rest: the state was laid out unpainted.
  await settle();
  for (let n = 0; n < 3; n += 1) await frame();
  const saved = new Promise((done) => window.addEventListener('zel-probe-shot', done, { once: true }));
  post({ event: 'step', step: name, shot: name, crop: true });
  return saved;
}

async function visit(state, locale, theme, target, name) {
  const core = installFakeCore(window);
  localStorage.clear();
  localStorage.setItem('corvane.launcher.locale', locale);
  localStorage.setItem(APPEARANCE_STORAGE_KEY, theme);
  document.documentElement.lang = locale;
  state.core?.(core);
  // Drawn only when judged: painting each step in software costs far more than laying it out. A state whose
  // steps use the real pointer is drawn throughout, since the pointer meets only what is drawn.
  target.style.visibility = state.pointer ? '' : 'hidden';
  // Whether the user's last input was the pointer: then the focused control draws no ring.
  let pointerLast = false;
  const onKey = () => (pointerLast = false);
  const onPointer = () => (pointerLast = true);
  window.addEventListener('keydown', onKey, true);
  window.addEventListener('pointerdown', onPointer, true);
  const app = mount(LauncherRoot, { target });
  try {
    // The first screen after the opening state, which stays until the views of the page's second chunk are in.
    await until(
      () =>
        document.querySelector('#launcher-content h1, #launcher-content .login-view') &&
        !document.querySelector('#launcher-content .closed-state[aria-busy="true"]'),
      'the first screen after the opening state',
    );
    const ui = helpers(locale);
    // Every step ends at rest.
    await state.steps?.(ui);
    const findings = [];
    if (state.stable) {
      const before = boxesOf(state.stable.selectors);
      await state.stable.change(ui);
      findings.push(...checkStable(before, boxesOf(state.stable.selectors)));
    }
    target.style.visibility = '';
    findings.push(...checkLayout({ pointerLast }), ...checkExpectations(state.expect));
    if (options.shots === 'all' || (options.shots === 'failures' && findings.length > 0)) await picture(name);
    return findings;
  } finally {
    window.removeEventListener('keydown', onKey, true);
    window.removeEventListener('pointerdown', onPointer, true);
    await unmount(app);
    core.uninstall();
  }
}

async function run() {
  if (document.readyState !== 'complete') await new Promise((done) => window.addEventListener('load', done, { once: true }));
  await document.fonts.ready;
  const started = performance.now();
  const target = document.getElementById('app');
  const only = options.states ? new Set(options.states) : null;
  const findings = [];
  let checked = 0;
  for (const [size, [width, height]] of SIZES.entries()) {
    if (!STATES.some((_, index) => locales.some((locale) => sampled(index, size, locale)))) continue;
    await resize(width, height);
    for (const locale of locales) {
      for (const [index, state] of STATES.entries()) {
        if (only ? !only.has(state.name) : !sampled(index, size, locale)) continue;
        for (const theme of themesOf(index, size)) {
          const name = `${state.name}-${locale}-${theme}-${width}x${height}`;
          let found;
          const begun = performance.now();
          try {
            found = await visit(state, locale, theme, target, name);
          } catch (error) {
            found = [{ rule: 'state', what: state.name, detail: String(error?.message ?? error) }];
          }
          checked += 1;
          if (options.progress) post({ event: 'visited', state: name, ms: Math.round(performance.now() - begun), findings: found.length });
          for (const finding of found) findings.push({ state: name, ...finding });
        }
      }
    }
  }
  post({ event: 'layout', checked, findings, ms: Math.round(performance.now() - started) });
  bridge?.postMessage(JSON.stringify({ v: 1, cmd: 'launcher_window_close', args: {} }));
}

run().catch((error) => post({ event: 'error', message: `${error}\n${error?.stack ?? ''}` }));
