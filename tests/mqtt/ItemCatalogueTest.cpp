/*
 * Checks how the catalogue turns a device table into published items with escaped topics,
 * identifiers and branch lookups. It also checks how a reading takes its quality from instrument
 * health and the legacy flag, how the publish book queues each changed item once and hands items
 * out in order, and how the reconnect backoff grows and resets. Readings are taken against a value
 * block, a health board and a client count, gathered in ItemSources.
 */
#include "mqtt/ItemCatalogue.h"

#include <gtest/gtest.h>

#include "mqtt/PublishBook.h"
#include "mqtt/ReconnectBackoff.h"

namespace tav::mqtt {
namespace {

// Builds one table row; a variable's identifier is branch plus slot, so branch 100 with slot 1
// gives 101, while slot 0 keeps the identifier 0.
TDevVar entry(int number, const std::string& model, int branch,
              std::vector<std::pair<std::string, int>> variables) {
    TDevVar d;
    d.PrNum = number;
    d.PrTip = model;
    d.Branch = branch;
    for (const auto& [name, slot] : variables) {
        d.VarNames.push_back(name);
        d.VarIds.push_back(slot == 0 ? 0 : branch + slot);
    }
    return d;
}

std::vector<std::string> topicsOf(const ItemCatalogue& c) {
    std::vector<std::string> topics;
    for (const auto& item : c.items()) {
        topics.push_back(item.topic);
    }
    return topics;
}

TEST(ItemCatalogue, HoldsTheItemsTheOpcAddressSpaceHas) {
    DeviceTable table;
    // Only the first two rows reach the topics; A.2, whose identifier is 0, is absent from them,
    // and names holding / or + keep the raw name in itemId but are escaped as %2F and %2B in the
    // topic.
    table.DevVars = {
        entry(7, "ТАВ-913.M", 100, {{"q1", 1}, {"A.2", 0}, {"a/b", 2}}),
        entry(6, "ТАВ-914.R", 200, {{"t1I1+Const1", 3}}),
        entry(9, "ТАВ-913", 300, {{"q1", 1}}),    // no branch name: not published
        entry(8, "ТАВ-913.M", 0, {{"q1", 1}}),    // branch 0 is the root: not published
        entry(7, "ТАВ-913.M", 400, {{"q1", 1}}),  // the same topics again: the first wins
    };
    // A topic is the prefix, then model and number joined as TAV-913M_7, then the escaped variable
    // name; false leaves diagnostic items out.
    const ItemCatalogue c(table, "p/s", false);
    EXPECT_EQ(topicsOf(c), (std::vector<std::string>{"p/s/TAV-913M_7/q1", "p/s/TAV-913M_7/a%2Fb",
                                                     "p/s/TAV-914_6/t1I1%2BConst1"}));
    EXPECT_EQ(c.items()[0].itemId, "TAV-913M_7.q1");
    EXPECT_EQ(c.items()[0].id, 101);
    EXPECT_EQ(c.items()[1].itemId, "TAV-913M_7.a/b");
    EXPECT_EQ(c.items()[2].branch, 200);
    EXPECT_TRUE(c.items()[2].writable());
    EXPECT_EQ(c.itemsOfBranch(100).size(), 2u);
    EXPECT_TRUE(c.itemsOfBranch(300).empty());
    // Lookup matches the escaped topic only, so the same name with a raw + finds nothing.
    EXPECT_EQ(c.findTopic("p/s/TAV-914_6/t1I1%2BConst1"), std::optional<std::size_t>(2));
    EXPECT_EQ(c.findTopic("p/s/TAV-914_6/t1I1+Const1"), std::nullopt);

    // With diagnostics, three server items follow the three ordinary ones, then ten per published
    // instrument: indices 6 to 15 for TAV-913M_7, from Requests to Port, and 16 onward for
    // TAV-914_6.
    const ItemCatalogue withDiagnostics(table, "p/s", true);
    const auto topics = topicsOf(withDiagnostics);
    ASSERT_EQ(topics.size(), 3u + 3u + 2u * 10u);
    EXPECT_EQ(topics[3], "p/s/_Diagnostics/_Server/ClientCount");
    EXPECT_EQ(topics[5], "p/s/_Diagnostics/_Server/StartTime");
    EXPECT_EQ(topics[6], "p/s/_Diagnostics/TAV-913M_7/Requests");
    EXPECT_EQ(topics[15], "p/s/_Diagnostics/TAV-913M_7/Port");
    EXPECT_EQ(topics[16], "p/s/_Diagnostics/TAV-914_6/Requests");
    EXPECT_EQ(withDiagnostics.items()[6].itemId, "_Diagnostics.TAV-913M_7.Requests");
    // Diagnostic items count under their instrument's branch, which gives branch 100 its 2 + 10
    // items, but they cannot be written.
    EXPECT_FALSE(withDiagnostics.items()[6].writable());
    EXPECT_EQ(withDiagnostics.itemsOfBranch(100).size(), 2u + 10u);
    EXPECT_EQ(withDiagnostics.serverItems().size(), 3u);
}

TEST(ItemCatalogue, ReadingsHaveTheQualityTheOpcSideGives) {
    DeviceTable table;
    table.DevVars = {entry(7, "ТАВ-913.M", 100, {{"q1", 1}, {"eNoAnswer", 90}, {"Date", 2}}),
                     entry(8, "ТАВ-913.M", 200, {{"q1", 1}})};
    const ItemCatalogue c(table, "p/s", true);
    VarValues values;
    // Identifier 190 is the eNoAnswer slot of branch 100; 201, the second instrument's q1, is
    // never written and its instrument never gets a health entry.
    values.resize(300);
    values.write(101, 12.5);
    values.write(190, 1);
    HealthBoard board;
    std::atomic<bool> legacy{false};
    ItemSources sources{values, &board, &legacy, [] { return 3; }};
    InstrumentHealth& h = board.entry(100);
    h.requests = 120;
    board.setPort(h, "ttyUSB0");
    board.pollPasses = 77;

    const auto q1 = *c.findTopic("p/s/TAV-913M_7/q1");
    const auto mark = *c.findTopic("p/s/TAV-913M_7/eNoAnswer");
    const auto other = *c.findTopic("p/s/TAV-913M_8/q1");
    struct Case {
        InstrumentState state;
        bool hasValue;
        bool legacy;
        std::uint16_t q1, mark, other;
    };
    // Each row sets the first instrument's state, whether it has a value and the legacy flag. The
    // mark stays 192 throughout and the instrument without a health entry stays 28, while the
    // legacy flag alone turns all three items to 192.
    const Case cases[] = {
        {InstrumentState::Good, true, false, 192, 192, 28},
        {InstrumentState::Failing, true, false, 20, 192, 28},
        {InstrumentState::Failing, false, false, 24, 192, 28},
        {InstrumentState::PortUnavailable, true, false, 20, 192, 28},
        {InstrumentState::Waiting, false, false, 8, 192, 28},
        {InstrumentState::NotPolled, true, false, 28, 192, 28},
        {InstrumentState::Failing, true, true, 192, 192, 192},
    };
    for (const auto& k : cases) {
        h.state = static_cast<int>(k.state);
        h.hasValue = k.hasValue;
        legacy = k.legacy;
        EXPECT_EQ(readItem(c.items()[q1], sources).quality, k.q1);
        EXPECT_EQ(readItem(c.items()[mark], sources).quality, k.mark);
        EXPECT_EQ(readItem(c.items()[other], sources).quality, k.other);
    }
    EXPECT_TRUE(readItem(c.items()[q1], sources).value.same(ItemValue::of(12.5)));
    EXPECT_TRUE(readItem(c.items()[mark], sources).value.same(ItemValue::of(1)));

    const auto diagnostics = [&](const std::string& topic) {
        return readItem(c.items()[*c.findTopic(topic)], sources);
    };
    EXPECT_TRUE(diagnostics("p/s/_Diagnostics/TAV-913M_7/Requests").value.same(ItemValue::of(120)));
    EXPECT_TRUE(
        diagnostics("p/s/_Diagnostics/TAV-913M_7/Port").value.same(ItemValue::ofText("ttyUSB0")));
    // An instrument with no health entry gives an empty port text, not a missing value.
    EXPECT_TRUE(diagnostics("p/s/_Diagnostics/TAV-913M_8/Port").value.same(ItemValue::ofText("")));
    EXPECT_TRUE(diagnostics("p/s/_Diagnostics/_Server/ClientCount").value.same(ItemValue::of(3)));
    EXPECT_TRUE(diagnostics("p/s/_Diagnostics/_Server/PollPasses").value.same(ItemValue::of(77)));
    EXPECT_EQ(diagnostics("p/s/_Diagnostics/TAV-913M_7/Requests").quality, 192);

    // An identifier the value block does not hold: no value, out of service.
    values.resize(150);
    // After shrinking to 150, identifier 201 lies outside the block.
    const ItemReading gone = readItem(c.items()[other], sources);
    EXPECT_EQ(gone.value.kind, ItemValue::Kind::None);
    EXPECT_EQ(gone.quality, 28);
}

ItemReading reading(double value, std::uint16_t quality = 192) {
    return {ItemValue::of(value), quality};
}

TEST(PublishBook, ChangesWaitOnceWithTheirLatestReading) {
    // note returns true when the item is now waiting, either newly queued or replaced in place,
    // and false when both value and quality match the last note.
    PublishBook book(3);
    EXPECT_TRUE(book.note(0, reading(1), 10));
    EXPECT_TRUE(book.note(1, reading(1), 10));
    EXPECT_FALSE(book.note(0, reading(1), 20));     // no change
    EXPECT_TRUE(book.note(0, reading(2), 30));      // waits already: replaced, not queued twice
    EXPECT_TRUE(book.note(1, reading(1, 20), 40));  // a change of quality alone
    EXPECT_EQ(book.waiting(), 2u);
    // Items come out in the order they were first queued, each with only its latest reading and
    // time.
    EXPECT_EQ(book.take(), std::optional<std::size_t>(0));
    EXPECT_TRUE(book.entry(0).reading.value.same(ItemValue::of(2)));
    EXPECT_EQ(book.entry(0).unixMillis, 30);
    EXPECT_EQ(book.take(), std::optional<std::size_t>(1));
    EXPECT_EQ(book.entry(1).reading.quality, 20);
    EXPECT_EQ(book.take(), std::nullopt);

    // Taken but not handed over: first again.
    EXPECT_TRUE(book.note(1, reading(5), 50));
    EXPECT_TRUE(book.note(0, reading(5), 50));
    // Item 1 was queued first here; putBack returns it to the front, ahead of item 0.
    EXPECT_EQ(book.take(), std::optional<std::size_t>(1));
    book.putBack(1);
    EXPECT_EQ(book.take(), std::optional<std::size_t>(1));
    EXPECT_EQ(book.take(), std::optional<std::size_t>(0));

    // A new connection: every item with a reading once more, none that never had one.
    book.queueAll();
    // Item 2 never had a reading, so two items wait, and a second queueAll adds nothing because a
    // waiting item is not queued twice.
    EXPECT_EQ(book.waiting(), 2u);
    book.queueAll();
    EXPECT_EQ(book.waiting(), 2u);
}

TEST(PublishBook, ManyChangesWhileNothingIsTakenStayBoundedByTheItems) {
    PublishBook book(100);
    // A thousand rounds over a hundred items keep one waiting entry per item; take returns them in
    // first-queued order with the round 999 reading.
    for (int round = 0; round < 1000; ++round) {
        for (std::size_t i = 0; i < 100; ++i) {
            book.note(i, reading(round), round);
        }
    }
    EXPECT_EQ(book.waiting(), 100u);
    for (std::size_t i = 0; i < 100; ++i) {
        EXPECT_EQ(book.take(), std::optional<std::size_t>(i));
        EXPECT_TRUE(book.entry(i).reading.value.same(ItemValue::of(999)));
    }
}

TEST(ReconnectBackoff, DoublesFromOneSecondToAMinuteAndStartsOverOnConnection) {
    ReconnectBackoff backoff;
    std::vector<long> waits;
    // The waits double from 1 s to 32 s, the next doubling of 64 is capped at 60, and reset starts
    // again at 1.
    for (int i = 0; i < 9; ++i) {
        waits.push_back(backoff.next().count());
    }
    EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
    backoff.reset();
    EXPECT_EQ(backoff.next().count(), 1);
    EXPECT_EQ(backoff.next().count(), 2);
}

}  // namespace
}  // namespace tav::mqtt
