// The main window over its shell, offscreen: what it shows and what its controls do.
#include "app/TFMain.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>

#include <QCheckBox>
#include "ProductVersion.h"
#include "TempDir.h"
#include "app/TFSet.h"
#include "common/IniFile.h"
#include "platform/Files.h"
#include "platform/ManualClock.h"
#include "platform/ScriptedSerialPort.h"
#include "platform/qt/QtTranslations.h"
#include "publish/VariableTreeModel.h"

namespace tav {
namespace {

class TFMainTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The shell is rooted at dir.path(), and the settings database sits in TAV847/Setting
        // under it; the MQTT and Esc tests later read Sett.Ini back from that same folder.
        const std::string data = dir.path() + "/TAV847/";
        // These helpers signal success with a false value, so each step is asserted false, and a
        // failure ends SetUp before the shell is built.
        ASSERT_FALSE(createFolder(data + "Setting"));
        const std::string db = data + "Setting/TAV847Set.mdb";
        ASSERT_FALSE(writeEmptyDatabase(db));
        InstrumentTable t;
        ASSERT_FALSE(t.connect(db));
        ASSERT_FALSE(t.createInstrumentTable());
        std::vector<InstrumentRow> rows;
        // Three rows, two of them in one group. Branch is number times 100, so К1, К2 and Ц1 get
        // 100, 200 and 300; the health test looks up 200 to reach К2.
        for (auto [group, name, number] :
             {std::tuple{"Котельная", "К1", 1}, std::tuple{"Котельная", "К2", 2},
              std::tuple{"Цех", "Ц1", 3}}) {
            InstrumentRow r;
            r.grName = group;
            r.prName = name;
            r.prNum = number;
            r.prTip = "ТАВ-913.M";
            r.pNum = "ttyS0";
            r.branch = number * 100;
            rows.push_back(r);
        }
        ASSERT_FALSE(t.insertInstruments(rows));
        // The line sink writes through window, which is only assigned further down, so the shell
        // must not emit a pane line before the window exists.
        shell = std::make_unique<ServerShell>(ShellEnvironment{
            clock,
            prompts,
            [this](const std::string& l) { window->appendPaneLine(QString::fromStdString(l)); },
            [this](const std::string&) {
                // Every port the shell opens is a scripted port with no script, running on the
                // same manual clock.
                return std::make_unique<ScriptedSerialPort>(clock, nullptr);
            },
            dir.path(),
            "/opt/TAV847",
            dir.path() + "/autostart",
            {}});
        // The callback only counts how often the OPC view is asked for; ControlsReachTheShell
        // checks the count.
        window = std::make_unique<TFMain>(*shell, [this] { ++opcOpened; });
        // FormCreate runs only after the window exists, because it may already send lines to the
        // pane.
        ASSERT_TRUE(shell->FormCreate());
        window->refresh();
    }
    // Members are destroyed in reverse order, so window goes before shell, which it refers to, and
    // dir is removed last, after both.
    void TearDown() override { shell->ProgaExit(); }

    test::TempDir dir;
    // Fixed start time; nothing in these tests advances it.
    ManualClock clock{LocalDateTime{2026, 12, 12, 8, 0, 0, 0}};
    ScriptedPrompts prompts;
    std::unique_ptr<ServerShell> shell;
    std::unique_ptr<TFMain> window;
    int opcOpened = 0;
};

// Three rows give two distinct groups. The first group is shown with its two instruments, and both
// start unmarked. The stop button is disabled and its tooltip says polling is stopped.
TEST_F(TFMainTest, ShowsGroupsInstrumentsAndChoices) {
    EXPECT_EQ(window->windowTitle(), "TAV-847");
    ASSERT_EQ(window->CBGrMain->count(), 2);
    EXPECT_EQ(window->CBGrMain->currentText(), "Котельная");
    ASSERT_EQ(window->CLPrBox->count(), 2);
    EXPECT_EQ(window->CLPrBox->item(1)->text(), "К2");
    EXPECT_EQ(window->CLPrBox->item(0)->checkState(), Qt::Unchecked);
    EXPECT_TRUE(window->RG1->button(1)->isChecked()) << "the shown group by default";
    EXPECT_TRUE(window->RGS->button(1)->isChecked()) << "the OPC server by default";
    EXPECT_TRUE(window->SBegin->isEnabled());
    EXPECT_FALSE(window->SStop->isEnabled());
    EXPECT_EQ(window->SStop->toolTip(), "Опрос приборов остановлен...");
}

// Each control writes straight into the shell. Picking "Цех" narrows the list to Ц1 and makes 3
// the selected number. Marks land in shell->lines() at once, the radio choice lands in shell->RG1,
// and the OPC action fires the callback given at construction.
TEST_F(TFMainTest, ControlsReachTheShell) {
    window->CBGrMain->setCurrentText("Цех");
    ASSERT_EQ(window->CLPrBox->count(), 1);
    EXPECT_EQ(shell->SelPrNum(), 3);
    window->BAll->click();
    EXPECT_EQ(window->CLPrBox->item(0)->checkState(), Qt::Checked);
    window->CLPrBox->item(0)->setCheckState(Qt::Unchecked);
    EXPECT_EQ(shell->lines()[0].marked, false) << "the mark is stored at once";
    window->RG1->button(0)->click();
    EXPECT_EQ(shell->RG1, 0);
    window->OPC2->trigger();
    EXPECT_EQ(opcOpened, 1);
}

// Key presses on the group list leave the selection unchanged.
TEST_F(TFMainTest, TypingIntoTheListsIsIgnored) {
    const QString before = window->CBGrMain->currentText();
    QTest::keyClicks(window->CBGrMain, "zx");
    EXPECT_EQ(window->CBGrMain->currentText(), before);
}

// The pane holds 2000 lines. When it is trimmed, the first two lines stay and the oldest of the
// rest are dropped. For 2101 appended lines, 101 must go, namely 3 through 103, so the third line
// left is "104".
TEST_F(TFMainTest, PaneKeepsItsFirstTwoLinesWhenTrimmed) {
    window->Memo1->clear();
    for (int i = 1; i <= 2101; ++i) {
        window->appendPaneLine(QString::number(i));
    }
    const QStringList lines = window->Memo1->toPlainText().split('\n');
    ASSERT_EQ(lines.size(), 2000);
    EXPECT_EQ(lines[0], "1");
    EXPECT_EQ(lines[1], "2");
    EXPECT_EQ(lines[2], "104");
}

// The prompt's answer decides the close. No keeps the window open and records the question; Ok
// lets it close.
TEST_F(TFMainTest, ClosingAsksForConfirmation) {
    prompts.answers = {PromptAnswer::No};
    window->show();
    EXPECT_FALSE(window->close());
    EXPECT_EQ(prompts.messages().back(), "Вы действительно хотите закрыть программу?");
    prompts.answers = {PromptAnswer::Ok};
    EXPECT_TRUE(window->close());
}

TEST_F(TFMainTest, InstrumentLinesShowTheirStateColourAndHealth) {
    InstrumentHealth& h = shell->health().entry(200);  // К2, the second line of "Котельная"
    h.state = static_cast<int>(InstrumentState::Failing);
    h.consecutiveFailures = 6;
    window->refreshStates();
    // The state colour is read from the centre pixel of a 12×12 rendering of the line's icon.
    const auto colourOf = [&](int line) {
        return window->CLPrBox->item(line)->icon().pixmap(12, 12).toImage().pixelColor(6, 6);
    };
    EXPECT_EQ(colourOf(1), VariableTreeModel::stateColour(InstrumentState::Failing));
    EXPECT_EQ(colourOf(0), VariableTreeModel::stateColour(InstrumentState::NotPolled));
    const std::string tip = window->CLPrBox->item(1)->toolTip().toStdString();
    EXPECT_NE(tip.find("Состояние: нет связи"), std::string::npos) << tip;
    EXPECT_NE(tip.find("Ошибок подряд: 6"), std::string::npos) << tip;
    // Each refreshStates call repaints from the current health, so changing the state back changes
    // the colour back.
    h.state = static_cast<int>(InstrumentState::Good);
    window->refreshStates();
    EXPECT_EQ(colourOf(1), VariableTreeModel::stateColour(InstrumentState::Good));
}

// Loading the Russian catalogue reports true, and the standard Cancel text then comes back
// translated. English reports false because no catalogue is loaded for it.
TEST(QtTranslationsTest, StandardButtonsSpeakRussianOnARussianDesktop) {
    ASSERT_TRUE(installQtTranslations(*QCoreApplication::instance(), QLocale(QLocale::Russian)))
        << "Qt's translations (qt6-translations-l10n) are not installed";
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel").toStdString(), "Отмена");
    EXPECT_FALSE(installQtTranslations(*QCoreApplication::instance(), QLocale(QLocale::English)))
        << "English needs none";
}

TEST_F(TFMainTest, KeysStartAndStopPollingAndF1OpensTheOperatorGuide) {
    EXPECT_EQ(window->SBegin->shortcut(), QKeySequence(Qt::Key_F5));
    EXPECT_EQ(window->SStop->shortcut(), QKeySequence(Qt::Key_F6));
    std::string opened;
    // openUrl is replaced so that nothing is really opened; returning true stands for success, and
    // therefore no message may appear.
    window->openUrl = [&](const QUrl& url) {
        opened = url.toLocalFile().toStdString();
        return true;
    };
    window->findChild<QAction*>("MGuide")->trigger();
    EXPECT_EQ(opened, TFMain::operatorGuidePath());
    EXPECT_NE(opened.find("README.md"), std::string::npos);
    EXPECT_TRUE(prompts.messages().empty());
}

// Esc closes the settings dialog, and the settings are still written to Sett.Ini, just as when the
// dialog is closed normally. The checked CBNastrP box is stored as UseTime "1" in the Opros
// section.
TEST_F(TFMainTest, EscClosesTheSettingsDialogAndSavesAsCloseDoes) {
    window->show();
    window->SPSetClick();
    auto* dialog = window->findChild<TFSet*>();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(dialog->isVisible());
    dialog->CBNastrP->setChecked(true);
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_FALSE(dialog->isVisible());
    const IniFile ini = IniFile::fromBytes(test::readFile(dir.path() + "/TAV847/Setting/Sett.Ini"));
    EXPECT_EQ(ini.value("Opros", "UseTime"), "1");
}

// The MQTT page shows its defaults, and Esc writes every field into the MQTT section. The host is
// stored trimmed of its spaces, and QoS index 0 is stored as "0".
TEST_F(TFMainTest, TheMqttPageOfTheSettingsDialogEditsTheMqttSection) {
    window->show();
    window->SPSetClick();
    auto* dialog = window->findChild<TFSet*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->CBMqttEnabled->isChecked());
    EXPECT_EQ(dialog->EMqttHost->text(), "localhost");
    EXPECT_EQ(dialog->SMqttPort->value(), 1883);
    EXPECT_EQ(dialog->CBMqttQoS->currentText(), "1");
    // The site field is left empty, with a placeholder shown in its place.
    EXPECT_FALSE(dialog->EMqttSite->placeholderText().isEmpty()) << "the host name";
    dialog->CBMqttEnabled->setChecked(true);
    dialog->EMqttHost->setText(" broker.local ");
    dialog->SMqttPort->setValue(8883);
    dialog->EMqttSite->setText("Станция 3");
    dialog->CBMqttQoS->setCurrentIndex(0);
    dialog->EMqttUser->setText("tav");
    dialog->EMqttPasswordFile->setText("/etc/tav847/mqtt.pw");
    dialog->EMqttCAFile->setText("/etc/ssl/ca.pem");
    dialog->SMqttKeepAlive->setValue(60);
    dialog->CBMqttAllowWrites->setChecked(true);
    QTest::keyClick(dialog, Qt::Key_Escape);
    const IniFile ini = IniFile::fromBytes(test::readFile(dir.path() + "/TAV847/Setting/Sett.Ini"));
    EXPECT_EQ(ini.value("MQTT", "Enabled"), "1");
    EXPECT_EQ(ini.value("MQTT", "Host"), "broker.local");
    EXPECT_EQ(ini.value("MQTT", "Port"), "8883");
    EXPECT_EQ(ini.value("MQTT", "Site"), "Станция 3");
    EXPECT_EQ(ini.value("MQTT", "QoS"), "0");
    EXPECT_EQ(ini.value("MQTT", "User"), "tav");
    EXPECT_EQ(ini.value("MQTT", "PasswordFile"), "/etc/tav847/mqtt.pw");
    EXPECT_EQ(ini.value("MQTT", "CAFile"), "/etc/ssl/ca.pem");
    EXPECT_EQ(ini.value("MQTT", "KeepAlive"), "60");
    EXPECT_EQ(ini.value("MQTT", "AllowWrites"), "1");

    // Opened again, the page shows what was stored.
    window->SPSetClick();
    // The first dialog is still a child of the window, so the last TFSet found is taken as the one
    // just opened.
    auto dialogs = window->findChildren<TFSet*>();
    ASSERT_FALSE(dialogs.isEmpty());
    TFSet* reopened = dialogs.back();
    EXPECT_TRUE(reopened->CBMqttEnabled->isChecked());
    EXPECT_EQ(reopened->SMqttPort->value(), 8883);
    EXPECT_EQ(reopened->EMqttSite->text(), "Станция 3");
    EXPECT_TRUE(reopened->CBMqttAllowWrites->isChecked());
}

// showAboutBox builds its dialog as a child of the given parent, which lets the test find it. The
// fixed version line and the build version from kProductVersion are separate labels.
TEST(AboutBoxTest, KeepsItsVersionLineAndAddsTheBuildVersionOnItsOwnLine) {
    QWidget parent;
    showAboutBox(&parent);
    auto* box = parent.findChild<QDialog*>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "О программе TAV847");
    QStringList lines;
    for (auto* label : box->findChildren<QLabel*>()) {
        lines << label->text();
    }
    EXPECT_TRUE(lines.contains("Версия 2007.07.23")) << lines.join("|").toStdString();
    EXPECT_TRUE(lines.contains(QString("Версия сборки ") + kProductVersion))
        << lines.join("|").toStdString();
}

}  // namespace
}  // namespace tav

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The platform must be chosen before QApplication is built; a value the caller has already set
    // is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");  // also when tests are only being listed
    }
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
