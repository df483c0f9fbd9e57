/*
 * Builds MQTT topic strings from a prefix, a site and item-ID parts, and splits write topics back
 * into item topics. escapeLevel keeps every name within one level.
 */
#include "mqtt/MqttTopics.h"

namespace tav::mqtt {

// Example: "a/b+c" becomes "a%2Fb%2Bc". A literal "%2F" becomes "%252F", so it cannot be mistaken
// for an escaped '/'.
std::string escapeLevel(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        switch (c) {
            case '+':
                out += "%2B";
                break;
            case '#':
                out += "%23";
                break;
            case '/':
                out += "%2F";
                break;
            case '%':
                out += "%25";
                break;
            case '\0':
                out += "%00";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string siteTopic(std::string_view prefix, std::string_view site) {
    std::string topic(prefix);
    topic += '/';
    topic += escapeLevel(site);
    return topic;
}

// Takes the site topic, e.g. "tav847/plant1" gives "tav847/plant1/status".
std::string statusTopic(std::string_view site) {
    return std::string(site) + "/status";
}

std::string itemTopic(std::string_view site, std::span<const std::string> idParts) {
    std::string topic(site);
    for (const std::string& part : idParts) {
        topic += '/';
        topic += escapeLevel(part);
    }
    return topic;
}

// Each '+' matches exactly one level, so this catches branch/leaf writes only. The three-level
// diagnostics items need the filter below.
std::string variableWriteFilter(std::string_view site) {
    return std::string(site) + "/+/+/set";
}

std::string diagnosticsWriteFilter(std::string_view site) {
    return std::string(site) + "/_Diagnostics/+/+/set";
}

std::string_view itemTopicOfWrite(std::string_view topic) {
    // A topic that is just "/set" leaves an empty item topic, so it is refused too. Example:
    // "tav847/s/A/q1/set" gives "tav847/s/A/q1".
    if (topic.size() <= kSetSuffix.size() || !topic.ends_with(kSetSuffix)) {
        return {};
    }
    return topic.substr(0, topic.size() - kSetSuffix.size());
}

}  // namespace tav::mqtt
