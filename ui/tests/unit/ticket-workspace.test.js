import { get, writable } from 'svelte/store';
import { beforeEach, describe, expect, test } from 'vitest';
import { createIssueProgress } from '../../src/lib/account/issue-progress.js';
import { createTicketWorkspace } from '../../src/lib/account/ticket-workspace.js';
import { createLatestRunner, isSupportTicket, isTicketIssue, newRequestId, workspaceErrorCode } from '../../src/lib/account/workspace-records.js';
import { isVersionedUuidText } from '../../src/lib/bridge/records.js';
import { until, useFakeCore } from '../support/unit-core.js';

const fake = useFakeCore();
let core;
/** Answers of the workspace command by operation: a function of the request giving {value} or {error}. */
let answers;

beforeEach(() => {
  core = fake.current();
  answers = {};
  core.handle('launcher_account_workspace', (args) => {
    const answer = answers[args.request.operation];
    return answer ? answer(args.request) : { error: { code: 'unavailable' } };
  });
});

const id = (n) => `0190f0a8-1c2d-7e3f-8a4b-${String(n).padStart(12, '0')}`;
const ticket = (n, fields = {}) => ({
  ticketId: id(n),
  subject: `Ticket ${n}`,
  category: 'technical',
  legacy: false,
  status: 'open',
  version: 1,
  createdAt: '2026-12-01T10:00:00Z',
  updatedAt: '2026-12-01T10:00:00Z',
  ...fields,
});
const message = (n, sequence, fields = {}) => ({
  messageId: id(100 + n),
  sequence,
  author: 'account',
  message: `Message ${n}`,
  createdAt: '2026-12-01T10:00:00Z',
  ...fields,
});
const page = (tickets, nextCursor = null) => ({ value: { schemaVersion: 2, tickets, nextCursor } });
const read = (t, messages, nextCursor = null) => ({ value: { schemaVersion: 2, ticket: t, messages, nextCursor } });
const changed = (ticketId, fields = {}) => ({ value: { schemaVersion: 2, ticketId, version: 2, status: 'open', ...fields } });
const requests = (operation) => core.callsOf('launcher_account_workspace').map((call) => call.args.request).filter((request) => request.operation === operation);

function signedInWorkspace() {
  const context = writable({ epoch: 1, available: true });
  return { context, workspace: createTicketWorkspace(context) };
}

describe('record checks', () => {
  test.each([
    ['a plain ticket', true, ticket(1)],
    ['a legacy ticket without subject and category', true, ticket(1, { legacy: true, subject: null, category: null })],
    ['a non-legacy ticket without subject', false, ticket(1, { subject: null })],
    ['a subject of 200 code points', true, ticket(1, { subject: '😀'.repeat(200) })],
    ['a subject of 201 code points', false, ticket(1, { subject: '😀'.repeat(201) })],
    ['a blank subject', false, ticket(1, { subject: '   ' })],
    ['version 0', false, ticket(1, { version: 0 })],
    ['an extra key', false, { ...ticket(1), extra: 1 }],
    ['an unknown category', false, ticket(1, { category: 'sales' })],
  ])('ticket: %s → %s', (_name, valid, value) => {
    expect(isSupportTicket(value)).toBe(valid);
  });

  const issue = (fields = {}) => ({ issueId: id(9), title: 'Overlay flickers', product: 'corvane-overlay', status: 'investigating', fixedVersion: null, version: 1, ...fields });
  test.each([
    ['investigating', true, issue()],
    ['released with its version', true, issue({ status: 'released', fixedVersion: '1.4.1' })],
    ['released without a version', false, issue({ status: 'released' })],
    ['investigating with a version', false, issue({ fixedVersion: '1.4.1' })],
    ['a title with spaces around it', false, issue({ title: ' Overlay ' })],
    ['a control character in the title', false, issue({ title: 'Over\u0001lay' })],
  ])('issue: %s → %s', (_name, valid, value) => {
    expect(isTicketIssue(value)).toBe(valid);
  });

  test.each([
    [{ code: 'conflict' }, 'conflict'],
    [{ code: 'conflict', details: 1 }, 'conflict'],
    [{ code: 'dailyLimit' }, 'fallback'],
    ['conflict', 'fallback'],
    [null, 'fallback'],
  ])('workspaceErrorCode(%j) → %s', (error, code) => {
    expect(workspaceErrorCode(error, 'fallback')).toBe(code);
  });

  test('request ids are UUID version 7 with the time first, and differ', () => {
    const time = Date.UTC(2026, 11, 13, 12, 0, 0);
    const ids = Array.from({ length: 64 }, () => newRequestId(time));
    for (const value of ids) {
      expect(isVersionedUuidText(value)).toBe(true);
      expect(value[14]).toBe('7');
      expect(parseInt(value.slice(0, 8) + value.slice(9, 13), 16)).toBe(time);
    }
    expect(new Set(ids).size).toBe(ids.length);
  });

  test('the latest-job runner runs one job at a time and only the last of those that waited', async () => {
    const runner = createLatestRunner();
    const ran = [];
    let releaseFirst;
    const first = new Promise((resolve) => (releaseFirst = resolve));
    const done = runner.run(async () => {
      ran.push('a');
      await first;
    });
    await until(() => ran.length === 1);
    runner.run(async () => ran.push('b'));
    runner.run(async () => ran.push('c'));
    releaseFirst();
    await done;
    expect(ran).toEqual(['a', 'c']);
  });
});

describe('ticket list', () => {
  test('loading more keeps one entry per ticket, at its first position with its newest content', async () => {
    answers.list = (request) => (request.cursor === null ? page([ticket(1), ticket(2)], 'next') : page([ticket(3), ticket(1, { subject: 'Renamed' })]));
    const { workspace } = signedInWorkspace();
    await workspace.list();
    await workspace.list(true);
    const { tickets, listCursor, listState } = get(workspace);
    expect(tickets.map((t) => [t.ticketId, t.subject])).toEqual([
      [id(1), 'Renamed'],
      [id(2), 'Ticket 2'],
      [id(3), 'Ticket 3'],
    ]);
    expect({ listCursor, listState }).toEqual({ listCursor: null, listState: 'ready' });
    expect(requests('list')).toEqual([
      { operation: 'list', cursor: null, status: null },
      { operation: 'list', cursor: 'next', status: null },
    ]);
  });

  test.each([
    ['51 tickets', () => page(Array.from({ length: 51 }, (_, n) => ticket(n + 10))), 'unavailable'],
    ['a ticket with an extra key', () => page([{ ...ticket(5), extra: 1 }]), 'unavailable'],
    ['schema version 1', () => ({ value: { schemaVersion: 1, tickets: [], nextCursor: null } }), 'unavailable'],
    ['a rate limit', () => ({ error: { code: 'rateLimited' } }), 'rateLimited'],
    ['a text error', () => ({ error: 'boom' }), 'unavailable'],
  ])('a failed page (%s) keeps the tickets listed before', async (_name, failure, code) => {
    answers.list = () => page([ticket(1)], 'next');
    const { workspace } = signedInWorkspace();
    await workspace.list();
    answers.list = failure;
    await workspace.list(true);
    expect(get(workspace)).toMatchObject({ listState: 'failed', listError: code, tickets: [ticket(1)] });
  });

  test('a list answer that arrives after the session ended is dropped', async () => {
    let release;
    answers.list = () => new Promise((resolve) => (release = () => resolve(page([ticket(1)]))));
    const { context, workspace } = signedInWorkspace();
    const loading = workspace.list();
    await until(() => typeof release === 'function');
    context.set({ epoch: 2, available: false });
    release();
    await loading;
    expect(get(workspace)).toMatchObject({ available: false, tickets: [], listState: 'idle' });
  });

  test('a filter change lists again from the first page with its status', async () => {
    answers.list = () => page([]);
    const { workspace } = signedInWorkspace();
    await workspace.setFilter('closed');
    expect(requests('list')).toEqual([{ operation: 'list', cursor: null, status: 'closed' }]);
    expect(get(workspace)).toMatchObject({ filter: 'closed', listState: 'ready' });
  });
});

describe('conversation', () => {
  test('messages are held once each and sorted by sequence over the pages read', async () => {
    answers.read = (request) =>
      request.cursor === null
        ? read(ticket(1), [message(3, 30), message(1, 10)], 'more')
        : read(ticket(1, { version: 2 }), [message(2, 20), message(1, 10, { message: 'Edited' })]);
    answers.list = () => page([ticket(1)]);
    const { workspace } = signedInWorkspace();
    await workspace.list();
    await workspace.select(id(1));
    await workspace.select(id(1), true);
    const { conversation, tickets } = get(workspace);
    expect(conversation.messages.map((m) => [m.sequence, m.message])).toEqual([
      [10, 'Edited'],
      [20, 'Message 2'],
      [30, 'Message 3'],
    ]);
    expect(conversation.nextCursor).toBe(null);
    expect(tickets[0].version).toBe(2);
  });

  test('a read result for another ticket is "unavailable"; selecting the shown ticket again makes no call', async () => {
    answers.read = () => read(ticket(2), []);
    const { workspace } = signedInWorkspace();
    await workspace.select(id(1));
    expect(get(workspace)).toMatchObject({ readError: 'unavailable', conversation: null });
    answers.read = () => read(ticket(1), []);
    await workspace.select(id(1), false, true);
    await workspace.select(id(1));
    expect(requests('read')).toHaveLength(2);
    expect(get(workspace).conversation.ticket.ticketId).toBe(id(1));
  });

  test('reply does nothing while the conversation still has a next page', async () => {
    answers.read = () => read(ticket(1), [message(1, 1)], 'more');
    const { workspace } = signedInWorkspace();
    await workspace.select(id(1));
    workspace.setReply('Hello');
    await workspace.reply();
    expect(requests('reply')).toEqual([]);
  });
});

describe('changes', () => {
  async function composing(workspace) {
    workspace.newTicket();
    workspace.setDraft({ subject: '  Overlay disappears ', category: 'account', message: ' It vanishes in a match. ' });
  }

  test('a create sends the trimmed draft, locks the store while it is on its way, then opens the new ticket', async () => {
    let release;
    answers.create = () => new Promise((resolve) => (release = () => resolve(changed(id(7)))));
    answers.read = () => read(ticket(7), [message(1, 1)]);
    answers.list = () => page([ticket(7)]);
    const { workspace } = signedInWorkspace();
    await composing(workspace);
    const creating = workspace.create();
    await until(() => typeof release === 'function');
    expect(get(workspace).mutation).toEqual({ status: 'sending', operation: 'create' });
    // Locked: none of these change anything, and a second create sends nothing.
    workspace.setDraft({ subject: 'Other' });
    workspace.back();
    await workspace.setFilter('open');
    await workspace.create();
    expect(get(workspace)).toMatchObject({ subject: '  Overlay disappears ', composing: true, filter: null });
    release();
    await creating;
    const [request] = requests('create');
    expect(request).toMatchObject({ operation: 'create', subject: 'Overlay disappears', category: 'account', message: 'It vanishes in a match.' });
    expect(isVersionedUuidText(request.requestId)).toBe(true);
    expect(get(workspace)).toMatchObject({ selectedId: id(7), composing: false, subject: '', message: '', category: 'account', mutation: { status: 'idle' } });
    expect(get(workspace).tickets.map((t) => t.ticketId)).toEqual([id(7)]);
  });

  test.each([
    ['a malformed ticket id', () => changed('not-a-uuid')],
    ['an unknown error', () => ({ error: 'connection reset' })],
    ['unknownOutcome', () => ({ error: { code: 'unknownOutcome' } })],
  ])('an uncertain create (%s) keeps its request; "check delivery" sends the same request id', async (_name, firstAnswer) => {
    answers.create = firstAnswer;
    answers.read = () => read(ticket(7), []);
    answers.list = () => page([ticket(7)]);
    const { workspace } = signedInWorkspace();
    await composing(workspace);
    await workspace.create();
    expect(get(workspace).mutation).toEqual({ status: 'uncertain', operation: 'create', error: 'unknownOutcome' });
    await workspace.select(id(3));
    workspace.setDraft({ subject: 'Changed' });
    expect(requests('read')).toEqual([]);
    answers.create = () => changed(id(7));
    await workspace.retry();
    const [first, again] = requests('create');
    expect(again).toEqual(first);
    expect(get(workspace).mutation).toEqual({ status: 'idle' });
  });

  test('a reply whose answer names another ticket is uncertain; "conflict" unlocks and keeps the text', async () => {
    answers.read = () => read(ticket(1), [message(1, 1)]);
    const { workspace } = signedInWorkspace();
    await workspace.select(id(1));
    workspace.setReply('  Still broken ');
    answers.reply = () => changed(id(2));
    await workspace.reply();
    expect(get(workspace).mutation.status).toBe('uncertain');
    answers.reply = () => ({ error: { code: 'conflict' } });
    await workspace.retry();
    expect(get(workspace)).toMatchObject({ mutation: { status: 'failed', operation: 'reply', error: 'conflict' }, reply: '  Still broken ' });
    const sent = requests('reply');
    expect(sent[0]).toMatchObject({ ticketId: id(1), expectedVersion: 1, message: 'Still broken' });
    expect(sent[1]).toEqual(sent[0]);
    await workspace.retry();
    expect(requests('reply')).toHaveLength(2);
  });

  test('close sends the version last read; a closed ticket takes no reply and no close', async () => {
    answers.read = () => read(ticket(1, { version: 4 }), []);
    answers.close = () => changed(id(1), { status: 'closed', version: 5 });
    answers.list = () => page([ticket(1, { status: 'closed', version: 5 })]);
    const { workspace } = signedInWorkspace();
    await workspace.select(id(1));
    answers.read = () => read(ticket(1, { status: 'closed', version: 5 }), []);
    await workspace.close();
    expect(requests('close')).toMatchObject([{ operation: 'close', ticketId: id(1), expectedVersion: 4 }]);
    expect(get(workspace).conversation.ticket.status).toBe('closed');
    workspace.setReply('More');
    await workspace.reply();
    await workspace.close();
    expect(requests('close')).toHaveLength(1);
    expect(requests('reply')).toHaveLength(0);
  });
});

describe('issue progress', () => {
  const issueResult = (ticketId, issue = null) => ({ value: { schemaVersion: 1, ticketId, issue } });

  test('after "rateLimited" no read is made for 60 s; a new sign-in lifts the block at once', async () => {
    let time = 1_000_000;
    const context = writable({ epoch: 1, available: true });
    const progress = createIssueProgress(context, undefined, () => time);
    answers.issueRead = () => ({ error: { code: 'rateLimited' } });
    await progress.select(id(1));
    expect(get(progress)).toMatchObject({ failed: true, limited: true, loading: false });
    answers.issueRead = (request) => issueResult(request.ticketId);
    time += 59_999;
    await progress.refresh();
    expect(requests('issueRead')).toHaveLength(1);
    time += 1;
    await progress.refresh();
    expect(requests('issueRead')).toHaveLength(2);
    expect(get(progress)).toMatchObject({ failed: false, value: { issue: null } });

    answers.issueRead = () => ({ error: { code: 'rateLimited' } });
    await progress.refresh();
    context.set({ epoch: 2, available: true });
    await progress.select(id(1));
    expect(requests('issueRead')).toHaveLength(4);
    progress.destroy();
  });

  test.each([
    ['notFound', undefined],
    ['stale', undefined],
    ['unavailable', 'kept'],
  ])('a failed refresh with "%s" drops or keeps the shown issue', async (code, expected) => {
    const progress = createIssueProgress(writable({ epoch: 1, available: true }));
    answers.issueRead = (request) => issueResult(request.ticketId);
    await progress.select(id(1));
    answers.issueRead = () => ({ error: { code } });
    await progress.refresh();
    expect(get(progress).failed).toBe(true);
    expect(get(progress).value === undefined ? undefined : 'kept').toBe(expected);
    progress.destroy();
  });

  // The user's refresh says what it found, also when nothing changed; the read of a newly shown ticket says nothing.
  test.each([
    ['the same status', null, { checked: 'unchanged', checkedAt: 5000 }],
    ['a new status', { status: 'investigating' }, { checked: 'updated', checkedAt: 5000 }],
  ])('a refresh that finds %s is answered', async (_name, issue, expected) => {
    const progress = createIssueProgress(writable({ epoch: 1, available: true }), undefined, () => 5000);
    answers.issueRead = (request) => issueResult(request.ticketId);
    await progress.select(id(1));
    expect(get(progress).checked).toBeUndefined();
    answers.issueRead = (request) =>
      issueResult(request.ticketId, issue && { issueId: id(9), title: 'Overlay flickers', product: 'corvane-overlay', fixedVersion: null, version: 1, ...issue });
    await progress.refresh();
    expect(get(progress)).toMatchObject({ failed: false, ...expected });
    progress.destroy();
  });

  test('an answer that names another ticket fails the read', async () => {
    const progress = createIssueProgress(writable({ epoch: 1, available: true }));
    answers.issueRead = () => issueResult(id(2));
    await progress.select(id(1));
    expect(get(progress)).toMatchObject({ failed: true, limited: false, ticketId: id(1) });
    progress.destroy();
  });
});
