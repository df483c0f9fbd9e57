#pragma once

#include <QDialog>

#include "app/SettingsDialog.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QWidget;

namespace tav {

// The settings dialog "Настройки программы": a modeless window over TFSetLogic that reads its
// keys when it opens and writes them when it closes. Two pages: the program's own settings and
// the MQTT publication.
class TFSet final : public QDialog {
    Q_OBJECT
public:
    TFSet(ServerShell& shell, QWidget* parent = nullptr);

    QLineEdit* ENPut = nullptr;
    QLineEdit* EFPut = nullptr;
    QCheckBox* CBNastrP = nullptr;
    QComboBox* CBPer = nullptr;
    QCheckBox* CBActivV = nullptr;
    QCheckBox* CBPass = nullptr;
    QCheckBox* CBLegacyQuality = nullptr;
    QLabel* DefaultPassNote = nullptr;

    // The page "MQTT".
    QCheckBox* CBMqttEnabled = nullptr;
    QLineEdit* EMqttHost = nullptr;
    QSpinBox* SMqttPort = nullptr;
    QLineEdit* EMqttPrefix = nullptr;
    QLineEdit* EMqttSite = nullptr;
    QComboBox* CBMqttQoS = nullptr;
    QLineEdit* EMqttClientId = nullptr;
    QLineEdit* EMqttUser = nullptr;
    QLineEdit* EMqttPasswordFile = nullptr;
    QLineEdit* EMqttCAFile = nullptr;
    QLineEdit* EMqttCertFile = nullptr;
    QLineEdit* EMqttKeyFile = nullptr;
    QSpinBox* SMqttKeepAlive = nullptr;
    QCheckBox* CBMqttAllowWrites = nullptr;

    // Esc closes the dialog as "Закрыть" does: saving.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* mqttPage();
    void show_();
    void collect();
    TFSetLogic logic_;
    bool settingPass_ = false;
};

}  // namespace tav
