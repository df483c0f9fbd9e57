/*
 * Tests reading, writing and resolving MQTT settings, and the checks on secret and key files.
 * Settings come from IniFile text built in memory, so only the secret-file tests touch the disk:
 * they write into a TempDir and set Unix modes with chmod. The table-driven test puts one or a few
 * keys under an [MQTT] header. The expected settings are the defaults with one edit applied, and a
 * refused or suspect value must yield exactly one problem containing a given fragment. A round
 * trip writes settings into a file that already has another section and reads them back from its
 * bytes.
 */
#include "mqtt/MqttSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "TempDir.h"

namespace tav::mqtt {
namespace {

// Builds an IniFile from in-memory text, so no settings file is needed on disk.
IniFile ini(const std::string& text) {
    return IniFile::fromBytes(text);
}

TEST(MqttSettings, DefaultsHoldWithoutTheSectionOrItsKeys) {
    // Three inputs without MQTT keys: an empty file, a file with only another section, and an
    // empty [MQTT] section. Each must give the defaults and no problem.
    for (const char* text : {"", "[Opros]\nOprosAvto=1\n", "[MQTT]\n"}) {
        const MqttSettingsRead read = readMqttSettings(ini(text));
        EXPECT_EQ(read.settings, MqttSettings{}) << text;
        EXPECT_TRUE(read.problems.empty()) << text;
    }
    // The loop above only shows that an absent section equals MqttSettings{}; these checks pin
    // what MqttSettings{} holds.
    const MqttSettings d;
    EXPECT_FALSE(d.enabled);
    EXPECT_EQ(d.host, "localhost");
    EXPECT_EQ(d.port, 1883);
    EXPECT_EQ(d.prefix, "tav847");
    EXPECT_EQ(d.qos, 1);
    EXPECT_EQ(d.keepAlive, 30);
    EXPECT_FALSE(d.allowWrites);
}

TEST(MqttSettings, KeysAreReadAndBadValuesNamed) {
    using Edit = std::function<void(MqttSettings&)>;
    // One row: the key lines placed after an [MQTT] header, an edit that turns the defaults into
    // the expected settings, and the fragment the single problem must contain.
    struct Case {
        std::string lines;
        Edit expected;        // applied to the defaults
        std::string problem;  // a part of the one problem expected; empty: none
    };
    // Enabled=yes neither enables nor complains, and Host is trimmed. Port, QoS or KeepAlive out
    // of range keep the default and add a problem. An empty Host, a bad Prefix, a PasswordFile
    // without User, or an incomplete CAFile/CertFile/KeyFile set keep the value read and add a
    // problem. Site may hold '+', and key names match regardless of case.
    const Case cases[] = {
        {"Enabled=1", [](MqttSettings& s) { s.enabled = true; }, ""},
        {"Enabled=yes", [](MqttSettings&) {}, ""},
        {"Host= broker.example ", [](MqttSettings& s) { s.host = "broker.example"; }, ""},
        {"Host=", [](MqttSettings& s) { s.host = ""; }, "Host"},
        {"Port=8883", [](MqttSettings& s) { s.port = 8883; }, ""},
        {"Port=0", [](MqttSettings&) {}, "Port"},
        {"Port=65536", [](MqttSettings&) {}, "Port"},
        {"Port=abc", [](MqttSettings&) {}, "«abc»"},
        {"Port=", [](MqttSettings&) {}, "Port"},
        {"Prefix=plant/north", [](MqttSettings& s) { s.prefix = "plant/north"; }, ""},
        {"Prefix=a+b", [](MqttSettings& s) { s.prefix = "a+b"; }, "Prefix"},
        {"Prefix=a/#", [](MqttSettings& s) { s.prefix = "a/#"; }, "Prefix"},
        {"Prefix=/a", [](MqttSettings& s) { s.prefix = "/a"; }, "Prefix"},
        {"Prefix=a/", [](MqttSettings& s) { s.prefix = "a/"; }, "Prefix"},
        {"Prefix=", [](MqttSettings& s) { s.prefix = ""; }, "Prefix"},
        {"Site=station+1", [](MqttSettings& s) { s.site = "station+1"; }, ""},
        {"QoS=0", [](MqttSettings& s) { s.qos = 0; }, ""},
        {"QoS=2", [](MqttSettings& s) { s.qos = 2; }, ""},
        {"QoS=3", [](MqttSettings&) {}, "QoS"},
        {"ClientId=collector-7", [](MqttSettings& s) { s.clientId = "collector-7"; }, ""},
        {"User=tav\nPasswordFile=/etc/tav847/mqtt.pw",
         [](MqttSettings& s) {
             s.user = "tav";
             s.passwordFile = "/etc/tav847/mqtt.pw";
         },
         ""},
        {"PasswordFile=/p", [](MqttSettings& s) { s.passwordFile = "/p"; }, "User"},
        {"CAFile=/ca.pem", [](MqttSettings& s) { s.caFile = "/ca.pem"; }, ""},
        {"CAFile=/ca\nCertFile=/c\nKeyFile=/k",
         [](MqttSettings& s) {
             s.caFile = "/ca";
             s.certFile = "/c";
             s.keyFile = "/k";
         },
         ""},
        {"CAFile=/ca\nCertFile=/c",
         [](MqttSettings& s) {
             s.caFile = "/ca";
             s.certFile = "/c";
         },
         "вместе"},
        {"CertFile=/c\nKeyFile=/k",
         [](MqttSettings& s) {
             s.certFile = "/c";
             s.keyFile = "/k";
         },
         "CAFile"},
        {"KeepAlive=60", [](MqttSettings& s) { s.keepAlive = 60; }, ""},
        {"KeepAlive=4", [](MqttSettings&) {}, "KeepAlive"},
        {"AllowWrites=1", [](MqttSettings& s) { s.allowWrites = true; }, ""},
        {"allowwrites=1", [](MqttSettings& s) { s.allowWrites = true; }, ""},
    };
    // Every row starts from a fresh section, so rows cannot affect each other.
    for (const auto& c : cases) {
        const MqttSettingsRead read = readMqttSettings(ini("[MQTT]\n" + c.lines + "\n"));
        MqttSettings expected;
        c.expected(expected);
        EXPECT_EQ(read.settings, expected) << c.lines;
        if (c.problem.empty()) {
            EXPECT_TRUE(read.problems.empty()) << c.lines << ": " << read.problems.front();
        } else {
            // The count is asserted first, so front() is only read when there is exactly one
            // problem.
            ASSERT_EQ(read.problems.size(), 1u) << c.lines;
            EXPECT_NE(read.problems.front().find(c.problem), std::string::npos)
                << c.lines << ": " << read.problems.front();
        }
    }
}

// resolved takes the machine name as an argument. The site falls back to it, and the client
// identifier falls back to tav847- followed by the resolved site. An explicit clientId is used as
// it is.
TEST(MqttSettings, SiteAndClientIdDefaultToTheHostName) {
    MqttSettings s;
    EXPECT_EQ(s.resolved("gas-station-3").site, "gas-station-3");
    EXPECT_EQ(s.resolved("gas-station-3").clientId, "tav847-gas-station-3");
    s.site = "north";
    EXPECT_EQ(s.resolved("gas-station-3").clientId, "tav847-north");
    s.clientId = "mine";
    EXPECT_EQ(s.resolved("gas-station-3").clientId, "mine");
    // hostName is only checked for being non-empty, since its value depends on the machine.
    EXPECT_FALSE(hostName().empty());
}

TEST(MqttSettings, WrittenSettingsReadBackTheSame) {
    MqttSettings s;
    s.enabled = true;
    s.host = "10.0.0.5";
    s.port = 8883;
    s.prefix = "plant/tav847";
    // A non-ASCII site shows that such text survives toBytes and fromBytes unchanged.
    s.site = "Станция №3";
    s.qos = 2;
    s.user = "tav";
    s.passwordFile = "/etc/tav847/mqtt.pw";
    s.caFile = "/etc/ssl/ca.pem";
    s.certFile = "/etc/tav847/client.pem";
    s.keyFile = "/etc/tav847/client.key";
    s.keepAlive = 45;
    s.allowWrites = true;
    // A file with an unrelated section, to show that writing adds the MQTT keys without dropping
    // what was there.
    IniFile file = ini("[Opros]\nOprosAvto=1\n");
    writeMqttSettings(file, s);
    // The settings are read from the serialized bytes, so the written text itself is what is
    // checked.
    const MqttSettingsRead read = readMqttSettings(IniFile::fromBytes(file.toBytes()));
    EXPECT_EQ(read.settings, s);
    EXPECT_TRUE(read.problems.empty());
    EXPECT_TRUE(file.readBool("Opros", "OprosAvto", false));
}

TEST(MqttSettings, SecretFilesOthersMayReadAreRefused) {
    test::TempDir dir;
    struct Case {
        std::string content;
        mode_t mode;
        std::string secret;   // when accepted
        std::string problem;  // a part of the reason when refused
    };
    // Modes 0600 and 0400 are accepted, and only the first line is kept, without its \r\n. Any
    // group or other permission bit is refused, whether read (0640, 0604) or write (0620), and the
    // reason quotes the mode in octal. A file holding only a newline is refused too.
    const Case cases[] = {
        {"s3cret\n", 0600, "s3cret", ""},
        {"s3cret", 0400, "s3cret", ""},
        {"s3cret\r\nsecond line\n", 0600, "s3cret", ""},
        {"s3cret\n", 0640, "", "0640"},
        {"s3cret\n", 0604, "", "0604"},
        {"s3cret\n", 0620, "", "0620"},
        {"\n", 0600, "", "пуст"},
    };
    // A fresh file per row (pw0, pw1, ...), so one row's chmod cannot affect another.
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = dir.file("pw" + std::to_string(n++));
        test::writeFile(path, c.content);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        // Preset, so refused rows prove that the output is cleared rather than left as it was.
        std::string secret = "old";
        const auto problem = readSecretFile(path, secret);
        if (c.problem.empty()) {
            EXPECT_FALSE(problem) << *problem;
            EXPECT_EQ(secret, c.secret);
        } else {
            ASSERT_TRUE(problem) << c.content << " " << c.mode;
            EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
            // The reason must never echo the file's content.
            EXPECT_EQ(problem->find("s3cret"), std::string::npos) << "the secret is in the text";
            EXPECT_TRUE(secret.empty());
        }
    }
    std::string secret;
    // A missing path and a directory both yield a problem.
    EXPECT_TRUE(readSecretFile(dir.file("missing"), secret));
    EXPECT_TRUE(readSecretFile(dir.path(), secret));  // a folder
    const std::string key = dir.file("key");
    test::writeFile(key, "KEY");
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    // The same key file gives a problem at 0644 and none at 0600.
    EXPECT_TRUE(checkPrivateFile(key));
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    EXPECT_FALSE(checkPrivateFile(key));
}

}  // namespace
}  // namespace tav::mqtt
