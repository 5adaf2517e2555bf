// Runs before the first paint: applies an explicit stored appearance so a dark window never flashes light.
(function () {
  try {
    var stored = window.localStorage.getItem('zel.appearance');
    if (stored === 'light' || stored === 'dark') {
      document.documentElement.setAttribute('data-appearance', stored);
    }
  } catch (e) {
    // Without storage the style rules follow the operating system.
  }
})();
