#pragma once

#include <QMainWindow>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config_tool/InstrumentEditor.h"

class QAction;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPrinter;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;
class QTableView;
class QToolButton;
class QWidget;

namespace tav::settool {

// The configuration tool's window: the database path, the pages of the instrument table, the
// instrument's fields and the modem and port settings, the menu and its actions. It only shows
// what the InstrumentEditor holds and hands it every user action; controls carry their
// system names as object names.
class TFOPCS final : public QMainWindow, public EditorView {
    Q_OBJECT
public:
    // `ports` fills CBPort; `loadModem` reads section Modem of Sett.Ini into the modem fields.
    TFOPCS(Prompts& prompts, std::string dataDir, std::vector<std::string> ports,
           bool loadModem = true, std::chrono::milliseconds busyTimeout = std::chrono::seconds(5),
           QWidget* parent = nullptr);
    ~TFOPCS() override;

    InstrumentEditor& editor() { return editor_; }

    // The print dialog; tests put a function here that sets up a PDF printer.
    void setPrinterChooser(std::function<bool(QPrinter&)> chooser) {
        printerChooser_ = std::move(chooser);
    }

    // The handlers of the menu, the buttons and the grid.
    void NCrtDbClick();
    void BEPutDBClick();
    void SBOpenClick();
    void N2Click();
    void SaveChengExecute();
    void Frm2CloseExecute();
    void ADDPrExecute();
    void SubPrExecute();
    void NExitClick();
    void BApplayClick();
    void BCancClick();
    void BAddGrClick();
    void DBGrid1TitleClick(int column);
    void DblKPrib();
    void AboutPrib();

    // The instrument fields and the modem fields as the controls show them.
    InstrumentFields shownFields() const;
    void showFields(const InstrumentFields& fields);
    sett::ModemFields shownModemFields() const;
    void showModemFields(const sett::ModemFields& fields);

    // EditorView
    void showPageOf(Field field) override;
    void focusField(Field field, bool selectAll) override;

    // Whether the window has been closed through one of its leave commands.
    bool closeConfirmed() const { return closeConfirmed_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildWindow(const std::vector<std::string>& ports);
    QWidget* buildInstrumentPage();
    QWidget* buildPortPage(const std::vector<std::string>& ports);
    void connectFieldControls();
    void fieldChanged(Column column, const QVariant& value);
    void modemChanged();
    void syncAfterEditor();
    void syncGroupList();
    void selectCurrentRow();
    void setAddModeVisible(bool visible);
    QWidget* widgetOf(Field field) const;

    InstrumentEditor editor_;
    std::function<bool(QPrinter&)> printerChooser_;
    bool loading_ = false;  // controls are being filled: their changes are not writes
    bool syncing_ = false;  // the grid's selection is being set from the editor
    bool closeConfirmed_ = false;

    QLineEdit* EPutDB = nullptr;
    QToolButton* BEPutDB = nullptr;
    QToolButton* SBOpen = nullptr;
    QTabWidget* PageC = nullptr;
    QWidget* TabS1 = nullptr;
    QWidget* TabS2 = nullptr;
    QWidget* TabS3 = nullptr;
    QWidget* TabS4 = nullptr;
    QTableView* DBGrid1 = nullptr;
    QPushButton* BSave = nullptr;
    QPushButton* BApplay = nullptr;
    QPushButton* BCanc = nullptr;
    QToolButton* BAddGr = nullptr;

    QComboBox* CBGroup = nullptr;
    QLineEdit* EPribName = nullptr;
    QSpinBox* SENumPrib = nullptr;
    QComboBox* CBTipPrib = nullptr;
    QComboBox* CBTipConn = nullptr;
    QSpinBox* SEUNum = nullptr;
    QCheckBox* CBxMod = nullptr;
    QLineEdit* ETnum = nullptr;
    QSpinBox* SEKolOpr = nullptr;
    QComboBox* CBPort = nullptr;
    QComboBox* CBSkor = nullptr;
    QComboBox* CBStopB = nullptr;
    QComboBox* CBDataB = nullptr;
    QComboBox* CBKontrol = nullptr;
    QComboBox* CBParity = nullptr;
    QButtonGroup* RGTipP = nullptr;
    QSpinBox* SEKZad = nullptr;
    QSpinBox* SEZWriteB = nullptr;
    QSpinBox* SEZReadB = nullptr;

    QLineEdit* EMStr1 = nullptr;
    QLineEdit* EMStr2 = nullptr;
    QCheckBox* CBInit2 = nullptr;
    QButtonGroup* RGTipZv = nullptr;
    QSpinBox* SECD = nullptr;
    QSpinBox* SEKPop = nullptr;

    QAction* ASav = nullptr;
    QAction* AF2Ex = nullptr;
    QAction* AADDp = nullptr;
    QAction* ASubP = nullptr;
    QAction* NCrtDb = nullptr;
    QAction* N2 = nullptr;
    QAction* NExit = nullptr;
};

// A spin edit's value; a cleared text counts as its lowest value.
int spinValue(const QSpinBox* spin);

}  // namespace tav::settool
