// zel-launcher-probe: the launcher's run with a test script added to its page, for the window's
// tests and benchmarks under Xvfb. The script reports over its own message handler; each report
// is one line "probe <json>" on standard output. The page's bridge, policy and scheme are the
// launcher's own.
//
//   zel-launcher-probe --scenario NAME [--fixture] [--screenshot PNG] [--hide-after-paint]
//
// Scenarios: smoke (commands through the bridge, then the window's close), store / recall
// (local storage written in one run and read in the next), policy (inline scripts, links,
// window.open, frames and a status channel on the fixture page), show (waits to be shown again
// after it hid itself), link (opens a help page in the browser), channels (a channel whose page callback is gone), download (saves a report file through a link), idle (reports its first
// paint and stays).
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "shell/launcher_shell.h"
#include "shell/stored_assets.h"
#include "startup/run.h"

namespace zel::shell {
const StoredAssetTable& fixture_assets();
}

namespace {

constexpr std::string_view kScript = R"JS(
(() => {
  const scenario = '@SCENARIO@';
  const post = (record) => window.webkit.messageHandlers.zelProbe.postMessage(JSON.stringify(record));
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
  document.addEventListener('visibilitychange', () => post({ event: 'visibility', state: document.visibilityState }));
  const pushes = [];
  if (scenario === 'policy' || scenario === 'channels') {
    // The callback 78 is gone from the page: its pushes are not taken.
    window.__zelDeliver = (id, text) => {
      pushes.push({ id, record: JSON.parse(text) });
      return id !== 78;
    };
  }
  async function call(cmd, args) {
    const text = await window.webkit.messageHandlers.zel.postMessage(JSON.stringify({ v: 1, cmd, args }));
    return JSON.parse(text);
  }
  const frames = (n) => new Promise((done) => {
    const step = () => (n-- <= 0 ? done() : requestAnimationFrame(step));
    requestAnimationFrame(step);
  });
  async function until(test) {
    while (!test()) await frames(1);
  }
  async function smoke() {
    await frames(2);
    post({ event: 'frame' });
    post({ event: 'reply', cmd: 'lifecycle_get_dota_autostart', reply: await call('lifecycle_get_dota_autostart', {}) });
    post({ event: 'reply', cmd: 'no_such_command', reply: await call('no_such_command', {}) });
    post({ event: 'reply', cmd: 'plugin:window|start_dragging', reply: await call('plugin:window|start_dragging', {}) });
    post({ event: 'reply', cmd: 'launcher_window_toggle_maximize', reply: await call('launcher_window_toggle_maximize', {}) });
    post({ event: 'reply', cmd: 'launcher_window_close', reply: await call('launcher_window_close', {}) });
  }
  async function policy() {
    post({ event: 'scripts', hashedInline: window.hashedInlineRan === true, app: window.appScriptRan === true });
    const inline = document.createElement('script');
    inline.textContent = 'window.insertedInlineRan = true;';
    document.head.appendChild(inline);
    const opened = window.open('/other.html');
    document.getElementById('blank').click();
    document.getElementById('plain').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: 1 }));
    const frame = document.createElement('iframe');
    frame.src = '/other.html';
    document.body.appendChild(frame);
    location.href = '/other.html';
    const subscribed = await call('lifecycle_subscribe', { onStatus: '__CHANNEL__:77' });
    await until(() => pushes.length > 0);
    // Navigations that the window allowed would have replaced this document by now.
    await frames(30);
    let frameText = null;
    try { frameText = frame.contentDocument ? frame.contentDocument.body?.textContent ?? '' : null; } catch { frameText = 'blocked'; }
    post({
      event: 'policy',
      insertedInlineRan: window.insertedInlineRan === true,
      violations,
      windowOpen: opened === null ? null : 'window',
      href: location.href,
      frameText,
      subscribed,
      push: pushes[0],
    });
    await call('launcher_window_close', {});
  }
  async function store() {
    localStorage.setItem('corvane.launcher.locale', 'en');
    localStorage.setItem('zel.appearance', 'dark');
    post({ event: 'stored' });
    await call('launcher_window_close', {});
  }
  async function recall() {
    post({ event: 'recalled', locale: localStorage.getItem('corvane.launcher.locale'), appearance: localStorage.getItem('zel.appearance') });
    await call('launcher_window_close', {});
  }
  async function show() {
    const changed = () => new Promise((done) => document.addEventListener('visibilitychange', done, { once: true }));
    if (document.visibilityState !== 'hidden') await changed();
    post({ event: 'hidden' });
    await changed();
    post({ event: 'shown', state: document.visibilityState });
    await call('launcher_window_close', {});
  }
  async function download() {
    const file = new Blob(['{"report":1}'], { type: 'application/json' });
    const link = document.createElement('a');
    link.href = URL.createObjectURL(file);
    link.download = 'zel-launcher-report-2025-01-02T03-04-05-678-.json';
    // As the interface's own report download does: the page-wide link handler sends links to the browser.
    link.addEventListener('click', (event) => event.stopPropagation());
    document.body.appendChild(link);
    link.click();
    link.remove();
    post({ event: 'clicked', href: location.href });
  }
  async function channels() {
    const of = (id) => pushes.filter((p) => p.id === id).map((p) => p.record.index);
    await call('lifecycle_subscribe', { onStatus: '__CHANNEL__:77' });
    await call('lifecycle_subscribe', { onStatus: '__CHANNEL__:78' });
    await until(() => of(78).length > 0);
    for (const enabled of [true, false, true]) {
      const seen = of(77).length;
      const reply = await call('lifecycle_set_autostart', { enabled });
      if (!reply.ok) post({ event: 'error', message: JSON.stringify(reply) });
      await until(() => of(77).length > seen);
    }
    post({ event: 'channels', kept: of(77), dropped: of(78) });
    await call('launcher_window_close', {});
  }
  async function link() {
    post({ event: 'reply', cmd: 'launcher_open_link', reply: await call('launcher_open_link', { target: 'supportErrors' }) });
    post({ event: 'reply', cmd: 'launcher_open_link', reply: await call('launcher_open_link', { target: 'https://example.com/' }) });
    await call('launcher_window_close', {});
  }
  const scenarios = { smoke, channels, link, policy, store, recall, show, download, idle: async () => {} };
  window.addEventListener('load', () => requestAnimationFrame(() => {
    post({ event: 'paint', href: location.href });
    scenarios[scenario]().catch((e) => post({ event: 'error', message: String(e) }));
  }));
})();
)JS";

struct Probe {
  std::string screenshot;
  bool hide_after_paint = false;
  zel::shell::LauncherShell* shell = nullptr;
};

void line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The screen as PNG, and the colours inside and outside the window.
void take_screenshot(const Probe& probe) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (shot == nullptr) return line("shot failed");
  const bool saved = gdk_pixbuf_save(shot, probe.screenshot.c_str(), "png", nullptr, nullptr);
  const auto g = probe.shell->geometry();
  // The colour at the window's centre and at the screen's corner outside it.
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  const auto colour = [&](int x, int y) {
    const guchar* p = pixels + y * stride + x * channels;
    char text[8];
    std::snprintf(text, sizeof text, "%02x%02x%02x", p[0], p[1], p[2]);
    return std::string(text);
  };
  const std::string inside = colour(g.x + g.width / 2, g.y + g.height / 2);
  const std::string outside = colour(0, 0);
  g_object_unref(shot);
  line(std::string("shot ") + (saved ? "saved " : "failed ") + inside + " " + outside);
}

}  // namespace

int main(int argc, char** argv) {
  Probe probe;
  std::string scenario = "idle";
  bool fixture = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--scenario" && i + 1 < argc) scenario = argv[++i];
    else if (arg == "--fixture") fixture = true;
    else if (arg == "--screenshot" && i + 1 < argc) probe.screenshot = argv[++i];
    else if (arg == "--hide-after-paint") probe.hide_after_paint = true;
    else {
      std::fprintf(stderr, "usage: zel-launcher-probe --scenario NAME [--fixture] [--screenshot PNG] [--hide-after-paint]\n");
      return 2;
    }
  }
  std::string script(kScript);
  script.replace(script.find("@SCENARIO@"), std::strlen("@SCENARIO@"), scenario);

  zel::startup::RunOptions options;
  if (fixture) options.assets = &zel::shell::fixture_assets();
  options.probe_script = script;
  options.on_setup_done = [&probe](zel::shell::LauncherShell& shell) { probe.shell = &shell; };
  options.on_probe_message = [&probe](std::string_view text) {
    line("probe " + std::string(text));
    if (text.find(R"("event":"frame")") != std::string_view::npos && !probe.screenshot.empty() && probe.shell)
      take_screenshot(probe);
    if (text.find(R"("event":"paint")") == std::string_view::npos || probe.shell == nullptr) return;
    const auto g = probe.shell->geometry();
    line("geometry " + std::to_string(g.x) + " " + std::to_string(g.y) + " " + std::to_string(g.width) + " " +
         std::to_string(g.height));
    if (probe.hide_after_paint) {
      GList* windows = gtk_window_list_toplevels();
      for (GList* it = windows; it != nullptr; it = it->next) gtk_widget_hide(GTK_WIDGET(it->data));
      g_list_free(windows);
    }
  };
  const int code = zel::startup::run(options);
  line("exit " + std::to_string(code));
  return code;
}
