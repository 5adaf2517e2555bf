// The user's appearance preference ("system", "light" or "dark"), kept only in local storage, and how it
// resolves against the operating system's colour scheme. The document attributes it produces are what the
// token rules of the global style sheet read.

export const APPEARANCE_STORAGE_KEY = 'zel.appearance';
export const APPEARANCE_EVENT = 'zel-appearance';
export const DARK_SCHEME_QUERY = '(prefers-color-scheme: dark)';
export const APPEARANCE_PREFERENCES = Object.freeze(['system', 'light', 'dark']);

const NEXT_IN_CYCLE = Object.freeze({ system: 'dark', dark: 'light', light: 'system' });

export function isAppearancePreference(value) {
  return APPEARANCE_PREFERENCES.includes(value);
}

export function readAppearancePreference() {
  try {
    const stored = globalThis.localStorage?.getItem(APPEARANCE_STORAGE_KEY);
    return isAppearancePreference(stored) ? stored : 'system';
  } catch {
    return 'system';
  }
}

export function storeAppearancePreference(preference) {
  try {
    globalThis.localStorage?.setItem(APPEARANCE_STORAGE_KEY, preference);
  } catch {
    // The choice then lasts until the page closes.
  }
}

export function resolveAppearance(preference, prefersDark) {
  if (preference === 'light' || preference === 'dark') return preference;
  return prefersDark ? 'dark' : 'light';
}

export function nextAppearancePreference(preference) {
  return NEXT_IN_CYCLE[preference] ?? 'system';
}

/** Writes the preference onto the root element; without a colour-scheme query "system" leaves it to the styles. */
export function applyAppearance(root, preference, prefersDark, hasSchemeQuery) {
  if (preference === 'system' && !hasSchemeQuery) {
    root.removeAttribute('data-appearance');
    root.removeAttribute('data-theme');
  } else {
    const resolved = resolveAppearance(preference, prefersDark);
    root.setAttribute('data-appearance', resolved);
    root.setAttribute('data-theme', resolved);
  }
  root.setAttribute('data-appearance-preference', preference);
}

/** The media query list for the dark scheme, or null where the platform has none. */
export function darkSchemeQuery() {
  try {
    return globalThis.matchMedia?.(DARK_SCHEME_QUERY) ?? null;
  } catch {
    return null;
  }
}
