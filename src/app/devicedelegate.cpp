/*
 * Draws the cells of the device table. The progress column becomes a native progress bar fed by
 * two model roles; other columns go to the style as ordinary items, after their text has been
 * shortened to the room the style leaves for it. Both paths take the style from the widget and
 * fall back on the application's when there is none.
 */
#include "devicedelegate.h"

#include "devicemodel.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>

QString elideAtWord(const QString &text, const QFontMetrics &metrics, int width)
{
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    const QString ellipsis(QChar(0x2026));
    const QString cut = metrics.elidedText(text, Qt::ElideRight, width);
    QString kept = cut.endsWith(ellipsis) ? cut.left(cut.size() - 1) : cut;
    // Back to the end of the last whole word, unless the cut fell just at a word's end.
    if (kept.size() < text.size() && !text.at(kept.size()).isSpace()) {
        const int space = kept.lastIndexOf(QLatin1Char(' '));
        if (space > 0)
            kept = kept.left(space);
    }
    // With "alpha, beta gamma" cut to "alpha, be", the next character is "t", so the text went
    // back to "alpha,"; this loop drops the comma and the result reads "alpha…".
    while (!kept.isEmpty() && (kept.back().isSpace() || kept.back() == QLatin1Char(',')))
        kept.chop(1);
    return kept + ellipsis;
}

void DeviceDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    if (index.column() == DeviceModel::ProgressColumn) {
        QStyleOptionProgressBar bar;
        bar.rect = option.rect.adjusted(2, 2, -2, -2);
        bar.minimum = 0;
        bar.maximum = int(qMax<qint64>(1, index.data(DeviceModel::ProgressMaximumRole).toLongLong()));
        bar.progress = int(index.data(DeviceModel::ProgressValueRole).toLongLong());
        bar.textVisible = true;
        bar.textAlignment = Qt::AlignCenter;
        // The maximum is at least 1, so the division is defined. The product is taken in 64 bits
        // because progress * 100 can pass the range of int, as 30,000,000 bytes would.
        bar.text = QStringLiteral("%1%").arg(qint64(bar.progress) * 100 / bar.maximum);
        bar.state = option.state | QStyle::State_Horizontal;
        QStyle *style = option.widget ? option.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ProgressBar, &bar, painter, option.widget);
        return;
    }
    QStyleOptionViewItem o = option;
    initStyleOption(&o, index);
    if (!o.text.isEmpty()) {
        const QStyle *style = o.widget ? o.widget->style() : QApplication::style();
        const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &o, o.widget);
        // The style's own margins inside the text rectangle, one each side.
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, o.widget) + 1;
        o.text = elideAtWord(o.text, o.fontMetrics, textRect.width() - 2 * margin);
    }
    const QStyle *style = o.widget ? o.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &o, painter, o.widget);
}
