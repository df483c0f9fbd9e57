/*
 * Drives the TFOPCS main window, built on EditorFixture's scripted prompts and temporary data
 * folder, and finds widgets by object name. Prompts supplies queued inputs and answers and records
 * the messages shown. Most tests first open a database by queuing its path and calling
 * BEPutDBClick, and only then is editing enabled. The checks cover the start state, grid and row
 * loading, saving control changes, add mode with its checks, column widths, key filters and exit
 * confirmation.
 */
#include "config_tool/TFOPCS.h"

#include <gtest/gtest.h>

#include <QStatusBar>

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>

#include "EditorTestSupport.h"

namespace tav::settool {
namespace {

using test::EditorFixture;

class Window : public EditorFixture {
protected:
    // Replaces any earlier window. The two port names become the CBPort list, which the first test
    // sees with count 2 and ttyS0 current.
    TFOPCS& makeWindow() {
        window =
            std::make_unique<TFOPCS>(prompts, dataDir, std::vector<std::string>{"ttyS0", "ttyUSB0"},
                                     true, std::chrono::milliseconds(50));
        return *window;
    }

    // Looks a widget up among the window's children by objectName; a missing one is reported with
    // its name.
    template <typename W>
    W* child(const char* name) {
        W* w = window->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }

    // Types one character into a widget as the keyboard would.
    static void type(QWidget* target, const QString& text) {
        // Key code 0 with text: the text alone carries the character. sendEvent delivers
        // synchronously, so the widget has reacted when type returns.
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, text);
        QApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, text);
        QApplication::sendEvent(target, &release);
    }

    // Owned by the fixture, so each test's window is destroyed when that test ends.
    std::unique_ptr<TFOPCS> window;
};

// Before a database is opened, the pages, add and delete are disabled, apply and cancel are
// hidden, and the editor counts as saved.
TEST_F(Window, StartsWithTheTablePageAndEditingDisabled) {
    auto& w = makeWindow();
    EXPECT_EQ(w.windowTitle().toStdString(), "Настройка системы сбора данных");
    auto* pages = child<QTabWidget>("PageC");
    ASSERT_EQ(pages->count(), 4);
    const char* titles[] = {"Таблица приборов", "     Вычислитель     ", "Модем и СОМ-порт",
                            "Общие настройки"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(pages->tabText(i).toStdString(), titles[i]);
    }
    EXPECT_EQ(pages->currentIndex(), 0);
    EXPECT_FALSE(pages->isEnabled());
    EXPECT_FALSE(child<QAction>("AADDp")->isEnabled());
    EXPECT_FALSE(child<QAction>("ASubP")->isEnabled());
    // isVisibleTo is used because this window is never shown, and plain isVisible would be false
    // for every widget.
    EXPECT_FALSE(child<QPushButton>("BApplay")->isVisibleTo(&w));
    EXPECT_FALSE(child<QPushButton>("BCanc")->isVisibleTo(&w));
    EXPECT_FALSE(child<QToolButton>("SBOpen")->isVisibleTo(&w));
    EXPECT_EQ(child<QToolButton>("BEPutDB")->toolTip().toStdString(), "Указать путь");
    EXPECT_EQ(child<QToolButton>("SBOpen")->toolTip().toStdString(), "Открыть таблицу настроек");
    EXPECT_TRUE(w.editor().saved());

    const std::tuple<const char*, const char*, QKeySequence> actions[] = {
        {"ASav", "Сохранить", QKeySequence(Qt::CTRL | Qt::Key_S)},
        {"AF2Ex", "Закрыть", QKeySequence(Qt::CTRL | Qt::Key_X)},
        {"AADDp", "Добавить прибор", QKeySequence(Qt::CTRL | Qt::Key_F1)},
        {"ASubP", "Удалить прибор", QKeySequence(Qt::CTRL | Qt::Key_F2)},
        {"NCrtDb", "Создать базу данных", QKeySequence()},
        {"N2", "Распечатка таблицы настроек", QKeySequence()},
        {"NExit", "Выход", QKeySequence()},
    };
    for (const auto& [name, text, keys] : actions) {
        auto* a = child<QAction>(name);
        EXPECT_EQ(a->text().toStdString(), text) << name;
        EXPECT_EQ(a->shortcut(), keys) << name;
    }
    // Menu titles are compared with their & accelerator marks, joined by "|".
    QStringList menus;
    for (QAction* a : w.menuBar()->actions()) {
        menus << a->text();
    }
    EXPECT_EQ(menus.join("|").toStdString(), "&Файл|К&оманды|Се&рвис|Выход");

    // The port list and the values shown before any instrument.
    auto* port = child<QComboBox>("CBPort");
    EXPECT_EQ(port->count(), 2);
    EXPECT_EQ(port->currentText().toStdString(), "ttyS0");
    EXPECT_EQ(child<QComboBox>("CBStopB")->currentText().toStdString(), "1");
    EXPECT_EQ(child<QComboBox>("CBDataB")->currentText().toStdString(), "8");
    EXPECT_EQ(child<QComboBox>("CBKontrol")->currentText().toStdString(), "Hardware");
    EXPECT_EQ(child<QComboBox>("CBParity")->currentText().toStdString(), "None");
    EXPECT_EQ(child<QSpinBox>("SECD")->value(), 90);
    EXPECT_EQ(child<QSpinBox>("SEUNum")->singleStep(), 100);
    EXPECT_EQ(child<QSpinBox>("SEUNum")->maximum(), 1000000);
    EXPECT_EQ(child<QLineEdit>("EPribName")->maxLength(), 35);
}

// Opening a database fills the grid, the group list and the controls from the current row.
TEST_F(Window, OpeningShowsTheGridWithoutCodAndLoadsTheCurrentRow) {
    databaseWithTable();
    insert("Котельная", "Узел 1", 7, "ТАВ-913.M", 200);
    insert("Цех", "Узел 2", 3, "ТАВ-914.R", 100);
    auto& w = makeWindow();
    // The queued input answers the path prompt that BEPutDBClick opens.
    prompts.inputs.push_back(dbPath());
    w.BEPutDBClick();
    EXPECT_TRUE(prompts.messages().empty());
    EXPECT_EQ(child<QLineEdit>("EPutDB")->text().toStdString(), dbPath());
    EXPECT_TRUE(child<QTabWidget>("PageC")->isEnabled());
    EXPECT_TRUE(child<QAction>("AADDp")->isEnabled());
    auto* grid = child<QTableView>("DBGrid1");
    EXPECT_EQ(grid->model()->rowCount(), 2);
    // Column 0 is COD, per the Columns test order, and stays hidden.
    EXPECT_TRUE(grid->isColumnHidden(0));
    EXPECT_FALSE(grid->isColumnHidden(1));
    EXPECT_EQ(grid->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(child<QLineEdit>("EPribName")->text().toStdString(), "Узел 2");
    auto* group = child<QComboBox>("CBGroup");
    EXPECT_EQ(group->count(), 2);

    // Moving in the grid shows that row; sorting keeps COD hidden.
    grid->setCurrentIndex(grid->model()->index(1, 2));
    EXPECT_EQ(child<QLineEdit>("EPribName")->text().toStdString(), "Узел 1");
    EXPECT_EQ(child<QSpinBox>("SENumPrib")->value(), 7);
    EXPECT_EQ(child<QComboBox>("CBTipPrib")->currentText().toStdString(), "ТАВ-913.M");
    // Column 2 is PrName. Re-sorting must keep COD hidden and the grid's current row equal to the
    // editor's, still on "Узел 1".
    w.DBGrid1TitleClick(2);
    EXPECT_EQ(w.editor().orderColumn(), "PrName");
    EXPECT_TRUE(grid->isColumnHidden(0));
    EXPECT_EQ(grid->currentIndex().row(), w.editor().currentRow());
    EXPECT_EQ(child<QLineEdit>("EPribName")->text().toStdString(), "Узел 1");
}

// Each control change marks the editor unsaved, and ASav writes them all into the current row.
TEST_F(Window, ControlChangesReachTheCurrentRowOnSave) {
    databaseWithTable();
    insert("Котельная", "Узел 1", 7, "ТАВ-913.M", 200, 1);
    auto& w = makeWindow();
    prompts.inputs.push_back(dbPath());
    w.BEPutDBClick();
    child<QLineEdit>("ETnum")->setText("8-800");
    child<QSpinBox>("SEKZad")->setValue(30);
    child<QCheckBox>("CBxMod")->setChecked(true);
    child<QButtonGroup>("RGTipP")->button(1)->click();
    EXPECT_FALSE(w.editor().saved());
    child<QAction>("ASav")->trigger();
    EXPECT_TRUE(w.editor().saved());
    EXPECT_EQ(stored("Узел 1", "Telef").toString().toStdString(), "8-800");
    EXPECT_EQ(stored("Узел 1", "TimeKm").toInt(), 30);
    EXPECT_EQ(stored("Узел 1", "UModem").toInt(), 1);
    EXPECT_EQ(stored("Узел 1", "RSTip").toString().toStdString(), "RS-485");
    EXPECT_EQ(stored("Узел 1", "ToUse").toInt(), 1);

    // A model chosen from the list sets the byte delay.
    auto* model = child<QComboBox>("CBTipPrib");
    // setCurrentIndex does not emit activated in Qt, so the test emits it to stand for a user's
    // choice. Index 4 gives delay 1 and index 0 gives 10.
    model->setCurrentIndex(4);
    emit model->activated(4);
    EXPECT_EQ(child<QSpinBox>("SEZWriteB")->value(), 1);
    model->setCurrentIndex(0);
    emit model->activated(0);
    EXPECT_EQ(child<QSpinBox>("SEZWriteB")->value(), 10);
}

TEST_F(Window, AddModeShowsItsButtonsOfferedValuesAndThePageOfAFailedCheck) {
    databaseWithTable();
    insert("Котельная", "Узел 1", 7, "ТАВ-913.M", 700);
    auto& w = makeWindow();
    prompts.inputs.push_back(dbPath());
    w.BEPutDBClick();
    // Stop bits are changed before adding. Port settings carry into the new instrument, so "2"
    // stays shown and is stored.
    child<QComboBox>("CBStopB")->setCurrentIndex(2);
    // The largest branch is 700, so add mode offers 800 and switches to page 1, the instrument
    // page.
    w.ADDPrExecute();
    auto* pages = child<QTabWidget>("PageC");
    EXPECT_EQ(pages->currentIndex(), 1);
    EXPECT_TRUE(child<QPushButton>("BApplay")->isVisibleTo(&w));
    EXPECT_TRUE(child<QPushButton>("BCanc")->isVisibleTo(&w));
    EXPECT_EQ(child<QSpinBox>("SEUNum")->value(), 800);
    EXPECT_EQ(child<QLineEdit>("EPribName")->text().toStdString(), "");
    EXPECT_EQ(child<QComboBox>("CBStopB")->currentText().toStdString(), "2");

    child<QLineEdit>("EPribName")->setText("Узел 2");
    child<QComboBox>("CBTipPrib")->setCurrentIndex(3);
    child<QComboBox>("CBGroup")->setEditText("Цех");
    // The modem is on with no phone, so the check fails on ETnum, whose TabS3 page is tab 2.
    child<QCheckBox>("CBxMod")->setChecked(true);
    // Earlier messages are cleared so only this check's message is compared.
    prompts.shown.clear();
    w.BApplayClick();
    EXPECT_EQ(prompts.messages(),
              std::vector<std::string>{"При добавлении прибора все поля должны быть заполнены!"});
    EXPECT_EQ(pages->currentIndex(), 2);  // the phone number is on the port page
    EXPECT_TRUE(w.editor().addMode());

    // With the phone filled the check passes, and the row is stored, add mode ends, and the grid
    // moves to the new row.
    child<QLineEdit>("ETnum")->setText("123");
    w.BApplayClick();
    EXPECT_FALSE(w.editor().addMode());
    EXPECT_FALSE(child<QPushButton>("BApplay")->isVisibleTo(&w));
    EXPECT_EQ(stored("Узел 2", "Branch").toInt(), 800);
    EXPECT_EQ(stored("Узел 2", "PStB").toString().toStdString(), "2");
    EXPECT_EQ(stored("Узел 2", "Telef").toString().toStdString(), "123");
    EXPECT_EQ(child<QTableView>("DBGrid1")->currentIndex().row(), w.editor().currentRow());
    EXPECT_EQ(child<QLineEdit>("EPribName")->text().toStdString(), "Узел 2");
}

TEST_F(Window, GridCaptionsShowWholeAndTheStatusBarSaysWhatWasDone) {
    freshDatabase();
    auto& w = makeWindow();
    prompts.inputs.push_back(dbPath());
    w.BEPutDBClick();
    ASSERT_TRUE(w.editor().editingEnabled());
    auto* grid = child<QTableView>("DBGrid1");
    // Captions are measured with the header's own font; column 0 is skipped as the hidden COD.
    const QFontMetrics metrics(grid->horizontalHeader()->font());
    for (int c = 1; c < grid->model()->columnCount(); ++c) {
        const QString caption = grid->model()->headerData(c, Qt::Horizontal).toString();
        EXPECT_GE(grid->columnWidth(c), metrics.horizontalAdvance(caption))
            << caption.toStdString();
    }
    EXPECT_EQ(w.statusBar()->currentMessage().toStdString(), "Открыта база данных " + dbPath());
}

TEST_F(Window, KeyFiltersRefuseUnderscoreAndTypingInTheLists) {
    freshDatabase();
    auto& w = makeWindow();
    prompts.inputs.push_back(dbPath());
    w.BEPutDBClick();
    ASSERT_TRUE(w.editor().editingEnabled());
    auto* name = child<QLineEdit>("EPribName");
    // The underscore is dropped by the name field's key filter, and each refusal shows
    // kReservedCharacter.
    type(name, "a");
    type(name, "_");
    type(name, "b");
    EXPECT_EQ(name->text().toStdString(), "ab");
    // The keyboard's keys reach the group box itself, not its line edit.
    auto* group = child<QComboBox>("CBGroup");
    type(group, "_");
    type(group, "x");
    // An underscore sent straight to the group box's line edit is refused too, making the third
    // message.
    type(group->lineEdit(), "_");
    type(group, "y");
    EXPECT_EQ(group->currentText().toStdString(), "xy");
    EXPECT_EQ(prompts.messages(), (std::vector<std::string>{kReservedCharacter, kReservedCharacter,
                                                            kReservedCharacter}));
    // Pasted text is not filtered.
    name->insert("_c");
    EXPECT_EQ(name->text().toStdString(), "ab_c");

    prompts.shown.clear();
    auto* parity = child<QComboBox>("CBParity");
    // Letters typed into the parity list change neither its choice nor the messages.
    type(parity, "O");
    type(parity, "E");
    EXPECT_EQ(parity->currentText().toStdString(), "None");
    EXPECT_TRUE(prompts.shown.empty());
}

TEST_F(Window, ExitAsksWithUnsavedChangesAndCancelKeepsTheWindow) {
    auto& w = makeWindow();
    w.show();
    child<QLineEdit>("EMStr1")->setText("ATZ0");
    EXPECT_FALSE(w.editor().saved());
    // Answers are taken in order; Cancel keeps the window open.
    prompts.answers.push_back(PromptAnswer::Cancel);
    w.NExitClick();
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(prompts.messages(), std::vector<std::string>{InstrumentEditor::kLeaveQuestion});
    // The window's close button asks the same.
    prompts.answers.push_back(PromptAnswer::Cancel);
    // Closing the window goes through the same question, and the second queued Cancel keeps it
    // open again.
    w.close();
    EXPECT_TRUE(w.isVisible());
    w.NExitClick();  // the default answer is OK
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(w.closeConfirmed());
    // Leaving with OK does not write the settings file, so the unsaved modem string is dropped.
    EXPECT_FALSE(fileExists(settingsFilePath(dataDir)));
}

// Nothing changed since start, so the editor is saved and exit shows no prompt.
TEST_F(Window, ExitRightAfterStartAsksNothing) {
    auto& w = makeWindow();
    w.show();
    w.NExitClick();
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(prompts.shown.empty());
}

}  // namespace
}  // namespace tav::settool
