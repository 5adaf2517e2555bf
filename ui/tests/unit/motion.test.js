import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { focusAfterMotion, followHeight, morphHeight, motionDuration, revealWhenShown } from '../../src/lib/motion.js';

/** A reduced-motion query whose answer the test flips. */
function reducedMotionQuery(matches) {
  const listeners = new Set();
  return {
    matches,
    addEventListener: (_type, listener) => listeners.add(listener),
    removeEventListener: (_type, listener) => listeners.delete(listener),
    flip(next) {
      this.matches = next;
      for (const listener of [...listeners]) listener({ matches: next });
    },
  };
}

/** Gives the element a script-animation engine the test drives, and a height the test sets. */
function animatable(element, height) {
  const started = [];
  element.height = height;
  element.getBoundingClientRect = () => ({ top: 0, left: 0, width: 200, height: element.height, right: 200, bottom: element.height });
  element.animate = (keyframes, options) => {
    let resolve;
    let reject;
    const finished = new Promise((onDone, onFail) => {
      resolve = onDone;
      reject = onFail;
    });
    finished.catch(() => {});
    const animation = {
      keyframes,
      options,
      playState: 'running',
      finished,
      effect: { target: element, getKeyframes: () => keyframes, getComputedTiming: () => ({ iterations: 1 }) },
      cancel() {
        if (animation.playState !== 'running') return;
        animation.playState = 'idle';
        reject(new DOMException('cancelled', 'AbortError'));
      },
      finish() {
        animation.playState = 'finished';
        resolve(animation);
      },
    };
    started.push(animation);
    return animation;
  };
  element.getAnimations = () => started.filter((animation) => animation.playState === 'running');
  return started;
}

const heights = (animation) => animation.keyframes.map((frame) => frame.height);
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

let query;
let element;

beforeEach(() => {
  query = reducedMotionQuery(false);
  window.matchMedia = vi.fn(() => query);
  element = document.createElement('div');
  document.body.append(element);
});

afterEach(() => {
  delete window.matchMedia;
  document.body.replaceChildren();
});

test.each([
  ['no media queries', () => delete window.matchMedia, undefined, 0],
  ['reduced motion', () => (query.matches = true), 500, 0],
  ['motion allowed, default', () => {}, undefined, 280],
  ['motion allowed', () => {}, 120, 120],
])('motionDuration with %s', (_name, arrange, ms, expected) => {
  arrange();
  expect(motionDuration(ms)).toBe(expected);
});

describe('morphHeight', () => {
  test('masks while the height animates, then unmasks and fades the content in', async () => {
    const animations = animatable(element, 100);
    const morph = morphHeight(element, 100, 180);
    expect(element.hasAttribute('data-motion-mask')).toBe(true);
    expect(element.hasAttribute('data-motion-resizing')).toBe(true);
    expect(heights(animations[0])).toEqual(['100px', '180px']);
    animations[0].finish();
    await flush();
    expect(element.hasAttribute('data-motion-mask')).toBe(false);
    expect(animations[1].keyframes).toEqual([{ '--motion-content-opacity': 0 }, { '--motion-content-opacity': 1 }]);
    animations[1].finish();
    await morph.finished;
    expect(element.hasAttribute('data-motion-resizing')).toBe(false);
  });

  test('switching to reduced motion during a morph ends it at once with the content visible', async () => {
    const animations = animatable(element, 100);
    const morph = morphHeight(element, 100, 180);
    query.flip(true);
    await morph.finished;
    expect(animations[0].playState).toBe('idle');
    expect(element.hasAttribute('data-motion-mask')).toBe(false);
    expect(element.hasAttribute('data-motion-resizing')).toBe(false);
    expect(element.style.position).toBe('');
  });

  test.each([
    ['reduced motion', () => (query.matches = true)],
    ['no script animations', () => delete element.animate],
  ])('under %s it settles at once and masks nothing', async (_name, arrange) => {
    animatable(element, 100);
    arrange();
    const morph = morphHeight(element, 100, 180);
    await morph.finished;
    expect(element.hasAttribute('data-motion-mask')).toBe(false);
  });
});

describe('followHeight', () => {
  test('two key changes within one task produce one morph, to the height of the newest content', async () => {
    const animations = animatable(element, 100);
    const action = followHeight(element, 'a');
    action.update('b');
    action.update('c');
    element.height = 160;
    await flush();
    expect(animations.filter((animation) => 'height' in animation.keyframes[0]).map(heights)).toEqual([['100px', '160px']]);
    action.destroy();
  });

  test('a key change during a morph starts the next one from the height reached', async () => {
    const animations = animatable(element, 100);
    const action = followHeight(element, 'a');
    action.update('b');
    element.height = 200;
    await flush();
    element.height = 140; // where the running morph has got to
    action.update('c');
    expect(animations[0].playState).toBe('idle');
    element.height = 60;
    await flush();
    expect(heights(animations.at(-1))).toEqual(['140px', '60px']);
    action.destroy();
    expect(element.hasAttribute('data-motion-mask')).toBe(false);
  });

  test('the same key starts nothing', async () => {
    const animations = animatable(element, 100);
    followHeight(element, 'a').update('a');
    await flush();
    expect(animations).toEqual([]);
  });
});

test('revealWhenShown keeps hidden and inert opposite to the flag', () => {
  animatable(element, 80);
  const action = revealWhenShown(element, false);
  expect([element.hidden, element.inert]).toEqual([true, true]);
  action.update(true);
  expect([element.hidden, element.inert]).toEqual([false, false]);
  action.destroy();
});

describe('focusAfterMotion', () => {
  test('focuses the element once its animations end', async () => {
    const target = document.createElement('button');
    element.append(target);
    const animations = animatable(element, 100);
    element.animate([{ opacity: 0 }, { opacity: 1 }], { duration: 200 });
    const done = focusAfterMotion(target);
    await flush();
    expect(document.activeElement).not.toBe(target);
    animations[0].finish();
    await done;
    expect(document.activeElement).toBe(target);
  });

  test('does not take focus the user moved elsewhere meanwhile', async () => {
    const target = document.createElement('button');
    const elsewhere = document.createElement('input');
    element.append(target, elsewhere);
    const animations = animatable(element, 100);
    element.animate([{ opacity: 0 }, { opacity: 1 }], { duration: 200 });
    const done = focusAfterMotion(target);
    elsewhere.focus();
    animations[0].finish();
    await done;
    expect(document.activeElement).toBe(elsewhere);
  });
});
