// zel-core-host: the command dispatcher with the real services and no window, driven
// over standard input and output, for browser tests and demos. Not part of the product.
//
//   zel-core-host --config FILE
//
// FILE holds the built-in configuration fields that tests replace: "platformBase", and
// optionally "caFile" (every HTTPS client of the host: platform, feed and downloads), the release
// source ("feedUrl", "artifactBaseUrl", "artifactPublicKey": standard Base64 of a minisign public
// key file), the manifest key ("manifestPublicKey": 130 lower-case hexadecimal digits of the
// uncompressed P-256 point, "manifestKeyId": its 22-character id) and "officialBuild"
// ({"buildVersion","executableSha256","sourceRevision"}: the trusted build, around which the
// catalog is rebuilt), "launcherEndpoint" and "launcherPublicKey" (where the launcher's own
// update feed is read; without an endpoint the launcher's update is disabled), and
// "overlayJobs": "keeper" (the overlay's jobs held by their keepers alone, never in a cgroup, as
// on a system that offers none). An absent field keeps its built-in value. Each input line is a
// request {"id":N,"cmd":"name","args":{...},"label":"launcher"}; each answer is one line
// {"id":N,"ok":true,"value":V} or {"id":N,"ok":false,"error":E}. A channel argument is
// the string "__CHANNEL__:<id>", and each push on it is a line
// {"channel":<id>,"index":I,"message":M}. The end of input ends the host after every
// call was answered and the overlay was stopped.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "auth/sign_in_commands.h"
#include "catalog/catalog_service.h"
#include "catalog/embedded_catalog.h"
#include "config/app_config.h"
#include "core/clock.h"
#include "core/task.h"
#include "lib/channel_argument.h"
#include "lib/command_host.h"
#include "lib/dispatcher.h"
#include "lib/launcher_composition.h"
#include "lib/launcher_services.h"
#include "lib/request_lines.h"
#include "lib/runtime_placement.h"
#include "os/file_entries.h"
#include "os/file_system.h"
#include "os/folders.h"
#include "os/memory_privacy.h"
#include "process/autostart.h"
#include "process/config_home.h"
#include "process/lifecycle.h"
#include "records/hex_text.h"
#include "records/json_record.h"
#include "recovery/recovery_profile.h"
#include "state/launcher_app_state.h"
#include "state/managed_state.h"
#include "storage/digest.h"
#include "storage/key_store.h"
#include "support_report/support_reports.h"
#include "update/release_manifest.h"
#include "update_runtime/update_runtime.h"

namespace zel::lib {
namespace {

// The trusted build of the managed product, as the catalog lists it.
struct OfficialBuildConfig {
  std::string build_version;
  std::string executable_sha256;
  std::string source_revision;
};

constexpr auto json_layout(std::type_identity<OfficialBuildConfig>) {
  using O = OfficialBuildConfig;
  return records::record_layout<O>("struct OfficialBuild", records::field("buildVersion", &O::build_version),
                                   records::field("executableSha256", &O::executable_sha256),
                                   records::field("sourceRevision", &O::source_revision));
}

// The built-in configuration fields a test may replace.
struct HostConfig {
  std::string platform_base;
  std::optional<std::string> ca_file;
  std::optional<std::string> feed_url;
  std::optional<std::string> artifact_base_url;
  std::optional<std::string> artifact_public_key;
  std::optional<std::string> manifest_public_key;
  std::optional<std::string> manifest_key_id;
  std::optional<OfficialBuildConfig> official_build;
  std::optional<std::string> launcher_endpoint;
  std::optional<std::string> launcher_public_key;
  std::optional<std::string> overlay_jobs;
};

constexpr auto json_layout(std::type_identity<HostConfig>) {
  using H = HostConfig;
  using records::optional_field;
  return records::record_layout<H>(
      "struct HostConfig", records::field("platformBase", &H::platform_base), optional_field("caFile", &H::ca_file),
      optional_field("feedUrl", &H::feed_url), optional_field("artifactBaseUrl", &H::artifact_base_url),
      optional_field("artifactPublicKey", &H::artifact_public_key),
      optional_field("manifestPublicKey", &H::manifest_public_key),
      optional_field("manifestKeyId", &H::manifest_key_id), optional_field("officialBuild", &H::official_build),
      optional_field("launcherEndpoint", &H::launcher_endpoint),
      optional_field("launcherPublicKey", &H::launcher_public_key), optional_field("overlayJobs", &H::overlay_jobs));
}

// What the release fields become: the source, the manifest key and the catalog.
struct ReleaseSetup {
  update::ReleaseSource source;
  update::ManifestKey manifest_key;
  std::string catalog_text;  // the rebuilt catalog; empty: the built-in one
  catalog::BuiltInCatalog catalog;
};

std::optional<ReleaseSetup> release_setup(const HostConfig& config) {
  const auto built_in = update::official_release_source();
  if (!built_in) return std::nullopt;
  auto source = update::build_release_source(
      config.feed_url.value_or(built_in->feed_url.serialize()),
      config.artifact_base_url.value_or(built_in->artifact_base_url.serialize()),
      config.artifact_public_key.value_or(built_in->public_key), built_in->max_artifact_bytes);
  if (!source) {
    std::fprintf(stderr, "zel-core-host: invalid configuration: the release source is not valid\n");
    return std::nullopt;
  }
  ReleaseSetup setup{std::move(*source), update::official_manifest_key(), {}, catalog::built_in_catalog()};
  // Each field replaces its half of the built-in key; the other half, already valid, is kept.
  if (config.manifest_public_key) {
    auto key = manifest_key_from_text(*config.manifest_public_key, setup.manifest_key.key_id);
    if (!key) {
      std::fprintf(stderr, "zel-core-host: invalid configuration: manifestPublicKey is not 130 hex digits\n");
      return std::nullopt;
    }
    setup.manifest_key = std::move(*key);
  }
  if (config.manifest_key_id) {
    auto key = manifest_key_from_text(storage::to_hex(setup.manifest_key.point), *config.manifest_key_id);
    if (!key) {
      std::fprintf(stderr, "zel-core-host: invalid configuration: manifestKeyId is not 22 characters\n");
      return std::nullopt;
    }
    setup.manifest_key = std::move(*key);
  }
  if (config.official_build) {
    const OfficialBuildConfig& build = *config.official_build;
    if (!records::is_lower_hex(build.executable_sha256, 64) || !records::is_lower_hex(build.source_revision, 40) ||
        !catalog::validated_identifier(build.build_version)) {
      std::fprintf(stderr, "zel-core-host: invalid configuration: officialBuild is not valid\n");
      return std::nullopt;
    }
    // The catalog as the launcher ships it, with this build as its one trusted build.
    setup.catalog_text = R"({"catalogVersion":1,"products":[{"builds":[{"buildProfile":")" +
                         std::string(catalog::kOfficialBuildProfile) + R"(","buildVersion":")" + build.build_version +
                         R"(","executableName":"corvane-overlay.exe","executableSha256":")" +
                         build.executable_sha256 + R"(","overlayGitSha":")" + build.source_revision +
                         R"("}],"displayName":"Corvane Overlay","executableName":"corvane-overlay.exe",)"
                         R"("productKey":"corvane-overlay"}]})";
    // Both checked above as lower-case hexadecimal of their lengths, so both decode.
    setup.catalog.official_sha256 = *catalog::parse_sha256(build.executable_sha256);
    setup.catalog.official_git_sha = *catalog::parse_git_sha(build.source_revision);
  }
  return setup;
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

std::optional<HostConfig> read_config(const char* path) {
  auto read = os::read_file_head(os::LinuxFileSystem::instance(), path, kConfigCap + 1);
  if (!read) {
    std::fprintf(stderr, "zel-core-host: cannot read the configuration file\n");
    return std::nullopt;
  }
  const std::string& text = *read;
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
  // As the launcher: a sign-in's password and the session's tokens pass through this process.
  if (!os::keep_memory_from_other_processes())
    std::fputs("zel-core-host: other processes of the user may read this one's memory\n", stderr);
  if (argc != 3 || std::string_view(argv[1]) != "--config") {
    std::fprintf(stderr, "usage: zel-core-host --config FILE\n");
    return 2;
  }
  const auto config = read_config(argv[2]);
  if (!config) return 2;
  // As the launcher does once it knows it is the first: what an earlier host left of the
  // overlay's jobs is ended before anything else.
  end_overlay_jobs_of_earlier_launchers();

  auto release = release_setup(*config);
  if (!release) return 2;
  if (!release->catalog_text.empty()) release->catalog.text = release->catalog_text;

  LauncherServicesConfig services_config{os::LinuxFileSystem::instance(), SystemClock::instance()};
  services_config.platform.base_address = config->platform_base;
  if (config->ca_file) services_config.platform.ca_file = *config->ca_file;
  services_config.catalog = &release->catalog;
  services_config.release_source = release->source;
  services_config.manifest_key = release->manifest_key;
  services_config.ca_file = config->ca_file.value_or(std::string());
  // The launcher's own feed only where the configuration names one, never the maker's host:
  // without one the self-update service is placed disabled.
  services_config.self_update_enabled = config->launcher_endpoint.has_value();
  services_config.spawner.cgroups = config->overlay_jobs != "keeper";
  if (config->launcher_endpoint) services_config.self_update.endpoint = *config->launcher_endpoint;
  if (config->ca_file) services_config.self_update.ca_file = *config->ca_file;
  if (config->launcher_public_key) services_config.self_update.public_key = *config->launcher_public_key;

  Output out;
  Pending pending;
  {
    // The same services, pools and game monitor, in the same order, as the launcher's window.
    LauncherComposition composition(services_config);
    if (const auto error = composition.start_error()) {
      std::fprintf(stderr, "zel-core-host: the worker threads cannot be made (errno %d)\n", *error);
      return 2;
    }
    composition.host().open_channel = [&out](records::JsonView value) { return open_channel(out, value); };
    // Launches driven by the game's process, as in the launcher; the update runtime admits them.
    // Without its thread the host ends, as the launcher does.
    if (const auto monitor = composition.start_game_monitor(); !monitor) {
      std::fprintf(stderr, "zel-core-host: the game monitor's thread cannot be made (errno %d)\n", monitor.error());
      return 2;
    }
    // The window's setup hook, without the window.
    auto error = composition.prepare_recovery_profile();
    if (!error) error = composition.place_late_services();
    if (error) {
      std::fprintf(stderr, "zel-core-host: Failed to setup app: %s\n", error->c_str());
      return 1;
    }
    // A line may hold a password: it is read into wiping storage and wiped once served.
    RequestLines lines(STDIN_FILENO);
    while (const auto line = lines.next()) {
      if (!line->empty()) serve(composition.host(), out, pending, *line);
    }
    pending.wait_idle();

    // The end of the event loop, as far as this host has one, then the launcher's shutdown.
    composition.close_automatic_launches();
    if (!composition.end_services().update_clean)
      std::fprintf(stderr, "zel-core-host: the update runtime did not stop cleanly\n");
    composition.stop_game_monitor();
  }
  return 0;
}

}  // namespace
}  // namespace zel::lib

int main(int argc, char** argv) { return zel::lib::run(argc, argv); }
