/*
 * Reads a node's live fields under its own lock, either as one copy or the quality alone.
 */
#include "opc/uOPCNode.h"

namespace tav {

sOPCNode::State sOPCNode::Snapshot() const {
    std::lock_guard lock(Lock);
    return State{Value, Quality, TimeStamp, ReadOnce};
}

WORD sOPCNode::CurrentQuality() const {
    std::lock_guard lock(Lock);
    return Quality;
}

}  // namespace tav
