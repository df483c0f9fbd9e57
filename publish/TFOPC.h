#pragma once

#include <QMainWindow>
#include <optional>
#include <string>
#include <vector>

#include "publish/OpcShell.h"
#include "publish/WindowPlacement.h"

class QAction;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QTimer;
class QToolButton;
class QTreeView;

namespace tav {

class VariableTreeModel;

// The OPC window: a view over the OpcShell (its variable tree with check marks, its pane, its
// menu commands). The window holds no logic of its own but where a window has it: closing,
// placing itself on the screen, the client count refreshed every 500 ms by Timer.
//
//  - Construction attaches the window to the shell (which must outlive it), shows the shell's
//    pane lines so far, and places the window at the shell's position, moved onto the screen
//    where it would not fit. The window is not shown yet: call Open().
//  - Closing (SBExit, NExit, the close box) asks kCloseQuestion; OK hides the window (the shell
//    keeps the tree and the tables), No keeps it. SBExit first empties VarValues.
//  - Destruction detaches it from the shell.
//
// Every handler is a public method, so tests drive the window without showing it. Main thread.
class TFOPC final : public QMainWindow {
    Q_OBJECT
public:
    explicit TFOPC(OpcShell& shell, QWidget* parent = nullptr);
    ~TFOPC() override;

    // Processes pending events, shows the window, raises it and processes events again.
    void Open();

    void NActiveVarClick();
    void NExitClick();
    void SBExitClick();
    void TimerTimer();
    // Once a second: the live cells of the rows on screen are read again (rows scrolled away
    // or in collapsed branches cost nothing).
    void refreshVisibleRows();
    // "Тренд значения...": a trend window of the variable of `index` (nothing for a node that
    // is not a published variable). Returns the window, owned by this one.
    class TrendWindow* openTrend(const QModelIndex& index);
    // The trend of the first flow (q1) of the tree, else of its first published variable (for
    // pictures of the program).
    class TrendWindow* openFirstTrend();

    OpcShell& shell() { return shell_; }
    VariableTreeModel& treeModel() { return *model_; }
    std::vector<std::string> paneLines() const;
    std::string clientCountText() const;
    bool loadLastActive() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildWindow();
    // Opens the tree down to its instruments and widens the name column for their rows.
    void showInstruments();
    void buildMenu();

    OpcShell& shell_;
    VariableTreeModel* model_ = nullptr;

    QToolButton* SBExit = nullptr;
    QLabel* Label1 = nullptr;
    QTreeView* TreeV = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    QTimer* Timer = nullptr;
    QTimer* LiveTimer = nullptr;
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

// The available area of the screen a window is on (the primary screen before it is shown).
ScreenRect availableScreenArea(const QWidget* window);

// Moves a top-level window to `wanted`, or onto its screen where it would not fit there
// (fitOnScreen, or placeBeside the frame `besideFrame` when given); a window larger than the
// screen is first made as small as the screen.
void placeOnScreen(QWidget& window, sett::WindowPosition wanted,
                   std::optional<ScreenRect> besideFrame = std::nullopt);

}  // namespace tav
