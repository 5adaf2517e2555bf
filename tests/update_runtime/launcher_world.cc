/*
 * Puts signed releases on a fake platform and drives a real update runtime against them, one user
 * step at a time. The shelf keeps each release's bytes with its manifest and turns them into
 * server routes, a feed document and the matching release source. A world is built over a shelf,
 * then start() signs in and creates the runtime; the steps dereference that runtime, so they need
 * a start() before them and no stop() in between. Installing alternates task passes with reads of
 * status and product detail, because confirming, running and settling happen in different passes.
 * Steps report trouble as text, so a test can compare the exact words.
 */
#include "update_runtime/launcher_world.h"

#include <stdexcept>

#include "auth/sign_in_commands.h"
#include "catalog/embedded_catalog.h"
#include "records/base64.h"
#include "records/command_requests.h"
#include "recovery/product_recovery.h"
#include "support/eventually.h"
#include "support/fault_file_system.h"
#include "update/launch_admission.h"

namespace zel::update {

namespace {

// Serves both the route and the feed's URL, so the two can't drift apart. Sequence 3 gives
// "/corvane/r3/corvane-overlay.exe"; source() uses the same "/corvane/" prefix as its artifact
// base.
std::string artifact_path_of(const records::ReleaseManifest& manifest) {
  return "/corvane/" + manifest.artifact.relative_path;
}

// The JSON is joined by hand and nothing is escaped, so the version, URL and signature must hold
// no quotes or backslashes. The manifest goes in as an object, not as a quoted string.
std::string feed_document(const records::ReleaseManifest& manifest, const std::string& base_url) {
  return R"({"version":")" + manifest.version + R"(","notes":"","pub_date":"2026-12-01T00:00:00Z","platforms":{")" +
         std::string(kFeedPlatformKey) + R"(":{"url":")" + base_url + artifact_path_of(manifest) +
         R"(","signature":")" + manifest.detached_signature + R"("}},"corvaneManifest":)" +
         records::serialize_release_manifest(manifest).value() + "}";
}

std::string answer_text(const recovery::RecoveryAnswer& answer) {
  if (!answer) return "answered \"" + std::string(recovery::kRecoveryErrorWords.to_string(answer.error().error)) + "\"";
  return "answered status \"" + answer->status + "\"" + (answer->version ? " version " + *answer->version : "");
}

}  // namespace

// The manifest is made from the bytes before they are moved into the shelf. The returned reference
// points into a vector, so a later add() can invalidate it.
const ShelfRelease& ReleaseShelf::add(std::string bytes, std::uint64_t sequence, std::string_view version) {
  records::ReleaseManifest manifest = signers_.manifest(bytes, sequence, version);
  manifest.artifact.relative_path = "r" + std::to_string(sequence) + "/corvane-overlay.exe";
  // Signing has to follow the path change above, so that the signatures belong to the manifest as
  // it is served.
  signers_.sign(manifest);
  releases_.push_back(ShelfRelease{std::move(bytes), std::move(manifest)});
  return releases_.back();
}

const ShelfRelease& ReleaseShelf::at(std::uint64_t sequence) const {
  for (const ShelfRelease& release : releases_)
    if (release.manifest.release_sequence == sequence) return release;
  throw std::logic_error("no release " + std::to_string(sequence) + " on the shelf");
}

const ShelfRelease& ReleaseShelf::republish(std::uint64_t sequence,
                                            const std::function<void(records::ReleaseManifest&)>& change) {
  // Edits the stored release in place: a reference taken earlier shows the new manifest, so copy
  // the old one first to compare them. A feed already routed keeps its text until serve() runs
  // again.
  for (ShelfRelease& release : releases_) {
    if (release.manifest.release_sequence != sequence) continue;
    if (change) change(release.manifest);
    signers_.sign(release.manifest);
    return release;
  }
  throw std::logic_error("no release " + std::to_string(sequence) + " on the shelf");
}

void ReleaseShelf::serve(testing::FakePlatform& platform, std::optional<std::uint64_t> offered) const {
  for (const ShelfRelease& release : releases_) {
    testing::Reply artifact = testing::Reply::text(200, release.bytes);
    artifact.headers = {{"Content-Type", "application/octet-stream"}};
    platform.route("GET", artifact_path_of(release.manifest), artifact);
  }
  // at() throws when the offered sequence is not on the shelf. With nothing offered the feed
  // answers 204 and an empty body.
  platform.route("GET", "/corvane/stable-v3.json",
                 offered ? testing::Reply::json(200, feed_document(at(*offered).manifest, platform.base_url()))
                         : testing::Reply::text(204, ""));
}

ReleaseSource ReleaseShelf::source(const testing::FakePlatform& platform) const {
  // Both addresses must agree with the routes serve() sets, and the key with the one the shelf
  // signs artifacts with.
  auto built = build_release_source(platform.base_url() + "/corvane/stable-v3.json", platform.base_url() + "/corvane/",
                                    records::base64_encode(bytes_of(signers_.artifact_key.public_key_file())),
                                    kMaxArtifactBytes);
  if (!built) throw std::runtime_error("ReleaseShelf: release source");
  return *built;
}

// Keeps a reference to the shelf, which must outlive the world. The routes are set up before any
// client uses them; the login request itself is sent by start().
LauncherWorld::LauncherWorld(const ReleaseShelf& shelf, std::optional<std::uint64_t> offered,
                             std::filesystem::path updates, const std::filesystem::path& profile_data)
    : shelf_(shelf), updates_(std::move(updates)) {
  shelf_.serve(platform_, offered);
  platform_.route_sign_in();
  platform::PlatformClientConfig config;
  config.base_address = platform_.base_url();
  config.ca_file = platform_.ca_file();
  auth_ = auth::launcher_auth_service_new(config, os::LinuxFileSystem::instance(), SystemClock::instance());
  // The key lookup answers NotFound each time. Like the auth service, the catalog gets the plain
  // file system, not the one passed to start(), so faults a test puts in that layer are not handed
  // to either.
  catalog_ = catalog::CatalogService::create(
      {os::LinuxFileSystem::instance(), SystemClock::instance(), catalog::built_in_catalog(),
       [] { return Result<storage::KeyValue, storage::KeyStoreError>(unexpected(storage::KeyStoreError::NotFound)); }});
  if (!profile_->init(profile_data)) throw std::runtime_error("LauncherWorld: profile");
}

LauncherWorld::~LauncherWorld() {
  // Released before the server stops, so that whatever the runtime still does while going down
  // finds the platform answering. An orderly exit needs stop() beforehand.
  runtime_.reset();
  platform_.stop();
}

bool LauncherWorld::start(os::FileSystem& fs, FakeHealthLauncher::Script health) {
  if (!auth_ || !catalog_) return false;
  // The answer is compared as whole text, so any other sign-in state makes the start fail before a
  // runtime or health launcher exists.
  if (auth::launcher_login("launcher", auth_, records::WireRequest{"user@example.com", SecureString("password")}) !=
      R"({"status":"ready"})")
    return false;
  health_ = std::make_shared<FakeHealthLauncher>(health);
  RuntimeSetup setup{fs, SystemClock::instance(), shelf_.source(platform_), shelf_.manifest_key(),
                     HttpsFeedChecker::create(platform_.ca_file())};
  setup.ca_file = platform_.ca_file();
  setup.health_launcher = health_;
  setup.profile = profile_;
  runtime_ = UpdateRuntime::create(updates_, RuntimeServices{auth_, catalog_}, std::move(setup));
  // A fallback runtime stays in place even though this returns false.
  return runtime_ && runtime_->status() && runtime_->status()->status != UpdateStatusKind::StartupUnavailable;
}

std::string LauncherWorld::status_word() {
  const auto status = runtime_->status();
  return status ? std::string(kUpdateStatusWords.to_string(status->status)) : "none";
}

std::optional<ManagedJobProgressView> LauncherWorld::wait_for_job_end() {
  // The interface's poll: its reads are the user's, not the work's.
  testing::UnwatchedCalls unwatched;
  std::optional<ManagedJobProgressView> last;
  const bool ended = testing::eventually(
      [&] {
        auto detail = runtime_->product_detail();
        // A failed read keeps the last view, while a detail without a job clears it and polling
        // goes on.
        if (detail) last = detail->job;
        return last && is_terminal(last->state);
      },
      std::chrono::seconds(120), std::chrono::milliseconds(20));
  // A terminal state can show before the job's thread is gone, so an end counts only once the
  // threads have returned too.
  return ended && install_job_threads_returned() ? last : std::nullopt;
}

StepProblem LauncherWorld::install_offered(std::uint64_t sequence) {
  const std::string version = shelf_.at(sequence).manifest.version;
  std::string seen;
  // A pass finds ready what the one before began: the feed read, the job started for the
  // confirmed release, then that job ended with its thread returned (wait_for_job_end), which the
  // next pass settles. A few passes more than that change nothing; the status then stays.
  for (int pass = 0; pass < 8; ++pass) {
    if (!runtime_->task_pass()) return "the runtime's task ended";
    const auto status = runtime_->status();
    // Noted before the check below, so that a missing status appears as "none" in the final
    // message.
    seen = status_word();
    if (!status) continue;
    switch (status->status) {
      case UpdateStatusKind::OrdinaryAvailable:
      case UpdateStatusKind::OrdinaryDeferred:
      case UpdateStatusKind::CriticalAvailable:
        // Confirming only records the choice here; a later pass of this loop starts the job. Each
        // break leaves the switch, not the loop.
        if (!runtime_->confirm(sequence)) return "confirming " + version + " was refused while " + seen;
        break;
      case UpdateStatusKind::RestartRequired: {
        // This pass started the job (or one runs already): the user watches it to its end.
        auto detail = runtime_->product_detail();
        if (!detail) return "the product detail is unavailable while " + seen;
        if (!detail->job) break;
        auto ended = wait_for_job_end();
        if (!ended) return "the job did not end";
        // Any other end stops the step at once, giving for example "the job ended failed
        // (repairRequired)". After Installed, another pass must settle the job before the status
        // can count as current.
        if (ended->state != ManagedJobState::Installed)
          return "the job ended " + std::string(kManagedJobStateWords.to_string(ended->state)) +
                 (ended->error ? " (" + std::string(kManagedJobErrorWords.to_string(*ended->error)) + ")" : "");
        break;
      }
      case UpdateStatusKind::Current: {
        auto detail = runtime_->product_detail();
        if (!detail) return "the product detail is unavailable while current";
        // Current alone is no success: with 0.2.15 installed and 0.2.16 wanted, the versions
        // differ and another pass is spent.
        if (detail->installed_version == version) return {};
        break;
      }
      default:
        break;
    }
  }
  auto detail = runtime_->product_detail();
  return version + " was not installed; the status stayed " + seen + ", installed " +
         (detail && detail->installed_version ? *detail->installed_version : "nothing");
}

// An empty result means the job ended, not that it installed: its final state is not looked at, so
// callers check the installed version themselves. The second pass settles the ended job.
StepProblem LauncherWorld::finish_confirmed() {
  if (!runtime_->task_pass()) return "the runtime's task ended";
  auto detail = runtime_->product_detail();
  if (!detail) return "the product detail is unavailable";
  if (!detail->job) return {};  // nothing confirmed waits
  auto ended = wait_for_job_end();
  if (!ended) return "the job did not end";
  if (!runtime_->task_pass()) return "the runtime's task ended";
  return {};
}

std::optional<records::RecoveryResponse> LauncherWorld::check_files() {
  records::RecoveryAction action;
  action.kind = records::RecoveryActionKind::Verify;
  auto answer = recovery::managed_product_recover_action(*runtime_, action);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

StepProblem LauncherWorld::verify(std::string_view version, std::string_view status) {
  records::RecoveryAction action;
  action.kind = records::RecoveryActionKind::Verify;
  const auto answer = recovery::managed_product_recover_action(*runtime_, action);
  // An answer without a version never matches, even when its status does.
  if (answer && answer->status == status && answer->version == version) return {};
  return "Check files " + answer_text(answer);
}

StepProblem LauncherWorld::repair() {
  const auto answer = recovery::managed_product_repair_action(*runtime_, recovery::release_artifact_fetch(*runtime_));
  // "verified" counts as well, for a build that turned out to need no repair.
  if (answer && (answer->status == "repaired" || answer->status == "verified")) return {};
  return "Repair " + answer_text(answer);
}

StepProblem LauncherWorld::uninstall() {
  records::RecoveryAction action;
  action.kind = records::RecoveryActionKind::Uninstall;
  const auto answer = recovery::managed_product_recover_action(*runtime_, action);
  if (!answer || answer->status != "uninstalled") return "Remove app " + answer_text(answer);
  // "You can install the app again at any time": the page offers Install at once.
  const auto detail = runtime_->product_detail();
  // A removal that succeeded still yields a problem when Install can't be offered, as when the
  // feed holds other content under an accepted sequence. Tests of that case call the recovery
  // action directly.
  if (!detail || detail->installed_version || !detail->can_prepare)
    return "after Remove app the page offers no Install (status " + status_word() + ")";
  return {};
}

StepProblem LauncherWorld::launch() {
  // As the launcher's admission does: the root as it stands, opened again when it changed.
  auto context = runtime_->root_for_command();
  if (!context || !*context) return "the launch found no managed root";
  auto origin = launch_admission_grant(*context, nullptr, nullptr, {});
  if (!origin) return "the launch was not granted: " + outcome_text(origin.error());
  // Held back instead of returned, so that a target that fails to verify still has its grant
  // settled and its run set to Idle. The inner block destroys the target before that happens.
  StepProblem problem;
  {
    auto target = launch_target_prepare(**origin);
    if (!target) problem = "the launch target did not verify: " + outcome_text(target.error());
  }
  (void)(*origin)->settle();
  (void)user_run_set((*context)->record(), (*origin)->reservation_number(), UserRunState::Idle);
  return problem;
}

std::optional<std::string> LauncherWorld::installed_version() {
  auto detail = runtime_->product_detail();
  return detail ? detail->installed_version : std::nullopt;
}

bool LauncherWorld::stop() {
  // No runtime counts as a clean exit, so a second stop() is harmless.
  if (!runtime_) return true;
  // The exit result is taken before the runtime is dropped, which happens even when the exit was
  // not clean.
  const bool clean = runtime_->prepare_exit() == kExitClean;
  runtime_.reset();
  return clean;
}

}  // namespace zel::update
