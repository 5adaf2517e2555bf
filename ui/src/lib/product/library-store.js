// The list of products the signed-in account may use, checked strictly and kept only from the newest read. A read
// sequence drops every answer overtaken by a later read or by `invalidate`, so a list read under one sign-in is
// never shown for the next.

import { writable } from 'svelte/store';
import { invokeCommand } from '../bridge/commands.js';
import { isExactRecord } from '../bridge/records.js';
import { MANAGED_PRODUCT_KEY } from './managed-product.js';

const MANAGED_DISPLAY_NAME = 'Corvane Overlay';
const FAILURE_STATUSES = ['authRequired', 'network', 'storage', 'sessionUnavailable', 'invalidResponse', 'stale'];
const PRODUCTS_MAX = 64;

/** The `LibraryState` of what `product_library_read` answered; anything malformed is "invalidResponse" whole. */
export function checkProductLibraryResult(value) {
  if (isExactRecord(value, ['status']) && FAILURE_STATUSES.includes(value.status)) return { status: value.status };
  const invalid = { status: 'invalidResponse' };
  if (!isExactRecord(value, ['status', 'library']) || value.status !== 'ready') return invalid;
  const { library } = value;
  if (!isExactRecord(library, ['schemaVersion', 'products']) || library.schemaVersion !== 1) return invalid;
  if (!Array.isArray(library.products) || library.products.length > PRODUCTS_MAX) return invalid;
  const seen = new Set();
  for (const product of library.products) {
    if (!isExactRecord(product, ['productKey', 'displayName'])) return invalid;
    if (product.productKey !== MANAGED_PRODUCT_KEY || product.displayName !== MANAGED_DISPLAY_NAME) return invalid;
    if (seen.has(product.productKey)) return invalid;
    seen.add(product.productKey);
  }
  return { status: 'ready', products: library.products.map(({ productKey, displayName }) => ({ productKey, displayName })) };
}

export function createProductLibraryStore(call = invokeCommand) {
  const store = writable({ status: 'loading' });
  let sequence = 0;

  async function refresh() {
    const mine = ++sequence;
    store.set({ status: 'loading' });
    let next;
    try {
      next = checkProductLibraryResult(await call('product_library_read'));
    } catch {
      next = { status: 'network' };
    }
    if (mine === sequence) store.set(next);
  }

  function invalidate() {
    sequence += 1;
    store.set({ status: 'authRequired' });
  }

  return { subscribe: store.subscribe, refresh, invalidate };
}
