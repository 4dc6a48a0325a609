#pragma once
// The one window: the connection panel (serial port or network address, version query,
// device discovery), the file choice and the upgrade with its progress and message boxes.
// The upgrade itself runs in the worker; the window copies the user's choices into it,
// starts it and shows what its signals report.

#include <QHash>
#include <QHostAddress>
#include <QIcon>
#include <QSerialPortInfo>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <memory>

class QCloseEvent;
class QMessageBox;
class QRegExpValidator;
class QTimer;
class SendThread;
namespace morvex {
class DiscoveryCollector;
class HistoryWriter;
}
class Ui_protocol;

class protocol : public QWidget
{
    Q_OBJECT

public:
    explicit protocol(QWidget *parent = nullptr);
    ~protocol() override;

    // The program's icon, built in (PNG: no image plug-in is needed to show it).
    static QIcon applicationIcon();

protected:
    void closeEvent(QCloseEvent *event) override;

    // The names of the serial ports the system offers now. Tests override it to play
    // adapters coming and going, or to offer a pseudo-terminal.
    virtual QStringList availablePorts() const;
    // The worker, for tests that watch or steer a run.
    SendThread *upgradeWorker() const { return worker; }
    // Where the stable names of the ports are looked up; tests point it at a folder of
    // their own.
    void setByIdFolder(const QString &folder) { byIdFolder = folder; }
    // What the file dialog does with the path it returns.
    void chooseFile(const QString &path);

private slots:
    void on_openButton_clicked();
    void timeoutSlot();
    void on_connectPushButton_clicked();
    void on_fileNameLineEdit_textChanged(const QString &arg1);
    void on_upgradeButton_clicked();
    void sendFlSize(int size);
    void errMessageSlot(const char *s);
    void okMessageSlot(const char *s);
    void sendOverSlot();
    void setVersion(const char *s);
    void on_COMRadioButton_clicked(bool checked);
    void on_IPRadioButton_clicked(bool checked);
    void on_searchPushButton_clicked();
    void showInfoMessageBoxSlot(const char *s, bool isShow);
    void on_BitModCheckBox_stateChanged(int arg1);

private:
    void applyComMode();
    void showError(const char *s, const QString &cause);
    int connectDevice(int baudRate);

    Ui_protocol *ui;
    // A serial port is known by its name alone, so the last refresh keeps the names.
    QStringList knownPorts;
    QTimer *portRefreshTimer;
    bool connected;
    SendThread *worker;
    QString filePath;
    morvex::DiscoveryCollector *discovery;
    int frameMode;
    int linkMode;
    QMessageBox *infoBox;
    QRegExpValidator *validator;

    // Receives the connect button's version text ("MCU: V1.2.3" at most 20 characters).
    char versionText[64];

    // The details of the ports last listed by the system, for the list's tooltips.
    mutable QHash<QString, QSerialPortInfo> portInfos;
    std::unique_ptr<morvex::HistoryWriter> historyWriter;
    QString byIdFolder;
};
