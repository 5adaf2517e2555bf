// Which hand the user works with: the keyboard or the pointer. A focus ring is for someone moving through the page
// with keys; after a click it only marks where the mouse was. The engine's own guess (":focus-visible") shows the
// ring when a dialog opened by the mouse focuses its first control, and on the button focus goes back to when the
// dialog closes, so the page marks the root element while the pointer is in use and the style sheet draws no ring
// under that mark. A key that moves through the page clears it.

const MODIFIERS = ['Alt', 'AltGraph', 'Control', 'Meta', 'Shift', 'CapsLock', 'Fn', 'OS'];
export const POINTER_MARK = 'data-pointer';

/** Marks `root` while the user works with the pointer; returns the function that stops watching. */
export function watchInputModality(root = document.documentElement, target = globalThis) {
  const onKey = (event) => {
    // A shortcut with a modifier (Ctrl+C) or a modifier alone does not move through the page.
    if (MODIFIERS.includes(event.key) || event.ctrlKey || event.metaKey || event.altKey) return;
    root.removeAttribute(POINTER_MARK);
  };
  const onPointer = () => root.setAttribute(POINTER_MARK, '');
  target.addEventListener('keydown', onKey, true);
  target.addEventListener('pointerdown', onPointer, true);
  return () => {
    target.removeEventListener('keydown', onKey, true);
    target.removeEventListener('pointerdown', onPointer, true);
    root.removeAttribute(POINTER_MARK);
  };
}
