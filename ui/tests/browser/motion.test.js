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
