#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/TextCodec.h"
#include "poll/CurrentBlock.h"
#include "poll/SettingsBlock.h"
#include "poll/SlotCatalogue.h"
#include "poll/VarValues.h"

namespace tav::test {

// Decodes an instrument's blocks the way the server does: the settings block gives the variable
// lists (as written to OPCVar.Ini and read back by VarInit) and the constants, the current-data
// block the values of the listed variables.
class SimDecoding {
public:
    static constexpr int kBranch = 100;

    SimDecoding(std::string model, int number)
        : model_(std::move(model)), number_(number), decoded_(decodedModelOf(model_)) {
        values.resize(1000);
    }

    void settings(std::vector<std::uint8_t> block) {
        lists = composeVariableLists(model_, block);
        for (const auto& e : lists.entries) {
            const int k = e.key.back() - '0';
            std::string_view text = e.value;
            text.remove_prefix(std::min(text.size(), text.find('*') + 1));
            systems[k - 1] = trim(text);
        }
        storeSettingsValues(decoded_, block, kBranch, number_, values, reports);
    }

    void current(std::span<const std::uint8_t> block) {
        decodeCurrentData(decoded_, block, kBranch, number_, systems, values, reports);
    }

    // The names of a system's list as VarInit takes them (without the internal dPd names).
    std::vector<std::string> names(int system) const {
        std::vector<std::string> out;
        std::string_view text = systems[system - 1];
        while (!text.empty()) {
            const std::size_t space = text.find(' ');
            const std::string name(text.substr(0, space));
            if (!name.empty() && name.find("dPd") == std::string::npos) {
                out.push_back(name);
            }
            text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
        }
        return out;
    }

    double slot(int s) const { return *values.read(kBranch + s); }
    double value(std::string_view name) const { return slot(slotOf(decoded_, name)); }
    DecodedModel decoded() const { return decoded_; }

    VariableLists lists;
    std::array<std::string, 4> systems;
    VarValues values;
    Reports reports;

private:
    std::string model_;
    int number_;
    DecodedModel decoded_;
};

}  // namespace tav::test
