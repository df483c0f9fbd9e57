// What the windows show beside the variable tree: values, qualities and times as the OPC
// server gives them, instrument states and labels, and the bounded trends.
#include "publish/LiveValues.h"

#include <gtest/gtest.h>

#include "common/IniFile.h"
#include "platform/Calendar.h"
#include "publish/TreeBuilder.h"
#include "publish/TrendRecorder.h"
#include "publish/VarInit.h"

namespace tav {
namespace {

// Builds an instrument row on port ttyS0; its number, model, branch and name are what the labels
// and item identifiers below depend on.
InstrumentRow row(int number, std::string model, int branch, std::string name) {
    InstrumentRow r;
    r.prNum = number;
    r.prTip = std::move(model);
    r.branch = branch;
    r.pNum = "ttyS0";
    r.prName = std::move(name);
    return r;
}

class LiveValuesTest : public ::testing::Test {
protected:
    LiveValuesTest() {
        // Instrument 12 gets q1 and eNoAnswer and instrument 5 gets P1I3. VarInit then fills
        // registry and values, which live reads.
        rows = {row(12, "ТАВ-913.M", 100, "Котельная К1"), row(5, "ТАВ-914.R", 200, "")};
        const IniFile lists =
            IniFile::fromBytes("[12]\nСистема №1=A.3 * q1 eNoAnswer\n[5]\nСистема №1= * P1I3\n");
        buildVariableTree(tree, rows, lists);
        VarInit(tree, rows, lists, registry, values);
    }
    // The node of a caption path below "Порты" / port: instrument, system, variable.
    const TreeNode& node(const std::string& instrument, const std::string& variable = "") {
        // Searches the ports under the first top-level node for the instrument caption, then each
        // system below it for the variable; an empty variable returns the instrument node itself.
        for (const auto& port : tree.topLevel()[0]->children) {
            for (const auto& i : port->children) {
                if (i->data.Caption != instrument) {
                    continue;
                }
                if (variable.empty()) {
                    return *i;
                }
                for (const auto& system : i->children) {
                    for (const auto& v : system->children) {
                        if (v->data.Caption == variable) {
                            return *v;
                        }
                    }
                }
            }
        }
        // A missing caption fails the test through this exception instead of yielding some other
        // node.
        throw std::runtime_error("no node " + instrument + "/" + variable);
    }

    std::vector<InstrumentRow> rows;
    VariableTree tree;
    DeviceRegistry registry;
    VarValues values;
    HealthBoard health;
    std::atomic<bool> legacy{false};
    // Declared after every member it refers to, so they are all built first; the rows callback
    // returns a copy of the current rows on each call.
    LiveValues live{registry, values, &health, &legacy, [this] { return rows; }};
};

TEST_F(LiveValuesTest, VariablesShowTheValueTheQualityOfTheirInstrumentAndItsLastGoodTime) {
    const TreeNode& q1 = node("12", "q1");
    // Branch 100 plus the slot of q1, which is 1, gives item 101.
    ASSERT_EQ(live.itemIdOf(q1), 100 + 1);
    values.write(101, 12.5);
    auto cells = live.cellsOf(q1);
    ASSERT_TRUE(cells);
    EXPECT_EQ(cells->value, "12.5");
    // With no health entry for branch 100 yet, the instrument counts as never polled and the time
    // cell stays empty.
    EXPECT_EQ(cells->quality, "BAD out of service") << "never polled";
    EXPECT_EQ(cells->time, "");

    InstrumentHealth& h = health.entry(100);
    h.state = static_cast<int>(InstrumentState::Failing);
    h.hasValue = true;
    h.lastGoodTime = oleDateOf(LocalDateTime{2026, 12, 13, 10, 15, 30, 0});
    cells = live.cellsOf(q1);
    // Failing after a good value gives the last-known quality 0x14, and the last good time is
    // shown as day.month.year and time.
    EXPECT_EQ(cells->quality, "BAD last known");
    EXPECT_EQ(cells->qualityCode, 0x14);
    EXPECT_EQ(cells->time, "13.12.2026 10:15:30");
    // Status marks such as eNoAnswer stay GOOD whatever the instrument state, and the legacy
    // switch turns q1 GOOD despite Failing.
    EXPECT_EQ(live.cellsOf(node("12", "eNoAnswer"))->quality, "GOOD") << "marks stay good";
    legacy = true;
    EXPECT_EQ(live.cellsOf(q1)->quality, "GOOD");

    EXPECT_FALSE(live.cellsOf(node("12"))) << "instruments have no value cells";
    EXPECT_EQ(live.stateOf(node("12")), InstrumentState::Failing);
    // Branch 200 never got a health entry, so instrument 5 is NotPolled.
    EXPECT_EQ(live.stateOf(node("5")), InstrumentState::NotPolled);
    EXPECT_EQ(live.labelOf(node("12")), "12 — Котельная К1, ТАВ-913.M");
    // An empty name drops the name and its comma from the label.
    EXPECT_EQ(live.labelOf(node("5")), "5 — ТАВ-914.R");
    EXPECT_NE(healthText(h).find("Последний ответ: 13.12.2026 10:15:30"), std::string::npos);
}

TEST_F(LiveValuesTest, UnpublishedVariablesHaveNoCells) {
    // A table without the instrument (VarInit not run since): nothing to show.
    registry.replace(std::make_shared<DeviceTable>());
    EXPECT_FALSE(live.itemIdOf(node("12", "q1")));
    EXPECT_FALSE(live.cellsOf(node("12", "q1")));
}

TEST(TrendRecorder, KeepsTheLastSpanOfABoundedNumberOfItems) {
    // Keeps three seconds of samples for at most two watched items at a time.
    TrendRecorder trends(3, 2);
    EXPECT_TRUE(trends.watch(101));
    EXPECT_TRUE(trends.watch(102));
    EXPECT_FALSE(trends.watch(103)) << "two items at most";
    double value = 0.0;
    for (int second = 0; second < 5; ++second) {
        // Times step by one second in OLE days. Item 102 returns no value before the counter
        // moves, so 101 alone receives 1 to 5.
        trends.sample(46000.0 + second / 86400.0, [&](int id) -> std::optional<double> {
            if (id == 102) {
                return std::nullopt;  // no value: no sample
            }
            return value += 1.0;
        });
    }
    const auto kept = trends.samples(101);
    // Of samples 1..5 taken at seconds 0..4, only 3..5 remain.
    ASSERT_EQ(kept.size(), 3u) << "the last three seconds";
    EXPECT_EQ(kept.front().value, 3.0);
    EXPECT_EQ(kept.back().value, 5.0);
    EXPECT_TRUE(trends.samples(102).empty());
    // Unwatching frees a place, so a third item is now accepted.
    trends.unwatch(101);
    EXPECT_TRUE(trends.watch(103));
    // The CSV has a header of Время and the item name, semicolons between fields and one line per
    // sample.
    EXPECT_EQ(
        TrendRecorder::toCsv({{oleDateOf(LocalDateTime{2026, 12, 13, 8, 0, 1, 0}), 2.5}}, "q1"),
        "Время;q1\n13.12.2026 08:00:01;2.5\n");
}

}  // namespace
}  // namespace tav
