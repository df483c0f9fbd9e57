#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mqtt/MqttPayload.h"
#include "poll/DeviceTable.h"
#include "poll/InstrumentHealth.h"
#include "poll/VarValues.h"

namespace tav::mqtt {

// One published item: an item of the OPC address space and its topic.
struct PublishedItem {
    enum class Source {
        Variable,               // an instrument's variable: one element of the value block
        InstrumentDiagnostics,  // a leaf of _Diagnostics.<branch>
        ServerDiagnostics,      // a leaf of _Diagnostics._Server
    };
    Source source = Source::Variable;
    std::string itemId;       // the OPC item ID ("TAV-913M_7.q1")
    std::string topic;        // <site topic>/<one escaped level per part of the item ID>
    std::int32_t branch = 0;  // the instrument's branch (Variable, InstrumentDiagnostics)
    std::int32_t id = 0;      // the value block identifier (Variable)
    std::size_t leaf = 0;     // the diagnostics leaf (index into its leaf table)
    std::string name;         // the variable's or the leaf's name

    // Only the instruments' variables take writes, as in the OPC address space.
    bool writable() const { return source == Source::Variable; }
};

// Where items' values and qualities come from: the same sources, read the same way, as the OPC
// side's MyOPCRead, so that both show the same value and quality.
struct ItemSources {
    VarValues& values;                                 // read; MQTT writes are stored here
    const HealthBoard* health = nullptr;               // null: no diagnostics, every value good
    const std::atomic<bool>* legacyQuality = nullptr;  // [OPC] LegacyQuality; null: off
    std::function<int()> clientCount = {};             // OPC clients, for _Server.ClientCount
};

struct ItemReading {
    ItemValue value;
    std::uint16_t quality = 0;
};

// An item's value and quality now. A variable outside the value block has no value and "BAD,
// out of service" (as the OPC side empties such a node). Lock-free reads; any thread.
ItemReading readItem(const PublishedItem& item, const ItemSources& sources);

// The published items of one device variable table, in the order the OPC address space has
// them: per entry its variables, then the diagnostics branch (per instrument, then _Server).
// The same items as MyOPCOpen publishes: entries with a branch name and a branch above 0, their
// variables with an identifier other than 0. The first of two items with one topic wins.
// An immutable value; any thread may read it.
class ItemCatalogue {
public:
    ItemCatalogue() = default;
    // `diagnostics`: with the _Diagnostics branch (when there is a health board).
    ItemCatalogue(const DeviceTable& table, std::string_view siteTopic, bool diagnostics);

    const std::vector<PublishedItem>& items() const { return items_; }
    std::size_t size() const { return items_.size(); }
    // The items of an instrument: its variables and its diagnostics leaves (indices).
    std::span<const std::size_t> itemsOfBranch(std::int32_t branch) const;
    // The leaves of _Diagnostics._Server (indices).
    std::span<const std::size_t> serverItems() const { return server_; }
    // The item whose topic is `topic`.
    std::optional<std::size_t> findTopic(std::string_view topic) const;

private:
    void add(PublishedItem item);

    std::vector<PublishedItem> items_;
    std::unordered_map<std::string, std::size_t> byTopic_;
    std::map<std::int32_t, std::vector<std::size_t>> byBranch_;
    std::vector<std::size_t> server_;
};

}  // namespace tav::mqtt
