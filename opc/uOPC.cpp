/*
 * Holds the OPC facade's server identity, readiness flag, address space and client list, and runs
 * the application's callbacks with their exceptions contained. Nodes are appended under an
 * exclusive lock and indexed by ID and ItemID right away. The first client connection calls
 * InitAddressSpace, which runs the application's builder and then recomputes every ItemID from the
 * parent chain and rebuilds the indexes. After that, lookups take the shared lock, and
 * ItemRead/ItemWrite serialise on each node's own lock. Failures are logged only after every lock
 * is released.
 */
#include "opc/uOPC.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "opc/uMessageDlg.h"

namespace tav {

namespace {

// The message of whatever a callback threw.
std::string currentExceptionMessage() {
    // Rethrows the exception being handled so that it can be caught by type. This helper is
    // therefore only valid inside a catch block.
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

// Groups pace their passes on real time unless a test replaces the pacer through SetPassPacer.
sOPC::sOPC(Clock& clock) : clock_(clock), pacer_(std::make_shared<RealTimePassPacer>()) {}

// The global writer is cleared only while it is still the one this facade installed, so a writer
// installed elsewhere stays in place.
sOPC::~sOPC() {
    if (logWriter_ && LogWriter() == logWriter_) {
        SetLogWriter(nullptr);
    }
}

DATE sOPC::Now() const {
    return NowAsDate(clock_);
}

void sOPC::SetPassPacer(std::shared_ptr<sPassPacer> pacer) {
    std::lock_guard lock(pacerMutex_);
    pacer_ = std::move(pacer);
}

std::shared_ptr<sPassPacer> sOPC::PassPacer() const {
    std::lock_guard lock(pacerMutex_);
    return pacer_;
}

void sOPC::StartServer(const std::string& progID, const std::string& description,
                       bool setWorkingFolder, bool startLog) {
    ProgID = progID;
    Description = description;
    if (setWorkingFolder) {
        std::error_code error;
        // /proc/self/exe is the running executable's path on Linux. Any error leaves the current
        // folder unchanged and is not reported.
        const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
        if (!error) {
            std::filesystem::current_path(exe.parent_path(), error);
        }
    }
    // An existing global log writer is kept, and this facade then owns none.
    if (startLog && !LogWriter()) {
        logWriter_ = std::make_shared<TLogging>("OPCLog.txt", clock_);
        logWriter_->WithTime = true;
        SetLogWriter(logWriter_);
        Log("Start Log");
    }
}

void sOPC::SetReady() {
    ready_.store(true, std::memory_order_release);
}

void sOPC::SetReadyTimeout(std::chrono::milliseconds timeout) {
    readyTimeoutMs_.store(timeout.count(), std::memory_order_relaxed);
}

bool sOPC::WaitUntilReady() {
    // The timeout is read once per wait. With the default of 10000 ms this gives about ten
    // thousand polls of one millisecond before false is returned.
    const auto timeout = std::chrono::milliseconds(readyTimeoutMs_.load(std::memory_order_relaxed));
    const auto start = clock_.monotonicNow();
    while (!Ready()) {
        if (clock_.monotonicNow() - start >= timeout) {
            return false;
        }
        clock_.sleepFor(std::chrono::milliseconds(1));
    }
    return true;
}

void sOPC::appendNode(std::unique_ptr<sOPCNode> node) {
    std::unique_lock lock(nodesMutex_);
    Nodes.push_back(std::move(node));
    // The new node is indexed at once, so nodes appended after the build can be found without
    // another BuildItemIDs.
    indexNodeLocked(Nodes.size() - 1);
}

void sOPC::indexNodeLocked(std::size_t index) {
    const sOPCNode& node = *Nodes[index];
    const int position = static_cast<int>(index);
    // emplace keeps an earlier node: every lookup answers the first match.
    byItemID_.emplace(node.ItemID, position);
    // Property nodes go only into byItemID_, so FindNode can return them while IndexOfID and
    // IndexOfItemID cannot.
    if (!node.IsProperty()) {
        byID_.emplace(node.ID, position);
        byItemIDNoProperty_.emplace(node.ItemID, position);
    }
}

void sOPC::AddBranch(std::int32_t parentID, std::int32_t id, const std::string& name) {
    auto node = std::make_unique<sOPCNode>();
    node->Kind = nkBranch;
    node->ParentID = parentID;
    node->ID = id;
    node->Name = name;
    appendNode(std::move(node));
}

void sOPC::AddItem(std::int32_t parentID, std::int32_t id, const std::string& name,
                   VARTYPE dataType, DWORD accessRights) {
    auto node = std::make_unique<sOPCNode>();
    node->Kind = nkItem;
    node->ParentID = parentID;
    node->ID = id;
    node->Name = name;
    node->CanonicalDataType = dataType;
    node->AccessRights = accessRights;
    appendNode(std::move(node));
}

void sOPC::AddProperty(std::int32_t itemID, DWORD propertyID, const std::string& description,
                       VARTYPE dataType, const Variant& value) {
    auto node = std::make_unique<sOPCNode>();
    node->Kind = nkProperty;
    node->ParentID = itemID;
    node->PropertyID = propertyID;
    node->PropertyDescription = description;
    node->PropertyDataType = dataType;
    node->PropertyValue = value;
    appendNode(std::move(node));
}

void sOPC::InitAddressSpace() {
    // The flag is tested under buildMutex_, so a second caller blocks until the first has finished
    // and then returns at once.
    std::lock_guard build(buildMutex_);
    if (spaceBuilt_.load(std::memory_order_acquire)) {
        return;
    }
    if (OnInitAddressSpace) {
        try {
            OnInitAddressSpace(*this);
        } catch (...) {
            // The box blocks this connecting thread until it is answered. Nodes the callback added
            // before throwing stay, and the placeholder item is appended after them.
            const std::string message = currentExceptionMessage();
            MessageBoxSync("InitAddressSpace - " + message, TMsgDlgType::mtError, mbOK, 0);
            LogException("InitAddressSpace", message);
            AddItem(0, 1, "No address space defined (Exception)!", VT_I4, 3);
        }
    } else {
        AddItem(0, 1, "No address space defined!", VT_I4, 3);
    }
    BuildItemIDs();
    spaceBuilt_.store(true, std::memory_order_release);
}

int sOPC::indexOfIDLocked(std::int32_t id) const {
    auto it = byID_.find(id);
    return it == byID_.end() ? -1 : it->second;
}

void sOPC::BuildItemIDs() {
    std::unique_lock lock(nodesMutex_);
    std::vector<int> passed;
    for (std::size_t i = 0; i < Nodes.size(); ++i) {
        sOPCNode& node = *Nodes[i];
        std::string itemID = node.Name;
        // passed holds the node indexes already on this chain. A ParentID loop therefore ends at
        // the first repeat instead of running forever.
        passed.assign(1, static_cast<int>(i));
        std::int32_t parent = node.ParentID;
        while (parent != 0) {
            // byID_ still holds the index from insertion time; only the ItemIDs are changing here.
            const int index = indexOfIDLocked(parent);
            if (index < 0 || std::find(passed.begin(), passed.end(), index) != passed.end()) {
                break;
            }
            passed.push_back(index);
            // Prefixes the ancestor's name. For example, a branch "Plant" (ID 5, parent 0) and an
            // item "Temp" (parent 5) give "Plant.Temp".
            itemID = Nodes[index]->Name + "." + itemID;
            parent = Nodes[index]->ParentID;
        }
        node.ItemID = std::move(itemID);
    }
    // The ItemID maps were keyed on the ItemIDs the nodes had before this pass, so all three are
    // rebuilt from scratch in node order.
    byID_.clear();
    byItemID_.clear();
    byItemIDNoProperty_.clear();
    for (std::size_t i = 0; i < Nodes.size(); ++i) {
        indexNodeLocked(i);
    }
}

sOPCNode* sOPC::FindNode(const std::string& itemID) const {
    std::shared_lock lock(nodesMutex_);
    auto it = byItemID_.find(itemID);
    // The returned pointer stays usable after the lock is released because each node is owned
    // through a unique_ptr in Nodes.
    return it == byItemID_.end() ? nullptr : Nodes[it->second].get();
}

int sOPC::IndexOfID(std::int32_t id) const {
    std::shared_lock lock(nodesMutex_);
    return indexOfIDLocked(id);
}

int sOPC::IndexOfItemID(const std::string& itemID) const {
    std::shared_lock lock(nodesMutex_);
    auto it = byItemIDNoProperty_.find(itemID);
    return it == byItemIDNoProperty_.end() ? -1 : it->second;
}

std::size_t sOPC::NodeCount() const {
    std::shared_lock lock(nodesMutex_);
    return Nodes.size();
}

sOPCNode* sOPC::NodeAt(std::size_t index) const {
    std::shared_lock lock(nodesMutex_);
    return index < Nodes.size() ? Nodes[index].get() : nullptr;
}

void sOPC::ItemRead(sOPCNode& node, const std::string& accessPath, VARTYPE requestedType) {
    if (!OnItemRead) {
        return;
    }
    bool failed = false;
    std::string failure;
    {
        std::lock_guard lock(node.Lock);
        try {
            OnItemRead(node, accessPath, requestedType);
        } catch (...) {
            failed = true;
            failure = currentExceptionMessage();
            // The failure state is written while the node's lock is still held, so no reader sees
            // the node half updated.
            node.Value.Clear();
            node.TimeStamp = Now();
            node.Quality = OPC_QUALITY_OUT_OF_SERVICE;
        }
    }
    // Logged without the node's lock: a failing log file shows a box and waits for it.
    if (failed) {
        LogException("sOPC.ItemRead", failure);
    }
}

void sOPC::ItemWrite(sOPCNode& node, const VARIANT& value, const std::string& accessPath,
                     VARTYPE requestedType) {
    bool failed = false;
    std::string failure;
    {
        // The copy is made before the node's lock is taken. The callback receives this copy, never
        // the client's VARIANT.
        Variant copy(value);
        std::lock_guard lock(node.Lock);
        if (OnItemWrite) {
            try {
                OnItemWrite(node, copy, accessPath, requestedType);
            } catch (...) {
                failed = true;
                failure = currentExceptionMessage();
            }
        } else {
            node.Value = std::move(copy);
            node.TimeStamp = Now();
        }
    }
    if (failed) {
        LogException("sOPC.ItemWrite", failure);
    }
}

int sOPC::ClientCount() const {
    std::lock_guard lock(clientsMutex_);
    return static_cast<int>(Clients.size());
}

void sOPC::AddClient(sOPCDataAccess* client) {
    std::lock_guard lock(clientsMutex_);
    Clients.push_back(client);
}

void sOPC::RemoveClient(sOPCDataAccess* client) {
    std::lock_guard lock(clientsMutex_);
    // Only the first occurrence is removed; a pointer that is not listed is ignored.
    const auto it = std::find(Clients.begin(), Clients.end(), client);
    if (it != Clients.end()) {
        Clients.erase(it);
    }
}

}  // namespace tav
