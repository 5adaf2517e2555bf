import { cleanup, fireEvent, render } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import AppearanceControl from '../../src/components/AppearanceControl.svelte';
import { readAppearancePreference, resolveAppearance } from '../../src/lib/appearance.js';

const KEY = 'zel.appearance';
const root = document.documentElement;

/** A controllable "(prefers-color-scheme: dark)" query. */
function fakeSchemeQuery(matches) {
  const listeners = new Set();
  const query = {
    matches,
    media: '(prefers-color-scheme: dark)',
    addEventListener: (_type, listener) => listeners.add(listener),
    removeEventListener: (_type, listener) => listeners.delete(listener),
    flip(next) {
      query.matches = next;
      for (const listener of listeners) listener({ matches: next });
    },
  };
  return query;
}

const attributes = () => ({
  appearance: root.getAttribute('data-appearance'),
  theme: root.getAttribute('data-theme'),
  preference: root.getAttribute('data-appearance-preference'),
});

let scheme;

beforeEach(() => {
  scheme = fakeSchemeQuery(false);
  window.matchMedia = vi.fn(() => scheme);
});

afterEach(() => {
  cleanup();
  localStorage.clear();
  for (const name of ['data-appearance', 'data-theme', 'data-appearance-preference']) root.removeAttribute(name);
  delete window.matchMedia;
  vi.restoreAllMocks();
});

test.each([
  [null, 'system'],
  ['dark', 'dark'],
  ['light', 'light'],
  ['System', 'system'],
  ['blue', 'system'],
])('stored %j reads as %s', (stored, expected) => {
  if (stored !== null) localStorage.setItem(KEY, stored);
  expect(readAppearancePreference()).toBe(expected);
});

test('system follows the operating system; an explicit choice does not', () => {
  expect([resolveAppearance('system', true), resolveAppearance('system', false)]).toEqual(['dark', 'light']);
  expect([resolveAppearance('light', true), resolveAppearance('dark', false)]).toEqual(['light', 'dark']);
});

describe('AppearanceControl', () => {
  test('mounting applies the stored choice; with nothing stored it follows the system scheme as it changes', () => {
    render(AppearanceControl, { headless: true });
    expect(attributes()).toEqual({ appearance: 'light', theme: 'light', preference: 'system' });
    scheme.flip(true);
    expect(attributes()).toEqual({ appearance: 'dark', theme: 'dark', preference: 'system' });
  });

  test('an explicit choice ignores the system scheme', () => {
    localStorage.setItem(KEY, 'light');
    render(AppearanceControl, { headless: true });
    scheme.flip(true);
    expect(attributes()).toEqual({ appearance: 'light', theme: 'light', preference: 'light' });
  });

  test('without a colour-scheme query, "system" leaves the choice to the style rules', () => {
    window.matchMedia = () => {
      throw new Error('no media queries');
    };
    root.setAttribute('data-appearance', 'dark');
    render(AppearanceControl, { headless: true });
    expect(attributes()).toEqual({ appearance: null, theme: null, preference: 'system' });
  });

  test('the cycle button stores each step and every other mounted control follows through the window event', async () => {
    const { container } = render(AppearanceControl, { compact: true, locale: 'en' });
    const other = render(AppearanceControl, { compact: true, locale: 'en' });
    const [button, otherButton] = [container, other.container].map((host) => host.querySelector('.theme-cycle'));
    expect(button.getAttribute('aria-label')).toBe('Appearance: System. Switch to: Dark');
    expect(button.getAttribute('title')).toBe(button.getAttribute('aria-label'));
    const seen = [];
    window.addEventListener('zel-appearance', (event) => seen.push(event.detail));
    for (const [expected, label] of [
      ['dark', 'Appearance: Dark. Switch to: Light'],
      ['light', 'Appearance: Light. Switch to: System'],
      ['system', 'Appearance: System. Switch to: Dark'],
    ]) {
      await fireEvent.click(button);
      expect(localStorage.getItem(KEY)).toBe(expected);
      expect(attributes().preference).toBe(expected);
      expect(otherButton.getAttribute('aria-label')).toBe(label);
    }
    expect(seen).toEqual(['dark', 'light', 'system']);
  });

  test('storage events from other pages apply without storing; a cleared storage or a bad value means system', () => {
    render(AppearanceControl, { headless: true });
    const store = vi.spyOn(Storage.prototype, 'setItem');
    const fromOtherPage = (key, newValue) => window.dispatchEvent(new StorageEvent('storage', { key, newValue }));
    fromOtherPage(KEY, 'dark');
    expect(attributes().preference).toBe('dark');
    fromOtherPage('corvane.launcher.locale', 'en');
    expect(attributes().preference).toBe('dark');
    fromOtherPage(null, null);
    expect(attributes().preference).toBe('system');
    fromOtherPage(KEY, 'dark');
    fromOtherPage(KEY, 'Dark');
    expect(attributes().preference).toBe('system');
    expect(store).not.toHaveBeenCalled();
  });

  test('a window event with a value that is not a preference is ignored', () => {
    localStorage.setItem(KEY, 'dark');
    render(AppearanceControl, { headless: true });
    window.dispatchEvent(new CustomEvent('zel-appearance', { detail: 'sepia' }));
    expect(attributes().preference).toBe('dark');
  });

  test.each([
    [{ headless: true, compact: true }, null],
    [{ compact: true }, '.theme-cycle'],
    [{}, '.theme-choice'],
  ])('inputs %j render %s', (props, selector) => {
    const { container } = render(AppearanceControl, props);
    const shown = ['.theme-cycle', '.theme-choice'].filter((candidate) => container.querySelector(candidate));
    expect(shown).toEqual(selector ? [selector] : []);
  });

  test.each([
    ['ru', 'Оформление: Системное. Переключить: Тёмное'],
    ['en', 'Appearance: System. Switch to: Dark'],
    ['de', 'Appearance: System. Switch to: Dark'],
  ])('locale %s names the cycle button "%s"', (locale, name) => {
    const { container } = render(AppearanceControl, { compact: true, locale });
    expect(container.querySelector('.theme-cycle').getAttribute('aria-label')).toBe(name);
  });
});
