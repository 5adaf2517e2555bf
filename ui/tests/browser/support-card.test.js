import { afterAll, expect, test } from 'vitest';
import { closeBrowser, newContext } from './browser.js';
import { eventually, openTestPage } from './test-pages.js';

afterAll(closeBrowser);

const CREATED = new Date(Date.UTC(2025, 0, 2, 3, 4, 5, 678));

async function openCard({ query = '', context: options = {} } = {}) {
  const context = await newContext({ timezoneId: 'UTC', ...options });
  const card = await openTestPage(context, `/tests/gallery/support-card.html${query}`, '.support-issue');
  await card.clock.setFixedTime(CREATED);
  return { context, page: card };
}

const sendFailsWith = (page, error) => page.evaluate((value) => window.fakeCore.fail('launcher_send_support_report', value), error);
const sentIds = (page) => page.evaluate(() => window.fakeCore.callsOf('launcher_send_support_report').map((call) => call.args.requestId));
const button = (page, name) => page.getByRole('button', { name, exact: true });

test('preview, consent and send, with focus on the preview and on the result', async () => {
  const { context, page } = await openCard();
  await eventually(() => page.getByRole('alert').textContent()).toContain('Previous launch attempt unresolved');
  expect(await page.locator('.technical dd').allTextContents()).toEqual(['0190f0a8-1c2d-7e3f-8a4b-5c6d7e8f9a0b', 'startup / deadline', '1200 ms']);
  await button(page, 'Next').click();
  await eventually(() => page.evaluate(() => document.activeElement?.textContent)).toBe('Send this report to support?');
  const report = JSON.parse(await page.locator('.report-send textarea').inputValue());
  expect(report).toMatchObject({ code: 'ZEL-LAUNCH-008', overlayVersion: '1.4.0', dota: 'running', launch: { originalCode: 'ZEL-LAUNCH-005' } });
  expect(await page.evaluate(() => window.fakeCore.callsOf('launcher_prepare_support_report')[0].args.report)).toBe(
    await page.locator('.report-send textarea').inputValue(),
  );
  await button(page, 'Send report').click();
  await eventually(() => page.locator('[data-report-result]').textContent()).toContain('6f1c2e3d-4b5a-4c6d-9e7f-8a9b0c1d2e3f');
  await eventually(() => page.evaluate(() => document.activeElement?.hasAttribute('data-report-result'))).toBe(true);
  expect(page.errors).toEqual([]);
  await context.close();
});

test('"Try again" after an unconfirmed delivery sends the same request id', async () => {
  const { context, page } = await openCard();
  await button(page, 'Next').click();
  await sendFailsWith(page, { code: 'unknownOutcome' });
  await button(page, 'Send report').click();
  await eventually(() => page.locator('.failure').textContent()).toBe(
    'Delivery could not be confirmed. Retry will check the same report without creating a duplicate.',
  );
  await button(page, 'Try again').click();
  await eventually(() => sentIds(page)).toHaveLength(2);
  const [first, second] = await sentIds(page);
  expect(second).toBe(first);
  await button(page, 'Close').click();
  await eventually(() => page.locator('.report-status').textContent()).toContain('Delivery is still unconfirmed.');
  await button(page, 'Next').click();
  await eventually(() => button(page, 'Send report').isEnabled()).toBe(true);
  expect(await page.evaluate(() => window.fakeCore.callsOf('launcher_prepare_support_report').length)).toBe(1);
  await context.close();
});

test.each([
  ['en', 'January 2 at 04:05 AM', 'You have sent 10 reports in the last 24 hours. This report has not been sent.', 'Close', 'Try again'],
  ['ru', '2 января в 04:05', 'Вы уже отправили 10 отчётов за последние 24 часа. Этот отчёт не отправлен.', 'Закрыть', 'Попробовать ещё раз'],
])('the daily limit in %s: its message, the next time rounded up to the minute, no retry', async (locale, time, message, close, retry) => {
  const { context, page } = await openCard({ query: `?locale=${locale}` });
  await page.locator('.report-send button').first().click();
  await sendFailsWith(page, { code: 'dailyLimit', retryAfterSeconds: 3600 });
  await page.locator('.report-send .report-actions button').first().click();
  await eventually(() => page.locator('.failure').textContent()).toBe(message);
  expect(await page.locator('.retry-at strong').textContent()).toBe(time);
  expect(await button(page, retry).count()).toBe(0);
  expect((await page.locator('.report-send .report-actions button').allTextContents()).map((text) => text.trim())).toEqual([close]);
  expect(page.errors).toEqual([]);
  await context.close();
});

test.each([
  [{ code: 'authRequired' }, false],
  [{ code: 'stale' }, false],
  [{ code: 'invalidReport' }, false],
  [{ code: 'unavailable' }, true],
  [{ code: 'rateLimited' }, true],
])('a send failing with %j offers "Try again": %s', async (error, offered) => {
  const { context, page } = await openCard();
  await button(page, 'Next').click();
  await sendFailsWith(page, error);
  await button(page, 'Send report').click();
  await eventually(() => page.locator('.failure').count()).toBe(1);
  expect(await button(page, 'Try again').count()).toBe(offered ? 1 : 0);
  expect(await button(page, 'Close').count()).toBe(1);
  await context.close();
});

test('the report downloads as a file, and a refused download falls back to selectable text', async () => {
  const { context, page } = await openCard();
  const [download] = await Promise.all([page.waitForEvent('download'), button(page, 'Download report').click()]);
  expect(download.suggestedFilename()).toBe('zel-launcher-report-2025-01-02T03-04-05-678-.json');
  await eventually(() => page.locator('.copy-result').textContent()).toContain('Download requested.');

  await page.evaluate(() => {
    URL.createObjectURL = () => {
      throw new Error('refused');
    };
  });
  await button(page, 'Download report').click();
  await eventually(() => page.locator('.fallback').textContent()).toContain('Download unavailable. Select and copy this report:');
  expect(JSON.parse(await page.locator('.fallback textarea').inputValue()).code).toBe('ZEL-LAUNCH-008');
  expect(page.errors).toEqual([]);
  await context.close();
});

test('copy falls back to a selected-text area while the clipboard refuses, and a later copy clears it', async () => {
  const { context, page } = await openCard();
  await page.evaluate(() => {
    window.clipboardAnswers = 'refuse';
    navigator.clipboard.writeText = async (text) => {
      if (window.clipboardAnswers === 'refuse') throw new Error('denied');
      window.copiedText = text;
    };
  });
  await button(page, 'Copy report').click();
  await eventually(() => page.locator('.fallback').textContent()).toContain('Clipboard unavailable. Select and copy this report:');
  expect(JSON.parse(await page.locator('.fallback textarea').inputValue()).code).toBe('ZEL-LAUNCH-008');
  await page.evaluate(() => (window.clipboardAnswers = 'accept'));
  await button(page, 'Copy report').click();
  await eventually(() => page.locator('.copy-result').textContent()).toContain('Report copied. It contains no password, tokens or hardware identifiers.');
  expect(await page.locator('.fallback').count()).toBe(0);
  expect(await button(page, 'Copied').count()).toBe(1);
  expect(JSON.parse(await page.evaluate(() => window.copiedText)).code).toBe('ZEL-LAUNCH-008');
  await context.close();
});

test('the manual card: an empty report cannot be retried, and signing out hides the panel', async () => {
  const { context, page } = await openCard({ query: '?manual' });
  expect(await page.locator('.character-count').textContent()).toBe('0 / 500');
  await page.evaluate(() => window.fakeCore.answer('launcher_prepare_manual_support_report', { report: '', requestId: '0190f0a8-1c2d-7e3f-8a4b-5c6d7e8f9a0b' }));
  await page.getByLabel('What happened? (optional)').fill('It flickers');
  expect(await page.locator('.character-count').textContent()).toBe('11 / 500');
  await button(page, 'Next').click();
  await eventually(() => page.locator('.failure').textContent()).toBe(
    'Could not prepare the report. Nothing has been sent. Check your connection and account session, then try again.',
  );
  expect(await button(page, 'Try again').count()).toBe(0);
  await button(page, 'Do not send').click();
  await eventually(() => page.locator('.report-status').textContent()).toBe('Report not sent.');
  expect(await page.getByLabel('What happened? (optional)').inputValue()).toBe('It flickers');
  await page.evaluate(() => window.harness.signOut());
  await eventually(() => page.locator('.sign-in-notice').textContent()).toBe('Sign in to send a report.');
  expect(await page.locator('.report-send').count()).toBe(0);
  expect(page.errors).toEqual([]);
  await context.close();
});
