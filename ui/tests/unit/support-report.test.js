import { get, writable } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import {
  buildReportText,
  createReportSession,
  downloadFile,
  installSectionOf,
  reportFileFromText,
  retryTimeText,
  supportContextOf,
} from '../../src/lib/support/report.js';
import { installFakeCore } from '../support/fake-core.js';
import { ATTEMPT_ID, diagnostic, launchFailure } from '../support/product-records.js';

const CREATED = new Date(Date.UTC(2025, 0, 2, 3, 4, 5, 678));
const INSTALL = { reason: 'settingsBackup', releaseSequence: 7, jobGeneration: 2, receivedBytes: 10, expectedBytes: 100 };

describe('buildReportText', () => {
  test('writes every section in its fixed order with two-space indentation', () => {
    const issue = { code: 'ZEL-LAUNCH-008', failure: launchFailure({ originalDrained: false, diagnostic: diagnostic() }), install: INSTALL };
    const text = buildReportText(issue, { overlayVersion: '1.4.0', dota: 'running' }, CREATED);
    expect(text).toBe(`{
  "schemaVersion": 2,
  "launcherVersion": "0.2.67",
  "reportCreatedAt": "2025-01-02T03:04:05.678Z",
  "code": "ZEL-LAUNCH-008",
  "overlayVersion": "1.4.0",
  "dota": "running",
  "launch": {
    "reason": "interrupted",
    "originalCode": "ZEL-LAUNCH-005",
    "exitCode": null,
    "originalDrained": false,
    "diagnostic": {
      "attemptId": "${ATTEMPT_ID}",
      "stage": "startup",
      "cause": "deadline",
      "elapsedMs": 1200
    }
  },
  "install": {
    "reason": "storage",
    "releaseSequence": 7,
    "jobGeneration": 2,
    "receivedBytes": 10,
    "expectedBytes": 100
  }
}`);
  });

  const keysOf = (issue, context) => Object.keys(JSON.parse(buildReportText(issue, context, CREATED)));
  const BASE = ['schemaVersion', 'launcherVersion', 'reportCreatedAt', 'code'];
  test.each([
    ['an overlay version of 64 characters', {}, { overlayVersion: 'a'.repeat(64) }, [...BASE, 'overlayVersion']],
    ['an overlay version of 65 characters', {}, { overlayVersion: 'a'.repeat(65) }, BASE],
    ['an overlay version with a space', {}, { overlayVersion: '1.4 beta' }, BASE],
    ['Dota not running in the status word', {}, { dota: 'notRunning' }, BASE],
    ['Dota absent', {}, { dota: 'absent' }, [...BASE, 'dota']],
    ['a failure that fails its check', { failure: { reason: 'interrupted', originalDrained: true } }, {}, BASE],
    ['a drained failure without diagnostic', { failure: launchFailure() }, {}, [...BASE, 'launch']],
    ['an install detail', { install: INSTALL }, {}, [...BASE, 'install']],
    ['no context at all', {}, undefined, BASE],
  ])('%s', (_name, issue, context, keys) => {
    expect(keysOf({ code: 'ZEL-STATE-001', ...issue }, context)).toEqual(keys);
  });

  test.each([
    ['ZEL-INSTALL-006', 'ZEL-INSTALL-006'],
    ['ZEL-REPORT-001', 'ZEL-STATE-001'],
    ['ZEL-NOPE-001', 'ZEL-STATE-001'],
  ])('the issue code %s is written as %s', (code, written) => {
    expect(JSON.parse(buildReportText({ code }, {}, CREATED)).code).toBe(written);
  });

  test('a text creation time is written as it stands, so the card key ignores the time', () => {
    expect(JSON.parse(buildReportText({ code: 'ZEL-STATE-001' }, {}, '')).reportCreatedAt).toBe('');
  });
});

describe('installSectionOf', () => {
  test.each([
    ['settingsBackup, written as storage', INSTALL, { ...INSTALL, reason: 'storage' }],
    ['an unknown length', { ...INSTALL, reason: 'verification', expectedBytes: null }, { ...INSTALL, reason: 'verification', expectedBytes: null }],
    ['expectedBytes below receivedBytes', { ...INSTALL, expectedBytes: 9 }, undefined],
    ['releaseSequence 0', { ...INSTALL, releaseSequence: 0 }, undefined],
    ['jobGeneration 0', { ...INSTALL, jobGeneration: 0 }, undefined],
    ['expectedBytes 0', { ...INSTALL, receivedBytes: 0, expectedBytes: 0 }, undefined],
    ['a job error the report check does not take', { ...INSTALL, reason: 'transport' }, undefined],
    ['no detail', undefined, undefined],
  ])('%s', (_name, detail, section) => {
    expect(installSectionOf(detail)).toEqual(section);
  });
});

describe('report file', () => {
  test.each([
    ['exactly 32,768 bytes', 'x'.repeat(32768), true],
    ['32,768 bytes with two-byte letters', 'я'.repeat(16384), true],
    ['one byte more', 'x'.repeat(32769), false],
    ['one two-byte letter more', 'я'.repeat(16384) + 'x', false],
  ])('%s: made %s', (_name, text, made) => {
    if (made) {
      const file = reportFileFromText(text, CREATED);
      expect(file.name).toBe('zel-launcher-report-2025-01-02T03-04-05-678-.json');
      expect(file.type).toBe('application/json');
    } else {
      expect(() => reportFileFromText(text, CREATED)).toThrow(new RangeError('support_report_too_large'));
    }
  });

  test('the download link is clicked unseen by the page and its address released a second later', () => {
    vi.useFakeTimers();
    const created = vi.spyOn(URL, 'createObjectURL').mockReturnValue('blob:report');
    const revoked = vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {});
    const bubbled = vi.fn();
    document.addEventListener('click', bubbled);
    let clicked;
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function record() {
      clicked = { href: this.getAttribute('href'), download: this.download, attached: this.isConnected };
      this.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    });
    try {
      downloadFile(reportFileFromText('{}', CREATED));
      expect(clicked).toEqual({ href: 'blob:report', download: 'zel-launcher-report-2025-01-02T03-04-05-678-.json', attached: true });
      expect(bubbled).not.toHaveBeenCalled();
      expect(document.querySelector('a[download]')).toBeNull();
      vi.advanceTimersByTime(999);
      expect(revoked).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1);
      expect(revoked).toHaveBeenCalledWith('blob:report');
    } finally {
      document.removeEventListener('click', bubbled);
      for (const spy of [created, revoked, click]) spy.mockRestore();
      vi.useRealTimers();
    }
  });
});

const REQUEST_ID = '0190f0a8-1c2d-7e3f-8a4b-5c6d7e8f9a0b';
const OTHER_ID = '0190f0a8-1c2d-7e3f-8a4b-5c6d7e8f9a0c';
const TICKET_ID = '6f1c2e3d-4b5a-4c6d-9e7f-8a9b0c1d2e3f';

describe('report session', () => {
  let core;
  let context;
  let session;

  beforeEach(() => {
    // Only the clock is fixed: the fake core answers on real tasks.
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(CREATED);
    core = installFakeCore(window);
    context = writable({ epoch: 1, available: true });
    session = createReportSession(context);
  });

  afterEach(() => {
    session.destroy();
    core.uninstall();
    vi.useRealTimers();
  });

  const state = () => get(session);
  const cancelled = () => core.callsOf('launcher_cancel_support_report').map((call) => call.args.requestId);
  const settled = () => new Promise((resolve) => setTimeout(resolve, 0)).then(() => new Promise((resolve) => setTimeout(resolve, 0)));

  test('preview, consent and send', async () => {
    await session.open('{"report":1}');
    expect(core.callsOf('launcher_prepare_support_report')).toEqual([{ cmd: 'launcher_prepare_support_report', args: { report: '{"report":1}' } }]);
    expect(state()).toEqual({ available: true, status: 'consent', report: '{"report":1}' });
    await session.send();
    expect(core.callsOf('launcher_send_support_report')).toEqual([{ cmd: 'launcher_send_support_report', args: { requestId: REQUEST_ID } }]);
    expect(state()).toEqual({ available: true, status: 'sent', ticketId: TICKET_ID });
    session.decline();
    expect(state()).toEqual({ available: true, status: 'idle' });
    await settled();
    expect(cancelled()).toEqual([REQUEST_ID]);
  });

  test('nothing is prepared without a sign-in', async () => {
    context.set({ epoch: 2, available: false });
    await session.open('{}');
    expect(state()).toEqual({ available: false, status: 'idle' });
    expect(core.calls).toEqual([]);
  });

  test.each([
    ['an upper-case request id', { value: { requestId: REQUEST_ID.toUpperCase() } }, 'unavailable'],
    ['a result with a second key', { value: { requestId: REQUEST_ID, extra: 1 } }, 'unavailable'],
    ['a conflict', { error: { code: 'conflict' } }, 'conflict'],
    ['an invalid report', { error: { code: 'invalidReport' } }, 'invalidReport'],
    ['an unreadable error', { error: 'boom' }, 'unavailable'],
  ])('a preparation answered with %s fails with %s', async (_name, answer, error) => {
    core.handle('launcher_prepare_support_report', () => answer);
    await session.open('{}');
    expect(state()).toEqual({ available: true, status: 'failed', report: '{}', error, errorStage: 'prepare' });
  });

  test.each([
    ['an empty report', { report: '', requestId: REQUEST_ID }, 'invalidReport', [REQUEST_ID]],
    ['a report over 32,768 bytes', { report: 'x'.repeat(32769), requestId: REQUEST_ID }, 'invalidReport', [REQUEST_ID]],
    ['no report key', { requestId: REQUEST_ID }, 'unavailable', []],
  ])('a manual preparation answered with %s fails with %s', async (_name, value, error, cancels) => {
    core.answer('launcher_prepare_manual_support_report', value);
    await session.openManual('');
    await settled();
    expect(state()).toEqual({ available: true, status: 'failed', error, errorStage: 'prepare' });
    expect(cancelled()).toEqual(cancels);
  });

  test('a manual report sends the description untrimmed and shows the report the core made', async () => {
    core.answer('launcher_prepare_manual_support_report', { report: '{"manual":true}', requestId: REQUEST_ID });
    await session.openManual('  it flickers\n');
    expect(core.callsOf('launcher_prepare_manual_support_report')[0].args).toEqual({ description: '  it flickers\n' });
    expect(state()).toEqual({ available: true, status: 'consent', report: '{"manual":true}' });
  });

  test('a manual preparation that failed is prepared again with the same description', async () => {
    core.fail('launcher_prepare_manual_support_report', { code: 'unavailable' });
    await session.openManual('text');
    core.answer('launcher_prepare_manual_support_report', { report: '{}', requestId: REQUEST_ID });
    await session.retry();
    expect(core.callsOf('launcher_prepare_manual_support_report').map((call) => call.args.description)).toEqual(['text', 'text']);
    expect(state().status).toBe('consent');
  });

  test('an unconfirmed delivery keeps the same request id for "Try again", and after "Close" offers the same report', async () => {
    core.answer('launcher_prepare_support_report', { requestId: REQUEST_ID });
    await session.open('{"a":1}');
    core.fail('launcher_send_support_report', { code: 'unknownOutcome' });
    await session.send();
    expect(state()).toEqual({ available: true, status: 'failed', report: '{"a":1}', error: 'unknownOutcome', errorStage: 'send' });
    core.answer('launcher_send_support_report', { ticketId: 'not a uuid' });
    await session.retry();
    expect(state().error).toBe('unknownOutcome');
    session.decline();
    expect(state()).toEqual({ available: true, status: 'uncertain', report: '{"a":1}', error: 'unknownOutcome', errorStage: 'send' });
    await session.open('{"b":2}');
    expect(state()).toEqual({ available: true, status: 'consent', report: '{"a":1}', error: 'unknownOutcome', errorStage: 'send' });
    core.answer('launcher_send_support_report', { ticketId: TICKET_ID });
    await session.send();
    expect(state().status).toBe('sent');
    expect(core.callsOf('launcher_prepare_support_report')).toHaveLength(1);
    expect(core.callsOf('launcher_send_support_report').map((call) => call.args.requestId)).toEqual([REQUEST_ID, REQUEST_ID, REQUEST_ID]);
  });

  test.each([
    ['the daily limit', { code: 'dailyLimit', retryAfterSeconds: 3600 }, { error: 'dailyLimit', retryAt: CREATED.getTime() + 3600000 }],
    ['a daily limit of 0 s', { code: 'dailyLimit', retryAfterSeconds: 0 }, { error: 'unknownOutcome' }],
    ['a stale report', { code: 'stale' }, { error: 'stale' }],
    ['an unreadable error', 'broken', { error: 'unknownOutcome' }],
  ])('a send answered with %s', async (_name, rejection, expected) => {
    await session.open('{}');
    core.fail('launcher_send_support_report', rejection);
    await session.send();
    expect(state()).toEqual({ available: true, status: 'failed', report: '{}', errorStage: 'send', ...expected });
    session.decline();
    const uncertain = expected.error === 'unknownOutcome';
    expect(state().status).toBe(uncertain ? 'uncertain' : 'idle');
  });

  test('"Do not send" while preparing drops the late result and cancels its request id', async () => {
    const preparing = session.open('{}');
    session.decline();
    expect(state()).toEqual({ available: true, status: 'declined' });
    await preparing;
    await settled();
    expect(state()).toEqual({ available: true, status: 'declined' });
    expect(cancelled()).toEqual([REQUEST_ID]);
  });

  test('a change of sign-in during consent resets the session and cancels the prepared report', async () => {
    await session.open('{}');
    context.set({ epoch: 2, available: false });
    expect(state()).toEqual({ available: false, status: 'idle' });
    await settled();
    expect(cancelled()).toEqual([REQUEST_ID]);
  });

  test.each([
    ['the same issue key keeps the prepared report', 'key', 'consent', []],
    ['another issue key cancels it', 'other key', 'idle', [REQUEST_ID]],
  ])('%s', async (_name, nextKey, status, cancels) => {
    session.setIssue('key');
    await session.open('{}');
    session.setIssue(nextKey);
    await settled();
    expect(state().status).toBe(status);
    expect(cancelled()).toEqual(cancels);
  });

  test('a second preparation waits for the first to be declined', async () => {
    core.handle('launcher_prepare_support_report', () => ({ value: { requestId: core.callsOf('launcher_prepare_support_report').length === 1 ? REQUEST_ID : OTHER_ID } }));
    await session.open('{}');
    await session.open('{"again":1}');
    expect(core.callsOf('launcher_prepare_support_report')).toHaveLength(1);
    session.decline();
    await session.open('{"again":1}');
    expect(state()).toEqual({ available: true, status: 'consent', report: '{"again":1}' });
  });

  test('destroy cancels the prepared report and makes the session unavailable', async () => {
    await session.open('{}');
    session.destroy();
    await settled();
    expect(state()).toEqual({ available: false, status: 'idle' });
    expect(cancelled()).toEqual([REQUEST_ID]);
    await session.open('{}');
    expect(core.callsOf('launcher_prepare_support_report')).toHaveLength(1);
  });

  test('without a session context store the session never becomes available', async () => {
    const lonely = createReportSession(undefined);
    await lonely.open('{}');
    expect(get(lonely)).toEqual({ available: false, status: 'idle' });
    lonely.destroy();
  });
});

describe('retryTimeText', () => {
  let zone;
  beforeEach(() => {
    zone = process.env.TZ;
    process.env.TZ = 'UTC';
  });
  afterEach(() => {
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
  });

  test.each([
    ['a time inside a minute rounds up', Date.UTC(2025, 0, 2, 4, 4, 5, 678), 'en', 'January 2 at 04:05 AM'],
    ['in Russian', Date.UTC(2025, 0, 2, 4, 4, 5, 678), 'ru', '2 января в 04:05'],
    ['a whole minute stays', Date.UTC(2025, 0, 2, 16, 30), 'en', 'January 2 at 04:30 PM'],
    ['a millisecond past it rounds up', Date.UTC(2025, 0, 2, 16, 30, 0, 1), 'en', 'January 2 at 04:31 PM'],
    ['rounding crosses midnight', Date.UTC(2025, 11, 31, 23, 59, 30), 'ru', '1 января в 00:00'],
  ])('%s', (_name, retryAt, locale, text) => {
    expect(retryTimeText(retryAt, locale)).toBe(text);
  });
});

describe('supportContextOf', () => {
  test.each([
    ['the key by its description', new Map([[Symbol('launcher-support-context'), 'store']]), 'store'],
    ['another symbol', new Map([[Symbol('launcher-other'), 'store']]), undefined],
    ['a text key of the same words', new Map([['launcher-support-context', 'store']]), undefined],
    ['no contexts', undefined, undefined],
  ])('%s', (_name, contexts, found) => {
    expect(supportContextOf(contexts)).toBe(found);
  });
});
