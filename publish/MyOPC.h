#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "opc/uOPC.h"
#include "platform/Clock.h"
#include "poll/DeviceTable.h"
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
    void MyOPCOpen(sOPC& facade);

    // OnItemRead. When the slot's value differs from the node's (or the node is empty): the node
    // gets the value as a double, quality 192 and the current local time as its time stamp;
    // otherwise nothing changes. Two NaN values count as equal. An identifier outside VarValues
    // throws, so the framework empties the node with quality 0x1C.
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

private:
    void paneLine(const std::string& text) const;

    MyOPCContext context_;
};

}  // namespace tav
