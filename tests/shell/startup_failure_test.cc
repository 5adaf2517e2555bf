/*
 * Pins the text a user sees when startup fails. One test compares a whole message literally, the
 * other runs a table of kinds through the same function and checks only the parts that vary or
 * give the message its shape.
 */
#include "startup/startup_failure.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zel::startup {
namespace {

TEST(StartupFailureTest, TheMessageIsTheFixedTextWithTheKindsCode) {
  // The version is spelled out in this literal, so changing it in the message fails this test
  // until it is changed here too.
  EXPECT_EQ(startup_failure_text(StartupFailure::InstanceCheck),
            "Не удалось запустить Zel Launcher.\n"
            "Zel Launcher could not start.\n"
            "\n"
            "Code: ZEL-START-001\n"
            "Version: 0.2.67\n"
            "Проверка экземпляра приложения / Application instance check\n"
            "\n"
            "Нажмите Ctrl+C, чтобы скопировать это сообщение для поддержки.\n"
            "После закрытия сообщения Launcher завершит работу. Повторите запуск один раз.\n"
            "Если ошибка повторится,\n"
            "откройте инструкцию по коду:\n"
            "\n"
            "Press Ctrl+C to copy this message for support. Launcher will close after dismissal.\n"
            "Retry once.\n"
            "If the error persists, follow the instructions for this code:\n"
            "\n"
            "https://corvane.gg/help/errors?code=ZEL-START-001");
}

TEST(StartupFailureTest, EveryKindHasSeventeenLinesEndingInItsCode) {
  struct Case {
    StartupFailure kind;
    std::string_view code;
    std::string_view heading;
  };
  // Nothing here walks the enum: a new kind is covered only once it gets a row.
  const Case cases[] = {
      {StartupFailure::InstanceCheck, "ZEL-START-001", "Не удалось запустить Zel Launcher."},
      {StartupFailure::ApplicationInitialization, "ZEL-START-003", "Не удалось запустить Zel Launcher."},
      {StartupFailure::ActivationWorker, "ZEL-START-004", "Не удалось запустить Zel Launcher."},
      {StartupFailure::GameObserver, "ZEL-START-005", "Не удалось запустить Zel Launcher."},
      {StartupFailure::UpdateNotInstalled, "ZEL-UPDATE-001", "Не удалось установить обновление Zel Launcher."},
  };
  for (const Case& c : cases) {
    const std::string text = startup_failure_text(c.kind);
    // The last line has no newline after it, so 17 lines hold 16.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16) << c.code;
    EXPECT_TRUE(text.starts_with(c.heading)) << c.code;
    // The link must be the very end: even a trailing newline would fail here.
    EXPECT_TRUE(text.ends_with("?code=" + std::string(c.code))) << c.code;
    // The newlines on both sides require a whole line, so a longer code such as ZEL-START-0011
    // would not pass for ZEL-START-001.
    EXPECT_NE(text.find("\nCode: " + std::string(c.code) + "\n"), std::string::npos);
    EXPECT_EQ(startup_failure_code(c.kind), c.code);
  }
}

}  // namespace
}  // namespace zel::startup
