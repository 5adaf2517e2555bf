// Whether the user asked for reduced motion, followed while it changes.

/** Calls `onChange(reduced)` now and on every change; returns the function that stops watching. */
export function watchReducedMotion(onChange) {
  let query = null;
  try {
    query = globalThis.matchMedia?.('(prefers-reduced-motion: reduce)') ?? null;
  } catch {
    query = null;
  }
  onChange(query?.matches === true);
  const listener = () => onChange(query.matches === true);
  query?.addEventListener?.('change', listener);
  return () => query?.removeEventListener?.('change', listener);
}
