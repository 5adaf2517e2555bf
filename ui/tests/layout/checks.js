// What a user sees of the page as it is laid out now, measured in the engine that draws it: every control can be
// seen and reached, none lies on another, menus and dialogs stay inside the window and hug their content, and no
// area scrolls into empty space. Each finding is {rule, what, detail}; an empty list is a page a user can work with.

const CONTROLS = [
  'button',
  'a[href]',
  'input:not([type="hidden"])',
  'select',
  'textarea',
  'summary',
  '[role="switch"]',
  '[role="menuitem"]',
  '[tabindex]:not([tabindex="-1"])',
].join(',');

// Half a pixel of rounding either way, and a little more where boxes meet at their borders.
const EPSILON = 1;
// What an area may leave empty after its last item, beyond its own padding.
const TRAILING_SPACE = 40;
// The smallest area that still shows a line of what it scrolls.
const SCROLL_AREA_MIN = 48;
// How wide a scroll bar drawn over its area's content (an overlay bar, hovered) may be.
const OVERLAY_BAR = 12;
// The least an area must hide to show a scroll bar for it.
const BAR_FOR_NOTHING = 8;
// The most a dialog leaves empty between two of its parts, first match: the launcher update's own dialog keeps
// 24 px under its phase and 20 px over its notes; every other dialog the space above its action row.
const DIALOG_SPACING = [
  ['.update-dialog', 44],
  ['*', 28],
];

/** A short name of an element for a finding: tag, id or first classes, and its text or label. */
export function describe(element) {
  if (!element) return '(none)';
  let name = element.tagName.toLowerCase();
  if (element.id) name += `#${element.id}`;
  else if (element.classList.length > 0) name += `.${[...element.classList].filter((c) => !c.startsWith('svelte-')).slice(0, 2).join('.')}`;
  const label = element.getAttribute('aria-label') ?? element.textContent ?? '';
  const text = label.replace(/\s+/g, ' ').trim().slice(0, 40);
  return text ? `${name} "${text}"` : name;
}

const styleOf = (element) => getComputedStyle(element);

/** Whether the element is drawn at all: no hidden ancestor, no display none, not invisible, with a box. */
function isRendered(element) {
  if (element.closest('[hidden]')) return false;
  if (element.getClientRects().length === 0) return false;
  const style = styleOf(element);
  return style.visibility !== 'hidden' && style.visibility !== 'collapse';
}

/** Whether anything of the element shows: no ancestor is fully transparent. */
function isOpaque(element) {
  for (let box = element; box; box = box.parentElement) if (styleOf(box).opacity === '0') return false;
  return true;
}

/** Whether the page lets a user reach the element: not inside an inert part. */
const isLive = (element) => !element.closest('[inert]');

/** The box a visually hidden control is drawn by: its label (a switch's track), else itself. */
function drawnBox(control) {
  const rect = control.getBoundingClientRect();
  if (rect.width > 2 && rect.height > 2) return { element: control, rect };
  const label = control.closest('label') ?? (control.id ? document.querySelector(`label[for="${CSS.escape(control.id)}"]`) : null);
  return label ? { element: label, rect: label.getBoundingClientRect() } : null;
}

const scrolls = (value) => value === 'auto' || value === 'scroll' || value === 'overlay';
const clips = (value) => value !== 'visible';

function intersect(a, b) {
  const left = Math.max(a.left, b.left);
  const top = Math.max(a.top, b.top);
  const right = Math.min(a.right, b.right);
  const bottom = Math.min(a.bottom, b.bottom);
  return { left, top, right, bottom, width: Math.max(0, right - left), height: Math.max(0, bottom - top) };
}

const inside = (inner, outer) =>
  inner.left >= outer.left - EPSILON && inner.top >= outer.top - EPSILON && inner.right <= outer.right + EPSILON && inner.bottom <= outer.bottom + EPSILON;

/** The part of an element's box where it shows its content: inside its borders, without its scroll bars. */
function clientBox(element) {
  const rect = element.getBoundingClientRect();
  const left = rect.left + element.clientLeft;
  const top = rect.top + element.clientTop;
  return { left, top, right: left + element.clientWidth, bottom: top + element.clientHeight, width: element.clientWidth, height: element.clientHeight };
}

const windowBox = () => ({ left: 0, top: 0, right: innerWidth, bottom: innerHeight, width: innerWidth, height: innerHeight });

/**
 * Where the user can bring `rect` into view: every ancestor that hides its overflow must hold it where it is; an
 * ancestor that scrolls can bring it anywhere inside its own box (then its own ancestors judge that box). The
 * answer is the clipping ancestor that hides the element, or null when the element can be brought into view.
 */
function hiddenBy(element, rect) {
  let shown = rect;
  for (let box = element.parentElement; box && box !== document.documentElement; box = box.parentElement) {
    const style = styleOf(box);
    const clipX = clips(style.overflowX);
    const clipY = clips(style.overflowY);
    if (!clipX && !clipY) {
      if (style.position === 'fixed') break;
      continue;
    }
    const client = clientBox(box);
    const scrollX = scrolls(style.overflowX);
    const scrollY = scrolls(style.overflowY);
    const outsideX = clipX && (shown.left < client.left - EPSILON || shown.right > client.right + EPSILON);
    const outsideY = clipY && (shown.top < client.top - EPSILON || shown.bottom > client.bottom + EPSILON);
    if ((outsideX && !scrollX) || (outsideY && !scrollY)) return box;
    if (outsideX || outsideY) {
      // Scrolled into view, it lies within the box, as far as it fits.
      const width = Math.min(shown.width, client.width);
      const height = Math.min(shown.height, client.height);
      const left = outsideX ? client.left : shown.left;
      const top = outsideY ? client.top : shown.top;
      shown = { left, top, right: left + width, bottom: top + height, width, height };
    }
    // A fixed box (a dialog, a menu) is placed in the window, whatever holds it in the document.
    if (style.position === 'fixed') break;
  }
  return inside(shown, windowBox()) ? null : document.documentElement;
}

/**
 * The part of the box that shows where it is now: inside the window and every clipping ancestor (and the element
 * itself, for the text it holds, with `own`).
 */
function visiblePart(element, rect, own = false) {
  let shown = intersect(rect, windowBox());
  for (let box = own ? element : element.parentElement; box && box !== document.documentElement; box = box.parentElement) {
    const style = styleOf(box);
    if (clips(style.overflowX) || clips(style.overflowY)) shown = intersect(shown, clientBox(box));
    if (style.position === 'fixed') break;
  }
  return shown;
}

/** Whether every ancestor shows the whole box where it is now, without scrolling anything. */
function inViewNow(element, rect) {
  if (!inside(rect, windowBox())) return false;
  for (let box = element.parentElement; box && box !== document.documentElement; box = box.parentElement) {
    const style = styleOf(box);
    if ((clips(style.overflowX) || clips(style.overflowY)) && !inside(rect, clientBox(box))) return false;
    if (style.position === 'fixed') break;
  }
  return true;
}

/** The open menus, dialogs and popovers: what lies above the page. */
function topLayer() {
  const open = [...document.querySelectorAll('[popover], dialog[open], [role="dialog"], [role="menu"]')].filter(
    (element) => isRendered(element) && (!element.hasAttribute('popover') || element.matches(':popover-open')),
  );
  // A menu inside a dialog is judged as the dialog's own.
  return open.filter((element) => !open.some((other) => other !== element && other.contains(element)));
}

/** The controls a user could reach now: in the open menu or dialog when there is one, else in the page. */
function reachableControls(layer) {
  const modal = layer.filter((element) => element.matches('dialog[open], [aria-modal="true"]'));
  const scope = modal.length > 0 ? modal : layer.length > 0 ? layer : [document.body];
  const found = [];
  for (const root of scope) {
    for (const control of root.querySelectorAll(CONTROLS)) {
      // The skip link shows itself when it takes focus.
      if (!isRendered(control) || !isLive(control) || control.matches('.skip-link')) continue;
      if (control.closest('[aria-hidden="true"]')) continue;
      const box = drawnBox(control);
      if (box) found.push({ control, ...box });
    }
  }
  return found;
}

/**
 * Scrolls the areas around `element` that a user can scroll (never one that hides its overflow) just far enough to
 * show it, as a user would; `kept` remembers each area's first position, to put back afterwards.
 */
function scrollIntoSight(element, kept) {
  for (let box = element.parentElement; box && box !== document.documentElement; box = box.parentElement) {
    const style = styleOf(box);
    if (!scrolls(style.overflowY) && !scrolls(style.overflowX)) continue;
    if (!kept.has(box)) kept.set(box, [box.scrollLeft, box.scrollTop]);
    const rect = element.getBoundingClientRect();
    const client = clientBox(box);
    if (scrolls(style.overflowY)) {
      if (rect.bottom > client.bottom) box.scrollTop += Math.min(rect.bottom - client.bottom, rect.top - client.top);
      else if (rect.top < client.top) box.scrollTop -= client.top - rect.top;
    }
    if (scrolls(style.overflowX)) {
      if (rect.right > client.right) box.scrollLeft += Math.min(rect.right - client.right, rect.left - client.left);
      else if (rect.left < client.left) box.scrollLeft -= client.left - rect.left;
    }
  }
}

function checkControls(layer, findings) {
  const controls = reachableControls(layer);
  const seen = [];
  for (const entry of controls) {
    const hider = hiddenBy(entry.element, entry.rect);
    if (hider) findings.push({ rule: 'reachable', what: describe(entry.control), detail: `cut off by ${describe(hider)} at ${box(entry.rect)}` });
    else seen.push(entry);
  }
  // Scrolled to as a user would, what the pointer finds at a control's middle is the control (or its content).
  const kept = new Map();
  for (const { control, element } of seen) {
    let shown = element.getBoundingClientRect();
    if (!inViewNow(element, shown)) {
      scrollIntoSight(element, kept);
      shown = element.getBoundingClientRect();
      if (!inViewNow(element, shown)) continue;
    }
    const found = document.elementFromPoint(shown.left + shown.width / 2, shown.top + shown.height / 2);
    if (found && !element.contains(found) && !found.contains(element)) {
      findings.push({ rule: 'covered', what: describe(control), detail: `under ${describe(found)}` });
    }
  }
  for (const [area, [left, top]] of kept) {
    area.scrollLeft = left;
    area.scrollTop = top;
  }
  for (let a = 0; a < controls.length; a += 1) {
    for (let b = a + 1; b < controls.length; b += 1) {
      const first = controls[a];
      const second = controls[b];
      if (first.element.contains(second.element) || second.element.contains(first.element)) continue;
      // What is scrolled out of sight lies on nothing.
      const common = intersect(visiblePart(first.element, first.rect), visiblePart(second.element, second.rect));
      if (common.width <= 2 || common.height <= 2) continue;
      // A control laid over the whole of another (a picture's play surface under its toolbar) is a layer.
      if (inside(first.rect, second.rect) || inside(second.rect, first.rect)) continue;
      findings.push({ rule: 'overlap', what: describe(first.control), detail: `overlaps ${describe(second.control)} by ${Math.round(common.width)}x${Math.round(common.height)}` });
    }
  }
}

/** The lowest edge of what a box shows: its rendered descendants' boxes, in its scrolled coordinates. */
function contentBottom(container) {
  const top = container.getBoundingClientRect().top + container.clientTop - container.scrollTop;
  let bottom = 0;
  for (const child of container.querySelectorAll('*')) {
    if (!isRendered(child)) continue;
    const style = styleOf(child);
    if (style.position === 'fixed' || child.matches('[popover], dialog')) continue;
    const rect = child.getBoundingClientRect();
    if (rect.width === 0 || rect.height === 0) continue;
    bottom = Math.max(bottom, rect.bottom - top);
  }
  return bottom;
}

function checkScrollAreas(findings) {
  const root = document.scrollingElement ?? document.documentElement;
  if (root.scrollHeight > innerHeight + EPSILON || root.scrollWidth > innerWidth + EPSILON) {
    findings.push({ rule: 'window-scrolls', what: 'document', detail: `${root.scrollWidth}x${root.scrollHeight} in ${innerWidth}x${innerHeight}` });
  }
  for (const area of document.querySelectorAll('body *')) {
    const style = styleOf(area);
    if (!scrolls(style.overflowY) || !isRendered(area)) continue;
    if (area.scrollHeight <= area.clientHeight + EPSILON) continue;
    if (area.clientHeight < SCROLL_AREA_MIN) {
      findings.push({ rule: 'scroll-area', what: describe(area), detail: `shows ${area.clientHeight} px of ${area.scrollHeight}` });
      continue;
    }
    const empty = area.scrollHeight - contentBottom(area) - parseFloat(style.paddingBottom);
    if (empty > TRAILING_SPACE) {
      findings.push({ rule: 'scrolls-past-end', what: describe(area), detail: `${Math.round(empty)} px of empty space after its last item` });
    }
  }
}

function checkLayer(layer, findings) {
  for (const element of layer) {
    const rect = element.getBoundingClientRect();
    if (!inside(rect, windowBox())) {
      findings.push({ rule: 'in-window', what: describe(element), detail: `at ${box(rect)} in ${innerWidth}x${innerHeight}` });
    }
    // A dialog fits its shade: nothing of it waits below the shade's edge.
    const shade = element.parentElement;
    if (shade && scrolls(styleOf(shade).overflowY) && !inside(rect, clientBox(shade))) {
      findings.push({ rule: 'in-window', what: describe(element), detail: `${Math.round(rect.height)} px tall in a shade of ${shade.clientHeight} px` });
    }
    if (element.getAttribute('role') !== 'menu') continue;
    // A menu is as tall as its items, and leaves its trigger in sight.
    const style = styleOf(element);
    const items = [...element.children].filter(isRendered);
    if (items.length > 0) {
      const used = Math.max(...items.map((item) => item.getBoundingClientRect().bottom)) - Math.min(...items.map((item) => item.getBoundingClientRect().top));
      const room = element.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
      if (room - used > 16 && element.scrollHeight <= element.clientHeight + EPSILON) {
        findings.push({ rule: 'menu-fits', what: describe(element), detail: `${Math.round(room)} px tall for ${Math.round(used)} px of items` });
      }
    }
    const trigger = element.id ? document.querySelector(`[aria-controls="${CSS.escape(element.id)}"]`) : null;
    if (trigger) {
      const common = intersect(rect, trigger.getBoundingClientRect());
      if (common.width > 0 && common.height > 0) findings.push({ rule: 'menu-fits', what: describe(element), detail: `covers its trigger ${describe(trigger)}` });
    }
  }
}

/** A disclosure draws the page's own chevron, never the engine's triangle. */
function checkDisclosures(findings) {
  for (const summary of document.querySelectorAll('summary')) {
    if (!isRendered(summary)) continue;
    const style = styleOf(summary);
    if (style.display === 'list-item' && style.listStyleType !== 'none') {
      findings.push({ rule: 'disclosure', what: describe(summary), detail: `shows the engine's marker (${style.listStyleType})` });
    }
  }
}

/** Nothing is wider than the box it is laid out in, lying over the boxes beside it (told once, at the outermost). */
function checkSideways(findings) {
  const spilling = [];
  for (const element of document.querySelectorAll('body *')) {
    if (element.children.length === 0 || !isRendered(element) || clips(styleOf(element).overflowX)) continue;
    if (element.clientWidth === 0 || element.scrollWidth <= element.clientWidth + 2) continue;
    if (spilling.some((outer) => outer.contains(element))) continue;
    spilling.push(element);
    findings.push({ rule: 'spills-sideways', what: describe(element), detail: `${element.scrollWidth} px of content in ${element.clientWidth} px` });
  }
}

/** Text cut short on screen can be read in full somewhere: its own title or an ancestor's. */
function checkCutText(findings) {
  for (const element of document.querySelectorAll('body *')) {
    if (element.children.length > 0 || !element.textContent.trim() || !isRendered(element)) continue;
    // Text kept for assistive technology alone is drawn in a box of a pixel.
    if (element.clientWidth <= 2) continue;
    const style = styleOf(element);
    if (!clips(style.overflowX) || element.scrollWidth <= element.clientWidth + EPSILON) continue;
    const titled = element.closest('[title]');
    if (titled && titled.getAttribute('title').includes(element.textContent.trim())) continue;
    findings.push({ rule: 'cut-text', what: describe(element), detail: `${element.scrollWidth} px of text in ${element.clientWidth} px` });
  }
}

/** The drawn lines of the page's text where a user can see them: in the open menu or dialog when there is one. */
function textLines(layer) {
  const roots = layer.length > 0 ? layer : [document.body];
  const lines = [];
  for (const root of roots) {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const parent = node.parentElement;
      if (!node.data.trim() || !parent || !isRendered(parent) || !isOpaque(parent) || parent.clientWidth <= 2) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const rect of range.getClientRects()) {
        const shown = visiblePart(parent, rect, true);
        if (shown.width > 2 && shown.height > 2) lines.push({ node, parent, rect: shown });
      }
    }
  }
  return lines;
}

/** Text never lies on other text, and a control's text stays inside the control. */
function checkText(layer, findings) {
  const lines = textLines(layer);
  const reported = new Set();
  for (let a = 0; a < lines.length; a += 1) {
    const line = lines[a];
    const control = line.parent.closest('button, a[href], [role="tab"], summary');
    if (control && !reported.has(control) && !inside(line.rect, control.getBoundingClientRect())) {
      reported.add(control);
      findings.push({ rule: 'text-spills', what: describe(control), detail: `"${line.node.data.trim().slice(0, 30)}" at ${box(line.rect)} outside ${box(control.getBoundingClientRect())}` });
    }
    for (let b = a + 1; b < lines.length; b += 1) {
      const other = lines[b];
      if (other.node === line.node) continue;
      const common = intersect(line.rect, other.rect);
      if (common.width <= 2 || common.height <= 2) continue;
      const key = `${describe(line.parent)}|${describe(other.parent)}`;
      if (reported.has(key)) continue;
      reported.add(key);
      findings.push({ rule: 'text-overlap', what: describe(line.parent), detail: `"${line.node.data.trim().slice(0, 30)}" lies on "${other.node.data.trim().slice(0, 30)}" by ${Math.round(common.width)}x${Math.round(common.height)}` });
    }
  }
}


/** Whether the element draws a box of its own: a visible border or a background. */
function isFramed(element) {
  const style = styleOf(element);
  const bordered = ['Top', 'Right', 'Bottom', 'Left'].some(
    (side) => parseFloat(style[`border${side}Width`]) > 0 && style[`border${side}Style`] !== 'none' && !/rgba\([^)]*,\s*0\)|transparent/.test(style[`border${side}Color`]),
  );
  return bordered || !/rgba\([^)]*,\s*0\)|transparent/.test(style.backgroundColor);
}

const FIELDS = 'input:not([type="hidden"]), select, textarea, .select-trigger';

/**
 * A scroll bar lies over nothing a user reads or types into: where the engine draws the bar over the area's content
 * (an overlay bar takes no room of its own), no field and no framed box (a card, a message) reaches under it, and
 * no other scroll bar is drawn there.
 */
function checkScrollBars(findings) {
  const bars = [];
  for (const area of document.querySelectorAll('body *')) {
    const style = styleOf(area);
    if (!scrolls(style.overflowY) || !isRendered(area) || !isOpaque(area) || !isLive(area)) continue;
    if (area.scrollHeight <= area.clientHeight + EPSILON) continue;
    // A bar for a few pixels (a box that only scrolls sideways, or a row a border too tall) shows for nothing.
    if (area.scrollHeight - area.clientHeight <= BAR_FOR_NOTHING) {
      findings.push({ rule: 'scroll-bar', what: describe(area), detail: `shows a scroll bar for ${area.scrollHeight - area.clientHeight} px` });
    }
    const rect = area.getBoundingClientRect();
    const borders = parseFloat(style.borderLeftWidth) + parseFloat(style.borderRightWidth);
    // A bar that takes room of its own narrows the client box; nothing of the content lies under it.
    if (rect.width - borders - area.clientWidth > 2) continue;
    const client = clientBox(area);
    const strip = visiblePart(area, { ...client, left: client.right - OVERLAY_BAR, width: OVERLAY_BAR });
    if (strip.width <= 0 || strip.height <= 0) continue;
    for (const other of bars) {
      const common = intersect(strip, other.strip);
      if (common.height > 2 && common.width > 2) {
        findings.push({ rule: 'scroll-bar', what: describe(area), detail: `its scroll bar lies on that of ${describe(other.area)}` });
      }
    }
    bars.push({ area, strip });
    for (const element of area.querySelectorAll('*')) {
      if (!isRendered(element) || !(element.matches(FIELDS) || isFramed(element))) continue;
      if (element.closest('[popover], dialog') !== area.closest('[popover], dialog')) continue;
      const common = intersect(strip, visiblePart(element, element.getBoundingClientRect()));
      if (common.width <= 2 || common.height <= 2) continue;
      findings.push({ rule: 'scroll-bar', what: describe(area), detail: `its scroll bar lies on ${describe(element)} by ${Math.round(common.width)}x${Math.round(common.height)}` });
      break;
    }
  }
}

/** The boxes a dialog shows something in: its text lines, controls, pictures and framed boxes. */
function drawnParts(dialog) {
  const parts = [];
  const walker = document.createTreeWalker(dialog, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.nodeType === Node.TEXT_NODE) {
      if (!node.data.trim() || !node.parentElement || !isRendered(node.parentElement)) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      // A line takes its whole line height, not only its glyphs' box.
      const style = styleOf(node.parentElement);
      const line = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.2;
      for (const rect of range.getClientRects()) {
        const middle = rect.top + rect.height / 2;
        const height = Math.max(rect.height, line);
        parts.push({ top: middle - height / 2, bottom: middle + height / 2, width: rect.width, height });
      }
    } else if (isRendered(node) && (node.matches(`${CONTROLS}, img, svg, progress, [role="progressbar"]`) || isFramed(node))) {
      parts.push(node.getBoundingClientRect());
    }
  }
  return parts.filter((rect) => rect.width > 0 && rect.height > 0);
}

/** A dialog has no empty band taller than its own spacing: between its parts, nor above or below them. */
function checkDialogBands(layer, findings) {
  for (const dialog of layer) {
    if (!dialog.matches('dialog[open], [role="dialog"]')) continue;
    const style = styleOf(dialog);
    const shown = visiblePart(dialog, clientBox(dialog), true);
    const top = Math.max(shown.top, clientBox(dialog).top + parseFloat(style.paddingTop));
    const bottom = Math.min(shown.bottom, clientBox(dialog).bottom - parseFloat(style.paddingBottom));
    const spans = drawnParts(dialog)
      .map((rect) => [Math.max(rect.top, top), Math.min(rect.bottom, bottom)])
      .filter(([from, to]) => to > from)
      .sort((a, b) => a[0] - b[0]);
    const spacing = DIALOG_SPACING.find(([selector]) => dialog.matches(selector))[1];
    let reached = top;
    for (const [from, to] of [...spans, [bottom, bottom]]) {
      if (from - reached > spacing + EPSILON) {
        findings.push({ rule: 'dialog-band', what: describe(dialog), detail: `${Math.round(from - reached)} px empty at ${Math.round(reached)}` });
      }
      reached = Math.max(reached, to);
    }
  }
}

// How much more than its padding a card may leave between its edge and what it shows: a line's rounding.
const CARD_BAND_SLACK = 6;

/** Whether every corner of the box is rounded: a card's frame, not a column or a bar that meets the window's edges. */
const isRounded = (style) =>
  ['TopLeft', 'TopRight', 'BottomLeft', 'BottomRight'].every((corner) => parseFloat(style[`border${corner}Radius`]) > 0);

/**
 * A card (a box with its own rounded border or background and padding above and below) leaves no empty band at its top or
 * bottom taller than its padding there: its content fills it, rather than a fixed height that leaves a band where
 * a short state's text ends. A picture drawn as the box's background is content; controls, fields and areas that
 * scroll are laid out by other rules.
 */
function checkCardBands(layer, findings) {
  const roots = layer.length > 0 ? layer : [document.body];
  for (const root of roots) {
    for (const card of root.querySelectorAll('*')) {
      if (!isRendered(card) || !isFramed(card) || card.matches(`dialog, ${CONTROLS}, progress, [role="progressbar"], ${FIELDS}`)) continue;
      if (card.closest('button, a[href], summary, [role="tab"]')) continue;
      const style = styleOf(card);
      const padTop = parseFloat(style.paddingTop);
      const padBottom = parseFloat(style.paddingBottom);
      if (!(padTop > 0 && padBottom > 0) || !isRounded(style) || style.display.startsWith('inline') || style.backgroundImage !== 'none') continue;
      if (scrolls(style.overflowY) && card.scrollHeight > card.clientHeight + EPSILON) continue;
      const client = clientBox(card);
      const inside = drawnParts(card).filter((rect) => rect.bottom > client.top && rect.top < client.bottom);
      if (inside.length === 0) continue;
      const top = Math.min(...inside.map((rect) => rect.top)) - client.top;
      const bottom = client.bottom - Math.max(...inside.map((rect) => rect.bottom));
      for (const [side, band, padding] of [
        ['top', top, padTop],
        ['bottom', bottom, padBottom],
      ]) {
        if (band > padding + CARD_BAND_SLACK) {
          findings.push({ rule: 'card-band', what: describe(card), detail: `${Math.round(band)} px empty at its ${side}, padding ${Math.round(padding)} px` });
        }
      }
    }
  }
}

/** A focus ring shows only where the keyboard moved the focus; after the pointer, the focused control draws none. */
function checkFocusRing(findings, pointerLast) {
  const focused = document.activeElement;
  if (!pointerLast || !focused || focused === document.body || !isRendered(focused)) return;
  const style = styleOf(focused);
  if (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0) {
    findings.push({ rule: 'focus-ring', what: describe(focused), detail: `draws a ${style.outlineWidth} ring after the pointer` });
  }
}

const box = (rect) => `${Math.round(rect.left)},${Math.round(rect.top)} ${Math.round(rect.width)}x${Math.round(rect.height)}`;

/** Every finding on the page as it is now. */
export function checkLayout({ pointerLast = false } = {}) {
  const findings = [];
  checkFocusRing(findings, pointerLast);
  const layer = topLayer();
  checkControls(layer, findings);
  checkLayer(layer, findings);
  checkScrollAreas(findings);
  checkScrollBars(findings);
  checkDialogBands(layer, findings);
  checkCardBands(layer, findings);
  checkDisclosures(findings);
  checkSideways(findings);
  checkCutText(findings);
  checkText(layer, findings);
  return findings;
}

/** The boxes of `selectors` now, for the expectations of a state. */
export function boxesOf(selectors) {
  return Object.fromEntries(selectors.map((selector) => [selector, document.querySelector(selector)?.getBoundingClientRect() ?? null]));
}

/**
 * Findings for the expectations a state adds: in view without scrolling, at least so many of a kind whole in view
 * without scrolling, at least or at most so tall (a number of pixels, or a function of the window that answers one),
 * at least so far from the window's edges.
 */
export function checkExpectations({ inView = [], shows = {}, minHeight = {}, maxHeight = {}, edgeRoom = {} } = {}) {
  const findings = [];
  for (const [selector, least] of Object.entries(shows)) {
    const whole = [...document.querySelectorAll(selector)].filter((element) => isRendered(element) && inViewNow(element, element.getBoundingClientRect()));
    if (whole.length < least) findings.push({ rule: 'shows', what: selector, detail: `${whole.length} whole in view, at least ${least} wanted` });
  }
  for (const [selector, room] of Object.entries(edgeRoom)) {
    const element = document.querySelector(selector);
    if (!element || !isRendered(element)) continue;
    const rect = element.getBoundingClientRect();
    const least = Math.min(rect.left, rect.top, innerWidth - rect.right, innerHeight - rect.bottom);
    if (least < room - EPSILON) findings.push({ rule: 'edge-room', what: describe(element), detail: `${Math.round(least)} px from the window's edge at ${box(rect)}, at least ${room} wanted` });
  }
  for (const selector of inView) {
    const element = document.querySelector(selector);
    if (!element || !isRendered(element)) {
      findings.push({ rule: 'in-view', what: selector, detail: 'not shown' });
      continue;
    }
    const rect = element.getBoundingClientRect();
    if (!inViewNow(element, rect)) findings.push({ rule: 'in-view', what: describe(element), detail: `at ${box(rect)}, out of sight until scrolled` });
  }
  for (const [selector, wanted] of Object.entries(minHeight)) {
    const least = typeof wanted === 'function' ? wanted() : wanted;
    const element = document.querySelector(selector);
    const height = element && isRendered(element) ? element.clientHeight : 0;
    if (height < least) findings.push({ rule: 'min-height', what: selector, detail: `${height} px tall, at least ${least} wanted` });
  }
  for (const [selector, most] of Object.entries(maxHeight)) {
    const element = document.querySelector(selector);
    const height = element?.getBoundingClientRect().height ?? 0;
    if (height > most) findings.push({ rule: 'max-height', what: selector, detail: `${Math.round(height)} px tall, at most ${most} wanted` });
  }
  return findings;
}

/** Findings for boxes that moved between two measurements (what stays under the pointer while a note appears). */
export function checkStable(before, after) {
  const findings = [];
  for (const [selector, rect] of Object.entries(before)) {
    const now = after[selector];
    if (!rect || !now) {
      findings.push({ rule: 'stable', what: selector, detail: 'not shown' });
      continue;
    }
    const moved = Math.max(Math.abs(now.left - rect.left), Math.abs(now.top - rect.top));
    if (moved > EPSILON) findings.push({ rule: 'stable', what: selector, detail: `moved ${Math.round(now.left - rect.left)},${Math.round(now.top - rect.top)}` });
  }
  return findings;
}
