// The launcher page against the real core and the demo platform: sign-in and sign-out with the demo account, the
// library, the overlay installed, launched and stopped, a launch failure, a problem report and a ticket.
import { existsSync } from 'node:fs';
import { mkdir, open, readdir, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { afterAll, afterEach, beforeEach, describe, expect, test } from 'vitest';
import { closeBrowser, newContext } from '../browser/browser.js';
import { newRequestId } from '../../src/lib/account/workspace-records.js';
import { isLaunchFailure } from '../../src/lib/lifecycle/launch-failure.js';
import { readCatalogView } from '../../src/lib/session/catalog-store.js';
import { bindToHost, startCoreHost, startDemoPlatform } from './core-host.js';

afterAll(closeBrowser);

let platform;
let host;
let context;

async function start(options) {
  platform = await startDemoPlatform(options);
  host = await startCoreHost(platform);
  context = await newContext({ reducedMotion: 'reduce' });
  await context.addInitScript(() => localStorage.setItem('corvane.launcher.locale', 'en'));
  await bindToHost(context, host);
}

async function stop() {
  await context?.close();
  await host?.stop();
  await platform?.stop();
}

beforeEach(() => start());
afterEach(stop);

async function openLauncher() {
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(error.message));
  await page.goto('/');
  return page;
}

async function signIn(page, { email, password }) {
  await page.getByRole('heading', { name: 'Welcome to Zel' }).waitFor();
  await page.locator('input[name="email"]').fill(email);
  await page.locator('input[name="password"]').fill(password);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
}

describe('session against the demo platform', () => {
  test('a wrong password is refused and the form stays', async () => {
    const page = await openLauncher();
    await signIn(page, { email: platform.account.email, password: `${platform.account.password}x` });
    await page.getByText('Could not sign in. Check your email and password and try again.').waitFor();
    expect(await page.locator('input[name="email"]').inputValue()).toBe(platform.account.email);
    expect(host.calls.filter((call) => call.cmd === 'launcher_login')).toHaveLength(1);
    expect(page.errors).toEqual([]);
  });

  test('signs in with the demo account, shows the library and the account, and signs out', async () => {
    const page = await openLauncher();
    await signIn(page, platform.account);

    // The home page's card and the library both come from the platform's library.
    await expect.poll(() => page.locator('article.hero-card').getByRole('heading', { level: 2 }).textContent()).toBe('Corvane Overlay');
    await page.getByRole('button', { name: 'Library' }).first().click();
    await page.getByRole('heading', { name: 'Library', level: 1 }).waitFor();
    await expect.poll(() => page.locator('.product-item').allTextContents()).toEqual([expect.stringContaining('Corvane Overlay')]);
    await expect.poll(() => page.locator('#product-primary-action').textContent()).toContain('Install Overlay');
    expect(platform.log.some((line) => line.startsWith('GET /v1/') && line.includes('-> 200'))).toBe(true);

    // Choosing the installed program: the host has no window and so no file dialog, and answers the catalog view
    // as it stands, which the interface's check takes whole.
    const selected = JSON.parse(
      await page.evaluate(() => window.webkit.messageHandlers.zel.postMessage(JSON.stringify({ v: 1, cmd: 'catalog_select_install', args: {} }))),
    );
    expect(selected.ok).toBe(true);
    expect(readCatalogView(selected.value)).toEqual(selected.value);
    expect(selected.value.products[0]).toMatchObject({ availability: 'notDiscovered', canSelectInstall: true });

    await page.getByRole('button', { name: 'Account' }).click();
    await page.getByRole('menu', { name: 'Account' }).getByText(platform.account.email).waitFor();
    await page.getByRole('menuitem', { name: 'Sign out' }).click();
    await page.getByRole('heading', { name: 'Welcome to Zel' }).waitFor();
    expect(host.calls.map((call) => call.cmd)).toContain('launcher_logout');
    expect(host.errors).toEqual([]);
    expect(page.errors).toEqual([]);
  });
});

describe('the overlay against the demo platform', () => {
  const primary = (page) => page.locator('#product-primary-action');
  const answersOf = (cmd) => host.calls.filter((call) => call.cmd === cmd).map((call) => call.answer);

  /** Signed in, on the library offering the install. */
  async function openLibraryToInstall() {
    // The published overlay is the demo's stand-in; this behaviour file above its installed copy makes it run,
    // windowless, until it is stopped.
    await mkdir(host.dataFolder, { recursive: true });
    await writeFile(join(host.dataFolder, 'behaviour'), 'hang\n');
    const page = await openLauncher();
    await signIn(page, platform.account);
    await page.getByRole('button', { name: 'Library' }).first().click();
    await expect.poll(() => primary(page).textContent()).toContain('Install Overlay');
    return page;
  }

  /** Starts the game, launches the installed copy from the page (it writes its ready file), and stops it again. */
  async function launchAndStopWithTheGame(page) {
    await platform.dota2('start');
    await expect.poll(() => primary(page).textContent(), { timeout: 60_000 }).toContain('Launch Overlay');
    await expect.poll(() => primary(page).isEnabled()).toBe(true);
    await primary(page).click();
    await expect.poll(() => primary(page).textContent(), { timeout: 60_000 }).toContain('Stop Overlay');
    // The overlay that runs is the installed copy.
    await expect.poll(() => existsSync(join(host.dataFolder, 'ready')), { timeout: 60_000 }).toBe(true);
    await primary(page).click();
    await expect.poll(() => primary(page).textContent(), { timeout: 60_000 }).toContain('Launch Overlay');
  }

  test('installs the offered build to installed, and launches it only while the game runs, stops it, and reports an overlay that exits with code 1', async () => {
    const page = await openLibraryToInstall();
    await primary(page).click();
    // Installed and checked, the build waits for the game: the page offers no launch, and the core refuses one.
    await expect.poll(() => primary(page).textContent(), { timeout: 150_000 }).toContain('Waiting for Dota 2');
    expect(await primary(page).isDisabled()).toBe(true);
    const details = answersOf('managed_product_read').filter((answer) => answer.ok).map((answer) => answer.value.detail);
    expect(details.at(-1)).toMatchObject({ installedVersion: '0.2.15', job: { state: 'installed' } });
    // Every state the page was shown moved forward through the install's stages (which of them a read caught
    // depends on timing) and none went back or failed.
    const STAGES = ['checking', 'downloading', 'verifying', 'staging', 'awaitingExit', 'publishing', 'checkingHealth', 'installed'];
    const seen = details.filter((detail) => detail.job).map((detail) => STAGES.indexOf(detail.job.state));
    expect(seen.length).toBeGreaterThan(0);
    expect(seen.every((stage, at) => stage >= 0 && (at === 0 || stage >= seen[at - 1]))).toBe(true);
    // The check after the install ran the build once; what it left says nothing about a launch.
    await rm(join(host.dataFolder, 'ready'), { force: true });
    const refused = await page.evaluate(() => window.webkit.messageHandlers.zel.postMessage(JSON.stringify({ v: 1, cmd: 'lifecycle_launch_overlay', args: {} })));
    expect(JSON.parse(refused)).toMatchObject({ ok: false });
    expect(existsSync(join(host.dataFolder, 'ready'))).toBe(false);

    await launchAndStopWithTheGame(page);

    // An overlay that exits with code 1 right away: the core reports the exit once it drained the process.
    await writeFile(join(host.dataFolder, 'behaviour'), 'exit 1\n');
    await primary(page).click();
    await page.getByText('ZEL-LAUNCH-006').first().waitFor({ timeout: 60_000 });
    const readRuntime = async () => (await host.call('managed_product_read', { request: { productKey: 'corvane-overlay' } })).value.runtime;
    await expect.poll(async () => (await readRuntime()).lastLaunchFailure?.originalDrained).toBe(true);
    const runtime = await readRuntime();
    expect(runtime.lastLaunchFailure).toMatchObject({ reason: 'originalProcessExited', exitCode: 1, originalDrained: true });
    expect(isLaunchFailure(runtime.lastLaunchFailure)).toBe(true);
    await platform.dota2('stop');
    expect(page.errors).toEqual([]);
  });

  test('a build damaged while the game is closed: Check files finds it, the page offers Reinstall, which mends it, and it launches', async () => {
    const page = await openLibraryToInstall();
    await primary(page).click();
    // Installed, the build waits for the game (or offers its launch, where another game runs on this machine).
    const installed = async () => /Waiting for Dota 2|Launch Overlay/.test(await primary(page).textContent()) && (await page.locator('.job-area').count()) === 0;
    await expect.poll(installed, { timeout: 150_000 }).toBe(true);
    const line = () => page.locator('.product-item .item-line').textContent();
    // The list names the state as the footer does: waiting for the game, or installed where a game runs here.
    expect(await line()).toMatch(/^(Waiting for Dota 2|Installed)$/);

    // Bytes of the installed executable overwritten, the game closed.
    const versions = join(host.dataFolder, 'updates', 'corvane-overlay', 'versions');
    const [build] = await readdir(versions);
    const executable = join(versions, build, 'corvane-overlay.exe');
    const file = await open(executable, 'r+');
    await file.write('overwritten', 64);
    await file.close();

    await page.locator('.settings-trigger').click();
    await page.getByRole('menuitem', { name: 'Check files' }).click();
    const dialog = page.getByRole('dialog', { name: 'Check files' });
    await dialog.locator('.check-button').click();
    await dialog.getByText('Some files are missing or damaged.', { exact: false }).waitFor();
    // The first read sent after the check's answer already tells what the check found.
    const check = host.calls.find((call) => call.cmd === 'product_recovery' && call.args.request.operation.action === 'verify');
    const readAfter = () => host.calls.find((call) => call.cmd === 'managed_product_read' && call.sent > check.answered);
    await expect.poll(() => Boolean(readAfter()?.answer)).toBe(true);
    expect(readAfter().answer.value.detail.repairRequired).toBe(true);
    await dialog.getByRole('button', { name: 'Close' }).click();
    // The page says what the check found, and offers the way on.
    await expect.poll(line).toBe('Needs repair');
    await expect.poll(() => primary(page).textContent()).toContain('Reinstall');
    expect(await page.locator('.notice .notice-title').allTextContents()).toContain('Installation needs repair');
    await expect.poll(() => primary(page).isEnabled()).toBe(true);

    await primary(page).click();
    await expect.poll(installed, { timeout: 150_000 }).toBe(true);
    // The list names the state as the footer does: waiting for the game, or installed where a game runs here.
    expect(await line()).toMatch(/^(Waiting for Dota 2|Installed)$/);
    const repairs = answersOf('product_recovery').filter((answer) => answer.ok && answer.value.status === 'repaired');
    expect(repairs).toHaveLength(1);

    // The mended copy launches with the game.
    await rm(join(host.dataFolder, 'ready'), { force: true });
    await launchAndStopWithTheGame(page);
    await platform.dota2('stop');
    expect(host.errors).toEqual([]);
    expect(page.errors).toEqual([]);
  });

  test('an install of a large build names each phase the core reports, in turn, and none that is not running', async () => {
    await stop();
    await start({ buildSize: '96M' });
    const page = await openLauncher();
    await signIn(page, platform.account);
    await page.getByRole('button', { name: 'Library' }).first().click();
    await expect.poll(() => primary(page).textContent()).toContain('Install Overlay');
    // Every heading the job area shows, in the order it shows them.
    await page.evaluate(() => {
      window.headings = [];
      const note = () => {
        const text = document.querySelector('.job-heading > span')?.textContent ?? '';
        if (text && window.headings.at(-1) !== text) window.headings.push(text);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    const reads = host.calls.length;

    await primary(page).click();
    await expect.poll(() => primary(page).textContent(), { timeout: 150_000 }).toContain('Waiting for Dota 2');
    expect(await page.locator('.job-heading').count()).toBe(0);
    // The phases the core reported to the page's reads, in order; the page named each of them and nothing else,
    // as the first install that it is, never as an update.
    const LABELS = {
      checking: 'Checking the version on offer',
      downloading: 'Downloading Overlay',
      verifying: 'Verifying the build',
      staging: 'Preparing the installation',
      awaitingExit: 'Finishing Overlay installation',
      publishing: 'Completing the installation',
      checkingHealth: 'Checking build health',
    };
    // An installed job whose build waits for a restart is still installing.
    const labelOf = ({ job, update }) =>
      job.state === 'installed' && update?.status === 'restartRequired' && update.releaseSequence === job.releaseSequence
        ? 'Installing Overlay'
        : LABELS[job.state];
    const reported = host.calls
      .slice(reads)
      .filter((call) => call.cmd === 'managed_product_read' && call.answer.ok && call.answer.value.detail.job)
      .map((call) => labelOf(call.answer.value.detail))
      .filter((label, at, all) => label && all[at - 1] !== label);
    expect(reported.length).toBeGreaterThan(0);
    expect(await page.evaluate(() => window.headings)).toEqual(reported);
    expect(page.errors).toEqual([]);
  });
});

describe('support against the demo platform, through the page bridge', () => {
  // One command the way the page's transport sends it, through the bound bridge to the host and the platform.
  const bridge = async (page, cmd, args) =>
    JSON.parse(await page.evaluate(([name, values]) => window.webkit.messageHandlers.zel.postMessage(JSON.stringify({ v: 1, cmd: name, args: values })), [cmd, args]));
  const workspace = (page, request) => bridge(page, 'launcher_account_workspace', { request });

  test('a problem report is previewed and sent once, and a ticket is created, replied to and closed', async () => {
    const page = await openLauncher();
    await signIn(page, platform.account);
    await page.getByRole('button', { name: 'Account' }).waitFor();

    const prepared = await bridge(page, 'launcher_prepare_manual_support_report', { description: 'It closes.' });
    expect(prepared).toMatchObject({ ok: true, value: { report: expect.stringContaining('It closes.') } });
    const { requestId } = prepared.value;
    const sent = await bridge(page, 'launcher_send_support_report', { requestId });
    expect(sent).toMatchObject({ ok: true, value: { ticketId: expect.any(String) } });
    // A send repeated with the same request id is the same ticket, not a second report.
    expect(await bridge(page, 'launcher_send_support_report', { requestId })).toMatchObject({ ok: true, value: { ticketId: sent.value.ticketId } });

    const created = await workspace(page, { operation: 'create', requestId: newRequestId(), subject: 'Hello', category: 'general', message: 'First words' });
    expect(created, JSON.stringify(created)).toMatchObject({ ok: true, value: { ticketId: expect.any(String) } });
    const { ticketId } = created.value;
    const replied = await workspace(page, { operation: 'reply', ticketId, requestId: newRequestId(), expectedVersion: 1, message: 'More words' });
    expect(replied, JSON.stringify(replied)).toMatchObject({ ok: true, value: { ticketId } });
    const closed = await workspace(page, { operation: 'close', ticketId, requestId: newRequestId(), expectedVersion: 2 });
    expect(closed, JSON.stringify(closed)).toMatchObject({ ok: true, value: { ticketId } });
    const read = await workspace(page, { operation: 'read', ticketId, cursor: null });
    expect(read.value.ticket.status).toBe('closed');
    expect(read.value.messages).toHaveLength(2);
    expect(host.errors).toEqual([]);
    expect(page.errors).toEqual([]);
  });
});
