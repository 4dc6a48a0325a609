#pragma once
// The images of the window for many devices, in loading order: files, or the members of one
// release bundle. Each is checked against the links of the ticked devices (a part on each,
// within the part's limit, a readable non-empty file) and shows why it cannot be loaded.

#include "parts.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QStringList>
#include <memory>

namespace morvex {
struct QueueImage;
namespace bundle {
class Bundle;
}
}  // namespace morvex

class ImageModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column { OrderColumn, NameColumn, PartColumn, SizeColumn, CheckColumn, ColumnCount };

    explicit ImageModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Files appended in the order given; they replace a bundle.
    void addFiles(const QStringList &paths);
    void clear();
    // A bundle is being checked: the list waits for it.
    void bundleChecking(const QString &path);
    // The bundle's check came back: its images, or why it was refused.
    void bundleChecked(const QString &path, std::shared_ptr<morvex::bundle::Bundle> opened, const QString &error,
                       const QStringList &warnings);

    // Checks every image against the links in use (none: each image is shown with the parts
    // it names on either link).
    void check(const QList<morvex::LinkKind> &links);

    bool isEmpty() const { return items.isEmpty(); }
    int size() const { return items.size(); }
    bool checking() const { return bundleChecks > 0; }
    bool refused() const { return bundleRefused; }
    // The bundle's release and signature, or why it was refused, or that it is being checked.
    QString bundleText() const { return bundleNote; }
    // "FPGA_1.bin: empty" for the first image that cannot be loaded; empty when all can.
    QString firstProblem() const;
    // Any image for the network module.
    bool hasModuleImage() const;
    // What the queue loads, and the images' checked SHA-256 by path (a bundle's).
    QList<morvex::QueueImage> queueImages(QHash<QString, QString> *sha256s) const;
    QStringList paths() const;
    QString bundlePath() const { return bundleFile; }
    // The main microcontroller's versions the bundle's release needs (">=1.2.0 <3"); empty
    // when loose images are listed or the release needs none.
    QString requiredMcu() const;

private:
    struct Item {
        QString path;             // what the queue loads
        QString name;             // the file name shown
        qint64 size = -1;
        QString expectedVersion;  // from a bundle's manifest
        QString release;
        QString sha256;           // from a bundle's manifest, checked when the bundle was read
        QString problem;          // why it cannot be loaded; empty: it can
        QString parts;            // the part on each link used
    };
    void reset(QList<Item> next);

    QList<Item> items;
    std::shared_ptr<morvex::bundle::Bundle> bundle;
    QString bundleFile;
    QString bundleNote;
    bool bundleRefused = false;
    int bundleChecks = 0;  // bundle checks in flight
};
