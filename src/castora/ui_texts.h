// SPDX-License-Identifier: GPL-3.0-or-later
// Every text the window and its dialogs show, and the object names tests find the controls by.
#pragma once

namespace ui {

constexpr const char* kMainTitle = "Новарет кастора";
constexpr const char* kStart = "Начать";
constexpr const char* kStartPublish = "Старт!";
constexpr const char* kStop = "Стоп";
constexpr const char* kSettings = "Настройки";
constexpr const char* kNotAvailable = "N/A";
constexpr const char* kVolume = "Громкость";
// The longest texts the statistics labels show: they are made wide enough for these.
constexpr const char* kLongestFps = "999 fps";
// The unit the frame-rate figure is shown with.
constexpr const char* kFpsUnit = " fps";
constexpr const char* kLongestBitrate = "9999 kbps";

constexpr const char* kMenuFile = "Файл";
constexpr const char* kMenuExit = "Выход";
constexpr const char* kMenuHelp = "Помощь";
constexpr const char* kMenuAbout = "О программе...";
constexpr const char* kMenuReport = "Послать отчет";

constexpr const char* kSettingsTitle = "Настройки";
constexpr const char* kCamera = "Камера";
constexpr const char* kMicrophone = "Микрофон";
constexpr const char* kKey = "Код";
constexpr const char* kClose = "Закрыть";

constexpr const char* kPubKeyTitle = "Запуск трансляции";
constexpr const char* kOk = "OK";
constexpr const char* kEnterPubKey = "Введите код публикации";
constexpr const char* kPubKeyHint =
    "код можно получить на сайте, в настройках трансляции\n"
    "Скопируйте \"Windows key\" и вставьте в это поле";
constexpr const char* kGetKey = "Получить код";

constexpr const char* kAboutTitle = "О программе";
constexpr const char* kAboutLine = "Кастора: публикация видео с камеры";
constexpr const char* kSite = "Сайт";

constexpr const char* kLoading = "Идет загрузка, ожидайте...";

// The on-air mark while publishing, followed by the time on air.
constexpr const char* kOnAir = "В ЭФИРЕ";
// Closing while on air.
constexpr const char* kQuitWhileLiveTitle = "Выход";
constexpr const char* kQuitWhileLive = "Идет трансляция. При выходе трансляция будет завершена.";
constexpr const char* kQuitConfirm = "Завершить и выйти";
constexpr const char* kQuitCancel = "Отмена";
// The publication key's show/hide toggle.
constexpr const char* kShowKey = "Показать код";
constexpr const char* kHideKey = "Скрыть код";
// The about box.
constexpr const char* kAboutVersion = "Версия %1";
constexpr const char* kAboutLicence = "Лицензия: GNU GPL версии 3 или более поздней (GPL-3.0-or-later)";
// No browser could open a page of the service.
constexpr const char* kNoBrowser = "Не удалось открыть браузер. Скопируйте адрес и откройте его вручную:";
constexpr const char* kCopyAddress = "Копировать адрес";
// The preview cannot draw in this session (a Wayland session without Xwayland).
constexpr const char* kNoPreviewHere =
    "Предпросмотр недоступен: для него нужен X-сервер (Xwayland), а он в этом сеансе не найден";

// Warnings.
constexpr const char* kBadCamIndex = "Неверный индекс камеры";
constexpr const char* kCamNotFound = "Камера не найдена";
constexpr const char* kBadMicIndex = "Неверный индекс микрофона";
constexpr const char* kMicNotFound = "Микрофон не найден";
constexpr const char* kEnterKey = "Введите код";
constexpr const char* kNoControl = "Не могу найти контрол";
// Shown once when the settings folder is refused; %1 is the folder.
constexpr const char* kSettingsFolderUnsafe =
    "Настройки нельзя надёжно хранить в папке %1: её могут изменять другие пользователи. Ключ и выбор "
    "устройств не будут сохранены.";

// Settings keys.
constexpr const char* kSettingPubKey = "pubKey";
constexpr const char* kSettingCam = "cam";
constexpr const char* kSettingMic = "mic";

// The key fields take at most this many characters; the settings dialog reads at most 49.
constexpr int kKeyMaxLength = 10;

// Object names: the window ids of the controls, for tests and for the style sheet.
constexpr const char* kIdStart = "start817";
constexpr const char* kIdStop = "stop818";
constexpr const char* kIdSettings = "settings819";
constexpr const char* kIdVolume = "volume822";
constexpr const char* kIdPanel = "actions";
constexpr const char* kIdLevel = "level";
constexpr const char* kIdFps = "fpsLabel";
constexpr const char* kIdBitrate = "bitrateLabel";
constexpr const char* kIdLoading = "loading134";
constexpr const char* kIdProgress = "progress1019";
constexpr const char* kIdLoadingText = "loadingText";
constexpr const char* kIdPicture = "picture1020";
constexpr const char* kIdClientArea = "clientArea";
constexpr const char* kIdMenuExit = "exit105";
constexpr const char* kIdMenuAbout = "about104";
constexpr const char* kIdMenuReport = "report32773";
constexpr const char* kIdSettingsDialog = "settings133";
constexpr const char* kIdCamList = "camList1002";
constexpr const char* kIdMicList = "micList1003";
constexpr const char* kIdSettingsKey = "key1014";
constexpr const char* kIdSettingsClose = "close1";
constexpr const char* kIdPubKeyDialog = "pubKey137";
constexpr const char* kIdPubKeyEdit = "key1004";
constexpr const char* kIdPubKeyOk = "ok1";
constexpr const char* kIdPubKeyClose = "close2";
constexpr const char* kIdGetKey = "getKey1017";
constexpr const char* kIdAboutDialog = "about1033";
constexpr const char* kIdAboutOk = "ok1";
constexpr const char* kIdSite = "site1018";
constexpr const char* kIdOnAir = "onAir";
constexpr const char* kIdQuitConfirm = "quitConfirm";
constexpr const char* kIdShowKey = "showKey";
constexpr const char* kIdAboutVersion = "aboutVersion";
constexpr const char* kIdAboutLicence = "aboutLicence";
constexpr const char* kIdNoBrowser = "noBrowser";

// The broadcast's link, shown after the window title while it is not simply up. %1: seconds, %2: attempt.
constexpr const char* kLinkStalled = "нет связи с сервером";
constexpr const char* kLinkReconnecting = "соединение потеряно, переподключение через %1 с (попытка %2)";
constexpr const char* kLinkRestored = "соединение восстановлено";

}  // namespace ui
