#pragma once

#include "Prompts.h"

class QWidget;

namespace tav {

// The prompts as Qt dialogs, modal to `parent` (may be null).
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

private:
    QWidget* parent_;
};

}  // namespace tav
