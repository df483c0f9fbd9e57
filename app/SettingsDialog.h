#pragma once

#include <string>

#include "app/ServerShell.h"
#include "common/SettIni.h"
#include "mqtt/MqttSettings.h"

namespace tav {

// The settings dialog's logic (TFSet), without widgets: its fields, the password check box,
// the two browse buttons and saving on close; the page "MQTT" edits the section [MQTT] (taken
// up at the next start of the program). Main thread only.
class TFSetLogic {
public:
    explicit TFSetLogic(ServerShell& shell) : shell_(shell) {}

    // Fills the fields from the settings file (when it exists); a blank data folder field shows
    // the current data folder. A stored true UsePass arms the password.
    void LoadN();
    // Writes the fields on close; shows the conversion error of a bad period, and what is wrong
    // with the MQTT settings (they are written all the same: the server says it again at start
    // and does not publish). [MQTT] is written only once it exists or differs from the
    // defaults, so files of the original stay as they were.
    void FormClose();

    // The password check box was changed to `marked` (by the user or the program). Returns the
    // state the box must show: unmarking needs the password, otherwise the box stays marked.
    bool CBPassClick(bool marked);

    void BEPutDBClick();
    void BEPutFClick();
    // "Сменить пароль...": the current password, then the new one twice; stored as its salted
    // hash. Returns whether it changed; every refusal is said in a box.
    bool changePassword();
    // Whether the product's default password is in force (the dialog says so).
    bool defaultPasswordInUse() const;

    sett::DialogSettings fields;
    mqtt::MqttSettings mqtt;
    std::string ENPutHint;
    std::string EFPutHint;

    static constexpr const char* kPeriods[] = {"20",   "25",   "30",   "45",  "60",
                                               "120",  "300",  "600",  "900", "1200",
                                               "1500", "1800", "3600", "",    ""};

private:
    ServerShell& shell_;
};

}  // namespace tav
