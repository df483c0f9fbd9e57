#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tav {

// The store of registration keys and values that stands in for the system registry's
// HKEY_CLASSES_ROOT: keys form a tree, named with "\" between levels ("CLSID\{...}\ProgID");
// every key has an unnamed default value and any number of named string values.
//
// Errors: operations that write throw std::runtime_error with the reason when the store cannot
// be changed; DeleteKey fails quietly (false) while the key has subkeys, as the registry does.
// Thread-safe for concurrent use by separate processes in the sense that each value is replaced
// atomically; callers that need a consistent set of keys serialise themselves.
class RegistryStore {
public:
    virtual ~RegistryStore() = default;

    // Creates the key and its missing parents.
    virtual void CreateKey(const std::string& key) = 0;
    // Creates the key when missing and sets a value; an empty name is the default value.
    virtual void SetValue(const std::string& key, const std::string& name,
                          const std::string& value) = 0;
    // The value, or nothing when the key or the value does not exist.
    virtual std::optional<std::string> GetValue(const std::string& key,
                                                const std::string& name = {}) const = 0;
    virtual bool KeyExists(const std::string& key) const = 0;
    // Names of the direct subkeys, sorted.
    virtual std::vector<std::string> SubKeys(const std::string& key) const = 0;
    // Deletes a key that has no subkeys (with its values): true when it is gone afterwards, false
    // when subkeys keep it. A missing key counts as deleted.
    virtual bool DeleteKey(const std::string& key) = 0;
    // Deletes the key with all its subkeys.
    virtual void DeleteTree(const std::string& key) = 0;
};

// The registry as a folder tree: each key is a folder, each value a file in it named "=" +
// value name (the default value: "=" alone) holding the text in UTF-8 with no line end. Values
// are replaced by writing a new file and renaming it over the old one.
//
// Location: $TAV847_REGISTRY when set, else $XDG_CONFIG_HOME/TAV847/Registry (default
// ~/.config/TAV847/Registry); the tree below it is the HKEY_CLASSES_ROOT of this user.
class FileRegistryStore final : public RegistryStore {
public:
    explicit FileRegistryStore(std::string root);
    static std::string DefaultRoot();

    const std::string& Root() const { return root_; }

    void CreateKey(const std::string& key) override;
    void SetValue(const std::string& key, const std::string& name,
                  const std::string& value) override;
    std::optional<std::string> GetValue(const std::string& key,
                                        const std::string& name = {}) const override;
    bool KeyExists(const std::string& key) const override;
    std::vector<std::string> SubKeys(const std::string& key) const override;
    bool DeleteKey(const std::string& key) override;
    void DeleteTree(const std::string& key) override;

private:
    // The key's folder; throws for names that cannot be keys ("", ".", "..", containing "/").
    std::string folderOf(const std::string& key) const;

    std::string root_;
};

}  // namespace tav
