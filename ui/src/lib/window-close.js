// What closing the launcher's window does on this desktop, as the core answers it: "hide" while a tray host can
// show the window again, "exit" without one (closing then ends the launcher, so nobody is left without a way to
// quit). The settings page's note and the close button's hint say which.

import { writable } from 'svelte/store';
import { invokeCommand } from './bridge/commands.js';

export const CLOSE_ACTIONS = Object.freeze(['hide', 'exit']);

/** The close action last read, for every text that tells the user how to end the launcher. */
export const closeActionStore = writable('hide');

/** The close action the core answers, or `fallback` when the call fails or answers anything else. */
export async function readCloseAction(fallback, call = invokeCommand) {
  try {
    const action = await call('launcher_window_close_action');
    const known = CLOSE_ACTIONS.includes(action) ? action : fallback;
    closeActionStore.set(known);
    return known;
  } catch {
    return fallback;
  }
}
