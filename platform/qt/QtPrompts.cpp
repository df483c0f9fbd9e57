/*
 * Implements the Prompts interface with Qt message boxes, input dialogs and file dialogs. Every
 * dialog runs modally with owner() as its parent. owner() resolves that parent at each call, so
 * the choice follows whichever window is current. The boxes' results are mapped to PromptAnswer. A
 * dismissed input or file dialog yields an empty optional.
 */
#include "platform/qt/QtPrompts.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

namespace tav {

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// "Description (*.ext)|*.EXT" to Qt's "Description (*.ext *.EXT)".
QString qtFilter(const std::string& filter) {
    // Without a bar the filter is passed unchanged. With one, "Text (*.TXT)|*.TXT" keeps the label
    // before its '(' and becomes "Text (*.txt *.TXT)". If the patterns are already lowercase, they
    // appear only once: "Text (*.txt)".
    const auto bar = filter.find('|');
    if (bar == std::string::npos) {
        return q(filter);
    }
    const std::string label = filter.substr(0, bar);
    const std::string patterns = filter.substr(bar + 1);
    const auto open = label.find('(');
    const std::string name = open == std::string::npos ? label : label.substr(0, open);
    std::string lower = patterns;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return q(name + "(" + lower + (lower != patterns ? " " + patterns : "") + ")");
}

}  // namespace

// The choice runs in order: the explicit parent, then the open modal dialog, so a prompt raised
// from a dialog stacks over it, then the active window. Only after those does it scan the
// top-level windows.
QWidget* QtPrompts::owner() const {
    if (parent_) {
        return parent_;
    }
    if (QWidget* modal = QApplication::activeModalWidget()) {
        return modal;
    }
    if (QWidget* active = QApplication::activeWindow()) {
        return active;
    }
    // Nothing active (the program was started without focus): prefer a window that stays on
    // top, since a box behind it could not be seen.
    QWidget* best = nullptr;
    // The first visible window is taken unless a later one stays on top, in which case the last
    // such window wins. Tooltips and popups are skipped because they are short-lived.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible() || w->windowType() == Qt::ToolTip || w->windowType() == Qt::Popup) {
            continue;
        }
        if (!best || (w->windowFlags() & Qt::WindowStaysOnTopHint)) {
            best = w;
        }
    }
    return best;
}

void QtPrompts::beep() {
    QApplication::beep();
}

PromptAnswer QtPrompts::message(const std::string& text, PromptIcon icon, PromptButtons buttons,
                                const std::string& title) {
    QMessageBox box(owner());
    box.setText(q(text));
    // An empty title falls back to the application's name.
    box.setWindowTitle(title.empty() ? QApplication::applicationName() : q(title));
    switch (icon) {
        case PromptIcon::Information:
            box.setIcon(QMessageBox::Information);
            break;
        case PromptIcon::Warning:
            box.setIcon(QMessageBox::Warning);
            break;
        case PromptIcon::Error:
            box.setIcon(QMessageBox::Critical);
            break;
        case PromptIcon::None:
            break;
    }
    switch (buttons) {
        case PromptButtons::Ok:
            box.setStandardButtons(QMessageBox::Ok);
            break;
        case PromptButtons::OkNo:
            box.setStandardButtons(QMessageBox::Ok | QMessageBox::No);
            break;
        case PromptButtons::OkCancel:
            box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
            break;
        case PromptButtons::YesNo:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            break;
    }
    // exec() blocks until the box closes. Any result other than Ok, Yes or No counts as Cancel,
    // including a box closed by Cancel.
    switch (box.exec()) {
        case QMessageBox::Ok:
            return PromptAnswer::Ok;
        case QMessageBox::Yes:
            return PromptAnswer::Yes;
        case QMessageBox::No:
            return PromptAnswer::No;
        default:
            return PromptAnswer::Cancel;
    }
}

std::optional<std::string> QtPrompts::input(const std::string& title, const std::string& prompt,
                                            bool secret) {
    bool ok = false;
    const QString text =
        QInputDialog::getText(owner(), q(title), q(prompt),
                              secret ? QLineEdit::Password : QLineEdit::Normal, QString(), &ok);
    // ok is false only when the dialog is cancelled. An accepted empty entry returns "", not an
    // empty optional.
    if (!ok) {
        return std::nullopt;
    }
    return text.toStdString();
}

std::optional<std::string> QtPrompts::openFile(const std::string& folder, const std::string& filter,
                                               const std::string& defaultExtension) {
    QFileDialog dialog(owner(), QString(), q(folder), qtFilter(filter));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // Only an existing file can be chosen. The default suffix is added when the user types a name
    // without an extension.
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setDefaultSuffix(q(defaultExtension));
    // After acceptance the first selected path is returned.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return dialog.selectedFiles().front().toStdString();
}

std::optional<std::string> QtPrompts::saveFile(const std::string& folder, const std::string& filter,
                                               const std::string& defaultExtension,
                                               const std::string& title) {
    QFileDialog dialog(owner(), QString(), q(folder), qtFilter(filter));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    if (!title.empty()) {
        dialog.setWindowTitle(q(title));
    }
    // Hidden files are added to the listing so that one can be picked as the target to overwrite.
    dialog.setFilter(dialog.filter() | QDir::Hidden);
    dialog.setDefaultSuffix(q(defaultExtension));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return dialog.selectedFiles().front().toStdString();
}

std::optional<std::string> QtPrompts::chooseFolder(const std::string& start) {
    const QString folder = QFileDialog::getExistingDirectory(owner(), QString(), q(start));
    // getExistingDirectory returns an empty string when cancelled, which is reported as no choice.
    if (folder.isEmpty()) {
        return std::nullopt;
    }
    return folder.toStdString();
}

}  // namespace tav
