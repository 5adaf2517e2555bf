// Opens the settings test page on a paused page clock: a scenario scripts the fake core, starts the stand-in
// root and moves the clock itself, so nothing depends on how fast the machine runs.
import { newContext } from './browser.js';

export const SCENARIO_DEADLINE_MS = 120000;

// The page's clock is paused: the fake core answers one fake millisecond later, so a few such steps let every
// answer arrive while the clock moves far less than any delay or interval under test.
export async function settle(page) {
  for (let round = 0; round < 10; round += 1) await page.clock.runFor(1);
}

const START = new Date('2026-06-01T10:00:00Z').getTime();

/** Opens the test page on a paused clock, lets `script(fakeCore)` run in the page, then starts the stores. */
export async function openHarness({ locale = 'en', script = () => {}, arg = null } = {}) {
  const context = await newContext({ reducedMotion: 'reduce' });
  const page = await context.newPage();
  await page.clock.install({ time: START });
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') page.errors.push(message.text());
  });
  await page.goto('/tests/gallery/settings.html');
  await page.waitForSelector('body[data-ready]');
  await page.clock.pauseAt(START + 60 * 60 * 1000);
  await page.evaluate(script, arg);
  await page.evaluate((language) => window.startHarness(language), locale);
  await settle(page);
  return { context, page };
}


/** The arguments of every call of `cmd` the fake core received, in order. */
export const callsOf = (page, cmd) => page.evaluate((name) => window.fakeCore.callsOf(name).map((call) => call.args), cmd);
