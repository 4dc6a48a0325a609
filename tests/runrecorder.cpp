/*
 * Keeps the events of a worker's runs in one list and answers questions about the last run by
 * searching that list backwards. The worker's thread appends while the test's thread may read, so
 * each public reader takes the mutex, directly or through events(). Nothing here clears the list
 * between runs.
 */
#include "runrecorder.h"

#include "sendthread.h"

namespace testrun {

using morvex::RunEvent;

void RunRecorder::attach(SendThread &worker)
{
    // The lambda holds a bare pointer to this recorder and the connection ends with the worker, so
    // the recorder must live as long as the worker can emit.
    QObject::connect(&worker, &SendThread::runEvent, &worker, [this](const RunEvent &e) { add(e); },
                     Qt::DirectConnection);
}

void RunRecorder::add(const RunEvent &e)
{
    QMutexLocker lock(&mutex);
    recorded << e;
}

void RunRecorder::clear()
{
    QMutexLocker lock(&mutex);
    recorded.clear();
}

QList<RunEvent> RunRecorder::events() const
{
    QMutexLocker lock(&mutex);
    return recorded;
}

QStringList RunRecorder::lines(const std::function<QString(const RunEvent &)> &format) const
{
    QStringList out;
    // events() takes the lock and hands back a copy, so `format` runs unlocked; locking here as
    // well would deadlock on the non-recursive mutex.
    for (const RunEvent &e : events()) {
        const QString line = format(e);
        if (!line.isEmpty())
            out << line;
    }
    return out;
}

// Takes no lock: the caller must hold the mutex and finish with the pointer before releasing it,
// since an append or clear() can invalidate it.
const RunEvent *RunRecorder::last(RunEvent::Kind kind) const
{
    for (auto it = recorded.crbegin(); it != recorded.crend(); ++it)
        if (it->kind == kind)
            return &*it;
    return nullptr;
}

morvex::RunOutcome outcomeOf(morvex::ImageResult result)
{
    switch (result) {
    case morvex::ImageResult::Success: return morvex::RunOutcome::Success;
    case morvex::ImageResult::Failure: return morvex::RunOutcome::Failure;
    case morvex::ImageResult::Interrupted: return morvex::RunOutcome::Interrupted;
    default: return morvex::RunOutcome::Unconfirmed;
    }
}

morvex::RunOutcome RunRecorder::outcome() const
{
    QMutexLocker lock(&mutex);
    const RunEvent *done = last(RunEvent::Kind::ImageDone);
    return done ? outcomeOf(done->result) : morvex::RunOutcome::Unconfirmed;
}

morvex::Cause RunRecorder::cause() const
{
    QMutexLocker lock(&mutex);
    const RunEvent *done = last(RunEvent::Kind::ImageDone);
    return done ? done->cause : morvex::Cause();
}

bool RunRecorder::refused() const
{
    QMutexLocker lock(&mutex);
    const RunEvent *done = last(RunEvent::Kind::ImageDone);
    return done && done->refused;
}

QString RunRecorder::stage() const
{
    QMutexLocker lock(&mutex);
    const RunEvent *stopped = last(RunEvent::Kind::Interrupted);
    return stopped ? stopped->text : QString();
}

bool RunRecorder::ended() const
{
    QMutexLocker lock(&mutex);
    return last(RunEvent::Kind::DeviceDone) != nullptr;
}

}  // namespace testrun
