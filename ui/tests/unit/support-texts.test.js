// @vitest-environment node
import { describe, expect, test } from 'vitest';
import { REPORT_PREFIX, errorTextOf, parseReportSummary, reportLine, sendBlockedReason } from '../../src/lib/account/support-texts.js';

const report = (fields = {}) => REPORT_PREFIX + JSON.stringify({ schemaVersion: 2, launcherVersion: '0.2.67', code: 'ZEL-LAUNCH-004', ...fields });

describe('report messages', () => {
  test.each([
    ['with an overlay version', report({ overlayVersion: '1.4.0' }), 'Launcher 0.2.67 · Overlay 1.4.0 · ZEL-LAUNCH-004'],
    ['without an overlay version', report(), 'Launcher 0.2.67 · ZEL-LAUNCH-004'],
    ['with further keys', report({ dota: 'running', launch: { reason: 'interrupted' } }), 'Launcher 0.2.67 · ZEL-LAUNCH-004'],
    ['schema version 1', report({ schemaVersion: 1 }), null],
    ['a code without the ZEL prefix', report({ code: 'LAUNCH-004' }), null],
    ['a blank launcher version', report({ launcherVersion: '  ' }), null],
    ['a list instead of an object', `${REPORT_PREFIX}[1]`, null],
    ['text that is not JSON', `${REPORT_PREFIX}{broken`, null],
    ['the prefix without its line feed', report().replace('\n', ' '), null],
    ['a plain message', 'Overlay disappears in a match.', null],
  ])('%s', (_name, text, line) => {
    const summary = parseReportSummary(text);
    expect(summary === null ? null : reportLine(summary)).toBe(line);
  });

  test('the description of a manual report is kept; one of another type is not', () => {
    expect(parseReportSummary(report({ manual: { description: 'It crashed', runtime: {} } })).description).toBe('It crashed');
    expect(parseReportSummary(report({ manual: { description: 5 } })).description).toBe('');
  });
});

describe('texts', () => {
  test.each([
    ['conflict', 'en', 'The conversation changed. Refresh it, then send again. Your draft is saved.'],
    ['closed', 'ru', 'Обращение уже закрыто. Создайте новое, если вопрос остался.'],
    [undefined, 'en', 'Could not connect to support. Check your connection and try again.'],
    ['dailyLimit', 'ru', 'Не удалось связаться с поддержкой. Проверьте интернет и повторите.'],
  ])('error %s in %s', (code, locale, text) => {
    expect(errorTextOf(code, locale)).toBe(text);
  });
});

// A send button that cannot send says why when pressed: nothing typed, a field left empty, a field too long.
describe('why a request cannot be sent yet', () => {
  test.each([
    ['an empty form', { subject: 0, message: 0 }, 'en', 'Enter a subject and a message to send the request.'],
    ['no subject', { subject: 0, message: 5 }, 'ru', 'Введите тему, чтобы отправить обращение.'],
    ['no message', { subject: 5, message: 0 }, 'en', 'Enter a message to send the request.'],
    ['an empty reply', { message: 0 }, 'en', 'Enter a message to send it.'],
    ['a subject too long', { subject: 201, message: 5 }, 'en', 'Shorten the subject to 200 characters.'],
    ['a message too long', { subject: 5, message: 4001 }, 'ru', 'Сократите сообщение до 4000 символов.'],
    ['a form that may be sent', { subject: 5, message: 5 }, 'en', undefined],
  ])('%s', (_name, lengths, locale, expected) => {
    expect(sendBlockedReason(lengths, locale)).toBe(expected);
  });
});
