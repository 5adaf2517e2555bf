// The error catalogue the core carries, entry for entry and in the same order, so a card shows exactly the
// texts and codes the core judges reports by.

export const errorCatalogue = {
  "schemaVersion": 1,
  "errors": [
    {
      "code": "ZEL-LAUNCH-001",
      "category": "launch",
      "reason": "buildUnavailable",
      "ru": {
        "title": "Установленная сборка недоступна",
        "explanation": "Launcher не смог подтвердить пригодность установленных файлов для запуска.",
        "steps": [
          "Обновите библиотеку и выполните предложенную проверку или обновление.",
          "Если ошибка повторяется, скопируйте отчёт и обратитесь в поддержку."
        ]
      },
      "en": {
        "title": "Installed build unavailable",
        "explanation": "Launcher could not confirm that the installed files can be launched.",
        "steps": [
          "Refresh the library and complete the offered verification or update.",
          "If the error persists, copy the report and contact support."
        ]
      }
    },
    {
      "code": "ZEL-LAUNCH-003",
      "category": "launch",
      "reason": "gamePathRequired",
      "ru": {
        "title": "Не подтверждена установка Dota 2",
        "explanation": "Overlay не получил подтверждённый путь к установленной игре.",
        "steps": [
          "Запустите Dota 2 через Steam и дождитесь главного меню.",
          "Повторите запуск Overlay один раз. Если ошибка остаётся, отправьте отчёт поддержке."
        ]
      },
      "en": {
        "title": "Dota 2 installation not confirmed",
        "explanation": "Overlay did not receive a verified game installation path.",
        "steps": [
          "Start Dota 2 from Steam and wait for its main menu.",
          "Retry Overlay once. If the error persists, send the report to support."
        ]
      }
    },
    {
      "code": "ZEL-LAUNCH-004",
      "category": "launch",
      "reason": "startupUnavailable",
      "ru": {
        "title": "Overlay не завершил запуск",
        "explanation": "Один из этапов запуска или подключения Overlay завершился ошибкой. Точный этап указан в диагностическом отчёте, если он доступен.",
        "steps": [
          "Если кнопка повторного запуска доступна, повторите один раз.",
          "При повторной ошибке скопируйте отчёт и укажите время попытки в обращении."
        ]
      },
      "en": {
        "title": "Overlay startup failed",
        "explanation": "An Overlay startup or connection stage failed. The diagnostic report identifies the stage when available.",
        "steps": [
          "Retry once if the launch button is available.",
          "If it fails again, copy the report and include the attempt time in your support request."
        ]
      }
    },
    {
      "code": "ZEL-LAUNCH-005",
      "category": "launch",
      "reason": "interrupted",
      "ru": {
        "title": "Запуск Overlay прерван",
        "explanation": "Launcher прервал запуск: условия запуска перестали подтверждаться либо истекло время ожидания. Код не определяет точную причину без диагностики.",
        "steps": [
          "Если повторный запуск доступен, повторите один раз, не меняя аккаунт и установку во время запуска.",
          "Если ошибка повторяется, скопируйте отчёт: поддержке нужны этап, идентификатор попытки и время."
        ]
      },
      "en": {
        "title": "Overlay startup interrupted",
        "explanation": "Launcher interrupted startup because launch conditions could no longer be confirmed or a deadline expired. Diagnostics are needed to identify the exact cause.",
        "steps": [
          "Retry once if available; keep the account and installation unchanged during startup.",
          "If it fails again, copy the report with the stage, attempt ID and time for support."
        ]
      }
    },
    {
      "code": "ZEL-LAUNCH-006",
      "category": "launch",
      "reason": "originalProcessExited",
      "ru": {
        "title": "Overlay завершился",
        "explanation": "Launcher обнаружил завершение процесса Overlay.",
        "steps": [
          "Убедитесь, что Dota 2 остаётся открытой, и повторите запуск, если он доступен.",
          "Если Overlay снова закрывается, передайте поддержке отчёт с кодом завершения процесса."
        ]
      },
      "en": {
        "title": "Overlay exited",
        "explanation": "Launcher observed that the Overlay process exited.",
        "steps": [
          "Keep Dota 2 open and retry if launching is available.",
          "If Overlay closes again, send support the report including its exit code."
        ]
      }
    },
    {
      "code": "ZEL-LAUNCH-007",
      "category": "launch",
      "reason": "originalCompletionUnknown",
      "ru": {
        "title": "Завершение Overlay не подтверждено",
        "explanation": "Launcher не смог подтвердить освобождение ресурсов предыдущего процесса. Новый запуск заблокирован.",
        "steps": [
          "Полностью завершите Launcher через значок в трее и откройте его снова.",
          "Если Launcher не выходит или ошибка повторяется, сохраните отчёт и обратитесь в поддержку."
        ]
      },
      "en": {
        "title": "Overlay shutdown not confirmed",
        "explanation": "Launcher could not confirm that the previous process released its resources. A new launch is blocked.",
        "steps": [
          "Exit Launcher completely from its tray icon, then reopen it.",
          "If Launcher will not exit or the error persists, save the report and contact support."
        ]
      }
    },
    {
      "code": "ZEL-LAUNCH-008",
      "category": "launch",
      "reason": "originalUnresolved",
      "ru": {
        "title": "Предыдущая попытка не завершена",
        "explanation": "После ошибки запуска Launcher не подтвердил завершение предыдущей попытки. Повторы заблокированы; первоначальный сбой сохранён в отчёте.",
        "steps": [
          "Скопируйте отчёт, затем полностью завершите Launcher через трей и откройте снова.",
          "Если проблема повторяется, обратитесь в поддержку."
        ]
      },
      "en": {
        "title": "Previous launch attempt unresolved",
        "explanation": "After a launch failure, Launcher could not confirm completion of the previous attempt. Retries are blocked; the original failure is preserved in the report.",
        "steps": [
          "Copy the report, then exit Launcher completely from its tray icon and reopen it.",
          "Contact support if the problem persists."
        ]
      }
    },
    {
      "code": "ZEL-INSTALL-001",
      "category": "install",
      "reason": "disabled",
      "ru": {
        "title": "Установка недоступна в этой сборке",
        "explanation": "Launcher не располагает действующей конфигурацией установки продукта.",
        "steps": [
          "Проверьте наличие новой версии Launcher на сайте Zel.",
          "Если используете актуальную версию, передайте отчёт поддержке."
        ]
      },
      "en": {
        "title": "Installation unavailable in this build",
        "explanation": "Launcher has no valid product installation configuration.",
        "steps": [
          "Check the Zel website for a newer Launcher version.",
          "If already up to date, send the report to support."
        ]
      }
    },
    {
      "code": "ZEL-INSTALL-003",
      "category": "install",
      "reason": "stale",
      "ru": {
        "title": "Данные операции устарели",
        "explanation": "Во время установки изменился сеанс или состояние операции.",
        "steps": [
          "Обновите библиотеку.",
          "Начните новую попытку доступной кнопкой. Если ошибка повторяется, отправьте отчёт."
        ]
      },
      "en": {
        "title": "Operation data expired",
        "explanation": "The session or operation state changed during installation.",
        "steps": [
          "Refresh the library.",
          "Start a new attempt using the available action. Send the report if it persists."
        ]
      }
    },
    {
      "code": "ZEL-INSTALL-004",
      "category": "install",
      "reason": "conflict",
      "ru": {
        "title": "Операции конфликтуют",
        "explanation": "Установка не может продолжиться в текущем состоянии продукта.",
        "steps": [
          "Дождитесь завершения текущей операции и закройте Overlay, если Launcher этого просит.",
          "Обновите библиотеку. Если состояние не меняется, отправьте отчёт поддержке."
        ]
      },
      "en": {
        "title": "Operation conflict",
        "explanation": "Installation cannot continue in the product's current state.",
        "steps": [
          "Wait for the current operation and close Overlay if Launcher requests it.",
          "Refresh the library. If the state does not change, send support the report."
        ]
      }
    },
    {
      "code": "ZEL-INSTALL-005",
      "category": "install",
      "reason": "verification",
      "ru": {
        "title": "Проверка сборки не пройдена",
        "explanation": "Подлинность или целостность полученных файлов не подтверждена.",
        "steps": [
          "Повторите загрузку, если Launcher предлагает эту кнопку.",
          "Если проверка снова не проходит, отправьте отчёт поддержке; не запускайте файл отдельно."
        ]
      },
      "en": {
        "title": "Build verification failed",
        "explanation": "The downloaded files' authenticity or integrity could not be confirmed.",
        "steps": [
          "Retry the download if Launcher offers that action.",
          "If verification fails again, send support the report; do not run the file separately."
        ]
      }
    },
    {
      "code": "ZEL-INSTALL-006",
      "category": "install",
      "reason": "storage",
      "ru": {
        "title": "Ошибка доступа к файлам",
        "explanation": "Launcher не смог выполнить файловую операцию. Причиной может быть доступность диска, свободное место или занятый файл; сам код не определяет причину.",
        "steps": [
          "Проверьте свободное место и доступность диска с установленным продуктом.",
          "Завершите Launcher через трей и откройте снова. Если ошибка повторяется, отправьте отчёт."
        ]
      },
      "en": {
        "title": "File operation failed",
        "explanation": "Launcher could not complete a file operation. Disk availability, free space or a busy file may be involved; this code alone does not identify the cause.",
        "steps": [
          "Check free space and availability of the product's disk.",
          "Exit Launcher from its tray icon and reopen it. Send the report if it persists."
        ]
      }
    },
    {
      "code": "ZEL-INSTALL-007",
      "category": "install",
      "reason": "recoveryFailed",
      "ru": {
        "title": "Не удалось восстановить установку",
        "explanation": "Восстановление после прерванной операции не завершилось успешно.",
        "steps": [
          "Скопируйте отчёт и обратитесь в поддержку.",
          "Сохраните установленные файлы до разбора проблемы."
        ]
      },
      "en": {
        "title": "Installation recovery failed",
        "explanation": "Recovery from an interrupted operation did not complete successfully.",
        "steps": [
          "Copy the report and contact support.",
          "Keep the installed files until the issue is investigated."
        ]
      }
    },
    {
      "code": "ZEL-INSTALL-008",
      "category": "install",
      "reason": "repairRequired",
      "ru": {
        "title": "Требуется восстановление установки",
        "explanation": "Текущее состояние установленных файлов не позволяет продолжить операцию.",
        "steps": [
          "Выполните восстановление, только если Launcher предлагает соответствующее действие.",
          "Если действия нет или оно не помогает, отправьте отчёт поддержке."
        ]
      },
      "en": {
        "title": "Installation repair required",
        "explanation": "The installed files' current state prevents the operation from continuing.",
        "steps": [
          "Use repair only if Launcher offers that action.",
          "If no repair action is offered or it fails, send support the report."
        ]
      }
    },
    {
      "code": "ZEL-INSTALL-009",
      "category": "install",
      "reason": "unavailable",
      "ru": {
        "title": "Установка не завершилась",
        "explanation": "Установщик не смог завершить операцию; доступных данных недостаточно для точной причины.",
        "steps": [
          "Проверьте соединение и повторите один раз, если кнопка доступна.",
          "Если ошибка остаётся, отправьте отчёт и время попытки поддержке."
        ]
      },
      "en": {
        "title": "Installation did not complete",
        "explanation": "The installer could not complete the operation; available data does not establish the exact cause.",
        "steps": [
          "Check your connection and retry once if available.",
          "If it persists, send support the report and attempt time."
        ]
      }
    },
    {
      "code": "ZEL-STATE-001",
      "category": "state",
      "reason": "unavailable",
      "ru": {
        "title": "Не удалось прочитать состояние продукта",
        "explanation": "Launcher не получил подтверждённое текущее состояние.",
        "steps": [
          "Обновите библиотеку.",
          "Если состояние остаётся недоступным, перезапустите Launcher через выход в трее и отправьте отчёт поддержке."
        ]
      },
      "en": {
        "title": "Product state unavailable",
        "explanation": "Launcher could not obtain a confirmed current state.",
        "steps": [
          "Refresh the library.",
          "If still unavailable, exit Launcher from its tray icon, reopen it and send support the report."
        ]
      }
    },
    {
      "code": "ZEL-AUTH-001",
      "category": "auth",
      "reason": "unavailable",
      "ru": {
        "title": "Сеанс недоступен",
        "explanation": "Launcher не смог восстановить или завершить вход.",
        "steps": [
          "Проверьте соединение и нажмите «Войти заново».",
          "Если вход снова не удаётся, скопируйте код и отчёт. Пароль и коды входа поддержке не нужны."
        ]
      },
      "en": {
        "title": "Session unavailable",
        "explanation": "Launcher could not restore or complete sign-in.",
        "steps": [
          "Check your connection and select Sign in again.",
          "If sign-in fails again, copy the code and report. Support does not need your password or sign-in codes."
        ]
      }
    },
    {
      "code": "ZEL-LIBRARY-001",
      "category": "library",
      "reason": "authRequired",
      "ru": {
        "title": "Для библиотеки нужен действующий вход",
        "explanation": "Launcher не смог прочитать библиотеку с текущим сеансом.",
        "steps": [
          "Выйдите из аккаунта и войдите снова.",
          "Если ошибка повторяется, передайте отчёт поддержке."
        ]
      },
      "en": {
        "title": "Library requires sign-in",
        "explanation": "Launcher could not read the library using the current session.",
        "steps": [
          "Sign out and sign in again.",
          "If the error persists, send the report to support."
        ]
      }
    },
    {
      "code": "ZEL-LIBRARY-002",
      "category": "library",
      "reason": "network",
      "ru": {
        "title": "Не удалось загрузить библиотеку",
        "explanation": "Сетевой запрос библиотеки не завершился успешно.",
        "steps": [
          "Проверьте соединение и обновите библиотеку.",
          "Если ошибка повторяется, отправьте отчёт поддержке."
        ]
      },
      "en": {
        "title": "Library connection failed",
        "explanation": "The library network request did not complete successfully.",
        "steps": [
          "Check your connection and refresh the library.",
          "If the error persists, send the report to support."
        ]
      }
    },
    {
      "code": "ZEL-LIBRARY-003",
      "category": "library",
      "reason": "storage",
      "ru": {
        "title": "Не удалось прочитать защищённое состояние",
        "explanation": "Для загрузки библиотеки Launcher не смог завершить локальную операцию с защищённым состоянием.",
        "steps": [
          "Проверьте свободное место и полностью перезапустите Launcher через трей.",
          "Если ошибка остаётся, отправьте отчёт поддержке. Не удаляйте данные входа вручную."
        ]
      },
      "en": {
        "title": "Protected state unavailable",
        "explanation": "Launcher could not complete a local protected-state operation needed to load the library.",
        "steps": [
          "Check free disk space and fully restart Launcher using its tray menu.",
          "If the error persists, send support the report. Do not manually delete sign-in data."
        ]
      }
    },
    {
      "code": "ZEL-LIBRARY-004",
      "category": "library",
      "reason": "sessionUnavailable",
      "ru": {
        "title": "Сеанс библиотеки недоступен",
        "explanation": "Launcher не смог получить действующий сеанс для чтения продуктов.",
        "steps": [
          "Выйдите из аккаунта и войдите снова.",
          "Если ошибка повторяется, передайте отчёт поддержке."
        ]
      },
      "en": {
        "title": "Library session unavailable",
        "explanation": "Launcher could not obtain a valid session to read products.",
        "steps": [
          "Sign out and sign in again.",
          "If the error persists, send the report to support."
        ]
      }
    },
    {
      "code": "ZEL-LIBRARY-005",
      "category": "library",
      "reason": "invalidResponse",
      "ru": {
        "title": "Не удалось прочитать список продуктов",
        "explanation": "Ответ библиотеки не соответствует ожидаемому формату.",
        "steps": [
          "Проверьте наличие новой версии Launcher на сайте Zel.",
          "Обновите библиотеку; если ошибка повторяется, отправьте отчёт поддержке."
        ]
      },
      "en": {
        "title": "Product list response invalid",
        "explanation": "The library response did not match the expected format.",
        "steps": [
          "Check the Zel website for a newer Launcher version.",
          "Refresh the library; if the error persists, send support the report."
        ]
      }
    },
    {
      "code": "ZEL-LIBRARY-006",
      "category": "library",
      "reason": "stale",
      "ru": {
        "title": "Список продуктов устарел",
        "explanation": "Сеанс или список продуктов изменился во время чтения.",
        "steps": [
          "Обновите библиотеку.",
          "Если ошибка повторяется без смены аккаунта, отправьте отчёт поддержке."
        ]
      },
      "en": {
        "title": "Product list expired",
        "explanation": "The session or product list changed while it was being read.",
        "steps": [
          "Refresh the library.",
          "If this persists without changing accounts, send the report to support."
        ]
      }
    },
    {
      "code": "ZEL-START-001",
      "category": "startup",
      "reason": "instance",
      "ru": {
        "title": "Не удалось проверить экземпляр Launcher",
        "explanation": "Launcher не смог проверить, запущен ли уже другой его экземпляр.",
        "steps": [
          "Закройте Zel Launcher через значок в трее. Если окно не отвечает, завершите только Zel Launcher в Диспетчере задач.",
          "Запустите актуальный Launcher ещё раз. Если ошибка повторится, скопируйте сообщение через Ctrl+C и отправьте его поддержке."
        ]
      },
      "en": {
        "title": "Application instance check failed",
        "explanation": "Launcher could not determine whether another instance is already running.",
        "steps": [
          "Exit Zel Launcher from its tray icon. If it is unresponsive, end only Zel Launcher in Task Manager.",
          "Open the current Launcher again. If the error persists, press Ctrl+C in the error dialog and send the copied message to support."
        ]
      }
    },
    {
      "code": "ZEL-START-002",
      "category": "startup",
      "reason": "activationReceiver",
      "ru": {
        "title": "Не удалось подключить управление окном",
        "explanation": "При запуске не удалось подготовить внутренний канал открытия окна Launcher.",
        "steps": [
          "Закройте все экземпляры Zel Launcher и откройте приложение один раз.",
          "Если ошибка повторится, скопируйте сообщение через Ctrl+C и передайте поддержке код и версию Launcher."
        ]
      },
      "en": {
        "title": "Window activation receiver unavailable",
        "explanation": "Launcher could not prepare its internal window activation channel.",
        "steps": [
          "Close all Zel Launcher instances, then open the app once.",
          "If the error persists, press Ctrl+C in the dialog and send support the code and Launcher version."
        ]
      }
    },
    {
      "code": "ZEL-START-003",
      "category": "startup",
      "reason": "window",
      "ru": {
        "title": "Не удалось подготовить интерфейс Launcher",
        "explanation": "Начальная настройка приложения, окна или одного из компонентов завершилась ошибкой. Код не определяет неисправный компонент сам по себе.",
        "steps": [
          "Скачайте актуальный Launcher со страницы загрузки Zel и запустите его.",
          "Проверьте наличие Microsoft Edge WebView2 Runtime. Если его нет, установите его с официального сайта Microsoft.",
          "Если ошибка остаётся, нажмите Ctrl+C в окне ошибки и отправьте скопированный текст поддержке."
        ]
      },
      "en": {
        "title": "Launcher initialization failed",
        "explanation": "Initial setup of the app, its window or a required component failed. This code alone does not identify the failed component.",
        "steps": [
          "Download the current Launcher from the Zel download page and open it.",
          "Check whether Microsoft Edge WebView2 Runtime is installed. If missing, install it from the official Microsoft website.",
          "If the error persists, press Ctrl+C in the error dialog and send the copied text to support."
        ]
      }
    },
    {
      "code": "ZEL-START-004",
      "category": "startup",
      "reason": "activationWorker",
      "ru": {
        "title": "Не удалось запустить управление окном",
        "explanation": "Внутренний обработчик открытия окна Launcher не запустился.",
        "steps": [
          "Закройте сообщение об ошибке и повторите запуск Launcher один раз.",
          "При повторной ошибке скопируйте сообщение через Ctrl+C и отправьте его поддержке."
        ]
      },
      "en": {
        "title": "Window activation worker failed",
        "explanation": "The internal worker that activates the Launcher window could not start.",
        "steps": [
          "Close the error dialog and retry Launcher once.",
          "If it fails again, press Ctrl+C in the dialog and send the copied message to support."
        ]
      }
    },
    {
      "code": "ZEL-START-005",
      "category": "startup",
      "reason": "gameMonitor",
      "ru": {
        "title": "Не удалось запустить наблюдение за игрой",
        "explanation": "Launcher не смог запустить компонент определения состояния Dota 2. Это ошибка запуска Launcher, а не сообщение об отсутствии игры.",
        "steps": [
          "Закройте сообщение об ошибке и повторите запуск Launcher один раз.",
          "Если ошибка повторится, скопируйте сообщение через Ctrl+C и отправьте его поддержке."
        ]
      },
      "en": {
        "title": "Game observer failed to start",
        "explanation": "Launcher could not start its Dota 2 observer. This is a Launcher startup failure, not an indication that the game is missing.",
        "steps": [
          "Close the error dialog and retry Launcher once.",
          "If it fails again, press Ctrl+C in the dialog and send the copied message to support."
        ]
      }
    }
  ]
};
