#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace tav {

// Message boxes, input boxes and file and folder dialogs, behind one interface so that tests
// script the answers and a program without a display prints the texts and takes the defaults.
// Called on the main thread only.
enum class PromptIcon { None, Information, Warning, Error };
enum class PromptButtons { Ok, OkNo, OkCancel, YesNo };
enum class PromptAnswer { Ok, No, Cancel, Yes };

class Prompts {
public:
    virtual ~Prompts() = default;

    virtual void beep() = 0;
    // A message box; returns the button pressed.
    virtual PromptAnswer message(const std::string& text, PromptIcon icon,
                                 PromptButtons buttons = PromptButtons::Ok,
                                 const std::string& title = {}) = 0;
    // An input box; nothing when it was cancelled. `secret` hides what is typed.
    virtual std::optional<std::string> input(const std::string& title, const std::string& prompt,
                                             bool secret = false) = 0;
    // File dialogs: `filter` like "Microsoft Access files (*.mdb)|*.MDB"; nothing on cancel.
    virtual std::optional<std::string> openFile(const std::string& folder,
                                                const std::string& filter,
                                                const std::string& defaultExtension) = 0;
    virtual std::optional<std::string> saveFile(const std::string& folder,
                                                const std::string& filter,
                                                const std::string& defaultExtension,
                                                const std::string& title = {}) = 0;
    virtual std::optional<std::string> chooseFolder(const std::string& start) = 0;
};

// The answer of a box with these buttons when nobody is there to press one: OK (or Yes).
PromptAnswer defaultAnswer(PromptButtons buttons);

// Prints every box to standard error and takes the default answer; inputs and dialogs are
// cancelled. For programs running without a display.
class ConsolePrompts final : public Prompts {
public:
    void beep() override {}
    PromptAnswer message(const std::string& text, PromptIcon icon, PromptButtons buttons,
                         const std::string& title) override;
    std::optional<std::string> input(const std::string& title, const std::string& prompt,
                                     bool secret) override;
    std::optional<std::string> openFile(const std::string&, const std::string&,
                                        const std::string&) override {
        return std::nullopt;
    }
    std::optional<std::string> saveFile(const std::string&, const std::string&, const std::string&,
                                        const std::string&) override {
        return std::nullopt;
    }
    std::optional<std::string> chooseFolder(const std::string&) override { return std::nullopt; }
};

// Records every prompt and answers from scripted queues (the default answer, or a cancel, when
// a queue is empty). For tests.
class ScriptedPrompts final : public Prompts {
public:
    struct Shown {
        std::string kind;  // "beep", "message", "input", "open", "save", "folder"
        std::string text;
        PromptIcon icon = PromptIcon::None;
        PromptButtons buttons = PromptButtons::Ok;
    };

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

    std::deque<PromptAnswer> answers;
    std::deque<std::optional<std::string>> inputs;  // also answers the file and folder dialogs
    std::vector<Shown> shown;

    // The texts of the message boxes shown, in order.
    std::vector<std::string> messages() const;
    int beeps() const;

private:
    std::optional<std::string> nextInput();
};

}  // namespace tav
