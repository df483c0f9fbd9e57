#pragma once

#include <optional>

namespace tav {

// Where decoders store values: by item identifier (Branch + slot). An identifier outside the
// target is refused (read gives nothing, write returns false); decoders then skip that value.
class ValueTarget {
public:
    virtual ~ValueTarget() = default;
    virtual std::optional<double> read(long long id) const = 0;
    virtual bool write(long long id, double value) = 0;
};

}  // namespace tav
