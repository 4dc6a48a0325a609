#pragma once
#include <QWidget>
// Placeholder; the window is being built.
class protocol : public QWidget
{
    Q_OBJECT
public:
    explicit protocol(QWidget *parent = nullptr) : QWidget(parent) {}
};
