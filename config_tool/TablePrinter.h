#pragma once

#include <QImage>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <vector>

class QPainter;
class QPrinter;

namespace tav::settool {

// The instrument table as it is printed: the grid's captions and the rows' texts.
struct PrintedTable {
    QString title;
    QStringList captions;
    std::vector<QStringList> rows;
};

// Paints one page: the title, the captions and as many rows as fit, starting at `firstRow`,
// with the columns scaled to the width of `page` (device pixels). Returns the first row that
// did not fit (rows.size() when all did).
std::size_t paintTablePage(QPainter& painter, const QRectF& page, const PrintedTable& table,
                           std::size_t firstRow, int pageNumber);

// Prints every page of the table to `printer` (landscape). Returns the failure's text.
std::optional<std::string> printTable(QPrinter& printer, const PrintedTable& table);

// The first page as an image of `size` pixels on white, painted by the same code.
QImage renderFirstPage(const PrintedTable& table, QSize size);

}  // namespace tav::settool
