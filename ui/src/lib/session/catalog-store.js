// The catalog view of the managed product, read once at start so the core resolves the installed product. No
// screen shows it; a view that fails its check is kept as "unavailable".

import { writable } from 'svelte/store';
import { invokeCommand } from '../bridge/commands.js';
import { isBoolean, isEnumText, isExactRecord, isTokenText } from '../bridge/records.js';

const PRODUCT_KEYS = ['productKey', 'displayName', 'availability', 'buildVersion', 'canSelectInstall', 'canLaunch'];

function readCatalogProduct(entry) {
  if (!isExactRecord(entry, PRODUCT_KEYS)) return null;
  if (entry.productKey !== 'corvane-overlay' || entry.displayName !== 'Corvane Overlay') return null;
  if (!isEnumText(entry.availability, ['notDiscovered', 'installed'])) return null;
  if (!isBoolean(entry.canSelectInstall) || !isBoolean(entry.canLaunch)) return null;
  if (entry.availability === 'notDiscovered' && (entry.buildVersion !== null || entry.canLaunch)) return null;
  if (entry.availability === 'installed' && !isTokenText(entry.buildVersion)) return null;
  return {
    productKey: entry.productKey,
    displayName: entry.displayName,
    availability: entry.availability,
    buildVersion: entry.buildVersion,
    canSelectInstall: entry.canSelectInstall,
    canLaunch: entry.canLaunch,
  };
}

/** The checked catalog view; anything that fails a check is {status: "unavailable"}. */
export function readCatalogView(value) {
  if (isExactRecord(value, ['status']) && isEnumText(value.status, ['denied', 'unavailable'])) return { status: value.status };
  if (isExactRecord(value, ['status', 'products']) && value.status === 'ready' && Array.isArray(value.products) && value.products.length <= 1) {
    const products = value.products.map(readCatalogProduct);
    if (products.every(Boolean)) return { status: 'ready', products };
  }
  return { status: 'unavailable' };
}

export function createCatalogStore(call = (name) => invokeCommand(name)) {
  const view = writable({ status: 'loading' });

  async function read(command) {
    view.set({ status: 'loading' });
    try {
      view.set(readCatalogView(await call(command)));
    } catch {
      view.set({ status: 'unavailable' });
    }
  }

  return {
    subscribe: view.subscribe,
    initialize: () => read('catalog_initialize'),
    selectInstall: () => read('catalog_select_install'),
  };
}
