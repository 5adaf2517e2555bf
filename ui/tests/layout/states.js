// The screens, menus and dialogs the window's layout check visits: one line each. A state scripts the fake core
// before the root view mounts (`core`), then goes where a user would (`steps`, with the runner's helpers; with
// `pointer`: true the real pointer too), and may ask more of the result (`expect`: selectors that must be in view
// without scrolling, least heights; `stable`: selectors that must not move while `change` runs, as a note appears
// under the pointer).

import { detailRecord, diagnostic, jobRecord, launchFailure, runtimeRecord } from '../support/product-records.js';

const LONG_EMAIL = 'a.very.long.address.for.the.account.menu.of.zel.launcher.tests@subdomain.example-platform.com';
const id = (n) => `0190f0a8-1c2d-7e3f-8a4b-${String(n).padStart(12, '0')}`;

function ticket(n, fields = {}) {
  return {
    ticketId: id(n),
    subject: n === 1 ? 'Overlay disappears in a match after the first minutes of the game' : `Overlay question ${n}`,
    category: 'technical',
    legacy: false,
    status: n % 3 === 0 ? 'closed' : 'open',
    version: 3,
    createdAt: '2026-12-01T10:00:00Z',
    updatedAt: `2026-12-${String(10 - (n % 9)).padStart(2, '0')}T11:30:00Z`,
    ...fields,
  };
}

function message(n) {
  const author = n % 2 === 0 ? 'support' : 'account';
  const text =
    n % 3 === 0
      ? 'The overlay shows for a few seconds after the match starts, then the widgets vanish.\nIt happens in every match since the last update, in borderless mode as well.'
      : `Message ${n} of the conversation.`;
  return { messageId: id(100 + n), sequence: n, author, message: text, createdAt: '2026-12-01T10:00:00Z' };
}

/** A signed-in account whose workspace answers from `data` (tickets, messages, the linked issue). */
function signedIn(core, { email = 'player@example.com', tickets = [], messages = [], issue = null, product } = {}) {
  core.answer('launcher_initialize', { status: 'ready' });
  if (product) {
    core.snapshot = product.runtime;
    core.handle('managed_product_read', () => ({ value: { productKey: 'corvane-overlay', detail: structuredClone(product.detail), runtime: core.snapshot } }));
  }
  core.handle('launcher_account_workspace', ({ request }) => {
    switch (request.operation) {
      case 'profile':
        return { value: { schemaVersion: 1, email } };
      case 'list':
        return { value: { schemaVersion: 2, tickets, nextCursor: null } };
      case 'read':
        return { value: { schemaVersion: 2, ticket: tickets.find((t) => t.ticketId === request.ticketId), messages, nextCursor: null } };
      case 'issueRead':
        return { value: { schemaVersion: 1, ticketId: request.ticketId, issue } };
      default:
        return { error: { code: 'unavailable' } };
    }
  });
}

const installed = (detail = {}, runtime = {}) => ({
  detail: detailRecord({ installedVersion: '0.2.15', ...detail }),
  runtime: runtimeRecord(runtime),
});

// The build on disk failed its verification: the page offers "Reinstall", the app menu still checks and removes.
const DAMAGED = { repairRequired: true };
const NOT_LAUNCHABLE = { canRequestLaunch: false };
const OFFER = { status: 'ordinaryAvailable', version: '0.2.16', releaseSequence: 7 };

/** The product's recovery command answering `answers[action]`; an uninstall also leaves the product uninstalled. */
function recovery(core, product, answers) {
  core.handle('product_recovery', ({ request }) => {
    const { action } = request.operation;
    if (action === 'uninstall') product.detail = detailRecord({ installedVersion: null, canPrepare: true, update: OFFER });
    return { value: answers[action] };
  });
}

/** The product's recovery command refusing every action with `error` (a word, or the object with its reason). */
const refusing = (core, error) => core.handle('product_recovery', () => ({ error }));
// A data folder as long as a user's may be, with no place to break but its slashes.
const LONG_FOLDER = '/home/a-user-with-a-rather-long-name/.local/share/gg.corvane.launcher/updates/corvane-overlay';
const LONG_VAULT = '/home/a-user-with-a-rather-long-name/.local/share/Corvane/Launcher/credentials';
// As many entries in the way as the core names in one answer, with some left over.
const STRANGERS = Array.from({ length: 20 }, (_, n) => `versions/left-by-a-cleaner-${String(n + 1).padStart(2, '0')}.tmp`);

const SUPPORT = {
  tickets: Array.from({ length: 14 }, (_, n) => ticket(n + 1)),
  messages: Array.from({ length: 12 }, (_, n) => message(n + 1)),
};

// A conversation as the demo's platform holds them: a line or two a message, and a known issue linked to it.
const DEMO_LINES = [
  'I started the game, but the overlay stays hidden.',
  'Thank you for the report. We are looking into it and have linked the known issue.',
  'It still happens after the restart you suggested.',
  'Thanks, noted. The fix is planned for the next build.',
];
const CONVERSATION = {
  tickets: SUPPORT.tickets,
  messages: Array.from({ length: 8 }, (_, n) => ({ ...message(n + 1), message: DEMO_LINES[n % DEMO_LINES.length] })),
  issue: { issueId: id(900), title: 'Overlay hidden in borderless window mode', product: 'corvane-overlay', status: 'investigating', fixedVersion: null, version: 1 },
};

async function openAppMenu(ui) {
  await ui.navigate('library');
  await ui.click('.settings-trigger');
  await ui.waitFor('.settings-menu:popover-open');
}

async function openMenuItem(ui, index) {
  await openAppMenu(ui);
  await ui.click(`.settings-menu .menu-item:nth-of-type(${index})`);
  await ui.waitFor('dialog[open]');
}

/** The same with the real pointer, as a user opens them with the mouse. */
async function pointAtMenuItem(ui, index) {
  await ui.navigate('library');
  await ui.pointer('.settings-trigger', { click: true });
  await ui.waitFor('.settings-menu:popover-open');
  await ui.pointer(`.settings-menu .menu-item:nth-of-type(${index})`, { click: true });
  await ui.waitFor('dialog[open]');
}

async function openConversation(ui) {
  await ui.navigate('support');
  await ui.click('.thread');
  await ui.waitFor('.history .message');
}

export const STATES = [
  { name: 'sign-in', expect: { inView: ['button.login-submit'] } },
  {
    name: 'sign-in-denied',
    core: (core) => core.answer('launcher_login', { status: 'denied' }),
    steps: async (ui) => {
      ui.type('input[name="email"]', 'player@example.com');
      ui.type('input[name="password"]', 'wrong password');
      await ui.click('button.login-submit');
      await ui.waitFor('.login-error');
    },
    expect: { inView: ['button.login-submit'], edgeRoom: { '.login-form': 12 } },
  },
  {
    name: 'session-unavailable',
    core: (core) => core.answer('launcher_initialize', { status: 'unavailable' }),
    expect: { inView: ['.sign-in-again'] },
  },
  {
    name: 'session-unavailable-copied',
    core: (core) => core.answer('launcher_initialize', { status: 'unavailable' }),
    stable: {
      selectors: ['.sign-in-again'],
      change: async (ui) => {
        await ui.click('.support-actions button');
        await ui.waitFor('.copy-result:not([hidden]), .fallback');
      },
    },
  },
  {
    // The folder of the saved sign-in refuses writes: the screen names it, the way on in sight.
    name: 'session-read-only',
    core: (core) => core.answer('launcher_initialize', { status: 'unavailable', reason: 'readOnly', folder: LONG_VAULT }),
    expect: { inView: ['.session-cause', '.sign-in-again'] },
  },
  {
    // No browser opened the help link: its address is there to copy, and the form stays in sight.
    name: 'sign-in-link-failed',
    core: (core) => core.fail('launcher_open_link', null),
    steps: async (ui) => {
      await ui.click('.login-view .recovery-link');
      await ui.waitFor('.link-failure');
    },
    expect: { inView: ['button.login-submit', '.link-failure .link-copy', '.link-failure .link-dismiss'] },
  },
  { name: 'home', core: (core) => signedIn(core) },
  { name: 'home-installed', core: (core) => signedIn(core, { product: installed() }) },

  { name: 'library', core: (core) => signedIn(core), steps: (ui) => ui.navigate('library') },
  { name: 'library-installed', core: (core) => signedIn(core, { product: installed() }), steps: (ui) => ui.navigate('library') },
  {
    name: 'library-launch-failure',
    core: (core) =>
      signedIn(core, {
        product: installed({}, { overlayStatus: 'unavailable', canRequestLaunch: false, lastLaunchFailure: launchFailure({ reason: 'originalProcessExited', exitCode: 1, diagnostic: diagnostic() }) }),
      }),
    steps: async (ui) => {
      await ui.navigate('library');
      await ui.click('.support-issue details.technical summary');
    },
  },
  {
    name: 'library-downloading',
    core: (core) =>
      signedIn(core, {
        product: installed({ update: OFFER, canCancel: true, job: jobRecord({ receivedBytes: 5 << 20, expectedBytes: 10 << 20 }) }),
      }),
    steps: (ui) => ui.navigate('library'),
  },
  { name: 'library-damaged', core: (core) => signedIn(core, { product: installed(DAMAGED, NOT_LAUNCHABLE) }), steps: (ui) => ui.navigate('library') },
  {
    // Nothing on offer to install: the greyed Install, pressed, says why.
    name: 'library-install-reason',
    core: (core) => signedIn(core, { product: { detail: detailRecord({ installedVersion: null, canPrepare: false, update: { status: 'current' } }), runtime: runtimeRecord(NOT_LAUNCHABLE) } }),
    steps: async (ui) => {
      await ui.navigate('library');
      await ui.click('#product-primary-action');
      await ui.waitFor('#product-primary-action + .button-reason.shown');
    },
    expect: { inView: ['#product-primary-action + .button-reason', '#product-primary-action'] },
  },
  {
    // A sign-out while the download runs asks first.
    name: 'sign-out-installing',
    core: (core) =>
      signedIn(core, {
        product: installed({ update: OFFER, canCancel: true, job: jobRecord({ receivedBytes: 5 << 20, expectedBytes: 10 << 20 }) }),
      }),
    steps: async (ui) => {
      await ui.navigate('library');
      await ui.click('.profile-trigger');
      await ui.waitFor('.account-menu:popover-open .logout');
      await ui.click('.account-menu .logout');
      await ui.waitFor('dialog[open] .stay-button');
    },
    expect: { inView: ['dialog[open] .stay-button', 'dialog[open] .sign-out-button'] },
  },
  {
    name: 'library-repair-required',
    core: (core) =>
      signedIn(core, { product: installed({ update: OFFER, job: jobRecord({ state: 'failed', error: 'repairRequired' }) }, NOT_LAUNCHABLE) }),
    steps: (ui) => ui.navigate('library'),
  },
  {
    name: 'library-awaiting-exit',
    core: (core) =>
      signedIn(core, { product: installed({ update: OFFER, job: jobRecord({ state: 'awaitingExit' }) }, { overlayStatus: 'running', canRequestLaunch: false }) }),
    steps: (ui) => ui.navigate('library'),
  },
  {
    name: 'library-after-removal',
    core: (core) => {
      const product = installed();
      signedIn(core, { product });
      recovery(core, product, { uninstall: { status: 'uninstalled' } });
    },
    steps: async (ui) => {
      await openMenuItem(ui, 2);
      await ui.click('dialog[open] .zel-button.danger');
      // The dialog closes and the page offers the install again.
      const primary = () => document.querySelector('#product-primary-action')?.textContent ?? '';
      await ui.until(() => !document.querySelector('dialog[open]') && /Install|Установить/.test(primary()), 'Install after the removal');
    },
    expect: { inView: ['#product-primary-action'] },
  },
  { name: 'app-menu', core: (core) => signedIn(core, { product: installed() }), steps: openAppMenu },
  { name: 'app-menu-not-installed', core: (core) => signedIn(core), steps: openAppMenu },
  { name: 'file-check', core: (core) => signedIn(core, { product: installed() }), pointer: true, steps: (ui) => pointAtMenuItem(ui, 1) },
  {
    name: 'file-check-damaged',
    core: (core) => {
      const product = installed(DAMAGED, NOT_LAUNCHABLE);
      signedIn(core, { product });
      recovery(core, product, { verify: { status: 'repairRequired', version: '0.2.15', backups: [] } });
    },
    steps: async (ui) => {
      await openMenuItem(ui, 1);
      await ui.click('dialog[open] .check-button');
      await ui.waitFor('dialog[open] .reinstall-button');
    },
    expect: { inView: ['dialog[open] .check-button', 'dialog[open] .reinstall-button'] },
  },
  { name: 'app-menu-damaged', core: (core) => signedIn(core, { product: installed(DAMAGED, NOT_LAUNCHABLE) }), steps: openAppMenu },
  {
    name: 'file-check-refused',
    core: (core) => {
      signedIn(core, { product: installed() });
      refusing(core, { error: 'unavailable', reason: 'rootUnavailable' });
    },
    steps: async (ui) => {
      await openMenuItem(ui, 1);
      await ui.click('dialog[open] .check-button');
      await ui.waitFor('dialog[open] .state-text .refusal-text');
    },
    expect: { inView: ['dialog[open] .refusal-text', 'dialog[open] .check-button'] },
  },
  {
    // The app folder refuses writes: the check names it, the path as text that breaks anywhere.
    name: 'file-check-read-only',
    core: (core) => {
      signedIn(core, { product: installed() });
      refusing(core, { error: 'unavailable', reason: 'readOnly', folder: LONG_FOLDER });
      core.answer('managed_product_folder', { folder: LONG_FOLDER });
    },
    steps: async (ui) => {
      await openMenuItem(ui, 1);
      await ui.click('dialog[open] .check-button');
      await ui.waitFor('dialog[open] .state-text .folder-path');
    },
    expect: { inView: ['dialog[open] .refusal-text', 'dialog[open] .check-button'] },
  },
  {
    // The build left the app folder: the check is refused, and the read after it finds nothing installed.
    name: 'file-check-gone',
    core: (core) => {
      const product = installed();
      signedIn(core, { product });
      core.handle('product_recovery', () => {
        product.detail = detailRecord({ installedVersion: null, canPrepare: true, update: OFFER });
        return { error: 'invalidConfiguration' };
      });
    },
    steps: async (ui) => {
      await openMenuItem(ui, 1);
      await ui.click('dialog[open] .check-button');
      await ui.waitFor('dialog[open] .close-button');
    },
    expect: { inView: ['dialog[open] .state-text', 'dialog[open] .close-button'] },
  },
  {
    name: 'library-reinstall-refused',
    core: (core) => {
      signedIn(core, { product: installed(DAMAGED, NOT_LAUNCHABLE) });
      refusing(core, { error: 'unavailable', reason: 'releaseUnavailable' });
    },
    steps: async (ui) => {
      await ui.navigate('library');
      await ui.click('#product-primary-action');
      await ui.waitFor('.notice.refusal .refusal-remove');
    },
    expect: { inView: ['.notice.refusal .refusal-remove', '#product-primary-action'] },
  },
  {
    name: 'removal-strangers',
    core: (core) => {
      signedIn(core, { product: installed() });
      refusing(core, { error: 'invalidConfiguration', reason: 'strangers', entries: STRANGERS, more: 7 });
    },
    steps: async (ui) => {
      await openMenuItem(ui, 2);
      await ui.click('dialog[open] .zel-button.danger');
      await ui.waitFor('dialog[open] .refusal-entries li');
    },
    // The way on and the buttons stay in sight; the list scrolls inside the dialog.
    expect: { inView: ['dialog[open] .refusal-text', 'dialog[open] .zel-button.danger'] },
  },
  { name: 'removal', core: (core) => signedIn(core, { product: installed() }), pointer: true, steps: (ui) => pointAtMenuItem(ui, 2) },
  {
    name: 'removal-closed',
    core: (core) => signedIn(core, { product: installed() }),
    pointer: true,
    steps: async (ui) => {
      await pointAtMenuItem(ui, 2);
      await ui.pointer('dialog[open] .dialog-close', { click: true });
      await ui.until(() => !document.querySelector('dialog[open]'), 'the dialog closing');
    },
  },
  { name: 'problem-report', core: (core) => signedIn(core, { product: installed() }), steps: (ui) => openMenuItem(ui, 3) },
  {
    name: 'problem-report-preview',
    core: (core) => signedIn(core, { product: installed() }),
    steps: async (ui) => {
      await openMenuItem(ui, 3);
      await ui.click('dialog[open] .report-actions button');
      await ui.click('dialog[open] details.contents summary');
    },
    // Send and Don't send stay in sight while the contents are open.
    expect: { inView: ['dialog[open] .report-actions .zel-button:first-child', 'dialog[open] .report-actions .zel-button:last-child'] },
  },
  {
    name: 'video',
    core: (core) => signedIn(core, { product: installed() }),
    steps: async (ui) => {
      await ui.navigate('library');
      await ui.click('#product-tab-video');
      await ui.waitFor('.overview-player');
    },
    // Laid over the bottom of the picture: a bar and a row of buttons, with the line of a failed start.
    expect: { maxHeight: { '.overview-player .controls': 120 } },
  },
  {
    name: 'version',
    core: (core) => signedIn(core, { product: installed() }),
    steps: async (ui) => {
      await ui.navigate('library');
      await ui.click('#product-tab-version');
    },
  },
  {
    name: 'account-menu',
    core: (core) => signedIn(core, { email: LONG_EMAIL }),
    steps: async (ui) => {
      await ui.click('.profile-trigger');
      await ui.waitFor('.account-menu:popover-open .identity-email');
    },
  },
  { name: 'settings', core: (core) => signedIn(core), steps: (ui) => ui.navigate('settings') },
  {
    // The build installed needs repair: the settings card says so, names the version and offers Reinstall.
    name: 'settings-needs-repair',
    core: (core) => signedIn(core, { product: installed(DAMAGED, NOT_LAUNCHABLE) }),
    steps: async (ui) => {
      await ui.navigate('library');
      await ui.waitFor('#product-primary-action');
      await ui.navigate('settings');
      await ui.waitFor('.update-status .settings-reinstall');
    },
  },
  {
    name: 'settings-without-tray',
    core: (core) => {
      signedIn(core);
      core.answer('launcher_window_close_action', 'exit');
    },
    steps: (ui) => ui.navigate('settings'),
  },
  {
    name: 'settings-startup-notice',
    core: (core) => {
      signedIn(core);
      core.answer('updater_status', { status: 'startupUnavailable' });
    },
    steps: async (ui) => {
      await ui.navigate('settings');
      await ui.waitFor('.section-help');
      await ui.click('.launcher-update details summary');
    },
  },
  { name: 'support', core: (core) => signedIn(core), steps: (ui) => ui.navigate('support') },
  {
    name: 'support-conversation',
    core: (core) => signedIn(core, CONVERSATION),
    steps: openConversation,
    // The newest message whole and two before it in sight at every size, beside the whole reply box.
    expect: { inView: ['#support-reply', '.reply button[type="submit"]', '.history .message:last-of-type'], shows: { '.history .message': 3 } },
  },
  {
    name: 'support-conversation-switched',
    core: (core) => signedIn(core, CONVERSATION),
    steps: async (ui) => {
      await openConversation(ui);
      await ui.click('.thread:nth-of-type(2)');
      await ui.until(() => document.querySelector('.thread:nth-of-type(2)[aria-current="true"]') && document.querySelector('.history .message'), 'the second conversation');
    },
    expect: { inView: ['.history .message:last-of-type'], shows: { '.history .message': 3 } },
  },
  {
    name: 'support-new-request',
    core: (core) => signedIn(core, SUPPORT),
    steps: async (ui) => {
      await ui.navigate('support');
      await ui.click('.support-heading .zel-button');
      await ui.waitFor('#support-subject');
    },
    expect: { inView: ['.new-request button[type="submit"]'] },
  },
  {
    // The empty form's greyed Send, pressed, says what is missing.
    name: 'support-send-reason',
    core: (core) => signedIn(core, SUPPORT),
    steps: async (ui) => {
      await ui.navigate('support');
      await ui.click('.support-heading .zel-button');
      await ui.waitFor('#support-subject');
      await ui.click('.new-request button[type="submit"][aria-disabled="true"]');
      await ui.waitFor('.new-request .button-reason.shown');
    },
    expect: { inView: ['.new-request .button-reason'] },
  },
  {
    name: 'support-close-confirmation',
    core: (core) => signedIn(core, SUPPORT),
    steps: async (ui) => {
      await openConversation(ui);
      await ui.click('.conversation-actions .zel-button');
      await ui.waitFor('dialog[open]');
    },
  },
  {
    name: 'launcher-update',
    core: (core) => {
      signedIn(core);
      core.answer('launcher_update_status', { status: 'available', version: '0.2.68', required: true, automatic: false });
    },
    steps: (ui) => ui.waitFor('.update-dialog'),
  },
  {
    name: 'launcher-update-blocked',
    core: (core) => {
      signedIn(core, { product: installed({}, { overlayStatus: 'running', canRequestLaunch: false }) });
      core.answer('launcher_update_status', { status: 'ready', version: '0.2.68', required: true, automatic: false });
      core.fail('lifecycle_stop_overlay', null);
    },
    steps: async (ui) => {
      await ui.click('.update-dialog .zel-button');
      await ui.waitFor('.update-dialog [role="alert"]');
    },
  },
  {
    name: 'theme-tooltip',
    core: (core) => signedIn(core),
    pointer: true,
    steps: async (ui) => {
      const hint = () => document.querySelector('.theme-cycle').title;
      // Onto the button from beside it (the pointer may already rest where the last state left it).
      await ui.pointer('.theme-cycle', { dx: 30 });
      await ui.pointer('.theme-cycle');
      await ui.tooltipShows(hint());
      // A click hides the tooltip; the hand moves a little on the button and it names the new choice.
      await ui.pointer('.theme-cycle', { click: true });
      await ui.pointer('.theme-cycle', { dx: 3 });
      await ui.tooltipShows(hint());
    },
  },
];
