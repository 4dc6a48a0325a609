/*
 * Draws one slot's state, unit, progress and advice, and colours the whole tile by the verdict.
 * present() works from the view it is given plus the last verdict, which the tile remembers
 * because the slot moves on to Remove while the operator still has to read it. presentVerdict()
 * adds the cause of a failure, which present() does not take from a view, and redraws through
 * present(). Waiting, Scan and Loading forget the verdict.
 */
#include "stationtile.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

using morvex::station::SlotState;
using morvex::station::SlotView;

namespace {

const QColor passColour(0x2e, 0x9d, 0x3a);
const QColor failColour(0xc6, 0x28, 0x28);

}  // namespace

StationTile::StationTile(int slot, const QString &port, QWidget *parent) : QFrame(parent), slot(slot)
{
    setObjectName(QStringLiteral("tile%1").arg(slot + 1));
    setFrameShape(QFrame::StyledPanel);
    // Without this a child widget does not fill its background, and the colour set by paint()
    // would not show.
    setAutoFillBackground(true);
    setMinimumSize(260, 190);
    auto *layout = new QVBoxLayout(this);
    auto *title = new QLabel(tr("Slot %1  %2").arg(slot + 1).arg(port), this);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    stateLabel = new QLabel(this);
    stateLabel->setObjectName(QStringLiteral("stateLabel"));
    QFont large = stateLabel->font();
    large.setPointSizeF(large.pointSizeF() * 2.2);
    large.setBold(true);
    stateLabel->setFont(large);
    unitLabel = new QLabel(this);
    unitLabel->setObjectName(QStringLiteral("unitLabel"));
    unitLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    progress = new QProgressBar(this);
    progress->setObjectName(QStringLiteral("progress"));
    progress->setRange(0, 100);
    adviceLabel = new QLabel(this);
    adviceLabel->setObjectName(QStringLiteral("adviceLabel"));
    adviceLabel->setWordWrap(true);
    unlockButton = new QPushButton(tr("Unlock"), this);
    unlockButton->setObjectName(QStringLiteral("unlockButton"));
    unlockButton->setVisible(false);
    // The constructor's parameter hides the member of the same name; this->slot reads the member,
    // which is still there when the button is clicked.
    connect(unlockButton, &QPushButton::clicked, this, [this] { emit unlockClicked(this->slot); });
    layout->addWidget(title);
    layout->addWidget(stateLabel);
    layout->addWidget(unitLabel);
    layout->addWidget(progress);
    layout->addWidget(adviceLabel, 1);
    layout->addWidget(unlockButton, 0, Qt::AlignLeft);
    // The first look comes from a view with only its slot set, through the same code as later
    // updates.
    SlotView first;
    first.slot = slot;
    present(first);
}

QString StationTile::stateText(const SlotView &view)
{
    switch (view.state) {
    case SlotState::Waiting: return tr("waiting for a unit");
    case SlotState::Scan: return tr("scan the unit");
    case SlotState::Loading:
        // Images count from 1 here; 0 means that none is under way yet, so there is no place or
        // part to show.
        if (view.image == 0)
            return tr("loading");
        return tr("loading %1/%2 %3 %4%").arg(view.image).arg(view.imageCount).arg(view.part).arg(view.percent);
    case SlotState::Pass: return QStringLiteral("PASS");
    case SlotState::Fail: return QStringLiteral("FAIL: %1").arg(view.code);
    case SlotState::Remove: return tr("remove the unit");
    case SlotState::Locked: return tr("locked: check the fixture");
    }
    // Reached only by a value outside the cases. With no default label, a compiler can warn about
    // a state that was left out.
    return QString();
}

void StationTile::present(const SlotView &view)
{
    state = view.state;
    if (state == SlotState::Waiting || state == SlotState::Scan || state == SlotState::Loading) {
        lastResult.clear();
        lastCode.clear();
        lastCause.clear();
    } else if (state == SlotState::Pass || state == SlotState::Fail) {
        // Only the result and the code are known here; the cause comes through presentVerdict().
        lastResult = state == SlotState::Pass ? QStringLiteral("pass") : QStringLiteral("fail");
        lastCode = view.code;
    } else if (state == SlotState::Locked) {
        lastResult.clear();  // once unlocked, the unit on the slot is only to be removed
    }
    // The verdict stays in sight while the unit is taken off: the slot says "remove the
    // unit" at once after it.
    QString text = stateText(view);
    if (state == SlotState::Remove && !lastResult.isEmpty())
        text = lastResult == QLatin1String("pass") ? QStringLiteral("PASS") : QStringLiteral("FAIL: %1").arg(lastCode);
    stateLabel->setText(text);
    unitLabel->setText(view.unit.isEmpty() ? QString() : tr("Unit %1").arg(view.unit));
    progress->setVisible(state == SlotState::Loading);
    // Each image has an equal share of the bar: image 2 of 3 at 41 percent gives (100 + 41) / 3 =
    // 47. The test also keeps a count of 0 out of the division.
    progress->setValue(view.image > 0 && view.imageCount > 0
                           ? ((view.image - 1) * 100 + view.percent) / view.imageCount
                           : 0);
    unlockButton->setVisible(state == SlotState::Locked);

    QString advice;
    // Locked has cleared lastResult but not lastCause, so the advice can still open with the cause
    // of the last failure.
    if (state == SlotState::Locked)
        advice = (lastCause.isEmpty() ? QString() : lastCause + QLatin1String("\n"))
                 + tr("Several units failed in a row: check the fixture and the adapter of slot %1, then press "
                      "Unlock.")
                       .arg(slot + 1);
    else if (lastResult == QLatin1String("pass"))
        advice = tr("Remove the unit and put the next one on.");
    else if (lastResult == QLatin1String("fail"))
        advice = (lastCause.isEmpty() ? QString() : lastCause + QLatin1String("\n"))
                 + tr("Remove the unit and set it aside for repair.");
    else if (state == SlotState::Remove)
        advice = tr("Remove the unit.");
    else if (state == SlotState::Scan)
        advice = tr("Scan the unit's id.");
    adviceLabel->setText(advice);

    if (state == SlotState::Locked || lastResult == QLatin1String("fail"))
        paint(failColour);
    else if (lastResult == QLatin1String("pass"))
        paint(passColour);
    else
        paint(QColor());
}

void StationTile::presentVerdict(const morvex::station::UnitVerdict &v)
{
    // Only a failure has a cause to add; for other results the tile stays as the slot's own
    // changes drew it.
    if (v.result != QLatin1String("fail"))
        return;
    // Set before present(), which reads it for the advice. The view repeats the tile's current
    // state, so a verdict that arrives when the slot is already at Remove adds its cause without
    // turning the state back.
    lastCause = v.cause.text();
    SlotView view;
    view.slot = slot;
    view.state = state;
    view.unit = v.unit;
    view.code = QLatin1String(v.cause.code());
    present(view);
}

void StationTile::paint(const QColor &background)
{
    // Starts from the parent's palette, not the tile's own, so an invalid colour brings back the
    // normal look after green or red. The labels inherit the white text from the tile.
    QPalette p = parentWidget() ? parentWidget()->palette() : QPalette();
    if (background.isValid()) {
        p.setColor(QPalette::Window, background);
        p.setColor(QPalette::WindowText, Qt::white);
        p.setColor(QPalette::Text, Qt::white);
    }
    setPalette(p);
}
