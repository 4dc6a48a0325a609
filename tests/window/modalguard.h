#pragma once
// Every modal dialog a window test answers is answered through a ModalGuard. It offers
// the active modal widget to the test's answer every 10 ms; a dialog that is still up
// after the bound (an answer without effect, a dialog nobody answers) is closed, so that
// the call that opened it returns, and the test fails naming the dialog and what the test
// waited for. The bound is well inside the window tests' CTest time-outs, so a stuck
// dialog is a failure with a cause, never a time-out without one.

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QtTest>

#include <functional>

class ModalGuard : public QObject
{
public:
    using Answer = std::function<void(QWidget *modal)>;
    static constexpr int defaultBoundMs = 20000;

    // `waitingFor` says what the test expects the answer to bring about.
    ModalGuard(const QString &waitingFor, Answer answer, int boundMs = defaultBoundMs)
        : waitingFor_(waitingFor), answer_(std::move(answer)), boundMs_(boundMs)
    {
        connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start(10);
    }

    void setWaitingFor(const QString &what) { waitingFor_ = what; }
    // A modal widget that may stay up as long as it likes (the window's status box).
    void allow(QWidget *modal) { allowed_ = modal; }
    // Where a failure goes; by default it fails the running test function.
    std::function<void(const QString &)> report = [](const QString &message) {
        QTest::qFail(qPrintable(message), __FILE__, __LINE__);
    };

    // Class, title and text of a dialog, for a failure message.
    static QString describe(QWidget *modal)
    {
        QString text;
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            text = box->text();
            if (!box->informativeText().isEmpty())
                text += QLatin1String(" / ") + box->informativeText();
        } else if (auto *files = qobject_cast<QFileDialog *>(modal)) {
            auto *field = files->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            text = QStringLiteral("in %1, name field \"%2\"%3, selected %4")
                       .arg(files->directory().path(), field ? field->text() : QString(),
                            field && field->hasFocus() ? QStringLiteral(" (focused)") : QString(),
                            files->selectedFiles().join(QLatin1String(", ")));
        } else {
            QStringList labels;
            for (QLabel *label : modal->findChildren<QLabel *>())
                if (!label->text().isEmpty())
                    labels << label->text();
            text = labels.join(QLatin1String(" / "));
        }
        return QStringLiteral("%1 \"%2\" (%3)")
            .arg(QString::fromLatin1(modal->metaObject()->className()), modal->windowTitle(), text);
    }

private:
    void poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || modal == allowed_) {
            current_ = nullptr;
            return;
        }
        if (modal != current_) {
            current_ = modal;
            since_.start();
        }
        if (answer_)
            answer_(modal);
        if (!current_ || QApplication::activeModalWidget() != modal || since_.elapsed() < boundMs_)
            return;
        const QString message = QStringLiteral("%1 was still open after %2 ms while the test waited for %3; closed it")
                                    .arg(describe(modal)).arg(boundMs_).arg(waitingFor_);
        current_ = nullptr;
        if (auto *dialog = qobject_cast<QDialog *>(modal))
            dialog->reject();
        else
            modal->close();
        report(message);
    }

    QString waitingFor_;
    Answer answer_;
    int boundMs_;
    QPointer<QWidget> current_;
    QPointer<QWidget> allowed_;
    QElapsedTimer since_;
    QTimer timer_;
};
