// The support page behind the fake core: the new-request form's limits, replies, closing, the delivery check
// and the narrow layout.
import { mkdir } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { afterAll, describe, expect, test } from 'vitest';
import { closeBrowser, newContext, openRoot } from './browser.js';
import { eventually } from './test-pages.js';

const SHOTS = fileURLToPath(new URL('../../build-artifacts/screenshots/', import.meta.url));

afterAll(closeBrowser);

const id = (n) => `0190f0a8-1c2d-7e3f-8a4b-${String(n).padStart(12, '0')}`;
const ticket = (n, fields = {}) => ({
  ticketId: id(n),
  subject: `Overlay question ${n}`,
  category: 'technical',
  legacy: false,
  status: 'open',
  version: 3,
  createdAt: '2026-12-01T10:00:00Z',
  updatedAt: '2026-12-02T11:30:00Z',
  ...fields,
});
const message = (n, author = 'account', text = `Message ${n}`) => ({ messageId: id(100 + n), sequence: n, author, message: text, createdAt: '2026-12-01T10:00:00Z' });

/**
 * Page-side workspace: `window.workspace[operation]` answers each request ({value} or {error}); tests replace
 * entries with page.evaluate. It starts with one open ticket and two messages.
 */
function workspaceCore(core, data) {
  core.answer('launcher_initialize', { status: 'ready' });
  window.workspace = {
    profile: () => ({ value: { schemaVersion: 1, email: 'player@example.com' } }),
    list: () => ({ value: { schemaVersion: 2, tickets: data.tickets, nextCursor: null } }),
    read: (request) => ({ value: { schemaVersion: 2, ticket: data.tickets.find((t) => t.ticketId === request.ticketId), messages: data.messages, nextCursor: data.cursor } }),
    issueRead: (request) => ({ value: { schemaVersion: 1, ticketId: request.ticketId, issue: null } }),
  };
  core.handle('launcher_account_workspace', (args) => {
    const answer = window.workspace[args.request.operation];
    return answer ? answer(args.request) : { error: { code: 'unavailable' } };
  });
}

async function openSupport({ width = 1160, height = 720, data = {}, reducedMotion = 'reduce' } = {}) {
  const context = await newContext({ viewport: { width, height }, reducedMotion });
  const seed = { tickets: [ticket(1)], messages: [message(1), message(2, 'support', 'Hello from support')], cursor: null, ...data };
  await context.addInitScript(`window.__seed = ${JSON.stringify(seed)};`);
  const page = await openRoot(context, `(core) => (${workspaceCore.toString()})(core, window.__seed)`);
  await page.getByRole('button', { name: 'Помощь и поддержка' }).click();
  await page.getByRole('heading', { name: 'Поддержка', level: 1 }).waitFor();
  return { context, page };
}

/** Waits until no swap runs: nothing in the page body is inert or animating. */
async function swapsSettled(page) {
  await expect
    .poll(() =>
      page.locator('.support-body').evaluate((body) => body.querySelectorAll('[inert]').length + (body.inert ? 1 : 0) + body.getAnimations({ subtree: true }).length),
    )
    .toBe(0);
}

const requestsOf = (page, operation) =>
  page.evaluate((op) => window.fakeCore.callsOf('launcher_account_workspace').map((call) => call.args.request).filter((r) => r.operation === op), operation);

describe('new request', () => {
  test('subject and message limits count code points; the fields take twice as much; blank subject disables quietly', async () => {
    const { context, page } = await openSupport({ data: { tickets: [] } });
    await page.getByText('Здесь появятся ваши обращения.').waitFor();
    await page.getByRole('button', { name: 'Написать нам' }).click();
    const subject = page.locator('#support-subject');
    const body = page.locator('#support-message');
    const send = page.getByRole('button', { name: 'Отправить обращение' });
    expect(await subject.getAttribute('maxlength')).toBe('400');
    expect(await body.getAttribute('maxlength')).toBe('8000');
    const subjectAlert = page.getByRole('alert').filter({ hasText: 'В теме должно быть не больше 200 символов.' });
    const messageAlert = page.getByRole('alert').filter({ hasText: 'В сообщении должно быть не больше 4000 символов.' });

    // A press of the greyed button says what is missing instead of doing nothing.
    const reason = page.locator('.new-request .button-reason');
    // (Forced: the test's hand would wait for a button that is enabled; a user's does not.)
    await send.click({ force: true });
    await eventually(() => reason.evaluate((element) => element.classList.contains('shown') && element.textContent)).toBe(
      'Введите тему и сообщение, чтобы отправить обращение.',
    );
    expect(await requestsOf(page, 'create')).toEqual([]);
    await body.fill('Overlay vanishes.');
    await send.click({ force: true });
    await eventually(() => reason.textContent()).toBe('Введите тему, чтобы отправить обращение.');
    // 200 code points take 400 UTF-16 units when each is outside the basic plane, hence the field's 400.
    for (const [text, alert, enabled] of [
      ['я'.repeat(201), true, false],
      [` ${'😀'.repeat(200)} `, false, true],
      ['     ', false, false],
      ['Overlay disappears', false, true],
    ]) {
      await subject.fill(text);
      await expect.poll(() => subjectAlert.count()).toBe(alert ? 1 : 0);
      expect(await send.isEnabled()).toBe(enabled);
    }
    expect(await page.getByRole('alert').count()).toBe(0);

    await body.fill('x'.repeat(5000));
    await messageAlert.waitFor();
    await mkdir(SHOTS, { recursive: true });
    await page.screenshot({ path: `${SHOTS}support-new-request.png` });
    expect(await page.locator('.new-request .counter').textContent()).toBe('5000 / 4000');
    expect(await send.isEnabled()).toBe(false);
    await body.fill(` ${'x'.repeat(4000)} `);
    expect(await messageAlert.count()).toBe(0);
    expect(await page.locator('.new-request .counter').textContent()).toBe('4000 / 4000');
    expect(await send.isEnabled()).toBe(true);
    expect(page.errors).toEqual([]);
    await context.close();
  });

  test('an uncertain create keeps the store locked until "Check delivery" re-sends the same request id', async () => {
    const { context, page } = await openSupport({ data: { tickets: [] } });
    await page.getByRole('button', { name: 'Написать нам' }).click();
    await page.evaluate(() => (window.workspace.create = () => ({ error: { code: 'unknownOutcome' } })));
    await page.locator('#support-subject').fill('Overlay disappears');
    await page.locator('#support-message').fill('In every match.');
    await page.getByRole('button', { name: 'Отправить обращение' }).click();
    const notice = page.locator('.mutation-notice');
    await notice.getByText('Не удалось подтвердить отправку. Нажмите «Проверить отправку»: повтор не создаст дубликат.').waitFor();
    expect(await page.locator('#support-subject').isDisabled()).toBe(true);
    expect(await page.getByRole('button', { name: 'Все', exact: true }).isDisabled()).toBe(true);

    await page.evaluate(() => {
      window.workspace.create = () => ({ value: { schemaVersion: 2, ticketId: '0190f0a8-1c2d-7e3f-8a4b-000000000009', version: 1, status: 'open' } });
      window.workspace.list = () => ({
        value: {
          schemaVersion: 2,
          nextCursor: null,
          tickets: [
            {
              ticketId: '0190f0a8-1c2d-7e3f-8a4b-000000000009',
              subject: 'Overlay disappears',
              category: 'technical',
              legacy: false,
              status: 'open',
              version: 1,
              createdAt: '2026-12-03T10:00:00Z',
              updatedAt: '2026-12-03T10:00:00Z',
            },
          ],
        },
      });
      window.workspace.read = () => ({ value: { schemaVersion: 2, ticket: window.workspace.list().value.tickets[0], messages: [], nextCursor: null } });
    });
    await page.getByRole('button', { name: 'Проверить отправку' }).click();
    await page.getByRole('heading', { name: 'Overlay disappears', level: 2 }).waitFor();
    const [first, second] = await requestsOf(page, 'create');
    expect(second).toEqual(first);
    expect(await notice.count()).toBe(0);
    await context.close();
  });
});

describe('conversation', () => {
  test('"conflict" keeps the reply text, and the same text can be sent again', async () => {
    const { context, page } = await openSupport();
    await page.getByRole('button', { name: /Overlay question 1/ }).click();
    await page.getByText('Hello from support').waitFor();
    await page.evaluate(() => (window.workspace.reply = () => ({ error: { code: 'conflict' } })));
    const reply = page.locator('#support-reply');
    await reply.fill('Still broken after the update.');
    await page.getByRole('button', { name: 'Отправить', exact: true }).click();
    await page.locator('.mutation-notice').getByText('Переписка изменилась. Обновите её, затем отправьте сообщение ещё раз. Черновик сохранён.').waitFor();
    expect(await reply.inputValue()).toBe('Still broken after the update.');
    expect(await reply.isDisabled()).toBe(false);

    await page.evaluate(() => (window.workspace.reply = (request) => ({ value: { schemaVersion: 2, ticketId: request.ticketId, version: 4, status: 'open' } })));
    await page.getByRole('button', { name: 'Обновить переписку' }).click();
    await page.getByRole('button', { name: 'Отправить', exact: true }).click();
    await expect.poll(async () => (await requestsOf(page, 'reply')).length).toBe(2);
    const [first, second] = await requestsOf(page, 'reply');
    expect(second.message).toBe(first.message);
    expect(second.requestId).not.toBe(first.requestId);
    await expect.poll(() => reply.inputValue()).toBe('');
    await context.close();
  });

  test('with a next page, replying waits until every message is loaded', async () => {
    const { context, page } = await openSupport({ data: { cursor: 'page-2' } });
    await page.getByRole('button', { name: /Overlay question 1/ }).click();
    await page.getByText('Hello from support').waitFor();
    await page.locator('#support-reply').fill('Any news?');
    expect(await page.locator('.reply .counter').textContent()).toBe('Загрузите переписку перед ответом');
    expect(await page.getByRole('button', { name: 'Отправить', exact: true }).isEnabled()).toBe(false);

    await page.evaluate(() => {
      const first = window.workspace.read;
      window.workspace.read = (request) => {
        const answer = first(request);
        answer.value.nextCursor = null;
        return answer;
      };
    });
    await page.getByRole('button', { name: 'Показать следующие сообщения' }).click();
    await page.locator('.reply .counter').getByText('9 / 4000').waitFor();
    expect(await page.getByRole('button', { name: 'Отправить', exact: true }).isEnabled()).toBe(true);
    expect((await requestsOf(page, 'read')).map((r) => r.cursor)).toEqual([null, 'page-2']);
    await context.close();
  });

  // "Refresh status" is offered while the request is open, and its press is answered even when nothing changed.
  test.each([
    ['an open', 'open', 1, /^Проверено в \d\d:\d\d:\d\d: без изменений\.$/],
    ['a closed', 'closed', 0, undefined],
  ])('%s request: the issue status refreshed on a press says what it found', async (_name, status, buttons, said) => {
    const { context, page } = await openSupport({ data: { tickets: [ticket(1, { status })] } });
    await page.getByRole('button', { name: /Overlay question 1/ }).click();
    await page.getByText('Hello from support').waitFor();
    const progress = page.locator('.issue-progress');
    await progress.locator('.issue-content').waitFor();
    const refresh = progress.getByRole('button', { name: 'Обновить статус' });
    expect(await refresh.count()).toBe(buttons);
    if (said) {
      const reads = (await requestsOf(page, 'issueRead')).length;
      await refresh.click();
      await eventually(async () => (await requestsOf(page, 'issueRead')).length).toBe(reads + 1);
      await eventually(() => progress.locator('.checked').textContent()).toMatch(said);
    }
    expect(page.errors).toEqual([]);
    await context.close();
  });

  test('closing asks first: "Keep open" sends nothing, "Close request" closes it', async () => {
    const { context, page } = await openSupport();
    await page.getByRole('button', { name: /Overlay question 1/ }).click();
    await page.getByText('Hello from support').waitFor();
    const dialog = page.getByRole('dialog', { name: 'Закрыть обращение?' });
    await page.locator('.conversation-actions').getByRole('button', { name: 'Закрыть обращение' }).click();
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Оставить открытым' }).click();
    await dialog.waitFor({ state: 'hidden' });
    expect(await requestsOf(page, 'close')).toEqual([]);

    await page.evaluate(() => {
      window.workspace.close = (request) => ({ value: { schemaVersion: 2, ticketId: request.ticketId, version: 4, status: 'closed' } });
      window.__seed.tickets[0].status = 'closed';
      window.__seed.tickets[0].version = 4;
    });
    await page.locator('.conversation-actions').getByRole('button', { name: 'Закрыть обращение' }).click();
    await dialog.getByRole('button', { name: 'Закрыть обращение' }).click();
    await page.getByText('Обращение закрыто. Если понадобится помощь, напишите нам снова.').waitFor();
    expect(await requestsOf(page, 'close')).toMatchObject([{ operation: 'close', ticketId: id(1), expectedVersion: 3 }]);
    expect(await page.locator('#support-reply').count()).toBe(0);
    await context.close();
  });
});

test('with motion allowed, the list reorders, the conversation opens and the change notice comes in', async () => {
  const { context, page } = await openSupport({ reducedMotion: 'no-preference', data: { tickets: [ticket(1), ticket(2)] } });
  const order = () => page.locator('.thread strong').allTextContents();
  await expect.poll(order).toEqual(['Overlay question 1', 'Overlay question 2']);
  await page.evaluate(() => window.__seed.tickets.reverse());
  await page.getByRole('button', { name: 'Обновить обращения' }).click();
  await expect.poll(order).toEqual(['Overlay question 2', 'Overlay question 1']);

  await swapsSettled(page);
  // The pane changes its view: it is made inert for the swap, and whole again afterwards.
  await page.locator('.pane').evaluate((pane) => {
    window.paneInertSeen = false;
    new MutationObserver(() => (window.paneInertSeen ||= pane.inert)).observe(pane, { attributes: true, attributeFilter: ['inert'] });
  });
  await page.getByRole('button', { name: /Overlay question 1/ }).click();
  await page.getByText('Hello from support').waitFor();
  await swapsSettled(page);
  expect(await page.evaluate(() => window.paneInertSeen)).toBe(true);
  expect(await page.getByText('Поддержка ещё не связала обращение с общей проблемой.').isVisible()).toBe(true);
  expect(await page.locator('.pane').evaluate((pane) => getComputedStyle(pane).opacity)).toBe('1');
  await page.evaluate(() => (window.workspace.reply = () => ({ error: { code: 'closed' } })));
  await page.locator('#support-reply').fill('One more thing.');
  await page.getByRole('button', { name: 'Отправить', exact: true }).click();
  await page.locator('.mutation-notice').getByText('Обращение уже закрыто. Создайте новое, если вопрос остался.').waitFor();
  await expect.poll(() => page.locator('.mutation-notice').evaluate((notice) => notice.getAnimations().length)).toBe(0);
  expect(await page.locator('.mutation-notice').isVisible()).toBe(true);
  expect(page.errors).toEqual([]);
  await context.close();
});

test('the opened page takes focus on its heading; signing out removes it and a new sign-in starts at home', async () => {
  const { context, page } = await openSupport();
  await expect.poll(() => page.evaluate(() => document.activeElement?.textContent)).toBe('Поддержка');
  await page.getByRole('button', { name: 'Аккаунт' }).click();
  await page.getByRole('menuitem', { name: 'Выйти из аккаунта' }).click();
  await page.locator('input[name="email"]').waitFor();
  expect(await page.locator('.support-page').count()).toBe(0);
  await page.evaluate(() => window.fakeCore.answer('launcher_login', { status: 'ready' }));
  await page.locator('input[name="email"]').fill('player@example.com');
  await page.locator('input[name="password"]').fill('pw');
  await page.getByRole('button', { name: 'Войти', exact: true }).click();
  await page.locator('.rail').waitFor();
  expect(await page.locator('.rail [aria-current="page"]').getAttribute('aria-label')).toBe('Главная');
  expect(await page.locator('.support-page').getAttribute('hidden')).not.toBe(null);
  // The new session lists again only once the page is shown.
  const lists = await requestsOf(page, 'list');
  await page.getByRole('button', { name: 'Помощь и поддержка' }).click();
  await expect.poll(async () => (await requestsOf(page, 'list')).length).toBe(lists.length + 1);
  await context.close();
});

test('with motion allowed at 700 px, going back from a conversation shows the list again', async () => {
  const { context, page } = await openSupport({ width: 700, height: 620, reducedMotion: 'no-preference' });
  const list = page.getByRole('complementary', { name: 'Ваши обращения' });
  await page.getByRole('button', { name: /Overlay question 1/ }).click();
  await page.getByText('Hello from support').waitFor();
  await swapsSettled(page);
  await page.getByRole('button', { name: '‹ Обращения' }).click();
  await list.waitFor();
  await swapsSettled(page);
  expect(await page.getByRole('button', { name: /Overlay question 1/ }).isEnabled()).toBe(true);
  expect(page.errors).toEqual([]);
  await context.close();
});

test.each([
  [
    'an issue under investigation',
    { value: { issueId: '0190f0a8-1c2d-7e3f-8a4b-000000000050', title: 'Overlay flickers', product: 'corvane-overlay', status: 'investigating', fixedVersion: null, version: 1 } },
    ['Разбираемся Overlay flickers', 'corvane-overlay'],
  ],
  [
    'a released fix',
    { value: { issueId: '0190f0a8-1c2d-7e3f-8a4b-000000000050', title: 'Overlay flickers', product: 'corvane-overlay', status: 'released', fixedVersion: '1.4.1', version: 2 } },
    ['Исправление выпущено Overlay flickers', 'corvane-overlay· Версия с исправлением 1.4.1'],
  ],
  ['a rate limit', { error: { code: 'rateLimited' } }, ['Статус пока не загружен.', 'Слишком много запросов. Подождите минуту и повторите.']],
  ['a failed read', { error: { code: 'unavailable' } }, ['Статус пока не загружен.', 'Не удалось обновить статус. Повторите проверку.']],
])('issue progress shows %s', async (_name, answer, texts) => {
  const { context, page } = await openSupport();
  await page.evaluate((value) => {
    window.workspace.issueRead = (request) => ('value' in value ? { value: { schemaVersion: 1, ticketId: request.ticketId, issue: value.value } } : value);
  }, answer);
  await page.getByRole('button', { name: /Overlay question 1/ }).click();
  const section = page.getByRole('region', { name: 'Работа над проблемой' });
  for (const text of texts) await section.getByText(text, { exact: true }).waitFor();
  await context.close();
});

test('at 700 px the list and the conversation take turns, with a back button', async () => {
  await mkdir(SHOTS, { recursive: true });
  const { context, page } = await openSupport({ width: 700, height: 620 });
  const list = page.getByRole('complementary', { name: 'Ваши обращения' });
  await page.getByRole('button', { name: /Overlay question 1/ }).waitFor();
  await page.screenshot({ path: `${SHOTS}support-narrow-list.png` });
  await page.getByRole('button', { name: /Overlay question 1/ }).click();
  await page.getByText('Hello from support').waitFor();
  expect(await list.isVisible()).toBe(false);
  await page.screenshot({ path: `${SHOTS}support-narrow-conversation.png` });
  await page.getByRole('button', { name: '‹ Обращения' }).click();
  await list.waitFor();
  expect(await page.getByText('Hello from support').count()).toBe(0);
  await context.close();
});

test('the wide layout with a conversation, for review', async () => {
  await mkdir(SHOTS, { recursive: true });
  const { context, page } = await openSupport();
  await page.getByRole('button', { name: /Overlay question 1/ }).click();
  await page.getByText('Hello from support').waitFor();
  await page.evaluate(() => document.fonts.ready);
  const picture = await page.screenshot({ path: `${SHOTS}support-wide.png` });
  expect(picture.length).toBeGreaterThan(10000);
  expect(page.errors).toEqual([]);
  await context.close();
});
