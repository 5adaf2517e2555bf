// The interface's motion: skeleton masks, height morphs, reveals, staged details, pulses and focus hand-over.
// Every operation follows the user's reduced-motion setting and then completes at once. Runs on the page thread;
// the operations only read layout when they start, never per frame.

const REDUCED_MOTION_QUERY = '(prefers-reduced-motion: reduce)';
const MAX_TEXT_BARS = 64;
const MIN_BAR = 3;
const BAR_CAPS = { control: 42, heading: 28, media: Infinity };
const TEXT_BAR_CAP = 12;
const MORPH_EASING = 'cubic-bezier(.4,0,.2,1)';
const REVEAL_MS = 600;
const REVEAL_GROWTH_MS = 380;
const REVEAL_CONTENT_MS = 220;
const SHELL_TAGS = new Set(['DIV', 'SECTION', 'ARTICLE', 'ASIDE', 'HEADER', 'FOOTER', 'FORM', 'FIELDSET', 'UL', 'OL', 'DL', 'DETAILS', 'NAV', 'DIALOG']);
const CONTENT_TAGS = new Set(['INPUT', 'TEXTAREA', 'IMG', 'SVG', 'BUTTON']);
const CLIPPING_OVERFLOW = new Set(['hidden', 'clip', 'auto', 'scroll']);
const HEIGHT_PROPERTIES = ['height', 'blockSize', 'gridTemplateRows'];

function reducedMotionQuery() {
  try {
    return globalThis.matchMedia?.(REDUCED_MOTION_QUERY) ?? null;
  } catch {
    return null;
  }
}

function reducedMotion() {
  return reducedMotionQuery()?.matches === true;
}

function px(value) {
  return Number.parseFloat(value) || 0;
}

function isFiniteAnimation(animation) {
  const iterations = animation.effect?.getComputedTiming?.().iterations;
  return Number.isFinite(iterations);
}

function insideHiddenOrInert(element) {
  return Boolean(element.closest?.('[hidden], [inert]'));
}

/** True when the element can run script animations and the user has not asked for reduced motion. */
export function canAnimate(element) {
  return typeof element?.animate === 'function' && !reducedMotion();
}

/** A duration in ms, or 0 under reduced motion and where media queries are missing. */
export function motionDuration(ms = 280) {
  const query = reducedMotionQuery();
  return !query || query.matches ? 0 : ms;
}

/** Under reduced motion, ends every finite animation of the element at once. */
export function settleMotion(element) {
  if (!reducedMotion()) return;
  for (const animation of element.getAnimations?.() ?? []) {
    if (!isFiniteAnimation(animation)) continue;
    try {
      animation.finish();
    } catch {
      // An animation that cannot finish (no end time) is left alone.
    }
  }
}

/** True while something inside the element is masked, resizing, revealing, or animating its height. */
export function isMotionBusy(element) {
  if (element.querySelector('[data-motion-mask], [data-motion-resizing]')) return true;
  for (const surface of element.querySelectorAll('[data-motion-surface]')) {
    if (getComputedStyle(surface).getPropertyValue('--motion-children').trim() === 'hidden') return true;
  }
  for (const animation of element.getAnimations?.({ subtree: true }) ?? []) {
    if (animation.playState !== 'running' || animation.effect?.target === element) continue;
    const keyframes = animation.effect?.getKeyframes?.() ?? [];
    if (keyframes.some((frame) => HEIGHT_PROPERTIES.some((property) => property in frame))) return true;
  }
  return false;
}

/** The height to animate for a border-box height, as a pixel length, never below 0. */
export function contentHeight(element, borderBoxHeight) {
  const style = getComputedStyle(element);
  let height = borderBoxHeight;
  if (style.boxSizing !== 'border-box') {
    height -= px(style.paddingTop) + px(style.paddingBottom) + px(style.borderTopWidth) + px(style.borderBottomWidth);
  }
  return `${Math.max(0, height)}px`;
}

function hasOwnText(element) {
  for (const node of element.childNodes) {
    if (node.nodeType === Node.TEXT_NODE && node.nodeValue.trim() !== '') return true;
  }
  return false;
}

function hidesItself(element, parent) {
  if (element.hidden || element.getAttribute('aria-hidden') === 'true' || element.hasAttribute('data-motion-static')) return true;
  if (element.tagName === 'SCRIPT' || element.tagName === 'STYLE') return true;
  if (element.classList.contains('zel-sr-only') || element.classList.contains('sr-only')) return true;
  if (parent?.tagName === 'DETAILS' && !parent.open && element.tagName !== 'SUMMARY') return true;
  return getComputedStyle(element).display === 'none';
}

function boxOf(rect) {
  return { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom };
}

function barFor(rect, kind) {
  const cap = BAR_CAPS[kind] ?? TEXT_BAR_CAP;
  const height = Math.min(rect.bottom - rect.top, cap);
  const middle = (rect.top + rect.bottom) / 2;
  return { left: rect.left, right: rect.right, top: middle - height / 2, bottom: middle + height / 2 };
}

function clipBar(bar, clips) {
  let { left, top, right, bottom } = bar;
  for (const clip of clips) {
    if (clip.x) {
      left = Math.max(left, clip.left);
      right = Math.min(right, clip.right);
    }
    if (clip.y) {
      top = Math.max(top, clip.top);
      bottom = Math.min(bottom, clip.bottom);
    }
  }
  return { left, top, right, bottom };
}

function near(a, b) {
  return a.left < b.right + MIN_BAR && b.left < a.right + MIN_BAR && a.top < b.bottom + MIN_BAR && b.top < a.bottom + MIN_BAR;
}

/**
 * Marks the shells and content below `root` and paints one skeleton bar per placeholder, text line and input
 * into `--motion-shapes`, so a mask shows the shape of what it hides.
 */
export function paintSkeleton(root) {
  root.style.setProperty('--motion-shapes', 'linear-gradient(transparent, transparent)');
  for (const element of [root, ...root.querySelectorAll('[data-motion-shell], [data-motion-content]')]) {
    element.removeAttribute('data-motion-shell');
    element.removeAttribute('data-motion-content');
  }
  const rootRect = root.getBoundingClientRect();
  if (rootRect.width === 0 || rootRect.height === 0) return;
  const rootBox = { ...boxOf(rootRect), x: true, y: true };

  const placeholders = [];
  const texts = [];
  const controls = [];

  // Walks the visible tree once, marking as it goes and noting what may become a bar with the clips above it.
  const visit = (element, parent, clips, insideContent, insidePlaceholder) => {
    if (element !== root && hidesItself(element, parent)) return;
    const ownText = hasOwnText(element);
    let content = insideContent;
    if (!ownText && SHELL_TAGS.has(element.tagName)) {
      element.setAttribute('data-motion-shell', '');
    } else if (!insideContent && (ownText || CONTENT_TAGS.has(element.tagName.toUpperCase()))) {
      element.setAttribute('data-motion-content', '');
      content = true;
    }
    const placeholder = element.getAttribute('data-motion-placeholder');
    if (placeholder !== null) placeholders.push({ element, kind: placeholder, clips });
    if (element.tagName === 'INPUT' || element.tagName === 'TEXTAREA') controls.push({ element, clips });
    const inPlaceholder = insidePlaceholder || placeholder !== null;
    if (!inPlaceholder && ownText) {
      for (const node of element.childNodes) {
        if (node.nodeType === Node.TEXT_NODE && node.nodeValue.trim() !== '') texts.push({ node, clips });
      }
    }
    let childClips = clips;
    if (element !== root) {
      const style = getComputedStyle(element);
      const x = CLIPPING_OVERFLOW.has(style.overflowX);
      const y = CLIPPING_OVERFLOW.has(style.overflowY);
      if (x || y) childClips = [...clips, { ...boxOf(element.getBoundingClientRect()), x, y }];
    }
    for (const child of element.children) visit(child, element, childClips, content, inPlaceholder);
  };
  visit(root, null, [rootBox], false, false);

  const bars = [];
  const add = (rect, kind, clips) => {
    if (rect.right - rect.left < MIN_BAR || rect.bottom - rect.top < MIN_BAR) return;
    if (rect.right <= rootBox.left || rect.left >= rootBox.right || rect.bottom <= rootBox.top || rect.top >= rootBox.bottom) return;
    const bar = clipBar(barFor(rect, kind), clips);
    if (bar.right - bar.left < MIN_BAR || bar.bottom - bar.top < MIN_BAR) return;
    if (bars.some((other) => near(bar, other))) return;
    bars.push(bar);
  };
  for (const { element, kind, clips } of placeholders) add(boxOf(element.getBoundingClientRect()), kind, clips);
  const range = document.createRange();
  for (const { node, clips } of texts) {
    if (bars.length >= MAX_TEXT_BARS) break;
    range.selectNodeContents(node);
    // A text node that was started adds all its lines.
    for (const line of range.getClientRects?.() ?? []) add(boxOf(line), 'text', clips);
  }
  for (const { element, clips } of controls) add(boxOf(element.getBoundingClientRect()), 'control', clips);
  if (bars.length === 0) return;

  const width = rootRect.width.toFixed(1);
  const height = rootRect.height.toFixed(1);
  const shapes = bars.map((bar) => {
    const h = bar.bottom - bar.top;
    const radius = Math.min(h / 2, 6).toFixed(1);
    return `<rect x='${(bar.left - rootRect.left).toFixed(1)}' y='${(bar.top - rootRect.top).toFixed(1)}' width='${(bar.right - bar.left).toFixed(1)}' height='${h.toFixed(1)}' rx='${radius}'/>`;
  });
  const svg = `<svg xmlns='http://www.w3.org/2000/svg' width='${width}' height='${height}' viewBox='0 0 ${width} ${height}'>${shapes.join('')}</svg>`;
  root.style.setProperty('--motion-shapes', `url("data:image/svg+xml,${encodeURIComponent(svg)}")`);
}

const settled = () => ({ finished: Promise.resolve(), cancel() {} });

/**
 * Morphs the element's height from `from` to `to` (border-box pixels) under a skeleton mask, then fades the
 * content back in. `finished` settles when the whole morph is over or cancelled, and never fails.
 */
export function morphHeight(element, from, to, duration = 380) {
  if (!canAnimate(element)) return settled();
  const query = reducedMotionQuery();
  let cancelled = false;
  let fade = null;
  let resolveFinished;
  const finished = new Promise((resolve) => (resolveFinished = resolve));

  const previousPosition = element.style.position;
  const madeRelative = getComputedStyle(element).position === 'static';
  if (madeRelative) element.style.position = 'relative';
  paintSkeleton(element);
  element.setAttribute('data-motion-resizing', '');
  element.setAttribute('data-motion-mask', '');

  const unmask = () => {
    element.removeAttribute('data-motion-mask');
    if (madeRelative) element.style.position = previousPosition;
  };
  const onQueryChange = () => {
    if (query.matches) handle.cancel();
  };
  const stopWatching = () => {
    query?.removeEventListener?.('change', onQueryChange);
    resolveFinished();
  };
  query?.addEventListener?.('change', onQueryChange);

  const growth = element.animate([{ height: contentHeight(element, from) }, { height: contentHeight(element, to) }], {
    duration,
    easing: MORPH_EASING,
    fill: 'both',
  });
  growth.finished
    .then(() => {
      if (cancelled) return undefined;
      growth.cancel();
      unmask();
      fade = element.animate([{ '--motion-content-opacity': 0 }, { '--motion-content-opacity': 1 }], { duration: 220, easing: 'ease-out' });
      return fade.finished;
    })
    .catch(() => {})
    .finally(() => {
      if (!cancelled) element.removeAttribute('data-motion-resizing');
      stopWatching();
    });

  const handle = {
    finished,
    cancel() {
      if (cancelled) return;
      cancelled = true;
      growth.cancel();
      fade?.cancel();
      unmask();
      element.removeAttribute('data-motion-resizing');
      stopWatching();
    },
  };
  return handle;
}

function cubicInOut(g) {
  return g < 0.5 ? 4 * g * g * g : 0.5 * (2 * g - 2) ** 3 + 1;
}

const REVEAL_SCALED = [
  'height',
  'padding-top',
  'padding-bottom',
  'margin-top',
  'margin-bottom',
  'border-top-width',
  'border-bottom-width',
];
const REVEAL_SET = [...REVEAL_SCALED, 'min-height', 'overflow', 'position', 'opacity', '--motion-children', '--motion-skeleton', '--motion-pulse', '--motion-content-opacity'];

/** Intro transition for things that appear when their condition turns true: grow under a skeleton, then fade in. */
export function reveal(element) {
  if (!canAnimate(element)) return { duration: 0 };
  element.setAttribute('data-motion-surface', '');
  paintSkeleton(element);
  const style = getComputedStyle(element);
  const natural = {
    height: element.getBoundingClientRect().height,
    'padding-top': px(style.paddingTop),
    'padding-bottom': px(style.paddingBottom),
    'margin-top': px(style.marginTop),
    'margin-bottom': px(style.marginBottom),
    'border-top-width': px(style.borderTopWidth),
    'border-bottom-width': px(style.borderBottomWidth),
  };
  if (style.boxSizing !== 'border-box') {
    natural.height -= natural['padding-top'] + natural['padding-bottom'] + natural['border-top-width'] + natural['border-bottom-width'];
  }
  const contentIsElement = element.hasAttribute('data-motion-content');
  // The element may carry inline values of its own for what the reveal drives; they come back at the end.
  const own = new Map(REVEAL_SET.map((property) => [property, [element.style.getPropertyValue(property), element.style.getPropertyPriority(property)]]));
  return {
    duration: REVEAL_MS,
    tick(p) {
      settleMotion(element);
      if (p >= 1) {
        for (const [property, [value, priority]] of own) {
          if (value === '') element.style.removeProperty(property);
          else element.style.setProperty(property, value, priority);
        }
        return;
      }
      const e = cubicInOut(Math.min(1, (p * REVEAL_MS) / REVEAL_GROWTH_MS));
      const c = Math.max(0, (p - REVEAL_GROWTH_MS / REVEAL_MS) / (REVEAL_CONTENT_MS / REVEAL_MS));
      for (const property of REVEAL_SCALED) element.style.setProperty(property, `${natural[property] * e}px`);
      element.style.setProperty('min-height', '0');
      element.style.setProperty('overflow', 'clip');
      element.style.setProperty('position', 'relative');
      if (c === 0) {
        element.style.setProperty('--motion-children', 'hidden');
        element.style.setProperty('--motion-skeleton', '1');
        element.style.setProperty('--motion-pulse', 'zel-skeleton-breathe');
      } else {
        element.style.setProperty('--motion-children', 'visible');
        element.style.setProperty('--motion-skeleton', '0');
        element.style.setProperty('--motion-pulse', 'none');
        element.style.setProperty('--motion-content-opacity', String(c));
        if (contentIsElement) element.style.setProperty('opacity', String(c));
      }
    },
  };
}

/** Element action: morphs the element's height whenever `key` changes. */
export function followHeight(element, key) {
  let currentKey = key;
  let remembered = element.getBoundingClientRect().height;
  let morph = null;
  let change = 0;
  let pending = false;
  const observer =
    typeof ResizeObserver === 'function'
      ? new ResizeObserver(() => {
          if (!morph && !pending) remembered = element.getBoundingClientRect().height;
        })
      : null;
  observer?.observe(element);

  return {
    update(nextKey) {
      if (Object.is(nextKey, currentKey)) return;
      currentKey = nextKey;
      const start = morph ? element.getBoundingClientRect().height : remembered;
      morph?.cancel();
      morph = null;
      const thisChange = (change += 1);
      pending = true;
      if (canAnimate(element)) element.setAttribute('data-motion-mask', '');
      // After this task's microtasks the new content is in place; only the newest change of the task morphs.
      queueMicrotask(() => {
        if (thisChange !== change) return;
        pending = false;
        element.removeAttribute('data-motion-mask');
        const end = element.getBoundingClientRect().height;
        const current = morphHeight(element, start, end);
        morph = current;
        current.finished.then(() => {
          if (morph !== current) return;
          morph = null;
          remembered = element.getBoundingClientRect().height;
        });
      });
    },
    destroy() {
      change += 1;
      pending = false;
      observer?.disconnect();
      morph?.cancel();
      morph = null;
      element.removeAttribute('data-motion-mask');
    },
  };
}

/** Element action: `hidden` and `inert` follow the flag, and the element is revealed whenever it is shown. */
export function revealWhenShown(element, shown) {
  let current = Boolean(shown);
  let morph = null;
  element.hidden = !current;
  element.inert = !current;
  return {
    update(next) {
      if (Boolean(next) === current) return;
      current = Boolean(next);
      morph?.cancel();
      morph = null;
      element.hidden = !current;
      element.inert = !current;
      if (current) {
        const height = element.getBoundingClientRect().height;
        morph = morphHeight(element, height, height);
      }
    },
    destroy() {
      morph?.cancel();
    },
  };
}

/** Element action for a details element: its ".staged-details-body" opens and closes by script. */
export function stagedDetails(details) {
  const summary = [...details.children].find((child) => child.tagName === 'SUMMARY');
  const body = [...details.children].find((child) => child.classList.contains('staged-details-body'));
  if (!summary || !body) return { destroy() {} };

  let requested = details.open;
  let request = 0;
  let closing = false;
  let morph = null;
  const animations = new Set();
  const query = reducedMotionQuery();

  details.setAttribute('data-staged-details', '');

  const stopAll = () => {
    morph?.cancel();
    morph = null;
    for (const animation of animations) animation.cancel();
    animations.clear();
    closing = false;
  };
  const clearBody = () => {
    body.style.removeProperty('height');
    body.style.removeProperty('opacity');
    const wasMasked = body.hasAttribute('data-motion-mask');
    body.removeAttribute('data-motion-mask');
    return wasMasked;
  };
  const track = (animation) => {
    animations.add(animation);
    return animation.finished.then(
      () => animations.delete(animation),
      () => {
        animations.delete(animation);
        throw new Error('cancelled');
      },
    );
  };

  const requestState = (wanted) => {
    requested = wanted;
    const thisRequest = (request += 1);
    const fromHeight = body.getBoundingClientRect().height;
    const fromOpacity = getComputedStyle(body).opacity;
    const wasOpen = details.open;
    stopAll();
    const wasMasked = clearBody();
    if (!canAnimate(body)) {
      details.open = wanted;
      return;
    }
    details.open = true;
    if (wanted) {
      const natural = body.getBoundingClientRect().height;
      morph = morphHeight(body, wasOpen ? fromHeight : 0, natural);
      return;
    }
    closing = true;
    body.style.height = `${fromHeight}px`;
    const fadeOut = wasMasked
      ? Promise.resolve()
      : track(body.animate([{ opacity: fromOpacity }, { opacity: 0 }], { duration: 120, fill: 'forwards' }));
    fadeOut
      .then(() => {
        if (thisRequest !== request) return undefined;
        body.setAttribute('data-motion-mask', '');
        return track(
          body.animate([{ height: `${fromHeight}px` }, { height: '0px' }], { duration: 320, easing: MORPH_EASING, fill: 'forwards' }),
        ).then(() => {
          if (thisRequest !== request) return;
          stopAll();
          details.open = false;
          clearBody();
        });
      })
      .catch(() => {});
  };

  const onClick = (event) => {
    if (!summary.contains(event.target)) return;
    if (event.target instanceof Element && event.target.closest('a, button, input') && summary.contains(event.target.closest('a, button, input'))) return;
    event.preventDefault();
    requestState(!requested);
  };
  const onToggle = () => {
    if (details.open !== requested && !closing) requestState(details.open);
  };
  const onQueryChange = () => {
    if (!query.matches) return;
    stopAll();
    clearBody();
    details.open = requested;
  };

  details.addEventListener('click', onClick);
  details.addEventListener('toggle', onToggle);
  query?.addEventListener?.('change', onQueryChange);

  return {
    destroy() {
      stopAll();
      details.removeEventListener('click', onClick);
      details.removeEventListener('toggle', onToggle);
      query?.removeEventListener?.('change', onQueryChange);
      details.removeAttribute('data-staged-details');
      body.removeAttribute('data-motion-mask');
    },
  };
}

/** Element action: a short opacity pulse when created and whenever `key` changes. */
export function pulseOnChange(element, key) {
  let currentKey = key;
  let pulse = null;
  const query = reducedMotionQuery();
  const play = () => {
    pulse?.cancel();
    pulse = null;
    if (!canAnimate(element) || insideHiddenOrInert(element)) return;
    pulse = element.animate([{ opacity: 0.72 }, { opacity: 1 }], { duration: 260, easing: 'cubic-bezier(.16,1,.3,1)' });
  };
  const onQueryChange = () => {
    pulse?.cancel();
    pulse = null;
  };
  query?.addEventListener?.('change', onQueryChange);
  play();
  return {
    update(nextKey) {
      if (Object.is(nextKey, currentKey)) return;
      currentKey = nextKey;
      play();
    },
    destroy() {
      pulse?.cancel();
      query?.removeEventListener?.('change', onQueryChange);
    },
  };
}

function nextFrame() {
  return new Promise((resolve) => {
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => resolve());
    else resolve();
  });
}

/** Moves focus to the element once motion around it has ended, unless the user moved focus meanwhile. */
export async function focusAfterMotion(element) {
  if (!element) return;
  const before = document.activeElement;
  await nextFrame();
  for (let round = 0; round < 4; round += 1) {
    const running = [];
    for (let node = element; node instanceof Element; node = node.parentElement) {
      for (const animation of node.getAnimations?.() ?? []) if (isFiniteAnimation(animation)) running.push(animation.finished.catch(() => {}));
    }
    if (running.length === 0) break;
    await Promise.all(running);
  }
  const focused = document.activeElement;
  if (!element.isConnected || insideHiddenOrInert(element) || getComputedStyle(element).visibility === 'hidden') return;
  if (focused !== before && focused !== document.body) return;
  element.focus({ preventScroll: true });
}

/**
 * Runs `work` once the page's next frame has been drawn, so that work the first screen does not need never holds
 * that frame back; at once where no frame is coming (a hidden page, or an environment without frames).
 */
export function afterFirstFrame(work) {
  if (typeof requestAnimationFrame !== 'function' || document.visibilityState === 'hidden') {
    setTimeout(work, 0);
    return;
  }
  requestAnimationFrame(() => setTimeout(work, 0));
}
