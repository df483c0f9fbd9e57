#pragma once

#include "platform/Prompts.h"

class QWidget;

namespace tav {

// The prompts as Qt dialogs. Each one is owned by a window, so that it opens in front of it
// (the main window stays on top of others, and an ownerless box would open behind it): the
// `parent` given, else the active modal dialog or window, else the topmost visible window.
class QtPrompts final : public Prompts {
public:
    explicit QtPrompts(QWidget* parent = nullptr) : parent_(parent) {}
    void setParent(QWidget* parent) { parent_ = parent; }

    void beep() override;
    PromptAnswer message(const std::string& text, PromptIcon icon, PromptButtons buttons,
                         const std::string& title) override;
    std::optional<std::string> input(const std::string& title, const std::string& prompt,
                                     bool secret) override;
    std::optional<std::string> openFile(const std::string& folder, const std::string& filter,
                                        const std::string& defaultExtension) override;
    std::optional<std::string> saveFile(const std::string& folder, const std::string& filter,
                                        const std::string& defaultExtension,
                                        const std::string& title) override;
    std::optional<std::string> chooseFolder(const std::string& start) override;

    // The window the next prompt belongs to (null only when no window is shown).
    QWidget* owner() const;

private:
    QWidget* parent_;
};

}  // namespace tav
