import { afterEach, describe, expect, test } from 'vitest';
import { POINTER_MARK, watchInputModality } from '../../src/lib/input-modality.js';

let stop = () => {};
afterEach(() => stop());

const key = (init) => new KeyboardEvent('keydown', { bubbles: true, ...init });
const press = () => new Event('pointerdown', { bubbles: true });

describe('the pointer mark on the root', () => {
  test.each([
    ['a click', [press()], true],
    ['Tab after a click', [press(), key({ key: 'Tab' })], false],
    ['Escape after a click', [press(), key({ key: 'Escape' })], false],
    ['a letter typed after a click', [press(), key({ key: 'a' })], false],
    ['Shift alone after a click', [press(), key({ key: 'Shift', shiftKey: true })], true],
    ['Ctrl+C after a click', [press(), key({ key: 'c', ctrlKey: true })], true],
    ['a click after Tab', [key({ key: 'Tab' }), press()], true],
    ['no input yet', [], false],
  ])('%s: marked %s', (_name, events, marked) => {
    const root = document.createElement('div');
    const target = document.createElement('div');
    stop = watchInputModality(root, target);
    for (const event of events) target.dispatchEvent(event);
    expect(root.hasAttribute(POINTER_MARK)).toBe(marked);
  });

  test('stopping the watch removes the mark and reacts to nothing more', () => {
    const root = document.createElement('div');
    const target = document.createElement('div');
    const end = watchInputModality(root, target);
    target.dispatchEvent(press());
    end();
    expect(root.hasAttribute(POINTER_MARK)).toBe(false);
    target.dispatchEvent(press());
    expect(root.hasAttribute(POINTER_MARK)).toBe(false);
  });
});
