/*
 * Holds the images to be loaded, in order, and the verdict on each. The list is filled either by
 * addFiles or by bundleChecking followed later by bundleChecked, which takes names, versions and
 * checksums from the bundle's manifest. Neither way judges the rows: an empty problem reads as
 * "ok", so check has to run after each change of the list or of the links before the Check column
 * or firstProblem can be relied on. queueImages, paths and requiredMcu then supply a run with what
 * the list holds.
 */
#include "imagemodel.h"

#include "bundle.h"
#include "devicequeue.h"
#include "runadmission.h"
#include "runtexts.h"

#include <QBrush>
#include <QColor>
#include <QFileInfo>

using morvex::LinkKind;

ImageModel::ImageModel(QObject *parent) : QAbstractTableModel(parent) {}

int ImageModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : items.size();
}

int ImageModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant ImageModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= items.size())
        return QVariant();
    const Item &item = items.at(index.row());
    if (role == Qt::ForegroundRole && index.column() == CheckColumn)
        return QBrush(item.problem.isEmpty() ? QColor(0x00, 0x80, 0x00) : QColor(0xc0, 0x00, 0x00));
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return QVariant();
    switch (index.column()) {
    case OrderColumn: return QString::number(index.row() + 1);
    case NameColumn: return role == Qt::ToolTipRole ? item.path : item.name;
    case PartColumn: return item.parts;
    case SizeColumn: return morvex::sizeText(item.size);
    case CheckColumn: return item.problem.isEmpty() ? tr("ok") : item.problem;
    default: return QVariant();
    }
}

QVariant ImageModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case OrderColumn: return tr("#");
    case NameColumn: return tr("Image");
    case PartColumn: return tr("Part");
    case SizeColumn: return tr("Size");
    case CheckColumn: return tr("Check");
    default: return QVariant();
    }
}

// Replaces the whole list between the two reset calls, which views need in order to drop their old
// indexes; a selection in a view does not survive it.
void ImageModel::reset(QList<Item> next)
{
    beginResetModel();
    items = std::move(next);
    endResetModel();
}

void ImageModel::addFiles(const QStringList &paths)
{
    // Decided before the bundle state is cleared below, since afterwards both tests would be false
    // and files would be appended to a bundle's images. Two files added to three loose ones make
    // five rows, while two files added to a bundle of three make two. A path given twice is listed
    // twice.
    QList<Item> next = bundle || bundleRefused ? QList<Item>() : items;  // files replace a bundle
    bundle.reset();
    bundleFile.clear();
    bundleRefused = false;
    bundleNote.clear();
    for (const QString &path : paths) {
        Item item;
        item.path = path;
        item.name = QFileInfo(path).fileName();
        next << item;
    }
    reset(next);
}

// Leaves bundleChecks alone: a check in flight still comes back through bundleChecked, which takes
// its own one off the count.
void ImageModel::clear()
{
    bundle.reset();
    bundleFile.clear();
    bundleRefused = false;
    bundleNote.clear();
    reset({});
}

void ImageModel::bundleChecking(const QString &path)
{
    clear();
    bundleNote = tr("Checking the bundle %1...").arg(QFileInfo(path).fileName());
    // A count and not a flag: with two bundles being checked it is 2, and checking() stays true
    // until both have come back. Each call here needs exactly one bundleChecked, refusals
    // included.
    ++bundleChecks;
}

void ImageModel::bundleChecked(const QString &path, std::shared_ptr<morvex::bundle::Bundle> opened,
                               const QString &error, const QStringList &warnings)
{
    --bundleChecks;
    const QString name = QFileInfo(path).fileName();
    QList<Item> next;
    // A null bundle means refusal: error goes into the note and next stays empty, so the reset at
    // the end leaves no rows.
    if (!opened) {
        bundleRefused = true;
        bundleNote = tr("The bundle %1 is refused: %2").arg(name, error);
    } else {
        bundle = opened;
        bundleFile = path;
        const morvex::bundle::Manifest &m = bundle->manifest();
        QStringList lines{tr("Release %1 from %2; signature: %3").arg(m.release, name, bundle->signature().text)};
        lines += bundle->warnings();
        lines += warnings;
        bundleNote = lines.join(QLatin1Char('\n'));
        for (int i = 0; i < m.images.size(); ++i) {
            Item item;
            // Paths and manifest entries are paired by index; value() gives an empty path, not a
            // failed assertion, should there be fewer paths than entries.
            item.path = bundle->imagePaths().value(i);
            item.name = m.images.at(i).file;
            item.expectedVersion = m.images.at(i).versionText;
            item.release = m.release;
            item.sha256 = QString::fromLatin1(m.images.at(i).sha256);
            next << item;
        }
    }
    reset(next);
}

void ImageModel::check(const QList<LinkKind> &links)
{
    // Without links in use, both kinds are tried just to list the parts, and the per-link problems
    // below are skipped. An image with a part on serial alone is therefore accepted while nothing
    // is ticked, but gets a problem once a network device is ticked too.
    const QList<LinkKind> shownLinks = links.isEmpty() ? QList<LinkKind>{LinkKind::Serial, LinkKind::Network} : links;
    using morvex::ImageRefusal;
    for (Item &item : items) {
        item.problem.clear();
        QStringList parts;
        int fits = 0;
        ImageRefusal fileRefusal = ImageRefusal::None;
        for (const LinkKind link : shownLinks) {
            const morvex::ImageAdmission a = morvex::admitImage(item.path, link, item.name);
            item.size = a.size;
            // NoPart and OverLimit depend on the link and are worded further down; the other
            // refusals concern the file itself and are kept for the switch after the loop.
            if (a.refusal != ImageRefusal::NoPart && a.refusal != ImageRefusal::OverLimit)
                fileRefusal = a.refusal;
            const QString linkText = link == LinkKind::Serial ? tr("serial") : tr("network");
            if (a.part) {
                ++fits;
                parts << QStringLiteral("%1 (%2)").arg(QLatin1String(a.part->name), linkText);
            }
            // The first link that fails gives the wording; later links do not overwrite it. The
            // limit itself is allowed: with a limit of 1000 bytes, 1000 passes and 1001 is
            // refused.
            if (!links.isEmpty() && item.problem.isEmpty()) {
                if (!a.part)
                    item.problem = tr("names no part that can be loaded over the %1 link (%2)")
                                       .arg(linkText, morvex::prefixList(link));
                else if (a.size > a.limit)
                    item.problem = tr("%1 bytes: over the %2's limit of %3 bytes over the %4 link")
                                       .arg(a.size)
                                       .arg(QLatin1String(a.part->name))
                                       .arg(a.limit)
                                       .arg(linkText);
            }
        }
        item.parts = parts.join(QStringLiteral(", "));
        // A fault of the file replaces any per-link problem found above, since no choice of
        // devices would cure it.
        switch (fileRefusal) {
        case ImageRefusal::Missing: item.problem = tr("no such file"); break;
        case ImageRefusal::Directory:
        case ImageRefusal::NotRegular: item.problem = tr("not a regular file"); break;
        case ImageRefusal::Unreadable: item.problem = tr("cannot be read"); break;
        case ImageRefusal::Empty: item.problem = tr("empty"); break;
        default:
            // Reached with no problem and no fit only when links is empty; with links in use, a
            // link without a part has already set the problem.
            if (item.problem.isEmpty() && fits == 0)
                item.problem = tr("names no part (%1; %2)")
                                   .arg(morvex::prefixList(LinkKind::Serial), morvex::prefixList(LinkKind::Network));
        }
    }
    // A bundle's own check of each link (its sizes against the parts' limits).
    if (bundle) {
        for (const LinkKind link : links) {
            const morvex::bundle::Error error = bundle->checkForLink(link);
            if (!error.isSet())
                continue;
            bool placed = false;
            for (Item &item : items) {
                // The bundle's error goes to the row of the image it names, unless that row
                // already has a problem. An error that no row took goes into the note instead, and
                // the contains test keeps it to one line however often the ticks cause a new
                // check.
                if (item.name == error.member && item.problem.isEmpty()) {
                    item.problem = error.text;
                    placed = true;
                }
            }
            if (!placed && !bundleNote.contains(error.text))
                bundleNote += QLatin1Char('\n') + error.text;
        }
    }
    // An empty list has no last row: the end index would be built from row -1 and be invalid.
    if (!items.isEmpty())
        emit dataChanged(index(0, 0), index(items.size() - 1, ColumnCount - 1));
}

QString ImageModel::firstProblem() const
{
    for (const Item &item : items)
        if (!item.problem.isEmpty())
            return tr("%1: %2").arg(item.name, item.problem);
    return QString();
}

bool ImageModel::hasModuleImage() const
{
    for (const Item &item : items) {
        // Looked up for the network link whatever links are ticked, so the answer depends on the
        // image names alone.
        const morvex::Part *part = morvex::partFor(item.name, LinkKind::Network);
        if (part && part->procedure == morvex::Procedure::NetIpModule)
            return true;
    }
    return false;
}

// Keeps the list's order, which is the loading order. Checksums are added to sha256s without
// clearing it, and only for images that have one; the pointer must be valid as soon as one does.
QList<morvex::QueueImage> ImageModel::queueImages(QHash<QString, QString> *sha256s) const
{
    QList<morvex::QueueImage> list;
    for (const Item &item : items) {
        list << morvex::QueueImage{item.path, item.expectedVersion, item.release};
        if (!item.sha256.isEmpty())
            sha256s->insert(item.path, item.sha256);
    }
    return list;
}

QString ImageModel::requiredMcu() const
{
    return bundle && bundle->manifest().mcuVersion ? bundle->manifest().mcuVersion->text() : QString();
}

QStringList ImageModel::paths() const
{
    QStringList list;
    for (const Item &item : items)
        list << item.path;
    return list;
}
