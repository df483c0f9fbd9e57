#pragma once

// Helpers of the tests that talk across processes: a child process with its output on a pipe,
// and a private dbus-daemon in a temporary folder.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"

namespace tav::test {

// A child process with its standard output on a pipe.
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string buffer;

    static Child Start(const std::vector<std::string>& argv) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        Child c;
        c.pid = ::fork();
        if (c.pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        c.out = fds[0];
        return c;
    }
    // The next line, or nothing after `timeout`.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto nl = buffer.find('\n'); nl != std::string::npos) {
                std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[4096];
            const ssize_t n = ::read(out, chunk, sizeof chunk);
            if (n <= 0)
                return std::nullopt;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // The exit status, or nothing when the child still runs after `timeout`.
    std::optional<int> WaitFor(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    int Wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            ::close(out);
    }
};

inline int RunProgram(const std::vector<std::string>& argv) {
    Child c = Child::Start(argv);
    return c.Wait();
}

// A private session bus in a temporary folder, ended by the destructor. With `activation`, the
// bus starts services from the folder "services" in it, and registration in this process (and in
// the servers the bus starts, which inherit it) uses that folder and the registry store
// "Registry" in the same temporary folder.
struct PrivateBus {
    explicit PrivateBus(bool activation = false) : daemon(Start(dir, activation)) {
        address = daemon.ReadLine(std::chrono::seconds(10)).value_or("");
    }

    TempDir dir;
    Child daemon;
    std::string address;  // empty when the daemon did not start

private:
    static Child Start(TempDir& dir, bool activation) {
        std::string services;
        if (activation) {
            std::filesystem::create_directories(dir.path() + "/services");
            services = "<servicedir>" + dir.path() + "/services</servicedir>";
            ::setenv("TAV847_REGISTRY", (dir.path() + "/Registry").c_str(), 1);
            ::setenv("TAV847_DBUS_SERVICES", (dir.path() + "/services").c_str(), 1);
        }
        writeFile(dir.file("bus.conf"),
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                  "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>session</type><listen>unix:dir=" +
                      dir.path() + "</listen>" + services +
                      "<auth>EXTERNAL</auth><policy context=\"default\">"
                      "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow "
                      "eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        return Child::Start({"/usr/bin/dbus-daemon", "--config-file=" + dir.file("bus.conf"),
                             "--print-address", "--nofork"});
    }
};

}  // namespace tav::test
