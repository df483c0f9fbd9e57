/*
 * Runs a real mosquitto broker as a child process for each test, and a libmosquitto client that
 * watches it. TestBroker writes mosquitto.conf into its folder, forks and execs mosquitto, and
 * counts it as started only once a TCP connect to its loopback port succeeds. stop sends SIGTERM,
 * escalates to SIGKILL after about five seconds, and always reaps the child. TestSubscriber's
 * callbacks run on libmosquitto's network thread and update its state under one mutex, waking the
 * test thread's waits through one condition variable. The library is initialised once per process.
 */
#include "TestBroker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace tav::test {

namespace {

using namespace std::chrono_literals;

// A port of 127.0.0.1 that nobody listens on now.
int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    // With sin_port left at 0, bind lets the kernel pick a free port, which getsockname then
    // reports; any failure gives 0.
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(s);
    return port;
}

bool accepts(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(s);
    return ok;
}

// mosquitto_lib_init runs once per process, however many subscribers are made and from whichever
// thread comes first.
void initialiseLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

TestBroker::TestBroker(std::string folder, std::vector<std::string> configLines)
    : folder_(std::move(folder)), configLines_(std::move(configLines)) {
    // Up to five tries, each on a newly chosen port, since a port found free may be taken before
    // mosquitto binds it. If every try fails, pid_ stays -1 and running() is false.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
        port_ = freePort();
        launch();
    }
}

TestBroker::~TestBroker() {
    stop();
}

// Writes the configuration, starts mosquitto and waits up to 200 × 25 ms (5 s) for it to accept
// connections. On failure it returns false with pid_ unchanged and no child left behind.
bool TestBroker::launch() {
    const std::string config = folder_ + "/mosquitto.conf";
    {
        // The inner block closes the stream, so the file is complete on disk before mosquitto
        // reads it.
        std::ofstream out(config, std::ios::trunc);
        // Started as root, mosquitto would become user "mosquitto", who may not use the folder.
        const passwd* user = ::getpwuid(::getuid());
        out << "user " << (user ? user->pw_name : "root") << "\n"
            << "persistence false\n"
            // Test subscribers may fall behind a burst: the broker must not drop for them.
            << "max_queued_messages 1000000\n"
            << "log_dest file " << folder_ << "/mosquitto.log\n"
            << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
            << "listener " << port_ << " 127.0.0.1\n";
        // Any extra line beginning with allow_anonymous replaces the default; otherwise anonymous
        // clients are allowed.
        bool ownAuth = false;
        for (const auto& line : configLines_) {
            out << line << "\n";
            ownAuth = ownAuth || line.rfind("allow_anonymous", 0) == 0;
        }
        if (!ownAuth) {
            out << "allow_anonymous true\n";
        }
    }
    const pid_t pid = ::fork();
    // In the child, stdout and stderr are redirected and the process is replaced by mosquitto
    // found on PATH. If exec fails, _exit(127) ends the child without running the parent's
    // destructors or atexit handlers.
    if (pid == 0) {
        // Its own output (a warning about running as root) goes with its log.
        const std::string output = folder_ + "/mosquitto.out";
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execlp("mosquitto", "mosquitto", "-c", config.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) {
        return false;
    }
    // Each round first checks whether the child has already exited, so a broker that failed to
    // start is reported at once instead of after the full wait.
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return false;  // it ended: the port was taken, or the configuration is wrong
        }
        if (accepts(port_)) {
            pid_ = pid;
            return true;
        }
        std::this_thread::sleep_for(25ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
}

void TestBroker::stop() {
    // Returns at once when never started or already stopped, and pid_ is -1 afterwards, so the
    // destructor may call stop again.
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    // Up to 5 s for a clean exit, then SIGKILL; either way the child is reaped.
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(25ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// Reuses port_, so clients keep their address. A failed launch is retried after 100 ms, up to 40
// times.
bool TestBroker::start() {
    if (pid_ > 0) {
        return true;
    }
    for (int attempt = 0; attempt < 40 && pid_ < 0; ++attempt) {
        if (!launch()) {
            std::this_thread::sleep_for(100ms);
        }
    }
    return pid_ > 0;
}

// Reads the file that mosquitto writes through log_dest; the result is empty when there is no such
// file.
std::string TestBroker::log() const {
    std::ifstream in(folder_ + "/mosquitto.log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TestSubscriber::TestSubscriber(int port, const std::string& filter, const std::string& clientId)
    : filter_(filter) {
    initialiseLibrary();
    // An empty clientId passes nullptr, so libmosquitto generates an identifier; the session is
    // clean. The callbacks reach this object through the userdata pointer, so it must stay at its
    // address.
    client_ = mosquitto_new(clientId.empty() ? nullptr : clientId.c_str(), true, this);
    // Subscribing on every successful connect restores the subscription after a reconnect, such as
    // after a test restarts the broker.
    mosquitto_connect_callback_set(client_, [](mosquitto* m, void* self, int rc) {
        if (rc == 0) {
            auto* s = static_cast<TestSubscriber*>(self);
            mosquitto_subscribe(m, nullptr, s->filter_.c_str(), 1);
        }
    });
    // subscribed_ is set on the first acknowledgement and never cleared.
    mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
        auto* s = static_cast<TestSubscriber*>(self);
        std::lock_guard lock(s->mutex_);
        s->subscribed_ = true;
        s->changed_.notify_all();
    });
    // Counts every completed publish; at QoS 1 that is the broker's PUBACK.
    mosquitto_publish_callback_set(client_, [](mosquitto*, void* self, int) {
        auto* s = static_cast<TestSubscriber*>(self);
        std::lock_guard lock(s->mutex_);
        ++s->acked_;
        s->changed_.notify_all();
    });
    // Only the last payload per topic is kept, with its retain flag. received_ counts every
    // message, so a test can tell a repeated value from no message at all.
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
        auto* s = static_cast<TestSubscriber*>(self);
        std::lock_guard lock(s->mutex_);
        s->latest_[m->topic] = {std::string(static_cast<const char*>(m->payload),
                                            static_cast<std::size_t>(m->payloadlen)),
                                m->retain};
        ++s->received_;
        s->changed_.notify_all();
    });
    // Retries every second, without backoff, so a restarted broker is found quickly.
    mosquitto_reconnect_delay_set(client_, 1, 1, false);
    // The connection is made in the background after the constructor returns; tests wait on
    // subscribed() before relying on it.
    mosquitto_connect_async(client_, "127.0.0.1", port, 30);
    mosquitto_loop_start(client_);
}

TestSubscriber::~TestSubscriber() {
    // Disconnecting first lets the network thread end. loop_stop with force false then joins it
    // before the client is destroyed.
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
}

bool TestSubscriber::subscribed(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate form copes with spurious wakeups and with an acknowledgement that arrived
    // before the wait began.
    return changed_.wait_for(lock, limit, [this] { return subscribed_; });
}

bool TestSubscriber::waitFor(
    const std::function<bool(const std::map<std::string, Message>&)>& condition,
    std::chrono::milliseconds limit) {
    // The condition is looked at now and then rather than on every message, so that a costly
    // one does not hold up the network thread (and the broker's queue for this client).
    const auto end = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    // The condition runs under the mutex, so it sees a consistent map. The 20 ms wake-ups check
    // the deadline even when no message arrives.
    while (!condition(latest_)) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        changed_.wait_for(lock, 20ms);
    }
    return true;
}

// Returns a copy, so the caller can look at it while messages keep arriving.
std::map<std::string, TestSubscriber::Message> TestSubscriber::latest() const {
    std::lock_guard lock(mutex_);
    return latest_;
}

std::size_t TestSubscriber::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

// The count is taken before publishing, so an acknowledgement that arrives quickly is not missed.
// The wait lasts at most 10 s, and a publish that libmosquitto refuses (for example, while
// disconnected) returns false at once.
bool TestSubscriber::publish(const std::string& topic, const std::string& payload, bool retain) {
    int before = 0;
    {
        std::lock_guard lock(mutex_);
        before = acked_;
    }
    if (mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, retain) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return acked_ > before; });
}

}  // namespace tav::test
