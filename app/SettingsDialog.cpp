/*
 * Loads and saves the settings dialog's fields and MQTT settings through the shell's settings
 * file, and carries out the password check box, password change and two browse buttons. LoadN
 * fills the fields and hints before the dialog is shown, and FormClose writes them back. Several
 * steps also push values into the ServerShell at once (UsePass, OnlyActiveVar, the data folder,
 * the data link path), so these take effect before the dialog is saved.
 */
#include "app/SettingsDialog.h"

#include "app/ExitPassword.h"
#include "common/TextCodec.h"
#include "platform/Files.h"

namespace tav {

namespace {

// A path longer than 40 characters after trimming (counted in bytes of the std::string) becomes
// its own hint, since the edit box may cut it off; shorter ones get no hint.
std::string hintFor(const std::string& text) {
    return trim(text).size() > 40 ? trim(text) : std::string();
}

}  // namespace

void TFSetLogic::LoadN() {
    const IniFileStore store(shell_.settingsPath());
    if (store.exists()) {
        const IniFile ini = store.load();
        fields = sett::readDialogSettings(ini);
        // A true field sets the flag; false clears it only when the key is really in [Opros], so a
        // file without the key leaves the shell's current value alone.
        if (fields.onlyActiveVar) {
            shell_.OnlyActiveVar = true;
        } else if (ini.hasKey(sett::kOpros, sett::kOnlyActiveVar)) {
            shell_.OnlyActiveVar = false;
        }
        // Only arms the password, never disarms it; unmarking goes through CBPassClick.
        if (fields.usePassword) {
            shell_.UsePass = true;
        }
        mqtt = mqtt::readMqttSettings(ini).settings;
    }
    if (isBlank(fields.dataDirPath)) {
        fields.dataDirPath = shell_.DataDir();
    }
    ENPutHint = hintFor(fields.dataDirPath);
    EFPutHint = hintFor(fields.dataLinkPath);
}

void TFSetLogic::FormClose() {
    sett::DialogSaveResult result;
    IniFileStore store(shell_.settingsPath());
    // The lambda runs inside the store's update, so the dialog fields and [MQTT] are written as
    // one change to the file.
    auto error = store.update([&](IniFile& ini) {
        result = sett::writeDialogSettings(ini, fields);
        if (ini.hasSection(mqtt::kSection) || mqtt != mqtt::MqttSettings{}) {
            mqtt::writeMqttSettings(ini, mqtt);
        }
    });
    shell_.period = result.period;
    // The quality mode follows the field only once the file was written.
    if (!error) {
        shell_.LegacyQuality = fields.legacyQuality;
    }
    // A file error is shown in place of the period conversion error, so at most one error box
    // appears.
    if (error) {
        shell_.prompts().message(*error, PromptIcon::Error);
    } else if (result.error) {
        shell_.prompts().message(*result.error, PromptIcon::Error);
    }
    if (const auto problems = mqtt::validate(mqtt); !error && mqtt.enabled && !problems.empty()) {
        std::string text = "MQTT:";
        for (const auto& problem : problems) {
            text += "\n" + problem;
        }
        shell_.prompts().message(text, PromptIcon::Warning);
    }
}

bool TFSetLogic::CBPassClick(bool marked) {
    if (marked) {
        shell_.UsePass = true;
        fields.usePassword = true;
        return true;
    }
    // The password is checked against the file as it is on disk now, not a cached copy.
    const auto entry = shell_.prompts().input("Окно ввода", "Введите пароль...", true);
    if (entry && exit_password::matches(IniFileStore(shell_.settingsPath()).load(), *entry)) {
        shell_.UsePass = false;
        fields.usePassword = false;
        return false;
    }
    if (entry) {
        shell_.prompts().message("Неверный пароль!", PromptIcon::Information);
    }
    // A cancelled entry or a wrong password ends here: the box is marked again and the password
    // stays armed.
    return CBPassClick(true);
}

bool TFSetLogic::changePassword() {
    Prompts& prompts = shell_.prompts();
    IniFileStore store(shell_.settingsPath());
    const auto current = prompts.input("Смена пароля", "Введите текущий пароль...", true);
    // Each cancelled prompt returns false with no box.
    if (!current) {
        return false;
    }
    if (!exit_password::matches(store.load(), *current)) {
        prompts.message("Неверный пароль!", PromptIcon::Information);
        return false;
    }
    const auto fresh = prompts.input("Смена пароля", "Введите новый пароль...", true);
    if (!fresh) {
        return false;
    }
    if (isBlank(*fresh)) {
        prompts.message("Пароль не может быть пустым.", PromptIcon::Warning);
        return false;
    }
    const auto again = prompts.input("Смена пароля", "Повторите новый пароль...", true);
    if (!again) {
        return false;
    }
    // The check trims both entries, but the new password is stored exactly as it was typed.
    if (trim(*again) != trim(*fresh)) {
        prompts.message("Пароли не совпадают. Пароль не изменён.", PromptIcon::Warning);
        return false;
    }
    if (auto error = store.update([&](IniFile& ini) { exit_password::store(ini, *fresh); })) {
        prompts.message("Пароль не сохранён: " + *error, PromptIcon::Error);
        return false;
    }
    prompts.message("Пароль изменён.", PromptIcon::Information);
    return true;
}

bool TFSetLogic::defaultPasswordInUse() const {
    return exit_password::isDefault(IniFileStore(shell_.settingsPath()).load());
}

void TFSetLogic::BEPutDBClick() {
    const auto folder = shell_.prompts().chooseFolder(shell_.DataDir());
    if (!folder) {
        return;
    }
    // The trimmed choice goes into the field before the folder is created, so on failure the field
    // keeps the new path while the shell's data folder and the hint stay as before.
    fields.dataDirPath = trim(*folder);
    if (auto error = createFolder(fields.dataDirPath)) {
        shell_.prompts().message(*error, PromptIcon::Error);
        return;
    }
    shell_.setDataDir(fields.dataDirPath);
    ENPutHint = hintFor(fields.dataDirPath);
}

void TFSetLogic::BEPutFClick() {
    // Browsing starts in the "Setting/" folder under the shell's current data folder.
    const auto file = shell_.prompts().openFile(shell_.DataDir() + "Setting/",
                                                "Файлы подключений (*.UDL)|*.UDL", "UDL");
    if (!file) {
        return;
    }
    if (isBlank(*file)) {
        shell_.prompts().beep();
        shell_.prompts().message("Проверьте правильность указания пути к файлу!",
                                 PromptIcon::Information);
        return;
    }
    fields.dataLinkPath = trim(*file);
    // The shell takes the new link path at once, before the dialog is saved.
    shell_.dataLinkPath = fields.dataLinkPath;
    EFPutHint = hintFor(fields.dataLinkPath);
}

}  // namespace tav
