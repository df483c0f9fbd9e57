#pragma once

#include <QLocale>

class QCoreApplication;

namespace tav {

// Qt's own translations for a locale (the buttons, file and print dialogs: "Отмена" instead of
// "Cancel" on a Russian desktop), from the folder Qt keeps them in (Debian's
// qt6-translations-l10n). Returns whether a translation was installed: none is needed for
// English, and a missing package leaves the English texts. The translators live as long as the
// application object.
bool installQtTranslations(QCoreApplication& app, const QLocale& locale = QLocale::system());

}  // namespace tav
