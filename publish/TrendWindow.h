#pragma once

#include <QMainWindow>
#include <string>

class QChartView;
class QDateTimeAxis;
class QLineSeries;
class QTimer;
class QValueAxis;

namespace tav {

class OpcShell;

// A small window with the trend of one item over the last hour: the samples the shell's
// TrendRecorder keeps while the window is open, redrawn every second; a rubber band zooms, "Весь
// график" shows everything again, "Сохранить в CSV..." writes the samples through the shell's
// prompts. Opening starts watching the item, closing (or destroying) the window stops it. The
// shell must outlive the window. Main thread.
class TrendWindow final : public QMainWindow {
    Q_OBJECT
public:
    TrendWindow(OpcShell& shell, int itemId, std::string itemName, QWidget* parent = nullptr);
    ~TrendWindow() override;

    // Redraws the samples (the window's timer calls it every second).
    void refresh();
    // "Сохранить в CSV...": the file chosen through the prompts gets TrendRecorder::toCsv.
    void saveCsv();
    // "Весь график".
    void resetZoom();

    int itemId() const { return itemId_; }
    // Whether the recorder took the item (it keeps a bounded number of items).
    bool watching() const { return watching_; }
    int pointCount() const;

private:
    OpcShell& shell_;
    int itemId_;
    std::string itemName_;
    bool watching_ = false;
    QLineSeries* series_ = nullptr;
    QDateTimeAxis* timeAxis_ = nullptr;
    QValueAxis* valueAxis_ = nullptr;
    QChartView* view_ = nullptr;
    QTimer* timer_ = nullptr;
};

}  // namespace tav
