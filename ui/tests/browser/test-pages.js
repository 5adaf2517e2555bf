import { expect } from 'vitest';

// A loaded machine can take seconds to render: a condition gets a generous deadline, never a fixed wait.
const DEADLINE_MS = 15000;

export const eventually = (probe) => expect.poll(probe, { timeout: DEADLINE_MS });

// Opens one of the test-only pages; every uncaught error and console error of the page is collected in
// `errors`, so a scenario can end by checking that the page stayed clean.

export async function openTestPage(context, path, readySelector) {
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') page.errors.push(message.text());
  });
  await page.goto(path);
  await page.waitForSelector(readySelector);
  return page;
}
