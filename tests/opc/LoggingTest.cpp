// The framework log, message boxes, task memory and the time-stamp conversion.

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "OpcTestSupport.h"
#include "TempDir.h"
#include "platform/Files.h"

namespace tav::test {
namespace {

// Runs the test in a fresh temporary folder (the log file name is relative).
class LoggingTest : public OpcTest {
protected:
    // Saves the working directory and changes into the temporary folder, so the relative
    // OPCLog.txt is created there. getcwd fails with null if the path exceeds the 4096-byte
    // buffer.
    void SetUp() override {
        OpcTest::SetUp();
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        previous_ = cwd;
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    void TearDown() override {
        // The old directory is restored before the base teardown. After it, no log writer may
        // remain.
        EXPECT_EQ(chdir(previous_.c_str()), 0);
        OpcTest::TearDown();
        EXPECT_FALSE(LogWriter()) << "the facade removes its log writer when it ends";
    }
    std::string LogText() const { return readFile(dir_.file("OPCLog.txt")); }

    TempDir dir_;
    std::string previous_;
};

// The fourth StartServer argument starts the log. The file then holds exactly one CRLF-terminated
// line: the clock's time prefix, "->" and Start Log.
TEST_F(LoggingTest, StartLogWritesTheFirstLineWithTheTimePrefix) {
    facade_->StartServer("TAV847_OPCServer.DA2.1", "TAV.847 OPC Server DA2 ver.1", false, true);
    EXPECT_EQ(facade_->ProgID, "TAV847_OPCServer.DA2.1");
    EXPECT_EQ(facade_->Description, "TAV.847 OPC Server DA2 ver.1");
    EXPECT_EQ(LogText(), "12.12.2026 10:00:00->Start Log\r\n");
}

// With the log not started, even connecting a server installs no writer and creates no file.
TEST_F(LoggingTest, WithoutStartLogNothingIsWritten) {
    facade_->StartServer("P", "D", false, false);
    auto server = Connect();
    EXPECT_FALSE(LogWriter());
    EXPECT_FALSE(fileExists(dir_.file("OPCLog.txt")));
}

// The read handler throws, so the forced ItemRead logs its error with an inner time and code
// prefix. The expected order shows the DataAccess destroy line before the Group's, although g is
// released first.
TEST_F(LoggingTest, ObjectLifeLinesAndFailedReadLine) {
    facade_->StartServer("P", "D", false, true);
    facade_->OnItemRead = [](sOPCNode&, const std::string&, VARTYPE) {
        throw std::runtime_error("boom");
    };
    {
        auto server = Connect();
        // The server's Identity appears in both its init and destroy lines.
        const std::string id = std::to_string(server->Identity());
        auto g = AddGroup(*server, "G");
        facade_->ItemRead(*facade_->FindNode("TAV-913M_12.q1"), "", VT_R8);
        g = AddedGroup{};
        server.Reset();
        const std::string t = "12.12.2026 10:00:00->";
        EXPECT_EQ(LogText(), t + "Start Log\r\n" + t + "init OPC DataAccess " + id + "\r\n" + t +
                                 "init OPC Group\r\n" + t + "12.12.2026 10:00:00 00000000 " +
                                 "sOPC.ItemRead - boom\r\n" + t + "destroy OPC DataAccess " + id +
                                 "\r\n" + t + "destroy OPC Group\r\n");
    }
}

TEST_F(LoggingTest, LogFileThatCannotBeOpenedShowsTheNumberedBoxAndGoesOn) {
    // The writer's folder does not exist. WriteToLogFile returns false and shows exactly one
    // message box with the code and error number in its text.
    TLogging writer(dir_.file("missing-folder/OPCLog.txt"), clock_);
    EXPECT_FALSE(writer.WriteToLogFile("line"));
    EXPECT_EQ(presenter_->Texts(), std::vector<std::string>{"WriteToLogFile 4 Error: 2"});
}

// Four threads write 50 lines each; exactly 200 newlines and no error box mean that no line was
// lost or split.
TEST_F(LoggingTest, LinesFromManyThreadsAreWrittenWhole) {
    auto writer = std::make_shared<TLogging>(dir_.file("many.txt"), clock_);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&writer, t] {
            for (int i = 0; i < 50; ++i) {
                writer->WriteToLogFile("thread " + std::to_string(t) + " line " +
                                       std::to_string(i));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const std::string text = readFile(dir_.file("many.txt"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200);
    EXPECT_TRUE(presenter_->Texts().empty());
}

struct AllocCase {
    DWORD count;
    int kind;
    // Expected block size in bytes, checked against the test's own size rule.
    std::size_t bytes;
};

class TaskMemAllocTest : public ::testing::TestWithParam<AllocCase> {};

// On success error must stay at its sentinel value. The size is count × element size, except for
// tmServerStatus (taken modulo 128), which is always one element. For example, {3, tmHResult}
// gives 3 × 4 = 12 bytes, every byte checked to be zero.
TEST_P(TaskMemAllocTest, BlocksAreZeroFilledAndSizedByKind) {
    HRESULT error = 12345;
    auto* block =
        static_cast<unsigned char*>(TaskMemAlloc(GetParam().count, GetParam().kind, error));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(error, 12345) << "not touched on success";
    const std::size_t size = GetParam().kind % 128 == tmServerStatus
                                 ? TaskMemElementSize(GetParam().kind)
                                 : GetParam().count * TaskMemElementSize(GetParam().kind);
    EXPECT_EQ(size, GetParam().bytes);
    for (std::size_t i = 0; i < size; ++i) {
        ASSERT_EQ(block[i], 0) << i;
    }
    FreeTaskMem(block);
}

// Count 0 and 5 give the same tmServerStatus size. Kind 12 gives 0 bytes, yet a non-null block is
// still required. 128 + tmDword sizes like a DWORD: 3 × 4 = 12.
INSTANTIATE_TEST_SUITE_P(Kinds, TaskMemAllocTest,
                         ::testing::Values(AllocCase{3, tmHResult, 12},
                                           AllocCase{2, tmItemState, 2 * sizeof(OPCITEMSTATE)},
                                           AllocCase{2, tmItemResult, 2 * sizeof(OPCITEMRESULT)},
                                           AllocCase{0, tmServerStatus, sizeof(OPCSERVERSTATUS)},
                                           AllocCase{5, tmServerStatus, sizeof(OPCSERVERSTATUS)},
                                           AllocCase{3, tmVariant, 3 * sizeof(VARIANT)},
                                           AllocCase{4, tmQuality, 8}, AllocCase{2, tmFileTime, 16},
                                           AllocCase{3, tmVarType, 6}, AllocCase{3, 12, 0},
                                           AllocCase{3, 128 + tmDword, 12}));

TEST(TaskMemAllocFailureTest, NoMemorySetsTheErrorAndGivesNull) {
    // The hook fails every allocation. It is cleared before the checks so that a failing check
    // cannot leave it set for later tests.
    SetTaskMemFailureHook([](std::size_t) { return true; });
    HRESULT error = S_OK;
    EXPECT_EQ(TaskMemAlloc(3, tmHResult, error), nullptr);
    SetTaskMemFailureHook(nullptr);
    EXPECT_EQ(error, E_OUTOFMEMORY);
    EXPECT_EQ(sizeof(VARIANT), 16u);
}

// An unset stamp (0.0) and a date before 1601 both give 0 ticks; a later date gives a positive
// count.
TEST(DateTimeToFileTimeTest, UnsetStampAndDatesBefore1601GiveZero) {
    EXPECT_EQ(FileTimeTicks(DateTimeToFileTime(0.0)), 0u);
    EXPECT_EQ(FileTimeTicks(
                  DateTimeToFileTime(LocalDateTimeToDate(LocalDateTime{1500, 6, 1, 0, 0, 0, 0}))),
              0u);
    EXPECT_GT(FileTimeTicks(DateTimeToFileTime(
                  LocalDateTimeToDate(LocalDateTime{2026, 12, 12, 10, 0, 0, 0}))),
              0u);
}

struct ButtonCase {
    TMsgDlgButtons buttons;
    int result;
};

class DefaultButtonTest : public ::testing::TestWithParam<ButtonCase> {};

// With no presenter, MessageBoxSync answers at once. The cases show Yes or OK over No, No over
// Cancel, and mrNone when no button is given.
TEST_P(DefaultButtonTest, WithoutPresenterTheDefaultButtonAnswers) {
    SetMessageBoxPresenter(nullptr);
    EXPECT_EQ(MessageBoxSync("text", TMsgDlgType::mtConfirmation, GetParam().buttons, 0),
              GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Buttons, DefaultButtonTest,
                         ::testing::Values(ButtonCase{mbYes, mrYes}, ButtonCase{mbOK, mrOk},
                                           ButtonCase{mbNo | mbCancel, mrNo},
                                           ButtonCase{mbOK | mbCancel, mrOk},
                                           ButtonCase{0, mrNone}));

}  // namespace
}  // namespace tav::test
