#pragma once

#include <string>

#include "common/IniFile.h"

namespace tav {

// The exit password: kept in Sett.Ini (section "Opros", key "PassHash") as a salted SHA-256
// hash, "sha256:<salt hex>:<hash hex>", never in the clear. Without the key the password is the
// product's default, "KIT4296". An entry is compared after trimming and conversion to upper
// case, as the password itself was when it was set.
namespace exit_password {

inline constexpr const char* kSection = "Opros";
inline constexpr const char* kKey = "PassHash";
inline constexpr const char* kDefault = "KIT4296";

// The stored form of a password, with a fresh random salt.
std::string hashFor(const std::string& password);

// Whether `entry` is the password that `ini` holds (the default when it holds none, or holds
// something unreadable).
bool matches(const IniFile& ini, const std::string& entry);

// Stores a new password.
void store(IniFile& ini, const std::string& password);

// Whether the product's default password is in force (no stored one).
bool isDefault(const IniFile& ini);

}  // namespace exit_password
}  // namespace tav
