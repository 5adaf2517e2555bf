// The real window against the demo platform, in English and in Russian, where something stands in
// the user's way: a link that no browser opens, the library list and the product page through an
// install, its cancel and a retry, Remove app refused over an entry of the user's own, the app's
// folders removed while the window runs, a build damaged while the launcher was closed and mended
// by Reinstall, and a data folder that refuses writes. Each time the page must say the real cause
// and offer the way on, and one press must do what it says. The page is driven as a user's hand and
// eye would (the probe's scenario "drive"); a screenshot of each step stays in
// demo_window/way-on-LANGUAGE/ and demo_window/read-only-LANGUAGE/ of the build folder.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "demo_session.h"
#include "shell/display_session.h"
#include "support/eventually.h"
#include "support/same_user_reader.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/waits.h"

namespace zel {
namespace {

using json = nlohmann::json;
using testing::DemoPlatform;
using testing::DrivenWindow;
using testing::read_file;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The words of the page this test looks for, in each language.
struct Language {
  const char* locale;
  json words;
};
const Language kLanguages[] = {
    {"en",
     {{"install", "Install Overlay"},
      {"reinstall", "Reinstall"},
      {"ready", "Ready to install"},
      {"installing", "Installation in progress"},
      {"cancelled", "Download cancelled"},
      {"waiting", "Waiting for Dota 2"},
      {"launch", "Launch Overlay"},
      {"repair", "Needs repair"},
      {"update", "Update available"},
      {"updateButton", "Update Overlay"},
      {"unavailable", "Your session is unavailable"},
      {"cannotWrite", "Launcher cannot write to "},
      {"checkingOffer", "Launcher is checking which version is on offer. Wait a moment."}}},
    {"ru",
     {{"install", "Установить Overlay"},
      {"reinstall", "Переустановить"},
      {"ready", "Можно установить"},
      {"installing", "Установка выполняется"},
      {"cancelled", "Загрузка отменена"},
      {"waiting", "Ожидаем Dota 2"},
      {"launch", "Запустить Overlay"},
      {"repair", "Нужно восстановить"},
      {"update", "Доступно обновление"},
      {"updateButton", "Обновить Overlay"},
      {"unavailable", "Сеанс недоступен"},
      {"cannotWrite", "Launcher не может записать в папку "},
      {"checkingOffer", "Launcher проверяет, какая версия доступна. Подождите немного."}}},
};

// The page's scripts below share these: the words of the language (W), what the list and the
// footer say (shown), whether the overlay is installed and waits for the game or its launch, and
// the primary action pressed once it reads `words`.
std::string with_words(const Language& language, const std::string& body) {
  return "const W = " + language.words.dump() + ";" + R"JS(
    const h = zelHand;
    const shown = () => ({ item: h.text('.product-item .item-line'), title: h.text('.readiness-title'),
      primary: h.text('#product-primary-action .button-content'), notices: h.texts('.notice .notice-title') });
    const installed = () => [W.waiting, W.launch].some((w) => h.text('#product-primary-action').includes(w)) && !h.$('.job-area');
    const reads = (word) => h.text('#product-primary-action .button-content') === word;
  )JS" + body;
}

// The window's environment: no browser at all (the desktop's applications are those of the test's
// own folder), and a file manager of the test's own that writes down the folder it was given.
std::map<std::string, std::string> desktop_of(const fs::path& root) {
  fs::create_directories(root / "data" / "applications");
  fs::create_directories(root / "config");
  fs::create_directories(root / "no-applications");
  const fs::path manager = root / "file-manager.sh";
  const fs::path opened = root / "opened-folder";
  std::ofstream(manager) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << ".tmp' && mv '" << opened.string()
                         << ".tmp' '" << opened.string() << "'\n";
  fs::permissions(manager, fs::perms::owner_all);
  std::ofstream(root / "data" / "applications" / "zel-test-files.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test files\nExec=" << manager.string()
      << " %u\nMimeType=inode/directory;\n";
  std::ofstream(root / "config" / "mimeapps.list") << "[Default Applications]\ninode/directory=zel-test-files.desktop\n";
  return {{"XDG_DATA_DIRS", (root / "no-applications").string()}};
}

// The demo account signed in through the form, as a user types it.
std::string sign_in(const json& state) {
  return "await h.until(() => h.enabled('input[name=\"email\"]'));"
         "h.type('input[name=\"email\"]', " + json(state["email"]).dump() + ");"
         "h.type('input[name=\"password\"]', " + json(state["password"]).dump() + ");"
         "h.click('button.login-submit');"
         "await h.until(() => h.enabled('nav .rail-button:nth-of-type(2)'));";
}

const std::string kToLibrary =
    "h.click('nav .rail-button:nth-of-type(2)'); await h.until(() => h.$('#product-primary-action'));";

// A home of the test's own: the demo platform serving from demo/, the window's folders in window/.
struct DemoHome {
  explicit DemoHome(std::vector<std::string> options = {})
      : demo(made(home.root() / "demo")), root(home.root() / "window"), platform(home.root(), demo, std::move(options)) {}
  static fs::path made(const fs::path& folder) {
    fs::create_directories(folder);
    return folder;
  }
  // The demo account, and the platform's address and authority.
  json state() const { return json::parse(read_file(demo / "state.json")); }

  testing::TempHome home;
  fs::path demo;
  fs::path root;
  DemoPlatform platform;
};

// A folder removed as a user's `rm -rf` removes it: again, when the running launcher wrote into it
// while it was being emptied (the removal then fails with the folder not empty).
void remove_whole(const fs::path& folder) {
  EXPECT_TRUE(testing::eventually([&] {
    std::error_code error;
    fs::remove_all(folder, error);
    return !error;
  }, testing::kStepLimit)) << folder << " could not be removed";
}

// The whole app folder removed while the window runs: Install comes back, and a press either installs
// or, while the offer is read again, says so (never that none is offered) and the next press
// installs. The list and the footer say the same once the build is back.
void expect_installed_again_after_the_app_folder_removed(DrivenWindow& window, const Language& language,
                                                        const fs::path& app) {
  remove_whole(app);
  const json again = window.page(with_words(language, R"JS(
    await h.until(() => !installed() && reads(W.install));
    h.click('#product-primary-action');
    const reason = () => h.$('#product-primary-action + .button-reason.shown');
    await h.until(() => h.$('.job-area') || installed() || reason());
    const said = reason() ? h.text('#product-primary-action + .button-reason') : null;
    if (said) {
      await h.until(() => h.enabled('#product-primary-action') && !h.$('#product-primary-action[aria-disabled]'));
      h.click('#product-primary-action');
    }
    await h.until(installed);
    return { said, ...shown() };
  )JS"));
  if (again["said"] != nullptr) {
    EXPECT_EQ(again["said"], language.words["checkingOffer"]);
  }
  EXPECT_EQ(again["item"], again["title"]) << again.dump();
  EXPECT_TRUE(fs::exists(app / "versions"));
  EXPECT_TRUE(window.shot("root-removed-installed"));
}

// A link that no browser opens, the library list and the footer through an install, its cancel and
// its retry, Remove app refused over an entry of the user's own, versions/ and then the whole app
// folder removed while the window runs.
TEST(DemoWindowWayOn, EveryStateSaysTheRealCauseAndOnePressDoesWhatItSays) {
  testing::XvfbServer x(1280, 800);
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.locale);
    // Downloads stop halfway until the test lets them go on: the install is seen under way and can be cancelled.
    DemoHome at({"--hold-build"});
    ASSERT_TRUE(at.platform.started()) << at.platform.errors();
    const auto& [home, demo, root] = std::tie(at.home, at.demo, at.root);
    const fs::path app = root / "data" / "gg.corvane.launcher" / "updates" / "corvane-overlay";
    const auto state = at.state();
    const fs::path errors = home.root() / "window.err";
    DrivenWindow window(demo / "launcher.json", root, x.display(), errors,
                        {.data = {{"locale", language.locale}},
                         .shots = testing::fresh_shots(std::string("way-on-") + language.locale),
                         .environment = desktop_of(root)});
    ASSERT_TRUE(window.ready()) << read_file(errors);
    const auto page = [&](const std::string& body) { return window.page(with_words(language, body)); };

    // A link no browser opens gives its address to copy, never pushes the form out of sight, and goes
    // when dismissed or when the page changes.
    const json link = page(R"JS(
      await h.until(() => h.enabled('input[name="email"]'));
      h.click('.login-view .recovery-link');
      await h.until(() => h.$('.link-failure'));
      const form = h.$('button.login-submit').getBoundingClientRect();
      return { address: h.text('.link-failure code'), formInSight: form.bottom <= innerHeight };
    )JS");
    EXPECT_TRUE(link["address"].get<std::string>().starts_with("https://")) << link.dump();
    EXPECT_TRUE(link["address"].get<std::string>().ends_with("/help")) << link.dump();
    EXPECT_EQ(link["formInSight"], true);
    EXPECT_TRUE(window.shot("link-failed"));
    EXPECT_EQ(page("h.click('.link-failure .link-dismiss'); await h.until(() => !h.$('.link-failure'));"
                   "h.click('.login-view .recovery-link'); await h.until(() => h.$('.link-failure'));" +
                   sign_in(state) + "return h.$('.link-failure') === null;"),
              true);

    // The list and the footer say the same at every step: offered, under way, cancelled by the user, done.
    const json offered = page(kToLibrary + "await h.until(() => reads(W.install)); return shown();");
    EXPECT_EQ(offered["item"], language.words["ready"]) << offered.dump();
    EXPECT_EQ(offered["title"], language.words["ready"]) << offered.dump();
    const json installing = page("h.click('#product-primary-action'); await h.until(() => h.$('.job-area progress')); return shown();");
    EXPECT_EQ(installing["item"], language.words["installing"]) << installing.dump();
    EXPECT_EQ(installing["title"], language.words["installing"]) << installing.dump();
    EXPECT_TRUE(window.shot("installing"));
    const json cancelled = page(R"JS(
      await h.until(() => h.enabled('.job-area button'));
      h.click('.job-area button');
      await h.until(() => !h.$('.job-area') && h.text('.readiness-title') === W.cancelled);
      return shown();
    )JS");
    EXPECT_EQ(cancelled["item"], language.words["cancelled"]) << cancelled.dump();
    // One notice says what happened and what to do; nothing else stacks on it.
    EXPECT_EQ(cancelled["notices"].size(), 1u) << cancelled.dump();
    EXPECT_TRUE(window.shot("cancelled"));
    EXPECT_EQ(testing::control(demo, "build", "release", home.root() / "build.err"), "build released");
    const json done = page("await h.until(() => h.enabled('#product-primary-action')); h.click('#product-primary-action');"
                           "await h.until(installed); return shown();");
    EXPECT_EQ(done["item"], done["title"]) << done.dump();
    EXPECT_TRUE(window.shot("installed"));

    // Remove app refused over an entry of the user's own names it, says where the app folder is, and
    // opens that folder in the file manager.
    fs::create_directory(app / "versions" / "junk");
    const json refused = page(R"JS(
      h.click('.settings-trigger');
      await h.until(() => h.$('.settings-menu')?.matches(':popover-open'));
      h.click('.settings-menu .remove-app');
      await h.until(() => h.enabled('dialog[open] .zel-button.danger'));
      h.click('dialog[open] .zel-button.danger');
      await h.until(() => h.$('dialog[open] .removal-error .app-folder code'));
      return { entries: h.texts('dialog[open] .refusal-entries code'), folder: h.text('dialog[open] .app-folder code') };
    )JS");
    EXPECT_EQ(refused["entries"], json::array({"versions/junk"})) << refused.dump();
    EXPECT_EQ(refused["folder"], app.string()) << refused.dump();
    EXPECT_TRUE(window.shot("remove-refused"));
    page("h.click('dialog[open] .open-folder');");
    EXPECT_TRUE(testing::wait_file_exists(root / "opened-folder", Clock::now() + testing::kStepLimit));
    // The desktop hands a folder of this machine over as its path or as its file: address.
    std::string opened = read_file(root / "opened-folder");
    if (opened.starts_with("file://")) opened.erase(0, 7);
    EXPECT_EQ(opened, app.string());
    page("h.click('dialog[open] .dialog-close'); await h.until(() => !h.$('dialog[open]'));");
    fs::remove(app / "versions" / "junk");

    // versions/ removed while the window runs: the page says "Needs repair" for a moment, then offers
    // Install; whichever it offers, one press brings the build back.
    remove_whole(app / "versions");
    const json mended = page(R"JS(
      await h.until(() => h.enabled('#product-primary-action') && (reads(W.reinstall) || reads(W.install)));
      const pressed = h.text('#product-primary-action .button-content');
      h.click('#product-primary-action');
      await h.until(installed);
      return { pressed, ...shown() };
    )JS");
    EXPECT_EQ(mended["item"], mended["title"]) << mended.dump();
    EXPECT_TRUE(window.shot("versions-removed-reinstalled"));

    // The whole app folder removed after that history (a cancelled and retried install, a reinstall).
    expect_installed_again_after_the_app_folder_removed(window, language, app);

    EXPECT_EQ(window.close(), 0) << read_file(errors);
  }
}

// The whole app folder removed while the window runs, right after an install: Install comes back,
// and a press either installs or, while it waits for the offer, says so.
TEST(DemoWindowWayOn, TheWholeAppFolderRemovedWhileRunningIsInstalledAgainWithOnePress) {
  testing::XvfbServer x(1280, 800);
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.locale);
    DemoHome at;
    ASSERT_TRUE(at.platform.started()) << at.platform.errors();
    const auto& [home, demo, root] = std::tie(at.home, at.demo, at.root);
    const fs::path app = root / "data" / "gg.corvane.launcher" / "updates" / "corvane-overlay";
    const auto state = at.state();
    const fs::path errors = home.root() / "window.err";
    DrivenWindow window(demo / "launcher.json", root, x.display(), errors,
                        {.data = {{"locale", language.locale}},
                         .shots = testing::fresh_shots(std::string("root-removed-") + language.locale)});
    ASSERT_TRUE(window.ready()) << read_file(errors);
    const auto page = [&](const std::string& body) { return window.page(with_words(language, body)); };
    const json done = page(sign_in(state) + kToLibrary +
                           "await h.until(() => reads(W.install)); h.click('#product-primary-action');"
                           "await h.until(installed); return shown();");
    EXPECT_EQ(done["item"], done["title"]) << done.dump();

    expect_installed_again_after_the_app_folder_removed(window, language, app);
    EXPECT_EQ(window.close(), 0) << read_file(errors);
  }
}

// A build damaged while the launcher was closed: the next start says it needs repair, and from the
// press of Reinstall until the update status has settled after a check, nothing offers the version
// that is installed as an update.
TEST(DemoWindowWayOn, ReinstallAfterDamageFoundAtStartNeverOffersTheInstalledVersion) {
  testing::XvfbServer x(1280, 800);
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.locale);
    DemoHome at;
    ASSERT_TRUE(at.platform.started()) << at.platform.errors();
    const auto& [home, demo, root] = std::tie(at.home, at.demo, at.root);
    const auto state = at.state();
    const fs::path shots = testing::fresh_shots(std::string("repair-at-start-") + language.locale);
    const DrivenWindow::Options options{.data = {{"locale", language.locale}}, .shots = shots};
    {
      DrivenWindow window(demo / "launcher.json", root, x.display(), home.root() / "first.err", options);
      ASSERT_TRUE(window.ready()) << read_file(home.root() / "first.err");
      EXPECT_EQ(window.page(with_words(language, sign_in(state) + kToLibrary +
                                                     "await h.until(() => reads(W.install)); h.click('#product-primary-action');"
                                                     "await h.until(installed); return true;")),
                true);
      EXPECT_EQ(window.close(), 0);
    }
    testing::overwrite_bytes(testing::installed_executable(root / "data"));

    const fs::path errors = home.root() / "next.err";
    DrivenWindow window(demo / "launcher.json", root, x.display(), errors, options);
    ASSERT_TRUE(window.ready()) << read_file(errors);
    const json found = window.page(with_words(language, kToLibrary + "await h.until(() => reads(W.reinstall)); return shown();"));
    EXPECT_EQ(found["item"], language.words["repair"]) << found.dump();
    EXPECT_EQ(found["title"], language.words["repair"]) << found.dump();
    EXPECT_TRUE(window.shot("needs-repair"));
    // Every frame from the press on is looked at, until a check has settled the update status.
    const json watched = window.page(with_words(language, R"JS(
      const offers = [];
      let watching = true;
      const look = () => {
        const now = shown();
        const said = [now.item, now.title, now.primary, ...now.notices, h.text('.job-area')];
        if (said.some((text) => text.includes(W.update) || text.includes(W.updateButton))) offers.push(now);
        if (watching) requestAnimationFrame(look);
      };
      look();
      h.click('#product-primary-action');
      await h.until(installed);
      const call = async (cmd) => JSON.parse(await window.webkit.messageHandlers.zel.postMessage(JSON.stringify({ v: 1, cmd, args: {} })));
      await call('updater_check');
      const status = await h.until(async () => { const answer = await call('updater_status'); return answer.value?.status !== 'checking' && answer.value; });
      await h.until(() => h.$('.product-item .item-line') && installed());
      watching = false;
      return { offers, status, ...shown() };
    )JS"));
    EXPECT_EQ(watched["offers"], json::array()) << watched.dump();
    EXPECT_EQ(watched["status"]["status"], "current") << watched.dump();
    EXPECT_EQ(watched["item"], watched["title"]) << watched.dump();
    EXPECT_TRUE(window.shot("reinstalled"));
    EXPECT_EQ(window.close(), 0) << read_file(errors);
  }
}

// The launcher's data folder made read-only (chmod -R a-w) under a user who is not root, while the
// window runs and at its next start: the page names the folder that refuses writes and says what
// to do, in place of "check your connection"; once the folder takes writes again, Sign in again
// leads on to the sign-in and the library without a restart.
TEST(DemoWindowWayOn, ADataFolderThatRefusesWritesIsNamedAndSignInWorksOnceWritable) {
  testing::XvfbServer x(1280, 800);
  const uid_t user = testing::unprivileged_uid();
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.locale);
    DemoHome at;
    ASSERT_TRUE(at.platform.started()) << at.platform.errors();
    const auto& [home, demo, root] = std::tie(at.home, at.demo, at.root);
    const fs::path data = root / "data";
    const auto state = at.state();
    const auto config = json::parse(read_file(demo / "launcher.json"));
    const fs::path shots = testing::fresh_shots(std::string("read-only-") + language.locale);
    testing::window_environment(root, x.display());
    fs::create_directories(data);
    // The window's folders and the platform's address and authority are the user's to read.
    ASSERT_TRUE(testing::give_tree_to_unprivileged(home.root()));
    ASSERT_TRUE(testing::give_tree_to(fs::path(config["caFile"].get<std::string>()).parent_path(), user));
    ASSERT_TRUE(testing::give_tree_to(shots, user));
    const DrivenWindow::Options options{.data = {{"locale", language.locale}}, .shots = shots, .uid = user};
    // chmod -R a-w of the data folder, and u+w back.
    const auto writable = [&](bool yes) {
      const auto change = [&](const fs::path& path) {
        fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        yes ? fs::perm_options::add : fs::perm_options::remove);
      };
      change(data);
      for (const auto& entry : fs::recursive_directory_iterator(data))
        if (!entry.is_symlink()) change(entry.path());
      if (yes) {
        // Only the owner writes, as the launcher keeps its folders.
        for (const auto& entry : fs::recursive_directory_iterator(data))
          if (!entry.is_symlink()) fs::permissions(entry.path(), fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
      }
    };
    const std::string vault = (data / "Corvane" / "Launcher" / "credentials").string();
    const std::string closed = R"JS(
      await h.until(() => h.$('.closed-state h1') && h.enabled('.sign-in-again'));
      return { heading: h.text('.closed-state h1'), cause: h.text('.closed-state .session-cause'),
        folder: h.text('.closed-state .session-cause code'), card: h.$('.closed-state .support-issue') !== null };
    )JS";
    const auto expect_named = [&](const json& said, const std::string& when) {
      EXPECT_EQ(said["heading"], language.words["unavailable"]) << when << ": " << said.dump();
      EXPECT_TRUE(said["cause"].get<std::string>().starts_with(language.words["cannotWrite"].get<std::string>()))
          << when << ": " << said.dump();
      EXPECT_EQ(said["folder"], vault) << when;
      EXPECT_EQ(said["card"], false) << when << ": the card of a lost connection";
    };
    {
      const fs::path errors = home.root() / "first.err";
      DrivenWindow window(demo / "launcher.json", root, x.display(), errors, options);
      ASSERT_TRUE(window.ready()) << read_file(errors);
      ASSERT_EQ(window.page(with_words(language, sign_in(state) + kToLibrary + "return true;")), true) << read_file(errors);

      // While running: the sign-out cannot empty the saved sign-in, and says why.
      writable(false);
      const json running = window.page(with_words(language, R"JS(
        h.click('button.profile-trigger');
        await h.until(() => h.$('.account-menu')?.matches(':popover-open') && h.enabled('.account-menu button.logout'));
        h.click('.account-menu button.logout');
      )JS" + closed));
      expect_named(running, "while running");
      EXPECT_TRUE(window.shot("while-running"));
      // Sign in again tries the folder again, and says the same while it still refuses.
      expect_named(window.page(with_words(language, "h.click('.sign-in-again');" + closed)), "signing in again");
      EXPECT_EQ(window.close(), 0) << read_file(errors);
    }

    // The next start, the folder still read-only.
    const fs::path errors = home.root() / "next.err";
    DrivenWindow window(demo / "launcher.json", root, x.display(), errors, options);
    ASSERT_TRUE(window.ready()) << read_file(errors);
    expect_named(window.page(with_words(language, closed)), "at the start");
    EXPECT_TRUE(window.shot("at-start"));

    // Writable again, without a restart: Sign in again leads on.
    writable(true);
    const json on = window.page(with_words(language, "h.click('.sign-in-again');" + sign_in(state) + kToLibrary +
                                                         "await h.until(() => h.text('.readiness-title')); return shown();"));
    EXPECT_NE(on["title"], "") << on.dump();
    EXPECT_TRUE(window.shot("signed-in-again"));
    EXPECT_EQ(window.close(), 0) << read_file(errors);
  }
}

}  // namespace
}  // namespace zel
