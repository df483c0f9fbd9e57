/*
 * Implements the OPC callbacks behind MyOPC. MyOPCOpen runs the injected start-up step, then reads
 * one device-table snapshot. It adds a branch and double items per published instrument and, with
 * a health board, a "_Diagnostics" tree whose identifiers sit far above the value block. MyOPCRead
 * sends diagnostics identifiers to the health board and every other identifier to VarValues. It
 * restamps a node only when its value or quality changed. MyOPCWrite converts a client's value to
 * a double and stores it in the value slot.
 */
#include "publish/MyOPC.h"

#include <cmath>
#include <exception>
#include <stdexcept>

#include "com/DateTime.h"
#include "opc/uMessageDlg.h"

namespace tav {

namespace {

std::string outsideText(std::int32_t id) {
    return "item identifier " + std::to_string(id) + " lies outside the value block";
}

// NaN never compares equal to itself. Without this check, every read of a NaN slot would look like
// a change and give the node a new time stamp.
bool sameValue(const Variant& a, const Variant& b) {
    if (a.vt() == VT_R8 && b.vt() == VT_R8 && std::isnan(a.raw().dblVal) &&
        std::isnan(b.raw().dblVal)) {
        return true;
    }
    return a == b;
}

struct DiagnosticsLeaf {
    const char* name;
    VARTYPE type;
};

// The order of this array fixes the identifier offsets: entry k is published as branch + k + 1,
// and diagnosticsValue switches on the same k.
constexpr DiagnosticsLeaf kInstrumentLeaves[] = {
    {"Requests", VT_R8},       {"GoodAnswers", VT_R8}, {"NoAnswer", VT_R8},
    {"ShortAnswers", VT_R8},   {"BadCheck", VT_R8},    {"ConsecutiveFailures", VT_I4},
    {"LastGoodTime", VT_DATE}, {"ResponseMs", VT_R8},  {"State", VT_I4},
    {"Port", VT_BSTR},
};
constexpr DiagnosticsLeaf kServerLeaves[] = {
    {"ClientCount", VT_I4}, {"PollPasses", VT_R8}, {"StartTime", VT_DATE}};

double count(const std::atomic<std::uint64_t>& counter) {
    return static_cast<double>(counter.load(std::memory_order_relaxed));
}

}  // namespace

const std::vector<std::string>& MyOPC::diagnosticsLeaves() {
    // Built once, on the first call; static initialization makes concurrent first calls wait for
    // the one build.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const auto& leaf : kInstrumentLeaves) {
            n.push_back(leaf.name);
        }
        return n;
    }();
    return names;
}

MyOPC::MyOPC(MyOPCContext context) : context_(std::move(context)) {}

void MyOPC::Bind(sOPC& facade) {
    facade.OnItemRead = [this](sOPCNode& node, const std::string& path, VARTYPE type) {
        MyOPCRead(node, path, type);
    };
    facade.OnItemWrite = [this](sOPCNode& node, const Variant& value, const std::string& path,
                                VARTYPE type) { MyOPCWrite(node, value, path, type); };
    facade.OnInitAddressSpace = [this](sOPC& f) { MyOPCOpen(f); };
}

void MyOPC::paneLine(const std::string& text) const {
    if (context_.mainPaneLine) {
        context_.mainPaneLine(text);
    }
}

void MyOPC::MyOPCOpen(sOPC& facade) {
    try {
        if (context_.openWindowAndStartPolling) {
            context_.openWindowAndStartPolling();
        }
    } catch (const std::exception& e) {
        MessageBoxSync(e.what(), TMsgDlgType::mtError, mbOK, 0);
    } catch (...) {
        MessageBoxSync("unknown error", TMsgDlgType::mtError, mbOK, 0);
    }
    // This wait happens even when the start-up step threw.
    context_.clock.sleepFor(kOpenWait);

    // The snapshot keeps one table alive for the whole build, even if VarInit swaps the registry's
    // table meanwhile.
    const auto table = context_.registry.snapshot();
    if (table->DevVars.empty()) {
        if (context_.beep) {
            context_.beep();
        }
        return;
    }
    try {
        for (const TDevVar& entry : table->DevVars) {
            const std::string name = branchName(entry);
            if (name.empty()) {
                continue;
            }
            if (entry.Branch <= 0) {
                paneLine("MyOPC: прибор " + std::to_string(entry.PrNum) + " (" + entry.PrTip +
                         ") не опубликован: номер ветви " + std::to_string(entry.Branch));
                continue;
            }
            facade.AddBranch(0, entry.Branch, name);
            context_.clock.sleepFor(kBranchWait);
            // When the name and identifier lists differ in length, only the pairs present in both
            // lists are published.
            const std::size_t count = std::min(entry.VarNames.size(), entry.VarIds.size());
            for (std::size_t j = 0; j < count; ++j) {
                if (entry.VarIds[j] == 0) {
                    continue;
                }
                facade.AddItem(entry.Branch, entry.VarIds[j], entry.VarNames[j], VT_R8,
                               OPC_READABLE | OPC_WRITEABLE);
            }
        }
        if (context_.health) {
            addDiagnostics(facade, *table);
        }
        paneLine("Variables - init");
        context_.clock.sleepFor(kOpenWait);
    } catch (const std::exception& e) {
        MessageBoxSync(std::string("MyOPC: ") + e.what(), TMsgDlgType::mtError, mbOK, 0);
    }
}

void MyOPC::addDiagnostics(sOPC& facade, const DeviceTable& table) {
    facade.AddBranch(0, kDiagnosticsRoot, kDiagnosticsBranch);
    facade.AddBranch(kDiagnosticsRoot, kDiagnosticsServer, "_Server");
    // The server leaves get kDiagnosticsServer + 1 .. + 3, e.g. 999,999,911 .. 999,999,913.
    std::int32_t id = kDiagnosticsServer;
    for (const auto& leaf : kServerLeaves) {
        facade.AddItem(kDiagnosticsServer, ++id, leaf.name, leaf.type, OPC_READABLE);
    }
    for (const TDevVar& entry : table.DevVars) {
        const std::string name = branchName(entry);
        // Branches above kDiagnosticsBase are skipped so the sum stays within int32. The largest
        // accepted sum, 1,000,000,000 + 1,000,000,000 + 10, is below 2,147,483,647.
        if (name.empty() || entry.Branch <= 0 || entry.Branch > kDiagnosticsBase) {
            continue;
        }
        const std::int32_t branch = kDiagnosticsBase + entry.Branch;
        facade.AddBranch(kDiagnosticsRoot, branch, name);
        std::int32_t leafId = branch;
        for (const auto& leaf : kInstrumentLeaves) {
            facade.AddItem(branch, ++leafId, leaf.name, leaf.type, OPC_READABLE);
        }
    }
}

Variant MyOPC::diagnosticsValue(const sOPCNode& node) const {
    // The leaf index is the offset from the parent branch. For instrument branch 7, the
    // diagnostics branch is 1,000,000,007 and Requests has ID 1,000,000,008, giving leaf 0.
    const std::size_t leaf = static_cast<std::size_t>(node.ID - node.ParentID - 1);
    if (node.ParentID == kDiagnosticsServer) {
        switch (leaf) {
            case 0:
                return Variant(
                    static_cast<std::int32_t>(context_.clientCount ? context_.clientCount() : 0));
            case 1:
                return Variant(count(context_.health->pollPasses));
            default:
                return Variant::Date(context_.health->startTime.load(std::memory_order_relaxed));
        }
    }
    // Subtracting kDiagnosticsBase turns the diagnostics branch back into the instrument's own
    // branch number, the key the health board is searched by.
    const InstrumentHealth* h = context_.health->find(node.ParentID - kDiagnosticsBase);
    if (!h) {
        // Never polled since the start: nothing counted yet.
        static const InstrumentHealth kNone;
        h = &kNone;
    }
    switch (leaf) {
        case 0:
            return Variant(count(h->requests));
        case 1:
            return Variant(count(h->goodAnswers));
        case 2:
            return Variant(count(h->noAnswer));
        case 3:
            return Variant(count(h->shortAnswers));
        case 4:
            return Variant(count(h->badCheck));
        case 5:
            return Variant(static_cast<std::int32_t>(h->consecutiveFailures.load()));
        case 6:
            return Variant::Date(h->lastGoodTime.load(std::memory_order_relaxed));
        case 7:
            return Variant(h->responseMs.load(std::memory_order_relaxed));
        case 8:
            return Variant(static_cast<std::int32_t>(h->state.load()));
        default: {
            // Acquire pairs with whoever publishes the port string, so the pointed-to text is
            // complete when read; a null pointer reads as an empty string.
            const std::string* port = h->port.load(std::memory_order_acquire);
            return Variant(std::string_view(port ? *port : std::string()));
        }
    }
}

// Good quality is forced when there is no board, when LegacyQuality is on, or when
// keepsGoodQuality accepts the item's name. Otherwise the quality comes from the instrument that
// owns the parent branch.
WORD MyOPC::qualityOf(const sOPCNode& node) const {
    if (!context_.health || (context_.legacyQuality && context_.legacyQuality->load()) ||
        keepsGoodQuality(node.Name)) {
        return kQualityGood;
    }
    const InstrumentHealth* h = context_.health->find(node.ParentID);
    // An instrument with no health entry reads as out of service.
    return h ? h->quality() : kQualityOutOfService;
}

void MyOPC::MyOPCRead(sOPCNode& node, const std::string&, VARTYPE) {
    Variant fresh;
    WORD quality = kQualityGood;
    // Every diagnostics identifier is at or above kDiagnosticsRoot. Without a health board, no
    // such items exist, so all reads go to the value block.
    if (context_.health && node.ID >= kDiagnosticsRoot) {
        fresh = diagnosticsValue(node);
    } else {
        const auto value = context_.values.read(node.ID);
        if (!value) {
            throw std::out_of_range(outsideText(node.ID));
        }
        fresh = Variant(*value);
        quality = qualityOf(node);
    }
    // An unchanged value and quality on a filled node keep the old time stamp, so subscribers see
    // no change.
    if (!node.Value.IsEmpty() && sameValue(fresh, node.Value) && node.Quality == quality) {
        return;
    }
    node.Value.Clear();
    node.TimeStamp = NowAsDate(context_.clock);
    node.Quality = quality;
    node.Value = std::move(fresh);
}

void MyOPC::MyOPCWrite(sOPCNode& node, const Variant& value, const std::string&, VARTYPE) {
    node.TimeStamp = NowAsDate(context_.clock);
    double number = 0;
    // The time stamp above is already set when this conversion fails, so a rejected write still
    // moves the node's time.
    const HRESULT hr = VariantToDouble(value.raw(), number);
    if (Failed(hr)) {
        throw std::invalid_argument("the value cannot be converted to a number (HRESULT " +
                                    std::to_string(static_cast<std::uint32_t>(hr)) + ")");
    }
    if (!context_.values.write(node.ID, number)) {
        throw std::out_of_range(outsideText(node.ID));
    }
    node.Value = value;
}

}  // namespace tav
