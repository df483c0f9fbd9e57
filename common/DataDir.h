#pragma once

#include <optional>
#include <string>

#include "common/Reports.h"

namespace tav {

// The data folder: the application-data folder + "TAV847/", always ending with '/', with the
// subfolders "Setting/", "Data/" and "Log/".
std::string dataDirFor(const std::string& applicationDataFolder);

// Prepares the data folder and its subfolders in the order data folder, Setting, Data, Log.
//  - The data folder cannot be created: `ok` is false and start-up ends.
//  - A subfolder cannot be created: the folders after it are skipped and start-up goes on.
// Each failure adds the folder's error message ("Ошибка при создании папки " + path) with a
// beep, and the reason of the failure.
// Files left by interrupted atomic writes ("<name>.tmp-XXXXXX", older than a minute) are removed
// from the data folder, Setting and Log.
struct DataDirSetup {
    bool ok = false;
    std::string dataDir;
    Reports reports;
};
DataDirSetup prepareDataDir(const std::string& applicationDataFolder);

// The settings database's file name in the Setting folder.
inline constexpr const char* kSettingsDatabaseFileName = "TAV847Set.mdb";

// The settings file and the settings database below a data folder.
std::string settingsFilePath(const std::string& dataDir);
std::string settingsDatabasePath(const std::string& dataDir);

}  // namespace tav
