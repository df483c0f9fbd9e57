#pragma once

// The OPC interfaces on D-Bus as the server and its clients both see them: the names on the bus,
// the error names of the transport, and every interface's methods with the signatures and names
// of their arguments. The server's dispatch, its argument checks and its answers to Introspect
// are driven by these tables, and the client library calls and checks replies through them.
// opc/dbus/org.tav847.OPC.xml describes the same interfaces for people and other bindings; a
// test keeps the two equal.
//
// Pure data and text (no libdbus): usable from any thread.

#include <span>
#include <string>
#include <string_view>

namespace tav::dbus {

// Names on the bus.
inline constexpr const char* kInterfacePrefix = "org.tav847.OPC.";
inline constexpr const char* kFactoryPath = "/org/tav847/OPC/ClassFactory";
inline constexpr const char* kObjectPathPrefix = "/org/tav847/OPC/Object/";
// Where a client exports its callback sinks (IOPCDataCallback, IOPCShutdown): prefix + number.
inline constexpr const char* kSinkPathPrefix = "/org/tav847/OPC/Sink/";

// Error names of the transport (OPC results travel as HRESULT return values, not as errors).
// Too many calls of this client wait for a call thread; the call was not served.
inline constexpr const char* kErrorBusy = "org.tav847.OPC.Error.Busy";
// CreateInstance of a server that is ending (CloseIfUnused): the client calls again, and the bus
// starts a new server once this one has given its name up.
inline constexpr const char* kErrorEnding = "org.tav847.OPC.Error.Ending";

// The well-known bus name of the server with this ProgID: "org.tav847.OPC." followed by the
// ProgID's dot-separated parts, each character outside [A-Za-z0-9_] replaced by "_", a part that
// is empty or starts with a digit prefixed by "_". "TAV847_OPCServer.DA2.1" gives
// "org.tav847.OPC.TAV847_OPCServer.DA2._1". Cut to the protocol's 255 characters.
std::string BusNameForProgID(const std::string& progID);

namespace protocol {

// One method: its interface, its name, and its arguments in and out as a D-Bus signature (one
// complete type per argument) with the arguments' names, separated by single spaces.
struct Method {
    std::string_view Interface;
    std::string_view Name;
    std::string_view In;
    std::string_view InNames;
    std::string_view Out;
    std::string_view OutNames;
};

struct Interface {
    std::string_view Name;
    std::span<const Method* const> Methods;
};

// The method `name` of `iface`, or null.
const Method* FindMethod(const Interface& iface, std::string_view name);

// Types on the bus: HRESULT i (the first argument out of every OPC method), OPCHANDLE and DWORD
// u, WORD q, BOOL b, FLOAT d, FILETIME t (100 ns ticks since 1601 UTC), IID s ("{...}", empty:
// IUnknown), VARIANT v (see DBusCodec.h); an object path "/" is a null interface pointer.

namespace ClassFactory {
inline constexpr std::string_view kName = "org.tav847.OPC.ClassFactory";
inline constexpr Method CreateInstance{kName, "CreateInstance", "s", "riid", "io", "hr server"};
inline constexpr Method LockServer{kName, "LockServer", "b", "fLock", "i", "hr"};
inline constexpr const Method* kMethods[] = {&CreateInstance, &LockServer};
inline constexpr Interface kInterface{kName, kMethods};
}  // namespace ClassFactory

// On every object a client obtains.
namespace IUnknown {
inline constexpr std::string_view kName = "org.tav847.OPC.IUnknown";
inline constexpr Method QueryInterface{kName, "QueryInterface", "s", "riid", "i", "hr"};
inline constexpr Method AddRef{kName, "AddRef", "", "", "u", "count"};
inline constexpr Method Release{kName, "Release", "", "", "u", "count"};
inline constexpr const Method* kMethods[] = {&QueryInterface, &AddRef, &Release};
inline constexpr Interface kInterface{kName, kMethods};
}  // namespace IUnknown

// The server object.
namespace IOPCServer {
inline constexpr std::string_view kName = "org.tav847.OPC.IOPCServer";
inline constexpr Method AddGroup{
    kName,
    "AddGroup",
    "sbuuidus",
    "szName bActive dwRequestedUpdateRate hClientGroup TimeBias PercentDeadband dwLCID riid",
    "iuuo",
    "hr hServerGroup RevisedUpdateRate group"};
inline constexpr Method GetErrorString{kName, "GetErrorString", "iu", "dwError dwLocale",
                                       "is",  "hr text"};
inline constexpr Method GetGroupByName{kName, "GetGroupByName", "ss", "szName riid",
                                       "io",  "hr group"};
inline constexpr Method GetStatus{
    kName,
    "GetStatus",
    "",
    "",
    "itttuuuqqqs",
    "hr ftStartTime ftCurrentTime ftLastUpdateTime dwServerState dwGroupCount dwBandWidth "
    "wMajorVersion wMinorVersion wBuildNumber szVendorInfo"};
inline constexpr Method RemoveGroup{kName, "RemoveGroup", "ub", "hServerGroup bForce", "i", "hr"};
inline constexpr Method CreateGroupEnumerator{kName, "CreateGroupEnumerator", "us", "dwScope riid",
                                              "io",  "hr enumerator"};
inline constexpr const Method* kMethods[] = {&AddGroup,  &GetErrorString, &GetGroupByName,
                                             &GetStatus, &RemoveGroup,    &CreateGroupEnumerator};
inline constexpr Interface kInterface{kName, kMethods};
}  // namespace IOPCServer

namespace IOPCCommon {
inline constexpr std::string_view kName = "org.tav847.OPC.IOPCCommon";
inline constexpr Method SetLocaleID{kName, "SetLocaleID", "u", "dwLcid", "i", "hr"};
inline constexpr Method GetLocaleID{kName, "GetLocaleID", "", "", "iu", "hr dwLcid"};
inline constexpr Method QueryAvailableLocaleIDs{kName,     "QueryAvailableLocaleIDs", "", "", "iau",
                                                "hr lcids"};
inline constexpr Method GetErrorString{kName, "GetErrorString", "i", "dwError", "is", "hr text"};
inline constexpr Method SetClientName{kName, "SetClientName", "s", "szName", "i", "hr"};
inline constexpr const Method* kMethods[] = {&SetLocaleID, &GetLocaleID, &QueryAvailableLocaleIDs,
                                             &GetErrorString, &SetClientName};
inline constexpr Interface kInterface{kName, kMethods};
}  // namespace IOPCCommon

namespace IOPCServerPublicGroups {
inline constexpr std::string_view kName = "org.tav847.OPC.IOPCServerPublicGroups";
inline constexpr Method GetPublicGroupByName{
    kName, "GetPublicGroupByName", "ss", "szName riid", "io", "hr group"};
inline constexpr Method RemovePublicGroup{
    kName, "RemovePublicGroup", "ub", "hServerGroup bForce", "i", "hr"};
inline constexpr const Method* kMethods[] = {&GetPublicGroupByName, &RemovePublicGroup};
inline constexpr Interface kInterface{kName, kMethods};
}  // namespace IOPCServerPublicGroups

namespace IOPCBrowseServerAddressSpace {
inline constexpr std::string_view kName = "org.tav847.OPC.IOPCBrowseServerAddressSpace";
inline constexpr Method QueryOrganization{kName, "QueryOrganization", "", "",
                                          "iu",  "hr NameSpaceType"};
inline constexpr Method ChangeBrowsePosition{
    kName, "ChangeBrowsePosition", "us", "dwBrowseDirection szString", "i", "hr"};
inline constexpr Method BrowseOPCItemIDs{
    kName,  "BrowseOPCItemIDs",
    "usqu", "dwBrowseFilterType szFilterCriteria vtDataTypeFilter dwAccessRightsFilter",
    "io",   "hr enumerator"};
inline constexpr Method GetItemID{kName, "GetItemID", "s", "szItemDataID", "is", "hr szItemID"};
inline constexpr Method BrowseAccessPaths{kName, "BrowseAccessPaths", "s", "szItemID",
                                          "io",  "hr enumerator"};
inline constexpr const Method* kMethods[] = {&QueryOrganization, &ChangeBrowsePosition,
                                             &BrowseOPCItemIDs, &GetItemID, &BrowseAccessPaths};
inline constexpr Interface kInterface{kName, kMethods};
}  // namespace IOPCBrowseServerAddressSpace

namespace IOPCItemProperties {
inline constexpr std::string_view kName = "org.tav847.OPC.IOPCItemProperties";
inline constexpr Method QueryAvailableProperties{
    kName,     "QueryAvailableProperties",
    "s",       "szItemID",
    "iauasaq", "hr PropertyIDs Descriptions vtDataTypes"};
inline constexpr Method GetItemProperties{
    kName, "GetItemProperties", "sau", "szItemID PropertyIDs", "iavai", "hr Data Errors"};
inline constexpr Method LookupItemIDs{kName,   "LookupItemIDs",       "sau", "szItemID PropertyIDs",
                                      "iasai", "hr NewItemIDs Errors"};
inline constexpr const Method* kMethods[] = {&QueryAvailableProperties, &GetItemProperties,
                                             &LookupItemIDs};
inline constexpr Interface kInterface{kName, kMethods};
}  // namespace IOPCItemProperties

// Server object (IOPCShutdown) and group (IOPCDataCallback): FindConnectionPoint and Advise in
// one call.
namespace IConnectionPointContainer {
inline constexpr std::string_view kName = "org.tav847.OPC.IConnectionPointContainer";
inline constexpr Method Advise{kName, "Advise", "so", "riid sink", "iu", "hr dwCookie"};
inline constexpr Method Unadvise{kName, "Unadvise", "su", "riid dwCookie", "i", "hr"};
inline constexpr const Method* kMethods[] = {&Advise, &Unadvise};
inline constexpr Interface kInterface{kName, kMethods};
}  // namespace IConnectionPointContainer

// The group. OPCITEMDEF (ssbuayq): access path, item ID, active, client handle, blob, requested
// type; OPCITEMRESULT (uquay): server handle, canonical type, access rights, blob.
namespace IOPCItemMgt {
inline constexpr std::string_view kName = "org.tav847.OPC.IOPCItemMgt";
inline constexpr Method AddItems{kName,       "AddItems",    "a(ssbuayq)",
                                 "ItemArray", "ia(uquay)ai", "hr AddResults Errors"};
inline constexpr Method ValidateItems{kName,         "ValidateItems",
                                      "a(ssbuayq)b", "ItemArray bBlobUpdate",
                                      "ia(uquay)ai", "hr ValidationResults Errors"};
inline constexpr Method RemoveItems{kName, "RemoveItems", "au", "hServer", "iai", "hr Errors"};
inline constexpr Method SetActiveState{kName, "SetActiveState", "aub", "hServer bActive",
                                       "iai", "hr Errors"};
inline constexpr Method SetClientHandles{kName, "SetClientHandles", "auau", "hServer hClient",
                                         "iai", "hr Errors"};
inline constexpr Method SetDatatypes{kName, "SetDatatypes", "auaq", "hServer RequestedDatatypes",
                                     "iai", "hr Errors"};
inline constexpr Method CreateEnumerator{kName, "CreateEnumerator", "s", "riid",
                                         "io",  "hr enumerator"};
inline constexpr const Method* kMethods[] = {&AddItems,        &ValidateItems,    &RemoveItems,
                                             &SetActiveState,  &SetClientHandles, &SetDatatypes,
                                             &CreateEnumerator};
inline constexpr Interface kInterface{kName, kMethods};
}  // namespace IOPCItemMgt

namespace IOPCGroupStateMgt {
inline constexpr std::string_view kName = "org.tav847.OPC.IOPCGroupStateMgt";
inline constexpr Method GetState{
    kName,
    "GetState",
    "",
    "",
    "iubsiduuu",
    "hr UpdateRate Active Name TimeBias PercentDeadband LCID hClientGroup hServerGroup"};
// Entries given: UpdateRate u, Active b, TimeBias i, PercentDeadband d, LCID u, ClientGroup u.
inline constexpr Method SetState{kName, "SetState", "a{sv}", "State", "iu", "hr RevisedUpdateRate"};
inline constexpr Method SetName{kName, "SetName", "s", "szName", "i", "hr"};
inline constexpr Method CloneGroup{kName, "CloneGroup", "ss", "szName riid", "io", "hr group"};
inline constexpr const Method* kMethods[] = {&GetState, &SetState, &SetName, &CloneGroup};
inline constexpr Interface kInterface{kName, kMethods};
}  // namespace IOPCGroupStateMgt

namespace IOPCPublicGroupStateMgt {
inline constexpr std::string_view kName = "org.tav847.OPC.IOPCPublicGroupStateMgt";
inline constexpr Method GetState{kName, "GetState", "", "", "ib", "hr Public"};
inline constexpr Method MoveToPublic{kName, "MoveToPublic", "", "", "i", "hr"};
inline constexpr const Method* kMethods[] = {&GetState, &MoveToPublic};
inline constexpr Interface kInterface{kName, kMethods};
}  // namespace IOPCPublicGroupStateMgt

// OPCITEMSTATE (utqv): client handle, time stamp, quality, value.
namespace IOPCSyncIO {
inline constexpr std::string_view kName = "org.tav847.OPC.IOPCSyncIO";
inline constexpr Method Read{
    kName, "Read", "uau", "dwSource hServer", "ia(utqv)ai", "hr ItemValues Errors"};
inline constexpr Method Write{kName, "Write", "auav", "hServer ItemValues", "iai", "hr Errors"};
inline constexpr const Method* kMethods[] = {&Read, &Write};
inline constexpr Interface kInterface{kName, kMethods};
}  // namespace IOPCSyncIO

namespace IOPCAsyncIO2 {
inline constexpr std::string_view kName = "org.tav847.OPC.IOPCAsyncIO2";
inline constexpr Method Read{
    kName, "Read", "auu", "hServer dwTransactionID", "iuai", "hr dwCancelID Errors"};
inline constexpr Method Write{
    kName, "Write", "auavu", "hServer ItemValues dwTransactionID", "iuai", "hr dwCancelID Errors"};
inline constexpr Method Refresh2{kName, "Refresh2",     "uu", "dwSource dwTransactionID",
                                 "iu",  "hr dwCancelID"};
inline constexpr Method Cancel2{kName, "Cancel2", "u", "dwCancelID", "i", "hr"};
inline constexpr Method SetEnable{kName, "SetEnable", "b", "bEnable", "i", "hr"};
inline constexpr Method GetEnable{kName, "GetEnable", "", "", "ib", "hr bEnable"};
inline constexpr const Method* kMethods[] = {&Read,    &Write,     &Refresh2,
                                             &Cancel2, &SetEnable, &GetEnable};
inline constexpr Interface kInterface{kName, kMethods};
}  // namespace IOPCAsyncIO2

namespace IEnumString {
inline constexpr std::string_view kName = "org.tav847.OPC.IEnumString";
inline constexpr Method Next{kName, "Next", "u", "celt", "ias", "hr elements"};
inline constexpr Method Skip{kName, "Skip", "u", "celt", "i", "hr"};
inline constexpr Method Reset{kName, "Reset", "", "", "i", "hr"};
inline constexpr Method Clone{kName, "Clone", "", "", "io", "hr enumerator"};
inline constexpr const Method* kMethods[] = {&Next, &Skip, &Reset, &Clone};
inline constexpr Interface kInterface{kName, kMethods};
}  // namespace IEnumString

// OPCITEMATTRIBUTES (ssbuuuayqquv): access path, item ID, active, client handle, server handle,
// access rights, blob, requested type, canonical type, EU type, EU info.
namespace IEnumOPCItemAttributes {
inline constexpr std::string_view kName = "org.tav847.OPC.IEnumOPCItemAttributes";
inline constexpr Method Next{kName, "Next", "u", "celt", "ia(ssbuuuayqquv)", "hr items"};
inline constexpr Method Skip{kName, "Skip", "u", "celt", "i", "hr"};
inline constexpr Method Reset{kName, "Reset", "", "", "i", "hr"};
inline constexpr Method Clone{kName, "Clone", "", "", "io", "hr enumerator"};
inline constexpr const Method* kMethods[] = {&Next, &Skip, &Reset, &Clone};
inline constexpr Interface kInterface{kName, kMethods};
}  // namespace IEnumOPCItemAttributes

// Exported by the client at the path it advises; the server calls without waiting for replies,
// a few calls in flight per client.
namespace IOPCDataCallback {
inline constexpr std::string_view kName = "org.tav847.OPC.IOPCDataCallback";
inline constexpr std::string_view kDataNames =
    "dwTransid hGroup hrMasterquality hrMastererror hClientItems vValues wQualities ftTimeStamps "
    "Errors";
inline constexpr Method OnDataChange{kName, "OnDataChange", "uuiiauavaqatai", kDataNames, "i",
                                     "hr"};
inline constexpr Method OnReadComplete{kName, "OnReadComplete", "uuiiauavaqatai", kDataNames, "i",
                                       "hr"};
inline constexpr Method OnWriteComplete{
    kName, "OnWriteComplete", "uuiauai", "dwTransid hGroup hrMastererr hClientItems Errors", "i",
    "hr"};
inline constexpr Method OnCancelComplete{kName, "OnCancelComplete", "uu", "dwTransid hGroup", "i",
                                         "hr"};
inline constexpr const Method* kMethods[] = {&OnDataChange, &OnReadComplete, &OnWriteComplete,
                                             &OnCancelComplete};
inline constexpr Interface kInterface{kName, kMethods};
}  // namespace IOPCDataCallback

namespace IOPCShutdown {
inline constexpr std::string_view kName = "org.tav847.OPC.IOPCShutdown";
inline constexpr Method ShutdownRequest{kName, "ShutdownRequest", "s", "szReason", "i", "hr"};
inline constexpr const Method* kMethods[] = {&ShutdownRequest};
inline constexpr Interface kInterface{kName, kMethods};
}  // namespace IOPCShutdown

// Every OPC interface on the bus, in the order of the XML description.
inline constexpr const Interface* kAllInterfaces[] = {
    &ClassFactory::kInterface,
    &IUnknown::kInterface,
    &IOPCServer::kInterface,
    &IOPCCommon::kInterface,
    &IOPCServerPublicGroups::kInterface,
    &IOPCBrowseServerAddressSpace::kInterface,
    &IOPCItemProperties::kInterface,
    &IConnectionPointContainer::kInterface,
    &IOPCItemMgt::kInterface,
    &IOPCGroupStateMgt::kInterface,
    &IOPCPublicGroupStateMgt::kInterface,
    &IOPCSyncIO::kInterface,
    &IOPCAsyncIO2::kInterface,
    &IEnumString::kInterface,
    &IEnumOPCItemAttributes::kInterface,
    &IOPCDataCallback::kInterface,
    &IOPCShutdown::kInterface,
};

// The interfaces of each kind of object.
inline constexpr const Interface* kFactoryInterfaces[] = {&ClassFactory::kInterface};
inline constexpr const Interface* kServerObjectInterfaces[] = {
    &IUnknown::kInterface,
    &IOPCServer::kInterface,
    &IOPCCommon::kInterface,
    &IOPCServerPublicGroups::kInterface,
    &IOPCBrowseServerAddressSpace::kInterface,
    &IOPCItemProperties::kInterface,
    &IConnectionPointContainer::kInterface,
};
inline constexpr const Interface* kGroupInterfaces[] = {
    &IUnknown::kInterface,
    &IOPCItemMgt::kInterface,
    &IOPCGroupStateMgt::kInterface,
    &IOPCPublicGroupStateMgt::kInterface,
    &IOPCSyncIO::kInterface,
    &IOPCAsyncIO2::kInterface,
    &IConnectionPointContainer::kInterface,
};
inline constexpr const Interface* kStringEnumeratorInterfaces[] = {&IUnknown::kInterface,
                                                                   &IEnumString::kInterface};
inline constexpr const Interface* kItemEnumeratorInterfaces[] = {
    &IUnknown::kInterface, &IEnumOPCItemAttributes::kInterface};
inline constexpr const Interface* kSinkInterfaces[] = {&IOPCDataCallback::kInterface,
                                                       &IOPCShutdown::kInterface};

// The introspection data of an object with these interfaces (and the bus's standard
// Introspectable and Peer, which every object answers) and these child nodes (relative names),
// as org.freedesktop.DBus.Introspectable.Introspect returns it.
std::string IntrospectionXml(std::span<const Interface* const> interfaces,
                             std::span<const std::string> children = {});

}  // namespace protocol
}  // namespace tav::dbus
