// zel-launcher-probe: the launcher's run with a test script added to its page, for the window's
// tests and benchmarks under Xvfb. The script reports over its own message handler; each report
// is one line "probe <json>" on standard output. The page's bridge, policy and scheme are the
// launcher's own.
//
//   zel-launcher-probe --scenario NAME [--fixture] [--screenshot PNG] [--hide-after-paint]
//                      [--pick FILE | --pick-cancel]
//
// --trace prints each start-up and shutdown step as "step NAME", and "exit-handlers" when the
// process's exit handlers run; --fail-at STEP makes that step fail as its own failure would, and
// the failure's message box is dismissed after its code line was printed as "dialog Code: …"
// (after a line saying whether the launcher's window was shown).
//
// --platform BASE, --ca-file PEM, --release-source FEED ARTIFACT_BASE KEY, --manifest-key POINT ID
// and --launcher-feed ENDPOINT KEY point the services at a test's platform (see RunOptions), for
// the scenarios busy (signs in and confirms the offered release, then reports its job's states),
// playing (signs in, has the offered release installed and starts it once the game runs),
// installed (the same without the game, reporting "installed"), restored (signed in from the run
// before: reports once the page shows the installed overlay, then the endless animations at each
// go), launch
// (signed in from the run before: starts the installed build once the game runs),
// restart (signed in from the run before: starts the installed build for the game, then confirms
// the newer offer), update (downloads the launcher's update and chooses to install it), secret
// (signs in with the reverse of the "seed" that --data holds and reads the library once signed
// in, again on "go"), typed (signs in with the password the test types into the form, and on "go"
// signs out), renew (restores the session the run before kept and reads the library) and
// stuck (sends "checks" update checks, then on "go" reads the managed product).
// --close-when FILE closes the window as its user would once FILE exists. --hold-launch-clock makes
// the overlay's stop deadlines stand still until then, so that an overlay asked to stop before the
// close is still stopping at the close however slow the machine is (it then has the rest of its
// time, as it would have had from the request); without --close-when they stand still for the
// whole run, so that a shutdown waiting for an overlay that ignores the request to stop waits
// until the run is ended from outside.
//
// Scenarios: smoke (commands through the bridge, then the window's close), store / recall
// (local storage written in one run and read in the next), policy (inline scripts, links,
// window.open, frames and a status channel on the fixture page), show (waits to be shown again
// after it hid itself), link (opens a help page in the browser), channels (a channel whose page callback is gone), download (saves a report file through a link), idle (reports its first
// paint and stays), picker (opens the file dialog, which the probe answers with FILE or cancels,
// reporting what the dialog showed), drag (a real button press on the page starts dragging the
// window, which the pointer then carries by +50,+30), clicks (real clicks on the fixture page's
// links), demo (a user's way through the real interface against the demo platform; see below),
// repair (a damaged build found and reinstalled through the real interface, against the same),
// folder (the app folder changed under the running launcher, met through the same, in either language),
// drive (runs the commands the test sends on standard input, "call {"id":N,"cmd":…,"args":…}", through
// the page's bridge and reports each answer as "reply" with its id).
//
// zel-launcher-layout-probe is the same program serving the layout page (ui/tests/layout) instead
// of the interface, for the scenario "layout": the page asks for each window size with a report
// "resize" and for pictures with "crop":true (the window alone); --data hands it its options. It
// moves the pointer to a page point (and clicks there) on a report "pointer", and answers a report
// "tooltip" with the text of the tooltip on screen and whether the toolkit holds one.
//
// zel-launcher-demo-probe is the same program built with the demo launcher's values: it takes
// --config FILE (the file the running demo platform writes) and is the one to run "demo" with.
// --data FILE hands the page's scenario a JSON value (for "demo": the account to sign in with);
// --shots DIR saves the screen as DIR/NAME.png whenever the page reports a step with "shot":
// NAME, answered "shot NAME saved" (or "failed"). In "demo", "repair", "folder", "stuck", "secret", "typed" and "restored", a line "go" on the probe's
// standard input lets the page go on from the step where it waits for the test (which looks at the
// running overlay, the stuck calls or the launcher's memory meanwhile).
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "shell/launcher_shell.h"
#include "shell/stored_assets.h"
#include "startup/run.h"
#ifdef ZEL_DEMO_PROBE
#include "demo_launcher_config.h"
#endif

namespace zel::shell {
const StoredAssetTable& fixture_assets();
#ifdef ZEL_LAYOUT_PROBE
const StoredAssetTable& layout_assets();
#endif
}

namespace {

constexpr std::string_view kScript = R"JS(
(() => {
  const scenario = '@SCENARIO@';
  const data = @DATA@;
  const post = (record) => window.webkit.messageHandlers.zelProbe.postMessage(JSON.stringify(record));
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
  document.addEventListener('visibilitychange', () => post({ event: 'visibility', state: document.visibilityState }));
  const pushes = [];
  if (scenario === 'policy' || scenario === 'channels') {
    // The callback 78 is gone from the page: its pushes are not taken.
    window.__zelDeliver = (id, text) => {
      pushes.push({ id, record: JSON.parse(text) });
      return id !== 78;
    };
  }
  async function call(cmd, args) {
    const text = await window.webkit.messageHandlers.zel.postMessage(JSON.stringify({ v: 1, cmd, args }));
    return JSON.parse(text);
  }
  const frames = (n) => new Promise((done) => {
    const step = () => (n-- <= 0 ? done() : requestAnimationFrame(step));
    requestAnimationFrame(step);
  });
  async function until(test) {
    while (!test()) await frames(1);
  }
  async function smoke() {
    await frames(2);
    post({ event: 'frame' });
    post({ event: 'reply', cmd: 'lifecycle_get_dota_autostart', reply: await call('lifecycle_get_dota_autostart', {}) });
    post({ event: 'reply', cmd: 'no_such_command', reply: await call('no_such_command', {}) });
    post({ event: 'reply', cmd: 'plugin:window|start_dragging', reply: await call('plugin:window|start_dragging', {}) });
    post({ event: 'reply', cmd: 'launcher_window_toggle_maximize', reply: await call('launcher_window_toggle_maximize', {}) });
    post({ event: 'reply', cmd: 'launcher_window_close', reply: await call('launcher_window_close', {}) });
  }
  async function policy() {
    post({ event: 'scripts', hashedInline: window.hashedInlineRan === true, app: window.appScriptRan === true });
    const inline = document.createElement('script');
    inline.textContent = 'window.insertedInlineRan = true;';
    document.head.appendChild(inline);
    const opened = window.open('/other.html');
    document.getElementById('blank').click();
    document.getElementById('plain').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: 1 }));
    const frame = document.createElement('iframe');
    frame.src = '/other.html';
    document.body.appendChild(frame);
    location.href = '/other.html';
    // A frame the page makes itself stays on about:blank and shares the page's origin; its call
    // through its own handler must not reach the launcher, which the setting it asks for shows.
    const blank = document.createElement('iframe');
    document.body.appendChild(blank);
    let frameCall;
    try {
      frameCall = await blank.contentWindow.webkit.messageHandlers.zel.postMessage(
        JSON.stringify({ v: 1, cmd: 'lifecycle_set_dota_autostart', args: { enabled: true } }));
    } catch {
      frameCall = 'refused';
    }
    // Garbage enough for the engine to collect: the page's handler outlives that.
    for (let i = 0; i < 200; ++i) new Array(100000).fill({ i });
    const autostartAfterFrameCall = (await call('lifecycle_get_dota_autostart', {})).value;
    const subscribed = await call('lifecycle_subscribe', { onStatus: '__CHANNEL__:77' });
    await until(() => pushes.length > 0);
    // Navigations that the window allowed would have replaced this document by now.
    await frames(30);
    let frameText = null;
    try { frameText = frame.contentDocument ? frame.contentDocument.body?.textContent ?? '' : null; } catch { frameText = 'blocked'; }
    post({
      event: 'policy',
      insertedInlineRan: window.insertedInlineRan === true,
      violations,
      windowOpen: opened === null ? null : 'window',
      href: location.href,
      frameText,
      frameCall,
      autostartAfterFrameCall,
      subscribed,
      push: pushes[0],
    });
    await call('launcher_window_close', {});
  }
  async function store() {
    localStorage.setItem('corvane.launcher.locale', 'en');
    localStorage.setItem('zel.appearance', 'dark');
    post({ event: 'stored' });
    await call('launcher_window_close', {});
  }
  async function recall() {
    post({ event: 'recalled', locale: localStorage.getItem('corvane.launcher.locale'), appearance: localStorage.getItem('zel.appearance') });
    await call('launcher_window_close', {});
  }
  async function show() {
    const changed = () => new Promise((done) => document.addEventListener('visibilitychange', done, { once: true }));
    if (document.visibilityState !== 'hidden') await changed();
    post({ event: 'hidden' });
    await changed();
    post({ event: 'shown', state: document.visibilityState });
    await call('launcher_window_close', {});
  }
  async function download() {
    const file = new Blob(['{"report":1}'], { type: 'application/json' });
    const link = document.createElement('a');
    link.href = URL.createObjectURL(file);
    link.download = 'zel-launcher-report-2025-01-02T03-04-05-678-.json';
    // As the interface's own report download does: the page-wide link handler sends links to the browser.
    link.addEventListener('click', (event) => event.stopPropagation());
    document.body.appendChild(link);
    link.click();
    link.remove();
    post({ event: 'clicked', href: location.href });
  }
  async function channels() {
    const of = (id) => pushes.filter((p) => p.id === id).map((p) => p.record.index);
    await call('lifecycle_subscribe', { onStatus: '__CHANNEL__:77' });
    await call('lifecycle_subscribe', { onStatus: '__CHANNEL__:78' });
    await until(() => of(78).length > 0);
    for (const enabled of [true, false, true]) {
      const seen = of(77).length;
      const reply = await call('lifecycle_set_autostart', { enabled });
      if (!reply.ok) post({ event: 'error', message: JSON.stringify(reply) });
      await until(() => of(77).length > seen);
    }
    post({ event: 'channels', kept: of(77), dropped: of(78) });
    await call('launcher_window_close', {});
  }
  async function link() {
    post({ event: 'reply', cmd: 'launcher_open_link', reply: await call('launcher_open_link', { target: 'supportErrors' }) });
    post({ event: 'reply', cmd: 'launcher_open_link', reply: await call('launcher_open_link', { target: 'https://example.com/' }) });
    await call('launcher_window_close', {});
  }
  async function picker() {
    post({ event: 'reply', cmd: 'catalog_select_install', reply: await call('catalog_select_install', {}) });
    await call('launcher_window_close', {});
  }
  async function drag() {
    // As the title bar does: a press starts dragging the window.
    document.addEventListener('mousedown', async () => {
      post({ event: 'dragging', reply: await call('launcher_window_start_dragging', {}) });
    }, { once: true });
    post({ event: 'armed' });
  }
  async function clicks() {
    // Real clicks from the probe: a left click on the target=_blank link, a middle click and a
    // left click on the plain link. None may leave this document or open a window.
    const seen = [];
    const note = (e) => seen.push(`${e.type}:${e.target.id}:${e.button}:${e.isTrusted}`);
    document.addEventListener('click', note, true);
    document.addEventListener('auxclick', note, true);
    const centre = (id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];
    };
    post({ event: 'targets', at: [...centre('blank'), ...centre('plain')] });
    await until(() => seen.length >= 3);
    // Navigations that the window allowed would have replaced this document by now.
    await frames(30);
    post({ event: 'clicks', seen, href: location.href });
    await call('launcher_window_close', {});
  }
  // Settles once the test wrote "go" on the probe's standard input.
  const goSignal = () => new Promise((done) => window.addEventListener('zel-probe-go', done, { once: true }));
  // What the user's scenarios read of the page and do on it.
  const $ = (selector) => document.querySelector(selector);
  const text = (selector) => $(selector)?.textContent.trim() ?? '';
  const enabled = (selector) => $(selector) !== null && !$(selector).disabled;
  const primaryReads = (words) => () => enabled('#product-primary-action') && text('#product-primary-action').includes(words);
  // A user presses the primary button once it offers the action: the page holds it back (quietly) while it
  // reads the product, which it does every few seconds, and a step may have ended during such a read.
  const press = async (words) => {
    await until(primaryReads(words));
    $('#product-primary-action').click();
  };
  // A step the screen has caught up with: its finite animations done, a few frames later.
  const settled = () =>
    document.getAnimations().every((a) => a.playState !== 'running' || !Number.isFinite(a.effect?.getComputedTiming().endTime));
  const step = async (name, details = {}) => {
    await until(settled);
    await frames(3);
    post({ event: 'step', step: name, shot: name, ...details });
  };
  const type = (selector, value) => {
    const input = $(selector);
    input.focus();
    input.value = value;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  // Installed, the overlay waits for the game (or offers its launch where a game already runs).
  const installedShown = () =>
    ['Waiting for Dota 2', 'Launch Overlay'].some((words) => text('#product-primary-action').includes(words)) && $('.job-area') === null;
  async function demo() {
    const go = goSignal();

    await until(() => enabled('input[name="email"]') && enabled('input[name="password"]'));
    await step('sign-in');
    type('input[name="email"]', data.email);
    type('input[name="password"]', data.password);
    $('button.login-submit').click();
    await until(() => enabled('nav button[aria-label="Library"]'));
    $('nav button[aria-label="Library"]').click();
    await until(primaryReads('Install Overlay'));
    await step('library', { product: text('#product-title'), primary: text('#product-primary-action') });

    await press('Install Overlay');
    // The platform holds the build's download until the test has seen this step, so the job's
    // progress shows; an install that ended before it did is the test's failure, not a wait without end.
    await until(() => $('.job-area progress') !== null || installedShown());
    await step('installing', { progress: $('.job-area progress') !== null, job: text('.job-heading') });
    await until(installedShown);
    await step('installed', { primary: text('#product-primary-action'), readiness: text('.readiness-title') });

    // The test starts the game now.
    await until(primaryReads('Launch Overlay'));
    await step('game-running');
    await press('Launch Overlay');
    await until(primaryReads('Stop Overlay'));
    // "Overlay not showing?" tells what the launcher reads of the overlay's display (the page reads
    // the running overlay again every second).
    $('details.self-check summary').click();
    await until(() => text('.self-check-text p').startsWith('Overlay is ready to display'));
    $('details.self-check').scrollIntoView({ block: 'center' });
    await step('launched', { selfCheck: text('.self-check-text p') });

    // The test looks at the overlay meanwhile. The button may be greyed for a moment while the
    // page reads the product again: pressed as soon as it can be.
    await go;
    await until(primaryReads('Stop Overlay'));
    $('#product-primary-action').click();
    await until(primaryReads('Launch Overlay'));
    await step('stopped', { primary: text('#product-primary-action') });

    // The walkthrough video plays: the demo platform serves a stand-in clip.
    $('#product-tab-video').click();
    await until(() => $('.overview-player .surface') !== null);
    $('.overview-player .surface').click();
    const video = $('.overview-player video');
    await until(() => video.currentTime > 0 || $('.play-error') !== null);
    // Whether the engine has a decoder for MP4 at all (GStreamer's, from gstreamer1.0-libav).
    await step('video', { played: video.currentTime > 0, error: text('.play-error'), decoder: video.canPlayType('video/mp4') !== '' });

    $('button.profile-trigger').click();
    await until(() => $('.account-menu')?.matches(':popover-open') && enabled('.account-menu button.logout'));
    $('.account-menu button.logout').click();
    await until(() => enabled('input[name="email"]'));
    await step('signed-out');
    await call('launcher_window_close', {});
  }
  if (scenario === 'demo' || scenario === 'repair') localStorage.setItem('corvane.launcher.locale', 'en');
  if (scenario === 'folder' || (scenario === 'drive' && data?.locale)) localStorage.setItem('corvane.launcher.locale', data.locale);
  // The layout page drives itself and reads its options here.
  if (scenario === 'layout') window.zelProbeData = data;
  // The managed product and the launcher's own update with the test's platform behind them.
  const product = async () => (await call('managed_product_read', { request: { productKey: 'corvane-overlay' } })).value;
  async function poll(read, test) {
    for (;;) {
      const value = await read();
      if (test(value)) return value;
      await frames(5);
    }
  }
  async function signIn() {
    await until(() => document.querySelector('.login-view') !== null);
    post({ event: 'signInShown' });
    const login = await call('launcher_login', { request: { email: 'user@example.com', password: 'password' } });
    if (login.value?.status !== 'ready') throw new Error(`sign-in: ${JSON.stringify(login)}`);
    await call('updater_check', {});
    return (await call('updater_status', {})).value;
  }
  // Confirms the offered release, then reports each state its install job passes through until
  // the window is closed (--close-when).
  async function busy() {
    const offer = await signIn();
    post({ event: 'confirmed', status: (await call('updater_confirm', { expectedReleaseSequence: offer.releaseSequence })).value });
    let seen = null;
    for (;;) {
      const job = (await product())?.detail?.job;
      if (job && job.state !== seen) post({ event: 'job', job });
      seen = job?.state ?? null;
      await frames(5);
    }
  }
  async function launchForTheGame() {
    await poll(product, (p) => p?.runtime?.dotaStatus === 'running');
    post({ event: 'launched', reply: await call('lifecycle_launch_overlay', {}) });
  }
  async function restoreSession() {
    const session = (await call('launcher_initialize', {})).value;
    if (session?.status !== 'ready') throw new Error(`session: ${JSON.stringify(session)}`);
  }
  // Signs in and has the offered release installed, until the update runtime lets it launch.
  async function install() {
    const offer = await signIn();
    await call('updater_confirm', { expectedReleaseSequence: offer.releaseSequence });
    const done = await poll(product, (p) => ['installed', 'failed', 'cancelled'].includes(p?.detail?.job?.state));
    post({ event: 'job', job: done.detail.job });
    await poll(() => call('updater_status', {}), (s) => s.value?.status !== 'restartRequired');
  }
  // Has the offered release installed, then starts it once the game runs.
  async function playing() {
    await install();
    await launchForTheGame();
  }
  // Has the offered release installed, with the interface in English from now on, for the runs
  // that come back to it signed in.
  async function installed() {
    localStorage.setItem('corvane.launcher.locale', 'en');
    await install();
    post({ event: 'installed' });
  }
  // Signed in from the run before with the overlay installed: reports once the interface itself
  // has restored the session and shows the overlay ready for the game, then does nothing but
  // report at each go which endless animations run (each costs the window a frame as it moves).
  async function restored() {
    const text = (selector) => document.querySelector(selector)?.textContent.trim() ?? '';
    const ready = () =>
      ['Waiting for Dota 2', 'Launch Overlay'].some((words) => text('#product-primary-action').includes(words)) &&
      document.querySelector('.job-area') === null;
    await until(ready);
    post({ event: 'restored', primary: text('#product-primary-action') });
    const named = (a) => {
      const target = a.effect?.target;
      const where = target ? `${target.tagName.toLowerCase()}.${String(target.className).trim().replace(/\s+/g, '.')}` : '';
      return `${a.animationName ?? a.constructor.name} on ${where}${a.effect?.pseudoElement ?? ''}`;
    };
    for (;;) {
      await goSignal();
      const endless = document.getAnimations().filter((a) => a.playState === 'running' && !Number.isFinite(a.effect?.getComputedTiming().endTime));
      post({ event: 'animations', endless: endless.map(named) });
    }
  }
  // Signed in from the run before: starts the installed build once the game runs.
  async function launch() {
    await restoreSession();
    await launchForTheGame();
  }
  // Signed in from the run before: starts the installed build once the game runs, then confirms
  // the newer offer, which asks the running build to stop.
  async function restart() {
    await restoreSession();
    await call('updater_check', {});
    const offer = (await call('updater_status', {})).value;
    await launchForTheGame();
    await poll(product, (p) => p?.runtime?.overlayStatus === 'running');
    post({ event: 'confirmed', status: (await call('updater_confirm', { expectedReleaseSequence: offer.releaseSequence })).value });
  }
  // Downloads the launcher's update and chooses to install it, which ends the run. The
  // interface may carry the update on by itself first; either way it is chosen.
  async function update() {
    const status = () => call('launcher_update_status', {});
    const found = await poll(status, (s) => !['checking', 'upToDate', undefined].includes(s.value?.status));
    if (found.value.status === 'available') await call('launcher_update_action', { action: 'download' });
    const ready = await poll(status, (s) => ['ready', 'installing', 'error'].includes(s.value?.status));
    post({ event: 'chosen', status: ready.value });
    if (ready.value.status === 'ready') await call('launcher_update_action', { action: 'install' });
  }
  // Signs in with a password made here from the seed in --data, so that the page alone ever held
  // it whole, and reads the library with the session it got; again at each go.
  async function secret() {
    const password = [...data.seed].reverse().join('');
    // As a user does, once the page shows the form: its own first read of the session has been answered then.
    await until(() => document.querySelector('.login-view') !== null);
    for (;;) {
      const login = await call('launcher_login', { request: { email: 'user@example.com', password } });
      const status = login.value?.status ?? login;
      const library = status === 'ready' ? (await call('product_library_read', {})).value?.status : undefined;
      const go = goSignal();
      post({ event: 'signedIn', status, library });
      await go;
    }
  }
  // Signs in through the form as a user does, with the password the test types into it on the
  // keyboard: the page fills in the e-mail address, has the probe click into the password field
  // and tells the test to type ("typePassword"); the test ends the password with Return. Once
  // signed in it waits for the go, then signs out through the account menu.
  async function typed() {
    const $ = (selector) => document.querySelector(selector);
    const enabled = (selector) => $(selector) !== null && !$(selector).disabled;
    await until(() => enabled('input[name="email"]') && enabled('input[name="password"]'));
    const email = $('input[name="email"]');
    email.focus();
    email.value = 'user@example.com';
    email.dispatchEvent(new Event('input', { bubbles: true }));
    const field = $('input[name="password"]');
    const r = field.getBoundingClientRect();
    const clicked = new Promise((done) => window.addEventListener('zel-probe-pointer', done, { once: true }));
    post({ event: 'pointer', at: [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)], click: true });
    await clicked;
    await until(() => document.activeElement === field);
    post({ event: 'typePassword' });
    await until(() => enabled('button.profile-trigger'));
    const go = goSignal();
    post({ event: 'signedIn' });
    await go;
    $('button.profile-trigger').click();
    await until(() => $('.account-menu')?.matches(':popover-open') && enabled('.account-menu button.logout'));
    $('.account-menu button.logout').click();
    await until(() => enabled('input[name="password"]'));
    await frames(3);
    post({ event: 'signedOut' });
  }
  // Restores the session the run before kept, which renews it, and reads the library with it.
  async function renew() {
    const restored = await call('launcher_initialize', {});
    const status = restored.value?.status ?? restored;
    const library = status === 'ready' ? (await call('product_library_read', {})).value?.status : undefined;
    post({ event: 'signedIn', status, library });
  }
  // Sends data.checks updater_check calls, which wait for the test's stalled feed, then waits for
  // the go; reads the product and reports how many checks had been answered by then.
  async function stuck() {
    let answered = 0;
    const checks = Array.from({ length: data.checks }, () => call('updater_check', {}).then(() => { answered++; }));
    const go = goSignal();
    post({ event: 'checksSent' });
    await go;
    const read = await call('managed_product_read', { request: { productKey: 'corvane-overlay' } });
    post({ event: 'read', ok: read.ok, checksAnswered: answered });
    await Promise.all(checks);
    post({ event: 'checksDone' });
    await call('launcher_window_close', {});
  }
  // A damaged build met as a user meets it, in English: signed in through the form (or from the run
  // before) and installed from the page if need be; at the go (the test has damaged the build
  // meanwhile), with data.check the app menu's "Check files" finds it; the page must then say so
  // in the list and the footer and offer Reinstall, and at the next go Reinstall mends it.
  async function repair() {
    await until(() => enabled('nav button[aria-label="Library"]') || enabled('input[name="email"]'));
    if ($('input[name="email"]')) {
      type('input[name="email"]', data.email);
      type('input[name="password"]', data.password);
      $('button.login-submit').click();
      await until(() => enabled('nav button[aria-label="Library"]'));
    }
    $('nav button[aria-label="Library"]').click();
    await until(() => primaryReads('Install Overlay')() || installedShown() || primaryReads('Reinstall')());
    if (primaryReads('Install Overlay')()) {
      $('#product-primary-action').click();
      await until(installedShown);
    }
    const go = goSignal();
    await step('ready', { primary: text('#product-primary-action') });
    await go;
    if (data.check) {
      $('.settings-trigger').click();
      await until(() => $('.settings-menu')?.matches(':popover-open'));
      [...document.querySelectorAll('.settings-menu [role="menuitem"]')].find((item) => item.textContent.includes('Check files')).click();
      await until(() => enabled('dialog[open] .check-button'));
      $('dialog[open] .check-button').click();
      await until(() => $('dialog[open] .reinstall-button') !== null);
      await step('check-found-damage', { said: text('dialog[open] .state-text') });
      $('dialog[open] .dialog-close').click();
      await until(() => $('dialog[open]') === null);
    }
    await until(primaryReads('Reinstall'));
    const next = goSignal();
    await step('needs-repair', {
      item: text('.product-item .item-line'),
      readiness: text('.readiness-title'),
      notice: text('.notice .notice-title'),
      primary: text('#product-primary-action'),
    });
    await next;
    await press('Reinstall');
    await until(installedShown);
    await step('reinstalled', { item: text('.product-item .item-line'), primary: text('#product-primary-action') });
    await call('launcher_window_close', {});
  }
  // The app folder changed under the running launcher, met as a user meets it in data.locale (data.words holds
  // the primary action's texts there): signed in through the form and installed from the page; at the first go
  // (the test has put an entry of its own into versions/) Remove app is refused and the dialog names what stands
  // in the way; at the next go (moved out) Remove app goes through, and Install installs again; at the last go
  // (versions/ removed) Check files answers, and the page's way on installs again.
  async function folder() {
    const words = data.words;
    const ready = () =>
      [words.waiting, words.launch].some((w) => text('#product-primary-action').includes(w)) && $('.job-area') === null;
    await until(() => enabled('input[name="email"]'));
    type('input[name="email"]', data.email);
    type('input[name="password"]', data.password);
    $('button.login-submit').click();
    // The rail's second button is the library, in either language.
    await until(() => enabled('nav .rail-button:nth-of-type(2)'));
    $('nav .rail-button:nth-of-type(2)').click();
    await until(primaryReads(words.install));
    $('#product-primary-action').click();
    await until(ready);
    let go = goSignal();
    await step('installed', { primary: text('#product-primary-action') });
    await go;

    const openMenu = async () => {
      $('.settings-trigger').click();
      await until(() => $('.settings-menu')?.matches(':popover-open'));
    };
    await openMenu();
    $('.settings-menu .remove-app').click();
    await until(() => enabled('dialog[open] .zel-button.danger'));
    $('dialog[open] .zel-button.danger').click();
    await until(() => $('dialog[open] .removal-error') !== null);
    go = goSignal();
    await step('remove-refused', {
      said: text('dialog[open] .removal-error .refusal-text'),
      entries: [...document.querySelectorAll('dialog[open] .refusal-entries code')].map((e) => e.textContent),
    });
    await go;
    await until(() => enabled('dialog[open] .zel-button.danger'));
    $('dialog[open] .zel-button.danger').click();
    await until(() => $('dialog[open]') === null && primaryReads(words.install)());
    await step('removed', { primary: text('#product-primary-action') });
    await press(words.install);
    await until(ready);
    go = goSignal();
    await step('installed-again', { primary: text('#product-primary-action') });
    await go;

    await openMenu();
    // The menu's first item is Check files while a build is installed.
    $('.settings-menu .menu-item').click();
    await until(() => enabled('dialog[open] .check-button'));
    $('dialog[open] .check-button').click();
    // The check answered once its state shows a verdict or a refusal, and the page has read what it found once
    // the action under the dialog offers the way on.
    const offered = () => primaryReads(words.install)() || primaryReads(words.reinstall)();
    await until(() => $('dialog[open] .state-icon.success, dialog[open] .state-icon.warning') !== null && offered());
    await step('checked', { heading: text('dialog[open] .state-heading'), said: text('dialog[open] .state-text') });
    $('dialog[open] .dialog-close').click();
    await until(() => $('dialog[open]') === null && offered());
    await step('offered', { primary: text('#product-primary-action'), item: text('.product-item .item-line') });
    await until(offered);
    $('#product-primary-action').click();
    await until(ready);
    await step('installed-once-more', { primary: text('#product-primary-action'), item: text('.product-item .item-line') });
    await call('launcher_window_close', {});
  }
  // Runs each command the test sends (a line "call {"id":N,"cmd":…,"args":…}" on the probe's
  // standard input) through the page's own bridge and reports its answer as "reply" with that id.
  // The page's own start comes first: its session restore, answered while a sign-in of the test
  // waits behind it, would end that sign-in's session (a restore that finds none signs out).
  async function drive() {
    // What a test's scripts (run_on_page) use as a user's hand and eye on the page.
    window.zelHand = {
      $,
      text,
      enabled,
      type,
      texts: (selector) => [...document.querySelectorAll(selector)].map((e) => e.textContent.trim()),
      click(selector) {
        const element = $(selector);
        if (!element) throw new Error(`nothing matches ${selector}`);
        element.click();
      },
      // The screen caught up with the page, as a step's picture waits for it.
      settle: async () => {
        await until(settled);
        await frames(3);
      },
      // Waits as long as the test lets it (its own deadline ends a wait that never ends).
      until: async (test) => {
        for (let value = await test(); ; value = await test()) {
          if (value) return value;
          await frames(1);
        }
      },
    };
    window.addEventListener('zel-probe-call', async (e) => {
      const { id, cmd, args } = e.detail;
      post({ event: 'reply', id, cmd, reply: await call(cmd, args ?? {}) });
    });
    await until(
      () =>
        document.querySelector('#launcher-content h1, #launcher-content .login-view') &&
        !document.querySelector('#launcher-content .closed-state[aria-busy="true"]'),
    );
    post({ event: 'driven' });
  }
  const scenarios = { layout: async () => {}, demo, repair, folder, secret, typed, renew, stuck, busy, drive, playing, installed, restored, launch, restart, update, smoke, picker, drag, clicks, channels, link, policy, store, recall, show, download, idle: async () => {} };
  window.addEventListener('load', () => requestAnimationFrame(() => {
    post({ event: 'paint', href: location.href });
    scenarios[scenario]().catch((e) => post({ event: 'error', message: String(e) }));
  }));
})();
)JS";

struct Probe {
  std::string screenshot;
  std::string shots;  // the folder of the steps' screenshots
  bool hide_after_paint = false;
  std::string pick;  // the file to choose in the file dialog
  bool pick_cancel = false;
  bool pick_set = false;
  bool trace = false;
  std::string fail_at;
  std::string close_when;
  bool hold_launch_clock = false;
  zel::shell::LauncherShell* shell = nullptr;
};

// A steady clock that stands still from its making until released, then runs on from where it
// stood; the wall clock is the system's.
class HeldClock final : public zel::Clock {
 public:
  SteadyTime steady_now() const override {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    return released_ ? now - held_for_ : held_at_;
  }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }
  void release() {
    std::lock_guard lock(mutex_);
    if (released_) return;
    held_for_ = std::chrono::steady_clock::now() - held_at_;
    released_ = true;
  }

 private:
  mutable std::mutex mutex_;
  const SteadyTime held_at_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration held_for_{};
  bool released_ = false;
};

HeldClock launch_clock;

void line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The screen as PNG, and the colours inside and outside the window.
void take_screenshot(const Probe& probe) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (shot == nullptr) return line("shot failed");
  const bool saved = gdk_pixbuf_save(shot, probe.screenshot.c_str(), "png", nullptr, nullptr);
  const auto g = probe.shell->geometry();
  // The colour at the window's centre and at the screen's corner outside it.
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  const auto colour = [&](int x, int y) {
    const guchar* p = pixels + y * stride + x * channels;
    char text[8];
    std::snprintf(text, sizeof text, "%02x%02x%02x", p[0], p[1], p[2]);
    return std::string(text);
  };
  const std::string inside = colour(g.x + g.width / 2, g.y + g.height / 2);
  const std::string outside = colour(0, 0);
  g_object_unref(shot);
  line(std::string("shot ") + (saved ? "saved " : "failed ") + inside + " " + outside);
}

std::string json_text(const char* text) {
  std::string out = "\"";
  for (const char* c = text != nullptr ? text : ""; *c != '\0'; ++c) {
    if (*c == '"' || *c == '\\') out += '\\';
    out += *c;
  }
  return out + "\"";
}

GtkWindow* toplevel_where(bool (*test)(GtkWindow*)) {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it != nullptr && found == nullptr; it = it->next)
    if (test(GTK_WINDOW(it->data))) found = GTK_WINDOW(it->data);
  g_list_free(windows);
  return found;
}

// The launcher's window (the start-up failure's message box carries the same title).
GtkWindow* launcher_window() {
  return toplevel_where([](GtkWindow* w) {
    return g_strcmp0(gtk_window_get_title(w), "Zel Launcher") == 0 && !GTK_IS_MESSAGE_DIALOG(w);
  });
}

// Answers the file dialog once it is on screen: reports its title, filters and owner, then
// chooses the file (once the dialog holds it as its selection) or cancels. Runs from a timer,
// which the dialog's own loop keeps dispatching.
gboolean drive_file_dialog(gpointer data) {
  auto& probe = *static_cast<Probe*>(data);
  GtkWindow* dialog = toplevel_where([](GtkWindow* w) {
    return GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_mapped(GTK_WIDGET(w));
  });
  if (dialog == nullptr) return G_SOURCE_CONTINUE;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (!probe.pick_set) {
    std::string filters;
    GSList* all = gtk_file_chooser_list_filters(chooser);
    for (GSList* it = all; it != nullptr; it = it->next)
      filters += (filters.empty() ? "" : ",") + json_text(gtk_file_filter_get_name(GTK_FILE_FILTER(it->data)));
    g_slist_free(all);
    GtkFileFilter* current = gtk_file_chooser_get_filter(chooser);
    line("dialog {\"title\":" + json_text(gtk_window_get_title(dialog)) + ",\"filters\":[" + filters +
         "],\"filter\":" + json_text(current != nullptr ? gtk_file_filter_get_name(current) : "") +
         ",\"modal\":" + (gtk_window_get_modal(dialog) ? "true" : "false") +
         ",\"owner\":" + (gtk_window_get_transient_for(dialog) == launcher_window() ? "true" : "false") + "}");
    probe.pick_set = true;
    if (probe.pick_cancel) {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      return G_SOURCE_REMOVE;
    }
    gtk_file_chooser_set_filename(chooser, probe.pick.c_str());
  }
  // The dialog selects the file once its folder has loaded.
  char* chosen = gtk_file_chooser_get_filename(chooser);
  const bool held = chosen != nullptr && probe.pick == chosen;
  g_free(chosen);
  if (!held) return G_SOURCE_CONTINUE;
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  return G_SOURCE_REMOVE;
}

// Reports whether the launcher's window is on screen beside the start-up failure's message box
// ("window none", "window hidden" or "window shown"), then the box's code line ("dialog Code: …"),
// and presses OK.
gboolean dismiss_failure_dialog(gpointer) {
  GtkWindow* dialog = toplevel_where([](GtkWindow* w) {
    return g_strcmp0(gtk_widget_get_name(GTK_WIDGET(w)), "zel-startup-failure") == 0 &&
           gtk_widget_get_mapped(GTK_WIDGET(w));
  });
  if (dialog == nullptr) return G_SOURCE_CONTINUE;
  GtkWindow* window = launcher_window();
  line(window == nullptr ? "window none" : gtk_widget_get_visible(GTK_WIDGET(window)) ? "window shown" : "window hidden");
  std::string code = "unread";
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* it = children; it != nullptr; it = it->next) {
    if (!GTK_IS_LABEL(it->data) || !gtk_widget_get_visible(GTK_WIDGET(it->data))) continue;
    const std::string text = gtk_label_get_text(GTK_LABEL(it->data));
    const auto at = text.find("Code: ");
    if (at != std::string::npos) code = text.substr(at, text.find('\n', at) - at);
  }
  g_list_free(children);
  line("dialog " + code);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  return G_SOURCE_REMOVE;
}

// The pointer's part of a drag: a real press on the page, and once the page started dragging,
// the release 50 px right and 30 px down, then the window's place when it has moved.
constexpr int kPressX = 300, kPressY = 20, kDragX = 50, kDragY = 30;

// Real input through the server's test extension, as a user's hand would give it.
void pointer(int x, int y, bool press, unsigned button = 1) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display, button, press, CurrentTime);
  XFlush(display);
}

// "targets" carries the page points of the blank link and the plain link: x, y, x, y.
void click_targets(std::string_view text) {
  const auto at = text.find("\"at\":[");
  if (at == std::string_view::npos) return line("targets unreadable");
  int p[4] = {};
  if (std::sscanf(std::string(text.substr(at + 6)).c_str(), "%d,%d,%d,%d", &p[0], &p[1], &p[2], &p[3]) != 4)
    return line("targets unreadable");
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(launcher_window())), &x, &y);
  const struct {
    int x, y;
    unsigned button;
  } clicks[] = {{p[0], p[1], 1}, {p[2], p[3], 2}, {p[2], p[3], 1}};
  for (const auto& click : clicks) {
    pointer(x + click.x, y + click.y, true, click.button);
    pointer(x + click.x, y + click.y, false, click.button);
  }
}

int visible_toplevels() {
  int count = 0;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it != nullptr; it = it->next)
    if (gtk_widget_get_visible(GTK_WIDGET(it->data))) ++count;
  g_list_free(windows);
  return count;
}

void press_on_page() {
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(launcher_window())), &x, &y);
  pointer(x + kPressX, y + kPressY, true);
}

// The page's web view, below the launcher's window.
WebKitWebView* page_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* it = children; it != nullptr && found == nullptr; it = it->next) found = page_view(GTK_WIDGET(it->data));
  g_list_free(children);
  return found;
}

// Tells the page something happened, as the event `name` on its window.
void page_event(const std::string& name) {
  WebKitWebView* view = launcher_window() != nullptr ? page_view(GTK_WIDGET(launcher_window())) : nullptr;
  if (view == nullptr) return;
  const std::string script = "window.dispatchEvent(new Event('" + name + "'))";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The number after `"key":` in a report; 0 when there is none.
int report_number(std::string_view text, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\":";
  const auto at = text.find(quoted);
  return at == std::string_view::npos ? 0 : std::atoi(std::string(text.substr(at + quoted.size(), 12)).c_str());
}

// The screen as DIR/NAME.png, for a step the page reported with "shot":"NAME" (the window alone
// with "crop":true); the page then gets the event "zel-probe-shot".
void save_step_screenshot(const Probe& probe, std::string_view text) {
  constexpr std::string_view key = R"("shot":")";
  const auto at = text.find(key);
  if (at == std::string_view::npos) return;
  const std::string name(text.substr(at + key.size(), text.find('"', at + key.size()) - at - key.size()));
  GdkWindow* root = gdk_get_default_root_window();
  int x = 0, y = 0, width = gdk_window_get_width(root), height = gdk_window_get_height(root);
  GtkWindow* window = launcher_window();
  if (text.find(R"("crop":true)") != std::string_view::npos && window != nullptr) {
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &x, &y);
    gtk_window_get_size(window, &width, &height);
  }
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, x, y, width, height);
  const std::string path = probe.shots + "/" + name + ".png";
  const bool saved = shot != nullptr && gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  if (shot != nullptr) g_object_unref(shot);
  line("shot " + name + (saved ? " saved" : " failed"));
  page_event("zel-probe-shot");
}

// A report {"event":"resize","width":W,"height":H}: the window takes that size, as the launcher
// fits itself to a screen of that size; the page sees it as its new inner size.
void resize_window(std::string_view text) {
  GtkWindow* window = launcher_window();
  WebKitWebView* view = window != nullptr ? page_view(GTK_WIDGET(window)) : nullptr;
  const int width = report_number(text, "width"), height = report_number(text, "height");
  if (view == nullptr || width <= 0 || height <= 0) return line("resize refused");
  // The page's least size as the launcher fits it; a window of fixed size keeps the page's natural
  // size, which is the size it had, so the window is made resizable for the test's hand.
  gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
  gtk_window_set_resizable(window, TRUE);
  gtk_window_resize(window, width, height);
}

// A report {"event":"pointer","at":[X,Y],"click":B}: the pointer moves to that point of the page,
// and clicks there when B is true; the page then gets the event "zel-probe-pointer".
void pointer_on_page(std::string_view text) {
  const auto at = text.find("\"at\":[");
  int p[2] = {};
  if (at == std::string_view::npos || std::sscanf(std::string(text.substr(at + 6)).c_str(), "%d,%d", &p[0], &p[1]) != 2)
    return line("pointer unreadable");
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(launcher_window())), &x, &y);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeMotionEvent(display, -1, x + p[0], y + p[1], CurrentTime);
  if (text.find(R"("click":true)") != std::string_view::npos) {
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
  }
  XFlush(display);
  page_event("zel-probe-pointer");
}

// The text of the first label below `widget`, or nullptr.
const char* label_text(GtkWidget* widget) {
  if (GTK_IS_LABEL(widget)) return gtk_label_get_text(GTK_LABEL(widget));
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  const char* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* it = children; it != nullptr && found == nullptr; it = it->next) found = label_text(GTK_WIDGET(it->data));
  g_list_free(children);
  return found;
}

// A report {"event":"tooltip"}: the page gets the event "zel-probe-tooltip" whose detail is
// {"text": the text of the tooltip on screen ("" while none shows), "held": whether the toolkit
// holds a tooltip at all}. It holds one from the pointer's first motion over the window until
// half a second after a shown tooltip was hidden; when it lets go, a popup still pending goes with
// it, and no tooltip comes before the pointer moves again. Its tooltip window lives exactly as long.
void answer_tooltip() {
  const auto is_tooltip = [](GtkWindow* w) { return gtk_window_get_type_hint(w) == GDK_WINDOW_TYPE_HINT_TOOLTIP; };
  GtkWindow* tip = toplevel_where(is_tooltip);
  const char* text = tip != nullptr && gtk_widget_get_mapped(GTK_WIDGET(tip)) ? label_text(GTK_WIDGET(tip)) : nullptr;
  WebKitWebView* view = launcher_window() != nullptr ? page_view(GTK_WIDGET(launcher_window())) : nullptr;
  if (view == nullptr) return;
  const std::string detail =
      std::string(R"({"text":)") + json_text(text) + R"(,"held":)" + (tip != nullptr ? "true" : "false") + "}";
  const std::string script = "window.dispatchEvent(new CustomEvent('zel-probe-tooltip', { detail: " + detail + " }))";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// A command for the page to run, a JSON object: the page gets the event "zel-probe-call" with it
// as its detail.
void call_on_page(std::string_view json) {
  WebKitWebView* view = launcher_window() != nullptr ? page_view(GTK_WIDGET(launcher_window())) : nullptr;
  if (view == nullptr) return line("call refused");
  const std::string script = "window.dispatchEvent(new CustomEvent('zel-probe-call', { detail: " + std::string(json) + " }))";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// A script for the page to run, as a user's hand and eye: "ID BODY", BODY the one-line body of an
// async function run in the page (the embedder's script, which the page's policy does not judge);
// its value comes back as the report {"event":"page","id":ID,"value":…} (or "error" with the
// message).
void run_on_page(std::string_view order) {
  WebKitWebView* view = launcher_window() != nullptr ? page_view(GTK_WIDGET(launcher_window())) : nullptr;
  const std::size_t space = order.find(' ');
  if (view == nullptr || space == std::string_view::npos) return line("page refused");
  const std::string id(order.substr(0, space));
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) return line("page refused");
  const std::string script =
      "(() => { const report = (fields) => window.webkit.messageHandlers.zelProbe.postMessage(JSON.stringify({ event: "
      "'page', id: " + id + ", ...fields }));\n(async () => {\n" + std::string(order.substr(space + 1)) +
      "\n})().then((value) => report({ value: value ?? null }), (error) => report({ error: String(error) })); })()";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// A line "go" on standard input: the page's scenario goes on from where it waits for the test;
// a line "call {…}" hands the scenario "drive" a command, "page ID BODY" runs a script in its page
// (run_on_page) and "shot NAME" saves the screen as NAME.png of the --shots folder.
gboolean read_command(GIOChannel* channel, GIOCondition, gpointer data) {
  gchar* text = nullptr;
  if (g_io_channel_read_line(channel, &text, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) return G_SOURCE_REMOVE;
  const std::string_view command = text != nullptr ? text : "";
  if (command == "go\n") {
    page_event("zel-probe-go");
  } else if (command.starts_with("call {")) {
    call_on_page(command.substr(5));
  } else if (command.starts_with("page ") && command.ends_with("\n")) {
    run_on_page(command.substr(5, command.size() - 6));
  } else if (command.starts_with("shot ") && command.size() > 6) {
    const std::string name(command.substr(5, command.size() - 6));
    save_step_screenshot(*static_cast<const Probe*>(data), R"({"shot":")" + name + R"("})");
  } else {
    line("command unknown");
  }
  g_free(text);
  return G_SOURCE_CONTINUE;
}

struct DragWatch {
  int x, y;
};

void release_away() {
  GtkWindow* window = launcher_window();
  auto* from = new DragWatch{};
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &from->x, &from->y);
  pointer(from->x + kPressX + kDragX, from->y + kPressY + kDragY, false);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 20,
      [](gpointer data) -> gboolean {
        const auto* from = static_cast<DragWatch*>(data);
        int x = 0, y = 0;
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(launcher_window())), &x, &y);
        if (x == from->x && y == from->y) return G_SOURCE_CONTINUE;
        line("moved " + std::to_string(x - from->x) + " " + std::to_string(y - from->y));
        return G_SOURCE_REMOVE;
      },
      from, [](gpointer data) { delete static_cast<DragWatch*>(data); });
}

// Closes the launcher's window as its user would, once the file `path` exists: the file's
// monitor tells when it may have come.
std::string close_file;

void close_if_file_exists() {
  static bool closed = false;
  GtkWindow* window = launcher_window();
  if (closed || window == nullptr || !g_file_test(close_file.c_str(), G_FILE_TEST_EXISTS)) return;
  closed = true;
  line("closing");
  launch_clock.release();
  gtk_window_close(window);
}

void close_when_exists(const std::string& path) {
  close_file = path;
  GFile* file = g_file_new_for_path(path.c_str());
  // Kept for the rest of the run.
  GFileMonitor* monitor = g_file_monitor_file(file, G_FILE_MONITOR_NONE, nullptr, nullptr);
  g_object_unref(file);
  g_signal_connect(monitor, "changed",
                   G_CALLBACK(+[](GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer) { close_if_file_exists(); }),
                   nullptr);
  close_if_file_exists();
}

// The platform, the product's release source, its manifest key and the launcher's own feed in
// place of the built-in ones: how many values after the option it took; -1 when it is none.
int service_option(std::string_view option, char** values, int left, zel::startup::RunOptions& options) {
  using O = zel::startup::RunOptions;
  static const struct {
    std::string_view name;
    std::vector<std::string O::*> fields;
  } kOptions[] = {
      {"--platform", {&O::platform_base_address}},
      {"--release-source", {&O::release_feed_url, &O::release_artifact_base_url, &O::release_artifact_public_key}},
      {"--manifest-key", {&O::manifest_key_point, &O::manifest_key_id}},
      {"--launcher-feed", {&O::launcher_update_endpoint, &O::launcher_update_public_key}},
  };
  if (option == "--ca-file" && left >= 1) {
    options.platform_ca_file = values[0];
    return 1;
  }
  for (const auto& known : kOptions) {
    if (option != known.name || left < static_cast<int>(known.fields.size())) continue;
    for (std::size_t k = 0; k < known.fields.size(); ++k) options.*known.fields[k] = values[k];
    return static_cast<int>(known.fields.size());
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  zel::startup::RunOptions options;
  Probe probe;
  std::string scenario = "idle";
  bool fixture = false;
  std::string data = "null";
#ifdef ZEL_DEMO_PROBE
  std::string config;
#endif
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--scenario" && i + 1 < argc) scenario = argv[++i];
    else if (arg == "--data" && i + 1 < argc) {
      std::stringstream text;
      text << std::ifstream(argv[++i]).rdbuf();
      data = text.str();
      if (data.empty()) data = "null";
    }
    else if (arg == "--shots" && i + 1 < argc) probe.shots = argv[++i];
#ifdef ZEL_DEMO_PROBE
    else if (arg == "--config" && i + 1 < argc) config = argv[++i];
#endif
    else if (arg == "--fixture") fixture = true;
    else if (arg == "--screenshot" && i + 1 < argc) probe.screenshot = argv[++i];
    else if (arg == "--hide-after-paint") probe.hide_after_paint = true;
    else if (arg == "--pick" && i + 1 < argc) probe.pick = argv[++i];
    else if (arg == "--pick-cancel") probe.pick_cancel = true;
    else if (arg == "--trace") probe.trace = true;
    else if (arg == "--fail-at" && i + 1 < argc) probe.fail_at = argv[++i];
    else if (arg == "--close-when" && i + 1 < argc) probe.close_when = argv[++i];
    else if (arg == "--hold-launch-clock") probe.hold_launch_clock = true;
    else if (const int taken = service_option(arg, argv + i + 1, argc - i - 1, options); taken >= 0) i += taken;
    else {
      std::fprintf(stderr, "usage: zel-launcher-probe --scenario NAME [--fixture] [--screenshot PNG] [--hide-after-paint] [--pick FILE | --pick-cancel] [--trace] [--fail-at STEP] [--data FILE] [--shots DIR] [--close-when FILE] [--hold-launch-clock] [--platform BASE] [--ca-file PEM] [--release-source FEED ARTIFACT_BASE KEY] [--manifest-key POINT ID] [--launcher-feed URL KEY]%s\n",
#ifdef ZEL_DEMO_PROBE
                   " --config FILE"
#else
                   ""
#endif
      );
      return 2;
    }
  }
  std::string script(kScript);
  script.replace(script.find("@SCENARIO@"), std::strlen("@SCENARIO@"), scenario);
  script.replace(script.find("@DATA@"), std::strlen("@DATA@"), data);

#ifdef ZEL_DEMO_PROBE
  if (const auto error = zel::demo::apply_demo_launcher_config(config, options)) {
    std::fprintf(stderr, "zel-launcher-demo-probe: %s\n", error->c_str());
    return 2;
  }
#endif
  if (scenario == "demo" || scenario == "stuck" || scenario == "secret" || scenario == "typed" ||
      scenario == "restored" || scenario == "drive" || scenario == "repair" || scenario == "folder") {
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), read_command, &probe);
    g_io_channel_unref(input);
  }
  if (fixture) options.assets = &zel::shell::fixture_assets();
#ifdef ZEL_LAYOUT_PROBE
  options.assets = &zel::shell::layout_assets();
#endif
  if (probe.trace) {
    options.trace = [](std::string_view step) { line("step " + std::string(step)); };
    // Whether the process's exit handlers ran: after an orderly end they do, after a failed start
    // they must not (the launcher's threads may still run then).
    std::atexit([] { line("exit-handlers"); });
  }
  options.fail_at = probe.fail_at;
  if (probe.hold_launch_clock) options.launch_clock = &launch_clock;
  // A start-up failure's message box is read and dismissed as a user would.
  if (!probe.fail_at.empty()) g_timeout_add(20, dismiss_failure_dialog, nullptr);
  // After what the demo's values put there (the page's media origin).
  options.probe_script += script;
  options.on_served = [](std::string_view path) { line("served " + std::string(path)); };
  options.on_setup_done = [&probe](zel::shell::LauncherShell& shell) {
    probe.shell = &shell;
    if (!probe.pick.empty() || probe.pick_cancel) g_timeout_add(20, drive_file_dialog, &probe);
    if (!probe.close_when.empty()) close_when_exists(probe.close_when);
  };
  options.on_probe_message = [&probe](std::string_view text) {
    line("probe " + std::string(text));
    if (text.find(R"("event":"armed")") != std::string_view::npos) press_on_page();
    if (text.find(R"("event":"resize")") != std::string_view::npos) resize_window(text);
    if (text.find(R"("event":"dragging")") != std::string_view::npos) release_away();
    if (text.find(R"("event":"targets")") != std::string_view::npos) click_targets(text);
    if (text.find(R"("event":"pointer")") != std::string_view::npos) pointer_on_page(text);
    if (text.find(R"("event":"tooltip")") != std::string_view::npos) answer_tooltip();
    if (text.find(R"("event":"clicks")") != std::string_view::npos)
      line("toplevels " + std::to_string(visible_toplevels()));
    if (text.find(R"("event":"frame")") != std::string_view::npos && !probe.screenshot.empty() && probe.shell)
      take_screenshot(probe);
    if (text.find(R"("event":"step")") != std::string_view::npos) {
      // Without a folder nothing is saved, but a page waiting for its picture goes on.
      if (!probe.shots.empty()) save_step_screenshot(probe, text);
      else page_event("zel-probe-shot");
    }
    if (text.find(R"("event":"paint")") == std::string_view::npos || probe.shell == nullptr) return;
    const auto g = probe.shell->geometry();
    line("geometry " + std::to_string(g.x) + " " + std::to_string(g.y) + " " + std::to_string(g.width) + " " +
         std::to_string(g.height));
    if (probe.hide_after_paint) {
      GList* windows = gtk_window_list_toplevels();
      for (GList* it = windows; it != nullptr; it = it->next) gtk_widget_hide(GTK_WIDGET(it->data));
      g_list_free(windows);
    }
  };
  const int code = zel::startup::run(options);
  line("exit " + std::to_string(code));
  return code;
}
