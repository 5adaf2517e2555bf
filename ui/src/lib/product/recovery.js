// The product's own recovery calls: the file check and the removal, both through `product_recovery`, and the
// overlay's start-with-the-game switch. Each answers a plain outcome; a failure is a value, never an exception.

import { invokeCommand } from '../bridge/commands.js';
import { isBoundedText, isEnumText, isExactRecordWithOptional, isFolderText, isSafeCount } from '../bridge/records.js';
import { MANAGED_PRODUCT_KEY } from './managed-product.js';

const EXPECTED = Object.freeze({ verify: ['verified', 'repairRequired'], uninstall: ['uninstalled'] });

/** The four words a refused recovery action answers with. */
export const RECOVERY_ERRORS = Object.freeze(['unavailable', 'busy', 'invalidConfiguration', 'repairRequired']);
/** Why the core refused, where it knows: the same words serve the recovery command and the install job. */
export const REFUSAL_REASONS = Object.freeze(['strangers', 'releaseUnavailable', 'readOnly', 'rootUnavailable', 'noSpace', 'processLimit']);
// The reasons that name the folder whose write was refused, and the limits a process may reach.
const FOLDER_REASONS = ['readOnly', 'noSpace'];
const PROCESS_LIMITS = ['openFiles', 'threads'];
// The core names at most this many entries that stand in the way; "more" counts the rest.
const ENTRIES_MAX = 20;
const ENTRY_TEXT_MAX = 4096;

const isEntry = (entry) => isBoundedText(entry, { min: 1, max: ENTRY_TEXT_MAX, noControl: true });

/**
 * What a refused call said, as {error, reason?, entries?, more?, folder?, limit?}: `error` is one of the recovery
 * words, or "failed" for any other value (a call that failed without one). A reason the page does not know is
 * dropped, so the word's own text is shown; entries come only with "strangers", the folder only with "readOnly" and
 * "noSpace", the limit ("openFiles" or "threads") only with "processLimit".
 */
export function readRefusal(value) {
  if (isEnumText(value, RECOVERY_ERRORS)) return { error: value };
  if (
    !isExactRecordWithOptional(value, ['error'], ['reason', 'entries', 'more', 'folder', 'limit']) ||
    !isEnumText(value.error, RECOVERY_ERRORS)
  ) {
    return { error: 'failed' };
  }
  const refusal = { error: value.error };
  if (!isEnumText(value.reason, REFUSAL_REASONS)) return refusal;
  refusal.reason = value.reason;
  if (FOLDER_REASONS.includes(value.reason) && isFolderText(value.folder)) refusal.folder = value.folder;
  if (value.reason === 'processLimit' && isEnumText(value.limit, PROCESS_LIMITS)) refusal.limit = value.limit;
  if (value.reason !== 'strangers') return refusal;
  const entries = Array.isArray(value.entries) ? value.entries.slice(0, ENTRIES_MAX).filter(isEntry) : [];
  refusal.entries = entries;
  const more = (isSafeCount(value.more, 1) ? value.more : 0) + (Array.isArray(value.entries) ? value.entries.length - entries.length : 0);
  if (more > 0) refusal.more = more;
  return refusal;
}

/** {status} when the core answered one of the statuses `action` may give, else {refusal} (see `readRefusal`). */
export async function runRecovery(action, call = invokeCommand) {
  try {
    const answer = await call('product_recovery', { request: { productKey: MANAGED_PRODUCT_KEY, operation: { action } } });
    const status = answer !== null && typeof answer === 'object' ? answer.status : undefined;
    return EXPECTED[action].includes(status) ? { status } : { refusal: { error: 'failed' } };
  } catch (error) {
    return { refusal: readRefusal(error) };
  }
}

/** The overlay's start-with-the-game flag: read with no value, written with one. A non-boolean answer fails. */
export async function dotaAutostart(wanted, call = invokeCommand) {
  try {
    const answer =
      wanted === undefined ? await call('lifecycle_get_dota_autostart') : await call('lifecycle_set_dota_autostart', { enabled: wanted });
    return typeof answer === 'boolean' ? { value: answer } : { failed: true };
  } catch {
    return { failed: true };
  }
}
