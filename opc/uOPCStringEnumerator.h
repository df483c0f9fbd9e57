#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "com/ComObject.h"
#include "com/StdInterfaces.h"

namespace tav {

// IEnumString over a list of texts (browse results, group names, access paths).
//
// The list is shared, never copied: an enumerator and its clones hold it together and it ends
// with the last of them, whichever is released first. An enumerator that does not own its list
// (access paths of a node) shares the node's list, which the facade keeps. Each enumerator has
// its own position, guarded by its own lock, so one enumerator may be used from several threads.
class sOPCStringEnumerator final : public ComObject<IEnumString> {
public:
    using StringList = std::shared_ptr<const std::vector<std::string>>;

    // A null list enumerates nothing.
    sOPCStringEnumerator(StringList strings, bool ownsStrings);

    // An enumerator that owns a new list.
    static ComPtr<sOPCStringEnumerator> Create(std::vector<std::string> strings);

    // celt 0 (or with the sign bit set) or the end reached: 1781 with *pceltFetched 0;
    // pceltFetched or rgelt missing: E_INVALIDARG. Otherwise up to celt new task-memory wide
    // texts; S_OK when celt were returned, S_FALSE when fewer. E_OUTOFMEMORY (nothing handed
    // out, position unchanged) when a text cannot be allocated.
    HRESULT Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) override;
    // Moves on by celt: S_OK; past the end: to the end and S_FALSE.
    HRESULT Skip(ULONG celt) override;
    HRESULT Reset() override;
    // A new enumerator over the same list, at the start.
    HRESULT Clone(IEnumString** ppenum) override;

    bool OwnsStrings() const { return ownsStrings_; }
    std::size_t Count() const { return Strings ? Strings->size() : 0; }

private:
    std::mutex mutex_;
    std::size_t Position = 0;
    const StringList Strings;
    const bool ownsStrings_;
};

}  // namespace tav
