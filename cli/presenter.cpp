/*
 * Holds what the presenters share: the program's clock, the choice of output style, and the
 * wording of causes, advice and interruptions. adviceFor() is the base of the wording: causeLine()
 * appends its answer to a cause as it happens, and failureLines() uses it as the next step after
 * the run. An empty answer means there is no specific advice, and each caller deals with that
 * itself. The serial advice quotes the baud rate and frame size, so setSerialSettings() has to
 * come before the first error.
 */
#include "presenter.h"

#include "textlines.h"

#include <QFileInfo>

#include <QElapsedTimer>
#include <unistd.h>

namespace cli {

namespace {
QElapsedTimer programClock;
}

void startProgramClock()
{
    programClock.start();
}

qint64 programMs()
{
    // Gives 0 until startProgramClock() has run, so an early caller gets a usable stamp.
    return programClock.isValid() ? programClock.elapsed() : 0;
}

Style styleFor(bool json, FILE *out)
{
    // JSON wins even on a terminal. Otherwise the output stream alone decides: redirecting just
    // the error stream does not change the style.
    if (json)
        return Style::Json;
    return ::isatty(fileno(out)) ? Style::Terminal : Style::Plain;
}

QString Presenter::adviceFor(const morvex::Cause &cause, morvex::LinkKind link, const QString &device) const
{
    using Why = morvex::Cause::Why;
    switch (cause.why) {
    case Why::NotFound:
        return link == morvex::LinkKind::Serial ? QStringLiteral("list the serial ports with: morvex-cli ports")
                                                : QStringLiteral("check the address; devices on this network: "
                                                                 "morvex-cli discover");
    // fuser needs a path, so "ttyUSB0" becomes "/dev/ttyUSB0", while a name that already starts
    // with a slash stays as given.
    case Why::PortBusy:
        return QStringLiteral("see which program holds it: fuser -v %1").arg(device.startsWith(QLatin1Char('/'))
                                                                                   ? device
                                                                                   : QStringLiteral("/dev/") + device);
    // Silence and a bad checksum share their advice: on a serial line, wrong settings can look
    // like either.
    case Why::NoReply:
    case Why::BadChecksum:
        if (link == morvex::LinkKind::Serial)
            return QStringLiteral("check the cable and that the device is on, the baud rate (--baud, now %1) and "
                                  "the frame size (--frame 13|18, now %2)")
                .arg(baudRate)
                .arg(frameSize);
        return QStringLiteral("check that the device is on and reachable at %1").arg(device);
    default: return {};
    }
}

QString Presenter::causeLine(const morvex::Cause &cause, morvex::LinkKind link, const QString &device) const
{
    const QString advice = adviceFor(cause, link, device);
    return QStringLiteral("cause: %1").arg(cause.text()) + (advice.isEmpty() ? QString() : QStringLiteral("; ") + advice);
}

QStringList Presenter::failureLines(const morvex::RunEvent &runDone) const
{
    using R = morvex::ImageResult;
    QStringList lines;
    for (const morvex::RunEvent &end : runDone.deviceEnds) {
        // Only these three results get a line; a device that ended in any other way is left to the
        // table.
        if (end.result != R::Failure && end.result != R::Interrupted && end.result != R::Unconfirmed)
            continue;
        const QString &name = end.deviceName;
        QString line = QStringLiteral("%1: %2").arg(QLatin1String(morvex::resultName(end.result)), name);
        if (!givenUnit(end).isEmpty())
            line += QStringLiteral(", unit %1").arg(givenUnit(end));
        if (!end.file.isEmpty())
            line += QStringLiteral(", %1").arg(QFileInfo(end.file).fileName());
        if (end.cause.isSet())
            line += QStringLiteral(", code %1: %2").arg(QLatin1String(end.cause.code()), end.cause.text());
        QString next = adviceFor(end.cause, end.link, name);
        // The fallbacks go from the most certain down. A refusal is tested first because nothing
        // was sent, so neither a version check nor a plain reload fits; an unconfirmed load asks
        // for the version before anything is loaded again.
        if (next.isEmpty()) {
            if (end.refused)
                next = QStringLiteral("nothing was sent; load it again once the cause is dealt with");
            else if (end.result == R::Unconfirmed)
                next = QStringLiteral("read the device's version with: morvex-cli version %1 %2")
                           .arg(end.link == morvex::LinkKind::Network ? QStringLiteral("--ip")
                                                                     : QStringLiteral("--port"),
                                name);
            else
                next = QStringLiteral("load the image again");
        }
        lines << line + QStringLiteral("; next: ") + next;
    }
    return lines;
}

QString Presenter::interruptionText(const morvex::RunEvent &e)
{
    const QString where = e.text.isEmpty() ? QStringLiteral("the start") : e.text;
    QString advice;
    // The order matters: an untouched device is ruled out before asking whether the load was
    // complete. What remains is an image cut off part way, the one case where another load is
    // advised.
    if (e.deviceUntouched)
        advice = QStringLiteral("nothing was loaded, the device is as it was");
    else if (e.afterLoad)
        advice = QStringLiteral("every block was confirmed; the device restarts with the new image, and its "
                                "version was not read back");
    else
        advice = QStringLiteral("the device may need this image loaded again");
    return QStringLiteral("interrupted at %1: %2").arg(where, advice);
}

}  // namespace cli
