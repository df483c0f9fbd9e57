/*
 * Shows one item's samples from the shell's TrendRecorder as a line chart. The constructor
 * registers the item, builds the chart, the axes and the toolbar, and starts a one-second timer
 * that calls refresh. refresh rebuilds all the points from the recorder and fits the axes unless
 * the user has zoomed. The destructor unregisters the item.
 */
#include "publish/TrendWindow.h"

#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QLineSeries>
#include <QTimer>
#include <QToolBar>
#include <QValueAxis>
#include <algorithm>

#include "platform/Calendar.h"
#include "platform/Files.h"
#include "publish/OpcShell.h"

namespace tav {

namespace {

// QDateTimeAxis expects milliseconds since the epoch, so the OLE date goes through its local
// calendar fields into a local QDateTime.
qint64 msecsOf(double oleDate) {
    const LocalDateTime t = localDateTimeOfOleDate(oleDate);
    const QDateTime when(QDate(t.year, t.month, t.day),
                         QTime(t.hour, t.minute, t.second, t.millisecond));
    return when.toMSecsSinceEpoch();
}

}  // namespace

TrendWindow::TrendWindow(OpcShell& shell, int itemId, std::string itemName, QWidget* parent)
    : QMainWindow(parent), shell_(shell), itemId_(itemId), itemName_(std::move(itemName)) {
    setObjectName("TrendWindow");
    setWindowTitle(QString::fromStdString("Тренд: " + itemName_));
    // Closing deletes the window, which runs the destructor and stops watching the item.
    setAttribute(Qt::WA_DeleteOnClose);
    // When the recorder is full, the window still opens, but no samples are recorded for the item
    // and the chart title says why.
    watching_ = shell_.trends().watch(itemId_);

    auto* chart = new QChart;
    chart->legend()->hide();
    series_ = new QLineSeries(chart);
    series_->setName(QString::fromStdString(itemName_));
    chart->addSeries(series_);
    timeAxis_ = new QDateTimeAxis(chart);
    timeAxis_->setFormat("hh:mm:ss");
    timeAxis_->setTitleText("Время");
    valueAxis_ = new QValueAxis(chart);
    // The axis names the variable alone; the window's title says whose it is.
    const auto slash = itemName_.rfind(" / ");
    valueAxis_->setTitleText(QString::fromStdString(
        slash == std::string::npos ? itemName_ : itemName_.substr(slash + 3)));
    chart->addAxis(timeAxis_, Qt::AlignBottom);
    chart->addAxis(valueAxis_, Qt::AlignLeft);
    series_->attachAxis(timeAxis_);
    series_->attachAxis(valueAxis_);
    if (!watching_) {
        chart->setTitle("Слишком много открытых трендов: закройте один из них");
    }

    view_ = new QChartView(chart, this);
    view_->setObjectName("TrendView");
    view_->setRenderHint(QPainter::Antialiasing);
    view_->setRubberBand(QChartView::RectangleRubberBand);
    setCentralWidget(view_);

    QToolBar* tools = addToolBar("Тренд");
    tools->setObjectName("TrendTools");
    QAction* all = tools->addAction("Весь график");
    all->setObjectName("ResetZoom");
    connect(all, &QAction::triggered, this, [this] { resetZoom(); });
    QAction* csv = tools->addAction("Сохранить в CSV...");
    csv->setObjectName("SaveCsv");
    connect(csv, &QAction::triggered, this, [this] { saveCsv(); });

    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, [this] { refresh(); });
    timer_->start();
    resize(640, 360);
    // Called once here so the chart is filled before the first timer tick.
    refresh();
}

// Only a window whose watch call succeeded unwatches, so a window that was refused leaves the
// recorder unchanged.
TrendWindow::~TrendWindow() {
    if (watching_) {
        shell_.trends().unwatch(itemId_);
    }
}

int TrendWindow::pointCount() const {
    return series_->count();
}

void TrendWindow::refresh() {
    const auto samples = shell_.trends().samples(itemId_);
    QList<QPointF> points;
    points.reserve(static_cast<int>(samples.size()));
    double low = 0.0;
    double high = 0.0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        points.append(QPointF(static_cast<double>(msecsOf(samples[i].time)), samples[i].value));
        low = i == 0 ? samples[i].value : std::min(low, samples[i].value);
        high = i == 0 ? samples[i].value : std::max(high, samples[i].value);
    }
    series_->replace(points);
    // The points are replaced even while zoomed; only the axis ranges are kept.
    if (points.isEmpty() || view_->chart()->isZoomed()) {
        return;  // a zoomed view stays where the user put it
    }
    // The margin is 5% of the value spread: 10..20 becomes 9.5..20.5. A flat line uses 5% of its
    // value but at least 1, so 100 shows 95..105 and 0 shows -1..1.
    const double margin = high > low ? (high - low) * 0.05 : std::max(std::abs(high) * 0.05, 1.0);
    valueAxis_->setRange(low - margin, high + margin);
    // The time axis spans at least 1000 ms, so a single point still gets a one-second range.
    timeAxis_->setRange(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(points.front().x())),
                        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(
                            std::max(points.back().x(), points.front().x() + 1000))));
}

void TrendWindow::resetZoom() {
    view_->chart()->zoomReset();
    // refresh skips axis fitting while the chart is zoomed, so it is called after the reset to fit
    // the axes again.
    refresh();
}

void TrendWindow::saveCsv() {
    const auto path = shell_.prompts().saveFile("", "Файлы CSV (*.csv)|*.csv", "csv",
                                                "Сохранить тренд " + itemName_);
    if (!path) {
        return;
    }
    // The samples are taken at save time, so the file holds what the recorder has at that moment.
    const std::string csv = TrendRecorder::toCsv(shell_.trends().samples(itemId_), itemName_);
    if (auto error = writeFileAtomically(*path, csv)) {
        shell_.prompts().message("Тренд не сохранён: " + *error, PromptIcon::Error);
    }
}

}  // namespace tav
