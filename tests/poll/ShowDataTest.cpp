/*
 * Tests ShowData, which takes what a poll thread left after an exchange: a message, error text, an
 * answer in RxBuf or a port event. It turns these into result lines, decoded values or failure
 * marks in VarValues, InstrumentHealth changes and calls to a touched listener. The file also
 * tests InstrumentHealth quality codes and HealthBoard lookup. The fixture's TDataRead is never
 * started and has no port factory or handover callback; each test sets its fields and calls
 * ShowData on the test thread. With this device table, instrument 7's values and marks land from
 * slot 100 and instrument 12's from 200.
 */
#include "poll/ShowData.h"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "BlockBuilder.h"
#include "PollFixture.h"
#include "platform/ManualClock.h"

namespace tav {
namespace {

using test::RecordingOutput;

class ShowDataTest : public ::testing::Test {
protected:
    ShowDataTest() {
        devices.replace(test::deviceTable({{7, "ТАВ-913.M"}, {12, "ТАВ-914.R"}, {9, "ТАВ-913"}}));
        values.resize(400);
        thread.CurPrNum = 7;
        thread.CurPrTip = "ТАВ-913.M";
    }
    void answerWith(const std::vector<std::uint8_t>& block) {
        // One byte follows the block, giving the 451 or 513 bytes answerLength gives for a 450- or
        // 512-byte block.
        thread.exchange().RxBuf = block;
        thread.exchange().RxBuf.push_back(0);
    }
    double value(int id) { return *values.read(id); }

    ManualClock clock;
    Synchronizer sync;
    TDataRead thread{clock, sync, {}, {}, "/nonexistent/OPCVar.Ini"};
    RecordingOutput output;
    DeviceRegistry devices;
    VarValues values;
    std::atomic<bool> onlyActive{false};
    ShowDataContext context{output, devices, values, onlyActive};
};

TEST_F(ShowDataTest, ReportsSetFailureMarksOfTheirModel) {
    struct Case {
        int number;
        const char* model;
        const char* message;
        std::vector<int> marked;
    };
    // No-answer and lost-part messages mark slots 90..94 of a ТАВ-913.M block, and a CRC message
    // marks 79 and 50 of a ТАВ-914.R block. A read error, a WriteData error and a no-answer
    // message for the undecoded ТАВ-913 mark nothing. Every case still gives one line: the message
    // prefixed with the instrument number.
    const Case cases[] = {
        {7, "ТАВ-913.M", "14:05:31 №7: Нет ответа от прибора", {190, 191, 192, 193, 194}},
        {7, "ТАВ-913.M", "14:05:31 №7: Потеряна часть ответа", {190, 191, 192, 193, 194}},
        {12, "ТАВ-914.R", "14:05:31 №12:Ошибка CRC - Port close", {279, 250}},
        {7, "ТАВ-913.M", "14:05:31 №7: Ошибка чтения", {}},
        {7, "ТАВ-913.M", "WriteData error - 2", {}},
        {9, "ТАВ-913", "14:05:31 №9: Нет ответа от прибора", {}},
    };
    for (const auto& c : cases) {
        // Clearing and resizing zeroes all 400 slots, so marks from an earlier case cannot reach
        // the check below.
        values.clear();
        values.resize(400);
        output.lines.clear();
        thread.CurPrNum = c.number;
        thread.CurPrTip = c.model;
        thread.ShowMsg = true;
        thread.MsgText() = c.message;
        thread.ErrText() = "";
        ShowData(thread, context);
        EXPECT_EQ(output.lines,
                  (std::vector<std::string>{"№" + std::to_string(c.number) + ": " + c.message}));
        EXPECT_FALSE(thread.ShowMsg);
        for (int id = 0; id < 400; ++id) {
            const bool expected = std::find(c.marked.begin(), c.marked.end(), id) != c.marked.end();
            EXPECT_EQ(value(id), expected ? 1.0 : 0.0) << c.message << " id " << id;
        }
    }
}

TEST_F(ShowDataTest, ErrorTextIsASecondResultLine) {
    thread.ShowMsg = true;
    thread.MsgText() = "14:05:31 №7:Ошибка CRC - Port close";
    // The error text follows the message as its own line, with the same prefix.
    thread.ErrText() = "open ttyS0: No such device";
    ShowData(thread, context);
    EXPECT_EQ(output.lines, (std::vector<std::string>{"№7: 14:05:31 №7:Ошибка CRC - Port close",
                                                      "№7: open ttyS0: No such device"}));
}

TEST_F(ShowDataTest, VerifiedAnswerIsDecodedForTheInstrumentsBranch) {
    // Bytes 3 to 5 are nonzero because a zero at byte 3 makes the decoder report a date, as
    // DecoderMessagesReachPaneAndLog shows; the real at 24 lands in slot 101.
    answerWith(test::BlockBuilder(450).real(24, 3.5f).byte(3, 1).byte(4, 1).byte(5, 26).bytes);
    values.write(190, 1.0);  // the no-answer mark of an earlier failure
    ShowData(thread, context);
    EXPECT_EQ(value(101), 3.5);
    // A decoded answer clears the no-answer mark a failure left.
    EXPECT_EQ(value(190), 0.0);
    EXPECT_TRUE(output.lines.empty());

    // A settings acceptance run stores settings values instead.
    thread.SetRun = true;
    answerWith(test::BlockBuilder(512).real(140, 250.0f).bytes);
    ShowData(thread, context);
    EXPECT_EQ(value(153), 250.0);
    EXPECT_EQ(value(101), 3.5);
}

TEST_F(ShowDataTest, SettingsReportIsShownAndTheAnswerStillTakenIn) {
    // With SetCycle and ShowSetMsg the report is shown, its flag and text are cleared, and the
    // answer is still stored: the real at 4 goes to slot 45, here 145.
    thread.SetCycle = true;
    thread.ShowSetMsg = true;
    thread.MsgText() = "Настройки прибора №7 считаны успешно!";
    answerWith(test::BlockBuilder(512).real(4, 12.0f).bytes);
    ShowData(thread, context);
    EXPECT_EQ(output.lines,
              (std::vector<std::string>{"№7: Настройки прибора №7 считаны успешно!"}));
    EXPECT_FALSE(thread.ShowSetMsg);
    EXPECT_TRUE(thread.MsgText().empty());
    EXPECT_EQ(value(145), 12.0);
}

TEST_F(ShowDataTest, NothingIsStoredWhenItMustNotBe) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    // The loop resets every setting before each case, so one blocker acts at a time. The blockers
    // are an inactive instrument while onlyActive is set, an empty table, no value slots, a model
    // without decoding, and a failed write of the result lines, which also keeps the no-answer
    // marks unset.
    const Case cases[] = {
        {"only active instruments and this one is not active",
         [&] {
             onlyActive = true;
             auto table = test::deviceTable({{7, "ТАВ-913.M"}});
             table->ActiveDevs.clear();
             devices.replace(table);
         }},
        {"no device table yet", [&] { devices.replace(std::make_shared<DeviceTable>()); }},
        {"no value block", [&] { values.clear(); }},
        {"a model without decoding",
         [&] {
             thread.CurPrNum = 9;
             thread.CurPrTip = "ТАВ-913";
         }},
        {"the lines could not be written",
         [&] {
             output.failResultLines = true;
             thread.ShowMsg = true;
             thread.MsgText() = "14:05:31 №7: Нет ответа от прибора";
         }},
    };
    for (const auto& c : cases) {
        onlyActive = false;
        output.failResultLines = false;
        thread.ShowMsg = false;
        thread.CurPrNum = 7;
        thread.CurPrTip = "ТАВ-913.M";
        devices.replace(test::deviceTable({{7, "ТАВ-913.M"}, {9, "ТАВ-913"}}));
        values.clear();
        values.resize(400);
        c.prepare();
        answerWith(test::BlockBuilder(450).real(24, 3.5f).bytes);
        ShowData(thread, context);
        for (int id = 0; id < static_cast<int>(values.size()); ++id) {
            ASSERT_EQ(value(id), 0.0) << c.name << " id " << id;
        }
    }
}

TEST_F(ShowDataTest, DecoderMessagesReachPaneAndLog) {
    answerWith(test::BlockBuilder(450).byte(3, 0).bytes);  // day 0
    ShowData(thread, context);
    // Decoder reports go to the log first and then to the pane, each prefixed with the instrument
    // number.
    EXPECT_EQ(output.lines,
              (std::vector<std::string>{"log: №7 - DateTime: недопустимая дата 00.00.00",
                                        "pane: №7 - DateTime: недопустимая дата 00.00.00"}));
}

TEST_F(ShowDataTest, InstrumentStatesFollowAnswersFailuresAndThePort) {
    HealthBoard board;
    context.health = &board;
    for (auto [number, model, branch] :
         {std::tuple{7, "ТАВ-913.M", 100}, std::tuple{12, "ТАВ-914.R", 200}}) {
        InstrumentRow r;
        r.prNum = number;
        r.prTip = model;
        r.branch = branch;
        thread.addInstrument(r);
    }
    thread.attachHealth(board);
    // References into the board stay valid while entries are added, as the HealthBoard test
    // checks, so h7 and h12 see later changes.
    const InstrumentHealth& h7 = *board.find(100);
    const InstrumentHealth& h12 = *board.find(200);
    const auto good = [&] {
        thread.CurIdx = 0;
        thread.CurPrNum = 7;
        thread.ShowMsg = false;
        answerWith(test::BlockBuilder(450).byte(3, 1).byte(4, 1).byte(5, 26).bytes);
        ShowData(thread, context);
    };
    const auto failing = [&] {
        thread.CurIdx = 0;
        thread.CurPrNum = 7;
        thread.ShowMsg = true;
        thread.MsgText() = "14:05:31 №7: Нет ответа от прибора";
        ShowData(thread, context);
    };
    // PortEvent is reset after the call, so the next ShowData does not act on the same event
    // again.
    const auto port = [&](TDataRead::PortEventKind kind) {
        thread.PortEvent = kind;
        thread.PortMsg = kind == TDataRead::PortEventKind::Lost ? "ttyS0 - нет порта" : "";
        ShowData(thread, context);
        thread.PortEvent = TDataRead::PortEventKind::None;
    };
    struct Step {
        const char* name;
        std::function<void()> act;
        InstrumentState state7;
        std::uint16_t quality7;
        InstrumentState state12;
        std::uint16_t quality12;
        std::vector<std::string> lines;  // result lines about the link
    };
    // Steps build on one another. Here a link line appears only when instrument 7 changes between
    // Good and Failing: not on its first failure, a repeat or a port event. Instrument 12 is never
    // polled. After the port is lost its quality differs from instrument 7's because it never had
    // a value, and both turn Waiting when the port returns.
    const Step steps[] = {
        {"failing before any value",
         failing,
         InstrumentState::Failing,
         0x18,
         InstrumentState::NotPolled,
         0x1C,
         {}},
        {"first good block",
         good,
         InstrumentState::Good,
         0xC0,
         InstrumentState::NotPolled,
         0x1C,
         {"№7: Связь с прибором восстановлена"}},
        {"failing after values",
         failing,
         InstrumentState::Failing,
         0x14,
         InstrumentState::NotPolled,
         0x1C,
         {"№7: Связь с прибором потеряна"}},
        {"failing again: no second line",
         failing,
         InstrumentState::Failing,
         0x14,
         InstrumentState::NotPolled,
         0x1C,
         {}},
        {"good again",
         good,
         InstrumentState::Good,
         0xC0,
         InstrumentState::NotPolled,
         0x1C,
         {"№7: Связь с прибором восстановлена"}},
        {"port lost",
         [&] { port(TDataRead::PortEventKind::Lost); },
         InstrumentState::PortUnavailable,
         0x14,
         InstrumentState::PortUnavailable,
         0x18,
         {}},
        {"port back",
         [&] { port(TDataRead::PortEventKind::Back); },
         InstrumentState::Waiting,
         0x08,
         InstrumentState::Waiting,
         0x08,
         {}},
    };
    for (const auto& step : steps) {
        output.lines.clear();
        step.act();
        EXPECT_EQ(h7.currentState(), step.state7) << step.name;
        EXPECT_EQ(h7.quality(), step.quality7) << step.name;
        EXPECT_EQ(h12.currentState(), step.state12) << step.name;
        EXPECT_EQ(h12.quality(), step.quality12) << step.name;
        std::vector<std::string> linkLines;
        for (const auto& line : output.lines) {
            // Only lines about the link are compared; the echoed message and other lines are
            // ignored.
            if (line.find("Связь") != std::string::npos) {
                linkLines.push_back(line);
            }
        }
        EXPECT_EQ(linkLines, step.lines) << step.name;
    }
    // 279 is the same mark the CRC message sets for instrument 12.
    EXPECT_EQ(value(279), 1.0) << "a lost port raises the no-answer mark like a missing answer";

    // A settings acceptance run counts but moves no state.
    thread.SetRun = true;
    failing();
    EXPECT_EQ(h7.currentState(), InstrumentState::Waiting);
}

TEST_F(ShowDataTest, TheListenerLearnsWhichInstrumentWasTouchedOnceItsValuesAreIn) {
    for (auto [number, model] : {std::pair{7, "ТАВ-913.M"}, std::pair{12, "ТАВ-914.R"}}) {
        InstrumentRow r;
        r.prNum = number;
        r.prTip = model;
        thread.addInstrument(r);
    }
    std::vector<std::int32_t> told;
    double seen = -1;
    context.touched = [&](std::int32_t branch) {
        told.push_back(branch);
        seen = value(101);  // what a publisher finds when it looks at once
    };
    struct Case {
        const char* name;
        std::function<void()> act;
        std::vector<std::int32_t> told;
    };
    // Cases run in order and share the thread's fields: the message case after no answer still
    // names instrument 12, and the port loss reports both branches. A message that sets no mark
    // and a model without decoded values report none.
    const Case cases[] = {
        {"a decoded block",
         [&] {
             thread.CurPrNum = 7;
             thread.CurPrTip = "ТАВ-913.M";
             answerWith(
                 test::BlockBuilder(450).real(24, 3.5f).byte(3, 1).byte(4, 1).byte(5, 26).bytes);
             ShowData(thread, context);
         },
         {100}},
        {"no answer",
         [&] {
             thread.CurPrNum = 12;
             thread.CurPrTip = "ТАВ-914.R";
             thread.ShowMsg = true;
             thread.MsgText() = "14:05:31 №12: Нет ответа от прибора";
             ShowData(thread, context);
         },
         {200}},
        {"a message that changes nothing",
         [&] {
             thread.ShowMsg = true;
             thread.MsgText() = "WriteData error - 2";
             ShowData(thread, context);
         },
         {}},
        {"the port lost",
         [&] {
             thread.PortEvent = TDataRead::PortEventKind::Lost;
             ShowData(thread, context);
             thread.PortEvent = TDataRead::PortEventKind::None;
         },
         {100, 200}},
        {"a model without decoded values",
         [&] {
             thread.CurPrNum = 9;
             thread.CurPrTip = "ТАВ-913";
             thread.ShowMsg = false;
             ShowData(thread, context);
         },
         {}},
    };
    for (const auto& c : cases) {
        told.clear();
        c.act();
        EXPECT_EQ(told, c.told) << c.name;
    }
    // Told after the decoding, not before.
    told.clear();
    thread.CurPrNum = 7;
    thread.CurPrTip = "ТАВ-913.M";
    thread.ShowMsg = false;
    answerWith(test::BlockBuilder(450).real(24, 4.5f).byte(3, 1).byte(4, 1).byte(5, 26).bytes);
    ShowData(thread, context);
    // Slot 101 held 3.5 from the first case; seeing 4.5 inside the listener shows the value was
    // stored before the call.
    EXPECT_EQ(told, (std::vector<std::int32_t>{100}));
    EXPECT_EQ(seen, 4.5);
}

TEST(InstrumentHealth, QualityOfEveryStateAndTheItemsThatKeepGood) {
    struct Case {
        InstrumentState state;
        bool hasValue;
        std::uint16_t quality;
    };
    // For Failing and PortUnavailable the quality depends on whether the instrument has had a
    // value; the other states appear with one hasValue each.
    const Case cases[] = {
        {InstrumentState::Good, true, 0xC0},
        {InstrumentState::Failing, true, 0x14},
        {InstrumentState::Failing, false, 0x18},
        {InstrumentState::PortUnavailable, true, 0x14},
        {InstrumentState::PortUnavailable, false, 0x18},
        {InstrumentState::Waiting, false, 0x08},
        {InstrumentState::NotPolled, true, 0x1C},
    };
    for (const auto& c : cases) {
        InstrumentHealth h;
        h.state = static_cast<int>(c.state);
        h.hasValue = c.hasValue;
        EXPECT_EQ(h.quality(), c.quality) << static_cast<int>(c.state) << " " << c.hasValue;
    }
    // Names are matched whole: eNoAnswer2, Er12 and Er1 are rejected although they share a start
    // with accepted names.
    for (const char* name : {"eNoAnswer", "eAll", "Er11", "Er21", "Er31", "Er41", "Date", "Time"}) {
        EXPECT_TRUE(keepsGoodQuality(name)) << name;
    }
    for (const char* name : {"q1", "Er51", "Er12", "eNoAnswer2", "Er1", "eCh3", "T"}) {
        EXPECT_FALSE(keepsGoodQuality(name)) << name;
    }
}

TEST(HealthBoard, EntriesStayWhereTheyAreAndAreFoundByBranch) {
    HealthBoard board;
    InstrumentHealth& a = board.entry(300);
    InstrumentHealth& b = board.entry(100);
    a.requests = 5;
    // Steps of 100 from 400 to 4900 add 46 entries, which with 300 and 100 make 48.
    for (int branch = 400; branch < 5000; branch += 100) {
        board.entry(branch);  // many later entries: the first ones do not move
    }
    EXPECT_EQ(&board.entry(300), &a);
    EXPECT_EQ(board.find(300)->requests, 5u);
    EXPECT_EQ(board.find(100), &b);
    EXPECT_EQ(board.find(200), nullptr);
    // entries comes back ordered by branch, 100 first and 4900 last, whatever order they were
    // added in.
    const auto all = board.entries();
    ASSERT_EQ(all.size(), 48u);
    EXPECT_EQ(all.front().first, 100);
    EXPECT_EQ(all.back().first, 4900);
    // A second setPort replaces the first name.
    board.setPort(a, "ttyS0");
    board.setPort(a, "ttyS1");
    EXPECT_EQ(*board.find(300)->port.load(), "ttyS1");
}

}  // namespace
}  // namespace tav
