/*
 * Lays out and paints the instrument table for printing and for a preview image. layoutFor
 * measures every column at 10 points, then shrinks the font so that the summed widths fit the
 * page. paintTablePage repeats that layout on each call and paints the title, the bold captions
 * and the rows that fit below them, returning where the next page starts. printTable calls
 * paintTablePage page by page on a landscape printer until the rows run out, and renderFirstPage
 * paints only the first page onto a white image.
 */
#include "config_tool/TablePrinter.h"

#include <QFontMetricsF>
#include <QPageLayout>
#include <QPainter>
#include <QPrinter>
#include <algorithm>

namespace tav::settool {

namespace {

// Computed afresh on every page from the whole table, so all pages of one print share one font and
// one set of column widths.
struct Layout {
    QFont font;
    std::vector<qreal> widths;
    qreal rowHeight = 0;
    qreal titleHeight = 0;
};

// Column widths from the longest text of each column, then one font size chosen so that the
// columns fill the page's width.
Layout layoutFor(QPainter& painter, const QRectF& page, const PrintedTable& table) {
    Layout layout;
    QFont font = painter.font();
    font.setPointSizeF(10);
    QFontMetricsF metrics(font, painter.device());
    const int columns = static_cast<int>(table.captions.size());
    std::vector<qreal> natural(columns, 0);
    // Captions are printed bold: they are measured so, or they would be cut.
    QFont bold = font;
    bold.setBold(true);
    QFontMetricsF boldMetrics(bold, painter.device());
    // Each cell gets one average character width plus 4 device units beyond its text, which leaves
    // room for the 2-unit inset on each side that drawRow applies.
    const qreal padding = metrics.averageCharWidth() + 4;
    for (int c = 0; c < columns; ++c) {
        natural[c] = boldMetrics.horizontalAdvance(table.captions[c].trimmed()) + padding;
        for (const auto& row : table.rows) {
            // Rows shorter than the captions add nothing to their missing columns; cells beyond
            // the captions' count are never measured, and drawRow never paints them either.
            if (c < row.size()) {
                natural[c] = std::max(natural[c], metrics.horizontalAdvance(row[c]) + padding);
            }
        }
    }
    qreal total = 0;
    for (qreal w : natural) {
        total += w;
    }
    // Example: natural widths summing to 2000 on a page 1000 wide give scale 0.5 and a 5-point
    // font; a table narrower than the page keeps scale 1 and 10 points, and so does an empty one,
    // whose total is 0.
    const qreal scale = total > 0 ? std::min<qreal>(1.0, page.width() / total) : 1.0;
    // The font never drops below 3 points, so for a very wide table (scale under 0.3) the text can
    // be wider than its scaled cell.
    font.setPointSizeF(std::max<qreal>(3.0, 10 * scale));
    layout.font = font;
    layout.widths.resize(columns);
    for (int c = 0; c < columns; ++c) {
        // Widths are stretched or shrunk in proportion so that they always sum to the page width;
        // a narrow table still spans the whole page.
        layout.widths[c] = total > 0 ? natural[c] * page.width() / total : 0;
    }
    QFontMetricsF scaled(font, painter.device());
    // Heights follow the scaled font, so a smaller font also fits more rows on a page.
    layout.rowHeight = scaled.height() * 1.4;
    layout.titleHeight = scaled.height() * 2.5;
    return layout;
}

}  // namespace

std::size_t paintTablePage(QPainter& painter, const QRectF& page, const PrintedTable& table,
                           std::size_t firstRow, int pageNumber) {
    const Layout layout = layoutFor(painter, page, table);
    // save and restore keep the caller's font and pen, because drawRow switches the painter's font
    // on every row.
    painter.save();
    painter.setFont(layout.font);
    // A pen of width 0 is Qt's cosmetic pen: grid lines stay one device pixel wide whatever the
    // resolution.
    painter.setPen(QPen(Qt::black, 0));
    QString title = table.title;
    // Only pages after the first carry their number after the title, as the title followed by "
    // (2)".
    if (pageNumber > 1) {
        title += QString("  (%1)").arg(pageNumber);
    }
    painter.drawText(QRectF(page.left(), page.top(), page.width(), layout.titleHeight),
                     Qt::AlignLeft | Qt::AlignVCenter, title);

    auto drawRow = [&](qreal y, const QStringList& cells, bool bold) {
        QFont f = layout.font;
        f.setBold(bold);
        painter.setFont(f);
        qreal x = page.left();
        for (std::size_t c = 0; c < layout.widths.size(); ++c) {
            const QRectF cell(x, y, layout.widths[c], layout.rowHeight);
            painter.drawRect(cell);
            if (static_cast<qsizetype>(c) < cells.size()) {
                painter.drawText(cell.adjusted(2, 0, -2, 0), Qt::AlignLeft | Qt::AlignVCenter,
                                 cells[static_cast<qsizetype>(c)].trimmed());
            }
            x += layout.widths[c];
        }
    };

    qreal y = page.top() + layout.titleHeight;
    drawRow(y, table.captions, true);
    y += layout.rowHeight;
    std::size_t row = firstRow;
    // Only whole rows are painted: a row is drawn only if its bottom edge stays within the page.
    while (row < table.rows.size() && y + layout.rowHeight <= page.bottom()) {
        drawRow(y, table.rows[row], false);
        y += layout.rowHeight;
        ++row;
    }
    painter.restore();
    // A page too short for a single row still moves on, so that printing always ends.
    return row == firstRow && row < table.rows.size() ? row + 1 : row;
}

std::optional<std::string> printTable(QPrinter& printer, const PrintedTable& table) {
    printer.setPageOrientation(QPageLayout::Landscape);
    QPainter painter;
    if (!painter.begin(&printer)) {
        return std::string("the printer could not be started");
    }
    // The paintable area in device pixels, shifted so that its top-left corner is the origin,
    // matching the printer painter's coordinates, which start at that corner.
    const QRectF page =
        printer.pageLayout()
            .paintRectPixels(printer.resolution())
            .translated(-printer.pageLayout().paintRectPixels(printer.resolution()).topLeft());
    std::size_t row = 0;
    int pageNumber = 1;
    // A do-while, so an empty table still prints one page with its title and captions.
    do {
        // The first page is opened by begin(); each later page needs newPage first, and a refusal
        // ends the painter before returning.
        if (pageNumber > 1 && !printer.newPage()) {
            painter.end();
            return std::string("the printer refused a new page");
        }
        row = paintTablePage(painter, page, table, row, pageNumber);
        ++pageNumber;
    } while (row < table.rows.size());
    if (!painter.end()) {
        return std::string("the printer could not finish the document");
    }
    return std::nullopt;
}

QImage renderFirstPage(const PrintedTable& table, QSize size) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    // The whole image serves as the page; only the rows that fit on that first page appear.
    paintTablePage(painter, QRectF(QPointF(0, 0), QSizeF(size)), table, 0, 1);
    painter.end();
    return image;
}

}  // namespace tav::settool
