// The launcher page behind the fake core: start-up, the sign-in form, the unavailable session and language.
import { mkdir } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { afterAll, describe, expect, test } from 'vitest';
import { closeBrowser, newContext, openRoot } from './browser.js';
import { eventually } from './test-pages.js';

const SHOTS = fileURLToPath(new URL('../../build-artifacts/screenshots/', import.meta.url));

afterAll(closeBrowser);

/** Page-side set-up: `launcher_initialize` waits until the test calls `window.releaseInitialize(value)`. */
function holdInitialize(core) {
  core.handle('launcher_initialize', () => new Promise((resolve) => (window.releaseInitialize = (value) => resolve({ value }))));
}

const release = (page, value) => page.waitForFunction(() => typeof window.releaseInitialize === 'function').then(() => page.evaluate((v) => window.releaseInitialize(v), value));
const callsOf = (page, cmd) => page.evaluate((name) => window.fakeCore.callsOf(name).map((call) => call.args), cmd);
const documentLanguage = (page) => page.evaluate(() => ({ lang: document.documentElement.lang, title: document.title }));

async function chooseLanguage(page, from, to) {
  const menu = page.getByRole('combobox', { name: from });
  await menu.click();
  await page.getByRole('option', { name: to }).click();
}

describe('first start', () => {
  test('opens in Russian, shows the form once the saved sign-in is checked, and keeps English across a reload', async () => {
    const context = await newContext();
    const page = await openRoot(context, holdInitialize);

    expect(await documentLanguage(page)).toEqual({ lang: 'ru', title: 'Лаунчер Zel' });
    await expect.poll(() => page.getByRole('heading', { name: 'Открываем Launcher' }).isVisible()).toBe(true);
    expect(await page.getByText('Проверяем сохранённый вход…').isVisible()).toBe(true);
    // The guest controls belong to the signed-out screens: the opening state has none.
    expect(await page.locator('.guest-controls').count()).toBe(0);
    expect(await page.locator('meta[name="description"]').getAttribute('content')).toBe('Безопасный автономный лаунчер для продуктов Zel.');

    await release(page, { status: 'signedOut' });
    await page.getByRole('heading', { name: 'Ваши продукты. Один аккаунт.' }).waitFor();
    expect(await page.getByRole('heading', { name: 'Войти в Zel' }).isVisible()).toBe(true);
    expect(await page.getByRole('button', { name: 'Войти', exact: true }).isVisible()).toBe(true);
    expect(await callsOf(page, 'catalog_initialize')).toHaveLength(1);
    expect(await page.getByRole('combobox', { name: 'Оформление' }).isVisible()).toBe(true);

    await chooseLanguage(page, 'Язык интерфейса', 'English');
    expect(await documentLanguage(page)).toEqual({ lang: 'en', title: 'Zel Launcher' });
    expect(await page.getByRole('heading', { name: 'Your products. One account.' }).isVisible()).toBe(true);
    expect(await page.getByRole('button', { name: 'Sign in', exact: true }).isVisible()).toBe(true);
    expect(await page.locator('meta[name="description"]').getAttribute('content')).toBe('The secure standalone launcher for Zel products.');

    await page.reload();
    // The load event does not wait for the page's module entry, which the test page imports on its own.
    await page.getByRole('heading', { name: 'Opening Launcher' }).waitFor();
    expect(await documentLanguage(page)).toEqual({ lang: 'en', title: 'Zel Launcher' });
    expect(await page.getByText('Checking your saved sign-in…').isVisible()).toBe(true);
    await release(page, { status: 'signedOut' });
    await page.getByRole('heading', { name: 'Welcome to Zel' }).waitFor();
    expect(page.errors).toEqual([]);
    await context.close();
  });
});

describe('sign-in form', () => {
  test.each([
    { locale: 'ru', submit: 'Войти', connecting: 'Подключаемся', error: 'Не удалось войти. Проверьте почту и пароль и попробуйте снова.' },
    { locale: 'en', submit: 'Sign in', connecting: 'Connecting', error: 'Could not sign in. Check your email and password and try again.' },
  ])('a refused sign-in in "$locale": trimmed e-mail sent, password emptied on the way, e-mail kept', async ({ locale, submit, connecting, error }) => {
    const context = await newContext();
    await context.addInitScript((value) => localStorage.setItem('corvane.launcher.locale', value), locale);
    const page = await openRoot(context, (core) => {
      core.handle('launcher_login', () => new Promise((resolve) => (window.releaseLogin = (value) => resolve({ value }))));
    });
    const email = page.locator('input[name="email"]');
    const password = page.locator('input[name="password"]');
    await email.fill('  player@example.com ');
    await password.fill(' secret ');
    await page.getByRole('button', { name: submit, exact: true }).click();

    await expect.poll(() => callsOf(page, 'launcher_login')).toEqual([{ request: { email: 'player@example.com', password: ' secret ' } }]);
    expect(await password.inputValue()).toBe('');
    expect(await email.isDisabled()).toBe(true);
    expect(await password.isDisabled()).toBe(true);
    expect(await page.getByRole('button', { name: connecting }).isDisabled()).toBe(true);
    expect(await page.locator('.password-toggle').isEnabled()).toBe(true);

    await page.evaluate(() => window.releaseLogin({ status: 'denied' }));
    await page.getByRole('alert').filter({ hasText: error }).waitFor();
    // An e-mail input drops the spaces around its value itself; the address stays for the next try.
    expect(await email.inputValue()).toBe('player@example.com');
    expect(await password.inputValue()).toBe('');
    expect(await email.isDisabled()).toBe(false);
    expect(page.errors).toEqual([]);
    await context.close();
  });

  // 124 two-byte letters and "@ex.ru" make 254 bytes in 130 characters; 512 two-byte letters make 1024 bytes.
  const longestEmail = `${'я'.repeat(124)}@ex.ru`;
  const longestPassword = 'я'.repeat(512);
  test.each([
    ['a 255-byte e-mail', `a${longestEmail}`, 'pw', 'Слишком длинный адрес почты.', 'email'],
    ['a 1026-byte password', 'p@example.com', `${longestPassword}я`, 'Слишком длинный пароль.', 'password'],
  ])('lengths are counted in UTF-8 bytes: %s is refused in the form, one byte less is sent', async (_name, email, password, alert, field) => {
    const context = await newContext();
    const page = await openRoot(context);
    const submit = () => page.getByRole('button', { name: 'Войти', exact: true }).click();
    await page.locator('input[name="email"]').fill(email);
    await page.locator('input[name="password"]').fill(password);
    await submit();
    await page.getByRole('alert').filter({ hasText: alert }).waitFor();
    expect(await page.locator(`input[name="${field}"]`).getAttribute('aria-invalid')).toBe('true');
    expect(await callsOf(page, 'launcher_login')).toEqual([]);

    const fitting = field === 'email' ? { email: longestEmail, password } : { email, password: longestPassword };
    await page.locator(`input[name="${field}"]`).fill(fitting[field]);
    expect(await page.getByRole('alert').count()).toBe(0);
    await submit();
    await expect.poll(() => callsOf(page, 'launcher_login')).toEqual([{ request: fitting }]);
    expect(page.errors).toEqual([]);
    await context.close();
  });

  test('an e-mail of only spaces sends nothing', async () => {
    const context = await newContext();
    const page = await openRoot(context);
    await page.locator('input[name="email"]').fill('   ');
    await page.locator('input[name="password"]').fill('pw');
    await page.getByRole('button', { name: 'Войти', exact: true }).click();
    // A valid submission afterwards is the first and only call.
    await page.locator('input[name="email"]').fill('p@example.com');
    await page.getByRole('button', { name: 'Войти', exact: true }).click();
    await expect.poll(() => callsOf(page, 'launcher_login')).toEqual([{ request: { email: 'p@example.com', password: 'pw' } }]);
    await context.close();
  });

  test('the eye button shows and hides the password', async () => {
    const context = await newContext();
    await context.addInitScript(() => localStorage.setItem('corvane.launcher.locale', 'en'));
    const page = await openRoot(context);
    const password = page.locator('input[name="password"]');
    // Each row: the toggle's name and pressed state, and the field's type, before the next press.
    for (const [name, pressed, type] of [
      ['Show password', 'false', 'password'],
      ['Hide password', 'true', 'text'],
      ['Show password', 'false', 'password'],
    ]) {
      const toggle = page.getByRole('button', { name });
      expect(await toggle.getAttribute('aria-pressed')).toBe(pressed);
      expect(await password.getAttribute('type')).toBe(type);
      await toggle.click();
    }
    await context.close();
  });
});

describe('unavailable session', () => {
  test('a malformed sign-in record shows ZEL-AUTH-001; pressing "Sign in again" twice signs out once', async () => {
    const context = await newContext();
    const page = await openRoot(context, (core) => {
      core.answer('launcher_initialize', { status: 'ready', extra: 1 });
      core.handle('launcher_logout', () => new Promise((resolve) => (window.releaseLogout = () => resolve({ value: { status: 'signedOut' } }))));
    });
    await page.getByRole('heading', { name: 'Сеанс недоступен', level: 1 }).waitFor();
    const card = page.locator('.support-issue');
    expect(await card.locator('code').textContent()).toBe('ZEL-AUTH-001');
    expect(await card.getByRole('alert').textContent()).toContain('Launcher не смог восстановить или завершить вход.');

    const again = page.getByRole('button', { name: 'Войти заново' });
    await again.evaluate((button) => {
      button.click();
      button.click();
    });
    await page.getByRole('button', { name: 'Подготавливаем вход…' }).waitFor();
    expect(await page.getByRole('button', { name: 'Подготавливаем вход…' }).isDisabled()).toBe(true);
    expect(await page.locator('.closed-state').getAttribute('aria-busy')).toBe('true');
    await page.waitForFunction(() => typeof window.releaseLogout === 'function');
    await page.evaluate(() => window.releaseLogout());
    await page.getByRole('heading', { name: 'Войти в Zel' }).waitFor();
    expect(await callsOf(page, 'launcher_logout')).toHaveLength(1);
    expect(page.errors).toEqual([]);
    await context.close();
  });

  test('in English the screen reads "Sign in again" and the card is English', async () => {
    const context = await newContext();
    await context.addInitScript(() => localStorage.setItem('corvane.launcher.locale', 'en'));
    const page = await openRoot(context, (core) => core.fail('launcher_initialize', { code: 'unavailable' }));
    await page.getByRole('heading', { name: 'Your session is unavailable' }).waitFor();
    expect(await page.locator('.support-issue strong').textContent()).toBe('Session unavailable');
    await page.getByRole('button', { name: 'Sign in again' }).click();
    await page.getByRole('heading', { name: 'Welcome to Zel' }).waitFor();
    await context.close();
  });

  // The folder of the saved sign-in refuses writes: the screen names it instead of the connection, and "Sign in
  // again" tries it again, answered with the same words while it still refuses and the form once it takes writes.
  const FOLDER = '/home/u/.local/share/Corvane/Launcher/credentials';
  test.each([
    ['en', 'Your session is unavailable', `Launcher cannot write to ${FOLDER}: check its permissions or free the disk, then select Sign in again.`, 'Sign in again', 'Welcome to Zel'],
    [
      'ru',
      'Сеанс недоступен',
      `Launcher не может записать в папку ${FOLDER}: проверьте права доступа к ней или освободите место на диске, затем нажмите «Войти заново».`,
      'Войти заново',
      'Войти в Zel',
    ],
  ])('in %s a folder that refuses writes is named, and "Sign in again" tries it again', async (locale, heading, cause, again, form) => {
    const context = await newContext();
    await context.addInitScript((value) => localStorage.setItem('corvane.launcher.locale', value), locale);
    const page = await openRoot(context, (core) => {
      core.answer('launcher_initialize', { status: 'unavailable', reason: 'readOnly', folder: '/home/u/.local/share/Corvane/Launcher/credentials' });
      core.answer('launcher_logout', { status: 'unavailable', reason: 'readOnly', folder: '/home/u/.local/share/Corvane/Launcher/credentials' });
    });
    await page.getByRole('heading', { name: heading, level: 1 }).waitFor();
    const said = page.locator('.closed-state .session-cause');
    expect(await said.textContent()).toBe(cause);
    expect(await said.locator('code').textContent()).toBe(FOLDER);
    // The card's steps speak of the connection: not shown for a cause the page knows.
    expect(await page.locator('.closed-state .support-issue').count()).toBe(0);
    await page.getByRole('button', { name: again }).click();
    await eventually(() => callsOf(page, 'launcher_logout')).toHaveLength(1);
    await page.getByRole('button', { name: again }).waitFor();
    expect(await said.textContent()).toBe(cause);
    await page.evaluate(() => window.fakeCore.answer('launcher_logout', { status: 'signedOut' }));
    await page.getByRole('button', { name: again }).click();
    await page.getByRole('heading', { name: form }).waitFor();
    expect(page.errors).toEqual([]);
    await context.close();
  });
});

test.each([
  ['signin', 'light', { status: 'signedOut' }],
  ['signin', 'dark', { status: 'signedOut' }],
  ['unavailable', 'light', { status: 'unavailable' }],
])('the %s screen at 1160 x 720 in the %s appearance', async (name, appearance, status) => {
  await mkdir(SHOTS, { recursive: true });
  const context = await newContext({ reducedMotion: 'reduce' });
  await context.addInitScript((value) => localStorage.setItem('zel.appearance', value), appearance);
  const page = await openRoot(context, `(core) => core.answer('launcher_initialize', ${JSON.stringify(status)})`);
  await page.getByRole('heading', { level: 1 }).waitFor();
  await page.evaluate(() => document.fonts.ready);
  const picture = await page.screenshot({ path: `${SHOTS}${name}-${appearance}.png` });
  expect(picture.length).toBeGreaterThan(10000);
  expect(page.errors).toEqual([]);
  await context.close();
});
