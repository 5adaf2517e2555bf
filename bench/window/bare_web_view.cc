// The anchors of the window's figures: the least a WebKitGTK window can do on this machine. A
// plain GTK window with a web view and the launcher's rendering settings; no services, no tray.
// Prints "probe {"event":"paint"}" and its geometry once its page has drawn its first frame.
//
//   bare_web_view                 a page of one line
//   bare_web_view --weight DIR    a page of the launcher's weight, made from the launcher's built
//                                 interface in DIR: its page with its style sheet and fonts as they
//                                 are, and in place of its scripts and later style sheet generated
//                                 ones of the same sizes, which do start-up work of the same kind:
//                                 the first script draws an opening screen, and after the first
//                                 frame loads the second, which draws a sign-in form in the
//                                 page's fonts (both scripts' letters). Served from memory through
//                                 a scheme of its own, as the launcher serves its interface.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "shell/engine_settings.h"

namespace {

void report_paint(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(data), &x, &y);
  gtk_window_get_size(GTK_WINDOW(data), &width, &height);
  std::printf("probe {\"event\":\"paint\"}\ngeometry %d %d %d %d\n", x, y, width, height);
  std::fflush(stdout);
}

constexpr const char* kOneLine =
    "<html><body>Zel Launcher<script>addEventListener('load', () => requestAnimationFrame("
    "() => webkit.messageHandlers.probe.postMessage('paint')));</script></body></html>";

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Script text of `size` bytes, ending with `tail`: generated functions that build and weigh
// little records, as a bundle's modules do; every eighth is run at start (the rest is parsed only,
// as most of a bundle is at start).
std::string generated_script(std::size_t size, const std::string& tail) {
  std::string text = "const made = [];\n";
  for (int i = 0; text.size() + tail.size() + 200 < size; ++i) {
    const std::string n = std::to_string(i);
    text += "function part" + n + "(input) { const record = { id: " + n + ", name: 'part-" + n +
            "', values: [] }; for (let k = 0; k < 8; k += 1) record.values.push((input ?? 1) * k + " + n +
            "); return JSON.stringify(record).length + record.values.reduce((a, b) => a + b, 0); }\n";
    if (i % 8 == 0) text += "made.push(part" + n + "(" + n + "));\n";
  }
  text += tail;
  if (text.size() < size) text += "//" + std::string(size - text.size() - 2, '-');
  return text;
}

// A style sheet of `size` bytes of rules for classes no element has, as a later view's are.
std::string generated_styles(std::size_t size) {
  std::string text;
  for (int i = 0; text.size() + 120 < size; ++i) {
    const std::string n = std::to_string(i);
    text += ".later-" + n + "{display:grid;gap:" + std::to_string(i % 24) + "px;padding:" + std::to_string(i % 17) +
            "px 12px;border-radius:9px;color:var(--muted);background:var(--surface)}\n";
  }
  text += "/*" + std::string(size > text.size() + 4 ? size - text.size() - 4 : 0, '-') + "*/";
  return text;
}

// What the first script draws: the title bar with the word mark and an opening screen, in the
// page's fonts; then, after the first frame, the second script.
constexpr const char* kFirstTail = R"js(
const app = document.getElementById('app');
app.innerHTML = '<header style="height:44px;display:flex;align-items:center;gap:14px;padding:0 22px;' +
  'border-bottom:1px solid var(--line);background:var(--surface)"><span class="zel-logo" style="font-size:22px">Zel.' +
  '</span><span style="font-size:12px;color:var(--muted)">Launcher</span></header>' +
  '<section style="display:grid;gap:18px;max-width:620px;margin:0 auto;padding:40px"><h1 style="font-size:28px">' +
  'Открываем Launcher</h1><p style="color:var(--muted)">Проверяем сохранённый вход…</p></section>';
requestAnimationFrame(() => setTimeout(() => import('/later-anchor.js'), 0));
)js";

// What the second script draws: the sign-in form, as the usable screen; then the report.
constexpr const char* kLaterTail = R"js(
const sheet = document.createElement('link');
sheet.rel = 'stylesheet';
sheet.href = '/later-anchor.css';
document.head.append(sheet);
const fields = ['Эл. почта', 'Пароль'].map((label, i) =>
  `<label style="display:grid;gap:6px;font-weight:600">${label}<input ${i ? 'type="password"' : ''}></label>`).join('');
document.querySelector('section').outerHTML = '<main style="padding:24px 40px"><form style="display:grid;gap:16px;' +
  'max-width:420px;margin:40px auto;padding:32px;border:1px solid var(--line);border-radius:16px;background:var(--surface)">' +
  '<h1 style="font-size:26px">Вход в аккаунт</h1><p style="color:var(--muted)">Sign in to your account to continue</p>' +
  fields + '<button type="submit" style="background:var(--action);color:var(--on-action)">Войти</button></form></main>';
requestAnimationFrame(() => webkit.messageHandlers.probe.postMessage('paint'));
)js";

// The launcher's built interface with its scripts and later style sheet replaced; by path.
using Files = std::map<std::string, std::pair<std::string, std::string>>;  // path: content type, bytes

std::optional<Files> weighted_page(const std::filesystem::path& dist) {
  const auto page = read_file(dist / "index.html");
  if (!page) return std::nullopt;
  Files files;
  std::size_t entry = 0, later_script = 0, later_styles = 0;
  for (const auto& item : std::filesystem::recursive_directory_iterator(dist)) {
    if (!item.is_regular_file()) continue;
    const std::string path = "/" + std::filesystem::relative(item.path(), dist).generic_string();
    const std::string name = item.path().filename().string();
    const std::size_t size = item.file_size();
    const std::string ext = item.path().extension().string();
    if (ext == ".js" && name.starts_with("index-")) entry += size;
    else if (ext == ".js" && path.starts_with("/assets/")) later_script += size;
    else if (ext == ".css") later_styles += size;
    const char* type = ext == ".js" ? "text/javascript" : ext == ".css" ? "text/css" : ext == ".woff2" ? "font/woff2"
                       : ext == ".svg" ? "image/svg+xml" : ext == ".html" ? "text/html" : "application/octet-stream";
    if (auto bytes = read_file(item.path())) files[path] = {type, std::move(*bytes)};
  }
  if (entry == 0) return std::nullopt;
  // The page as the launcher serves it, its module script the generated one.
  const std::string index = std::regex_replace(*page, std::regex(R"(src="/assets/index-[^"]+\.js")"),
                                               R"(src="/first-anchor.js")");
  files["/index.html"] = {"text/html", index};
  files["/first-anchor.js"] = {"text/javascript", generated_script(entry, kFirstTail)};
  files["/later-anchor.js"] = {"text/javascript", generated_script(later_script, kLaterTail)};
  files["/later-anchor.css"] = {"text/css", generated_styles(later_styles)};
  return files;
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& files = *static_cast<const Files*>(data);
  const auto found = files.find(webkit_uri_scheme_request_get_path(request));
  if (found == files.end()) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto& [type, bytes] = found->second;
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes.size()), type.c_str());
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  // As the launcher runs its toolkit and web engine.
  zel::shell::prepare_web_engine_environment();
  if (!gtk_init_check(&argc, &argv)) return 1;
  std::optional<Files> weighted;
  if (argc == 3 && std::strcmp(argv[1], "--weight") == 0) {
    weighted = weighted_page(argv[2]);
    if (!weighted) {
      std::fprintf(stderr, "bare_web_view: no built interface in %s\n", argv[2]);
      return 2;
    }
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "anchor", serve, &*weighted, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "anchor");
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: bare_web_view [--weight BUILT_INTERFACE_DIR]\n");
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::probe", G_CALLBACK(report_paint), window);
  webkit_user_content_manager_register_script_message_handler(content, "probe");
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  gtk_window_set_default_size(GTK_WINDOW(window), 1160, 720);
  gtk_container_add(GTK_CONTAINER(window), view);
  if (weighted)
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "anchor://page/index.html");
  else
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kOneLine, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
