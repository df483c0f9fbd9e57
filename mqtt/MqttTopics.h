#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tav::mqtt {

// The topics of a site: every item of the address space under <Prefix>/<Site>/, one level per
// part of its item ID ("TAV-913M_7.q1" is .../TAV-913M_7/q1, "_Diagnostics.TAV-913M_7.State" is
// .../_Diagnostics/TAV-913M_7/State), the status of the site, and the topics of writes.
// Pure functions.

// A name as one topic level. The characters MQTT reserves or forbids in a level are written as
// '%' and two hex digits: '+' %2B, '#' %23, '/' %2F, '%' itself %25 (so that a consumer can
// undo the escape) and NUL %00, so that no name can add a level or a wildcard.
std::string escapeLevel(std::string_view name);

// "<prefix>/<escaped site>": the prefix is taken as it is (it may have several levels).
std::string siteTopic(std::string_view prefix, std::string_view site);
// The site's status topic, "online" or "offline" (retained).
std::string statusTopic(std::string_view siteTopic);
// An item's topic: the site topic and one escaped level per part of the item ID.
std::string itemTopic(std::string_view siteTopic, std::span<const std::string> idParts);

// Writes: "<item topic>/set" carries the value, "<item topic>/set/result" the answer.
inline constexpr std::string_view kSetSuffix = "/set";
inline constexpr std::string_view kResultSuffix = "/result";
// The subscriptions that receive the writes of a site: items of instruments (branch/leaf) and
// of the diagnostics branch (which refuses them).
std::string variableWriteFilter(std::string_view siteTopic);
std::string diagnosticsWriteFilter(std::string_view siteTopic);
// The item topic of a write topic, or an empty view when `topic` does not end in "/set".
std::string_view itemTopicOfWrite(std::string_view topic);

}  // namespace tav::mqtt
