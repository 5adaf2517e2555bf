import { afterAll, describe, expect, test } from 'vitest';
import { closeBrowser, newContext, openGallery } from './browser.js';

afterAll(closeBrowser);

/** WCAG contrast ratio of two [r, g, b] colours (0–255). */
function contrast(first, second) {
  const luminance = (rgb) => {
    const [r, g, b] = rgb.map((channel) => {
      const c = channel / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [light, dark] = [luminance(first), luminance(second)].sort((a, b) => b - a);
  return (light + 0.05) / (dark + 0.05);
}

/** The label and background colours of the gallery's first enabled button of a variant, as [r, g, b]. */
const buttonColours = (page, variant) =>
  page.evaluate((name) => {
    const button = document.querySelector(`button.zel-button.${name}:not(:disabled)`);
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 1;
    const context = canvas.getContext('2d', { willReadFrequently: true });
    // The canvas turns any colour syntax (rgb, color-mix results, color()) into plain sRGB bytes.
    const rgb = (colour) => {
      context.clearRect(0, 0, 1, 1);
      context.fillStyle = colour;
      context.fillRect(0, 0, 1, 1);
      return [...context.getImageData(0, 0, 1, 1).data.slice(0, 3)];
    };
    const style = getComputedStyle(button);
    return { label: rgb(style.color), background: rgb(style.backgroundColor), hovered: button.matches(':hover') };
  }, variant);

describe('buttons', () => {
  test.each(['light', 'dark'])('every variant keeps a readable label and its own fill under the pointer (%s)', async (scheme) => {
    // Reduced motion: colours change at once, so what is read is the end state, not a moment of a transition.
    const context = await newContext({ colorScheme: scheme, reducedMotion: 'reduce' });
    const page = await openGallery(context);
    for (const variant of ['primary', 'danger', 'secondary', 'ghost']) {
      const resting = await buttonColours(page, variant);
      await page.locator(`button.zel-button.${variant}:not(:disabled)`).first().hover();
      const hovered = await buttonColours(page, variant);
      expect(hovered.hovered, variant).toBe(true);
      expect(contrast(hovered.label, hovered.background), `${variant}: label on background`).toBeGreaterThanOrEqual(4.5);
      if (variant === 'primary' || variant === 'danger') {
        // A filled button stays filled: its hover shade is near its resting fill, never the page's surface.
        const shift = Math.max(...hovered.background.map((channel, index) => Math.abs(channel - resting.background[index])));
        expect(shift, `${variant}: ${resting.background} -> ${hovered.background}`).toBeLessThanOrEqual(60);
      }
      await page.mouse.move(0, 0);
    }
    expect(page.errors).toEqual([]);
    await context.close();
  });
});

describe('focus ring', () => {
  test('keyboard focus rings checkboxes, radios and sliders; text fields show focus by their border instead', async () => {
    const context = await newContext();
    const page = await context.newPage();
    await page.goto('/tests/gallery/motion.html');
    await page.waitForSelector('body[data-ready]');
    await page.evaluate(() => {
      document.getElementById('app').innerHTML = `
        <input id="checkbox" type="checkbox">
        <input id="radio" type="radio" name="r">
        <input id="slider" type="range">
        <input id="text">
        <input id="search" type="search">
        <textarea id="area"></textarea>`;
    });
    const seen = {};
    for (let step = 0; step < 6; step += 1) {
      await page.keyboard.press('Tab');
      const focused = await page.evaluate(() => {
        const element = document.activeElement;
        const style = getComputedStyle(element);
        const outline = style.outlineStyle === 'none' ? 'none' : `${style.outlineStyle} ${style.outlineWidth}`;
        return { id: element.id, outline, visible: element.matches(':focus-visible') };
      });
      seen[focused.id] = focused.outline;
      expect(focused.visible, focused.id).toBe(true);
    }
    expect(seen).toEqual({
      checkbox: 'solid 3px',
      radio: 'solid 3px',
      slider: 'solid 3px',
      text: 'none',
      search: 'none',
      area: 'none',
    });
    await context.close();
  });
});
