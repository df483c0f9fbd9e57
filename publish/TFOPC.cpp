#include "TFOPC.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <exception>
#include <stdexcept>

#include "DataDir.h"
#include "Files.h"
#include "RunLog.h"
#include "SettIni.h"
#include "TreeBuilder.h"
#include "TreeFile.h"
#include "VarInit.h"
#include "VariableListFile.h"
#include "VariableTreeModel.h"

namespace tav {

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

const char* kNotDone = "операция не выполнена";

// Restores the cursor however the work ends.
class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

sett::DesktopOrigin desktopOrigin() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return {};
    }
    const QRect area = screen->availableGeometry();
    return {area.left(), area.top()};
}

}  // namespace

TFOPC::TFOPC(TFOPCContext context, QWidget* parent)
    : QMainWindow(parent), context_(std::move(context)) {
    FormCreate();
}

TFOPC::~TFOPC() {
    FormDestroy();
}

std::string TFOPC::settingsFile() const {
    return settingsFilePath(context_.dataDir);
}

std::string TFOPC::lastActiveFile() const {
    return context_.dataDir + "Setting/" + kLastActiveTreeFile;
}

bool TFOPC::loadLastActive() const {
    return NActiveVar->isChecked();
}

void TFOPC::buildWindow() {
    setWindowTitle(kOpcWindowCaption);
    setObjectName("TFOPC");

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

    model_ = new VariableTreeModel(tree_, this);
    TreeV = new QTreeView(central);
    TreeV->setObjectName("TreeV");
    TreeV->setHeaderHidden(true);
    TreeV->setModel(model_);
    TreeV->setExpandsOnDoubleClick(true);
    connect(TreeV, &QTreeView::doubleClicked, this,
            [this](const QModelIndex& index) { model_->toggleCheck(index); });
    layout->addWidget(TreeV, 1);

    Memo1 = new QPlainTextEdit(central);
    Memo1->setObjectName("Memo1");
    Memo1->setReadOnly(true);
    layout->addWidget(Memo1);
    setCentralWidget(central);

    Timer = new QTimer(this);
    Timer->setObjectName("Timer");
    Timer->setInterval(500);
    connect(Timer, &QTimer::timeout, this, [this] { TimerTimer(); });

    buildMenu();
    adjustSize();
}

void TFOPC::buildMenu() {
    QMenuBar* MMOpc = menuBar();
    MMOpc->setObjectName("MMOpc");
    NExec = MMOpc->addMenu("&Выполнить");
    NExec->setObjectName("NExec");
    const auto item = [this](QMenu* menu, const char* name, const char* caption,
                             void (TFOPC::*handler)()) {
        QAction* action = menu->addAction(caption);
        action->setObjectName(name);
        connect(action, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
        return action;
    };
    OPCReg = item(NExec, "OPCReg", "Зарегистрировать OPC сервер", &TFOPC::OPCRegClick);
    OPCUnReg = item(NExec, "OPCUnReg", "Удалить регистрацию OPC сервера", &TFOPC::OPCUnRegClick);
    NExec->addSeparator();
    NLoadAllPV =
        item(NExec, "NLoadAllPV", "Загрузить переменные по всем приборам", &TFOPC::NLoadAllPVClick);
    NLoadGPV =
        item(NExec, "NLoadGPV", "Загрузить переменные по группе приборов", &TFOPC::NLoadGPVClick);
    NExec->addSeparator();
    NVLoad = item(NExec, "NVLoad", "Загрузить список переменных", &TFOPC::NVLoadClick);
    NVSave = item(NExec, "NVSave", "Сохранить список переменных", &TFOPC::NVSaveClick);
    NExec->addSeparator();
    NVarInit = item(NExec, "NVarInit", "Инициализировать переменные", &TFOPC::NVarInitClick);

    NSet = MMOpc->addMenu("&Настройки");
    NSet->setObjectName("NSet");
    // A checkable action toggles itself when triggered; the handler then stores the new state.
    NActiveVar = NSet->addAction("Загружать последний активный список переменных ");
    NActiveVar->setObjectName("NActiveVar");
    NActiveVar->setCheckable(true);
    connect(NActiveVar, &QAction::triggered, this, [this] {
        const bool checked = NActiveVar->isChecked();
        const auto error = IniFileStore(settingsFile()).update([checked](IniFile& ini) {
            sett::writeLoadLastActive(ini, checked);
        });
        if (error) {
            WorkMes("NActiveVarClick: " + *error, false, true);
        }
    });

    NExit = MMOpc->addAction("Выход");
    NExit->setObjectName("NExit");
    connect(NExit, &QAction::triggered, this, [this] { NExitClick(); });
}

void TFOPC::FormCreate() {
    buildWindow();
    LoadIni();
    if (NActiveVar->isChecked() && fileExists(lastActiveFile())) {
        const std::string path = lastActiveFile();
        std::optional<std::string> error;
        model_->change([&](VariableTree& tree) { error = loadTreeFile(path, tree); });
        if (!error) {
            WorkMes("Автоматически загружено дерево переменных из файла " + path, false, false);
        } else {
            WorkMes("FormCreate: " + *error, true, true);
        }
        if (auto failure = runVarInit()) {
            context_.prompts.message("MyOPC: " + *failure, PromptIcon::Error);
        }
    }
    Timer->start();
}

void TFOPC::Open() {
    QCoreApplication::processEvents();
    show();
    raise();
    activateWindow();
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
    }
}

void TFOPC::LoadIni() {
    const int mainHeight = context_.mainWindowHeight ? context_.mainWindowHeight() : 0;
    IniFile ini;
    if (fileExists(settingsFile())) {
        ini = IniFileStore(settingsFile()).load();
    }
    const auto settings = sett::readOpcWindowSettings(ini, desktopOrigin(), mainHeight);
    move(settings.position.left, settings.position.top);
    NActiveVar->setChecked(settings.loadLastActive.value_or(false));
}

void TFOPC::SaveIni() {
    const sett::WindowPosition position{x(), y()};
    const auto error = IniFileStore(settingsFile()).update([position](IniFile& ini) {
        sett::writeOpcWindowPosition(ini, position);
    });
    if (error) {
        WorkMes("SaveIni: " + *error, true, true);
    }
}

void TFOPC::FormDestroy() {
    if (destroyed_) {
        return;
    }
    destroyed_ = true;
    Timer->stop();
    SaveIni();
    const std::string path = lastActiveFile();
    if (auto error = saveTreeFile(tree_, path)) {
        WorkMes("FormDestroy: " + *error, false, true);
    } else {
        WorkMes("Дерево переменных успешно сохранено в файл " + path, false, false);
    }
}

void TFOPC::appendPane(const std::string& line) {
    Memo1->appendPlainText(q(line));
}

std::vector<std::string> TFOPC::paneLines() const {
    std::vector<std::string> lines;
    const QString text = Memo1->toPlainText();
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

void TFOPC::WorkMes(const std::string& text, bool toMain, bool error) {
    try {
        appendPane(error ? "[ERROR]-" + text : text);
        if (toMain && context_.mainPaneCanFocus && context_.mainPaneCanFocus() &&
            context_.mainPaneLine) {
            context_.mainPaneLine((error ? "[ERROR][FOPC]-" : "[FOPC]-") + text);
        }
    } catch (const std::exception& e) {
        appendPane(e.what());
    }
}

void TFOPC::OPCRegClick() {
    try {
        if (context_.registerServer && context_.registerServer()) {
            WorkMes("OPC-сервер успешно зарегистрирован.", true, false);
        } else {
            WorkMes(std::string("Регистрация OPC-сервера: ") + kNotDone, true, true);
        }
    } catch (const std::exception& e) {
        WorkMes(std::string("Регистрация OPC-сервера: ") + e.what(), true, true);
    }
}

void TFOPC::OPCUnRegClick() {
    try {
        if (context_.unregisterServer && context_.unregisterServer()) {
            WorkMes("Регистрация OPC-сервера успешно удалена.", true, false);
        } else {
            WorkMes(std::string("Удаление регистрации OPC-сервера: ") + kNotDone, true, true);
        }
    } catch (const std::exception& e) {
        WorkMes(std::string("Удаление регистрации OPC-сервера: ") + e.what(), true, true);
    }
}

std::optional<IniFile> TFOPC::variableLists() const {
    const std::string path = context_.dataDir + "Setting/" + kVariableListFileName;
    if (!fileExists(path)) {
        return std::nullopt;
    }
    std::string error;
    IniFile lists = IniFileStore(path).load(&error);
    if (!error.empty()) {
        throw std::runtime_error(error);
    }
    return lists;
}

void TFOPC::loadTree(bool group) {
    std::vector<InstrumentRow> rows;
    std::optional<IniFile> lists;
    try {
        if (!context_.instrumentRows) {
            throw std::runtime_error("no instrument table");
        }
        if (auto error = context_.instrumentRows(rows)) {
            throw std::runtime_error(*error);
        }
        lists = variableLists();
    } catch (const std::exception& e) {
        context_.prompts.message(e.what(), PromptIcon::Error);
        return;
    }
    if (rows.empty()) {
        context_.prompts.beep();
        context_.prompts.message("Таблица настроек приборов ПУСТА!", PromptIcon::Information);
        const LocalDateTime now = context_.clock.localNow();
        appendPane(formatDate(now) + " " + formatTime(now) + " - Таблица настроек ПУСТА.");
        return;
    }
    std::optional<std::string> groupName;
    if (group) {
        groupName = context_.groupText ? context_.groupText() : std::string();
    }
    model_->change([&](VariableTree& tree) { buildVariableTree(tree, rows, lists, groupName); });
}

void TFOPC::NLoadAllPVClick() {
    loadTree(false);
}

void TFOPC::NLoadGPVClick() {
    loadTree(true);
}

void TFOPC::NVLoadClick() {
    const auto path = context_.prompts.openFile(context_.dataDir + "Setting/", kTreeFileFilter,
                                                kTreeFileExtension);
    if (!path) {
        return;
    }
    std::optional<std::string> error;
    model_->change([&](VariableTree& tree) {
        tree.clear();
        error = loadTreeFile(*path, tree);
    });
    if (error) {
        WorkMes(*error, false, true);
    } else {
        WorkMes("Дерево переменных успешно загружено из файла " + *path, false, false);
    }
}

void TFOPC::NVSaveClick() {
    const auto path =
        context_.prompts.saveFile(context_.dataDir + "Setting/", kTreeFileFilter,
                                  kTreeFileExtension, "Сохранить дерево переменных в файл ");
    if (!path) {
        return;
    }
    if (auto error = saveTreeFile(tree_, *path)) {
        WorkMes(*error, false, true);
    } else {
        WorkMes("Дерево переменных успешно сохранено в файл " + *path, false, false);
    }
}

std::optional<std::string> TFOPC::runVarInit() {
    std::vector<InstrumentRow> rows;
    std::optional<IniFile> lists;
    try {
        if (!context_.instrumentRows) {
            return "no instrument table";
        }
        if (auto error = context_.instrumentRows(rows)) {
            return error;
        }
        lists = variableLists();
    } catch (const std::exception& e) {
        return e.what();
    }
    VarInitResult result;
    {
        WaitCursor cursor;
        result = VarInit(tree_, rows, lists, context_.registry, context_.values);
    }
    if (result.error) {
        WorkMes(*result.error, true, true);
    }
    if (result.noVariables) {
        context_.prompts.beep();
        WorkMes(std::string("VarInit: ") + kNoVariablesText, false, true);
        context_.prompts.message(kNoVariablesText, PromptIcon::Warning);
    }
    return std::nullopt;
}

void TFOPC::NVarInitClick() {
    if (auto failure = runVarInit()) {
        WorkMes("VarInit: " + *failure, true, true);
    }
}

void TFOPC::NActiveVarClick() {
    NActiveVar->trigger();
}

void TFOPC::NExitClick() {
    close();
}

void TFOPC::SBExitClick() {
    context_.values.clear();
    close();
}

void TFOPC::TimerTimer() {
    const int count = context_.clientCount ? context_.clientCount() : 0;
    Label1->setText(q(kClientCountCaption + std::to_string(count)));
}

void TFOPC::closeEvent(QCloseEvent* event) {
    const PromptAnswer answer =
        context_.prompts.message(kCloseQuestion, PromptIcon::Warning, PromptButtons::OkNo);
    if (answer == PromptAnswer::Ok) {
        event->accept();
    } else {
        event->ignore();
    }
}

}  // namespace tav
