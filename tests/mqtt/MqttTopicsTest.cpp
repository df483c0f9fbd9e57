/*
 * Tests the topic helpers. escapeLevel percent-escapes '+', '#', '/', NUL and '%', so any name
 * stays a single topic level. siteTopic and itemTopic join the prefix, the escaped site and the
 * escaped item-id parts with '/'. itemTopicOfWrite maps a command topic ending in /set back to its
 * item topic, and the filter helpers give the wildcard subscriptions for such commands.
 */
#include "mqtt/MqttTopics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tav::mqtt {
namespace {

TEST(MqttTopics, ReservedCharactersOfANameAreEscapedSoTheLevelStaysOne) {
    struct Case {
        std::string name;
        std::string level;
    };
    // '%' itself becomes %25, which keeps escaping reversible: a name '%2B' becomes '%252B' and
    // cannot be confused with an escaped '+'. Other characters, including '<' and non-ASCII
    // letters, pass through unchanged.
    const Case cases[] = {
        {"q1", "q1"},
        {"t1I1+Const1", "t1I1%2BConst1"},
        {"a/b", "a%2Fb"},
        {"#", "%23"},
        {"50%", "50%25"},
        {"%2B", "%252B"},  // an escape in the name itself stays readable as the name
        {"+/#%", "%2B%2F%23%25"},
        {std::string("a\0b", 3), "a%00b"},
        {"eq1<1", "eq1<1"},
        {"Vн1", "Vн1"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapeLevel(c.name), c.level) << c.name;
        // Besides the exact text, no reserved character may remain; the 4-byte search set includes
        // the NUL.
        EXPECT_EQ(escapeLevel(c.name).find_first_of(std::string("+#/\0", 4)), std::string::npos)
            << c.name;
    }
}

TEST(MqttTopics, ItemTopicHasOneLevelPerPartOfTheItemId) {
    struct Case {
        std::string prefix;
        std::string site;
        std::vector<std::string> parts;
        std::string topic;
    };
    // The prefix is used as given and may span several levels. The site and every part are
    // escaped, so 'a/b#' becomes 'a%2Fb%23'.
    const Case cases[] = {
        {"tav847", "station-1", {"TAV-913M_7", "q1"}, "tav847/station-1/TAV-913M_7/q1"},
        {"tav847",
         "station-1",
         {"TAV-914_6", "t1I1+Const1"},
         "tav847/station-1/TAV-914_6/t1I1%2BConst1"},
        {"tav847",
         "station-1",
         {"_Diagnostics", "TAV-913M_7", "State"},
         "tav847/station-1/_Diagnostics/TAV-913M_7/State"},
        {"plant/north/tav847", "a/b#", {"B", "x/y"}, "plant/north/tav847/a%2Fb%23/B/x%2Fy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(itemTopic(siteTopic(c.prefix, c.site), c.parts), c.topic);
    }
    // The status level follows the escaped site.
    EXPECT_EQ(statusTopic(siteTopic("tav847", "s+1")), "tav847/s%2B1/status");
}

TEST(MqttTopics, WriteTopicsNameTheirItem) {
    struct Case {
        std::string topic;
        std::string item;  // empty: not a write
    };
    // Only a final /set with at least one level before it is a write. '/set/result' is not a
    // write, and a bare 'set' or '/set' names no item.
    const Case cases[] = {
        {"tav847/s/TAV-913M_7/q1/set", "tav847/s/TAV-913M_7/q1"},
        {"tav847/s/TAV-913M_7/set", "tav847/s/TAV-913M_7"},
        {"tav847/s/TAV-913M_7/q1/set/result", ""},
        {"tav847/s/TAV-913M_7/q1", ""},
        {"/set", ""},
        {"set", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(itemTopicOfWrite(c.topic)), c.item) << c.topic;
    }
    // One '+' each for device and variable; diagnostics commands sit one level deeper, under
    // _Diagnostics.
    EXPECT_EQ(variableWriteFilter("tav847/s"), "tav847/s/+/+/set");
    EXPECT_EQ(diagnosticsWriteFilter("tav847/s"), "tav847/s/_Diagnostics/+/+/set");
}

}  // namespace
}  // namespace tav::mqtt
