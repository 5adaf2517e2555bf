// Links never navigate the page: a click on one becomes `launcher_open_link` with a symbolic target, and the
// core, which owns the real addresses, opens it in the user's browser. Only the exact addresses below qualify.

export const SITE_ORIGIN = 'https://corvane.gg';
export const TELEGRAM_URL = 'https://t.me/corvane';

export const linkTargetByPath = Object.freeze({
  '/': 'home',
  '/account': 'account',
  '/help': 'help',
  '/help/errors': 'supportErrors',
  '/register': 'register',
  '/products/overlay': 'overlay',
});

/** The full address of a page of the maker's site, as the templates write it. */
export function siteUrl(path) {
  return `${SITE_ORIGIN}${path}`;
}

const SITE_HOST = new URL(SITE_ORIGIN).host;
const TELEGRAM = new URL(TELEGRAM_URL);

/** The link target of an address as written in a template, or null when it may not be opened. */
export function linkTargetOf(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== 'https:' || url.port !== '' || url.username !== '' || url.password !== '') return null;
  if (url.search !== '' || url.hash !== '') return null;
  if (url.host === SITE_HOST) return Object.hasOwn(linkTargetByPath, url.pathname) ? linkTargetByPath[url.pathname] : null;
  if (url.host === TELEGRAM.host && url.pathname === TELEGRAM.pathname) return 'telegram';
  return null;
}

/**
 * Installs the one click listener of the page on `root`. `onFailure(address)` runs with the link's address for a
 * link that may not be opened or that the core could not open (so that the user can copy it), `onFailure(null)` as
 * soon as a valid link is on its way.
 */
export function interceptLinks(root, call, onFailure) {
  const onClick = (event) => {
    if (event.defaultPrevented || event.button !== 0) return;
    const anchor = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!anchor) return;
    const text = anchor.getAttribute('href');
    if (text.startsWith('#')) return;
    event.preventDefault();
    const target = linkTargetOf(text);
    if (target === null) {
      onFailure(text);
      return;
    }
    onFailure(null);
    Promise.resolve()
      .then(() => call('launcher_open_link', { target }))
      .catch(() => onFailure(text));
  };
  root.addEventListener('click', onClick);
  return () => root.removeEventListener('click', onClick);
}
