// @vitest-environment node
import { describe, expect, test } from 'vitest';
import { linkTargetOf } from '../../src/lib/links.js';

describe('link targets', () => {
  test.each([
    ['https://corvane.gg/', 'home'],
    ['https://corvane.gg', 'home'],
    ['https://corvane.gg/account', 'account'],
    ['https://corvane.gg/help', 'help'],
    ['https://corvane.gg/help/errors', 'supportErrors'],
    ['https://corvane.gg/register', 'register'],
    ['https://corvane.gg/products/overlay', 'overlay'],
    ['https://t.me/corvane', 'telegram'],
    ['https://corvane.gg:443/help', 'help'],
    ['https://CORVANE.GG/help', 'help'],
    ['https://corvane.gg/help/', null],
    ['https://corvane.gg/Help', null],
    ['https://corvane.gg/help?lang=en', null],
    ['https://corvane.gg/help#top', null],
    ['http://corvane.gg/help', null],
    ['https://corvane.gg:8443/help', null],
    ['https://user@corvane.gg/help', null],
    ['https://user:secret@corvane.gg/help', null],
    ['https://corvane.gg.example/help', null],
    ['https://t.me/corvane/', null],
    ['https://t.me/other', null],
    ['https://corvane.gg/unknown', null],
    ['/help', null],
    ['help', null],
    ['javascript:alert(1)', null],
  ])('%s → %s', (text, target) => {
    expect(linkTargetOf(text)).toBe(target);
  });
});
