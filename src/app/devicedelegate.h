#pragma once
// How the devices' cells are drawn: the progress column as a bar, and texts cut at a word
// with an ellipsis where the cell is too narrow (the whole text is in the cell's tooltip).

#include <QStyledItemDelegate>

class QFontMetrics;

// `text` as it fits in `width`: whole, or cut after its last whole word that fits, with
// "…"; a first word too long for the width is cut inside it.
QString elideAtWord(const QString &text, const QFontMetrics &metrics, int width);

class DeviceDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};
