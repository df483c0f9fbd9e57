#include "poll/ShowData.h"

#include <gtest/gtest.h>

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
    const Case cases[] = {
        {7, "ТАВ-913.M", "14:05:31 №7: Нет ответа от прибора", {190, 191, 192, 193, 194}},
        {7, "ТАВ-913.M", "14:05:31 №7: Потеряна часть ответа", {190, 191, 192, 193, 194}},
        {12, "ТАВ-914.R", "14:05:31 №12:Ошибка CRC - Port close", {279, 250}},
        {7, "ТАВ-913.M", "14:05:31 №7: Ошибка чтения", {}},
        {7, "ТАВ-913.M", "WriteData error - 2", {}},
        {9, "ТАВ-913", "14:05:31 №9: Нет ответа от прибора", {}},
    };
    for (const auto& c : cases) {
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
    thread.ErrText() = "open ttyS0: No such device";
    ShowData(thread, context);
    EXPECT_EQ(output.lines, (std::vector<std::string>{"№7: 14:05:31 №7:Ошибка CRC - Port close",
                                                      "№7: open ttyS0: No such device"}));
}

TEST_F(ShowDataTest, VerifiedAnswerIsDecodedForTheInstrumentsBranch) {
    answerWith(test::BlockBuilder(450).real(24, 3.5f).byte(3, 1).byte(4, 1).byte(5, 26).bytes);
    values.write(190, 1.0);  // the no-answer mark of an earlier failure
    ShowData(thread, context);
    EXPECT_EQ(value(101), 3.5);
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
    EXPECT_EQ(output.lines,
              (std::vector<std::string>{"log: №7 - DateTime: недопустимая дата 00.00.00",
                                        "pane: №7 - DateTime: недопустимая дата 00.00.00"}));
}

}  // namespace
}  // namespace tav
