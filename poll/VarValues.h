#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "poll/ValueTarget.h"

namespace tav {

// The value block: one double per item identifier (an instrument's Branch + slot), shared by
// the main thread (result handling, rebuilds), OPC client threads and group workers.
//
// Thread safety: every member may be called from any thread. Reads take no lock: they load the
// current storage with one atomic pointer load and read one atomic element. A resize publishes
// a new storage and keeps the old ones until the block itself is destroyed, so a reader never
// touches freed memory (a resize happens only when the operator rebuilds the variable table, so
// what is kept stays small). Writes and resizes are serialised by a mutex so that no write lands
// in storage that a resize has already copied. An identifier outside the block is refused:
// reads give nothing and writes return false.
class VarValues final : public ValueTarget {
public:
    VarValues();
    VarValues(const VarValues&) = delete;
    VarValues& operator=(const VarValues&) = delete;

    std::size_t size() const;
    bool empty() const { return size() == 0; }

    std::optional<double> read(long long id) const override;
    bool write(long long id, double value) override;

    // Changes the number of elements, keeping the values of the identifiers that remain; new
    // elements are 0.0. Resizing to 0 empties the block.
    void resize(std::size_t count);
    void clear() { resize(0); }

private:
    struct Storage {
        explicit Storage(std::size_t n) : size(n), values(new std::atomic<double>[n]) {
            for (std::size_t i = 0; i < n; ++i) {
                values[i].store(0.0, std::memory_order_relaxed);
            }
        }
        std::size_t size;
        std::unique_ptr<std::atomic<double>[]> values;
    };

    const Storage* current() const { return current_.load(std::memory_order_acquire); }

    mutable std::mutex writeMutex_;
    std::vector<std::unique_ptr<Storage>> storages_;  // every storage made, the current last
    std::atomic<const Storage*> current_{nullptr};
};

}  // namespace tav
