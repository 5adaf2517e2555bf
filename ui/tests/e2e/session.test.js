// The launcher page against the real core: the demo platform's account signs in, the library comes from the
// platform, the account menu shows the account's e-mail, and signing out returns to the form.
import { afterAll, afterEach, beforeEach, describe, expect, test } from 'vitest';
import { closeBrowser, newContext } from '../browser/browser.js';
import { bindToHost, startCoreHost, startDemoPlatform } from './core-host.js';

afterAll(closeBrowser);

let platform;
let host;
let context;

beforeEach(async () => {
  platform = await startDemoPlatform();
  host = await startCoreHost(platform);
  context = await newContext({ reducedMotion: 'reduce' });
  await context.addInitScript(() => localStorage.setItem('corvane.launcher.locale', 'en'));
  await bindToHost(context, host);
});

afterEach(async () => {
  await context?.close();
  await host?.stop();
  await platform?.stop();
});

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

    await page.getByRole('button', { name: 'Account' }).click();
    await page.getByRole('menu', { name: 'Account' }).getByText(platform.account.email).waitFor();
    await page.getByRole('menuitem', { name: 'Sign out' }).click();
    await page.getByRole('heading', { name: 'Welcome to Zel' }).waitFor();
    expect(host.calls.map((call) => call.cmd)).toContain('launcher_logout');
    expect(page.errors).toEqual([]);
  });
});
