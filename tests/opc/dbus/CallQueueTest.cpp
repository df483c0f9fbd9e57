// The server's queue of waiting calls: clients served in turn, bounds per client and in all.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "opc/dbus/CallQueue.h"

namespace tav::test {
namespace {

using dbus::CallQueue;
using dbus::MessagePtr;

// A call whose member names it ("a1" is client a's first call).
MessagePtr callNamed(const std::string& name) {
    return MessagePtr(
        dbus_message_new_method_call("org.example.S", "/o", "org.example.I", name.c_str()));
}

// Pushes "<client><n>" for each client letter of `pushes` (a call of client 'a' is "a1", "a2",
// ...); returns the names refused.
std::vector<std::string> push(CallQueue& queue, const std::string& pushes) {
    std::vector<std::string> refused;
    std::map<char, int> counts;
    for (char client : pushes) {
        const std::string name = std::string(1, client) + std::to_string(++counts[client]);
        MessagePtr call = callNamed(name);
        if (!queue.Push(std::string(1, client), call)) {
            EXPECT_TRUE(call) << "a refused call stays with the caller";
            refused.push_back(name);
        } else {
            EXPECT_FALSE(call) << "a taken call is the queue's";
        }
    }
    return refused;
}

std::vector<std::string> drain(CallQueue& queue) {
    std::vector<std::string> order;
    while (auto entry = queue.Pop()) {
        EXPECT_EQ(entry->Client, std::string(1, dbus_message_get_member(entry->Call.get())[0]));
        order.emplace_back(dbus_message_get_member(entry->Call.get()));
    }
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(queue.Size(), 0u);
    return order;
}

TEST(CallQueueTest, ClientsAreServedInTurnEachInItsOwnOrder) {
    struct Case {
        std::string pushes;
        std::vector<std::string> served;
    };
    const Case cases[] = {
        {"", {}},
        {"aaa", {"a1", "a2", "a3"}},
        // A flood of a's: b's call comes second, not after a's backlog.
        {"aaaab", {"a1", "b1", "a2", "a3", "a4"}},
        {"aabbc", {"a1", "b1", "c1", "a2", "b2"}},
        {"abab", {"a1", "b1", "a2", "b2"}},
    };
    for (const Case& c : cases) {
        CallQueue queue({100, 1000});
        EXPECT_TRUE(push(queue, c.pushes).empty()) << c.pushes;
        EXPECT_EQ(drain(queue), c.served) << c.pushes;
    }
}

TEST(CallQueueTest, AClientThatEmptiedItsQueueJoinsTheEndOfTheTurns) {
    CallQueue queue({100, 1000});
    push(queue, "aab");
    ASSERT_EQ(std::string(dbus_message_get_member(queue.Pop()->Call.get())), "a1");
    ASSERT_EQ(std::string(dbus_message_get_member(queue.Pop()->Call.get())), "b1");
    MessagePtr late = callNamed("b2");
    ASSERT_TRUE(queue.Push("b", late));
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"a2", "b2"}));
}

TEST(CallQueueTest, BusyGoesOnlyToTheClientOverItsBound) {
    struct Case {
        CallQueue::Limits limits;
        std::string pushes;
        std::vector<std::string> refused;
    };
    const Case cases[] = {
        // Per client: a's fourth call is refused, b is never.
        {{3, 100}, "aaaabab", {"a4", "a5"}},
        // In all: once 4 wait, only a client with its share (4 / clients waiting) or more is
        // refused; a client with nothing waiting always gets in.
        {{100, 4}, "aaaab", {}},
        {{100, 4}, "aaaaa", {"a5"}},
        {{100, 4}, "aaaabac", {"a5"}},
        {{100, 4}, "aabbab", {"a3", "b3"}},
    };
    for (const Case& c : cases) {
        CallQueue queue(c.limits);
        EXPECT_EQ(push(queue, c.pushes), c.refused) << c.pushes;
    }
}

TEST(CallQueueTest, ACallServedMakesRoomForTheSameClient) {
    CallQueue queue({2, 100});
    EXPECT_EQ(push(queue, "aaa"), (std::vector<std::string>{"a3"}));
    EXPECT_EQ(queue.WaitingOf("a"), 2u);
    queue.Pop();
    MessagePtr again = callNamed("a3");
    EXPECT_TRUE(queue.Push("a", again));
}

TEST(CallQueueTest, DropForgetsOnlyThatClientsCalls) {
    CallQueue queue({100, 1000});
    push(queue, "aabac");
    EXPECT_EQ(queue.Drop("a"), 3u);
    EXPECT_EQ(queue.Drop("a"), 0u);
    EXPECT_EQ(queue.Drop("nobody"), 0u);
    EXPECT_EQ(queue.Size(), 2u);
    EXPECT_EQ(queue.Clients(), 2u);
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"b1", "c1"}));
}

TEST(CallQueueTest, ClearEmptiesEverything) {
    CallQueue queue({100, 1000});
    push(queue, "abc");
    queue.Clear();
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(queue.Clients(), 0u);
    EXPECT_FALSE(queue.Pop());
}

}  // namespace
}  // namespace tav::test
