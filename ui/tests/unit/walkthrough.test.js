// @vitest-environment node
import { describe, expect, test } from 'vitest';
import { captionsAvailability, formatPlayerTime, nextPlayerSpeed } from '../../src/lib/product/walkthrough.js';

describe('walkthrough player', () => {
  test.each([
    [0, '0:00'],
    [5, '0:05'],
    [5.99, '0:05'],
    [55.4, '0:55'],
    [62, '1:02'],
    [600, '10:00'],
    [-3, '0:00'],
    [Number.NaN, '0:00'],
  ])('%s s reads %s', (seconds, text) => {
    expect(formatPlayerTime(seconds)).toBe(text);
  });

  test.each([
    [1, 1.25],
    [1.25, 1.5],
    [1.5, 2],
    [2, 1],
    [0.5, 1],
  ])('the speed after %s is %s', (speed, next) => {
    expect(nextPlayerSpeed(speed)).toBe(next);
  });

  // The captions switch turns on only for captions there are; a missing or empty file is said, never shown as on.
  test.each([
    ['not asked for yet', 0, 0, 'unknown'],
    ['loading', 1, 0, 'unknown'],
    ['loaded with cues', 2, 12, 'available'],
    ['loaded without a cue', 2, 0, 'unavailable'],
    ['failed to load', 3, 0, 'unavailable'],
  ])('a captions track %s is %s', (_name, readyState, cues, expected) => {
    expect(captionsAvailability(readyState, cues)).toBe(expected);
  });
});
