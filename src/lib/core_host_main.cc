// zel-core-host: the command dispatcher with the real services and no window, driven
// over standard input and output, for browser tests and demos. Not part of the product.
//
//   zel-core-host --config FILE
//
// FILE holds the built-in configuration fields that tests replace. Each input line is a
// request {"id":N,"cmd":"name","args":{...},"label":"launcher"}; each answer is one line
// {"id":N,"ok":true,"value":V} or {"id":N,"ok":false,"error":E}. A channel argument is
// the string "__CHANNEL__:<id>", and each push on it is a line
// {"channel":<id>,"index":I,"message":M}. The end of input ends the host after every
// call was answered and the overlay was stopped.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "auth/sign_in_commands.h"
#include "core/clock.h"
#include "core/task.h"
#include "lib/channel_argument.h"
#include "lib/command_host.h"
#include "lib/dispatcher.h"
#include "lib/overlay_launching.h"
#include "process/dota_monitor.h"
#include "lib/request_lines.h"
#include "os/file_system.h"
#include "process/autostart.h"
#include "process/lifecycle.h"
#include "records/json_record.h"
#include "state/launcher_app_state.h"
#include "state/managed_state.h"
#include "support_report/support_reports.h"

namespace zel::lib {
namespace {

// The built-in configuration fields a test may replace.
struct HostConfig {
  std::string platform_base;
  std::optional<std::string> ca_file;
};

constexpr auto json_layout(std::type_identity<HostConfig>) {
  return records::record_layout<HostConfig>("struct HostConfig",
                                            records::field("platformBase", &HostConfig::platform_base),
                                            records::optional_field("caFile", &HostConfig::ca_file));
}

constexpr std::size_t kConfigCap = 1 << 20;

// Standard output, one whole line at a time, from any thread.
class Output {
 public:
  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

class HostChannel final : public process::StatusChannel {
 public:
  HostChannel(Output& out, std::uint64_t id) : out_(out), id_(id) {}
  bool send(std::string_view json) override {
    out_.line(R"({"channel":)" + std::to_string(id_) + R"(,"index":)" + std::to_string(index_++) +
              R"(,"message":)" + std::string(json) + "}");
    return true;
  }

 private:
  Output& out_;
  std::uint64_t id_;
  std::atomic<std::uint64_t> index_{0};
};

// Calls still waiting for their answer; the host ends only when none is left.
class Pending {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

std::string answer_line(const std::string& id, bool ok, std::string_view json) {
  return R"({"id":)" + id + R"(,"ok":)" + (ok ? "true" : "false") + (ok ? R"(,"value":)" : R"(,"error":)") +
         std::string(json) + "}";
}

std::string json_text(std::string_view text) {
  records::JsonWriter writer;
  writer.string(text);
  return *std::move(writer).take_text();
}

std::optional<HostConfig> read_config(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "zel-core-host: cannot read the configuration file\n");
    return std::nullopt;
  }
  std::string text(kConfigCap + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kConfigCap) {
    std::fprintf(stderr, "zel-core-host: the configuration file is too large\n");
    return std::nullopt;
  }
  auto config = records::read_json_text<HostConfig>(text);
  if (!config) {
    std::fprintf(stderr, "zel-core-host: invalid configuration: %s\n", config.error().message.c_str());
    return std::nullopt;
  }
  if (config->platform_base.empty()) {
    std::fprintf(stderr, "zel-core-host: invalid configuration: platformBase is empty\n");
    return std::nullopt;
  }
  return std::move(*config);
}

Result<std::shared_ptr<process::StatusChannel>, std::string> open_channel(Output& out, records::JsonView value) {
  const auto id = channel_id_of(value);
  if (!id) return unexpected(id.error());
  return std::make_shared<HostChannel>(out, *id);
}

void serve(CommandHost& host, Output& out, Pending& pending, std::string_view line) {
  auto parsed = records::JsonDocument::parse(line);
  if (!parsed || parsed->root().kind() != records::JsonKind::Object) {
    out.line(answer_line("null", false, json_text("a request must be one JSON object per line")));
    return;
  }
  auto document = std::make_shared<const records::JsonDocument>(std::move(*parsed));
  const records::JsonView root = document->root();
  const auto id = root.find("id");
  const auto cmd = root.find("cmd");
  const auto args = root.find("args");
  const auto label = root.find("label");
  const std::string id_text = id && id->kind() == records::JsonKind::Unsigned ? std::to_string(id->unsigned_value())
                                                                             : std::string("null");
  if (id_text == "null" || !cmd || cmd->kind() != records::JsonKind::String ||
      (args && args->kind() != records::JsonKind::Object) || (label && label->kind() != records::JsonKind::String)) {
    out.line(answer_line(id_text, false, json_text("a request needs an unsigned id, a cmd text, an args object "
                                                   "and a label text")));
    return;
  }

  static const auto kNoArgs = std::make_shared<const records::JsonDocument>(*records::JsonDocument::parse("{}"));
  CommandCall call;
  call.name = std::string(cmd->text());
  call.document = args ? document : kNoArgs;
  call.args = args ? *args : kNoArgs->root();
  call.label = label ? std::string(label->text()) : std::string(kLauncherLabel);
  call.respond = [&out, &pending, id_text](CommandAnswer answer) {
    out.line(answer_line(id_text, answer.ok, answer.json));
    pending.done();
  };

  pending.add();
  const std::string name = call.name;
  if (!dispatch_command(host, std::move(call))) {
    out.line(answer_line(id_text, false, json_text(not_found_text(name))));
    pending.done();
  }
}

int run(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "--config") {
    std::fprintf(stderr, "usage: zel-core-host --config FILE\n");
    return 2;
  }
  const auto config = read_config(argv[2]);
  if (!config) return 2;

  os::FileSystem& fs = os::LinuxFileSystem::instance();
  const Clock& clock = SystemClock::instance();
  state::ManagedState managed;
  platform::PlatformClientConfig platform;
  platform.base_address = config->platform_base;
  if (config->ca_file) platform.ca_file = *config->ca_file;
  auto app_state = std::make_shared<state::LauncherAppState>();
  // Absent when the platform client or the session vault cannot be set up, as in the
  // launcher: the sign-in commands then answer "unavailable".
  app_state->sign_in = auth::launcher_auth_service_new(platform, fs, clock);
  managed.manage(std::move(app_state));
  auto lifecycle = process::LifecycleService::create(
      std::make_shared<process::AutostartSettings>(process::AutostartSettings::for_current_process(fs, clock)), clock);
  managed.manage(lifecycle);
  managed.manage(std::make_shared<support_report::SupportReports>(clock));
  // The overlay is started by the launcher's one spawner; without it launches are refused.
  std::shared_ptr<process::OverlayLauncher> launcher;
  if (auto spawner = os::ProcessSpawner::start()) {
    launcher = overlay_launch_service_new(managed, *spawner);
    managed.manage(launcher);
  } else {
    std::fprintf(stderr, "zel-core-host: the overlay cannot be started here (errno %d)\n", spawner.error().code);
  }

  Output out;
  Pending pending;
  {
    Runtime runtime(2, kBlockingThreadBound);
    CommandHost host{managed, runtime, nullptr,
                     [&out](records::JsonView value) { return open_channel(out, value); }};
    // Launches driven by the game's process, as in the launcher; the update runtime admits them
    // once it is placed.
    auto monitor = std::make_shared<process::DotaMonitor>(lifecycle, launch_context_on_workers(runtime, launcher),
                                                          [&managed] { return managed.get<process::LaunchGate>(); });
    auto monitor_thread = process::start_dota_monitor_thread(monitor);
    // A line may hold a password: it is read into wiping storage and wiped once served.
    RequestLines lines(STDIN_FILENO);
    while (const auto line = lines.next()) {
      if (!line->empty()) serve(host, out, pending, *line);
    }
    pending.wait_idle();

    // The end of the event loop, as far as this host has one: no more automatic launches,
    // stop the overlay, give it its time, and end a launch task that outlives it.
    monitor->close_automatic_launches();
    if (monitor_thread) monitor_thread->stop_and_join();
    lifecycle->stop_overlay();
    const bool stopped = lifecycle->wait_overlay_stopped(std::chrono::seconds(4));
    if (auto task = lifecycle->take_launch_task()) {
      if (!stopped && !task->is_finished()) task->abort();
      (void)std::move(*task).join();
    }
  }
  return 0;
}

}  // namespace
}  // namespace zel::lib

int main(int argc, char** argv) { return zel::lib::run(argc, argv); }
