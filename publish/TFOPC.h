#pragma once

#include <QMainWindow>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Clock.h"
#include "DeviceTable.h"
#include "IniFile.h"
#include "InstrumentTable.h"
#include "Prompts.h"
#include "VarValues.h"
#include "VariableTree.h"

class QAction;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QTimer;
class QToolButton;
class QTreeView;

namespace tav {

class VariableTreeModel;

inline constexpr const char* kOpcWindowCaption = "TAV.847 OPC Server DA2 ver.1";
inline constexpr const char* kLastActiveTreeFile = "VarLastActive.dat";
inline constexpr const char* kTreeFileFilter = "Бинарные файлы *.dat|*.dat";
inline constexpr const char* kTreeFileExtension = "dat";
inline constexpr const char* kClientCountCaption = "Подключенных клиентов: ";
inline constexpr const char* kCloseQuestion = "Вы действительно хотите закрыть OPC-sesver?";

// What the OPC window takes from the program. Every function is called on the main thread.
struct TFOPCContext {
    // The data folder, ending with '/': Sett.Ini, OPCVar.Ini and the tree files are in its
    // "Setting/" folder.
    std::string dataDir;
    // The instrument records in query order (the main window's query). Returns the failure's
    // text, or nothing with `rows` filled.
    std::function<std::optional<std::string>(std::vector<InstrumentRow>& rows)> instrumentRows;
    // The text of the main window's group list CBGrMain (for "по группе приборов").
    std::function<std::string()> groupText;
    // Adds a line to the main window's pane; may throw (its text then goes to this window's
    // pane). Called only when mainPaneCanFocus() says yes.
    std::function<void(const std::string&)> mainPaneLine;
    // Whether the main window's pane can take the focus (its window shown and enabled).
    std::function<bool()> mainPaneCanFocus;
    // Height of the main window, for the default top edge of this window.
    std::function<int()> mainWindowHeight;
    DeviceRegistry& registry;
    VarValues& values;
    Prompts& prompts;
    Clock& clock;
    // RegisterOPCServer / UnRegisterOPCServer: true when all of it succeeded; may throw.
    std::function<bool()> registerServer;
    std::function<bool()> unregisterServer;
    // The facade's ClientCount.
    std::function<int()> clientCount;
};

// The OPC window: the variable tree with its check marks, the registration, loading and saving
// commands, the window's own message pane and its settings in Sett.Ini.
//
// Life of the window in the program:
//  - Construct it (FormCreate): reads Left_OPC/Top_OPC and AV from Sett.Ini, and when AV is on
//    and Setting/VarLastActive.dat exists, loads that tree and runs VarInit. The window is not
//    shown yet: call Open().
//  - "Открыть OPC-сервер" and MyOPCOpen: create the window only when none exists, then Open()
//    (which shows and raises it).
//  - Closing (SBExit, NExit, the close box) asks kCloseQuestion; OK hides the window (tree and
//    tables stay), No keeps it. SBExit first empties VarValues.
//  - At program end, call FormDestroy() (or just delete the window: the destructor runs it once)
//    before the facade and the tables go: it writes Left_OPC/Top_OPC and saves the tree to
//    Setting/VarLastActive.dat atomically.
//
// The client count in Label1 is refreshed every 500 ms by Timer, which runs from creation on.
// Every handler is a public method, so tests drive the window without showing it. Main thread.
class TFOPC final : public QMainWindow {
    Q_OBJECT
public:
    explicit TFOPC(TFOPCContext context, QWidget* parent = nullptr);
    ~TFOPC() override;

    // Processes pending events, shows the window, raises it and processes events again.
    void Open();

    // The lifecycle steps; the constructor runs FormCreate.
    void FormDestroy();
    void LoadIni();
    void SaveIni();

    // Menu and button handlers.
    void OPCRegClick();
    void OPCUnRegClick();
    void NLoadAllPVClick();
    void NLoadGPVClick();
    void NVLoadClick();
    void NVSaveClick();
    void NVarInitClick();
    void NActiveVarClick();
    void NExitClick();
    void SBExitClick();
    void TimerTimer();

    // Adds a line to this window's pane ("[ERROR]-" + text for an error) and, with toMain and
    // when the main window's pane can take the focus, "[FOPC]-" / "[ERROR][FOPC]-" + text to
    // the main window's pane.
    void WorkMes(const std::string& text, bool toMain, bool error);

    // State, for the program and tests.
    VariableTree& tree() { return tree_; }
    VariableTreeModel& treeModel() { return *model_; }
    bool loadLastActive() const;
    std::vector<std::string> paneLines() const;
    std::string clientCountText() const;
    std::string settingsFile() const;
    std::string lastActiveFile() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void FormCreate();
    void buildWindow();
    void buildMenu();
    void loadTree(bool group);
    // VarInit with the current records and lists; reports as the menu command does.
    // Returns the error text of the run, if any.
    std::optional<std::string> runVarInit();
    std::optional<IniFile> variableLists() const;
    void appendPane(const std::string& line);

    TFOPCContext context_;
    VariableTree tree_;
    VariableTreeModel* model_ = nullptr;
    bool destroyed_ = false;

    QToolButton* SBExit = nullptr;
    QLabel* Label1 = nullptr;
    QTreeView* TreeV = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    QTimer* Timer = nullptr;
    QMenu* NExec = nullptr;
    QMenu* NSet = nullptr;
    QAction* OPCReg = nullptr;
    QAction* OPCUnReg = nullptr;
    QAction* NLoadAllPV = nullptr;
    QAction* NLoadGPV = nullptr;
    QAction* NVLoad = nullptr;
    QAction* NVSave = nullptr;
    QAction* NVarInit = nullptr;
    QAction* NActiveVar = nullptr;
    QAction* NExit = nullptr;
};

}  // namespace tav
