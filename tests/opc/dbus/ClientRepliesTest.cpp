// The client library checks every reply against the method's signature before reading it: a
// server (here a fake one) answering with arguments of another form gives E_FAIL and says so.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "opc/client/OPCClient.h"
#include "PrivateBus.h"

namespace tav::test {
namespace {

using opcclient::Client;
using opcclient::GroupInfo;

// The ProgID both sides share: the fake server derives its bus name from it, and the client
// connects by it.
constexpr const char* kProgID = "TAV847_Fake.DA2.1";

// Owns the server's bus name, gives out a server object and answers every other call with a
// reply of one string, which fits no method of the protocol.
class FakeServer {
public:
    // Opens a private connection to the test bus, registers, and asks for the server's bus name
    // without queueing. The reply loop runs on its own thread, started only if the connection
    // opened.
    explicit FakeServer(const std::string& address) {
        DBusError e;
        dbus_error_init(&e);
        c_ = dbus_connection_open_private(address.c_str(), &e);
        if (c_ && dbus_bus_register(c_, &e)) {
            dbus_bus_request_name(c_, dbus::BusNameForProgID(kProgID).c_str(),
                                  DBUS_NAME_FLAG_DO_NOT_QUEUE, &e);
        }
        dbus_error_free(&e);
        if (c_)
            thread_ = std::thread([this] { loop(); });
    }
    ~FakeServer() {
        // stop_ is set before the join, so the loop sees it within one 20 ms wait and returns. The
        // connection is closed only after the join, so the thread never uses a closed connection.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (c_) {
            dbus_connection_close(c_);
            dbus_connection_unref(c_);
        }
    }
    bool ok() const { return c_ != nullptr; }

private:
    void loop() {
        while (!stop_) {
            // Waits at most 20 ms for traffic, which bounds how long the destructor waits for the
            // loop to notice stop_.
            dbus_connection_read_write(c_, 20);
            while (DBusMessage* m = dbus_connection_pop_message(c_)) {
                // Only method calls get a reply; any other message is just released.
                if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
                    dbus::MessagePtr reply(dbus_message_new_method_return(m));
                    // CreateInstance gets a reply of its proper form, an HRESULT and an object
                    // path, so Connect succeeds and ServerPath becomes "/fake/server". Every other
                    // call gets a single string instead.
                    if (dbus_message_is_method_call(m, "org.tav847.OPC.ClassFactory",
                                                    "CreateInstance")) {
                        dbus::Writer(reply.get()).i(S_OK).o("/fake/server");
                    } else {
                        dbus::Writer(reply.get()).s("not what you asked for");
                    }
                    dbus_connection_send(c_, reply.get(), nullptr);
                }
                // Drops the reference that pop_message handed over, after any reply has been sent.
                dbus_message_unref(m);
            }
        }
    }

    DBusConnection* c_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Each case calls one client method against the fake server and expects E_FAIL, with LastError
// naming the method whose reply had the wrong form.
TEST(ClientRepliesTest, EveryMethodRefusesAReplyOfAnotherForm) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
    FakeServer fake(bus.address);
    ASSERT_TRUE(fake.ok());
    std::string error;
    auto client = Client::Open(dbus::BusKind::Session, bus.address, error);
    ASSERT_TRUE(client) << error;
    ASSERT_EQ(client->Connect(kProgID), S_OK) << client->LastError();
    ASSERT_EQ(client->ServerPath(), "/fake/server");

    // The fake server never made this group; the calls only address it by path, and whatever they
    // send gets the one-string reply.
    GroupInfo group;
    group.Path = "/fake/group";
    struct Case {
        // The method name the error text uses, not the client function's name: SyncRead and
        // AsyncRead both report Read, ReadStrings reports Next.
        const char* method;  // as the error names it
        std::function<HRESULT()> call;
    };
    const Case cases[] = {
        {"AddGroup",
         [&] {
             GroupInfo made;
             return client->AddGroup("G", true, 1000, 1, made);
         }},
        {"RemoveGroup", [&] { return client->RemoveGroup(1, false); }},
        {"AddItems",
         [&] {
             std::vector<opcclient::ItemResult> results;
             return client->AddItems(group, {"a"}, results);
         }},
        {"Read",
         [&] {
             std::vector<opcclient::ItemState> states;
             return client->SyncRead(group, OPC_DS_CACHE, {1}, states);
         }},
        {"Write",
         [&] {
             std::vector<HRESULT> errors;
             return client->SyncWrite(group, {1}, {Variant(1.0)}, errors);
         }},
        {"Read",
         [&] {
             DWORD cancel = 0;
             std::vector<HRESULT> errors;
             return client->AsyncRead(group, {1}, 1, cancel, errors);
         }},
        {"Write",
         [&] {
             DWORD cancel = 0;
             std::vector<HRESULT> errors;
             return client->AsyncWrite(group, {1}, {Variant(1.0)}, 1, cancel, errors);
         }},
        {"Advise", [&] { return client->Advise(group, [](const opcclient::DataChange&) {}); }},
        {"Next",
         [&] {
             std::vector<std::string> texts;
             return client->ReadStrings("/fake/enum", texts);
         }},
        {"BrowseOPCItemIDs",
         [&] {
             std::vector<std::string> ids;
             return client->BrowseAll(ids);
         }},
        {"Release", [&] { return client->Release("/fake/group") ? S_OK : E_FAIL; }},
    };
    for (const Case& c : cases) {
        // Each call runs once, and LastError is read right after it, so the text checked belongs
        // to that call.
        EXPECT_EQ(c.call(), E_FAIL) << c.method;
        EXPECT_NE(client->LastError().find(std::string("unexpected reply to ") + c.method),
                  std::string::npos)
            << c.method << ": " << client->LastError();
    }
}

}  // namespace
}  // namespace tav::test
