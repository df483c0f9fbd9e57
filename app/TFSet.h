#pragma once

#include <QDialog>

#include "app/SettingsDialog.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

namespace tav {

// The settings dialog "Настройки программы": a modeless window over TFSetLogic that reads its
// keys when it opens and writes them when it closes.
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

    // Esc closes the dialog as "Закрыть" does: saving.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void show_();
    void collect();
    TFSetLogic logic_;
    bool settingPass_ = false;
};

}  // namespace tav
