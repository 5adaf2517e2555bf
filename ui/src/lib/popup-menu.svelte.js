// What the launcher's drop-downs (the account menu, the product's app menu, the select list) have in common: a
// trigger button and a light-dismiss popover beside it. The popover closes on a click outside and on Escape (the
// engine's light dismiss), on a resize of the window and on a scroll; focus goes back to the trigger when the user
// closed it on purpose. The arrow keys, Home and End move among the rows, around the ends and past rows that cannot
// be chosen. Where the drop-downs differ (a list that scrolls by itself, Tab, focus leaving), an option says so.

const NAVIGATION_KEYS = ['ArrowDown', 'ArrowUp', 'Home', 'End'];

export const isNavigationKey = (key) => NAVIGATION_KEYS.includes(key);

/** Whether a navigation key that opens a closed drop-down starts it at its last row rather than its first. */
const opensTowardsLast = (key) => key === 'ArrowUp' || key === 'End';

// Popover state without throwing: an element that is not a popover, or an engine without the selector, counts as
// closed.
function isPopoverOpen(element) {
  try {
    return element?.matches(':popover-open') === true;
  } catch {
    return false;
  }
}

function stepFrom(from, step, count, usable) {
  let index = from;
  for (let tried = 0; tried < count; tried += 1) {
    index = (((index + step) % count) + count) % count;
    if (usable(index)) return index;
  }
  return undefined;
}

/**
 * The row a navigation key moves to among `count` rows of which only the `usable` ones can be reached: Home and End
 * the first and last usable row, the arrows the next usable one around the ends (from no row, -1, the first or the
 * last). `undefined` for any other key, or when no row is usable.
 */
export function rovingIndex(key, current, count, usable = () => true) {
  if (key === 'Home') return stepFrom(-1, 1, count, usable);
  if (key === 'End') return stepFrom(count, -1, count, usable);
  if (key !== 'ArrowDown' && key !== 'ArrowUp') return undefined;
  const step = key === 'ArrowDown' ? 1 : -1;
  return stepFrom(current >= 0 ? current : step > 0 ? -1 : count, step, count, usable);
}

/** Focuses the first of `items`, or the last one. */
export function focusEdgeItem(items, towardsLast) {
  (towardsLast ? items.at(-1) : items[0])?.focus({ preventScroll: true });
}

/**
 * One drop-down's open state and the ways it closes. `popup` and `trigger` return the elements (bound once the
 * component is mounted); `onClose` runs at every closing. Options:
 * - `keepOpenOnInnerScroll`: a scroll inside the popup (a long list) leaves it open; any other scroll closes it.
 * - `tabCloses`: Tab in the popup closes it with focus back at the trigger, so that Tab moves on from there.
 * - `closeWhenFocusLeaves`: focus moving from the popup to an element other than the trigger closes it, and leaves
 *   focus where it went.
 * - `closeWhenTriggerBlurs`: the trigger losing focus closes it (a list whose focus stays on the trigger).
 */
export class PopupMenu {
  open = $state(false);

  #popup;
  #trigger;
  #onClose;
  #options;

  constructor({
    popup,
    trigger,
    onClose = () => {},
    keepOpenOnInnerScroll = false,
    tabCloses = false,
    closeWhenFocusLeaves = false,
    closeWhenTriggerBlurs = false,
  }) {
    this.#popup = popup;
    this.#trigger = trigger;
    this.#onClose = onClose;
    this.#options = { keepOpenOnInnerScroll, tabCloses, closeWhenFocusLeaves, closeWhenTriggerBlurs };
  }

  show() {
    const popup = this.#popup();
    if (!isPopoverOpen(popup)) {
      try {
        popup.showPopover?.();
      } catch {
        // A popup that cannot be shown as a popover stays hidden; its trigger still works.
      }
    }
    this.open = true;
  }

  close({ returnFocus = false } = {}) {
    const popup = this.#popup();
    if (popup && isPopoverOpen(popup)) {
      try {
        popup.hidePopover();
      } catch {
        // Already hidden by the engine.
      }
    }
    this.open = false;
    this.#onClose();
    if (returnFocus) this.#trigger().focus({ preventScroll: true });
  }

  /**
   * Keys of a menu whose items take the focus, on its trigger and in the popup: Escape closes it with focus back at
   * the trigger; a navigation key opens a closed menu (`openTowards(towardsLast)`) or moves focus among `items()`.
   */
  itemKeydown(event, { items, openTowards }) {
    const { key } = event;
    if (key === 'Escape') {
      event.preventDefault();
      this.close({ returnFocus: true });
      return;
    }
    if (key === 'Tab' && this.#options.tabCloses) {
      this.close({ returnFocus: true });
      return;
    }
    if (!isNavigationKey(key)) return;
    event.preventDefault();
    if (!this.open) {
      openTowards(opensTowardsLast(key));
      return;
    }
    const list = items();
    const next = rovingIndex(key, list.indexOf(document.activeElement), list.length);
    if (next !== undefined) list[next].focus({ preventScroll: true });
  }

  /** Closes the drop-down on what dismisses it without a choice; returns the function that stops listening. */
  listen() {
    const popup = this.#popup();
    const trigger = this.#trigger();
    const { keepOpenOnInnerScroll, closeWhenFocusLeaves, closeWhenTriggerBlurs } = this.#options;
    const dismiss = () => {
      if (this.open) this.close();
    };
    const within = (target) => target instanceof Node && popup.contains(target);
    // The engine's light dismiss (a click outside, Escape) hid the popover.
    const onToggle = (event) => {
      if (event.newState === 'closed') dismiss();
    };
    const onScroll = (event) => {
      if (!(keepOpenOnInnerScroll && within(event.target))) dismiss();
    };
    const onFocusOut = (event) => {
      const next = event.relatedTarget;
      if (next instanceof Node && !within(next) && next !== trigger) dismiss();
    };
    const listeners = [
      [popup, 'toggle', onToggle],
      [window, 'resize', dismiss],
      [window, 'scroll', onScroll, true],
      ...(closeWhenFocusLeaves ? [[popup, 'focusout', onFocusOut]] : []),
      ...(closeWhenTriggerBlurs ? [[trigger, 'blur', dismiss]] : []),
    ];
    for (const [target, type, listener, capture] of listeners) target.addEventListener(type, listener, capture);
    return () => {
      for (const [target, type, listener, capture] of listeners) target.removeEventListener(type, listener, capture);
    };
  }
}
