/*
 * Checks MyOPC, which fills the sOPC facade's address space from the device table and serves item
 * reads and writes from the VarValues block. The fixture builds the facade on a ManualClock, binds
 * MyOPC and marks the facade ready. Tests then set the registry's table before InitAddressSpace,
 * so publishing sees the table under test. BoxRecorder catches message boxes, and the window
 * callback, log pane and beeps are counted. MyOPCQualityTest binds a second MyOPC that is also
 * given instrument health, the legacy switch and a client count.
 */
#include "publish/MyOPC.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "com/DateTime.h"
#include "opc/uMessageDlg.h"
#include "platform/ManualClock.h"

namespace tav {
namespace {

class BoxRecorder : public MessageBoxPresenter {
public:
    // Records each text and answers with the default button, so code that shows a box goes on
    // without a user; the lock guards texts if boxes come from several threads.
    int ShowMessageBox(const sMessage& message) override {
        std::lock_guard lock(mutex);
        texts.push_back(message.Text);
        return DefaultButtonResult(message.Buttons);
    }
    std::mutex mutex;
    std::vector<std::string> texts;
};

TDevVar entry(int number, std::string model, int branch, std::vector<std::string> names,
              std::vector<std::int32_t> ids) {
    TDevVar d;
    d.PrNum = number;
    d.PrTip = std::move(model);
    d.Branch = branch;
    d.VarNames = std::move(names);
    d.VarIds = std::move(ids);
    return d;
}

class MyOPCTest : public ::testing::Test {
protected:
    MyOPCTest()
        : facade(clock),
          myOPC(MyOPCContext{registry, values, clock, [this] { ++opened; },
                             [this](const std::string& line) { pane.push_back(line); },
                             [this] { ++beeps; }}) {
        boxes = std::make_shared<BoxRecorder>();
        // Set through a free function, so the destructor removes it again before the recorder is
        // released.
        SetMessageBoxPresenter(boxes);
        myOPC.Bind(facade);
        facade.SetReady();
    }
    ~MyOPCTest() override { SetMessageBoxPresenter(nullptr); }

    void setTable(std::vector<TDevVar> entries) {
        auto table = std::make_shared<DeviceTable>();
        table->DevVars = std::move(entries);
        registry.replace(std::move(table));
    }
    // One ТАВ-913.M, number 12, branch 200, q1 and V1; a block for two instruments.
    sOPCNode& oneInstrument() {
        setTable({entry(12, "ТАВ-913.M", 200, {"q1", "V1"}, {201, 205})});
        // 300 values cover identifiers 201 and 205.
        values.resize(300);
        facade.InitAddressSpace();
        return *facade.FindNode("TAV-913M_12.q1");
    }
    DATE now() const { return NowAsDate(clock); }

    ManualClock clock;
    DeviceRegistry registry;
    VarValues values;
    sOPC facade;
    int opened = 0;
    int beeps = 0;
    std::vector<std::string> pane;
    std::shared_ptr<BoxRecorder> boxes;
    MyOPC myOPC;
};

TEST_F(MyOPCTest, OpenPublishesOneBranchPerInstrumentWithItsSlottedVariables) {
    // The rows cover the publishing rules: a name without a slot (xyz, id 0) is left out, and an
    // unsupported model (ТАВ-951) gets no branch at all. Branch 0 is refused with a line in the
    // pane, and an instrument with no variables still gets its branch.
    setTable({
        entry(12, "ТАВ-913.M", 200, {"q1", "xyz", "V1"}, {201, 0, 205}),
        entry(5, "ТАВ-914.R", 300, {"P1I3"}, {321}),
        entry(9, "ТАВ-951", 400, {"q1", "V1"}, {0, 0}),
        entry(3, "ТАВ-913.M", 0, {"q1"}, {1}),
        entry(4, "ТАВ-914.R", 500, {}, {}),
    });
    facade.InitAddressSpace();

    EXPECT_EQ(opened, 1);
    struct Expected {
        const char* itemID;
        std::int32_t id;
        std::int32_t kind;
    };
    // Branch item IDs are a Latin form of the model plus _number, and items append .name. Nodes
    // follow the order of the table.
    const Expected expected[] = {
        {"TAV-913M_12", 200, nkBranch},  {"TAV-913M_12.q1", 201, nkItem},
        {"TAV-913M_12.V1", 205, nkItem}, {"TAV-914_5", 300, nkBranch},
        {"TAV-914_5.P1I3", 321, nkItem}, {"TAV-914_4", 500, nkBranch},
    };
    ASSERT_EQ(facade.NodeCount(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const sOPCNode& node = *facade.NodeAt(i);
        EXPECT_EQ(node.ItemID, expected[i].itemID);
        EXPECT_EQ(node.ID, expected[i].id) << expected[i].itemID;
        EXPECT_EQ(node.Kind, expected[i].kind) << expected[i].itemID;
        if (node.Kind == nkItem) {
            // Every published item is a readable and writeable double.
            EXPECT_EQ(node.CanonicalDataType, VT_R8);
            EXPECT_EQ(node.AccessRights, OPC_READABLE | OPC_WRITEABLE);
        }
    }
    EXPECT_EQ(pane,
              (std::vector<std::string>{"MyOPC: прибор 3 (ТАВ-913.M) не опубликован: номер ветви 0",
                                        "Variables - init"}));
    EXPECT_EQ(beeps, 0);
    EXPECT_TRUE(boxes->texts.empty());
}

TEST_F(MyOPCTest, EmptyTableBeepsAndLeavesTheAddressSpaceEmpty) {
    // The table is empty here: the window still opens, but a beep replaces publishing and nothing
    // is logged.
    facade.InitAddressSpace();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(facade.NodeCount(), 0u);
    EXPECT_TRUE(pane.empty());
}

TEST_F(MyOPCTest, WindowFailureIsShownAndTheSpaceIsStillBuilt) {
    // A throwing window callback does not stop publishing; its message is shown in a message box.
    MyOPC failing(MyOPCContext{
        registry, values, clock, [] { throw std::runtime_error("окно не создано"); }, {}, {}});
    failing.Bind(facade);
    setTable({entry(12, "ТАВ-913.M", 200, {"q1"}, {201})});
    facade.InitAddressSpace();
    EXPECT_EQ(boxes->texts, std::vector<std::string>{"окно не создано"});
    EXPECT_NE(facade.FindNode("TAV-913M_12.q1"), nullptr);
}

TEST_F(MyOPCTest, OpenWaitsOnTheInjectedClock) {
    setTable({entry(12, "ТАВ-913.M", 200, {"q1"}, {201}), entry(5, "ТАВ-914.R", 300, {}, {})});
    const auto before = clock.monotonicNow();
    facade.InitAddressSpace();
    // Opening sleeps through the injected clock, so its monotonic time moves by exactly the sum
    // written out here for this two-instrument table, and no real time passes.
    EXPECT_EQ(clock.monotonicNow() - before, std::chrono::milliseconds(100 + 1 + 1 + 100));
}

TEST_F(MyOPCTest, FirstReadMakesTheItemGoodWithTheSlotValue) {
    sOPCNode& node = oneInstrument();
    values.write(201, 12.5);
    facade.ItemRead(node, "", VT_EMPTY);
    EXPECT_EQ(node.Value, Variant(12.5));
    // 192 is the OPC GOOD quality; the stamp is the clock's current time.
    EXPECT_EQ(node.Quality, 192);
    EXPECT_EQ(node.TimeStamp, now());
}

TEST_F(MyOPCTest, ReadChangesTheTimeStampOnlyWhenTheSlotChanged) {
    sOPCNode& node = oneInstrument();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Step {
        double slot;
        bool changes;
    };
    // Two NaNs in a row count as unchanged; since NaN never equals itself under ==, the comparison
    // must treat them as equal. Going from NaN to 0.0 is a change.
    const Step steps[] = {{1.0, true}, {1.0, false}, {2.0, true}, {2.0, false},
                          {nan, true}, {nan, false}, {0.0, true}};
    for (const Step& step : steps) {
        clock.advance(std::chrono::seconds(1));
        const DATE before = node.TimeStamp;
        values.write(201, step.slot);
        facade.ItemRead(node, "", VT_EMPTY);
        EXPECT_EQ(node.TimeStamp, step.changes ? now() : before) << step.slot;
        EXPECT_EQ(node.Quality, 192);
    }
}

TEST_F(MyOPCTest, WriteStoresTheConvertedNumberAndKeepsTheWrittenValue) {
    struct Case {
        const char* name;
        Variant written;
        double slot;
    };
    // A comma is accepted as the decimal separator and surrounding spaces are ignored; true stores
    // -1, the COM value of VARIANT_TRUE.
    const Case cases[] = {
        {"double", Variant(3.25), 3.25},
        {"text with a point", Variant(std::string_view("12.5")), 12.5},
        {"text with a comma", Variant(std::string_view(" 12,5 ")), 12.5},
        {"integer", Variant(std::int32_t{7}), 7.0},
        {"boolean true", Variant(true), -1.0},
    };
    sOPCNode& node = oneInstrument();
    // The first read makes the quality good, so each write can be checked for leaving it as it
    // was.
    facade.ItemRead(node, "", VT_EMPTY);
    for (const Case& c : cases) {
        clock.advance(std::chrono::seconds(1));
        const WORD quality = node.Quality;
        facade.ItemWrite(node, c.written.raw(), "", VT_EMPTY);
        EXPECT_EQ(values.read(201), c.slot) << c.name;
        // The node keeps the written variant as it came, text included.
        EXPECT_EQ(node.Value, c.written) << c.name;
        EXPECT_EQ(node.TimeStamp, now()) << c.name;
        EXPECT_EQ(node.Quality, quality) << c.name;
    }
}

TEST_F(MyOPCTest, ReadAfterATextWriteReplacesTheTextWithTheNumber) {
    sOPCNode& node = oneInstrument();
    facade.ItemWrite(node, Variant(std::string_view("12.5")).raw(), "", VT_EMPTY);
    clock.advance(std::chrono::seconds(1));
    // Even with the slot unchanged since the write, the read replaces the text with the number and
    // stamps the node anew.
    facade.ItemRead(node, "", VT_EMPTY);
    EXPECT_EQ(node.Value, Variant(12.5));
    EXPECT_EQ(node.TimeStamp, now());
}

TEST_F(MyOPCTest, WriteThatCannotBeConvertedStoresNothingButStampsTheNode) {
    sOPCNode& node = oneInstrument();
    values.write(201, 4.0);
    facade.ItemRead(node, "", VT_EMPTY);
    // Words, a number with trailing letters and an empty string are all refused; the stamp still
    // moves and the quality stays GOOD.
    const Variant refused[] = {Variant(std::string_view("двенадцать")),
                               Variant(std::string_view("12.5x")), Variant(std::string_view(""))};
    for (const Variant& value : refused) {
        clock.advance(std::chrono::seconds(1));
        facade.ItemWrite(node, value.raw(), "", VT_EMPTY);
        EXPECT_EQ(values.read(201), 4.0) << value.Text();
        EXPECT_EQ(node.Value, Variant(4.0)) << value.Text();
        EXPECT_EQ(node.TimeStamp, now()) << value.Text();
        EXPECT_EQ(node.Quality, 192) << value.Text();
    }
}

TEST_F(MyOPCTest, IdentifierOutsideTheBlockReadsBadAndWritesNothing) {
    sOPCNode& node = oneInstrument();
    facade.ItemRead(node, "", VT_EMPTY);
    // Clearing the block leaves identifier 201 outside it.
    values.clear();

    facade.ItemRead(node, "", VT_EMPTY);
    EXPECT_TRUE(node.Value.IsEmpty());
    EXPECT_EQ(node.Quality, OPC_QUALITY_OUT_OF_SERVICE);

    facade.ItemWrite(node, Variant(1.5).raw(), "", VT_EMPTY);
    // A refused write does not grow the block back.
    EXPECT_TRUE(values.empty());
    EXPECT_TRUE(node.Value.IsEmpty());

    values.resize(300);
    facade.ItemRead(node, "", VT_EMPTY);
    EXPECT_EQ(node.Quality, 192);
    // Once the block covers 201 again, the item is good and holds the zero of a fresh slot.
    EXPECT_EQ(node.Value, Variant(0.0));
}

// The same binding with the health of the instruments and the legacy switch.
class MyOPCQualityTest : public MyOPCTest {
protected:
    MyOPCQualityTest()
        : withHealth(MyOPCContext{
              registry, values, clock, {}, {}, {}, &health, &legacy, [] { return 3; }}) {
        withHealth.Bind(facade);
        setTable(
            {entry(12, "ТАВ-913.M", 200, {"q1", "eNoAnswer", "Er21", "Date"}, {201, 290, 292, 251}),
             entry(7, "ТАВ-913.M", 100, {"q1"}, {101})});
        values.resize(300);
        facade.InitAddressSpace();
    }
    sOPCNode& node(const char* itemID) { return *facade.FindNode(itemID); }

    HealthBoard health;
    std::atomic<bool> legacy{false};
    MyOPC withHealth;
};

TEST_F(MyOPCQualityTest, ValuesTakeTheQualityOfTheirInstrumentsStateAndMarksStayGood) {
    InstrumentHealth& h = health.entry(200);
    struct Step {
        const char* name;
        InstrumentState state;
        bool hasValue;
        bool legacyOn;
        WORD quality;
    };
    // Failing gives one quality before the first value and another after it, and a lost port after
    // values matches Failing.
    const Step steps[] = {
        {"polled, no answer yet", InstrumentState::Waiting, false, false, 0x08},
        {"failed before any value", InstrumentState::Failing, false, false, 0x18},
        {"good", InstrumentState::Good, true, false, 192},
        {"failed after values", InstrumentState::Failing, true, false, 0x14},
        {"port lost", InstrumentState::PortUnavailable, true, false, 0x14},
        {"polling stopped", InstrumentState::NotPolled, true, false, 0x1C},
        {"legacy clients", InstrumentState::Failing, true, true, 192},
    };
    sOPCNode& q1 = node("TAV-913M_12.q1");
    values.write(201, 4.5);
    WORD previous = 0;
    for (const auto& step : steps) {
        h.state = static_cast<int>(step.state);
        h.hasValue = step.hasValue;
        legacy = step.legacyOn;
        clock.advance(std::chrono::seconds(1));
        const DATE before = q1.TimeStamp;
        facade.ItemRead(q1, "", VT_EMPTY);
        EXPECT_EQ(q1.Quality, step.quality) << step.name;
        EXPECT_EQ(q1.Value, Variant(4.5)) << step.name << ": the last value is kept";
        EXPECT_EQ(q1.TimeStamp != before, q1.Quality != previous)
            << step.name << ": a change of quality alone is a change, and only a change";
        previous = q1.Quality;
        for (const char* mark : {"TAV-913M_12.eNoAnswer", "TAV-913M_12.Er21", "TAV-913M_12.Date"}) {
            facade.ItemRead(node(mark), "", VT_EMPTY);
            EXPECT_EQ(node(mark).Quality, 192) << step.name << " " << mark;
        }
    }
    // An instrument never polled since the start is out of service.
    legacy = false;
    // Branch 100 has no health entry, so its item reads out of service even though other
    // instruments have been polled.
    facade.ItemRead(node("TAV-913M_7.q1"), "", VT_EMPTY);
    EXPECT_EQ(node("TAV-913M_7.q1").Quality, OPC_QUALITY_OUT_OF_SERVICE);
}

TEST_F(MyOPCQualityTest, DiagnosticsBranchShowsTheCountersReadOnly) {
    InstrumentHealth& h = health.entry(200);
    health.setPort(h, "ttyUSB0");
    h.requests = 120;
    h.goodAnswers = 100;
    h.noAnswer = 11;
    h.shortAnswers = 5;
    h.badCheck = 4;
    h.consecutiveFailures = 2;
    h.responseMs = 40.5;
    h.lastGoodTime = 46000.25;
    h.state = static_cast<int>(InstrumentState::Failing);
    health.pollPasses = 77;
    health.startTime = 46000.0;
    struct Leaf {
        const char* itemID;
        Variant value;
        VARTYPE type;
    };
    // Each instrument gets _Diagnostics.<branch item>.<counter>, typed per leaf: counts as
    // doubles, ConsecutiveFailures and State as 4-byte integers (Failing reads as 2), times as
    // dates and the port as a string. _Server holds the client count, the pass count and the start
    // time. Instrument 7, with no health entry, still reads 0 requests.
    const Leaf leaves[] = {
        {"_Diagnostics.TAV-913M_12.Requests", Variant(120.0), VT_R8},
        {"_Diagnostics.TAV-913M_12.GoodAnswers", Variant(100.0), VT_R8},
        {"_Diagnostics.TAV-913M_12.NoAnswer", Variant(11.0), VT_R8},
        {"_Diagnostics.TAV-913M_12.ShortAnswers", Variant(5.0), VT_R8},
        {"_Diagnostics.TAV-913M_12.BadCheck", Variant(4.0), VT_R8},
        {"_Diagnostics.TAV-913M_12.ConsecutiveFailures", Variant(std::int32_t{2}), VT_I4},
        {"_Diagnostics.TAV-913M_12.LastGoodTime", Variant::Date(46000.25), VT_DATE},
        {"_Diagnostics.TAV-913M_12.ResponseMs", Variant(40.5), VT_R8},
        {"_Diagnostics.TAV-913M_12.State", Variant(std::int32_t{2}), VT_I4},
        {"_Diagnostics.TAV-913M_12.Port", Variant(std::string_view("ttyUSB0")), VT_BSTR},
        {"_Diagnostics.TAV-913M_7.Requests", Variant(0.0), VT_R8},
        {"_Diagnostics._Server.ClientCount", Variant(std::int32_t{3}), VT_I4},
        {"_Diagnostics._Server.PollPasses", Variant(77.0), VT_R8},
        {"_Diagnostics._Server.StartTime", Variant::Date(46000.0), VT_DATE},
    };
    for (const auto& leaf : leaves) {
        sOPCNode* n = facade.FindNode(leaf.itemID);
        ASSERT_NE(n, nullptr) << leaf.itemID;
        EXPECT_EQ(n->CanonicalDataType, leaf.type) << leaf.itemID;
        // Diagnostics are read-only, unlike the instruments' items.
        EXPECT_EQ(n->AccessRights, OPC_READABLE) << leaf.itemID;
        facade.ItemRead(*n, "", VT_EMPTY);
        EXPECT_EQ(n->Value, leaf.value) << leaf.itemID;
        EXPECT_EQ(n->Quality, 192) << leaf.itemID;
    }
    // Their own branch: the instrument's items are where they were.
    EXPECT_EQ(facade.FindNode("TAV-913M_12.q1")->ID, 201);
    EXPECT_EQ(facade.FindNode("TAV-913M_12.Requests"), nullptr);
}

}  // namespace
}  // namespace tav
