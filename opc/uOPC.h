#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "opc/uGroupThread.h"
#include "opc/uLogging.h"
#include "opc/uOPCNode.h"
#include "platform/Clock.h"

namespace tav {

class sOPCDataAccess;

// The OPC facade: the one object of the OPC framework that the application touches. It holds the
// server identity, the address space (nodes), the list of connected server objects and the
// application's three callbacks. One per process; it must outlive every server object, group and
// enumerator made for it.
//
// Order of use: ProgID and Description; StartServer; the callbacks; SetReady. Client connections
// (sOPCDataAccess::Create) wait for SetReady, at most ReadyTimeout.
//
// Threading: every method may be called from any thread.
// - The address space is built once, by the first client connection, under the facade's lock:
//   a second connection waits until the build is complete, so no lookup ever sees a partial
//   space. Nodes added later by the application are appended under the same lock.
// - Lookups (FindNode, IndexOfID, IndexOfItemID, ForEachNode) share the lock with each other.
// - ItemRead and ItemWrite hold the node's lock while the application's callback runs; reads of
//   different nodes run in parallel, reads of one node one after another.
// - Clients is guarded by its own lock.
class sOPC {
public:
    // Brings the node's Value, Quality and TimeStamp up to date. Runs with node.Lock held, on a
    // client call thread or a group worker, concurrently with other callbacks for other nodes; it
    // must touch only this node (and the application's own data) and must not call ItemRead or
    // ItemWrite. An exception marks the node bad (see ItemRead).
    using ItemReadCallback =
        std::function<void(sOPCNode& node, const std::string& accessPath, VARTYPE requestedType)>;
    // Receives a copy of a value written by a client. Same rules as the read callback.
    using ItemWriteCallback =
        std::function<void(sOPCNode& node, const Variant& value, const std::string& accessPath,
                           VARTYPE requestedType)>;
    // Builds the address space with AddBranch and AddItem; called at most once per facade, on
    // the thread of the first client connection.
    using InitAddressSpaceCallback = std::function<void(sOPC& facade)>;

    explicit sOPC(Clock& clock = SystemClock::instance());
    ~sOPC();
    sOPC(const sOPC&) = delete;
    sOPC& operator=(const sOPC&) = delete;

    // Identity, set by the application before any client or registration step.
    std::string ProgID;
    std::string Description;

    // Set before SetReady; not changed while clients are connected.
    ItemReadCallback OnItemRead;
    ItemWriteCallback OnItemWrite;
    InitAddressSpaceCallback OnInitAddressSpace;

    // Stores the identity; with setWorkingFolder makes the executable's folder the current
    // folder; with startLog and no log writer yet creates the log writer for "OPCLog.txt" (time
    // prefixes on) and logs "Start Log".
    void StartServer(const std::string& progID, const std::string& description,
                     bool setWorkingFolder, bool startLog);

    void SetReady();
    bool Ready() const { return ready_.load(std::memory_order_acquire); }
    // How long a connecting client waits for SetReady before its creation fails
    // (default 10 seconds).
    void SetReadyTimeout(std::chrono::milliseconds timeout);
    // Waits for SetReady, testing every millisecond on the facade's clock; false after
    // ReadyTimeout.
    bool WaitUntilReady();

    // Appends nodes; arguments are stored as given (duplicates, missing parents and empty names
    // included).
    void AddBranch(std::int32_t parentID, std::int32_t id, const std::string& name);
    void AddItem(std::int32_t parentID, std::int32_t id, const std::string& name, VARTYPE dataType,
                 DWORD accessRights);
    // Appends a property node under the item whose ID is `itemID`.
    void AddProperty(std::int32_t itemID, DWORD propertyID, const std::string& description,
                     VARTYPE dataType, const Variant& value);

    // Builds the address space once: the application's callback (or a placeholder item), then
    // BuildItemIDs. Later calls return at once; a call during the build waits for its end.
    void InitAddressSpace();
    bool SpaceBuilt() const { return spaceBuilt_.load(std::memory_order_acquire); }
    // Computes every node's ItemID from the names of its ancestors. ParentID 0 is the root; a
    // chain stops at a parent that no node carries, and before a node it already passed (a loop
    // of ParentID links), so every chain ends.
    void BuildItemIDs();

    // Lookups: first match in insertion order, texts compared exactly.
    sOPCNode* FindNode(const std::string& itemID) const;  // any kind
    int IndexOfID(std::int32_t id) const;                 // branches and items
    int IndexOfItemID(const std::string& itemID) const;   // branches and items
    std::size_t NodeCount() const;
    sOPCNode* NodeAt(std::size_t index) const;
    // Calls f(const sOPCNode&) for every node in insertion order, under the shared lock; f must
    // not call the facade's lookups or add nodes.
    template <class F>
    void ForEachNode(F&& f) const {
        std::shared_lock lock(nodesMutex_);
        for (const auto& node : Nodes) {
            f(static_cast<const sOPCNode&>(*node));
        }
    }

    // Refreshes the node through OnItemRead (nothing without it). An exception from the callback
    // is logged ("sOPC.ItemRead") and leaves the node empty with quality 0x1C and a new time
    // stamp.
    void ItemRead(sOPCNode& node, const std::string& accessPath, VARTYPE requestedType);
    // Hands a copy of the value to OnItemWrite; without it the copy becomes the node's value with
    // a new time stamp (quality unchanged). An exception from the callback is logged
    // ("sOPC.ItemWrite") and otherwise ignored.
    void ItemWrite(sOPCNode& node, const VARIANT& value, const std::string& accessPath,
                   VARTYPE requestedType);

    int ClientCount() const;
    void AddClient(sOPCDataAccess* client);
    void RemoveClient(sOPCDataAccess* client);

    Clock& clock() const { return clock_; }
    DATE Now() const;

    // How the update workers of groups created from now on wait between passes (by default on a
    // 20 ms grid of real time, sleeping over the grid points with nothing to do). Tests install a
    // ManualPassPacer.
    void SetPassPacer(std::shared_ptr<sPassPacer> pacer);
    std::shared_ptr<sPassPacer> PassPacer() const;

private:
    void appendNode(std::unique_ptr<sOPCNode> node);
    void indexNodeLocked(std::size_t index);
    int indexOfIDLocked(std::int32_t id) const;

    Clock& clock_;
    std::atomic<bool> ready_{false};
    std::atomic<std::int64_t> readyTimeoutMs_{10000};

    std::mutex buildMutex_;  // held for the whole build
    std::atomic<bool> spaceBuilt_{false};
    mutable std::shared_mutex nodesMutex_;
    sNodeArray Nodes;
    // First node of each ID (branches and items), of each ItemID (any kind) and of each ItemID
    // among branches and items; positions in Nodes. Kept with Nodes under nodesMutex_, so that
    // lookups in address spaces of many thousand items stay cheap.
    std::unordered_map<std::int32_t, int> byID_;
    std::unordered_map<std::string, int> byItemID_;
    std::unordered_map<std::string, int> byItemIDNoProperty_;

    mutable std::mutex clientsMutex_;
    std::vector<sOPCDataAccess*> Clients;

    std::shared_ptr<TLogging> logWriter_;

    mutable std::mutex pacerMutex_;
    std::shared_ptr<sPassPacer> pacer_;
};

}  // namespace tav
