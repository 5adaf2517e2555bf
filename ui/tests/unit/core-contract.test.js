// The interface and the core agree on their commands and records. The fake core the interface's tests run against
// takes its command list from tests/contract/commands.json, which the core's own test holds to the dispatcher's
// table: here the fake answers every command of that list and no other, and the interface calls none the core
// lacks. tests/contract/records.json holds records as the core writes them (its test checks each against its
// writers): every one passes the interface's check of its kind whole.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, test } from 'vitest';
import samples from '../../../tests/contract/records.json';
import { isChangeResult, isIssueResult, isListResult, isReadResult } from '../../src/lib/account/workspace-records.js';
import { profileEmailOf } from '../../src/lib/account/profile-store.js';
import { checkLauncherUpdateRecord } from '../../src/lib/launcher-update/launcher-update-store.js';
import { isStatusRecord } from '../../src/lib/lifecycle/status-record.js';
import { checkProductLibraryResult } from '../../src/lib/product/library-store.js';
import { checkManagedProductRecord, checkOverlayUpdateStatus } from '../../src/lib/product/managed-product.js';
import { readRefusal } from '../../src/lib/product/recovery.js';
import { readCatalogView } from '../../src/lib/session/catalog-store.js';
import { readSignInStatus } from '../../src/lib/session/session-store.js';
import { readCloseAction } from '../../src/lib/window-close.js';
import { CORE_COMMANDS, FAKE_ANSWERS } from '../support/fake-core.js';

// This file's folder as a path (in the page-like test environment its URL is not a file URL).
const SOURCES = join(import.meta.dirname, '../../src');
// Command names are snake_case words under the core's prefixes; nothing else in the interface is written so.
const COMMAND_NAME = /['"`]((?:launcher|lifecycle|catalog|managed_product|product|updater)_[a-z]+(?:_[a-z]+)*)['"`]/g;

function sourceFiles(folder) {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return sourceFiles(path);
    return /\.(js|svelte)$/.test(entry.name) ? [path] : [];
  });
}

describe('commands', () => {
  test("the fake core answers exactly the core's commands", () => {
    expect(Object.keys(FAKE_ANSWERS).sort()).toEqual([...CORE_COMMANDS.keys()].sort());
  });

  test("every command name in the interface's sources is one the core serves", () => {
    const named = new Set();
    for (const file of sourceFiles(SOURCES)) {
      for (const [, name] of readFileSync(file, 'utf8').matchAll(COMMAND_NAME)) named.add(name);
    }
    expect(named.size).toBeGreaterThan(0);
    expect([...named].filter((name) => !CORE_COMMANDS.has(name))).toEqual([]);
  });
});

/** How the interface takes each kind of record: what its check makes of a record it accepts whole. */
const ACCEPTED = {
  authStatus: (record) => expect(readSignInStatus(record)).toEqual(record),
  catalogResult: (record) => expect(readCatalogView(record)).toEqual(record),
  lifecycleSnapshot: (record) => expect(isStatusRecord(record)).toBe(true),
  updateStatus: (record) => expect(checkOverlayUpdateStatus(record)).toEqual(record),
  launcherUpdate: (record) => expect(checkLauncherUpdateRecord(record)).toEqual(record),
  managedProduct: (record) => expect(checkManagedProductRecord(record)).toEqual(record),
  productLibrary: (record) =>
    expect(checkProductLibraryResult(record)).toEqual(record.library ? { status: 'ready', products: record.library.products } : record),
  workspaceProfile: (record) => expect(profileEmailOf(record)).toBe(record.email),
  workspaceList: (record) => expect(isListResult(record)).toBe(true),
  workspaceRead: (record) => expect(isReadResult(record, record.ticket.ticketId)).toBe(true),
  workspaceIssue: (record) => expect(isIssueResult(record, record.ticketId)).toBe(true),
  workspaceChange: (record) => expect(isChangeResult(record, { operation: 'create' })).toBe(true),
  windowCloseAction: async (record) => expect(await readCloseAction('none', async () => record)).toBe(record),
  recoveryError: (record) => expect(readRefusal(record)).toEqual(typeof record === 'string' ? { error: record } : record),
};

describe('records', () => {
  test('every kind of sample has its check here', () => {
    expect(Object.keys(samples).sort()).toEqual(Object.keys(ACCEPTED).sort());
  });

  test.each(Object.entries(samples).flatMap(([kind, records]) => records.map((record, index) => [kind, index, record])))(
    'the %s sample %i passes the interface check whole',
    async (kind, _index, record) => {
      await ACCEPTED[kind](record);
    },
  );
});
