/*
 * Implements the two prompt back ends that need no display. ConsolePrompts writes texts to
 * standard error, takes the default answer and cancels inputs. ScriptedPrompts records each call
 * in `shown` and answers from the `answers` and `inputs` queues. The file, folder and input
 * dialogs all share the `inputs` queue.
 */
#include "platform/Prompts.h"

#include <iostream>

namespace tav {

PromptAnswer defaultAnswer(PromptButtons buttons) {
    // Only YesNo has Yes as its default; every other button set defaults to Ok.
    return buttons == PromptButtons::YesNo ? PromptAnswer::Yes : PromptAnswer::Ok;
}

PromptAnswer ConsolePrompts::message(const std::string& text, PromptIcon, PromptButtons buttons,
                                     const std::string& title) {
    // The title is prefixed only when it is not empty.
    std::cerr << (title.empty() ? "" : title + ": ") << text << "\n";
    return defaultAnswer(buttons);
}

std::optional<std::string> ConsolePrompts::input(const std::string& title,
                                                 const std::string& prompt, bool) {
    std::cerr << title << ": " << prompt << " (no input possible without a display)\n";
    return std::nullopt;
}

void ScriptedPrompts::beep() {
    shown.push_back({"beep", {}});
}

PromptAnswer ScriptedPrompts::message(const std::string& text, PromptIcon icon,
                                      PromptButtons buttons, const std::string&) {
    shown.push_back({"message", text, icon, buttons});
    // An empty answer queue falls back to the default answer.
    if (answers.empty()) {
        return defaultAnswer(buttons);
    }
    const PromptAnswer a = answers.front();
    answers.pop_front();
    return a;
}

// An empty queue behaves as a cancel; a queued nullopt also scripts a cancel.
std::optional<std::string> ScriptedPrompts::nextInput() {
    if (inputs.empty()) {
        return std::nullopt;
    }
    auto v = inputs.front();
    inputs.pop_front();
    return v;
}

std::optional<std::string> ScriptedPrompts::input(const std::string&, const std::string& prompt,
                                                  bool) {
    shown.push_back({"input", prompt});
    return nextInput();
}

std::optional<std::string> ScriptedPrompts::openFile(const std::string& folder, const std::string&,
                                                     const std::string&) {
    shown.push_back({"open", folder});
    return nextInput();
}

std::optional<std::string> ScriptedPrompts::saveFile(const std::string& folder, const std::string&,
                                                     const std::string&, const std::string&) {
    shown.push_back({"save", folder});
    return nextInput();
}

std::optional<std::string> ScriptedPrompts::chooseFolder(const std::string& start) {
    shown.push_back({"folder", start});
    return nextInput();
}

std::vector<std::string> ScriptedPrompts::messages() const {
    std::vector<std::string> out;
    for (const auto& s : shown) {
        if (s.kind == "message") {
            out.push_back(s.text);
        }
    }
    return out;
}

int ScriptedPrompts::beeps() const {
    int n = 0;
    for (const auto& s : shown) {
        // Each recorded beep adds one.
        n += s.kind == "beep";
    }
    return n;
}

}  // namespace tav
