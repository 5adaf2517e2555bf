import { cleanup, render } from '@testing-library/svelte';
import { afterEach, expect, test } from 'vitest';
import SupportIssueCard from '../../src/components/SupportIssueCard.svelte';
import { diagnostic, launchFailure } from '../support/product-records.js';

afterEach(cleanup);

const INSTALL = { releaseSequence: 7, jobGeneration: 2, receivedBytes: 10, expectedBytes: 100 };
const steps = (container) => [...container.querySelectorAll('.steps li')].map((item) => item.textContent);

test.each([
  ['a failed settings backup', { code: 'ZEL-INSTALL-006', install: { ...INSTALL, reason: 'settingsBackup' } }, 'en', 'Could not back up settings', 'ZEL-INSTALL-006', 1],
  ['a failed settings backup in Russian', { code: 'ZEL-INSTALL-006', install: { ...INSTALL, reason: 'settingsBackup' } }, 'ru', 'Не удалось сохранить копию настроек', 'ZEL-INSTALL-006', 1],
  ['a storage failure', { code: 'ZEL-INSTALL-006', install: { ...INSTALL, reason: 'storage' } }, 'en', 'File operation failed', 'ZEL-INSTALL-006', 2],
  ['the manual code outside a manual card', { code: 'ZEL-REPORT-001' }, 'en', 'Product state unavailable', 'ZEL-STATE-001', 2],
  ['a code the catalogue lacks', { code: 'ZEL-NOPE-404' }, 'ru', 'Не удалось прочитать состояние продукта', 'ZEL-STATE-001', 2],
])('%s shows its title, code and steps', (_name, issue, locale, title, code, stepCount) => {
  const { container } = render(SupportIssueCard, { issue, locale });
  expect(container.querySelector('[role="alert"] strong').textContent).toBe(title);
  expect(container.querySelector('[role="alert"] code').textContent).toBe(code);
  expect(steps(container)).toHaveLength(stepCount);
});

test.each([
  ['an undrained failure with a diagnostic', { code: 'ZEL-LAUNCH-008', failure: launchFailure({ originalDrained: false, diagnostic: diagnostic() }) }, true],
  ['an unknown outcome without a failure record', { code: 'ZEL-LAUNCH-008' }, false],
  ['a failure without a diagnostic', { code: 'ZEL-LAUNCH-005', failure: launchFailure() }, false],
])('technical details for %s: %s', (_name, issue, shown) => {
  const { container } = render(SupportIssueCard, { issue, locale: 'en' });
  expect(container.querySelector('details.technical') !== null).toBe(shown);
});

test('the manual card shows no error block and, without a sign-in, only the sign-in notice', () => {
  const { container } = render(SupportIssueCard, { issue: { code: 'ZEL-REPORT-001' }, locale: 'en', manual: true });
  expect(container.querySelector('[role="alert"]')).toBeNull();
  expect(container.querySelector('section').getAttribute('aria-label')).toBe('Report a problem');
  expect(container.querySelector('.sign-in-notice').textContent).toBe('Sign in to send a report.');
});
