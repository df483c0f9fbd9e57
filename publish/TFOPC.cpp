/*
 * Builds the OPC window as a Qt view over OpcShell. Construction builds the widgets and the menu,
 * copies the pane lines the shell already holds, and attaches an OpcShellView. That view's
 * callbacks add pane lines, wrap tree edits in the model, switch a wait cursor and report the
 * position. It then places the window and starts both timers. Menu actions call OpcShell handlers
 * through member pointers. Timer copies the client count every 500 ms, and LiveTimer re-reads the
 * live cells of the rows on screen every second.
 */
#include "publish/TFOPC.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>

#include "publish/TrendWindow.h"
#include "publish/VariableTreeModel.h"
#include "publish/WindowPlacement.h"

namespace tav {

namespace {

// fromStdString reads the bytes as UTF-8, so the Cyrillic captions and pane lines must arrive in
// UTF-8.
QString q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

// A null window or one not yet on a screen falls back to the primary screen; with no screen at all
// the empty rect comes back, and callers treat a zero width or height as "no display".
ScreenRect availableScreenArea(const QWidget* window) {
    const QScreen* screen =
        window && window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return {};
    }
    const QRect area = screen->availableGeometry();
    return {area.left(), area.top(), area.width(), area.height()};
}

void placeOnScreen(QWidget& window, sett::WindowPosition wanted,
                   std::optional<ScreenRect> besideFrame) {
    const ScreenRect area = availableScreenArea(&window);
    // The frame's decorations are outside the window's own size.
    const QSize decorations = window.frameGeometry().size() - window.size();
    if (area.width > 0 && area.height > 0) {
        // Room for the window itself is the area minus the decorations, so the whole frame fits:
        // area 1280x720 with 8x34 decorations gives 1272x686, and a 1300x600 window is cut to
        // 1272x600.
        const QSize most(area.width - decorations.width(), area.height - decorations.height());
        if (window.width() > most.width() || window.height() > most.height()) {
            window.resize(window.size().boundedTo(most));
        }
    }
    // The frame size is read again after the resize, so the placement rule sees the size the
    // window now has.
    const QSize frame = window.frameGeometry().size();
    const sett::WindowPosition at =
        besideFrame ? placeBeside(wanted, *besideFrame, frame.width(), frame.height(), area)
                    : fitOnScreen(wanted, frame.width(), frame.height(), area);
    window.move(at.left, at.top);
}

// buildWindow must run first: Memo1, the model and NActiveVar are used right below. Lines already
// in the shell are copied here; later ones arrive through view.paneLine.
TFOPC::TFOPC(OpcShell& shell, QWidget* parent) : QMainWindow(parent), shell_(shell) {
    buildWindow();
    for (const auto& line : shell_.paneLines()) {
        Memo1->appendPlainText(q(line));
    }
    NActiveVar->setChecked(shell_.loadLastActive());
    OpcShellView view;
    view.paneLine = [this](const std::string& line) { Memo1->appendPlainText(q(line)); };
    // Expansion and column widths are lost when the model is reset, so showInstruments opens the
    // instrument rows and sizes the name column again after every change of the tree's shape.
    view.treeChange = [this](const std::function<void(VariableTree&)>& edit) {
        model_->change(edit);
        showInstruments();
    };
    // Override cursors stack in Qt, so each busy(true) needs its busy(false) or the wait cursor
    // stays.
    view.busy = [](bool on) {
        if (on) {
            QApplication::setOverrideCursor(Qt::WaitCursor);
        } else {
            QApplication::restoreOverrideCursor();
        }
    };
    view.position = [this] { return sett::WindowPosition{x(), y()}; };
    shell_.attachView(std::move(view));
    showInstruments();
    // A position read from Sett.Ini is only fitted to the screen; without one the window goes
    // beside the main window's frame, which may be an empty rect when there are no windows.
    placeOnScreen(*this, shell_.position(),
                  shell_.positionStored() ? std::nullopt
                                          : std::optional<ScreenRect>(shell_.mainWindowFrame()));
    Timer->start();
    LiveTimer->start();
}

TFOPC::~TFOPC() {
    // The view's lambdas capture this, so the shell must drop them before the widgets go.
    shell_.detachView();
}

void TFOPC::buildWindow() {
    setWindowTitle(kOpcWindowCaption);
    setObjectName("TFOPC");
    // The main window stays on top of other windows; so does this one, or it would open
    // behind the main window wherever the two overlap.
    setWindowFlag(Qt::WindowStaysOnTopHint, true);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    auto* top = new QHBoxLayout;
    SBExit = new QToolButton(central);
    SBExit->setObjectName("SBExit");
    SBExit->setAutoRaise(true);
    SBExit->setToolTip("Закрыть OPC-server");
    SBExit->setIcon(style()->standardIcon(QStyle::SP_DialogCloseButton));
    connect(SBExit, &QToolButton::clicked, this, [this] { SBExitClick(); });
    Label1 = new QLabel(kClientCountCaption, central);
    Label1->setObjectName("Label1");
    top->addWidget(SBExit);
    top->addWidget(Label1, 1);
    layout->addLayout(top);

    // The model is parented to the window and reads the shell's tree directly. setLive gives it
    // the value and quality columns.
    model_ = new VariableTreeModel(shell_.tree(), this);
    model_->setLive(&shell_.live());
    TreeV = new QTreeView(central);
    TreeV->setObjectName("TreeV");
    TreeV->setModel(model_);
    TreeV->setExpandsOnDoubleClick(true);
    TreeV->setUniformRowHeights(true);
    TreeV->header()->setStretchLastSection(true);
    TreeV->setColumnWidth(VariableTreeModel::kName, 250);
    TreeV->setColumnWidth(VariableTreeModel::kValue, 100);
    TreeV->setColumnWidth(VariableTreeModel::kQuality, 120);
    connect(TreeV, &QTreeView::doubleClicked, this, [this](const QModelIndex& index) {
        // A double-click on any column toggles the check mark held in that row's name cell.
        model_->toggleCheck(index.siblingAtColumn(VariableTreeModel::kName));
    });
    TreeV->setContextMenuPolicy(Qt::CustomContextMenu);
    // The menu appears only for nodes that LiveValues maps to an item id. exec blocks until a
    // choice is made, and only the trend action opens a window.
    connect(TreeV, &QTreeView::customContextMenuRequested, this, [this](const QPoint& at) {
        const QModelIndex index = TreeV->indexAt(at);
        const TreeNode* node = model_->nodeAt(index);
        if (!node || !shell_.live().itemIdOf(*node)) {
            return;
        }
        QMenu menu(this);
        QAction* trend = menu.addAction("Тренд значения...");
        if (menu.exec(TreeV->viewport()->mapToGlobal(at)) == trend) {
            openTrend(index);
        }
    });
    // The stretch factors 4 and 1 give the tree four fifths of the spare height and the pane one
    // fifth.
    layout->addWidget(TreeV, 4);

    Memo1 = new QPlainTextEdit(central);
    Memo1->setObjectName("Memo1");
    Memo1->setReadOnly(true);
    layout->addWidget(Memo1, 1);
    setCentralWidget(central);

    Timer = new QTimer(this);
    Timer->setObjectName("Timer");
    Timer->setInterval(500);
    connect(Timer, &QTimer::timeout, this, [this] { TimerTimer(); });
    LiveTimer = new QTimer(this);
    LiveTimer->setObjectName("LiveTimer");
    LiveTimer->setInterval(1000);
    connect(LiveTimer, &QTimer::timeout, this, [this] { refreshVisibleRows(); });

    buildMenu();
    // adjustSize takes the size hint first. The width then grows to the caption plus 160 px, and
    // to at least 600x480. For example, a 300 px caption gives 460, so the window is max(hint,
    // 460, 600) wide.
    adjustSize();
    // Wide enough for the whole caption (with room for the title bar's buttons) and the live
    // columns; placeOnScreen makes it smaller on a small screen.
    const int captionWidth = fontMetrics().horizontalAdvance(windowTitle()) + 160;
    resize(std::max({width(), captionWidth, 600}), std::max(height(), 480));
}

void TFOPC::showInstruments() {
    // Depth 0 is the root and depth 1 the ports; expanding both puts the instrument rows in sight.
    TreeV->expandToDepth(1);
    // The instrument rows carry number, name and model; the hint covers the rows in view only,
    // so this stays cheap for a large tree.
    constexpr int kNarrowest = 250;
    constexpr int kWidest = 480;
    TreeV->resizeColumnToContents(VariableTreeModel::kName);
    // The measured name width is kept between 250 and 480 px.
    const int name = std::clamp(TreeV->columnWidth(VariableTreeModel::kName), kNarrowest, kWidest);
    // The live part is the value and quality columns, plus room for a date-time text and 20 px.
    const int live = TreeV->columnWidth(VariableTreeModel::kValue) +
                     TreeV->columnWidth(VariableTreeModel::kQuality) +
                     fontMetrics().horizontalAdvance("00.00.0000 00:00:00") + 20;
    // The window grows for them where the screen has room, so the live columns stay in sight;
    // where it has none the name gives way.
    // Margins, frame and scroll bar around the columns (the layout may not have run yet).
    const int outside = style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 40;
    // Example: a name of 300 and a live part of 100+120+130+20=370, with a 16 px scroll bar giving
    // outside=56, want 726. A 600 px window then grows to 726, or only to the room left between
    // its frame and the screen's right edge.
    const int wanted = name + live + outside;
    if (wanted > width()) {
        const ScreenRect area = availableScreenArea(this);
        const int decorations = frameGeometry().width() - width();
        const int room =
            area.width > 0 ? area.left + area.width - frameGeometry().left() - decorations : wanted;
        resize(std::max(width(), std::min(wanted, room)), height());
    }
    // The name gets what the window leaves after the live part and the margins, at most its
    // measured width and at least 250. For example, 680-56-370 gives 254.
    TreeV->setColumnWidth(VariableTreeModel::kName,
                          std::max(kNarrowest, std::min(name, width() - outside - live)));
}

void TFOPC::buildMenu() {
    QMenuBar* MMOpc = menuBar();
    MMOpc->setObjectName("MMOpc");
    NExec = MMOpc->addMenu("&Выполнить");
    NExec->setObjectName("NExec");
    // Each action is named like its menu item and calls the given OpcShell handler through the
    // member pointer; the returned action is kept in the field of the same name.
    const auto item = [this](QMenu* menu, const char* name, const char* caption,
                             void (OpcShell::*handler)()) {
        QAction* action = menu->addAction(caption);
        action->setObjectName(name);
        connect(action, &QAction::triggered, this, [this, handler] { (shell_.*handler)(); });
        return action;
    };
    OPCReg = item(NExec, "OPCReg", "Зарегистрировать OPC сервер", &OpcShell::OPCRegClick);
    OPCUnReg = item(NExec, "OPCUnReg", "Удалить регистрацию OPC сервера", &OpcShell::OPCUnRegClick);
    NExec->addSeparator();
    NLoadAllPV = item(NExec, "NLoadAllPV", "Загрузить переменные по всем приборам",
                      &OpcShell::NLoadAllPVClick);
    NLoadGPV = item(NExec, "NLoadGPV", "Загрузить переменные по группе приборов",
                    &OpcShell::NLoadGPVClick);
    NExec->addSeparator();
    NVLoad = item(NExec, "NVLoad", "Загрузить список переменных", &OpcShell::NVLoadClick);
    NVSave = item(NExec, "NVSave", "Сохранить список переменных", &OpcShell::NVSaveClick);
    NExec->addSeparator();
    NVarInit = item(NExec, "NVarInit", "Инициализировать переменные", &OpcShell::NVarInitClick);

    NSet = MMOpc->addMenu("&Настройки");
    NSet->setObjectName("NSet");
    // A checkable action toggles itself when triggered; the shell then stores the new state.
    NActiveVar = NSet->addAction("Загружать последний активный список переменных ");
    NActiveVar->setObjectName("NActiveVar");
    NActiveVar->setCheckable(true);
    connect(NActiveVar, &QAction::triggered, this,
            [this] { shell_.setLoadLastActive(NActiveVar->isChecked()); });

    NExit = MMOpc->addAction("Выход");
    NExit->setObjectName("NExit");
    connect(NExit, &QAction::triggered, this, [this] { NExitClick(); });
}

void TFOPC::Open() {
    // Pending events are handled first so the window shows with the state set up before this call.
    QCoreApplication::processEvents();
    const bool first = !isVisible();
    show();
    if (first) {
        // Now with the frame's decorations; on X11 they come a moment later.
        placeOnScreen(*this, {x(), y()});
        QTimer::singleShot(300, this, [this] { placeOnScreen(*this, {x(), y()}); });
    }
    raise();
    activateWindow();
    // Several event passes let the show, raise and activation be handled before Open returns.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
    }
}

std::vector<std::string> TFOPC::paneLines() const {
    std::vector<std::string> lines;
    const QString text = Memo1->toPlainText();
    // An empty pane gives no lines rather than one empty line from split.
    if (text.isEmpty()) {
        return lines;
    }
    for (const QString& line : text.split('\n')) {
        lines.push_back(line.toStdString());
    }
    return lines;
}

std::string TFOPC::clientCountText() const {
    return Label1->text().toStdString();
}

bool TFOPC::loadLastActive() const {
    return NActiveVar->isChecked();
}

void TFOPC::NActiveVarClick() {
    // trigger flips the check and emits triggered, so the shell stores AV just as after a menu
    // click.
    NActiveVar->trigger();
}

void TFOPC::NExitClick() {
    close();
}

void TFOPC::SBExitClick() {
    // The shell empties the value block before the question is asked, so this happens whether or
    // not the close is then confirmed.
    shell_.SBExitClick();
    close();
}

void TFOPC::refreshVisibleRows() {
    if (!isVisible()) {
        return;
    }
    const QRect area = TreeV->viewport()->rect();
    QModelIndex index = TreeV->indexAt(area.topLeft());
    QModelIndex first;
    QModelIndex last;
    // Rows are walked with indexBelow from the top visible one until a row starts below the
    // viewport. Rows in collapsed branches are never visited.
    while (index.isValid() && TreeV->visualRect(index).top() <= area.bottom()) {
        // refreshLive takes rows of one parent, so a change of parent sends the run so far. For
        // example, a1, a2 under A, then B, then b1 under B give the runs [a1,a2], [B] and [b1].
        if (first.isValid() && index.parent() != first.parent()) {
            model_->refreshLive(first, last);
            first = QModelIndex();
        }
        if (!first.isValid()) {
            first = index;
        }
        last = index;
        index = TreeV->indexBelow(index);
    }
    // This sends the last run; with no visible row both indexes are invalid.
    model_->refreshLive(first, last);
}

TrendWindow* TFOPC::openTrend(const QModelIndex& index) {
    const TreeNode* node = model_->nodeAt(index);
    const auto id = node ? shell_.live().itemIdOf(*node) : std::nullopt;
    if (!id) {
        return nullptr;
    }
    // A variable sits under a system, which sits under its instrument, so the grandparent names
    // the trend; without one only the caption is used.
    const TreeNode* instrument = node->parent ? node->parent->parent : nullptr;
    const std::string name =
        (instrument ? shell_.live().labelOf(*instrument) + " / " : std::string()) +
        node->data.Caption;
    // The trend window is parented to this one and kept on top like it, or it would open behind.
    auto* window = new TrendWindow(shell_, *id, name, this);
    window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    window->show();
    return window;
}

TrendWindow* TFOPC::openFirstTrend() {
    // A flow when there is one: it moves, where settings and marks stand still.
    const TreeNode* first = nullptr;
    const TreeNode* flow = nullptr;
    // Nodes without an item id and those keepsGoodQuality accepts are skipped. first is the first
    // node left and flow the first captioned "q1"; flow wins when found.
    shell_.tree().forEach([&](const TreeNode& node) {
        const auto id = shell_.live().itemIdOf(node);
        if (!id || keepsGoodQuality(node.data.Caption)) {
            return;
        }
        if (!first) {
            first = &node;
        }
        if (!flow && node.data.Caption == "q1") {
            flow = &node;
        }
    });
    if (flow) {
        first = flow;
    }
    if (!first) {
        return nullptr;
    }
    TreeV->scrollTo(model_->indexOf(first));  // its branch opens
    // scrollTo has opened the branch; the view is then returned to its top.
    TreeV->scrollToTop();
    return openTrend(model_->indexOf(first));
}

void TFOPC::TimerTimer() {
    Label1->setText(q(shell_.clientCountText()));
}

void TFOPC::closeEvent(QCloseEvent* event) {
    const PromptAnswer answer =
        shell_.prompts().message(kCloseQuestion, PromptIcon::Warning, PromptButtons::OkNo);
    if (answer == PromptAnswer::Ok) {
        event->accept();
    } else {
        event->ignore();
    }
}

}  // namespace tav
