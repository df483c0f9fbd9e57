/*
 * Reads the [MQTT] keys of an IniFile into MqttSettings, writes them back, and checks files that
 * must stay private to their owner. readMqttSettings starts from the struct's defaults, overwrites
 * each key that is present, and collects one problem text per bad key; it then adds the problems
 * that validate() finds in the result. Range checks keep the default and report the bad text.
 * readSecretFile and checkPrivateFile share privateStatus, which runs fstat on the descriptor they
 * opened.
 */
#include "mqtt/MqttSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/TextCodec.h"

namespace tav::mqtt {

namespace {

// Gives the key as the run log names it, e.g. keyText("Port") is "[MQTT] Port".
std::string keyText(const char* key) {
    return std::string("[") + kSection + "] " + key;
}

// An integer key within [low, high]; a missing key keeps `value`.
void readRange(const IniFile& ini, const char* key, int low, int high, int& value,
               std::vector<std::string>& problems) {
    const auto text = ini.value(kSection, key);
    if (!text) {
        return;
    }
    // A blank value counts as a problem whatever parseInteger returns, so "Port=" keeps 1883
    // rather than taking a number. Example: "QoS=3" with the range 0..2 adds a problem, and s.qos
    // stays 1.
    const auto number = IniFile::parseInteger(*text);
    if (!number || trim(*text).empty() || *number < low || *number > high) {
        problems.push_back(keyText(key) + ": «" + *text + "» — нужно целое число от " +
                           std::to_string(low) + " до " + std::to_string(high));
        return;
    }
    value = *number;
}

// A key that is present but blank sets the member to empty. For Site and ClientId that means the
// default from resolved(); for Host, validate() reports it.
void readText(const IniFile& ini, const char* key, std::string& value) {
    if (auto text = ini.value(kSection, key)) {
        value = trim(*text);
    }
}

// Masks the mode down to the permission and special bits, e.g. 0100640 gives "0640". Eight bytes
// hold the four octal digits and the NUL.
std::string modeText(mode_t mode) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%04o", static_cast<unsigned>(mode & 07777));
    return buffer;
}

// The file's status, or the reason it cannot be used as a private file.
std::optional<std::string> privateStatus(const std::string& path, int fd) {
    // Runs fstat on the descriptor that was opened, not stat on the path, so the file checked is
    // the file that is read even if the path is replaced in between.
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return path + ": " + std::strerror(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return path + ": не обычный файл";
    }
    // Any group or other bit refuses the file. 0640 and 0604 fail; 0600 and 0400 pass.
    if ((status.st_mode & 077) != 0) {
        return path + ": файл доступен группе или остальным (права " + modeText(status.st_mode) +
               "); нужны права 0600 (chmod 600 " + path + ")";
    }
    return std::nullopt;
}

}  // namespace

// Example: site blank, machineName "plant1" gives site "plant1" and clientId "tav847-plant1". A
// clientId that was set is kept even when the site was blank.
MqttSettings MqttSettings::resolved(const std::string& machineName) const {
    MqttSettings s = *this;
    if (s.site.empty()) {
        s.site = machineName;
    }
    if (s.clientId.empty()) {
        s.clientId = "tav847-" + s.site;
    }
    return s;
}

// Without the section, the defaults come back with no problems and validate() is not run, so
// enabled stays false.
MqttSettingsRead readMqttSettings(const IniFile& ini) {
    MqttSettingsRead read;
    MqttSettings& s = read.settings;
    if (!ini.hasSection(kSection)) {
        return read;
    }
    s.enabled = ini.readBool(kSection, kEnabled, s.enabled);
    readText(ini, kHost, s.host);
    // A refused port leaves the default 1883 in place, so validate() below does not report the
    // same key a second time.
    readRange(ini, kPort, 1, 65535, s.port, read.problems);
    readText(ini, kPrefix, s.prefix);
    readText(ini, kSite, s.site);
    readRange(ini, kQoS, 0, 2, s.qos, read.problems);
    readText(ini, kClientId, s.clientId);
    readText(ini, kUser, s.user);
    readText(ini, kPasswordFile, s.passwordFile);
    readText(ini, kCAFile, s.caFile);
    readText(ini, kCertFile, s.certFile);
    readText(ini, kKeyFile, s.keyFile);
    readRange(ini, kKeepAlive, 5, 65535, s.keepAlive, read.problems);
    s.allowWrites = ini.readBool(kSection, kAllowWrites, s.allowWrites);
    for (auto& problem : validate(s)) {
        read.problems.push_back(std::move(problem));
    }
    return read;
}

// Checks values rather than spelling, so it also covers settings built in code or edited in a
// dialog, not only read from the file.
std::vector<std::string> validate(const MqttSettings& s) {
    std::vector<std::string> problems;
    if (s.host.empty()) {
        problems.push_back(keyText(kHost) + ": адрес брокера не задан");
    }
    if (s.port < 1 || s.port > 65535) {
        problems.push_back(keyText(kPort) + ": " + std::to_string(s.port) +
                           " — нужно целое число от 1 до 65535");
    }
    // The prefix is the leading levels of every topic: it may have several levels, but no
    // wildcard, no empty first or last level, and no NUL (which MQTT forbids in a topic).
    if (s.prefix.empty() ||
        s.prefix.find_first_of(std::string_view("+#\0", 3)) != std::string::npos ||
        s.prefix.front() == '/' || s.prefix.back() == '/') {
        // The set holds '+', '#' and NUL. The explicit length 3 is needed because a plain string
        // literal would end at the NUL, and the NUL check would be lost.
        problems.push_back(keyText(kPrefix) + ": «" + s.prefix +
                           "» — нужен непустой префикс без «+» и «#», не начинающийся и не "
                           "кончающийся на «/»");
    }
    if (s.qos < 0 || s.qos > 2) {
        problems.push_back(keyText(kQoS) + ": " + std::to_string(s.qos) + " — нужно 0, 1 или 2");
    }
    if (s.keepAlive < 5 || s.keepAlive > 65535) {
        problems.push_back(keyText(kKeepAlive) + ": " + std::to_string(s.keepAlive) +
                           " — нужно целое число от 5 до 65535");
    }
    // A password is only useful with a user name.
    if (!s.passwordFile.empty() && s.user.empty()) {
        problems.push_back(keyText(kPasswordFile) + " задан без " + kUser +
                           ": пароль передаётся только с именем пользователя");
    }
    // Exactly one of the certificate and the key is set.
    if (s.certFile.empty() != s.keyFile.empty()) {
        problems.push_back(keyText(kCertFile) + " и " + kKeyFile + " задаются только вместе");
    }
    if (!s.certFile.empty() && s.caFile.empty()) {
        problems.push_back(keyText(kCertFile) + " и " + kKeyFile +
                           " действуют только с TLS: задайте и " + kCAFile);
    }
    return problems;
}

// Values are trimmed as they are written, so a later read gives back the same settings. A blank
// site or clientId stays blank, and its default keeps following the host name.
void writeMqttSettings(IniFile& ini, const MqttSettings& s) {
    ini.writeBool(kSection, kEnabled, s.enabled);
    ini.writeString(kSection, kHost, trim(s.host));
    ini.writeInteger(kSection, kPort, s.port);
    ini.writeString(kSection, kPrefix, trim(s.prefix));
    ini.writeString(kSection, kSite, trim(s.site));
    ini.writeInteger(kSection, kQoS, s.qos);
    ini.writeString(kSection, kClientId, trim(s.clientId));
    ini.writeString(kSection, kUser, trim(s.user));
    ini.writeString(kSection, kPasswordFile, trim(s.passwordFile));
    ini.writeString(kSection, kCAFile, trim(s.caFile));
    ini.writeString(kSection, kCertFile, trim(s.certFile));
    ini.writeString(kSection, kKeyFile, trim(s.keyFile));
    ini.writeInteger(kSection, kKeepAlive, s.keepAlive);
    ini.writeBool(kSection, kAllowWrites, s.allowWrites);
}

std::string hostName() {
    char buffer[256] = {};
    // The buffer starts zeroed and gethostname may fill only size-1 bytes, so the name is
    // NUL-terminated even when it is truncated. An empty name also falls back to "localhost".
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') {
        return "localhost";
    }
    return buffer;
}

std::optional<std::string> readSecretFile(const std::string& path, std::string& secret) {
    // Cleared first, so every failure leaves the secret empty.
    secret.clear();
    // O_CLOEXEC keeps the descriptor out of any child process started later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return path + ": " + std::strerror(errno);
    }
    if (auto refused = privateStatus(path, fd)) {
        ::close(fd);
        return refused;
    }
    // A password file is small; anything beyond its first line is not read.
    char buffer[4096];
    std::string text;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read cut short by a signal is retried, not reported.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const std::string reason = path + ": " + std::strerror(errno);
            ::close(fd);
            return reason;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        // Stops at the first newline or once more than 65536 bytes are held, so a huge file
        // without line ends is read at most about 64 KiB plus one buffer.
        if (text.find('\n') != std::string::npos || text.size() > 65536) {
            break;
        }
    }
    ::close(fd);
    // Stopping at '\r' as well handles CRLF files. A file without a line end gives its whole text.
    // An empty first line is refused, even if later lines hold text.
    const auto end = text.find_first_of("\r\n");
    secret = text.substr(0, end);
    if (secret.empty()) {
        return path + ": пароль пуст";
    }
    return std::nullopt;
}

// Applies the same permission rule as readSecretFile without reading the content, e.g. for the TLS
// key file.
std::optional<std::string> checkPrivateFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return path + ": " + std::strerror(errno);
    }
    auto refused = privateStatus(path, fd);
    ::close(fd);
    return refused;
}

}  // namespace tav::mqtt
