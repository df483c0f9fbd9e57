/*
 * Provides the scaffolding the D-Bus benchmarks stand on: a dbus-daemon started from a generated
 * configuration in a fresh temporary folder, the OPC server forked into its own process on that
 * bus, a bare registered libdbus connection, and small timing statistics. The Daemon comes first,
 * since its Address() is what ServerProcess and RawConnection connect to, and
 * RawConnection::WaitForName polls until a given name has an owner on that bus. Both child
 * processes ask the kernel to kill them if the parent dies, and the destructors send SIGTERM and
 * reap them. Any setup failure goes through Fail, which prints and ends the whole process with
 * status 1.
 */
#include "BenchSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "opc/dbus/OPCDBusServer.h"
#include "opc/uOPC.h"

namespace bench {

// std::exit does not unwind the stack, so local Daemon and ServerProcess destructors do not run;
// their children end through the death signal they set instead.
void Fail(const std::string& what) {
    std::fprintf(stderr, "benchmark: %s\n", what.c_str());
    std::exit(1);
}

double Seconds(Steady::time_point from) {
    return std::chrono::duration<double>(Steady::now() - from).count();
}

double Median(std::vector<double> values) {
    return Percentile(std::move(values), 0.5);
}

// Returns the element at the rounded rank q*(n-1) of a sorted copy, with no interpolation; e.g. 5
// values and q=0.5 give rank 2.5, rounded to index 2 (the middle), while 4 values give rank 2.0,
// the upper of the two middle ones. Empty input gives 0.
double Percentile(std::vector<double> values, double q) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto k = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    // The min keeps a q above 1 from indexing past the end.
    return values[std::min(k, values.size() - 1)];
}

Daemon::Daemon(bool sessionLimits) {
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/opc_dbus_bench.XXXXXX";
    if (!::mkdtemp(pattern))
        Fail("cannot create a temporary folder");
    dir_ = pattern;
    const char* limits = sessionLimits ? "<limit name=\"max_incoming_bytes\">1000000000</limit>"
                                         "<limit name=\"max_outgoing_bytes\">1000000000</limit>"
                                         "<limit name=\"max_message_size\">1000000000</limit>"
                                         "<limit name=\"max_replies_per_connection\">50000</limit>"
                                       : "";
    // The bus listens on a socket inside dir_, so removing the folder in the destructor also
    // removes the socket; the default policy lets any connection own any name and send anywhere.
    std::ofstream(dir_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>"
           "<type>session</type><listen>unix:dir="
        << dir_
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy>"
        << limits << "</busconfig>\n";
    int fds[2];
    if (::pipe(fds) != 0)
        Fail("pipe failed");
    const std::string config = "--config-file=" + dir_ + "/bus.conf";
    pid_ = ::fork();
    // In the child, stdout becomes the pipe's write end so --print-address hands the bus address
    // to the parent, and stderr goes to /dev/null.
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
        ::dup2(fds[1], 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execl("/usr/bin/dbus-daemon", "dbus-daemon", config.c_str(), "--print-address",
                "--nofork", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent closes its write end first, so if exec fails and the child exits with 127, read
    // sees end of file, the address stays empty and Fail is called below.
    char c = 0;
    // Only the first line is read, byte by byte, up to its newline.
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
        address_ += c;
    ::close(fds[0]);
    if (address_.empty())
        Fail("dbus-daemon did not start");
}

// SIGTERM ends the daemon and waitpid reaps it; remove_all takes an error_code so a failed delete
// does not throw out of the destructor.
Daemon::~Daemon() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// The parent only stores the child's pid and returns; everything after the pid check runs in the
// child, which never returns from this constructor.
ServerProcess::ServerProcess(const std::string& address, const std::string& progID, int items) {
    pid_ = ::fork();
    if (pid_ < 0)
        Fail("fork failed");
    if (pid_ > 0)
        return;
    // The child: the server until SIGTERM; never outlives the benchmark.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // SIGTERM is blocked before the server starts any thread, so threads created later inherit the
    // mask and the signal stays pending until sigwait takes it, instead of killing the process by
    // default.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    {
        tav::sOPC facade;
        facade.ProgID = progID;
        facade.Description = "TAV847 D-Bus benchmark";
        facade.StartServer(facade.ProgID, facade.Description, false, false);
        // Items are numbered from 100 under branch 1, e.g. items=3 gives v0, v1, v2 with IDs
        // 100..102.
        facade.OnInitAddressSpace = [items](tav::sOPC& f) {
            f.AddBranch(0, 1, "B");
            for (int i = 0; i < items; ++i)
                f.AddItem(1, 100 + i, std::string("v").append(std::to_string(i)), tav::VT_R8,
                          tav::OPC_READABLE);
        };
        // A value is set only on a node's first read, from its ID, so later reads return the same
        // number; quality is set to good on every read.
        facade.OnItemRead = [&facade](tav::sOPCNode& node, const std::string&, tav::VARTYPE) {
            if (node.Value.IsEmpty()) {
                node.Value = tav::Variant(static_cast<double>(node.ID));
                node.TimeStamp = facade.Now();
            }
            node.Quality = tav::OPC_QUALITY_GOOD;
        };
        facade.SetReady();
        tav::dbus::Server server(facade);
        tav::dbus::ServerOptions options;
        options.Address = address;
        std::string error;
        if (!server.Start(options, error)) {
            std::fprintf(stderr, "benchmark server: %s\n", error.c_str());
            ::_exit(2);
        }
        int signal = 0;
        sigwait(&term, &signal);
        // Leaving the block after Stop destroys the server before the facade it was built on;
        // _exit then ends the child without running atexit handlers or flushing stdio buffers
        // copied by fork.
        server.Stop();
    }
    ::_exit(0);
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

// A status line looks like "VmRSS:    5120 kB"; atol skips the spaces after the 6-character label
// and stops at the unit, giving 5120. Returns -1 when the line is absent or the file cannot be
// read.
long ServerProcess::ResidentKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

// Registering with the bus gives the connection a unique name so it can talk to bus names;
// exit-on-disconnect is off so losing the bus never ends the benchmark.
RawConnection::RawConnection(const std::string& address) {
    DBusError e;
    dbus_error_init(&e);
    c_ = dbus_connection_open_private(address.c_str(), &e);
    if (!c_ || !dbus_bus_register(c_, &e))
        Fail(std::string("bare connection: ") + (e.message ? e.message : "failed"));
    dbus_connection_set_exit_on_disconnect(c_, FALSE);
}

// A private connection must be closed before its last reference is dropped.
RawConnection::~RawConnection() {
    dbus_connection_close(c_);
    dbus_connection_unref(c_);
}

// Polls every 10 ms; errors from the ownership query are ignored and count as no owner.
void RawConnection::WaitForName(const std::string& name) {
    const auto t0 = Steady::now();
    while (!dbus_bus_name_has_owner(c_, name.c_str(), nullptr)) {
        if (Seconds(t0) > 20)
            Fail("the server did not take " + name);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace bench
