/* global __ZEL_MEDIA_ORIGIN__, __ZEL_WALKTHROUGH_PATH__ */

// The walkthrough video's addresses. The video itself comes from the maker's media host, whose origin and path
// vite.config.js takes from the application configuration (config/app_config.h, which also admits exactly that
// address in the page's content security policy); the poster and the captions are interface files of their own.

export const WALKTHROUGH_VIDEO_URL = `${__ZEL_MEDIA_ORIGIN__}${__ZEL_WALKTHROUGH_PATH__}`;
export const WALKTHROUGH_POSTER_URL = '/media/corvane-overlay-cover-v2.webp';
export const WALKTHROUGH_CAPTIONS_URL = '/media/corvane-overlay-v6.ru.vtt';

/** The total shown while the video's duration is not known yet (0:55). */
export const WALKTHROUGH_NOMINAL_SECONDS = 55.4;

/** Whole seconds (rounded down, at least 0) as minutes, ":" and two-digit seconds: 5 s is 0:05, 62 s is 1:02. */
export function formatPlayerTime(seconds) {
  const whole = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

export const PLAYER_SPEEDS = Object.freeze([1, 1.25, 1.5, 2]);

/** The speed after `speed` in the cycle, wrapping to 1; a speed outside the cycle goes to 1. */
export function nextPlayerSpeed(speed) {
  const at = PLAYER_SPEEDS.indexOf(speed);
  return at < 0 ? 1 : PLAYER_SPEEDS[(at + 1) % PLAYER_SPEEDS.length];
}

/**
 * What the captions track can show, from its element's readyState (0 not asked for, 1 loading, 2 loaded, 3 failed)
 * and how many cues it holds: "unknown" before it loaded, "available", or "unavailable" (it failed, or it loaded
 * without a single cue). A captions switch turns on only for a track that is not unavailable, and says so otherwise.
 */
export function captionsAvailability(readyState, cueCount) {
  if (readyState === 3) return 'unavailable';
  if (readyState === 2) return cueCount > 0 ? 'available' : 'unavailable';
  return 'unknown';
}
