#pragma once

#include <QDesktopServices>
#include <QMainWindow>
#include <QUrl>
#include <functional>

#include "app/ServerShell.h"

class QAction;
class QButtonGroup;
class QComboBox;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace tav {

// The main window "TAV-847": the group list, the instrument check list, the poll choice, the
// server choice, the message pane and the start, stop and settings buttons, with its menu. It
// shows the ServerShell's state and forwards every action to it; it holds no logic of its own.
class TFMain final : public QMainWindow {
    Q_OBJECT
public:
    // `openOpcWindow` opens (or shows) the OPC window; `closing` runs when the window may close.
    TFMain(ServerShell& shell, std::function<void()> openOpcWindow);

    // Re-reads the shell's state into the widgets.
    void refresh();
    // The instrument list's status colours and tool tips (state, last good time, failures in a
    // row, counts) from the instruments' health; the program calls it once a second.
    void refreshStates();
    // Appends a line to the pane widget (the shell's model keeps the trimmed copy).
    void appendPaneLine(const QString& line);
    // Whether the pane can take the focus (the window is shown and enabled).
    bool paneAvailable() const;

    QComboBox* CBGrMain = nullptr;
    QListWidget* CLPrBox = nullptr;
    QPushButton* BAll = nullptr;
    QPushButton* BOne = nullptr;
    QButtonGroup* RG1 = nullptr;
    QButtonGroup* RGS = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    QToolButton* SBegin = nullptr;
    QToolButton* SStop = nullptr;
    QToolButton* SPSet = nullptr;
    QAction* MAvtoLoad = nullptr;
    QAction* MAvtoAsk = nullptr;
    QAction* NSetPr = nullptr;
    QAction* OPC2 = nullptr;

    // Opens the settings dialog (the SPSet button and the menu item).
    void SPSetClick();
    void MAPClick();
    // F1, "Руководство оператора": the README's operator section, installed with the program.
    void openOperatorGuide();
    static std::string operatorGuidePath();
    // How documents are opened (the desktop's viewer; tests put their own).
    std::function<bool(const QUrl&)> openUrl = [](const QUrl& url) {
        return QDesktopServices::openUrl(url);
    };

signals:
    // The window was allowed to close (password and confirmation passed).
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    ServerShell& shell_;
    std::function<void()> openOpcWindow_;
    bool refreshing_ = false;
};

// The about box "О программе TAV847".
void showAboutBox(QWidget* parent);

}  // namespace tav
