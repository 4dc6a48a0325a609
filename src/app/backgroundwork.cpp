#include "backgroundwork.h"

#include <QPointer>
#include <QThread>

BackgroundWork::BackgroundWork(QObject *parent)
    : QObject(parent), stopRequest(std::make_shared<morvex::StopRequest>())
{
}

BackgroundWork::~BackgroundWork()
{
    stopRequest->request();
    for (QThread *t : qAsConst(threads)) {
        t->wait();
        delete t;
    }
}

void BackgroundWork::run(std::function<Then()> work)
{
    QPointer<BackgroundWork> self(this);
    QThread *thread = QThread::create([self, work] {
        Then then = work();
        // The owner waits for this thread before it goes, so `self` is alive here; the
        // result is dropped when it has gone by the time the window's thread takes it.
        QMetaObject::invokeMethod(self.data(), [self, then] {
            if (!self)
                return;
            then();
            emit self->done();
        }, Qt::QueuedConnection);
    });
    threads << thread;
    connect(thread, &QThread::finished, this, [this, thread] {
        threads.removeOne(thread);
        thread->deleteLater();
    });
    thread->start();
}
