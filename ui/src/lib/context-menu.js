// The browser's context menu belongs to text the user edits; anywhere else it would only offer navigation and
// page tools that make no sense inside the launcher window.

/** Cancels every "contextmenu" event on `root` outside editable content; returns the function that removes it. */
export function suppressContextMenu(root) {
  const onContextMenu = (event) => {
    const target = event.target;
    if (target instanceof Element && (target.isContentEditable || target.closest('input, textarea'))) return;
    event.preventDefault();
  };
  root.addEventListener('contextmenu', onContextMenu);
  return () => root.removeEventListener('contextmenu', onContextMenu);
}
