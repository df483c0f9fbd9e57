/*
 * Derives each instrument's quality and texts from its atomic health fields and keeps the board of
 * entries by branch. Writers add entries under a mutex by publishing a new sorted copy of the
 * index. Readers search whichever index the atomic pointer holds, without a lock.
 */
#include "poll/InstrumentHealth.h"

#include <algorithm>

namespace tav {

std::uint16_t InstrumentHealth::quality() const {
    // An int outside the enum falls out of the switch and gets out of service, the same as
    // NotPolled.
    switch (currentState()) {
        case InstrumentState::Good:
            return kQualityGoodValue;
        case InstrumentState::Failing:
        case InstrumentState::PortUnavailable:
            // Failing and PortUnavailable give last-known quality only once a good block has
            // arrived; before that they give communication failure.
            return hasValue.load(std::memory_order_relaxed) ? kQualityLastKnown
                                                            : kQualityCommFailure;
        case InstrumentState::Waiting:
            return kQualityNotConnected;
        case InstrumentState::NotPolled:
            break;
    }
    return kQualityOutOfService;
}

const char* stateText(InstrumentState state) {
    switch (state) {
        case InstrumentState::Good:
            return "связь в норме";
        case InstrumentState::Failing:
            return "нет связи";
        case InstrumentState::PortUnavailable:
            return "порт недоступен";
        case InstrumentState::Waiting:
            return "ожидание первого ответа";
        case InstrumentState::NotPolled:
            break;
    }
    return "не опрашивается";
}

std::string exchangeSummary(const InstrumentHealth& h) {
    const auto n = [](const std::atomic<std::uint64_t>& c) { return std::to_string(c.load()); };
    return "обмен с начала работы - запросов " + n(h.requests) + ", ответов " + n(h.goodAnswers) +
           ", без ответа " + n(h.noAnswer) + ", неполных ответов " + n(h.shortAnswers) +
           ", ошибок контрольного байта " + n(h.badCheck);
}

// Exact names only, then the pattern: "Er31" passes, while "Er32", "Er51" and "er11" do not.
bool keepsGoodQuality(std::string_view name) {
    if (name == "eNoAnswer" || name == "eAll" || name == "Date" || name == "Time") {
        return true;
    }
    // Er11, Er21, Er31, Er41: the failure marks of the systems.
    return name.size() == 4 && name.substr(0, 2) == "Er" && name[2] >= '1' && name[2] <= '4' &&
           name[3] == '1';
}

HealthBoard::HealthBoard() {
    // An empty index is published at once, so index() is never null for find() and entries().
    indexes_.push_back(std::make_unique<Index>());
    index_.store(indexes_.back().get(), std::memory_order_release);
}

InstrumentHealth& HealthBoard::entry(int branch) {
    std::lock_guard lock(mutex_);
    const Index& current = *index();
    const auto at =
        std::lower_bound(current.byBranch.begin(), current.byBranch.end(),
                         std::make_pair(branch, static_cast<InstrumentHealth*>(nullptr)));
    if (at != current.byBranch.end() && at->first == branch) {
        return *at->second;
    }
    // Because healths_ is a deque, adding here leaves earlier entries at their addresses; the old
    // index stays in indexes_ for readers still holding it.
    InstrumentHealth& made = healths_.emplace_back();
    auto next = std::make_unique<Index>(current);
    next->byBranch.insert(next->byBranch.begin() + (at - current.byBranch.begin()),
                          {branch, &made});
    // This release store pairs with the acquire in index(), so a reader that sees the new index
    // sees the entry fully built.
    index_.store(next.get(), std::memory_order_release);
    indexes_.push_back(std::move(next));
    return made;
}

InstrumentHealth* HealthBoard::find(int branch) {
    const Index& current = *index();
    const auto at = std::lower_bound(
        current.byBranch.begin(), current.byBranch.end(), branch,
        [](const std::pair<int, InstrumentHealth*>& e, int b) { return e.first < b; });
    return at != current.byBranch.end() && at->first == branch ? at->second : nullptr;
}

const InstrumentHealth* HealthBoard::find(int branch) const {
    return const_cast<HealthBoard*>(this)->find(branch);
}

void HealthBoard::setPort(InstrumentHealth& health, const std::string& port) {
    std::lock_guard lock(mutex_);
    const std::string* now = health.port.load(std::memory_order_acquire);
    // For the same name nothing is added. Otherwise the new string is appended and the old one
    // stays in ports_, so a reader holding the old pointer still has a valid string.
    if (now && *now == port) {
        return;
    }
    health.port.store(&ports_.emplace_back(port), std::memory_order_release);
}

std::vector<std::pair<int, const InstrumentHealth*>> HealthBoard::entries() const {
    const Index& current = *index();
    return {current.byBranch.begin(), current.byBranch.end()};
}

}  // namespace tav
