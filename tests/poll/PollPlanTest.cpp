/*
 * Tests PollPlan, which turns table rows into poll threads, one per port, and returns what
 * happened as Report values. The fixture's factory records each port name asked for and returns a
 * closed scripted port with no responder. For the name "missing" that port throws on open.
 * Instruments therefore never answer, and the tests watch only planning, opening and reports.
 * SBeginClick starts continuous polling and SStopClick stops it, while NSetPrClick starts settings
 * runs that end by themselves. The last test maps serial texts through serialSettingsFromTexts.
 */
#include "poll/PollPlan.h"

#include <gtest/gtest.h>

#include "PollFixture.h"
#include "TempDir.h"
#include "platform/ManualClock.h"
#include "platform/ScriptedSerialPort.h"
#include "tools/sim/InstrumentBus.h"

namespace tav {
namespace {

using namespace std::chrono_literals;

// Baud defaults to 9600 and toUse to 1, so a row is ticked unless a test passes 0.
InstrumentRow row(std::string group, int number, std::string port, int toUse = 1,
                  std::string baud = "9600") {
    InstrumentRow r;
    r.grName = std::move(group);
    r.prNum = number;
    r.prTip = "ТАВ-913.M";
    r.pNum = std::move(port);
    r.pSkor = std::move(baud);
    r.toUse = toUse;
    return r;
}

class PollPlanTest : public ::testing::Test {
protected:
    ManualClock clock{LocalDateTime{2026, 12, 12, 9, 30, 0, 0}};
    Synchronizer sync;
    test::TempDir dir;
    std::vector<std::string> opened;
    PollPlan plan{clock, sync,
                  [this](const std::string& name) -> std::unique_ptr<SerialPort> {
                      opened.push_back(name);
                      if (name == "missing") {
                          auto p = std::make_unique<ScriptedSerialPort>(clock, nullptr);
                          p->throwOnOpen = true;
                          // Closed so the plan has to open it, which is the step where throwOnOpen
                          // fails.
                          p->close();
                          return p;
                      }
                      auto p = std::make_unique<ScriptedSerialPort>(clock, nullptr);
                      p->close();
                      return p;
                  },
                  [](TDataRead&) {}, dir.file("OPCVar.Ini")};

    // With useTime false the periodic settings read is off, so threads get SetPeriod 0.
    PollSettings settings() {
        PollSettings s;
        s.modem = sett::ModemSettings::serverDefaults();
        s.useTime = false;
        s.period = 300;
        return s;
    }
};

TEST_F(PollPlanTest, OneThreadPerPortInFirstSeenOrder) {
    // ttyA appears twice and ttyC only unticked, giving three threads: ttyA with instruments 1 and
    // 3 in row order, then ttyB, then ttya.
    std::vector<InstrumentRow> rows = {row("G", 1, "ttyA", 1, "19200"), row("G", 2, "ttyB"),
                                       row("G", 3, "ttyA", 1, "1200"), row("G", 4, "ttya"),
                                       row("H", 5, "ttyC", 0)};
    EXPECT_STREQ(plan.beginHint(), "Начать опрос приборов") << "no full stop before any stop";
    const Reports reports = plan.SBeginClick(rows, PollChoice::AllInstruments, "G", 1, settings());
    ASSERT_EQ(plan.DataReads().size(), 3u);
    const TDataRead& a = *plan.DataReads()[0];
    EXPECT_EQ(a.PNum, "ttyA");
    EXPECT_EQ(a.PrNum, (std::vector<std::int32_t>{1, 3}));
    EXPECT_EQ(a.PSkor, "19200") << "the first row's port settings";
    EXPECT_EQ(plan.DataReads()[1]->PNum, "ttyB");
    EXPECT_EQ(plan.DataReads()[2]->PNum, "ttya") << "names differing in case are two ports";
    EXPECT_EQ(a.SetPeriod, 0) << "no periodic read without UseTime";
    EXPECT_EQ(a.DialCmd, "ATDP");
    EXPECT_TRUE(plan.running());
    EXPECT_STREQ(plan.beginHint(), "Идет опрос приборов...");
    EXPECT_EQ(reports.front(), (Report{ReportKind::PaneLine, "ttyA - ОТКРЫТ"}));
    EXPECT_EQ(reports.back(), (Report{ReportKind::LogLine, " Начат опрос выбранных приборов"}));
    // time + ": ..." (the threads already run, so the simulated clock may have moved on).
    const Report& begun = reports[reports.size() - 2];
    EXPECT_EQ(begun.kind, ReportKind::PaneLine);
    // The pane line begins with an eight-character time such as 09:30:00, so only the hour is
    // fixed and the text from index 8 on.
    EXPECT_EQ(begun.text.substr(0, 3), "09:");
    EXPECT_EQ(begun.text.substr(8), ": Начат опрос выбранных приборов");

    // Stopping removes every thread, so DataReads is empty afterwards.
    const Reports stopped = plan.SStopClick();
    EXPECT_FALSE(plan.running());
    EXPECT_TRUE(plan.DataReads().empty());
    EXPECT_EQ(stopped.back(), (Report{ReportKind::LogLine, " Опрос приборов - ОСТАНОВЛЕН!"}));
    // After a stop the hint ends in a full stop, the same text the failed starts leave.
    EXPECT_STREQ(plan.beginHint(), "Начать опрос приборов.");
}

TEST_F(PollPlanTest, StartPutsItsInstrumentsInServiceAndStopTakesThemOutWithTheirCounts) {
    HealthBoard board;
    // The plan puts on the board only the instruments it starts, so unticked branch 200 never
    // appears.
    plan.setHealthBoard(&board);
    auto a = row("G", 1, "ttyA");
    a.branch = 100;
    auto b = row("G", 2, "ttyB", 0);  // not ticked: stays out of service
    b.branch = 200;
    plan.SBeginClick({a, b}, PollChoice::AllInstruments, "G", 1, settings());
    ASSERT_NE(board.find(100), nullptr);
    EXPECT_EQ(board.find(100)->currentState(), InstrumentState::Waiting);
    EXPECT_EQ(board.find(100)->quality(), 0x08);
    EXPECT_EQ(board.find(200), nullptr);
    EXPECT_EQ(*board.find(100)->port.load(), "ttyA");

    const Reports stopped = plan.SStopClick();
    EXPECT_EQ(board.find(100)->currentState(), InstrumentState::NotPolled);
    EXPECT_EQ(board.find(100)->quality(), 0x1C);
    // The stop reports carry each started instrument's exchange summary, prefixed with its number.
    const std::string summary = " №1: " + exchangeSummary(*board.find(100));
    EXPECT_NE(std::find(stopped.begin(), stopped.end(), Report{ReportKind::LogLine, summary}),
              stopped.end());
    EXPECT_EQ(summary.rfind(" №1: обмен с начала работы - запросов ", 0), 0u) << summary;
}

TEST_F(PollPlanTest, StartsThatEndWithoutAThread) {
    const std::string notUsed = "Данный прибор не используется в работе!";
    const std::string noActive = "Отсутствуют активные приборы! Возможно они подключены через УПД!";
    struct Case {
        const char* name;
        std::vector<InstrumentRow> rows;
        PollChoice choice;
        std::string group;
        int selPrNum;
        Reports expected;
    };
    // Every case ends before a thread is made: an empty table, an unticked current instrument, a
    // group with no ticked instrument, or a current instrument outside the shown group.
    const Case cases[] = {
        {"empty table",
         {},
         PollChoice::AllInstruments,
         "",
         0,
         {{ReportKind::Beep, ""},
          {ReportKind::MessageBox, "Таблица настроек приборов ПУСТА!"},
          {ReportKind::PaneLine, "12.12.2026 09:30:00 - Таблица настроек ПУСТА."},
          {ReportKind::LogLine, " Таблица настроек ПУСТА."}}},
        {"current instrument unmarked",
         {row("G", 1, "ttyA"), row("G", 2, "ttyA", 0)},
         PollChoice::CurrentInstrument,
         " G ",
         2,
         {{ReportKind::WarningBox, notUsed},
          {ReportKind::PaneLine, "Опрос ПРЕРВАН! " + notUsed},
          {ReportKind::LogLine, " Опрос ПРЕРВАН! " + notUsed}}},
        {"no marked instrument in the group",
         {row("G", 1, "ttyA", 0), row("H", 2, "ttyA")},
         PollChoice::ShownGroup,
         "G",
         1,
         {{ReportKind::Beep, ""},
          {ReportKind::WarningBox, noActive},
          {ReportKind::PaneLine, noActive}}},
        {"current instrument not in the shown group",
         {row("G", 1, "ttyA")},
         PollChoice::CurrentInstrument,
         "H",
         1,
         {{ReportKind::Beep, ""},
          {ReportKind::WarningBox, noActive},
          {ReportKind::PaneLine, noActive}}},
    };
    for (const auto& c : cases) {
        // Whole report lists are compared, so kind and order matter as much as the text.
        EXPECT_EQ(plan.SBeginClick(c.rows, c.choice, c.group, c.selPrNum, settings()), c.expected)
            << c.name;
        EXPECT_FALSE(plan.running()) << c.name;
        EXPECT_STREQ(plan.beginHint(), "Начать опрос приборов.") << c.name;
    }
}

TEST_F(PollPlanTest, PortThatCannotBeOpenedIsTriedThreeTimesAndItsThreadStillStarts) {
    const Reports reports =
        plan.SBeginClick({row("G", 1, "missing")}, PollChoice::AllInstruments, "G", 1, settings());
    const std::string cannot =
        "missing - Не удается открыть СОМ-порт. Возможно он занят другой программой.";
    int lines = 0, reasons = 0;
    std::vector<std::string> boxes;
    // Pane lines for the failed open and for its reason are counted, and error boxes are collected
    // apart.
    for (const auto& r : reports) {
        if (r.kind == ReportKind::ErrorBox) {
            boxes.push_back(r.text);
        }
        lines += r == Report{ReportKind::PaneLine, cannot};
        reasons += r == Report{ReportKind::PaneLine, "missing: scripted open failure"};
    }
    // One box for three attempts that failed alike, naming the port and the reason.
    EXPECT_EQ(boxes, std::vector<std::string>{"Не удается открыть СОМ-порт.\nВозможно он занят "
                                              "другой программой.\nmissing: scripted open "
                                              "failure"});
    EXPECT_EQ(lines, 3);
    EXPECT_EQ(reasons, 3) << "each pane line is followed by the reason";
    EXPECT_NE(std::find(reports.begin(), reports.end(),
                        Report{ReportKind::PaneLine, "ОШИБКА инициализации порта missing!"}),
              reports.end());
    // The thread is created for the unopened port anyway, and polling counts as running.
    ASSERT_EQ(plan.DataReads().size(), 1u);
    EXPECT_TRUE(plan.running());
    plan.SStopClick();
}

TEST_F(PollPlanTest, SettingsRunThreadsEndOnTheirOwnAndDoNotJoinThePlan) {
    // Threads from NSetPrClick neither join DataReads nor make the plan running. The wait for
    // settingsRunsActive to reach 0 keeps any of them from outliving the test.
    const Reports reports =
        plan.NSetPrClick({row("G", 1, "ttyA")}, PollChoice::AllInstruments, "G", 1, settings());
    EXPECT_EQ(reports.front(), (Report{ReportKind::PaneLine, "Начат прием настроек приборов."}));
    EXPECT_TRUE(plan.DataReads().empty());
    EXPECT_FALSE(plan.running());
    ASSERT_TRUE(sync.serveUntil([&] { return plan.settingsRunsActive() == 0; }, 20s));
}

TEST_F(PollPlanTest, SettingsRunWhilePollingLeavesRunningPortsToTheirThreads) {
    plan.SBeginClick({row("G", 1, "ttyA")}, PollChoice::AllInstruments, "G", 1, settings());
    // Cleared so only ports opened by the settings run are recorded.
    opened.clear();
    const Reports reports = plan.NSetPrClick({row("G", 1, "ttyA"), row("G", 2, "ttyB")},
                                             PollChoice::AllInstruments, "G", 1, settings());
    EXPECT_EQ(opened, (std::vector<std::string>{"ttyB"})) << "ttyA is owned by a running thread";
    EXPECT_TRUE(plan.running());
    plan.SStopClick();
    // The settings run is waited for after the stop, as in the previous test.
    ASSERT_TRUE(sync.serveUntil([&] { return plan.settingsRunsActive() == 0; }, 20s));
}

TEST(SerialSettingsFromTexts, TextsMapToSettingsOrDefaults) {
    using S = SerialSettings;
    struct Case {
        const char *baud, *stop, *data, *flow, *parity;
        // Fields in order: baud, data bits, stop bits, parity, flow control.
        S expected;
    };
    // A trailing space is ignored and flow and parity match regardless of case. Unknown data bits
    // or stop bits fall back to 8 and One, unknown baud or flow give no value, and empty baud,
    // stop and data give 9600, One and 8.
    const Case cases[] = {
        {"19200",
         "2",
         "7",
         "Hardware",
         "Even",
         {19200, 7, S::StopBits::Two, S::Parity::Even, S::FlowControl::Hardware}},
        {"9600 ",
         "1",
         "8",
         "hardware",
         "odd",
         {9600, 8, S::StopBits::One, S::Parity::Odd, S::FlowControl::Hardware}},
        {"256000",
         "1.5",
         "5",
         "Software",
         "Mark",
         {256000, 5, S::StopBits::OneAndHalf, S::Parity::Mark, S::FlowControl::Software}},
        {"Custom",
         "x",
         "9",
         "Custom",
         "SPACE",
         {std::nullopt, 8, S::StopBits::One, S::Parity::Space, std::nullopt}},
        {"",
         "",
         "",
         "None",
         "",
         {9600, 8, S::StopBits::One, S::Parity::None, S::FlowControl::None}},
        {"56000",
         "1",
         "6",
         "bogus",
         "None",
         {56000, 6, S::StopBits::One, S::Parity::None, std::nullopt}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serialSettingsFromTexts(c.baud, c.stop, c.data, c.flow, c.parity), c.expected)
            << c.baud << "/" << c.flow;
    }
}

}  // namespace
}  // namespace tav
