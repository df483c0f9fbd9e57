/*
 * Shows a message box through the installed presenter. Without one, it prints the text to stderr
 * and answers as the first button found in a fixed order. The presenter is copied under a lock, so
 * another thread can replace it while a box is shown.
 */
#include "opc/uMessageDlg.h"

#include <cstdio>
#include <mutex>

namespace tav {

namespace {

std::mutex presenterMutex;
std::shared_ptr<MessageBoxPresenter> currentPresenter;

}  // namespace

void SetMessageBoxPresenter(std::shared_ptr<MessageBoxPresenter> presenter) {
    std::lock_guard lock(presenterMutex);
    currentPresenter = std::move(presenter);
}

int DefaultButtonResult(TMsgDlgButtons buttons) {
    static constexpr struct {
        TMsgDlgBtn button;
        ModalResult result;
    } kOrder[] = {{mbYes, mrYes},     {mbNo, mrNo},       {mbOK, mrOk},        {mbCancel, mrCancel},
                  {mbAbort, mrAbort}, {mbRetry, mrRetry}, {mbIgnore, mrIgnore}};
    // Yes comes before No, OK, Cancel, Abort, Retry and Ignore, so mbYes|mbNo gives mrYes and no
    // buttons give mrNone.
    for (const auto& entry : kOrder) {
        if (buttons & entry.button) {
            return entry.result;
        }
    }
    return mrNone;
}

int MessageBoxSync(const std::string& text, TMsgDlgType dlgType, TMsgDlgButtons buttons,
                   int helpCtx) {
    sMessage message{text, dlgType, buttons, helpCtx, mrNone};
    std::shared_ptr<MessageBoxPresenter> presenter;
    {
        std::lock_guard lock(presenterMutex);
        presenter = currentPresenter;
    }
    try {
        if (presenter) {
            message.Result = presenter->ShowMessageBox(message);
        } else {
            std::fprintf(stderr, "%s\n", text.c_str());
            message.Result = DefaultButtonResult(buttons);
        }
    } catch (...) {
        message.Result = mrNone;
    }
    return message.Result;
}

}  // namespace tav
