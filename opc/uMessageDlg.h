#pragma once

#include <memory>
#include <string>

namespace tav {

// Message boxes of the OPC framework, shown on the program's main thread from any thread.
//
// The framework does not show windows itself: the program installs a MessageBoxPresenter that
// runs the box on its main thread (or prints it when there is no window) and answers the button
// pressed. Without a presenter a box is written to standard error and answered with its default
// button (the first of Yes, No, OK, Cancel, Abort, Retry, Ignore in the button set).

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

enum TMsgDlgBtn : unsigned {
    mbYes = 1u << 0,
    mbNo = 1u << 1,
    mbOK = 1u << 2,
    mbCancel = 1u << 3,
    mbAbort = 1u << 4,
    mbRetry = 1u << 5,
    mbIgnore = 1u << 6,
};
using TMsgDlgButtons = unsigned;

// The button pressed.
enum ModalResult : int {
    mrNone = 0,
    mrOk = 1,
    mrCancel = 2,
    mrAbort = 3,
    mrRetry = 4,
    mrIgnore = 5,
    mrYes = 6,
    mrNo = 7,
};

// One box: what to show, and the answer once it was closed.
struct sMessage {
    std::string Text;
    TMsgDlgType DlgType = TMsgDlgType::mtInformation;
    TMsgDlgButtons Buttons = mbOK;
    int HelpCtx = 0;
    int Result = mrNone;
};

// Shows a box modally on the main thread, waiting there for the answer, and returns the modal
// result. Called on any thread, also on the main thread itself (then it shows the box directly).
class MessageBoxPresenter {
public:
    virtual ~MessageBoxPresenter() = default;
    virtual int ShowMessageBox(const sMessage& message) = 0;
};

// Installs the presenter (null restores the standard-error default). Thread-safe; a box being
// shown keeps the presenter it started with.
void SetMessageBoxPresenter(std::shared_ptr<MessageBoxPresenter> presenter);

// The default answer for a button set (see above).
int DefaultButtonResult(TMsgDlgButtons buttons);

// Shows a box through the presenter and returns the button pressed. Blocks the caller until the
// box is closed. Never throws: a presenter that fails gives mrNone.
int MessageBoxSync(const std::string& text, TMsgDlgType dlgType, TMsgDlgButtons buttons,
                   int helpCtx);

}  // namespace tav
