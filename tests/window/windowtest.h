#pragma once
// What the window tests share: a window whose port list the test supplies, a watcher
// that answers every modal box and remembers what it said, firmware images of a given
// size, and a pseudo-terminal pair that plays a silent device.

#include "modalguard.h"
#include "protocol.h"
#include "sendthread.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

// Neither the user's history nor their trusted keys: a history file and an empty keys
// folder in `dir`, the test's own.
inline void useOwnHistoryAndKeys(const QTemporaryDir &dir)
{
    qputenv("MORVEX_HISTORY", QFile::encodeName(dir.filePath(QStringLiteral("history.sqlite"))));
    QDir().mkpath(dir.filePath(QStringLiteral("keys")));
    qputenv("MORVEX_KEYS_DIRS", QFile::encodeName(dir.filePath(QStringLiteral("keys"))));
}

// Saves the window's picture where MORVEX_RENDER_DIR says (the documentation's pictures).
inline void renderWindow(QWidget &w, const QString &name)
{
    const QString dir = qEnvironmentVariable("MORVEX_RENDER_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    QVERIFY(w.grab().save(QDir(dir).filePath(name), "PNG"));
}

// The window with the system's port list replaced by the test's.
class TestWindow : public protocol
{
public:
    QStringList ports;

    using protocol::chooseFile;
    using protocol::upgradeWorker;
    QMessageBox *statusBox() const { return infoBox_; }

    TestWindow() { infoBox_ = findChild<QMessageBox *>(); }
    // A test that failed half-way may leave a run going; end it as closing the window
    // would, so that the next test still runs.
    ~TestWindow() override
    {
        if (upgradeWorker()->isRunning()) {
            upgradeWorker()->terminate();
            upgradeWorker()->wait();
        }
    }

protected:
    QStringList availablePorts() const override { return ports; }

private:
    QMessageBox *infoBox_ = nullptr;  // the only message box the window owns at start
};

// Answers every modal message box but `keepOpen` with OK, and records title and text.
// While `keepOpen` (the status box) is up, records its text too. Any other modal dialog,
// or a box its OK does not close, fails the test after the guard's bound.
class BoxAnswerer : public QObject
{
public:
    struct Box {
        QString title;
        QString text;
        QMessageBox::Icon icon;
    };
    QList<Box> answered;
    QStringList statusTexts;  // every text seen in the open status box, in order
    int statusOpenedCount = 0;
    QMessageBox *keepOpen = nullptr;

    explicit BoxAnswerer(QMessageBox *statusBox = nullptr,
                         const QString &waitingFor = QStringLiteral("its message boxes answered with OK"))
        : keepOpen(statusBox), guard(waitingFor, [this](QWidget *modal) { answer(modal); })
    {
        if (keepOpen) {
            keepOpen->installEventFilter(this);
            guard.allow(keepOpen);
        }
        connect(&statusWatch, &QTimer::timeout, this, [this] { watchStatus(); });
        statusWatch.start(10);
    }
    ~BoxAnswerer() override
    {
        if (keepOpen)
            keepOpen->removeEventFilter(this);
    }

    // The status box may be up for a moment only: its showing is caught as it happens.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == keepOpen && event->type() == QEvent::Show) {
            ++statusOpenedCount;
            statusTexts << keepOpen->text();
        }
        return false;
    }

    QStringList texts() const
    {
        QStringList t;
        for (const Box &b : answered)
            t << b.text;
        return t;
    }

private:
    void watchStatus()
    {
        if (keepOpen && keepOpen->isVisible()
            && (statusTexts.isEmpty() || statusTexts.last() != keepOpen->text()))
            statusTexts << keepOpen->text();
    }

    void answer(QWidget *modal)
    {
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (!box || !box->isVisible())
            return;
        answered.append({box->windowTitle(), box->text(), box->icon()});
        if (QAbstractButton *ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->accept();
    }

    QTimer statusWatch;
    ModalGuard guard;
};

// Answers an open file dialog with `path`, as a user typing the whole path into its name
// field and pressing Open would. selectFile() is no answer: on a shown dialog whose name
// field has the focus (the dialog gives it the focus once it is activated) it leaves the
// field as it is, the dialog then has no file selected, and accept() does nothing.
inline void chooseInFileDialog(QFileDialog *dialog, const QString &path)
{
    auto *field = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    if (!field)
        return;  // not Qt's own dialog: the guard names it when it stays open
    field->setText(QFileInfo(path).absoluteFilePath());
    QMetaObject::invokeMethod(dialog, "accept");
}

// A firmware image file of `size` bytes named `name` in a temporary folder.
class Image
{
public:
    Image(const QString &name, int size)
    {
        path = dir.filePath(name);
        QFile f(path);
        if (f.open(QIODevice::WriteOnly)) {
            QByteArray bytes(size, '\0');
            for (int i = 0; i < size; ++i)
                bytes[i] = char((i * 7 + 3) & 0xFF);
            f.write(bytes);
        }
    }
    QString path;

private:
    QTemporaryDir dir;
};

// A pseudo-terminal pair: the window opens `slavePath` as its serial port, the test
// reads what was sent from `master` and may never answer.
class Pty
{
public:
    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
            slavePath = QString::fromLocal8Bit(ptsname(master));
        if (master >= 0)
            fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~Pty()
    {
        if (master >= 0)
            ::close(master);
    }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    // Appends whatever the port has sent so far to `received`.
    QByteArray read()
    {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(master, buf, sizeof buf)) > 0)
            received.append(buf, int(n));
        return received;
    }

    int master = -1;
    QString slavePath;
    QByteArray received;
};
