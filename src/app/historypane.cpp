/*
 * Fills a read-only table with the past attempts of one device. showDevice gives the background
 * worker a job that resolves the device's history name and reads at most 200 rows without touching
 * the widget; the job returns a second function, which fills the cells. The two halves share what
 * the lambdas captured by value and the request counter, which the second half compares to drop an
 * answer that a later call has overtaken.
 */
#include "historypane.h"

#include "backgroundwork.h"
#include "historystore.h"
#include "historywriter.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHeaderView>

namespace {
constexpr int historyRows = 200;
}

HistoryPane::HistoryPane(BackgroundWork *background, QWidget *parent)
    : QTableWidget(0, 6, parent), background(background)
{
    setObjectName(QStringLiteral("historyTable"));
    // The zone as it is now: a history spanning a change of summer time shows each row's
    // own zone in its cell.
    setHorizontalHeaderLabels({tr("Started (local time, %1)").arg(QDateTime::currentDateTime().timeZoneAbbreviation()),
                               tr("Part"), tr("Image"), tr("Result"), tr("Version after"), tr("Cause")});
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    verticalHeader()->hide();
    horizontalHeader()->setSectionResizeMode(5, QHeaderView::Stretch);
    setColumnWidth(0, 190);
    setColumnWidth(2, 200);
}

void HistoryPane::showDevice(const QString &name, morvex::LinkKind link)
{
    // Counted before the empty-name test, so clearing the table also cancels a read in flight: if
    // read 4 is out and an empty name makes request 5, the answer to 4 no longer matches and the
    // table stays empty.
    const int asked = ++request;
    if (name.isEmpty()) {
        setRowCount(0);
        return;
    }
    morvex::RunEvent named;
    named.deviceName = name;
    named.link = link;
    const QString path = historyPath;
    background->run([this, named, path, asked]() -> BackgroundWork::Then {
        // The history is read where it may not be written; its name for the device looks up
        // the port's stable name.
        const QString device = morvex::HistoryWriter::historyName(named);
        QList<morvex::Attempt> attempts;
        QString warning;
        // A missing file or a store that does not open leaves attempts empty, so the table is
        // emptied rather than left showing the previous device.
        if (QFileInfo::exists(path)) {
            if (const auto store = morvex::HistoryStore::open(path, &warning, morvex::HistoryStore::Access::Read)) {
                morvex::HistoryFilter filter;
                filter.device = device;
                filter.limit = historyRows;
                attempts = store->rows(filter);
            }
        }
        return [this, attempts, asked] {
            if (asked != request)
                return;  // another device was chosen meanwhile
            setRowCount(attempts.size());
            for (int i = 0; i < attempts.size(); ++i) {
                const morvex::Attempt &a = attempts.at(i);
                const QDateTime local = a.started.toLocalTime();
                const QStringList texts{local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss t")),
                                        a.part, a.file, morvex::shownResult(a.result), a.version_after, a.cause};
                for (int c = 0; c < texts.size(); ++c) {
                    auto *item = new QTableWidgetItem(texts.at(c));
                    item->setToolTip(c == 0 ? tr("%1 local time (%2 UTC)")
                                                  .arg(texts.at(0), a.started.toUTC().toString(Qt::ISODate))
                                            : texts.at(c));
                    // The table takes ownership of the item and deletes the one it replaces, so
                    // rows kept by setRowCount need no clearing first.
                    setItem(i, c, item);
                }
            }
        };
    });
}
