// Fonts the first frame does not draw with, asked for right after it: the brand font's Cyrillic letters set the
// headings of later views (the sign-in form among them), which would otherwise show in a fallback font first and
// change when the font arrives. The first frame's own fonts are preloaded by the document's head.

/** Starts loading the fonts of later views; a page without font loading (or a failed load) keeps its fallbacks. */
export function loadLaterFonts(fonts = globalThis.document?.fonts) {
  try {
    fonts?.load("800 16px 'Golos Text'", 'Вход')?.catch(() => {});
  } catch {
    // Nothing to show: the text keeps its fallback font until the face is needed and arrives.
  }
}
