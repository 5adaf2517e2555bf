#include "shell/launcher_shell.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "config/app_config.h"
#include "config/permissions.h"
#include "lib/channel_argument.h"
#include "lib/dispatcher.h"
#include "os/file_entries.h"
#include "os/file_system.h"
#include "records/json_writer.h"
#include "shell/ui_thread.h"
#include "shell/window_fit.h"

namespace zel::shell {

namespace {

constexpr std::string_view kBridgeHandler = "zel";
constexpr std::string_view kProbeHandler = "zelProbe";

// Only the page's own document may call. The engine tells the handler nothing of the frame a call
// comes from, and every frame of a script world sees that world's handlers, so the handler lives
// in a world of its own, which no page script runs in, and only the top document gets a way to it:
// a script of that world, injected in the top frame alone, carries calls and answers over DOM
// events, and the page's world gets a "zel" handler of the same shape that sends those events. A
// frame the page makes itself (about:blank, of the page's origin) has neither.
constexpr std::string_view kBridgeWorld = "zel-bridge";

constexpr std::string_view kBridgeWorldScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.zel;
  document.addEventListener('zel-bridge-call', (event) => {
    let call = null;
    try { call = JSON.parse(event.detail); } catch { return; }
    if (typeof call?.id !== 'number') return;
    const answer = (fields) =>
      document.dispatchEvent(new CustomEvent('zel-bridge-reply', { detail: JSON.stringify({ id: call.id, ...fields }) }));
    handler.postMessage(call.text).then((reply) => answer({ reply }), (error) => answer({ failure: String(error?.message ?? error) }));
  });
})();)JS";

constexpr std::string_view kPageWorldScript = R"JS((() => {
  // The engine makes the namespace only for a world that has handlers of its own; the page's world
  // has none unless a test adds one, so the page gets one holding "zel" alone.
  const own = window.webkit?.messageHandlers === undefined;
  const handlers = own ? {} : window.webkit.messageHandlers;
  const target = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Call = CustomEvent;
  const { parse, stringify } = JSON;
  const pending = new Map();
  let next = 0;
  // The engine drops and remakes the namespace's script object, and with it a property set on it,
  // unless something holds the object: this listener does, for the document's life.
  EventTarget.prototype.addEventListener.call(target, 'zel-bridge-reply', (event) => {
    void handlers;
    const { id, reply, failure } = parse(event.detail);
    const settle = pending.get(id);
    if (!settle) return;
    pending.delete(id);
    if (failure === undefined) settle.resolve(reply);
    else settle.reject(new Error(failure));
  });
  const zel = Object.freeze({
    postMessage: (text) => new Promise((resolve, reject) => {
      const id = ++next;
      pending.set(id, { resolve, reject });
      dispatch.call(target, new Call('zel-bridge-call', { detail: stringify({ id, text }) }));
    }),
  });
  Object.defineProperty(handlers, 'zel', { value: zel });
  if (own) Object.defineProperty(window, 'webkit', { value: Object.freeze({ messageHandlers: Object.freeze(handlers) }) });
})();)JS";

// The bytes as the engine takes them, owned by it from here on.
GBytes* owned_bytes(std::vector<std::uint8_t> data) {
  auto* body = new std::vector<std::uint8_t>(std::move(data));
  return g_bytes_new_with_free_func(body->data(), body->size(),
                                    [](gpointer owned) { delete static_cast<std::vector<std::uint8_t>*>(owned); }, body);
}

// A script run at the start of the top document, in the script world `world` (none: the page's).
void add_top_frame_script(WebKitUserContentManager* content, std::string_view source, const char* world) {
  const std::string text(source);
  constexpr auto kFrames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
  constexpr auto kStart = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
  WebKitUserScript* script =
      world != nullptr ? webkit_user_script_new_for_world(text.c_str(), kFrames, kStart, world, nullptr, nullptr)
                       : webkit_user_script_new(text.c_str(), kFrames, kStart, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

std::string ok_envelope(std::string_view value) { return R"({"ok":true,"value":)" + std::string(value) + "}"; }
std::string error_envelope(std::string_view error) {
  return R"({"ok":false,"error":)" + std::string(error) + "}";
}

bool is_own_page(const char* uri) {
  if (uri == nullptr) return false;
  const std::string prefix = std::string(config::kAppOrigin) + "/";
  return std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

bool is_own_blob(const char* uri) {
  if (uri == nullptr) return false;
  const std::string prefix = "blob:" + std::string(config::kAppOrigin) + "/";
  return std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

// The web view as the posted work sees it: null once the shell is gone. Only the window
// thread reads or clears it.
struct ViewRef {
  WebKitWebView* view = nullptr;
};

// One call of the page, answered exactly once on the window thread, whichever thread answers.
// Dropped unanswered, it answers that the command ended without an answer, so no page promise
// waits for ever.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() { answer(error_envelope(lib::json_text("the command ended without an answer"))); }

  void answer(std::string envelope) {
    if (answered_.exchange(true)) return;
    post_to_ui([reply = reply_, context = context_, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

// What a channel and the replies of its pushes share: a push the page's function did not
// take (it answered false, or it is gone) makes the next send fail.
struct ChannelState {
  std::atomic<bool> page_gone{false};
  std::atomic<std::uint64_t> next{0};
};

void deliver(const std::shared_ptr<ViewRef>& ref, std::uint64_t id, std::string text,
             std::shared_ptr<ChannelState> state) {
  post_to_ui([ref, id, text = std::move(text), state = std::move(state)]() mutable {
    if (ref->view == nullptr) {
      if (state) state->page_gone = true;
      return;
    }
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    // The page's ids fit 32 bits, which a JS number carries exactly.
    g_variant_builder_add(&args, "{sv}", "id", g_variant_new_int64(static_cast<gint64>(id)));
    g_variant_builder_add(&args, "{sv}", "text", g_variant_new_string(text.c_str()));
    auto* held = state ? new std::shared_ptr<ChannelState>(std::move(state)) : nullptr;
    webkit_web_view_call_async_javascript_function(
        ref->view, "return window.__zelDeliver(id, text);", -1, g_variant_builder_end(&args), nullptr, nullptr,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<ChannelState>> held(static_cast<std::shared_ptr<ChannelState>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                 &error);
          const bool taken = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
          if (value != nullptr) g_object_unref(value);
          if (error != nullptr) g_error_free(error);
          if (held && !taken) (*held)->page_gone = true;
        },
        held);
  });
}

class BridgeChannel final : public process::StatusChannel {
 public:
  BridgeChannel(std::shared_ptr<ViewRef> ref, std::uint64_t id)
      : ref_(std::move(ref)), id_(id), state_(std::make_shared<ChannelState>()) {}
  ~BridgeChannel() override {
    // The end marker: how many messages were sent.
    deliver(ref_, id_, R"({"index":)" + std::to_string(state_->next.load()) + R"(,"end":true})", nullptr);
  }

  bool send(std::string_view json) override {
    if (state_->page_gone) return false;
    const std::uint64_t index = state_->next++;
    deliver(ref_, id_, R"({"index":)" + std::to_string(index) + R"(,"message":)" + std::string(json) + "}", state_);
    return true;
  }

 private:
  std::shared_ptr<ViewRef> ref_;
  std::uint64_t id_;
  std::shared_ptr<ChannelState> state_;
};

struct PointerPress {
  guint button = 0;
  gint x_root = 0;
  gint y_root = 0;
  guint32 time = 0;
};

}  // namespace

struct LauncherShell::Impl {
  ShellSetup setup;
  lib::CommandHost* host = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  std::shared_ptr<ViewRef> ref = std::make_shared<ViewRef>();
  bool first_load_taken = false;
  std::optional<PointerPress> last_press;

  ~Impl() {
    ref->view = nullptr;
    if (window != nullptr) gtk_widget_destroy(GTK_WIDGET(window));
    if (context != nullptr) g_object_unref(context);
  }

  // A close of the window hides it while a tray can show it again, and otherwise ends the
  // launcher the way the tray's "Exit" does, so the user is never left without a way to quit.
  void close_window() {
    if (setup.tray_connected && setup.tray_connected()) {
      gtk_widget_hide(GTK_WIDGET(window));
    } else if (setup.request_exit) {
      setup.request_exit();
    }
  }

  void on_call(JSCValue* value, WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    // Only the page's own document reaches the handler (kBridgeWorld), and it is of the page's own
    // origin: frames never load (the navigation policy), and a page of another origin never stays
    // in the window.
    if (!is_own_page(webkit_web_view_get_uri(view))) {
      pending->answer(error_envelope(lib::json_text("the caller is not the launcher's page")));
      return;
    }
    if (!jsc_value_is_string(value)) {
      pending->answer(error_envelope(lib::json_text("a call must be JSON text")));
      return;
    }
    // The call may carry a password: the engine's copy of its text is wiped before it is freed,
    // once the document (which wipes its own) has read it.
    char* text = jsc_value_to_string(value);
    auto parsed = records::JsonDocument::parse(text);
    secure_wipe(text, std::strlen(text));
    g_free(text);
    if (!parsed || parsed->root().kind() != records::JsonKind::Object) {
      pending->answer(error_envelope(lib::json_text("a call must be one JSON object")));
      return;
    }
    auto document = std::make_shared<const records::JsonDocument>(std::move(*parsed));
    const records::JsonView root = document->root();
    const auto version = root.find("v");
    const auto cmd = root.find("cmd");
    const auto args = root.find("args");
    if (!version || version->kind() != records::JsonKind::Unsigned || version->unsigned_value() != 1 || !cmd ||
        cmd->kind() != records::JsonKind::String || (args && args->kind() != records::JsonKind::Object)) {
      pending->answer(error_envelope(lib::json_text("a call needs \"v\":1, a \"cmd\" text and an \"args\" object")));
      return;
    }
    const std::string name(cmd->text());
    if (auto refusal = config::facility_refusal(name)) {
      pending->answer(error_envelope(lib::json_text(*refusal)));
      return;
    }
    if (host == nullptr) {
      pending->answer(error_envelope(lib::json_text(lib::not_found_text(name))));
      return;
    }
    static const auto kNoArgs = std::make_shared<const records::JsonDocument>(*records::JsonDocument::parse("{}"));
    lib::CommandCall call;
    call.name = name;
    call.document = args ? document : kNoArgs;
    call.args = args ? *args : kNoArgs->root();
    call.label = std::string(config::kLauncherWindow.label);
    call.respond = [pending](lib::CommandAnswer answer) {
      pending->answer(answer.ok ? ok_envelope(answer.json) : error_envelope(answer.json));
    };
    if (!lib::dispatch_command(*host, std::move(call)))
      pending->answer(error_envelope(lib::json_text(lib::not_found_text(name))));
  }

  // The page's first load only; later navigations (links, scripts, frames, reloads) stay
  // where they are. Report files made by the page itself are the one exception: they become
  // downloads, never a page.
  gboolean on_decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
      if (is_own_blob(webkit_uri_response_get_uri(response))) webkit_policy_decision_download(decision);
      else webkit_policy_decision_use(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      webkit_policy_decision_ignore(decision);  // new windows
      return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!first_load_taken && uri != nullptr && config::kLauncherWindow.url == uri) {
      first_load_taken = true;
      webkit_policy_decision_use(decision);
    } else if (first_load_taken && is_own_blob(uri) &&
               webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
               webkit_navigation_action_get_mouse_button(action) <= 1) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // The window's first load. The page document goes to the engine with the load itself, its
  // policy first in its head: streamed through serve() instead, it reaches the web process in
  // pieces that each wait for this thread, which at that moment also draws the window and answers
  // the engine, and the page starts about 50 ms later. Served as any other request of the origin
  // (with the policy as its header) when the document has no head to carry the policy.
  void load_page(std::string_view url) {
    if (url.starts_with(config::kAppOrigin)) {
      const std::string_view path = url.substr(config::kAppOrigin.size());
      auto page = serve_asset(*setup.assets, path, setup.policy);
      auto document = page && page->content_security_policy
                          ? document_with_policy_element(page->body, *page->content_security_policy)
                          : std::nullopt;
      if (document) {
        if (setup.on_served) setup.on_served(path);
        GBytes* bytes = owned_bytes(std::move(*document));
        webkit_web_view_load_bytes(view, bytes, "text/html", "UTF-8", std::string(url).c_str());
        g_bytes_unref(bytes);
        return;
      }
    }
    webkit_web_view_load_uri(view, std::string(url).c_str());
  }

  void serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const std::string origin(config::kAppOrigin);
    const bool own = uri != nullptr && std::strncmp(uri, origin.c_str(), origin.size()) == 0 &&
                     (uri[origin.size()] == '\0' || uri[origin.size()] == '/' || uri[origin.size()] == '?');
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (own && setup.on_served) setup.on_served(path != nullptr ? path : "");
    auto response = own ? serve_asset(*setup.assets, path != nullptr ? path : "", setup.policy) : std::nullopt;
    if (!response) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const gsize size = response->body.size();
    GBytes* bytes = owned_bytes(std::move(response->body));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    const std::string type(response->content_type);
    webkit_uri_scheme_response_set_status(answer, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(answer, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    if (response->content_security_policy)
      soup_message_headers_append(headers, "Content-Security-Policy", response->content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
  }
};

namespace {

std::string safe_download_name(const char* suggested) {
  std::string name = suggested != nullptr ? suggested : "";
  const std::size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == '\\') c = '_';
  while (!name.empty() && name.front() == '.') name.erase(0, 1);
  if (name.empty()) name = "zel-launcher-report.json";
  return name;
}

// Report files go to the user's download folder under their own name, never over a file.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::filesystem::path dir = folder != nullptr ? folder : std::filesystem::path(g_get_home_dir()) / "Downloads";
  os::FileSystem& fs = os::LinuxFileSystem::instance();
  discard_failure(os::create_folder_path(fs, dir, 0777), "a folder that cannot be made fails the download itself");
  const std::string name = safe_download_name(suggested);
  const std::filesystem::path base = dir / name;
  std::filesystem::path target = base;
  for (int n = 1; os::followed_status(fs, AT_FDCWD, target.c_str()) && n < 1000; ++n)
    target = dir / (base.stem().string() + " (" + std::to_string(n) + ")" + base.extension().string());
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, target.c_str());
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

class ShellWindowCommands final : public lib::LauncherWindow {
 public:
  explicit ShellWindowCommands(LauncherShell::Impl* impl) : impl_(impl) {}

  bool minimize() override {
    gtk_window_iconify(impl_->window);
    return true;
  }
  bool close() override {
    impl_->close_window();
    return true;
  }
  bool closing_hides() override { return impl_->setup.tray_connected && impl_->setup.tray_connected(); }
  bool start_dragging() override {
    if (!impl_->last_press) return false;
    const PointerPress& press = *impl_->last_press;
    gtk_window_begin_move_drag(impl_->window, static_cast<gint>(press.button), press.x_root, press.y_root, press.time);
    return true;
  }
  bool toggle_maximize() override {
    // The launcher's window has a fixed size.
    if (!gtk_window_get_resizable(impl_->window)) return false;
    if (gtk_window_is_maximized(impl_->window)) gtk_window_unmaximize(impl_->window);
    else gtk_window_maximize(impl_->window);
    return true;
  }
  bool open_link(lib::LauncherLink target) override { return open_address(link_address(target).c_str()); }

  // The desktop's application for the address: the browser, or for a folder the file manager.
  static bool open_address(const char* address) {
    GError* error = nullptr;
    // The application gets the launcher's environment without the toolkit's and web engine's settings.
    GAppLaunchContext* context = g_app_launch_context_new();
    for (const EngineSetting& setting : kEngineSettings) g_app_launch_context_unsetenv(context, setting.name);
    const gboolean opened = g_app_info_launch_default_for_uri(address, context, &error);
    g_object_unref(context);
    if (error != nullptr) g_error_free(error);
    return opened;
  }

  bool open_folder(const std::filesystem::path& folder) override {
    GError* error = nullptr;
    gchar* address = g_filename_to_uri(folder.c_str(), nullptr, &error);
    if (address == nullptr) {
      if (error != nullptr) g_error_free(error);
      return false;
    }
    const bool opened = open_address(address);
    g_free(address);
    return opened;
  }

  static std::string link_address(lib::LauncherLink target) {
    const std::string site(config::kMakerSite);
    switch (target) {
      case lib::LauncherLink::Home: return site + "/";
      case lib::LauncherLink::Telegram: return std::string(config::kTelegramChannel);
      case lib::LauncherLink::Account: return site + "/account";
      case lib::LauncherLink::Help: return site + "/help";
      case lib::LauncherLink::SupportErrors: return site + "/help/errors";
      case lib::LauncherLink::Register: return site + "/register";
      case lib::LauncherLink::Overlay: return site + "/products/overlay";
      case lib::LauncherLink::AppFolder: break;  // a folder of this machine: open_folder
    }
    return site + "/";
  }

 private:
  LauncherShell::Impl* impl_;
};

class NativeFilePicker final : public catalog::FilePicker {
 public:
  explicit NativeFilePicker(LauncherShell::Impl* impl) : impl_(impl) {}

  Result<std::optional<std::string>, catalog::CatalogError> pick_overlay_executable() override {
    const std::string title(catalog::kPickerTitle);
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), impl_->window, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    if (dialog == nullptr) return unexpected(catalog::CatalogError::Io);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    GtkFileFilter* executable = filter(catalog::kPickerExecutableFilterName, catalog::kPickerExecutableFilterPattern);
    gtk_file_chooser_add_filter(chooser, executable);
    gtk_file_chooser_add_filter(chooser, filter(catalog::kPickerAnyFilterName, catalog::kPickerAnyFilterPattern));
    gtk_file_chooser_set_filter(chooser, executable);
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
      char* name = gtk_file_chooser_get_filename(chooser);
      if (name != nullptr) chosen = name;
      g_free(name);
    }
    g_object_unref(dialog);
    if (response == GTK_RESPONSE_ACCEPT && !chosen) return unexpected(catalog::CatalogError::NotPlainLocal);
    return chosen;
  }

 private:
  static GtkFileFilter* filter(std::string_view name, std::string_view pattern) {
    GtkFileFilter* made = gtk_file_filter_new();
    gtk_file_filter_set_name(made, std::string(name).c_str());
    gtk_file_filter_add_pattern(made, std::string(pattern).c_str());
    return made;
  }

  LauncherShell::Impl* impl_;
};

}  // namespace

LauncherShell::LauncherShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LauncherShell::~LauncherShell() = default;

Result<std::unique_ptr<LauncherShell>, std::string> LauncherShell::create(ShellSetup setup) {
  if (gdk_display_get_default() == nullptr) return unexpected(std::string("no display is open"));
  if (setup.assets == nullptr) return unexpected(std::string("no interface is stored"));
  auto impl = std::make_unique<Impl>();
  impl->setup = std::move(setup);
  Impl* self = impl.get();

  WebKitWebsiteDataManager* data =
      impl->setup.data_directory.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", impl->setup.data_directory.c_str(),
                                            "base-cache-directory", impl->setup.cache_directory.c_str(), nullptr);
  impl->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Before the first page process starts, which is when the engine reads it.
  if (!impl->setup.web_process_extensions.empty())
    webkit_web_context_set_web_extensions_directory(impl->context, impl->setup.web_process_extensions.c_str());
  // One page that never navigates, yet its files are asked for twice at start: once ahead by
  // the document's head (its script, style sheet and fonts) and once when used. The memory cache
  // of the smallest browser model answers the second time; without it (the document viewer's
  // model) each file is served and read again, and the fonts come only after the first layout.
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  const std::string scheme(config::kAppScheme);
  webkit_web_context_register_uri_scheme(
      impl->context, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) { static_cast<Impl*>(data)->serve(request); }, self, nullptr);
  g_signal_connect(impl->context, "download-started", G_CALLBACK(on_download_started), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string bridge_signal = "script-message-with-reply-received::" + std::string(kBridgeHandler);
  g_signal_connect(content, bridge_signal.c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     static_cast<Impl*>(data)->on_call(value, reply);
                     return TRUE;
                   }),
                   self);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, std::string(kBridgeHandler).c_str(), std::string(kBridgeWorld).c_str());
  add_top_frame_script(content, kBridgeWorldScript, std::string(kBridgeWorld).c_str());
  add_top_frame_script(content, kPageWorldScript, nullptr);
  if (!impl->setup.probe_script.empty()) {
    const std::string probe_signal = "script-message-received::" + std::string(kProbeHandler);
    g_signal_connect(content, probe_signal.c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                       auto* impl = static_cast<Impl*>(data);
                       JSCValue* value = webkit_javascript_result_get_js_value(result);
                       char* text = jsc_value_to_string(value);
                       if (impl->setup.on_probe_message) impl->setup.on_probe_message(text != nullptr ? text : "");
                       g_free(text);
                     }),
                     self);
    webkit_user_content_manager_register_script_message_handler(content, std::string(kProbeHandler).c_str());
    add_top_frame_script(content, impl->setup.probe_script, nullptr);
  }

  WebKitSettings* settings = webkit_settings_new();
  // Software compositing costs about 70 MB with nothing to show for it in this page.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context,
                                            "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  impl->ref->view = impl->view;

  g_signal_connect(impl->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) -> gboolean {
                     return static_cast<Impl*>(data)->on_decide(decision, type);
                   }),
                   self);
  // window.open and target=_blank never make a window.
  g_signal_connect(impl->view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  // The last button press, from which the title bar starts dragging the window.
  g_signal_connect(impl->view, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
                     PointerPress press;
                     press.button = event->button;
                     press.x_root = static_cast<gint>(event->x_root);
                     press.y_root = static_cast<gint>(event->y_root);
                     press.time = event->time;
                     static_cast<Impl*>(data)->last_press = press;
                     return FALSE;
                   }),
                   self);

  const config::WindowSettings& window = config::kLauncherWindow;
  impl->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(impl->window, std::string(window.title).c_str());
  gtk_window_set_default_size(impl->window, window.width, window.height);
  gtk_window_set_resizable(impl->window, window.resizable);
  gtk_window_set_decorated(impl->window, window.decorations);
  gtk_window_set_skip_taskbar_hint(impl->window, window.skip_taskbar);
  if (window.center) gtk_window_set_position(impl->window, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
  g_signal_connect(impl->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<Impl*>(data)->close_window();
                     return TRUE;
                   }),
                   self);
  impl->load_page(window.url);
  // The page loads in the hidden window; the window itself shows once the launcher stands.
  gtk_widget_show(GTK_WIDGET(impl->view));
  return std::unique_ptr<LauncherShell>(new LauncherShell(std::move(impl)));
}

void LauncherShell::show_created_window() {
  const config::WindowSettings& window = config::kLauncherWindow;
  if (!window.visible) return;
  gtk_widget_show(GTK_WIDGET(impl_->window));
  if (window.focus) gtk_window_present(impl_->window);
}

void LauncherShell::attach(lib::CommandHost& host) { impl_->host = &host; }

std::shared_ptr<lib::LauncherWindow> LauncherShell::window_commands() {
  return std::make_shared<ShellWindowCommands>(impl_.get());
}

std::shared_ptr<catalog::FilePicker> LauncherShell::file_picker() {
  return std::make_shared<NativeFilePicker>(impl_.get());
}

lib::ChannelOpener LauncherShell::channel_opener() {
  return [ref = impl_->ref](records::JsonView value) -> Result<std::shared_ptr<process::StatusChannel>, std::string> {
    const auto id = lib::channel_id_of(value);
    if (!id) return unexpected(id.error());
    return std::make_shared<BridgeChannel>(ref, *id);
  };
}

Result<void, std::string> LauncherShell::apply_taskbar_icon(std::span<const std::uint8_t> rgba, int size) {
  if (size <= 0 || rgba.size() != static_cast<std::size_t>(size) * size * 4)
    return unexpected(std::string("Launcher window icon unavailable"));
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4, nullptr,
                                             nullptr);
  if (icon == nullptr) return unexpected(std::string("Launcher window icon unavailable"));
  gtk_window_set_icon(impl_->window, icon);
  const bool held = gtk_window_get_icon(impl_->window) == icon;
  g_object_unref(icon);
  if (!held) return unexpected(std::string("Launcher taskbar icon unavailable"));
  return {};
}

Result<void, std::string> LauncherShell::fit_to_work_area() {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(impl_->window));
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(impl_->window));
  GdkMonitor* monitor = surface != nullptr ? gdk_display_get_monitor_at_window(display, surface) : nullptr;
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return {};
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  // GTK gives the work area in logical pixels with an integer scale.
  const int scale = std::max(gdk_monitor_get_scale_factor(monitor), 1);
  const WindowFit fit = fit_launcher_window(
      {area.x * scale, area.y * scale, static_cast<std::uint32_t>(std::max(area.width, 0) * scale),
       static_cast<std::uint32_t>(std::max(area.height, 0) * scale)},
      scale);
  const gint width = static_cast<gint>(std::lround(fit.width));
  const gint height = static_cast<gint>(std::lround(fit.height));
  // A window the user cannot resize takes the size its content asks for.
  gtk_widget_set_size_request(GTK_WIDGET(impl_->view), width, height);
  gtk_window_set_default_size(impl_->window, width, height);
  gtk_window_resize(impl_->window, width, height);
  gtk_window_move(impl_->window, fit.x / scale, fit.y / scale);
  return {};
}

void LauncherShell::show_launcher_window() {
  gtk_widget_show(GTK_WIDGET(impl_->window));
  gtk_window_deiconify(impl_->window);
  // A show request from another process has no event of ours: the server's time lets the window
  // manager bring the window to the front.
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(impl_->window));
  const guint32 time = surface != nullptr && GDK_IS_X11_WINDOW(surface) ? gdk_x11_get_server_time(surface)
                                                                       : GDK_CURRENT_TIME;
  gtk_window_present_with_time(impl_->window, time);
}

LauncherShell::Geometry LauncherShell::geometry() const {
  Geometry g{};
  gtk_window_get_position(impl_->window, &g.x, &g.y);
  gtk_window_get_size(impl_->window, &g.width, &g.height);
  return g;
}

}  // namespace zel::shell
