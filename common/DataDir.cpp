#include "common/DataDir.h"

#include <ctime>

#include "common/SettIni.h"
#include "platform/Files.h"

namespace tav {

std::string dataDirFor(const std::string& applicationDataFolder) {
    std::string base = applicationDataFolder;
    if (!base.empty() && base.back() != '/') {
        base += '/';
    }
    return base + "TAV847/";
}

std::string settingsFilePath(const std::string& dataDir) {
    return dataDir + "Setting/" + sett::kFileName;
}

std::string settingsDatabasePath(const std::string& dataDir) {
    return dataDir + "Setting/" + kSettingsDatabaseFileName;
}

namespace {

// Creates a missing folder; on failure adds its messages and returns false.
bool ensure(const std::string& folder, ReportKind boxKind, Reports& reports) {
    if (isDirectory(folder)) {
        return true;
    }
    auto error = createFolder(folder);
    if (!error) {
        return true;
    }
    const std::string text = "Ошибка при создании папки " + folder;
    reports.push_back({ReportKind::Beep, {}});
    reports.push_back({ReportKind::MessageBox, text});
    // The run log is not open yet, so the reason goes to the pane and a box instead.
    reports.push_back({ReportKind::PaneLine, *error});
    reports.push_back({boxKind, *error});
    return false;
}

}  // namespace

DataDirSetup prepareDataDir(const std::string& applicationDataFolder) {
    DataDirSetup setup;
    setup.dataDir = dataDirFor(applicationDataFolder);
    if (!ensure(setup.dataDir, ReportKind::ErrorBox, setup.reports)) {
        return setup;
    }
    setup.ok = true;
    for (const char* sub : {"Setting/", "Data/", "Log/"}) {
        if (!ensure(setup.dataDir + sub, ReportKind::MessageBox, setup.reports)) {
            break;
        }
    }
    // Leftovers of writes that a kill or a power cut interrupted. A minute's margin leaves
    // alone a write that the other program (server or configuration tool) has under way.
    const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr)) - 60;
    for (const char* sub : {"", "Setting/", "Log/"}) {
        removeStaleTemporaryFiles(setup.dataDir + sub, before);
    }
    return setup;
}

}  // namespace tav
