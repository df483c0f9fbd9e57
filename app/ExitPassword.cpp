/*
 * Hashes and checks the exit password kept in the settings file. hashFor() draws a 16-byte random
 * salt and stores it hex-encoded beside a SHA-256 digest of the salt bytes followed by the
 * normalised password. matches() splits the stored text back into salt and digest, recomputes the
 * digest and compares. store() writes a fresh hash, and isDefault() looks only at whether the key
 * exists.
 */
#include "app/ExitPassword.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QString>

#include "common/TextCodec.h"

namespace tav::exit_password {

namespace {

// Upper case for the Latin letters and the Cyrillic ones, as the comparison has always been.
std::string normalised(const std::string& entry) {
    // QString::fromStdString reads the bytes as UTF-8, so the upper-casing works on characters,
    // not single bytes.
    return QString::fromStdString(trim(entry)).toUpper().toStdString();
}

std::string hexOf(const QByteArray& bytes) {
    return bytes.toHex().toStdString();
}

std::string digest(const std::string& saltHex, const std::string& password) {
    // The salt is decoded back to raw bytes, so the digest covers the same 16 bytes hashFor drew,
    // not their hex text.
    const QByteArray salt = QByteArray::fromHex(QByteArray::fromStdString(saltHex));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(salt);
    hash.addData(QByteArray::fromStdString(normalised(password)));
    return hexOf(hash.result());
}

}  // namespace

std::string hashFor(const std::string& password) {
    QByteArray salt(16, '\0');
    // bounded(256) excludes its bound, so each byte is drawn from 0..255.
    for (auto& b : salt) {
        b = static_cast<char>(QRandomGenerator::system()->bounded(256));
    }
    const std::string saltHex = hexOf(salt);
    // With 16 salt bytes (32 hex characters) and a 32-byte digest (64 hex characters), the stored
    // text is 7+32+1+64 = 104 characters long.
    return "sha256:" + saltHex + ":" + digest(saltHex, password);
}

bool matches(const IniFile& ini, const std::string& entry) {
    const auto stored = ini.value(kSection, kKey);
    if (stored && stored->rfind("sha256:", 0) == 0) {
        // "sha256:" is 7 characters, so the salt's closing colon is searched from index 7. Text
        // without the prefix or without that colon falls through to the default comparison.
        const auto colon = stored->find(':', 7);
        if (colon != std::string::npos) {
            const std::string saltHex = stored->substr(7, colon - 7);
            const std::string expected = stored->substr(colon + 1);
            const std::string actual = digest(saltHex, entry);
            // Constant-time comparison of the two hex digests.
            unsigned diff = expected.size() ^ actual.size();
            for (std::size_t i = 0; i < std::min(expected.size(), actual.size()); ++i) {
                diff |= static_cast<unsigned>(expected[i] ^ actual[i]);
            }
            return diff == 0;
        }
    }
    // Entry is normalised first, so a padded or lower-case form of the default is accepted too.
    return normalised(entry) == kDefault;
}

void store(IniFile& ini, const std::string& password) {
    ini.writeString(kSection, kKey, hashFor(password));
}

bool isDefault(const IniFile& ini) {
    // Any stored value, even an empty one, counts as a password set.
    return !ini.value(kSection, kKey).has_value();
}

}  // namespace tav::exit_password
