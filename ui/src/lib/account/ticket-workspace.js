// The account's support tickets: the list by status, one ticket's conversation page by page, the drafts, and
// the changes (create, reply, close). A change whose delivery could not be confirmed keeps its request, and
// "check delivery" sends that very request again, so the platform recognises it by its request id instead of
// applying it twice. Every answer of an earlier session, list or read generation is dropped.

import { writable } from 'svelte/store';
import { invokeCommand } from '../bridge/commands.js';
import { isEnumText, isVersionedUuidText } from '../bridge/records.js';
import {
  MESSAGE_LIMIT,
  SUBJECT_LIMIT,
  TICKET_CATEGORIES,
  createLatestRunner,
  isChangeResult,
  isLimitedText,
  isListResult,
  isReadResult,
  newRequestId,
  workspaceErrorCode,
  workspaceOutcome,
} from './workspace-records.js';

function initialState(available) {
  return {
    available,
    tickets: [],
    filter: null,
    listState: 'idle',
    listError: null,
    listCursor: null,
    selectedId: null,
    conversation: null,
    reading: false,
    readError: null,
    composing: false,
    subject: '',
    category: 'technical',
    message: '',
    reply: '',
    mutation: { status: 'idle' },
  };
}

/** One entry per key: at the position where the key first occurs, with the content of its last occurrence. */
export function mergeByKey(items, key) {
  const latest = new Map();
  for (const item of items) latest.set(item[key], item);
  const seen = new Set();
  const merged = [];
  for (const item of items) {
    if (seen.has(item[key])) continue;
    seen.add(item[key]);
    merged.push(latest.get(item[key]));
  }
  return merged;
}

export function isLocked(state) {
  return state.mutation.status === 'sending' || state.mutation.status === 'uncertain';
}

export function createTicketWorkspace(sessionContext, call = invokeCommand) {
  const store = writable(initialState(false));
  let state = initialState(false);
  let sessionGeneration = 0;
  let listGeneration = 0;
  let readGeneration = 0;
  let destroyed = false;
  let heldRequest = null;
  let lastContext = null;
  const replyDrafts = new Map();
  const listRunner = createLatestRunner();
  const readRunner = createLatestRunner();

  const publish = (patch) => {
    state = { ...state, ...patch };
    store.set(state);
  };

  async function list(more = false) {
    if (!state.available || destroyed || state.listState === 'loading') return;
    const session = sessionGeneration;
    const generation = (listGeneration += 1);
    const status = state.filter;
    const cursor = more ? state.listCursor : null;
    if (more && !cursor) return;
    publish({ listState: 'loading', listError: null });
    const current = () => session === sessionGeneration && generation === listGeneration;
    await listRunner.run(async () => {
      if (!current()) return;
      let { result, error, failed } = await workspaceOutcome(call, { operation: 'list', cursor, status });
      if (!current()) return;
      if (!failed && !isListResult(result)) {
        failed = true;
        error = { code: 'unavailable' };
      }
      if (failed) {
        publish({ listState: 'failed', listError: workspaceErrorCode(error, 'unavailable') });
        return;
      }
      const tickets = mergeByKey(more ? [...state.tickets, ...result.tickets] : result.tickets, 'ticketId');
      publish({ listState: 'ready', tickets, listCursor: result.nextCursor });
    });
  }

  async function select(ticketId, more = false, force = false) {
    if (!state.available || destroyed || !isVersionedUuidText(ticketId)) return;
    if (state.mutation.status === 'sending') return;
    const sameTicket = ticketId === state.selectedId;
    if (isLocked(state) && !sameTicket) return;
    if (sameTicket && (state.reading || (!more && !force && state.conversation && !state.readError))) return;
    const session = sessionGeneration;
    const generation = (readGeneration += 1);
    const kept = sameTicket ? state.conversation : null;
    const cursor = more ? kept?.nextCursor : null;
    if (more && !cursor) return;
    publish({
      selectedId: ticketId,
      conversation: kept,
      composing: false,
      reading: true,
      readError: null,
      reply: replyDrafts.get(ticketId) ?? '',
      ...(isLocked(state) ? {} : { mutation: { status: 'idle' } }),
    });
    const current = () => session === sessionGeneration && generation === readGeneration;
    await readRunner.run(async () => {
      if (!current()) return;
      let { result, error, failed } = await workspaceOutcome(call, { operation: 'read', ticketId, cursor: cursor ?? null });
      if (!current()) return;
      if (!failed && !isReadResult(result, ticketId)) {
        failed = true;
        error = { code: 'unavailable' };
      }
      if (failed) {
        publish({ reading: false, readError: workspaceErrorCode(error, 'unavailable') });
        return;
      }
      const shown = more && state.conversation ? state.conversation.messages : [];
      const messages = mergeByKey([...shown, ...result.messages], 'messageId').sort((a, b) => a.sequence - b.sequence);
      publish({
        reading: false,
        conversation: { schemaVersion: result.schemaVersion, ticket: result.ticket, messages, nextCursor: result.nextCursor },
        tickets: state.tickets.map((ticket) => (ticket.ticketId === result.ticket.ticketId ? result.ticket : ticket)),
      });
    });
  }

  async function send(request) {
    if (!state.available || destroyed || state.mutation.status === 'sending') return;
    const session = sessionGeneration;
    heldRequest = request;
    publish({ mutation: { status: 'sending', operation: request.operation } });
    let { result, error, failed } = await workspaceOutcome(call, request);
    if (session !== sessionGeneration || destroyed) return;
    if (!failed && !isChangeResult(result, request)) {
      failed = true;
      error = { code: 'unknownOutcome' };
    }
    if (failed) {
      const code = workspaceErrorCode(error, 'unknownOutcome');
      if (code === 'unknownOutcome') {
        publish({ mutation: { status: 'uncertain', operation: request.operation, error: code } });
      } else {
        heldRequest = null;
        publish({ mutation: { status: 'failed', operation: request.operation, error: code } });
      }
      return;
    }
    heldRequest = null;
    if (request.operation === 'reply') {
      replyDrafts.delete(request.ticketId);
      publish({ reply: '' });
    } else if (request.operation === 'create') {
      publish({ subject: '', message: '' });
    }
    listGeneration += 1;
    publish({ mutation: { status: 'idle' }, composing: false });
    await select(result.ticketId, false, true);
    if (session !== sessionGeneration) return;
    publish({ listState: 'idle' });
    await list();
  }

  function create() {
    if (isLocked(state)) return undefined;
    const { subject, category, message } = state;
    if (!isLimitedText(subject, SUBJECT_LIMIT) || !isEnumText(category, TICKET_CATEGORIES) || !isLimitedText(message, MESSAGE_LIMIT)) return undefined;
    return send({ operation: 'create', requestId: newRequestId(), subject: subject.trim(), category, message: message.trim() });
  }

  /** The shown conversation's ticket when it is fully loaded, open, and no read runs or failed. */
  function openConversationTicket() {
    const conversation = state.conversation;
    if (state.reading || state.readError || !conversation || conversation.ticket.status !== 'open') return null;
    return conversation.ticket;
  }

  function reply() {
    if (isLocked(state)) return undefined;
    const ticket = openConversationTicket();
    if (!ticket || state.conversation.nextCursor !== null || !isLimitedText(state.reply, MESSAGE_LIMIT)) return undefined;
    return send({ operation: 'reply', ticketId: ticket.ticketId, requestId: newRequestId(), expectedVersion: ticket.version, message: state.reply.trim() });
  }

  function close() {
    if (isLocked(state)) return undefined;
    const ticket = openConversationTicket();
    if (!ticket) return undefined;
    return send({ operation: 'close', ticketId: ticket.ticketId, requestId: newRequestId(), expectedVersion: ticket.version });
  }

  function retry() {
    if (state.mutation.status !== 'uncertain' || !heldRequest) return undefined;
    return send(heldRequest);
  }

  function setFilter(filter) {
    if (isLocked(state) || filter === state.filter || (filter !== null && !isEnumText(filter, ['open', 'closed']))) return undefined;
    listGeneration += 1;
    publish({ filter, listCursor: null, listState: 'idle' });
    return list();
  }

  function leaveConversation(patch) {
    if (isLocked(state)) return;
    readGeneration += 1;
    readRunner.clear();
    publish({ selectedId: null, conversation: null, reading: false, readError: null, ...patch });
  }

  function setDraft(patch) {
    if (isLocked(state)) return;
    const accepted = {};
    for (const key of ['subject', 'category', 'message']) {
      if (Object.hasOwn(patch, key) && typeof patch[key] === 'string') accepted[key] = patch[key];
    }
    publish(accepted);
  }

  function setReply(text) {
    if (isLocked(state) || typeof text !== 'string') return;
    if (state.selectedId) replyDrafts.set(state.selectedId, text);
    publish({ reply: text });
  }

  function reset(available) {
    sessionGeneration += 1;
    listGeneration += 1;
    readGeneration += 1;
    listRunner.clear();
    readRunner.clear();
    heldRequest = null;
    replyDrafts.clear();
    state = initialState(available);
    store.set(state);
  }

  const unsubscribe = sessionContext.subscribe((context) => {
    if (destroyed || (lastContext && lastContext.epoch === context.epoch && lastContext.available === context.available)) return;
    lastContext = { epoch: context.epoch, available: context.available };
    reset(context.available === true);
  });

  return {
    subscribe: store.subscribe,
    list,
    select,
    setFilter,
    newTicket: () => leaveConversation({ composing: true, mutation: { status: 'idle' } }),
    back: () => leaveConversation({ composing: false }),
    setDraft,
    setReply,
    create,
    reply,
    close,
    retry,
    destroy() {
      destroyed = true;
      unsubscribe();
      reset(false);
    },
  };
}
