/*
 * Loads Qt's qtbase catalogue for a locale and installs it into the application.
 */
#include "platform/qt/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace tav {

bool installQtTranslations(QCoreApplication& app, const QLocale& locale) {
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // The application owns the translator; a failed load deletes it at once.
    auto* translator = new QTranslator(&app);
    if (!translator->load(locale, "qtbase", "_", folder)) {
        delete translator;
        return false;
    }
    return app.installTranslator(translator);
}

}  // namespace tav
