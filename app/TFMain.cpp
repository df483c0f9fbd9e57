/*
 * Builds the server's Qt main window, which only mirrors ServerShell and passes the user's actions
 * to it. build creates the widgets and connects each action to a shell method, usually followed by
 * refresh. refresh rebuilds the group box, the instrument list, the radio buttons and the menu
 * checks from the shell's state. While it does so, the refreshing_ flag is set, so the signals
 * those changes fire are not sent back to the shell. Closing goes through the shell's password and
 * confirmation check. The file also appends pane lines with trimming and opens the operator guide
 * and the About box.
 */
#include "app/TFMain.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "ProductVersion.h"
#include "app/TFSet.h"
#include "publish/LiveValues.h"
#include "publish/VariableTreeModel.h"

namespace tav {

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Each button's id is its index in items, so the ids 0..2 match the integer codes of the shell's
// RG1 and RGS.
QButtonGroup* radioGroup(QWidget* parent, QVBoxLayout* layout, const QString& title,
                         const QStringList& items) {
    auto* box = new QGroupBox(title, parent);
    auto* inner = new QVBoxLayout(box);
    auto* group = new QButtonGroup(box);
    for (int i = 0; i < items.size(); ++i) {
        auto* b = new QRadioButton(items[i], box);
        group->addButton(b, i);
        inner->addWidget(b);
    }
    layout->addWidget(box);
    return group;
}

}  // namespace

TFMain::TFMain(ServerShell& shell, std::function<void()> openOpcWindow)
    : shell_(shell), openOpcWindow_(std::move(openOpcWindow)) {
    setWindowTitle("TAV-847");
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // build must come before refresh, because refresh reads and fills the widgets it creates.
    build();
    refresh();
    resize(440, 640);
}

void TFMain::build() {
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);

    auto* buttons = new QHBoxLayout;
    SBegin = new QToolButton(central);
    SBegin->setText("▶");
    SBegin->setShortcut(QKeySequence(Qt::Key_F5));
    SStop = new QToolButton(central);
    SStop->setText("■");
    SStop->setShortcut(QKeySequence(Qt::Key_F6));
    SPSet = new QToolButton(central);
    SPSet->setText("⚙");
    SPSet->setToolTip("Настройки программы");
    buttons->addWidget(SBegin);
    buttons->addWidget(SStop);
    buttons->addWidget(SPSet);
    buttons->addStretch();
    layout->addLayout(buttons);

    layout->addWidget(new QLabel("Группы приборов", central));
    CBGrMain = new QComboBox(central);
    // The filter on the combo box and the list is what lets eventFilter swallow typed characters.
    CBGrMain->installEventFilter(this);
    layout->addWidget(CBGrMain);
    CLPrBox = new QListWidget(central);
    CLPrBox->installEventFilter(this);
    layout->addWidget(CLPrBox);
    auto* marks = new QHBoxLayout;
    BAll = new QPushButton("Выделить все", central);
    BOne = new QPushButton("Выделить группу", central);
    marks->addWidget(BAll);
    marks->addWidget(BOne);
    layout->addLayout(marks);
    RG1 = radioGroup(central, layout, "Опрашивать...",
                     {"все приборы", "группу приборов", "текущий прибор"});
    RGS = radioGroup(central, layout, "Для передачи данных использовать...",
                     {"DDE - server", "OPC - server", "Оба сервера"});
    Memo1 = new QPlainTextEdit(central);
    Memo1->setReadOnly(true);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    layout->addWidget(Memo1, 1);
    setCentralWidget(central);

    auto* file = menuBar()->addMenu("&Файл");
    auto* exitAll = file->addAction("Остановить опрос и закрыть программу");
    exitAll->setObjectName("MFExit");
    // Both exit menu entries only close the window, so leaving always goes through closeEvent and
    // the shell's close query.
    connect(exitAll, &QAction::triggered, this, &QWidget::close);
    auto* run = menuBar()->addMenu("Выполнить");
    NSetPr = run->addAction("Принять настройки схем учета прибора");
    NSetPr->setObjectName("NSetPr");
    OPC2 = run->addAction("Открыть OPC-сервер");
    OPC2->setObjectName("OPC2");
    auto* settings = menuBar()->addMenu("&Настройки");
    MAvtoLoad = settings->addAction("Загружать программу при включении компьютера");
    MAvtoLoad->setCheckable(true);
    MAvtoAsk = settings->addAction("Начинать опрос приборов автоматически");
    MAvtoAsk->setCheckable(true);
    auto* n3 = settings->addAction("Настройки программы");
    auto* help = menuBar()->addMenu("Помощь");
    auto* guide = help->addAction("Руководство оператора");
    guide->setObjectName("MGuide");
    guide->setShortcut(QKeySequence(Qt::Key_F1));
    connect(guide, &QAction::triggered, this, [this] { openOperatorGuide(); });
    auto* about = help->addAction("О программе...");
    auto* exitMenu = menuBar()->addAction("Выход");
    exitMenu->setObjectName("MExit");
    connect(exitMenu, &QAction::triggered, this, &QWidget::close);

    connect(SBegin, &QToolButton::clicked, this, [this] {
        shell_.SBeginClick();
        refresh();
    });
    connect(SStop, &QToolButton::clicked, this, [this] {
        shell_.SStopClick();
        refresh();
    });
    connect(SPSet, &QToolButton::clicked, this, [this] { SPSetClick(); });
    connect(n3, &QAction::triggered, this, [this] {
        // SPSetClick already reloads and refreshes. The dialog is shown without waiting, so this
        // second LoadIni runs while the dialog is still open.
        SPSetClick();
        shell_.LoadIni();
        refresh();
    });
    connect(NSetPr, &QAction::triggered, this, [this] {
        shell_.NSetPrClick();
        refresh();
    });
    connect(OPC2, &QAction::triggered, this, [this] {
        if (openOpcWindow_) {
            openOpcWindow_();
        }
    });
    connect(MAvtoLoad, &QAction::triggered, this, [this] {
        shell_.MAvtoLoadClick();
        refresh();
    });
    connect(MAvtoAsk, &QAction::triggered, this, [this] {
        shell_.MAvtoAskClick();
        refresh();
    });
    connect(about, &QAction::triggered, this, [this] { MAPClick(); });
    connect(BAll, &QPushButton::clicked, this, [this] {
        shell_.BAllClick();
        refresh();
    });
    connect(BOne, &QPushButton::clicked, this, [this] {
        shell_.BOneClick();
        refresh();
    });
    // clear and addItem inside refresh fire this signal; the guard keeps those changes from
    // reaching the shell as group changes.
    connect(CBGrMain, &QComboBox::currentTextChanged, this, [this](const QString& text) {
        if (!refreshing_) {
            shell_.ChangGr(text.toStdString());
            refresh();
        }
    });
    // setCheckState and setIcon during a refresh also fire itemChanged, so only a change made by
    // the user outside a refresh reaches the shell.
    connect(CLPrBox, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
        if (!refreshing_) {
            shell_.PribChecked(CLPrBox->row(item), item->checkState() == Qt::Checked);
            refresh();
        }
    });
    connect(CLPrBox, &QListWidget::currentRowChanged, this, [this](int row) {
        // Clearing the list reports row -1; that row, and rows set during a refresh, are not
        // passed on. A plain selection does not rebuild the window.
        if (!refreshing_ && row >= 0) {
            shell_.CLPrBoxClick(row);
        }
    });
    // The choice is only stored in the shell; nothing else changes, so no refresh is needed.
    connect(RG1, &QButtonGroup::idClicked, this, [this](int id) { shell_.RG1 = id; });
    connect(RGS, &QButtonGroup::idClicked, this, [this](int id) { shell_.RGS = id; });
}

void TFMain::refreshStates() {
    // Changing an item's icon reports the item changed, as a click on its check box does.
    const bool wasRefreshing = refreshing_;
    refreshing_ = true;
    for (int i = 0; i < CLPrBox->count(); ++i) {
        const InstrumentHealth* h = shell_.lineHealth(i);
        // An instrument with no health record is drawn and described as NotPolled.
        const InstrumentState state = h ? h->currentState() : InstrumentState::NotPolled;
        QPixmap mark(12, 12);
        mark.fill(VariableTreeModel::stateColour(state));
        QListWidgetItem* item = CLPrBox->item(i);
        item->setIcon(QIcon(mark));
        item->setToolTip(q(h ? healthText(*h) : std::string(stateText(state))));
        // The state is also kept in the item's data as an int, alongside the colour and tooltip.
        item->setData(Qt::UserRole, static_cast<int>(state));
    }
    refreshing_ = wasRefreshing;
}

void TFMain::refresh() {
    refreshing_ = true;
    CBGrMain->clear();
    for (const auto& g : shell_.groups()) {
        CBGrMain->addItem(q(g));
    }
    // The current group is set after the items are added, because setCurrentText only selects an
    // item that is already in the box.
    CBGrMain->setCurrentText(q(shell_.groupText()));
    // The list is rebuilt from scratch, so the check marks and names always come from the shell
    // and never from the old widgets.
    CLPrBox->clear();
    for (const auto& line : shell_.lines()) {
        auto* item = new QListWidgetItem(q(line.name), CLPrBox);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(line.marked ? Qt::Checked : Qt::Unchecked);
    }
    CLPrBox->setCurrentRow(shell_.selectedLine());
    refreshStates();
    // button returns null for an id outside 0..2; in that case no radio button is checked.
    if (auto* b = RG1->button(shell_.RG1)) {
        b->setChecked(true);
    }
    if (auto* b = RGS->button(shell_.RGS)) {
        b->setChecked(true);
    }
    SBegin->setEnabled(shell_.sBeginEnabled());
    SBegin->setToolTip(shell_.sBeginHint());
    // Exactly one of start and stop is enabled, depending on whether the poll plan is running.
    SStop->setEnabled(!shell_.sBeginEnabled());
    SStop->setToolTip(shell_.sStopHint());
    MAvtoLoad->setChecked(shell_.MAvtoLoad);
    MAvtoAsk->setChecked(shell_.MAvtoAsk);
    refreshing_ = false;
}

void TFMain::appendPaneLine(const QString& line) {
    Memo1->appendPlainText(line);
    // The pane keeps at most 2100 lines: lines 3 to 103 go when it passes that.
    if (Memo1->document()->blockCount() > static_cast<int>(kPaneLineLimit)) {
        // The whole text is split, the block after the kept head lines is cut out, and the text is
        // set again.
        QStringList lines = Memo1->toPlainText().split('\n');
        lines.erase(lines.begin() + kPaneKeptHead, lines.begin() + kPaneKeptHead + kPaneTrimCount);
        Memo1->setPlainText(lines.join('\n'));
        // Resetting the text moves the view, so the scroll bar is pushed back to the end to keep
        // the newest line in sight.
        Memo1->verticalScrollBar()->setValue(Memo1->verticalScrollBar()->maximum());
    }
}

bool TFMain::paneAvailable() const {
    return isVisible() && isEnabled();
}

bool TFMain::eventFilter(QObject* watched, QEvent* event) {
    // The group box and the instrument list cannot be typed into.
    if ((watched == CBGrMain || watched == CLPrBox) && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Returning true consumes a printable key. Keys with no text or a non-printable character,
        // such as the arrow keys, still reach the widget.
        if (!key->text().isEmpty() && key->text().at(0).isPrint()) {
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void TFMain::closeEvent(QCloseEvent* event) {
    if (shell_.FormCloseQuery()) {
        event->accept();
        // closed() is emitted only when the shell allows the close; a refused close is ignored and
        // the window stays open.
        emit closed();
    } else {
        event->ignore();
    }
}

void TFMain::SPSetClick() {
    // The dialog is shown without waiting and deletes itself on close, so nothing here owns it
    // afterwards.
    auto* dialog = new TFSet(shell_, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    shell_.LoadIni();
    refresh();
}

std::string TFMain::operatorGuidePath() {
    // Installed: <prefix>/bin/TAV847 and <prefix>/share/doc/tav847/README.md; in a build tree
    // the README of the sources.
    const QString installed =
        QCoreApplication::applicationDirPath() + "/../share/doc/tav847/README.md";
    if (QFileInfo::exists(installed)) {
        // The canonical path resolves the "/.." part of the installed location.
        return QFileInfo(installed).canonicalFilePath().toStdString();
    }
    const QString source = QStringLiteral(TAV847_SOURCE_README);
    // An empty result means neither the installed guide nor the build tree's README exists.
    return QFileInfo::exists(source) ? source.toStdString() : std::string();
}

void TFMain::openOperatorGuide() {
    const std::string path = operatorGuidePath();
    // A missing file and a failed open give the same box; the path is added only when a file was
    // found but could not be opened.
    if (path.empty() || !openUrl(QUrl::fromLocalFile(QString::fromStdString(path)))) {
        shell_.prompts().message(
            "Руководство оператора не найдено" + (path.empty() ? std::string() : ": " + path),
            PromptIcon::Information);
    }
}

void TFMain::MAPClick() {
    showAboutBox(this);
}

// The box is not modal and deletes itself on close; OK closes it.
void showAboutBox(QWidget* parent) {
    auto* box = new QDialog(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle("О программе TAV847");
    auto* layout = new QVBoxLayout(box);
    auto* title = new QLabel("<b>ТАВ-847 OPC</b><br>сервер", box);
    layout->addWidget(title);
    layout->addWidget(new QLabel("Версия 2007.07.23", box));
    layout->addWidget(new QLabel(QString("Версия сборки %1").arg(kProductVersion), box));
    layout->addWidget(new QLabel("Сбор данных с вычислителей и измерительных приборов", box));
    auto* ok = new QDialogButtonBox(QDialogButtonBox::Ok, box);
    QObject::connect(ok, &QDialogButtonBox::accepted, box, &QDialog::close);
    layout->addWidget(ok);
    box->show();
}

}  // namespace tav
