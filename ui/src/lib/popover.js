// Popover state without throwing: an element that is not a popover, or an engine without the selector, counts
// as closed.

export function isPopoverOpen(element) {
  try {
    return element?.matches(':popover-open') === true;
  } catch {
    return false;
  }
}
