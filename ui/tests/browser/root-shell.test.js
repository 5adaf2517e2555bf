// The launcher page behind the fake core: the status channel, the title bar and the link handler.
import { afterAll, describe, expect, test } from 'vitest';
import { closeBrowser, newContext, openRoot } from './browser.js';

afterAll(closeBrowser);

const callsOf = (page, cmd) => page.evaluate((name) => window.fakeCore.callsOf(name).map((call) => call.args), cmd);
const countOf = async (page, cmd) => (await callsOf(page, cmd)).length;
/** Lets every command already sent reach the fake core, which answers each one task later. */
const settle = (page) => page.evaluate(() => new Promise((resolve) => setTimeout(() => setTimeout(resolve, 0), 0)));

const snapshot = (fields = {}) => ({
  revision: 4,
  dotaStatus: 'notRunning',
  overlayStatus: 'stopped',
  autostartEnabled: false,
  autostartAvailable: true,
  canRequestLaunch: false,
  ...fields,
});

test('the real page without a command bridge shows the unavailable session and raises no error', async () => {
  const context = await newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  await page.goto('/');
  await page.getByRole('heading', { name: 'Сеанс недоступен', level: 1 }).waitFor();
  expect(await page.evaluate(() => ({ lang: document.documentElement.lang, title: document.title }))).toEqual({ lang: 'ru', title: 'Лаунчер Zel' });
  expect(errors).toEqual([]);
  await context.close();
});

test('the real page fetches the brand font\'s Cyrillic letters after its first frame, before any view draws them', async () => {
  const context = await newContext();
  const page = await context.newPage();
  await page.goto('/');
  await page.getByRole('heading', { name: 'Сеанс недоступен', level: 1 }).waitFor();
  // This page draws no Cyrillic in the brand font; the sign-in form's heading does, and its letters are to be
  // there before it, or the heading first shows in a fallback font and changes under the user's eyes.
  expect(await page.locator('h1').evaluate((h1) => getComputedStyle(h1).fontFamily)).not.toContain('Golos');
  await expect.poll(() => page.evaluate(() => document.fonts.check("800 16px 'Golos Text'", 'Вход'))).toBe(true);
  await context.close();
});

describe('status channel', () => {
  test('the first record counts whatever its revision, then only higher ones; each accepted one re-reads the sign-in', async () => {
    const context = await newContext();
    const page = await openRoot(context, (core) => {
      core.answer('launcher_initialize', { status: 'ready' });
      core.handle('lifecycle_subscribe', (args) => new Promise((resolve) => (window.releaseSubscribe = () => resolve(core.subscribe(args.onStatus)))));
    });
    await page.locator('.rail').waitFor();
    await settle(page);
    expect(await countOf(page, 'launcher_initialize')).toBe(1);

    await page.evaluate((first) => {
      window.fakeCore.snapshot = first;
      window.releaseSubscribe();
    }, snapshot({ revision: 4 }));
    await expect.poll(() => countOf(page, 'launcher_initialize')).toBe(2);

    await page.evaluate(
      (records) => records.forEach((record) => window.fakeCore.setSnapshot(record)),
      [
        snapshot({ revision: 4, autostartEnabled: true }),
        snapshot({ revision: 2 }),
        { ...snapshot({ revision: 9 }), extra: 1 },
        snapshot({ revision: 9, dotaStatus: 'notRunning', canRequestLaunch: true }),
        snapshot({ revision: 5, overlayStatus: 'starting' }),
        snapshot({ revision: 6, overlayStatus: 'running' }),
      ],
    );
    // Of these only revision 5 (mid-start: no re-read) and 6 were taken: the re-read of 6 comes, and no other.
    await expect.poll(() => countOf(page, 'launcher_initialize')).toBe(3);
    await settle(page);
    expect(await countOf(page, 'launcher_initialize')).toBe(3);
    expect(await page.getByRole('alert').count()).toBe(0);
    expect(page.errors).toEqual([]);
    await context.close();
  });

  test('a refused subscription is tried again until the channel stands', async () => {
    const context = await newContext();
    const page = await openRoot(context, (core) => {
      core.answer('launcher_initialize', { status: 'ready' });
      let attempts = 0;
      core.handle('lifecycle_subscribe', (args) => {
        attempts += 1;
        return attempts === 1 ? { error: 'status service busy' } : core.subscribe(args.onStatus);
      });
    });
    await page.locator('.rail').waitFor();
    await expect.poll(() => countOf(page, 'lifecycle_subscribe'), { timeout: 10000 }).toBe(2);
    expect(await page.evaluate(() => window.fakeCore.subscriberIds.length)).toBe(1);
    const before = await countOf(page, 'launcher_initialize');
    await page.evaluate((record) => window.fakeCore.setSnapshot(record), snapshot({ revision: 1 }));
    await expect.poll(() => countOf(page, 'launcher_initialize')).toBe(before + 1);
    await context.close();
  });
});

describe('title bar', () => {
  test('a press on the bar or the word mark drags; buttons, the secondary button and the second press of a double click do not', async () => {
    const context = await newContext();
    const page = await openRoot(context);
    const bar = page.locator('.window-chrome');
    const box = await bar.boundingBox();
    const drags = () => countOf(page, 'launcher_window_start_dragging');

    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.up();
    await expect.poll(drags).toBe(1);

    const mark = await page.locator('.window-wordmark').boundingBox();
    await page.mouse.click(mark.x + 5, mark.y + 5);
    await expect.poll(drags).toBe(2);

    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2, { button: 'right' });
    await page.mouse.dblclick(box.x + box.width / 2, box.y + box.height / 2);
    await page.getByRole('button', { name: 'Свернуть' }).click();
    await expect.poll(() => countOf(page, 'launcher_window_minimize')).toBe(1);
    await settle(page);
    // The double click's first press alone.
    expect(await drags()).toBe(3);
    expect(await countOf(page, 'launcher_window_toggle_maximize')).toBe(0);
    await context.close();
  });

  test('a failed window action shows its error until the next action, in the chosen language', async () => {
    const context = await newContext();
    await context.addInitScript(() => localStorage.setItem('corvane.launcher.locale', 'en'));
    const page = await openRoot(context, (core) => core.fail('launcher_window_minimize', 'window refused'));
    const minimize = page.getByRole('button', { name: 'Minimize' });
    expect(await minimize.getAttribute('title')).toBe('Minimize');
    expect(await page.getByRole('button', { name: 'Close window' }).getAttribute('title')).toBe('Close window; Zel stays in the tray');

    await minimize.click();
    const error = page.getByRole('alert').filter({ hasText: 'Window action unavailable. Try again.' });
    await error.waitFor();
    // Something other than a window action leaves it in place.
    await page.locator('input[name="email"]').fill('p@example.com');
    expect(await error.isVisible()).toBe(true);

    await page.getByRole('button', { name: 'Close window' }).click();
    await error.waitFor({ state: 'detached' });
    // The error goes as the action starts; the call reaches the core after it.
    await expect.poll(() => countOf(page, 'launcher_window_close')).toBe(1);
    await context.close();
  });
});

describe('links', () => {
  /** Puts a link with `href` into the page content and clicks it. */
  async function clickLink(page, href) {
    await page.evaluate((text) => {
      const link = document.createElement('a');
      link.href = text;
      link.textContent = 'test link';
      link.className = 'test-link';
      document.querySelector('#launcher-content').prepend(link);
    }, href);
    await page.locator('.test-link').click();
    await page.evaluate(() => document.querySelector('.test-link').remove());
  }

  test('only the site table and the channel reach the core; any other address shows the alert', async () => {
    const context = await newContext();
    const page = await openRoot(context);
    const alert = page.getByRole('alert').filter({ hasText: 'Не удалось открыть браузер. Скопируйте адрес и откройте его в браузере:' });
    const cases = [
      ['https://corvane.gg/', 'home'],
      ['https://corvane.gg/account', 'account'],
      ['https://corvane.gg/help', 'help'],
      ['https://corvane.gg/help/errors', 'supportErrors'],
      ['https://corvane.gg/register', 'register'],
      ['https://corvane.gg/products/overlay', 'overlay'],
      ['https://t.me/corvane', 'telegram'],
      ['https://corvane.gg:443/account', 'account'],
      ['https://corvane.gg/help/', null],
      ['https://corvane.gg/HELP', null],
      ['https://corvane.gg/help?ref=launcher', null],
      ['https://corvane.gg/help#faq', null],
      ['http://corvane.gg/help', null],
      ['https://corvane.gg:8443/help', null],
      ['https://me@corvane.gg/help', null],
      ['/help', null],
      ['https://example.com/', null],
    ];
    const sent = [];
    for (const [href, target] of cases) {
      await clickLink(page, href);
      if (target) {
        sent.push({ target });
        await expect.poll(() => callsOf(page, 'launcher_open_link')).toEqual(sent);
        expect(await alert.count(), href).toBe(0);
      } else {
        await alert.waitFor();
        // The address clicked is there to copy.
        expect(await alert.locator('.link-address code').textContent(), href).toBe(href);
        await clickLink(page, 'https://corvane.gg/');
        sent.push({ target: 'home' });
        await alert.waitFor({ state: 'detached' });
      }
    }
    await expect.poll(() => callsOf(page, 'launcher_open_link')).toEqual(sent);
    expect(page.url()).toContain('/tests/root/');
    await context.close();
  });

  // Where no browser opens, the note gives the address to copy; it goes when dismissed or when the page changes,
  // and it never pushes the sign-in form out of sight.
  test('a link the browser does not open shows its address until dismissed or the page changes', async () => {
    const context = await newContext({ viewport: { width: 768, height: 568 } });
    await context.addInitScript(() => localStorage.setItem('corvane.launcher.locale', 'en'));
    const page = await openRoot(context, (core) => core.fail('launcher_open_link', null));
    const note = page.locator('.link-failure');
    const submit = page.locator('button.login-submit');
    const inView = () => submit.evaluate((button) => button.getBoundingClientRect().bottom <= window.innerHeight);
    expect(await inView()).toBe(true);
    await page.getByRole('link', { name: 'Need help signing in?' }).click();
    await note.waitFor();
    expect(await note.locator('.link-address code').textContent()).toBe('https://corvane.gg/help');
    expect(await inView()).toBe(true);
    await note.getByRole('button', { name: 'Dismiss' }).click();
    await note.waitFor({ state: 'detached' });
    await page.getByRole('link', { name: 'Need help signing in?' }).click();
    await note.waitFor();
    // Signing in changes the page: the note about the form's link goes.
    await page.evaluate(() => window.fakeCore.answer('launcher_login', { status: 'ready' }));
    await page.locator('input[name="email"]').fill('user@example.com');
    await page.locator('input[name="password"]').fill('password');
    await submit.click();
    await note.waitFor({ state: 'detached' });
    expect(page.errors).toEqual([]);
    await context.close();
  });

  test("the form's links open through the core; a refused command shows the alert, cleared before the next command returns", async () => {
    const context = await newContext();
    await context.addInitScript(() => localStorage.setItem('corvane.launcher.locale', 'en'));
    const page = await openRoot(context, (core) => core.fail('launcher_open_link', null));
    const alert = page.getByRole('alert').filter({ hasText: 'Could not open your browser. Copy the address and open it in your browser:' });
    await page.getByRole('link', { name: 'Need help signing in?' }).click();
    await alert.waitFor();
    await page.evaluate(() => window.fakeCore.handle('launcher_open_link', () => new Promise((resolve) => (window.releaseLink = () => resolve({ value: null })))));
    await page.getByRole('link', { name: 'Create a free account' }).click();
    await alert.waitFor({ state: 'detached' });
    // The alert goes as the link is clicked; the call follows a moment later and is still unanswered.
    await expect.poll(() => callsOf(page, 'launcher_open_link')).toEqual([{ target: 'help' }, { target: 'register' }]);
    await page.evaluate(() => window.releaseLink());
    expect(page.url()).toContain('/tests/root/');
    await context.close();
  });
});
