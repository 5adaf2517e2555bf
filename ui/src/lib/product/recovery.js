// The product's own recovery calls: the file check and the removal, both through `product_recovery`, and the
// overlay's start-with-the-game switch. Each answers a plain outcome; a failure is a value, never an exception.

import { invokeCommand } from '../bridge/commands.js';
import { MANAGED_PRODUCT_KEY } from './managed-product.js';

const EXPECTED = Object.freeze({ verify: ['verified', 'repairRequired'], uninstall: ['uninstalled'] });

/** {status} when the core answered one of the statuses `action` may give, else {error: 'busy' | 'failed'}. */
export async function runRecovery(action, call = invokeCommand) {
  try {
    const answer = await call('product_recovery', { request: { productKey: MANAGED_PRODUCT_KEY, operation: { action } } });
    const status = answer !== null && typeof answer === 'object' ? answer.status : undefined;
    return EXPECTED[action].includes(status) ? { status } : { error: 'failed' };
  } catch (error) {
    return { error: error === 'busy' ? 'busy' : 'failed' };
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
