#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "opc/uOPC.h"
#include "platform/Clock.h"
#include "poll/DeviceTable.h"
#include "poll/InstrumentHealth.h"
#include "poll/VarValues.h"

namespace tav {

// The application's three OPC callbacks: MyOPCOpen builds the address space from the device
// variable table when the first client connects, MyOPCRead refreshes an item from the value
// block, MyOPCWrite stores a client's value into it.
//
// Binding at start-up (only when "OPC - server" is the chosen transport), in this order:
//     facade.StartServer(kOpcProgID, kOpcDescription, true, false);
//     MyOPC myOPC(context);          // lives as long as the facade
//     myOPC.Bind(facade);            // sets OnItemRead, OnItemWrite, OnInitAddressSpace
//     facade.SetReady();
//
// Threads: MyOPCOpen runs on the thread of the first connecting client (while the facade holds
// its build lock); MyOPCRead and MyOPCWrite run on client call threads and group workers, with
// the node's lock held, several at a time. They touch only the node passed to them and one
// element of VarValues. Message boxes of MyOPCOpen go through the framework's MessageBoxSync,
// which the program shows on its main thread.

inline constexpr const char* kOpcProgID = "TAV847_OPCServer.DA2.1";
inline constexpr const char* kOpcDescription = "TAV.847 OPC Server DA2 ver.1";

// Quality set by a read that changed the value: good.
inline constexpr WORD kQualityGood = 192;

// Identifiers of the diagnostics branch "_Diagnostics": far above any identifier of the value
// block. An instrument whose branch is B has the diagnostics branch kDiagnosticsBase + B with
// its leaves at + 1 .. + 10; the server's own branch "_Server" is kDiagnosticsServer (+ 1 .. + 3).
inline constexpr std::int32_t kDiagnosticsBase = 1'000'000'000;
inline constexpr std::int32_t kDiagnosticsRoot = kDiagnosticsBase - 100;
inline constexpr std::int32_t kDiagnosticsServer = kDiagnosticsRoot + 10;
inline constexpr const char* kDiagnosticsBranch = "_Diagnostics";

struct MyOPCContext {
    DeviceRegistry& registry;
    VarValues& values;
    // Time stamps of reads and writes, and the waits of MyOPCOpen.
    Clock& clock;
    // Steps 1-2 of MyOPCOpen: when no OPC window exists, create it and add "OPC-server - Open"
    // to the main window's pane; when SBegin is enabled, press it. Called on the connecting
    // client's thread: the program runs the work on its main thread and waits for it with a
    // bounded wait (callOnMainThread in MainThreadCall.h does both, and runs the work directly
    // when called on the main thread). An exception carries its text to the message box shown
    // by MyOPCOpen; the address space is built anyway. Empty: nothing is done.
    std::function<void()> openWindowAndStartPolling;
    // A line for the main window's pane ("Variables - init"). Called on the client's thread:
    // the program posts it to the main thread. May be empty.
    std::function<void(const std::string&)> mainPaneLine;
    // The beep when there is nothing to publish. Any thread; may be empty.
    std::function<void()> beep;
    // The instruments' states and counters (null: every value good, no diagnostics branch).
    const HealthBoard* health = nullptr;
    // [OPC] LegacyQuality: every value good whatever its instrument's state, for clients
    // written for that. Null: off.
    const std::atomic<bool>* legacyQuality = nullptr;
    // The facade's client count, for _Diagnostics._Server.ClientCount. May be empty.
    std::function<int()> clientCount = {};
};

class MyOPC {
public:
    explicit MyOPC(MyOPCContext context);

    // Installs the three callbacks on the facade. The facade must not outlive this object
    // while clients can still connect or read.
    void Bind(sOPC& facade);

    // OnInitAddressSpace. One branch per device-table entry directly under the root, named by
    // branchName(), identifier Branch; under it one readable and writable double item per
    // variable, identifier VarIds[j], name VarNames[j]. Not published, because an operator could
    // not use them and they would break the address space:
    //  - variables with identifier 0 (names without a slot, models without a slot table): they
    //    would all share identifier 0, which stands for the root;
    //  - entries whose branch name is empty (models without a slot table): all their variables
    //    have identifier 0 anyway;
    //  - entries whose Branch is 0 or negative: 0 is the root. Such an entry is reported on
    //    the main window's pane ("MyOPC: прибор N (model) не опубликован: номер ветви B").
    // An empty table: a beep and an empty address space. An error while adding shows
    // "MyOPC: " + its text in a message box; what was added stays.
    //
    // With a health board, a branch "_Diagnostics" follows at the root: one branch per
    // published instrument, named as its own branch, with the read-only leaves Requests,
    // GoodAnswers, NoAnswer, ShortAnswers, BadCheck, ConsecutiveFailures, LastGoodTime,
    // ResponseMs, State, Port, and a branch "_Server" with ClientCount, PollPasses, StartTime.
    void MyOPCOpen(sOPC& facade);

    // OnItemRead. The node gets the slot's value as a double and the quality its instrument's
    // state gives (InstrumentHealth::quality: 192 good, 0x14/0x18 failing, 0x08 no answer yet,
    // 0x1C not polled; 192 always for failure marks and clock items, and with LegacyQuality);
    // when the value or the quality changed (or the node is empty) the time stamp becomes the
    // current local time, so that subscribers see a change of quality alone too; otherwise
    // nothing changes. Two NaN values count as equal. An identifier outside VarValues throws,
    // so the framework empties the node with quality 0x1C. Diagnostics leaves read the health
    // board, always with good quality.
    void MyOPCRead(sOPCNode& node, const std::string& accessPath, VARTYPE requestedType);

    // OnItemWrite. Sets the time stamp to now, converts the value with VariantToDouble, stores it
    // in VarValues and keeps the written value itself (unconverted) as the node's value; the
    // quality stays. A value that cannot be converted, or an identifier outside VarValues,
    // throws after the time stamp was set; the slot and the node's value stay unchanged.
    void MyOPCWrite(sOPCNode& node, const Variant& value, const std::string& accessPath,
                    VARTYPE requestedType);

    // The waits of MyOPCOpen (on the context's clock).
    static constexpr std::chrono::milliseconds kOpenWait{100};
    static constexpr std::chrono::milliseconds kBranchWait{1};

    // The names of the diagnostics leaves of an instrument, in identifier order (+ 1 ...).
    static const std::vector<std::string>& diagnosticsLeaves();

private:
    void paneLine(const std::string& text) const;
    void addDiagnostics(sOPC& facade, const DeviceTable& table);
    Variant diagnosticsValue(const sOPCNode& node) const;
    WORD qualityOf(const sOPCNode& node) const;

    MyOPCContext context_;
};

}  // namespace tav
