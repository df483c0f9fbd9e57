#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/IniFile.h"
#include "common/InstrumentRow.h"
#include "common/SettIni.h"
#include "platform/Clock.h"
#include "platform/Prompts.h"
#include "poll/DeviceTable.h"
#include "poll/VarValues.h"
#include "publish/LiveValues.h"
#include "publish/TrendRecorder.h"
#include "publish/VariableTree.h"
#include "publish/WindowPlacement.h"

namespace tav {

inline constexpr const char* kOpcWindowCaption = "TAV.847 OPC Server DA2 ver.1";
inline constexpr const char* kLastActiveTreeFile = "VarLastActive.dat";
inline constexpr const char* kTreeFileFilter = "Бинарные файлы *.dat|*.dat";
inline constexpr const char* kTreeFileExtension = "dat";
inline constexpr const char* kClientCountCaption = "Подключенных клиентов: ";
inline constexpr const char* kCloseQuestion = "Вы действительно хотите закрыть OPC-sesver?";

// What the OPC side takes from the program. Every function is called on the main thread.
struct OpcShellContext {
    // The data folder, ending with '/': Sett.Ini, OPCVar.Ini and the tree files are in its
    // "Setting/" folder.
    std::string dataDir;
    // The instrument records in query order (the main window's query). Returns the failure's
    // text, or nothing with `rows` filled.
    std::function<std::optional<std::string>(std::vector<InstrumentRow>& rows)> instrumentRows;
    // The text of the main window's group list CBGrMain (for "по группе приборов").
    std::function<std::string()> groupText;
    // Adds a line to the main window's pane; may throw (its text then goes to this side's
    // pane). Called only when mainPaneCanFocus() says yes.
    std::function<void(const std::string&)> mainPaneLine;
    // Whether the main window's pane can take the focus (its window shown and enabled, or no
    // windows at all).
    std::function<bool()> mainPaneCanFocus;
    // The main window's frame (its height gives the default top edge of the OPC window; the
    // whole frame lets the window stand beside it). Empty without windows.
    std::function<ScreenRect()> mainWindowFrame;
    DeviceRegistry& registry;
    VarValues& values;
    Prompts& prompts;
    Clock& clock;
    // RegisterOPCServer / UnRegisterOPCServer: true when all of it succeeded; may throw.
    std::function<bool()> registerServer;
    std::function<bool()> unregisterServer;
    // The facade's ClientCount.
    std::function<int()> clientCount;
    // The top-left corner of the desktop's work area (zero without a display).
    sett::DesktopOrigin desktop;
    // Writes a line to the run log; may throw (the pane then has the line anyway). May be empty.
    std::function<void(const std::string&)> runLogLine;
    // The instruments' states and [OPC] LegacyQuality, for the live columns (may be null).
    const HealthBoard* health = nullptr;
    const std::atomic<bool>* legacyQuality = nullptr;
};

// What a window showing the OPC side lets it reach. Every member may be empty.
struct OpcShellView {
    // A line was added to the pane (paneLines() already holds it).
    std::function<void(const std::string&)> paneLine;
    // Runs a change of the tree's shape so that the views see it (a model reset around it).
    std::function<void(const std::function<void(VariableTree&)>&)> treeChange;
    // Long work begins (true) and ends (false): a wait cursor.
    std::function<void(bool)> busy;
    // Where the window stands now, for SaveIni.
    std::function<sett::WindowPosition()> position;
};

// The OPC side of the server without widgets: the variable tree and its files, VarInit, the
// registration commands, its own message pane and its keys in Sett.Ini. The headless server
// uses it alone; the OPC window (TFOPC) is a view over it.
//
// Life:
//  - Construction (FormCreate) reads Left_OPC/Top_OPC and AV from Sett.Ini and, when AV is on
//    and Setting/VarLastActive.dat exists, loads that tree and runs VarInit. A tree file that
//    cannot be read whole is kept as "VarLastActive.dat.damaged-..." and said in both panes and
//    the run log; what could be read of it is used (and saved under the usual name at the end).
//  - FormDestroy() (run once; the destructor runs it when it was not called) writes
//    Left_OPC/Top_OPC and saves the tree to Setting/VarLastActive.dat atomically.
//  - A view attaches itself with attachView() and detaches with detachView() before it goes.
//
// Main thread only; the context's objects must outlive this one.
class OpcShell {
public:
    explicit OpcShell(OpcShellContext context);
    ~OpcShell();
    OpcShell(const OpcShell&) = delete;
    OpcShell& operator=(const OpcShell&) = delete;

    void attachView(OpcShellView view) { view_ = std::move(view); }
    void detachView() { view_ = {}; }

    // The lifecycle steps; the constructor runs FormCreate.
    void FormDestroy();
    void LoadIni();
    void SaveIni();

    // The commands of the OPC window's menu and button.
    void OPCRegClick();
    void OPCUnRegClick();
    void NLoadAllPVClick();
    void NLoadGPVClick();
    void NVLoadClick();
    void NVSaveClick();
    void NVarInitClick();
    // "Загружать последний активный список переменных": stores AV at once.
    void setLoadLastActive(bool on);
    // SBExit before the window closes: the value block is emptied, so reads are bad until the
    // next VarInit.
    void SBExitClick();

    // Adds a line to this side's pane ("[ERROR]-" + text for an error) and, with toMain and
    // when the main window's pane can take the focus, "[FOPC]-" / "[ERROR][FOPC]-" + text to
    // the main window's pane.
    void WorkMes(const std::string& text, bool toMain, bool error);

    // State, for the views and tests.
    VariableTree& tree() { return tree_; }
    bool loadLastActive() const { return loadLastActive_; }
    const std::vector<std::string>& paneLines() const { return paneLines_; }
    // The window position read by LoadIni (or the default rule), not yet fitted to a screen.
    sett::WindowPosition position() const { return position_; }
    bool positionStored() const { return positionStored_; }
    ScreenRect mainWindowFrame() const {
        return context_.mainWindowFrame ? context_.mainWindowFrame() : ScreenRect{};
    }
    std::string clientCountText() const;
    std::string settingsFile() const;
    std::string lastActiveFile() const;
    Prompts& prompts() { return context_.prompts; }

    // What the windows show of the running server beside the tree, and the trends of the items
    // someone watches.
    const LiveValues& live() const { return live_; }
    TrendRecorder& trends() { return trends_; }
    // Once a second (the program's timer): a sample of every watched item.
    void tick();
    // The value block as the trends read it.
    std::optional<double> valueOf(int itemId) const { return context_.values.read(itemId); }

private:
    void FormCreate();
    void loadTree(bool group);
    void changeTree(const std::function<void(VariableTree&)>& edit);
    // VarInit with the current records and lists; reports as the menu command does.
    // Returns the error text of the run, if any.
    std::optional<std::string> runVarInit();
    std::optional<IniFile> variableLists();
    void appendPane(const std::string& line);
    // A line for the main window's pane alone (when it can take the focus).
    void mainPaneLine(const std::string& line);

public:
    // The main pane's line after VarInit rebuilt the tables.
    static std::string varInitDoneText(const DeviceTable& table);

private:
    OpcShellContext context_;
    OpcShellView view_;
    LiveValues live_;
    TrendRecorder trends_;
    VariableTree tree_;
    bool loadLastActive_ = false;
    sett::WindowPosition position_;
    bool positionStored_ = false;
    std::vector<std::string> paneLines_;
    bool destroyed_ = false;
};

}  // namespace tav
