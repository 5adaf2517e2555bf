// The page's one timer for its periodic reads. A read asks to be woken at a time; the page then wakes once for all
// the reads due by that time, so that reads of one period (the product's and the overlay update status's, every
// 10 s at rest) share a wake instead of waking the page each on a phase of its own. Their times fall on the page's
// beats, counted from its origin: the moment the first read asked while none was waiting (the page's start).

/** The page's slow period: reads at rest fall on its multiples from the origin. */
export const BEAT_MS = 10000;

const waiting = new Set();
let origin = null;
let timer = null;
let armedFor = Infinity;

/** The page's origin, set now when no read is waiting. */
export function pageOrigin(now = Date.now()) {
  origin ??= now;
  return origin;
}

/** The first beat at or after `time`. */
export function beatAtOrAfter(time, now = Date.now()) {
  const start = pageOrigin(now);
  return start + Math.max(0, Math.ceil((time - start) / BEAT_MS)) * BEAT_MS;
}

function arm() {
  let next = Infinity;
  for (const entry of waiting) next = Math.min(next, entry.at);
  if (next === armedFor) return;
  clearTimeout(timer);
  timer = null;
  armedFor = next;
  if (next !== Infinity) timer = setTimeout(fire, Math.max(0, next - Date.now()));
}

function fire() {
  timer = null;
  armedFor = Infinity;
  const time = Date.now();
  const due = [...waiting].filter((entry) => entry.at <= time);
  for (const entry of due) waiting.delete(entry);
  for (const entry of due) entry.run();
  if (waiting.size === 0) origin = null;
  arm();
}

/** Runs `run` once at `at` (page time in milliseconds), with whatever else falls due then; answers the cancel. */
export function wakeAt(at, run) {
  pageOrigin();
  const entry = { at, run };
  waiting.add(entry);
  arm();
  return () => {
    if (!waiting.delete(entry)) return;
    if (waiting.size === 0) origin = null;
    arm();
  };
}
