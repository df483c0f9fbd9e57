/*
 * Holds the logic of the OPC window without widgets: the variable tree, the window settings, a
 * pane of messages and the menu handlers. Construction loads the settings and, when enabled, the
 * last active tree, then runs VarInit; FormDestroy saves the position and the tree once. The
 * handlers build or load the tree through changeTree so an attached view can follow the edit.
 * VarInit rebuilds the device table and value block that MyOPC and LiveValues read. Messages go
 * through WorkMes to the window's pane and, on request, to the main window's pane.
 */
#include "publish/OpcShell.h"

#include <exception>
#include <stdexcept>

#include "common/DataDir.h"
#include "common/RunLog.h"
#include "platform/Calendar.h"
#include "platform/Files.h"
#include "publish/TreeBuilder.h"
#include "publish/TreeFile.h"
#include "publish/VarInit.h"
#include "publish/VariableListFile.h"

namespace tav {

namespace {

const char* kNotDone = "операция не выполнена";

// Shows the view's wait cursor while the object lives, however the work ends.
class BusyWhile {
public:
    explicit BusyWhile(const OpcShellView& view) : view_(view) {
        if (view_.busy) {
            view_.busy(true);
        }
    }
    ~BusyWhile() {
        if (view_.busy) {
            view_.busy(false);
        }
    }
    BusyWhile(const BusyWhile&) = delete;
    BusyWhile& operator=(const BusyWhile&) = delete;

private:
    const OpcShellView& view_;
};

}  // namespace

// LiveValues asks for instrument rows through this lambda each time. An error from instrumentRows
// is dropped, and the rows gathered so far, possibly none, are returned.
OpcShell::OpcShell(OpcShellContext context)
    : context_(std::move(context)),
      live_(context_.registry, context_.values, context_.health, context_.legacyQuality, [this] {
          std::vector<InstrumentRow> rows;
          if (context_.instrumentRows) {
              (void)context_.instrumentRows(rows);
          }
          return rows;
      }) {
    FormCreate();
}

// Samples the trends at the current local time, reading each item identifier from the value block.
void OpcShell::tick() {
    trends_.sample(oleDateOf(context_.clock.localNow()),
                   [this](int id) { return context_.values.read(id); });
}

OpcShell::~OpcShell() {
    FormDestroy();
}

std::string OpcShell::settingsFile() const {
    return settingsFilePath(context_.dataDir);
}

std::string OpcShell::lastActiveFile() const {
    return context_.dataDir + "Setting/" + kLastActiveTreeFile;
}

std::string OpcShell::clientCountText() const {
    const int count = context_.clientCount ? context_.clientCount() : 0;
    return kClientCountCaption + std::to_string(count);
}

// With a view attached, the edit goes through the view's hook; without one, tree_ is edited
// directly.
void OpcShell::changeTree(const std::function<void(VariableTree&)>& edit) {
    if (view_.treeChange) {
        view_.treeChange(edit);
    } else {
        edit(tree_);
    }
}

void OpcShell::FormCreate() {
    LoadIni();
    // The tree is loaded only when the setting is on and the file exists.
    if (loadLastActive_ && fileExists(lastActiveFile())) {
        const std::string path = lastActiveFile();
        std::optional<std::string> error;
        changeTree([&](VariableTree& tree) { error = loadTreeFile(path, tree); });
        if (!error) {
            WorkMes("Автоматически загружено дерево переменных из файла " + path, false, false);
        } else {
            // The partial tree is saved under this name at the end: keep the damaged one first.
            std::string keptAs;
            std::string text = "FormCreate: " + *error;
            // keepDamagedFile returns failure text, or fills keptAs with the name the copy was
            // saved under.
            if (auto failure = keepDamagedFile(path, keptAs)) {
                text += " (копия файла не сохранена: " + *failure + ")";
            } else {
                text += " (файл сохранён как " + keptAs + ")";
            }
            WorkMes(text, true, true);
            if (context_.runLogLine) {
                // A failing run log is ignored so construction still finishes.
                try {
                    context_.runLogLine(" [FOPC] " + text);
                } catch (const std::exception&) {
                }
            }
        }
        // VarInit runs even after a failed load, working on whatever part of the tree was read.
        if (auto failure = runVarInit()) {
            context_.prompts.message("MyOPC: " + *failure, PromptIcon::Error);
        }
    }
}

void OpcShell::LoadIni() {
    const int mainHeight = mainWindowFrame().height;
    IniFile ini;
    // A missing settings file leaves an empty IniFile, so readOpcWindowSettings falls back to its
    // defaults.
    if (fileExists(settingsFile())) {
        ini = IniFileStore(settingsFile()).load();
    }
    const auto settings = sett::readOpcWindowSettings(ini, context_.desktop, mainHeight);
    position_ = settings.position;
    positionStored_ = settings.positionStored;
    loadLastActive_ = settings.loadLastActive.value_or(false);
}

void OpcShell::SaveIni() {
    // The view's current position wins; without a view, the position loaded by LoadIni is written
    // back.
    if (view_.position) {
        position_ = view_.position();
    }
    const sett::WindowPosition position = position_;
    const auto error = IniFileStore(settingsFile()).update([position](IniFile& ini) {
        sett::writeOpcWindowPosition(ini, position);
    });
    if (error) {
        WorkMes("SaveIni: " + *error, true, true);
    }
}

void OpcShell::FormDestroy() {
    // The guard makes a second call, such as the destructor after an explicit FormDestroy, do
    // nothing.
    if (destroyed_) {
        return;
    }
    destroyed_ = true;
    SaveIni();
    const std::string path = lastActiveFile();
    // The tree is saved to the last-active file whether or not automatic loading is on.
    if (auto error = saveTreeFile(tree_, path)) {
        WorkMes("FormDestroy: " + *error, false, true);
    } else {
        WorkMes("Дерево переменных успешно сохранено в файл " + path, false, false);
    }
}

std::string OpcShell::varInitDoneText(const DeviceTable& table) {
    // Only nonzero identifiers count as published. Entries with {5, 0, 7} and {0} give "приборов
    // 2, переменных 2".
    std::size_t published = 0;
    for (const TDevVar& entry : table.DevVars) {
        for (std::int32_t id : entry.VarIds) {
            published += id != 0;
        }
    }
    return "Таблицы переменных перестроены: приборов " + std::to_string(table.DevVars.size()) +
           ", переменных " + std::to_string(published);
}

void OpcShell::mainPaneLine(const std::string& line) {
    try {
        // The line is dropped silently unless the main pane reports it can take focus and a sink
        // exists.
        if (context_.mainPaneCanFocus && context_.mainPaneCanFocus() && context_.mainPaneLine) {
            context_.mainPaneLine(line);
        }
    } catch (const std::exception& e) {
        appendPane(e.what());
    }
}

void OpcShell::appendPane(const std::string& line) {
    paneLines_.push_back(line);
    if (view_.paneLine) {
        view_.paneLine(line);
    }
}

// The flag is written straight to the settings file, so it applies at the next start even if the
// window is never closed normally.
void OpcShell::setLoadLastActive(bool on) {
    loadLastActive_ = on;
    const auto error = IniFileStore(settingsFile()).update([on](IniFile& ini) {
        sett::writeLoadLastActive(ini, on);
    });
    if (error) {
        WorkMes("NActiveVarClick: " + *error, false, true);
    }
}

void OpcShell::SBExitClick() {
    context_.values.clear();
}

// An error gets the "[ERROR]-" prefix on this pane and "[ERROR][FOPC]-" on the main pane; a
// failure while writing lands on this pane as plain exception text.
void OpcShell::WorkMes(const std::string& text, bool toMain, bool error) {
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

void OpcShell::OPCRegClick() {
    try {
        // A missing handler counts the same as a failed registration.
        if (context_.registerServer && context_.registerServer()) {
            WorkMes("OPC-сервер успешно зарегистрирован.", true, false);
        } else {
            WorkMes(std::string("Регистрация OPC-сервера: ") + kNotDone, true, true);
        }
    } catch (const std::exception& e) {
        WorkMes(std::string("Регистрация OPC-сервера: ") + e.what(), true, true);
    }
}

void OpcShell::OPCUnRegClick() {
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

std::optional<IniFile> OpcShell::variableLists() {
    // A missing list file yields nullopt, not an error.
    const std::string path = context_.dataDir + "Setting/" + kVariableListFileName;
    if (!fileExists(path)) {
        return std::nullopt;
    }
    IniFileStore store(path);
    // Repair runs before loading, and its report goes to both panes as an error.
    if (auto repair = store.repairIfDamaged()) {
        WorkMes(IniFileStore::repairText(path, *repair), true, true);
    }
    std::string error;
    IniFile lists = store.load(&error);
    // The load error is thrown so that loadTree and runVarInit handle it with their other
    // failures.
    if (!error.empty()) {
        throw std::runtime_error(error);
    }
    return lists;
}

void OpcShell::loadTree(bool group) {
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
    // An empty instrument table leaves the tree untouched.
    if (rows.empty()) {
        context_.prompts.beep();
        context_.prompts.message("Таблица настроек приборов ПУСТА!", PromptIcon::Information);
        const LocalDateTime now = context_.clock.localNow();
        appendPane(formatDate(now) + " " + formatTime(now) + " - Таблица настроек ПУСТА.");
        return;
    }
    std::optional<std::string> groupName;
    // nullopt builds from all instruments; grouping with no groupText hook passes an empty group
    // name.
    if (group) {
        groupName = context_.groupText ? context_.groupText() : std::string();
    }
    changeTree([&](VariableTree& tree) { buildVariableTree(tree, rows, lists, groupName); });
}

void OpcShell::NLoadAllPVClick() {
    loadTree(false);
}

void OpcShell::NLoadGPVClick() {
    loadTree(true);
}

void OpcShell::NVLoadClick() {
    const auto path = context_.prompts.openFile(context_.dataDir + "Setting/", kTreeFileFilter,
                                                kTreeFileExtension);
    if (!path) {
        return;
    }
    std::optional<std::string> error;
    // The tree is cleared first, so a failed load leaves only the part read before the error.
    changeTree([&](VariableTree& tree) {
        tree.clear();
        error = loadTreeFile(*path, tree);
    });
    if (error) {
        WorkMes(*error, false, true);
    } else {
        WorkMes("Дерево переменных успешно загружено из файла " + *path, false, false);
    }
}

void OpcShell::NVSaveClick() {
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

// Returns text only for failures before VarInit starts. VarInit's own error is reported here
// through WorkMes, and nullopt is still returned.
std::optional<std::string> OpcShell::runVarInit() {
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
        // The wait cursor is scoped to VarInit alone and is reset even if VarInit throws.
        const BusyWhile busy(view_);
        result = VarInit(tree_, rows, lists, context_.registry, context_.values);
    }
    if (result.error) {
        WorkMes(*result.error, true, true);
    }
    if (result.noVariables) {
        context_.prompts.beep();
        WorkMes(std::string("VarInit: ") + kNoVariablesText, false, true);
        context_.prompts.message(kNoVariablesText, PromptIcon::Warning);
    } else if (!result.error) {
        // The summary is shown only when VarInit reported no error and found variables.
        mainPaneLine(varInitDoneText(*context_.registry.snapshot()));
    }
    return std::nullopt;
}

void OpcShell::NVarInitClick() {
    if (auto failure = runVarInit()) {
        WorkMes("VarInit: " + *failure, true, true);
    }
}

}  // namespace tav
