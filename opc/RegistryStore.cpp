/*
 * Maps registry keys onto folders under root_ and values onto files inside them. Every operation
 * first turns the key into a path with folderOf, so an invalid name throws before anything is
 * touched. Value files carry an "=" prefix that key parts may not start with, which keeps values
 * and subkeys apart. Writes go to a temporary file that is then renamed over the old value.
 */
#include "opc/RegistryStore.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace tav {

namespace {

[[noreturn]] void fail(const std::string& what, const std::error_code& ec) {
    throw std::runtime_error(what + ": " + ec.message());
}

// The "=" prefix gives the default value, whose name is empty, the file name "=".
std::string valueFile(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        throw std::runtime_error("invalid value name \"" + name + "\"");
    }
    return "=" + name;
}

}  // namespace

FileRegistryStore::FileRegistryStore(std::string root) : root_(std::move(root)) {
    // A lone "/" is kept, so the filesystem root stays usable as a root.
    while (root_.size() > 1 && root_.back() == '/') {
        root_.pop_back();
    }
}

// Variables that are set but empty are skipped; with only HOME=/home/u set, the result is
// "/home/u/.config/TAV847/Registry".
std::string FileRegistryStore::DefaultRoot() {
    if (const char* own = std::getenv("TAV847_REGISTRY"); own && *own) {
        return own;
    }
    std::string config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        config = std::string(home) + "/.config";
    } else {
        config = "/tmp";
    }
    return config + "/TAV847/Registry";
}

std::string FileRegistryStore::folderOf(const std::string& key) const {
    std::string folder = root_;
    std::size_t start = 0;
    // The `<=` also takes the part after the last backslash: "CLSID\\X" yields root/CLSID/X. An
    // empty key, or a leading, trailing or doubled backslash, gives an empty part and throws.
    while (start <= key.size()) {
        std::size_t end = key.find('\\', start);
        if (end == std::string::npos) {
            end = key.size();
        }
        const std::string part = key.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos ||
            part.front() == '=') {
            throw std::runtime_error("invalid key name \"" + key + "\"");
        }
        folder += "/" + part;
        start = end + 1;
    }
    return folder;
}

void FileRegistryStore::CreateKey(const std::string& key) {
    std::error_code ec;
    fs::create_directories(folderOf(key), ec);
    if (ec) {
        fail("cannot create key " + key, ec);
    }
}

void FileRegistryStore::SetValue(const std::string& key, const std::string& name,
                                 const std::string& value) {
    CreateKey(key);
    const std::string path = folderOf(key) + "/" + valueFile(name);
    // Writing next to the target keeps the rename on one filesystem, so readers see either the old
    // or the new text, never a partial one.
    const std::string temp = path + ".new." + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << value;
        out.close();
        // Closing first makes flush errors count too.
        if (!out) {
            std::error_code ignored;
            fs::remove(temp, ignored);
            throw std::runtime_error("cannot write value " + key + "\\" + name);
        }
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) {
        fs::remove(temp, ec);
        fail("cannot write value " + key + "\\" + name, ec);
    }
}

std::optional<std::string> FileRegistryStore::GetValue(const std::string& key,
                                                       const std::string& name) const {
    std::ifstream in(folderOf(key) + "/" + valueFile(name), std::ios::binary);
    // A missing key and a missing value both give nothing.
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool FileRegistryStore::KeyExists(const std::string& key) const {
    std::error_code ec;
    return fs::is_directory(folderOf(key), ec);
}

std::vector<std::string> FileRegistryStore::SubKeys(const std::string& key) const {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing folder sets ec and yields an empty list; only folders are listed, so value files
    // and temporary files are not.
    for (fs::directory_iterator it(folderOf(key), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec)) {
            names.push_back(it->path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool FileRegistryStore::DeleteKey(const std::string& key) {
    const std::string folder = folderOf(key);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        return true;
    }
    if (!SubKeys(key).empty()) {
        return false;
    }
    fs::remove_all(folder, ec);
    if (ec) {
        fail("cannot delete key " + key, ec);
    }
    return true;
}

void FileRegistryStore::DeleteTree(const std::string& key) {
    std::error_code ec;
    // remove_all on a missing path is not an error.
    fs::remove_all(folderOf(key), ec);
    if (ec) {
        fail("cannot delete key " + key, ec);
    }
}

}  // namespace tav
