/*
 * Builds the list of items published over MQTT from a device table and reads each item's current
 * value and quality. The constructor walks the table's entries twice: first it adds their
 * variables, then, when diagnostics are on, the server's leaves and each instrument's leaves. add
 * indexes every item by topic, and either by branch or in the server list, always by its position
 * in items_. readItem does not use the catalogue; it takes one item and the shared sources and
 * picks how to read it from the item's source.
 */
#include "mqtt/ItemCatalogue.h"

#include "mqtt/MqttTopics.h"
#include "poll/DiagnosticsItems.h"

namespace tav::mqtt {

namespace {

constexpr const char* kDiagnosticsBranch = "_Diagnostics";
constexpr const char* kServerBranch = "_Server";
// Branches this high have no diagnostics branch on the OPC side (their identifiers would run
// into those of the diagnostics items).
constexpr std::int32_t kHighestDiagnosedBranch = 1'000'000'000;

}  // namespace

ItemReading readItem(const PublishedItem& item, const ItemSources& sources) {
    switch (item.source) {
        case PublishedItem::Source::Variable: {
            // read yields nothing for an identifier outside the value block, so such an item goes
            // out with no value and out-of-service quality.
            const auto value = sources.values.read(item.id);
            if (!value) {
                return {ItemValue{}, kQualityOutOfService};
            }
            // The flag is loaded on each reading, so a change to it shows on the next read.
            const bool legacy = sources.legacyQuality && sources.legacyQuality->load();
            return {ItemValue::of(*value),
                    variableQuality(sources.health, legacy, item.branch, item.name)};
        }
        case PublishedItem::Source::InstrumentDiagnostics: {
            // Without a health board, or for a branch the board does not know, the leaf is
            // computed from a null record, and the quality stays good.
            const InstrumentHealth* h =
                sources.health ? sources.health->find(item.branch) : nullptr;
            const auto leaves = instrumentDiagnosticsLeaves();
            DiagnosticsValue v = instrumentDiagnosticsValue(h, item.leaf);
            // The leaf table's kind decides between the text and the number of the computed value.
            return {leaves[item.leaf].kind == DiagnosticsKind::Text
                        ? ItemValue::ofText(std::move(v.text))
                        : ItemValue::of(v.number),
                    kQualityGoodValue};
        }
        case PublishedItem::Source::ServerDiagnostics:
            break;
    }
    // Server leaves need the health board; without one they have no value and out-of-service
    // quality.
    if (!sources.health) {
        return {ItemValue{}, kQualityOutOfService};
    }
    return {ItemValue::of(
                serverDiagnosticsValue(*sources.health, item.leaf, sources.clientCount).number),
            kQualityGoodValue};
}

ItemCatalogue::ItemCatalogue(const DeviceTable& table, std::string_view site, bool diagnostics) {
    for (const TDevVar& entry : table.DevVars) {
        const std::string branch = branchName(entry);
        // Entries without a branch name or with a branch of 0 or below publish nothing.
        if (branch.empty() || entry.Branch <= 0) {
            continue;
        }
        // Names and identifiers pair by position; any surplus on the longer list is dropped.
        const std::size_t count = std::min(entry.VarNames.size(), entry.VarIds.size());
        for (std::size_t j = 0; j < count; ++j) {
            // Identifier 0 marks a name with no value, which is skipped.
            if (entry.VarIds[j] == 0) {
                continue;
            }
            const std::string parts[] = {branch, entry.VarNames[j]};
            add({PublishedItem::Source::Variable, branch + "." + entry.VarNames[j],
                 itemTopic(site, parts), entry.Branch, entry.VarIds[j], 0, entry.VarNames[j]});
        }
    }
    if (!diagnostics) {
        return;
    }
    const auto serverLeaves = serverDiagnosticsLeaves();
    for (std::size_t leaf = 0; leaf < serverLeaves.size(); ++leaf) {
        const std::string parts[] = {kDiagnosticsBranch, kServerBranch, serverLeaves[leaf].name};
        add({PublishedItem::Source::ServerDiagnostics,
             std::string(kDiagnosticsBranch) + "." + kServerBranch + "." + serverLeaves[leaf].name,
             itemTopic(site, parts), 0, 0, leaf, serverLeaves[leaf].name});
    }
    const auto leaves = instrumentDiagnosticsLeaves();
    for (const TDevVar& entry : table.DevVars) {
        const std::string branch = branchName(entry);
        // Branches above kHighestDiagnosedBranch keep their variables but get no diagnostics
        // leaves.
        if (branch.empty() || entry.Branch <= 0 || entry.Branch > kHighestDiagnosedBranch) {
            continue;
        }
        for (std::size_t leaf = 0; leaf < leaves.size(); ++leaf) {
            const std::string parts[] = {kDiagnosticsBranch, branch, leaves[leaf].name};
            add({PublishedItem::Source::InstrumentDiagnostics,
                 std::string(kDiagnosticsBranch) + "." + branch + "." + leaves[leaf].name,
                 itemTopic(site, parts), entry.Branch, 0, leaf, leaves[leaf].name});
        }
    }
}

void ItemCatalogue::add(PublishedItem item) {
    const std::size_t index = items_.size();
    // The topic is the key: a later item with a topic already taken is dropped whole, so the
    // indices held in byTopic_, byBranch_ and server_ always equal positions in items_.
    if (!byTopic_.emplace(item.topic, index).second) {
        return;
    }
    // index was taken before the push, so it names the slot the item is about to fill.
    if (item.source == PublishedItem::Source::ServerDiagnostics) {
        server_.push_back(index);
    } else {
        byBranch_[item.branch].push_back(index);
    }
    items_.push_back(std::move(item));
}

// The span views the catalogue's own vector and lives as long as the catalogue; an unknown branch
// gives an empty span.
std::span<const std::size_t> ItemCatalogue::itemsOfBranch(std::int32_t branch) const {
    const auto at = byBranch_.find(branch);
    if (at == byBranch_.end()) {
        return {};
    }
    return at->second;
}

std::optional<std::size_t> ItemCatalogue::findTopic(std::string_view topic) const {
    // The key type is std::string, so the view is copied into one for the lookup.
    const auto at = byTopic_.find(std::string(topic));
    if (at == byTopic_.end()) {
        return std::nullopt;
    }
    return at->second;
}

}  // namespace tav::mqtt
