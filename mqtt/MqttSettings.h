#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/IniFile.h"

namespace tav::mqtt {

// The section [MQTT] of Sett.Ini: where and how the server publishes its values to an MQTT
// broker. Pure functions over an IniFile; the caller loads and stores the file.
inline constexpr const char* kSection = "MQTT";
inline constexpr const char* kEnabled = "Enabled";
inline constexpr const char* kHost = "Host";
inline constexpr const char* kPort = "Port";
inline constexpr const char* kPrefix = "Prefix";
inline constexpr const char* kSite = "Site";
inline constexpr const char* kQoS = "QoS";
inline constexpr const char* kClientId = "ClientId";
inline constexpr const char* kUser = "User";
inline constexpr const char* kPasswordFile = "PasswordFile";
inline constexpr const char* kCAFile = "CAFile";
inline constexpr const char* kCertFile = "CertFile";
inline constexpr const char* kKeyFile = "KeyFile";
inline constexpr const char* kKeepAlive = "KeepAlive";
inline constexpr const char* kAllowWrites = "AllowWrites";

// The settings as the file holds them. A blank `site` or `clientId` stands for its default
// (see resolved()); every other member holds its default when the key is missing.
struct MqttSettings {
    bool enabled = false;
    std::string host = "localhost";
    int port = 1883;
    std::string prefix = "tav847";
    std::string site;          // blank: the host name
    int qos = 1;               // 0, 1 or 2
    std::string clientId;      // blank: "tav847-" + site
    std::string user;          // blank: no user name
    std::string passwordFile;  // a file holding the password alone; blank: no password
    std::string caFile;        // set: TLS, the broker's certificate checked against this CA
    std::string certFile;      // with keyFile: the client's own certificate (TLS only)
    std::string keyFile;
    int keepAlive = 30;  // seconds, 5..65535
    bool allowWrites = false;

    // `site` and `clientId` filled in with their defaults.
    MqttSettings resolved(const std::string& hostName) const;

    friend bool operator==(const MqttSettings&, const MqttSettings&) = default;
};

// What was read, and what is wrong with it: one text per problem, for the run log ("[MQTT]
// Port: ..."). A key that cannot be read keeps its default and gives a problem.
struct MqttSettingsRead {
    MqttSettings settings;
    std::vector<std::string> problems;
};
MqttSettingsRead readMqttSettings(const IniFile& ini);

// The problems of settings that do not depend on how the file spelled them: an empty host, a
// prefix that is empty, holds a wildcard or starts or ends with '/', a port, QoS or keep-alive
// out of range, a password file without a user, a certificate without its key (or the other way
// round), a certificate or key without a CA file.
std::vector<std::string> validate(const MqttSettings& settings);

// Writes every key of the section (blank texts as blank values).
void writeMqttSettings(IniFile& ini, const MqttSettings& settings);

// The machine's host name ("localhost" when it cannot be had), the default site.
std::string hostName();

// Reads a secret (a password) from a file that only its owner may use: a regular file with no
// permission for its group or for others. The secret is the file's first line without its line
// end. Returns the reason it cannot be used (a missing file, permissions, an empty secret),
// naming the file but never its content.
std::optional<std::string> readSecretFile(const std::string& path, std::string& secret);
// Whether a private file (the TLS key) is kept from the group and others; the reason if not.
std::optional<std::string> checkPrivateFile(const std::string& path);

}  // namespace tav::mqtt
