import { afterAll, beforeAll, expect, test } from 'vitest';
import { closeBrowser, newContext } from './browser.js';

let context;
let page;

beforeAll(async () => {
  context = await newContext();
  page = await context.newPage();
  await page.goto('/tests/gallery/motion.html');
  await page.waitForSelector('body[data-ready]');
});

afterAll(async () => {
  await context.close();
  await closeBrowser();
});

/** Builds `markup` inside #app, paints its skeleton, and reads back the bars and the marks. */
const paint = (markup) =>
  page.evaluate((html) => {
    const root = document.getElementById('app');
    root.innerHTML = html;
    window.zelMotion.paintSkeleton(root.firstElementChild);
    const target = root.firstElementChild;
    const shapes = target.style.getPropertyValue('--motion-shapes');
    const svg = shapes.startsWith('url(') ? decodeURIComponent(shapes.slice(shapes.indexOf(',') + 1, -2)) : '';
    const bars = [...svg.matchAll(/<rect x='([\d.]+)' y='([\d.]+)' width='([\d.]+)' height='([\d.]+)'/g)].map((match) => ({
      x: Number(match[1]),
      y: Number(match[2]),
      width: Number(match[3]),
      height: Number(match[4]),
    }));
    const marks = (name) => [...target.querySelectorAll(`[${name}]`)].map((element) => element.id || element.tagName.toLowerCase());
    return { bars, shells: marks('data-motion-shell'), content: marks('data-motion-content') };
  }, markup);

test('text bars stop at 64 while inputs and text areas still get theirs, capped at 42 px', async () => {
  const lines = Array.from({ length: 70 }, (_, index) => `<p style="margin:0;line-height:20px">Line ${index}</p>`).join('');
  const { bars } = await paint(`<div style="width:300px">${lines}<input style="display:block;margin-top:8px"><textarea style="display:block;margin-top:8px"></textarea></div>`);
  const textBars = bars.filter((bar) => bar.height <= 12);
  const controlBars = bars.filter((bar) => bar.height > 12);
  expect(textBars).toHaveLength(64);
  expect(controlBars).toHaveLength(2);
  expect(Math.max(...controlBars.map((bar) => bar.height))).toBeLessThanOrEqual(42);
});

test('hidden, static and screen-reader-only parts paint nothing; shells and content are marked', async () => {
  const { bars, shells, content } = await paint(`
    <section id="root" style="width:320px">
      <h2 id="title" data-motion-placeholder="heading" style="height:40px;margin:0">Title</h2>
      <div id="box"><span id="label">Visible</span></div>
      <p hidden>Hidden</p>
      <p aria-hidden="true">Decoration</p>
      <p class="zel-sr-only">Only read aloud</p>
      <div data-motion-static><p>Static picture caption</p></div>
      <details><summary id="summary">Summary</summary><p>Closed body</p></details>
    </section>`);
  expect(shells).toEqual(['box', 'details']);
  expect(content).toEqual(['title', 'label', 'summary']);
  // The heading placeholder (capped at 28 px), "Visible" and the summary line.
  expect(bars).toHaveLength(3);
  expect(bars[0].height).toBe(28);
});

test('a bar is clipped by an ancestor that hides its overflow', async () => {
  const { bars } = await paint(`
    <div style="width:400px">
      <div style="width:100px;overflow:hidden"><span style="white-space:nowrap">A very long line that runs far past its box</span></div>
    </div>`);
  expect(bars).toHaveLength(1);
  expect(bars[0].width).toBeLessThanOrEqual(100);
});

test('reveal grows under its skeleton first, then fades the content in, and gives the element its own inline style back', async () => {
  const frames = await page.evaluate(() => {
    const root = document.getElementById('app');
    root.innerHTML = '<div style="width:300px"><p id="status" style="margin:0;padding:10px 0;height:60px">Saved</p></div>';
    const status = document.getElementById('status');
    const { duration, tick } = window.zelMotion.reveal(status);
    const read = (p) => {
      tick(p);
      return {
        height: Number.parseFloat(status.style.height) || null,
        children: status.style.getPropertyValue('--motion-children'),
        opacity: status.style.getPropertyValue('--motion-content-opacity'),
      };
    };
    const frames = [0, 0.3, 0.8, 1].map(read);
    const own = ['height', 'padding-top', 'margin-bottom', 'overflow', 'opacity'].map((name) => status.style.getPropertyValue(name));
    return { duration, surface: status.hasAttribute('data-motion-surface'), frames, own };
  });
  expect(frames.duration).toBe(600);
  expect(frames.surface).toBe(true);
  const [start, growing, fading, done] = frames.frames;
  expect(start).toMatchObject({ height: null, children: 'hidden' }); // 0 px
  expect(growing.height).toBeGreaterThan(0);
  expect(growing.height).toBeLessThan(60);
  expect(growing.children).toBe('hidden');
  expect(fading).toMatchObject({ height: 60, children: 'visible' }); // border-box, padding included
  expect(Number(fading.opacity)).toBeCloseTo((0.8 - 380 / 600) / (220 / 600), 5);
  expect(done).toEqual({ height: 60, children: '', opacity: '' });
  expect(frames.own).toEqual(['60px', '10px', '0px', '', '']); // the element's own inline style is back
});

test('staged details: a link in the summary does not toggle, and re-opening during the fade never closes', async () => {
  const early = await page.evaluate(() => {
    const root = document.getElementById('app');
    root.innerHTML = `<details id="d" open style="width:300px">
        <summary>Details <a id="link" href="#more">more</a></summary>
        <div class="staged-details-body"><p style="margin:0;height:120px">Body</p></div>
      </details>`;
    const details = document.getElementById('d');
    const body = details.querySelector('.staged-details-body');
    const openChanges = [];
    new MutationObserver((records) => openChanges.push(...records.map(() => details.open))).observe(details, { attributeFilter: ['open'] });
    window.staged = { details, body, openChanges, action: window.zelMotion.stagedDetails(details) };
    document.getElementById('link').click();
    const afterLink = details.open;
    details.querySelector('summary').click(); // close: the fade starts
    // Held in the middle of the fade however busy the machine is, so the re-open below lands during it.
    const fades = body.getAnimations();
    for (const fade of fades) fade.pause();
    const fading = fades.length === 1 && fades[0].effect.getKeyframes().some((frame) => 'opacity' in frame);
    details.querySelector('summary').click(); // re-open
    return { afterLink, fading };
  });
  expect(early).toEqual({ afterLink: true, fading: true });
  // Settled: nothing runs on the body any more and no mask is left, so a close that was still due would have come.
  await expect
    .poll(() => page.evaluate(() => window.staged.body.getAnimations().length === 0 && !window.zelMotion.isMotionBusy(window.staged.details)), {
      timeout: 20000,
    })
    .toBe(true);
  const result = await page.evaluate(() => {
    const { details, body, openChanges, action } = window.staged;
    const state = { open: details.open, closedMeanwhile: openChanges.includes(false), height: body.style.height, masked: body.hasAttribute('data-motion-mask') };
    action.destroy();
    return state;
  });
  expect(result).toEqual({ open: true, closedMeanwhile: false, height: '', masked: false });
});

test('a mask inside an element revealed earlier hides its content under the skeleton', async () => {
  const seen = await page.evaluate(() => {
    const root = document.getElementById('app');
    root.innerHTML = '<div id="outer" style="width:300px"><div id="inner" style="position:relative"><p id="text" style="margin:0">Saved</p></div></div>';
    const outer = document.getElementById('outer');
    const inner = document.getElementById('inner');
    const { tick } = window.zelMotion.reveal(outer);
    tick(0);
    tick(1);
    // Both boxes hold no text of their own, so they stay visible as shells; their text is what a mask hides.
    const read = (element) => ({
      text: getComputedStyle(document.getElementById('text')).visibility,
      skeleton: getComputedStyle(element).getPropertyValue('--motion-skeleton').trim(),
    });
    const before = read(inner);
    inner.setAttribute('data-motion-mask', '');
    const masked = read(inner);
    inner.removeAttribute('data-motion-mask');
    outer.setAttribute('data-motion-mask', ''); // the revealed element itself masked again
    const outerMasked = read(outer);
    return { surface: outer.hasAttribute('data-motion-surface'), before, masked, outerMasked };
  });
  expect(seen).toEqual({
    surface: true,
    before: { text: 'visible', skeleton: '0' },
    masked: { text: 'hidden', skeleton: '1' },
    outerMasked: { text: 'hidden', skeleton: '1' },
  });
});
