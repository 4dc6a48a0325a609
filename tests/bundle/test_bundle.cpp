// Release bundles without a device: made, read back byte-exact, and every kind of bad
// bundle refused with its own cause and nothing left behind. Bad bundles are written here
// with libarchive's writer, member by member, so that each breaks exactly one rule.

#include "testmain.h"
#include "bundle.h"
#include "bundlecmd.h"
#include "devsim.h"
#include "clitest.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <memory>
#include <vector>
#include <QtTest>
#include <archive.h>
#include <archive_entry.h>
#include <cstdio>
#include <cstring>
#include <functional>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace morvex::bundle;

namespace {

struct Member {
    Member(const QByteArray &name, const QByteArray &data = {}, int type = AE_IFREG, const QByteArray &link = {})
        : name(name), data(data), type(type), link(link)
    {
    }
    QByteArray name;
    QByteArray data;
    int type;                 // AE_IFREG, AE_IFLNK, AE_IFIFO, ...; -1: a hard link
    QByteArray link;          // symbolic or hard link target
};

la_ssize_t appendTo(archive *, void *out, const void *buffer, size_t length)
{
    static_cast<QByteArray *>(out)->append(static_cast<const char *>(buffer), int(length));
    return la_ssize_t(length);
}

// A tar archive of these members, in this order; plain ustar headers when asked (one
// 512-byte header a member, no extended ones).
QByteArray makeTar(const QVector<Member> &members, bool ustar = false)
{
    QByteArray out;
    archive *a = archive_write_new();
    if (ustar)
        archive_write_set_format_ustar(a);
    else
        archive_write_set_format_pax_restricted(a);
    archive_write_open(a, &out, nullptr, appendTo, nullptr);
    for (const Member &m : members) {
        archive_entry *e = archive_entry_new();
        archive_entry_copy_pathname(e, m.name.constData());
        archive_entry_set_perm(e, 0644);
        if (m.type == -1) {  // a hard link
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_copy_hardlink(e, m.link.constData());
            archive_entry_set_size(e, 0);
        } else {
            archive_entry_set_filetype(e, unsigned(m.type));
            if (m.type == AE_IFLNK)
                archive_entry_copy_symlink(e, m.link.constData());
            archive_entry_set_size(e, m.type == AE_IFREG ? m.data.size() : 0);
        }
        archive_write_header(a, e);
        if (!m.data.isEmpty())
            archive_write_data(a, m.data.constData(), std::size_t(m.data.size()));
        archive_entry_free(e);
    }
    archive_write_free(a);
    return out;
}

// The members as a ustar archive cut after the last member's data, whose header now
// claims `claimed` bytes (in the base-256 form tar readers take for sizes of 8 GiB and
// more), its checksum made again: the head of an archive that goes on and on.
QByteArray claimingSize(const QVector<Member> &members, qint64 claimed)
{
    QByteArray tar = makeTar(members, true);
    int header = 0;
    for (int i = 0; i + 1 < members.size(); ++i)
        header += 512 + (members.at(i).data.size() + 511) / 512 * 512;
    QByteArray h = tar.mid(header, 512);
    h[124] = char(0x80);
    for (int i = 0; i < 11; ++i)
        h[135 - i] = char(i < 8 ? (claimed >> (8 * i)) & 0xFF : 0);
    h.replace(148, 8, "        ");
    unsigned sum = 0;
    for (const char c : qAsConst(h))
        sum += static_cast<unsigned char>(c);
    h.replace(148, 7, QByteArray::number(sum, 8).rightJustified(6, '0') + '\0');  // the space after stays
    tar.replace(header, 512, h);
    return tar.left(header + 512 + members.last().data.size());
}

// Where the ustar archive of these members has its end-of-archive marker.
int endMarkerOffset(const QVector<Member> &members)
{
    int offset = 0;
    for (const Member &m : members)
        offset += 512 + (m.data.size() + 511) / 512 * 512;
    return offset;
}

// The ustar archive of these members with member `index`'s type flag made `type`, its
// checksum made again.
QByteArray withTypeFlag(const QVector<Member> &members, int index, char type)
{
    QByteArray tar = makeTar(members, true);
    const int header = endMarkerOffset(members.mid(0, index));
    tar[header + 156] = type;
    tar.replace(header + 148, 8, "        ");
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i)
        sum += static_cast<unsigned char>(tar[header + i]);
    tar.replace(header + 148, 7, QByteArray::number(sum, 8).rightJustified(6, '0') + '\0');
    return tar;
}

QByteArray sha256Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

struct Image {
    QString file;
    QByteArray bytes;
};

QByteArray manifestFor(const QVector<Image> &images, const QJsonObject &extra = {})
{
    QJsonArray list;
    for (const Image &i : images)
        list.append(QJsonObject{{"file", i.file}, {"size", i.bytes.size()}, {"sha256", QString::fromLatin1(sha256Hex(i.bytes))}});
    QJsonObject o{{"morvex_bundle", 1}, {"release", "2.3.0"}, {"description", "test"},
                  {"created", "2026-12-16T10:00:00Z"}, {"images", list}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        o.insert(it.key(), it.value());
    return QJsonDocument(o).toJson();
}

bool run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class TestBundle : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void roundTrip();
    void badBundles();
    void manifestShape_data();
    void manifestShape();
    void limits();
    void signatureStates();
    void gzipBombIsBounded();
    void refusedBeforeStaging_data();
    void refusedBeforeStaging();
    void staleStagingSwept();
    void sharedSigningKeyWarned();
    void checkForLink_data();
    void checkForLink();
    void createRefusals();
    void commandLine();
    void upgradeLoadsInManifestOrder();
    void upgradeChecksBeforeSending();
    void upgradeOfALargeBundle();

private:
    QString path(const QString &name) const { return work.filePath(name); }
    QString writeBundle(const QByteArray &bytes, const QString &name = QStringLiteral("b.mvx"))
    {
        clitest::writeFile(path(name), bytes);
        return path(name);
    }
    QStringList leftInTmp() const { return QDir(tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden); }
    QByteArray signWith(const QString &keyPem, const QByteArray &message);

    QTemporaryDir work;
    QString tmp;       // TMPDIR during each test: the private folders land here
    QString keysDir;   // MORVEX_KEYS_DIRS: the installed keys
    QString key, pub, otherKey, otherPub;
    QVector<Image> images;
};

void TestBundle::initTestCase()
{
    QVERIFY(work.isValid());
    key = path("release.pem");
    pub = path("release.pub.pem");
    otherKey = path("other.pem");
    otherPub = path("other.pub.pem");
    // The keys as the README makes them.
    for (const auto &[priv, pubKey] : {std::pair{key, pub}, std::pair{otherKey, otherPub}}) {
        QVERIFY(run("openssl", {"genpkey", "-algorithm", "ed25519", "-out", priv}));
        QVERIFY(run("openssl", {"pkey", "-in", priv, "-pubout", "-out", pubKey}));
    }
    images = {{"MCU_MAIN_V1.4.7.bin", clitest::pattern(5000, 1)},
              {"FPGA_1_V2.bin", clitest::pattern(100000, 2)},
              {"EDID_1.bin", clitest::pattern(256, 3)}};
    for (const Image &i : images)
        QVERIFY(clitest::writeFile(path(i.file), i.bytes));
}

void TestBundle::init()
{
    tmp = path("tmp");
    keysDir = path("keys");
    QDir(tmp).removeRecursively();
    QDir(keysDir).removeRecursively();
    QVERIFY(QDir().mkpath(tmp));
    QVERIFY(QDir().mkpath(keysDir));
    qputenv("TMPDIR", QFile::encodeName(tmp));
    qputenv("MORVEX_KEYS_DIRS", QFile::encodeName(keysDir));
}

void TestBundle::cleanup()
{
    qunsetenv("TMPDIR");
}

QByteArray TestBundle::signWith(const QString &keyPem, const QByteArray &message)
{
    clitest::writeFile(path("message"), message);
    if (!run("openssl", {"pkeyutl", "-sign", "-rawin", "-inkey", keyPem, "-in", path("message"), "-out", path("message.sig")}))
        return {};
    return readFile(path("message.sig")).toBase64() + '\n';
}

void TestBundle::roundTrip()
{
    QStringList files;
    for (const Image &i : images)
        files << path(i.file);
    Error error;
    QVERIFY2(createBundle(path("r.mvx"), "2.3.0", "spring release", ">=1.2.0 <3", key, files, &error), qPrintable(error.text));
    QVERIFY(QDir(work.path()).entryList({"*.mvx.*", ".*mvx*"}, QDir::Files | QDir::Hidden).isEmpty());  // no temporary left

    // The members, as any tar reader sees them: manifest, signature, images in order.
    QProcess tar;
    tar.start("tar", {"tf", path("r.mvx")});
    QVERIFY(tar.waitForFinished());
    QCOMPARE(QString::fromUtf8(tar.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts),
             QStringList({"manifest.json", "manifest.json.sig", "MCU_MAIN_V1.4.7.bin", "FPGA_1_V2.bin", "EDID_1.bin"}));

    TrustStore trust;
    QString why;
    QVERIFY2(trust.addKeyFile(pub, &why), qPrintable(why));
    QString folder;
    for (const bool gzip : {false, true}) {
        QString bundlePath = path("r.mvx");
        if (gzip) {  // the same bundle, gzip-compressed
            QVERIFY(run("sh", {"-c", QString("gzip -c '%1' > '%2'").arg(bundlePath, path("r.mvx.gz"))}));
            bundlePath = path("r.mvx.gz");
        }
        std::unique_ptr<Bundle> b = Bundle::open(bundlePath, trust, {}, &error);
        QVERIFY2(b, qPrintable(error.text));
        const Manifest &m = b->manifest();
        QCOMPARE(m.release, QString("2.3.0"));
        QCOMPARE(m.description, QString("spring release"));
        QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$").match(m.created).hasMatch());
        QVERIFY(m.mcuVersion);
        QCOMPARE(m.mcuVersion->text(), QString(">=1.2.0 <3"));
        QCOMPARE(m.images.size(), 3);
        QCOMPARE(m.images.at(0).versionText, QString("1.4.7"));  // from the file name
        QCOMPARE(m.images.at(1).versionText, QString());          // V2 is no version
        QCOMPARE(b->imagePaths().size(), 3);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(QFileInfo(b->imagePaths().at(i)).fileName(), images.at(i).file);
            QCOMPARE(QFileInfo(b->imagePaths().at(i)).path(), b->folder());
            QVERIFY(readFile(b->imagePaths().at(i)) == images.at(i).bytes);
            QCOMPARE(m.images.at(i).sha256, sha256Hex(images.at(i).bytes));
        }
        QCOMPARE(b->signature().state, Signature::State::Checked);
        QProcess der;
        der.start("openssl", {"pkey", "-pubin", "-in", pub, "-outform", "DER"});
        QVERIFY(der.waitForFinished());
        QCOMPARE(b->signature().fingerprint, QString::fromLatin1(sha256Hex(der.readAllStandardOutput())));
        QVERIFY(b->warnings().isEmpty());
        folder = b->folder();
        QVERIFY(folder.startsWith(tmp + "/"));
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(folder).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 07777), 0700);
        b.reset();
        QVERIFY(!QFileInfo::exists(folder));
        QCOMPARE(leftInTmp(), QStringList());
    }

    // Reproducible: the same images and SOURCE_DATE_EPOCH give the same bytes.
    qputenv("SOURCE_DATE_EPOCH", "1797415200");
    QVERIFY(createBundle(path("a.mvx"), "2.3.0", "", "", key, files, &error));
    QVERIFY(createBundle(path("b.mvx"), "2.3.0", "", "", key, files, &error));
    qunsetenv("SOURCE_DATE_EPOCH");
    QVERIFY(readFile(path("a.mvx")) == readFile(path("b.mvx")));
    std::unique_ptr<Bundle> b = Bundle::open(path("a.mvx"), trust, {}, &error);
    QVERIFY(b);
    QCOMPARE(b->manifest().created, QString("2026-12-16T10:00:00Z"));
    QVERIFY(!b->manifest().mcuVersion);
}

void TestBundle::badBundles()
{
    const QByteArray manifest = manifestFor(images);
    const auto member = [&](int i) { return Member{images.at(i).file.toUtf8(), images.at(i).bytes}; };
    const auto good = [&] { return QVector<Member>{{"manifest.json", manifest}, member(0), member(1), member(2)}; };
    const QByteArray goodTar = makeTar(good());

    struct Row {
        const char *name;
        std::function<QByteArray()> make;
        bool keyInstalled;
        const char *rule;
        const char *member;
    };
    const QVector<Row> rows = {
        {"a changed byte in the last image", [&] {
             QVector<Member> m = good();
             m[3].data[100] = char(m[3].data[100] ^ 0x01);
             return makeTar(m);
         }, false, "sha256", "EDID_1.bin"},
        {"a truncated archive", [&] { return goodTar.left(goodTar.indexOf(images.at(1).bytes.left(64)) + 50000); },
         false, "archive", "FPGA_1_V2.bin"},
        {"a missing image", [&] { QVector<Member> m = good(); m.remove(2); return makeTar(m); }, false, "missing", "FPGA_1_V2.bin"},
        {"an extra member", [&] { return makeTar(good() << Member{"FPGA_2_V3.bin", "xyz"}); }, false, "extra", "FPGA_2_V3.bin"},
        {"a duplicate image", [&] { return makeTar(good() << member(1)); }, false, "duplicate", "FPGA_1_V2.bin"},
        {"a second manifest", [&] { return makeTar(good() << Member{"manifest.json", manifest}); }, false, "duplicate", "manifest.json"},
        {"../x.bin", [&] { return makeTar(good() << Member{"../x.bin", "x"}); }, false, "name-parent", "../x.bin"},
        {"an absolute name", [&] { return makeTar(good() << Member{"/tmp/x.bin", "x"}); }, false, "name-absolute", "/tmp/x.bin"},
        {"a folder in the name", [&] { return makeTar(good() << Member{"sub/FPGA_1_V2.bin", "x"}); }, false, "name-folder", "sub/FPGA_1_V2.bin"},
        {"a symbolic link", [&] {
             QVector<Member> m = good();
             m[2] = Member{"FPGA_1_V2.bin", {}, AE_IFLNK, "/etc/passwd"};
             return makeTar(m);
         }, false, "type", "FPGA_1_V2.bin"},
        {"a hard link", [&] {
             QVector<Member> m = good();
             m[2] = Member{"FPGA_1_V2.bin", {}, -1, "MCU_MAIN_V1.4.7.bin"};
             return makeTar(m);
         }, false, "type", "FPGA_1_V2.bin"},
        {"a FIFO", [&] { return makeTar(good() << Member{"FPGA_9.bin", {}, AE_IFIFO}); }, false, "type", "FPGA_9.bin"},
        {"the manifest not first", [&] {
             QVector<Member> m = good();
             std::swap(m[0], m[1]);
             return makeTar(m);
         }, false, "first", "MCU_MAIN_V1.4.7.bin"},
        {"a manifest of the wrong shape", [&] {
             QVector<Member> m = good();
             m[0].data = manifestFor(images, {{"images", QJsonObject{{"file", "FPGA_1_V2.bin"}}}});
             return makeTar(m);
         }, false, "manifest", "manifest.json"},
        {"a manifest over 1 MiB", [&] {
             QVector<Member> m = good();
             m[0].data = manifest + QByteArray(1048577 - manifest.size(), ' ');
             return makeTar(m);
         }, false, "manifest-size", "manifest.json"},
        {"images over 2 GiB", [&] {
             QVector<Member> m = good();
             QJsonDocument d = QJsonDocument::fromJson(manifest);
             QJsonObject o = d.object();
             QJsonArray list = o.value("images").toArray();
             QJsonObject big = list.at(1).toObject();
             big.insert("size", 1073741824.0);
             list[1] = big;
             big.insert("file", "FPGA_2_V2.bin");
             big.insert("size", 1073741824.0 - 5256 + 1);  // with the other two: 2 GiB + 1
             list.append(big);
             o.insert("images", list);
             m[0].data = QJsonDocument(o).toJson();
             return makeTar(m);
         }, false, "total-size", "FPGA_2_V2.bin"},
        {"a size other than listed", [&] {
             QVector<Member> m = good();
             m[2].data.chop(1);
             return makeTar(m);
         }, false, "size", "FPGA_1_V2.bin"},
        {"a bad signature", [&] {
             QVector<Member> m = good();
             m.insert(1, Member{"manifest.json.sig", signWith(otherKey, manifest)});
             return makeTar(m);
         }, true, "signature", "manifest.json.sig"},
        {"a signature that is no signature", [&] {
             return makeTar(good() << Member{"manifest.json.sig", "bm90IGEgc2lnbmF0dXJl\n"});
         }, false, "signature", "manifest.json.sig"},
        // Refused at its first image, before a byte of it is staged.
        {"unsigned with a trusted key installed", [&] { return goodTar; }, true, "unsigned", "MCU_MAIN_V1.4.7.bin"},
        {"signed after an image with a trusted key installed", [&] {
             return makeTar({{"manifest.json", manifest}, member(1), {"manifest.json.sig", signWith(key, manifest)},
                             member(0), member(2)});
         }, true, "unsigned", "FPGA_1_V2.bin"},
        {"not an archive", [&] { return clitest::pattern(4096, 9); }, false, "archive", ""},
        // The format as written, not as tar readers forgive it.
        {"a GNU sparse member", [&] { return withTypeFlag(good(), 2, 'S'); }, false, "sparse", ""},
        // An extended header as GNU tar writes it for a sparse file, here without holes.
        {"a pax 1.0 sparse member", [&] {
             QVector<Member> m = good();
             m.insert(2, Member{"PaxHeaders.0/FPGA_1_V2.bin",
                                "22 GNU.sparse.major=1\n22 GNU.sparse.minor=0\n30 GNU.sparse.realsize=100000\n"});
             return withTypeFlag(m, 2, 'x');
         }, false, "sparse", ""},
        {"a pax 0.1 sparse member", [&] {
             QVector<Member> m = good();
             m.insert(2, Member{"PaxHeaders.0/FPGA_1_V2.bin", "33 GNU.sparse.map=0,50000,50000,50000\n"});
             return withTypeFlag(m, 2, 'x');
         }, false, "sparse", ""},
        {"a member after the end-of-archive marker", [&] { return goodTar + makeTar({Member{"FPGA_2_V3.bin", "xyz"}}); },
         false, "after-end", ""},
        {"no end-of-archive marker", [&] { return makeTar(good(), true).left(endMarkerOffset(good())); }, false,
         "end-marker", ""},
    };

    TrustStore noKeys;
    TrustStore withKey;
    QVERIFY(withKey.addKeyFile(pub, nullptr));
    QSet<QString> texts;
    for (const Row &row : rows) {
        const QString file = writeBundle(row.make());
        Error error;
        const std::unique_ptr<Bundle> b = Bundle::open(file, row.keyInstalled ? withKey : noKeys, {}, &error);
        QVERIFY2(!b, row.name);
        QVERIFY2(error.code == "bundle_invalid", qPrintable(QString("%1: %2").arg(row.name, error.code)));
        QVERIFY2(error.rule == row.rule, qPrintable(QString("%1: rule %2: %3").arg(row.name, error.rule, error.text)));
        QVERIFY2(error.member == row.member, qPrintable(QString("%1: member %2").arg(row.name, error.member)));
        QVERIFY2(!texts.contains(error.text), qPrintable(QString("%1: the same text as another row: %2").arg(row.name, error.text)));
        texts.insert(error.text);
        QVERIFY2(leftInTmp().isEmpty(), qPrintable(QString("%1 left %2").arg(row.name, leftInTmp().join(' '))));
    }

    // The good bundle itself passes, so that every row above fails for its own reason.
    Error error;
    QVERIFY2(Bundle::open(writeBundle(goodTar), noKeys, {}, &error), qPrintable(error.text));
}

void TestBundle::manifestShape_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("rule");
    QTest::addColumn<QString>("says");
    const QByteArray sha = QByteArray(64, 'a');
    const auto with = [&](const QByteArray &image, const QByteArray &rest = {}) {
        return QByteArray(R"({"morvex_bundle":1,"release":"2.3.0","created":"2026-12-16T10:00:00Z","images":[)")
            + image + "]" + rest + "}";
    };
    const QByteArray image = R"({"file":"FPGA_1.bin","size":10,"sha256":")" + sha + R"("})";
    QTest::newRow("good") << with(image) << "" << "";
    QTest::newRow("good with all") << with(R"({"file":"MCU_MAIN_1.bin","size":10,"sha256":")" + sha + R"(","version":"1.4"})",
                                           R"(,"description":"d","requires":{"mcu_version":">=1.2.0 <3"})") << "" << "";
    QTest::newRow("not JSON") << QByteArray("{\"morvex_bundle\":1,") << "manifest" << "not JSON";
    QTest::newRow("an array") << QByteArray("[1]") << "manifest" << "not a JSON object";
    QTest::newRow("format 2") << QByteArray(with(image)).replace("\"morvex_bundle\":1", "\"morvex_bundle\":2") << "manifest" << "morvex_bundle";
    QTest::newRow("no release") << QByteArray(with(image)).replace("\"release\":\"2.3.0\",", "") << "manifest" << "release";
    QTest::newRow("bad created") << QByteArray(with(image)).replace("10:00:00Z", "10:00:00") << "manifest" << "created";
    QTest::newRow("unknown field") << with(image, R"(,"require":{})") << "manifest" << "\"require\"";
    QTest::newRow("no images") << with("") << "manifest" << "images";
    QTest::newRow("size as text") << with(QByteArray(image).replace("10", "\"10\"")) << "manifest" << "size";
    QTest::newRow("size not whole") << with(QByteArray(image).replace("10", "10.5")) << "manifest" << "size";
    QTest::newRow("negative size") << with(QByteArray(image).replace("10", "-1")) << "manifest" << "size";
    QTest::newRow("short sha256") << with(QByteArray(image).replace(sha, sha.left(63))) << "manifest" << "sha256";
    QTest::newRow("capital sha256") << with(QByteArray(image).replace(sha, QByteArray(64, 'A'))) << "manifest" << "sha256";
    QTest::newRow("unknown image field") << with(QByteArray(image).replace("\"size\"", "\"part\":1,\"size\"")) << "manifest" << "\"part\"";
    QTest::newRow("bad version") << with(QByteArray(image).replace("}", ",\"version\":\"new\"}")) << "manifest" << "version";
    QTest::newRow("bad range") << with(image, R"(,"requires":{"mcu_version":">=x"})") << "manifest" << "mcu_version";
    QTest::newRow("listed twice") << with(image + "," + image) << "duplicate" << "twice";
    QTest::newRow("parent in a listed name") << with(QByteArray(image).replace("FPGA_1.bin", "../FPGA_1.bin")) << "name-parent" << "..";
    QTest::newRow("the manifest as image") << with(QByteArray(image).replace("FPGA_1.bin", "manifest.json")) << "name" << "keeps";
}

void TestBundle::manifestShape()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, rule);
    QFETCH(QString, says);
    Error error;
    const std::optional<Manifest> m = Manifest::parse(json, &error);
    QCOMPARE(bool(m), rule.isEmpty());
    if (m)
        return;
    QCOMPARE(error.code, QString("bundle_invalid"));
    QCOMPARE(error.rule, rule);
    QVERIFY2(error.text.contains(says), qPrintable(error.text));
}

void TestBundle::limits()
{
    // The manifest: 1048576 bytes are taken, one more is not (see badBundles).
    const QByteArray manifest = manifestFor(images);
    QVector<Member> members{{"manifest.json", manifest + QByteArray(1048576 - manifest.size(), ' ')}};
    for (const Image &i : images)
        members << Member{i.file.toUtf8(), i.bytes};
    Error error;
    QVERIFY2(Bundle::open(writeBundle(makeTar(members)), TrustStore(), {}, &error), qPrintable(error.text));

    // The images may add up to 2147483648 bytes exactly.
    const auto listing = [](double a, double b) {
        return QByteArray(R"({"morvex_bundle":1,"release":"1","created":"2026-12-16T10:00:00Z","images":[)")
            + R"({"file":"SIL_H_1.bin","size":)" + QByteArray::number(a, 'f', 0) + R"(,"sha256":")" + QByteArray(64, 'a') + "\"},"
            + R"({"file":"SIL_H_2.bin","size":)" + QByteArray::number(b, 'f', 0) + R"(,"sha256":")" + QByteArray(64, 'a') + "\"}]}";
    };
    QVERIFY(Manifest::parse(listing(1073741824, 1073741824), &error));
    QVERIFY(!Manifest::parse(listing(1073741824, 1073741825), &error));
    QCOMPARE(error.rule, QString("total-size"));
}

void TestBundle::signatureStates()
{
    const QByteArray manifest = manifestFor(images);
    QVector<Member> members{{"manifest.json", manifest}};
    for (const Image &i : images)
        members << Member{i.file.toUtf8(), i.bytes};
    const QString unsignedFile = writeBundle(makeTar(members), "unsigned.mvx");
    members.insert(1, Member{"manifest.json.sig", signWith(key, manifest)});  // second, as createBundle writes it
    const QString signedFile = writeBundle(makeTar(members), "signed.mvx");
    // Without a key to check it with, a signature is taken anywhere after the manifest.
    members.append(members.takeAt(1));
    const QString signedLast = writeBundle(makeTar(members), "signed-last.mvx");

    // Installed keys: the folders of MORVEX_KEYS_DIRS; a file that is no public key is passed over.
    QVERIFY(QFile::copy(pub, keysDir + "/release.pub.pem"));
    QVERIFY(QFile::copy(key, keysDir + "/private.pem"));
    clitest::writeFile(keysDir + "/notes.txt", "not a key");
    QCOMPARE(TrustStore::installedDirectories(), QStringList{keysDir});
    QStringList warnings;
    const TrustStore installed = TrustStore::installed(&warnings);
    QCOMPARE(installed.size(), 1);
    QCOMPARE(warnings.size(), 2);
    QVERIFY2(warnings.join('\n').contains("notes.txt"), qPrintable(warnings.join('\n')));
    QString why;
    TrustStore other;
    QVERIFY(!other.addKeyFile(key, &why));  // a private key is not a trusted key
    QVERIFY2(why.contains("public key"), qPrintable(why));
    QVERIFY(other.addKeyFile(otherPub, &why));
    QVERIFY(other.addKeyFile(pub, &why));   // either of two keys will do
    QVERIFY(other.addKeyFile(pub, &why));   // the same key twice counts once
    QCOMPARE(other.size(), 2);

    struct Case {
        const char *name;
        QString file;
        const TrustStore *trust;
        bool allowUnsigned;
        Signature::State state;
        const char *warning;  // nullptr: none
    };
    const TrustStore none;
    const QVector<Case> cases = {
        {"signed, key installed", signedFile, &installed, false, Signature::State::Checked, nullptr},
        {"signed, the key among others", signedFile, &other, false, Signature::State::Checked, nullptr},
        {"signed, no key", signedFile, &none, false, Signature::State::NotChecked, "no trusted key is installed"},
        {"signed at the end, no key", signedLast, &none, false, Signature::State::NotChecked, "no trusted key is installed"},
        {"unsigned, no key", unsignedFile, &none, false, Signature::State::Unsigned, "unsigned and no trusted key"},
        {"unsigned, allowed", unsignedFile, &installed, true, Signature::State::Unsigned, "--allow-unsigned"},
    };
    for (const Case &c : cases) {
        OpenOptions options;
        options.allowUnsigned = c.allowUnsigned;
        Error error;
        const std::unique_ptr<Bundle> b = Bundle::open(c.file, *c.trust, options, &error);
        QVERIFY2(b, qPrintable(QString("%1: %2").arg(c.name, error.text)));
        QVERIFY2(b->signature().state == c.state, c.name);
        QCOMPARE(b->warnings().size(), c.warning ? 1 : 0);
        if (c.warning)
            QVERIFY2(b->warnings().first().contains(c.warning), qPrintable(b->warnings().first()));
    }

    // Showing reports what checking refuses.
    OpenOptions show;
    show.enforceTrust = false;
    show.stageImages = false;
    TrustStore wrong;
    QVERIFY(wrong.addKeyFile(otherPub, nullptr));
    Error error;
    std::unique_ptr<Bundle> b = Bundle::open(signedFile, wrong, show, &error);
    QVERIFY2(b, qPrintable(error.text));
    QCOMPARE(b->signature().state, Signature::State::Bad);
    QVERIFY(b->imagePaths().isEmpty());
    QVERIFY(b->folder().isEmpty());
    QCOMPARE(leftInTmp(), QStringList());
}

// A 100 MB bundle refused for what its manifest, its headers or the device decide:
// refused before 1 MB of it is staged. Files of this process may not grow past 1 MiB
// meanwhile, so staging more fails on its own ("staging") where the refusal does not
// come first.
void TestBundle::refusedBeforeStaging_data()
{
    QTest::addColumn<QString>("fault");  // unsigned, missing, extra, requirement
    QTest::addColumn<bool>("gzip");
    QTest::addColumn<QString>("rule");
    for (const char *fault : {"unsigned", "missing", "extra", "requirement"})
        QTest::newRow(fault) << fault << false << (QString(fault) == "requirement" ? "unmet" : fault);
    // Compressed, the headers are read through the decompressed stream: still nothing staged.
    QTest::newRow("missing, gzip") << "missing" << true << "missing";
    QTest::newRow("extra, gzip") << "extra" << true << "extra";
}

void TestBundle::refusedBeforeStaging()
{
    QFETCH(QString, fault);
    QFETCH(bool, gzip);
    QFETCH(QString, rule);
    const qint64 imageSize = 100 * 1000 * 1000;
    const QString file = path("big.mvx");
    const auto removeFile = qScopeGuard([&] { QFile::remove(file); });
    {
        // Listed: the big image, and for "missing" a small one after it that never comes;
        // for "extra" a member follows that the manifest does not list.
        QJsonArray listed{QJsonObject{{"file", "SIL_H_1.bin"}, {"size", double(imageSize)},
                                      {"sha256", QString(64, QLatin1Char('0'))}}};
        if (fault == "missing")
            listed.append(QJsonObject{{"file", "EDID_1.bin"}, {"size", 256}, {"sha256", QString(64, QLatin1Char('0'))}});
        QJsonObject manifestObject{{"morvex_bundle", 1}, {"release", "9"}, {"created", "2026-12-16T10:00:00Z"},
                                   {"images", listed}};
        if (fault == "requirement")
            manifestObject.insert("requires", QJsonObject{{"mcu_version", ">=2"}});
        const QByteArray manifest = QJsonDocument(manifestObject).toJson();
        archive *a = archive_write_new();
        archive_write_set_format_pax_restricted(a);
        if (gzip)
            archive_write_add_filter_gzip(a);
        QVERIFY(archive_write_open_filename(a, QFile::encodeName(file).constData()) == ARCHIVE_OK);
        const auto header = [&](const char *name, qint64 size) {
            archive_entry *e = archive_entry_new();
            archive_entry_copy_pathname(e, name);
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0644);
            archive_entry_set_size(e, size);
            archive_write_header(a, e);
            archive_entry_free(e);
        };
        header("manifest.json", manifest.size());
        archive_write_data(a, manifest.constData(), std::size_t(manifest.size()));
        if (fault != "unsigned") {
            const QByteArray signature = signWith(key, manifest);
            header("manifest.json.sig", signature.size());
            archive_write_data(a, signature.constData(), std::size_t(signature.size()));
        }
        header("SIL_H_1.bin", imageSize);
        const QByteArray piece(1000 * 1000, '\x5a');
        for (qint64 done = 0; done < imageSize; done += piece.size())
            archive_write_data(a, piece.constData(), std::size_t(piece.size()));
        if (fault == "extra") {
            header("FPGA_1.bin", 10);
            archive_write_data(a, "0123456789", 10);
        }
        QCOMPARE(archive_write_close(a), ARCHIVE_OK);
        archive_write_free(a);
    }
    TrustStore withKey;
    QVERIFY(withKey.addKeyFile(pub, nullptr));
    OpenOptions options;
    int asked = 0;
    options.beforeImages = [&](const Manifest &m) {
        ++asked;
        if (m.mcuVersion)  // as a device of version 1.0.0 would answer
            return Error{"requirement", QString(), "unmet", "the device has 1.0.0"};
        return Error{};
    };

    struct rlimit before {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit limit = before;
    limit.rlim_cur = 1024 * 1024;
    const auto restore = qScopeGuard([&] {
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, SIG_DFL);
    });
    std::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    Error error;
    QVERIFY(!Bundle::open(file, withKey, options, &error));
    QVERIFY2(error.rule == rule, qPrintable(error.rule + ": " + error.text));
    // The device is asked only about a bundle whose members are as listed.
    QCOMPARE(asked, fault == "requirement" ? 1 : 0);
    // The limit bites: the same bundle, taken as it is, fails staging it.
    OpenOptions allow;
    allow.allowUnsigned = true;
    QVERIFY(!Bundle::open(file, TrustStore(), allow, &error));
    QVERIFY2(error.rule == (fault == "unsigned" || fault == "requirement" ? "staging" : rule),
             qPrintable(error.rule + ": " + error.text));
    QCOMPARE(leftInTmp(), QStringList());
}

// Staging folders of runs killed before they could remove them go at the next bundle
// run: only ours, by name and owner, and only when the run that made them is gone.
void TestBundle::staleStagingSwept()
{
    QProcess gone;
    gone.start("true", QStringList());
    QVERIFY(gone.waitForStarted());
    const qint64 deadPid = gone.processId();
    QVERIFY(gone.waitForFinished(10000));
    QProcess stillThere;
    stillThere.start("sleep", {"30"});
    QVERIFY(stillThere.waitForStarted());
    const auto stop = qScopeGuard([&] { stillThere.kill(); stillThere.waitForFinished(); });
    const QStringList stale{QString("morvex-bundle-%1-aB3xYz").arg(deadPid)};
    const QStringList kept{QString("morvex-bundle-%1-aB3xYz").arg(stillThere.processId()),  // its run goes on
                           "morvex-bundle-aB3xYz",                                          // no pid in the name
                           "other-999999-aB3xYz"};                                          // not ours
    // The pid of a process that was: `true` ended, and its pid is not taken again so soon.
    QVERIFY(deadPid > 0);
    for (const QString &name : stale + kept) {
        QVERIFY(QDir().mkpath(tmp + '/' + name));
        QVERIFY(clitest::writeFile(tmp + '/' + name + "/FPGA_1.bin", "staged"));
    }
    Error error;
    QVERIFY2(Bundle::open(writeBundle(makeTar({{"manifest.json", manifestFor(images)},
                                               {images.at(0).file.toUtf8(), images.at(0).bytes},
                                               {images.at(1).file.toUtf8(), images.at(1).bytes},
                                               {images.at(2).file.toUtf8(), images.at(2).bytes}})),
                          TrustStore(), {}, &error),
             qPrintable(error.text));
    QStringList left = leftInTmp();
    left.sort();
    QStringList expected = kept;
    expected.sort();
    QCOMPARE(left, expected);
}

void TestBundle::sharedSigningKeyWarned()
{
    const QString shared = path("shared.pem");
    QFile::remove(shared);
    QVERIFY(QFile::copy(key, shared));
    for (const mode_t mode : {mode_t(0600), mode_t(0644)}) {
        QCOMPARE(::chmod(QFile::encodeName(shared).constData(), mode), 0);
        Error error;
        QStringList warnings;
        QVERIFY2(createBundle(path("w.mvx"), "1", "", "", shared, {path(images.at(2).file)}, &error, &warnings),
                 qPrintable(error.text));
        QCOMPARE(warnings.size(), mode == 0600 ? 0 : 1);
        if (mode == 0644)
            QVERIFY2(warnings.first().contains("(mode 0644): chmod go-rwx " + shared), qPrintable(warnings.first()));
    }
}

void TestBundle::gzipBombIsBounded()
{
    // A gzip stream whose image member claims 32 GiB of zeros: 32 MiB on disk, the gzip
    // members of 1 MiB of zeros repeated. The manifest lists 4096 bytes.
    const QByteArray image(4096, '\0');
    const QByteArray manifest = manifestFor({{"FPGA_1_V2.bin", image}});
    const qint64 claimed = qint64(32) * 1024 * 1024 * 1024;
    const QByteArray head = claimingSize({{"manifest.json", manifest}, {"FPGA_1_V2.bin", QByteArray(1024 * 1024, '\0')}}, claimed);
    clitest::writeFile(path("head.tar"), head);
    clitest::writeFile(path("zeros"), QByteArray(1024 * 1024, '\0'));
    QVERIFY(run("sh", {"-c", QString("gzip -c '%1' > '%3' && gzip -c '%2' > '%4'")
                                 .arg(path("head.tar"), path("zeros"), path("head.gz"), path("zeros.gz"))}));
    QByteArray bomb = readFile(path("head.gz"));
    const QByteArray zeros = readFile(path("zeros.gz"));
    for (int i = 0; i < 32 * 1024; ++i)
        bomb += zeros;
    const QString file = writeBundle(bomb);
    QVERIFY(bomb.size() < 64 * 1024 * 1024);

    QElapsedTimer t;
    t.start();
    Error error;
    QVERIFY(!Bundle::open(file, TrustStore(), {}, &error));
    QCOMPARE(error.rule, QString("size"));
    QCOMPARE(error.member, QString("FPGA_1_V2.bin"));
    QVERIFY2(t.elapsed() < 60000, "a hang: the bomb was unpacked");
    QCOMPARE(leftInTmp(), QStringList());

    // The manifest itself as the bomb: refused from its header.
    const QByteArray manifestBomb = claimingSize({{"manifest.json", QByteArray(1024, ' ')}}, claimed);
    QVERIFY(!Bundle::openBytes(manifestBomb, TrustStore(), {}, &error));
    QCOMPARE(error.rule, QString("manifest-size"));
}

void TestBundle::checkForLink_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("link");
    QTest::addColumn<QString>("rule");
    QTest::newRow("EDID 256") << "EDID_1.bin" << qint64(256) << 1 << "";
    QTest::newRow("EDID 257") << "EDID_1.bin" << qint64(257) << 1 << "size-limit";
    QTest::newRow("EDID over the network") << "EDID_1.bin" << qint64(256) << 2 << "part";
    QTest::newRow("network module over serial") << "IP_MODULE_1.bin" << qint64(10) << 1 << "part";
    QTest::newRow("network module") << "IP_MODULE_1.bin" << qint64(10) << 2 << "";
    QTest::newRow("FPGA 32 MiB") << "FPGA_1.bin" << qint64(33554432) << 1 << "";
    QTest::newRow("FPGA 32 MiB + 1") << "FPGA_1.bin" << qint64(33554433) << 1 << "size-limit";
    QTest::newRow("main 32 MiB + 1") << "MCU_MAIN_1.bin" << qint64(33554433) << 1 << "size-limit";
    QTest::newRow("SUB 32 MiB + 1") << "MCU_SUB_1.bin" << qint64(33554433) << 1 << "size-limit";
    QTest::newRow("SIL_L 16 MiB") << "SIL_L_1.bin" << qint64(16777216) << 1 << "";
    QTest::newRow("SIL_L 16 MiB + 1") << "SIL_L_1.bin" << qint64(16777217) << 1 << "size-limit";
    QTest::newRow("SIL_H 128 MiB") << "SIL_H_1.bin" << qint64(134217728) << 1 << "";
    QTest::newRow("SIL_H 128 MiB + 1") << "SIL_H_1.bin" << qint64(134217729) << 1 << "size-limit";
    QTest::newRow("network FPGA at its limit") << "FPGA_1.bin" << qint64(2147481599) << 2 << "";
    QTest::newRow("network FPGA past it") << "FPGA_1.bin" << qint64(2147481600) << 2 << "size-limit";
    QTest::newRow("empty") << "FPGA_1.bin" << qint64(0) << 2 << "size-limit";
}

void TestBundle::checkForLink()
{
    QFETCH(QString, file);
    QFETCH(qint64, size);
    QFETCH(int, link);
    QFETCH(QString, rule);
    Manifest m;
    m.images << ImageEntry{"FPGA_0.bin", 1, QByteArray(64, 'a'), std::nullopt, {}}  // a good one first
             << ImageEntry{file, size, QByteArray(64, 'a'), std::nullopt, {}};
    const Error e = morvex::bundle::checkForLink(m, morvex::linkKindOf(link));
    QCOMPARE(e.rule, rule);
    if (!rule.isEmpty()) {
        QCOMPARE(e.member, file);
        QCOMPARE(e.code, QString("bundle_invalid"));
    }
}

void TestBundle::createRefusals()
{
    clitest::writeFile(path("notes.bin"), "x");
    QDir().mkpath(path("FPGA_dir.bin"));
    for (const auto &[name, size] : {std::pair{"SIL_H_big1.bin", qint64(1073741824)}, std::pair{"SIL_H_big2.bin", qint64(1073741825)}}) {
        QFile sparse(path(name));  // holes: no disk taken
        QVERIFY(sparse.open(QIODevice::WriteOnly) && sparse.resize(size));
    }
    struct Case {
        const char *name;
        QStringList files;
        QString key;
        const char *code;
        const char *rule;
    };
    const QVector<Case> cases = {
        {"a name of no part", {path("FPGA_1_V2.bin"), path("notes.bin")}, {}, "bundle_invalid", "part"},
        {"a missing image", {path("FPGA_1_V2.bin"), path("FPGA_7.bin")}, {}, "bundle_io", "file"},
        {"a folder", {path("FPGA_dir.bin")}, {}, "bundle_io", "file"},
        {"the same name twice", {path("FPGA_1_V2.bin"), path("FPGA_1_V2.bin")}, {}, "bundle_invalid", "duplicate"},
        {"a public key to sign with", {path("FPGA_1_V2.bin")}, pub, "bundle_io", "key"},
        {"over 2 GiB", {path("SIL_H_big1.bin"), path("SIL_H_big2.bin")}, {}, "bundle_invalid", "total-size"},
    };
    for (const Case &c : cases) {
        Error error;
        QVERIFY2(!createBundle(path("out.mvx"), "1.0", "", "", c.key, c.files, &error), c.name);
        QVERIFY2(error.code == c.code && error.rule == c.rule,
                 qPrintable(QString("%1: %2 %3 %4").arg(c.name, error.code, error.rule, error.text)));
        QVERIFY2(!QFileInfo::exists(path("out.mvx")), c.name);
    }
    QCOMPARE(QDir(work.path()).entryList({"out.mvx*"}, QDir::Files | QDir::Hidden), QStringList());
}

void TestBundle::commandLine()
{
    const QString out = path("cli.mvx");
    auto r = clitest::runCli({"bundle", "create", "-o", out, "--release", "2.3.0", "--requires-mcu", ">=1.2.0 <3",
                              "--sign", key, path(images.at(0).file), path(images.at(1).file), "--json"});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    QCOMPARE(r.named("created").size(), 1);
    QCOMPARE(r.named("created").first().value("images").toInt(), 2);
    QCOMPARE(r.named("created").first().value("signed").toBool(), true);

    r = clitest::runCli({"bundle", "verify", out, "--trust-key", pub});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    QVERIFY2(r.out.startsWith("bundle verified: release 2.3.0, 2 images, 105000 bytes; signed by the trusted key "), r.out.constData());

    r = clitest::runCli({"bundle", "show", out, "--json", "--trust-key", pub});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.named("bundle").size(), 1);
    const QJsonObject shown = r.named("bundle").first();
    QCOMPARE(shown.value("release").toString(), QString("2.3.0"));
    QCOMPARE(shown.value("requires").toObject().value("mcu_version").toString(), QString(">=1.2.0 <3"));
    QCOMPARE(shown.value("signature").toObject().value("state").toString(), QString("checked"));
    const QJsonArray listed = shown.value("images").toArray();
    QCOMPARE(listed.size(), 2);
    QCOMPARE(listed.at(0).toObject().value("parts").toObject().value("serial").toString(), QString("MCU_MAIN"));
    QCOMPARE(listed.at(1).toObject().value("sha256").toString(), QString::fromLatin1(sha256Hex(images.at(1).bytes)));
    QCOMPARE(r.named("done").first().value("result").toString(), QString("success"));

    // An installed key, and an unsigned bundle: refused, allowed with the option.
    QVERIFY(QFile::copy(pub, keysDir + "/release.pub.pem"));
    QVERIFY(clitest::runCli({"bundle", "create", "-o", path("u.mvx"), "--release", "1", path(images.at(1).file)}).exitCode == 0);
    r = clitest::runCli({"bundle", "verify", path("u.mvx")});
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains("(bundle_invalid, rule unsigned)\ncause: the bundle is unsigned"), r.err.constData());
    r = clitest::runCli({"bundle", "verify", path("u.mvx"), "--allow-unsigned"});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.err.contains("warning: the bundle is unsigned: accepted because of --allow-unsigned"), r.err.constData());

    // A changed byte: exit 2 with the code, rule and member; in JSON as well.
    QByteArray bytes = readFile(out);
    const int at = bytes.indexOf(images.at(1).bytes.left(64)) + 1000;
    bytes[at] = char(bytes[at] ^ 0x40);
    writeBundle(bytes, "bad.mvx");
    r = clitest::runCli({"bundle", "verify", path("bad.mvx"), "--json"});
    QCOMPARE(r.exitCode, 2);
    QCOMPARE(r.named("error").size(), 1);
    const QJsonObject e = r.named("error").first();
    QCOMPARE(e.value("code").toString(), QString("bundle_invalid"));
    QCOMPARE(e.value("rule").toString(), QString("sha256"));
    QCOMPARE(e.value("member").toString(), QString("FPGA_1_V2.bin"));
    QCOMPARE(r.named("done").first().value("result").toString(), QString("failure"));

    // An image that fits one link only is a warning; one that fits none is refused.
    QVERIFY(clitest::runCli({"bundle", "create", "-o", path("e.mvx"), "--release", "1", "--sign", key,
                             path(images.at(2).file)}).exitCode == 0);
    r = clitest::runCli({"bundle", "verify", path("e.mvx")});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.err.contains("warning: EDID_1.bin names no part that can be loaded over the network link"), r.err.constData());

    // Usage errors.
    const QList<QStringList> usage = {
        {"bundle"},
        {"bundle", "pack", out},
        {"bundle", "create", "--release", "1", path(images.at(1).file)},
        {"bundle", "create", "-o", out, path(images.at(1).file)},
        {"bundle", "create", "-o", out, "--release", "1"},
        {"bundle", "create", "-o", out, "--release", "1", "--requires-mcu", ">=one", path(images.at(1).file)},
        {"bundle", "verify"},
        {"bundle", "verify", out, out},
        {"bundle", "show", out, "--allow-unsigned"},
        {"bundle", "verify", out, "--sign", key},
    };
    for (const QStringList &args : usage) {
        r = clitest::runCli(args);
        QVERIFY2(r.exitCode == 2 && r.err.startsWith("morvex-cli: "), qPrintable(args.join(' ') + ": " + r.err));
    }
    cli::BundleArgs parsed;
    QCOMPARE(cli::parseBundleArgs({"verify", "--trust-key=a.pem", "x.mvx", "--trust-key", "b.pem"}, &parsed), QString());
    QCOMPARE(parsed.trustKeys, QStringList({"a.pem", "b.pem"}));
    QCOMPARE(parsed.file, QString("x.mvx"));
}

// A bundle loads on three devices at once, its images in the manifest's order (not the
// order of the command line that made it), each device ending with the last image
// byte-exact; the private folder is gone afterwards.
void TestBundle::upgradeLoadsInManifestOrder()
{
    const QString out = path("order.mvx");
    QCOMPARE(clitest::runCli({"bundle", "create", "-o", out, "--release", "4.1", path("EDID_1.bin"),
                              path("FPGA_1_V2.bin")})
                 .exitCode,
             0);
    std::vector<std::unique_ptr<devsim::Device>> devices;
    QStringList ports;
    QStringList args{"upgrade", out, "--json", "--history", path("order.sqlite")};
    for (int i = 0; i < 3; ++i) {
        devices.push_back(std::make_unique<devsim::Device>());
        ports << devices.back()->startSerial();
        QVERIFY(!ports.last().isEmpty());
        args << "--port" << ports.last();
    }
    const clitest::Run r = clitest::runCli(args, 120000);
    QCOMPARE(r.exitCode, 0);
    for (int i = 0; i < 3; ++i) {
        QStringList order;
        for (const QJsonObject &e : r.named("image"))
            if (e.value("device").toString() == ports.at(i))
                order << e.value("file").toString();
        QCOMPARE(order, (QStringList{"EDID_1.bin", "FPGA_1_V2.bin"}));
        QVERIFY(devices.at(size_t(i))->imageMatches(images.at(1).bytes));
    }
    // Every line about an image names it as in the bundle, beside the bundle as given:
    // never the private folder it was staged in, gone after the run.
    int aboutImages = 0;
    for (const QJsonObject &e : r.events) {
        if (!e.contains("file"))
            continue;
        ++aboutImages;
        QVERIFY2(!e.value("file").toString().contains('/'), qPrintable(e.value("file").toString()));
        QCOMPARE(e.value("bundle").toString(), out);
    }
    QVERIFY(aboutImages >= 12);
    QCOMPARE(r.named("done").size(), 6);
    for (const QJsonObject &done : r.named("done"))
        QCOMPARE(done.value("result").toString(), QStringLiteral("success"));
    QVERIFY2(leftInTmp().isEmpty(), qPrintable(leftInTmp().join(' ')));
    // The history names the release of each attempt.
    const clitest::Run history = clitest::runCli({"history", "--json", "--history", path("order.sqlite")});
    QCOMPARE(history.events.size(), 6);
    for (const QJsonObject &row : history.events)
        QCOMPARE(row.value("release").toString(), QStringLiteral("4.1"));
}

// Before the first byte: a device outside the release's requirement is refused (exit 2,
// code requirement) and hears version requests only; with --if-changed a device that
// already runs the manifest's version of the main microcontroller is skipped, also with
// version requests only.
void TestBundle::upgradeChecksBeforeSending()
{
    // Empty when the device heard version requests only, else the first other frame.
    const auto otherThanVersionRequests = [](const devsim::Device &device) {
        for (const devsim::Frame &f : device.frames())
            if (f.bytes.size() < 5 || quint8(f.bytes.at(3)) != 0x01)  // PVT, then 0x01: the version request
                return f.bytes.toHex(' ') + " at " + QByteArray::number(f.atMs) + " ms";
        return QByteArray();
    };
    QCOMPARE(clitest::runCli({"bundle", "create", "-o", path("new.mvx"), "--release", "5", "--requires-mcu", ">=2",
                              path("FPGA_1_V2.bin")})
                 .exitCode,
             0);
    devsim::Device old;  // V1.02.03
    const clitest::Run refused = clitest::runCli({"upgrade", path("new.mvx"), "--port", old.startSerial(), "--json",
                                                  "--no-history"});
    QCOMPARE(refused.exitCode, 2);
    QCOMPARE(refused.named("done").last().value("code").toString(), QStringLiteral("requirement"));
    QVERIFY(!old.frames().isEmpty());
    QVERIFY2(otherThanVersionRequests(old).isEmpty(), otherThanVersionRequests(old).constData());

    // MCU_MAIN_V1.2.3.bin: the manifest says 1.2.3, as the device does.
    QVERIFY(clitest::writeFile(path("MCU_MAIN_V1.2.3.bin"), clitest::pattern(4000, 9)));
    QCOMPARE(clitest::runCli({"bundle", "create", "-o", path("same.mvx"), "--release", "1.2.3",
                              path("MCU_MAIN_V1.2.3.bin")})
                 .exitCode,
             0);
    devsim::Device current;
    const clitest::Run skipped = clitest::runCli({"upgrade", path("same.mvx"), "--port", current.startSerial(),
                                                  "--json", "--if-changed", "--no-history"});
    QCOMPARE(skipped.exitCode, 0);
    const QJsonObject done = skipped.named("done").last();
    QCOMPARE(done.value("result").toString(), QStringLiteral("skipped"));
    QCOMPARE(done.value("reason").toString(), QStringLiteral("current"));
    QVERIFY2(otherThanVersionRequests(current).isEmpty(), otherThanVersionRequests(current).constData());
}

// A 100 MB bundle through morvex-cli: a requirement the device does not meet is refused
// after its version request and before the bundle is staged (the program may not write a
// file past 1 MiB: staging would end it with SIGXFSZ); a stop signal while the bundle is
// read ends the run at once as interrupted. Nothing is left in the temporary folder.
void TestBundle::upgradeOfALargeBundle()
{
    constexpr int hangBoundMs = 10000;
    const QString image = path("SIL_H_1.bin");
    QVERIFY(clitest::writeFile(image, QByteArray(100 * 1000 * 1000, '\x5a')));
    const auto removeImage = qScopeGuard([&] { QFile::remove(image); });
    const QString needsTwo = path("needs-two.mvx");
    const QString plain = path("plain.mvx");
    QCOMPARE(clitest::runCli({"bundle", "create", "-o", needsTwo, "--release", "5", "--requires-mcu", ">=2", image}).exitCode, 0);
    QCOMPARE(clitest::runCli({"bundle", "create", "-o", plain, "--release", "5", image}).exitCode, 0);
    const auto removeBundles = qScopeGuard([&] { QFile::remove(needsTwo); QFile::remove(plain); });
    {
        devsim::Device old;  // V1.02.03
        const QString port = old.startSerial();
        QElapsedTimer clock;
        clock.start();
        const clitest::Run r = clitest::runCli({"upgrade", needsTwo, "--port", port, "--json", "--no-history"}, hangBoundMs,
                                               {"sh", "-c", "ulimit -f 1024; exec \"$0\" \"$@\""});
        qInfo("a requirement not met: refused after %lld ms", clock.elapsed());
        QVERIFY2(r.exitCode == 2, r.err.constData());
        const QJsonObject done = r.events.last();
        QCOMPARE(done.value("event").toString(), QStringLiteral("done"));
        QCOMPARE(done.value("code").toString(), QStringLiteral("requirement"));
        QVERIFY2(done.value("cause").toString().contains("has V1.02.03; the release requires >=2"),
                 qPrintable(done.value("cause").toString()));
        QVERIFY(!old.frames().isEmpty());
        for (const devsim::Frame &f : old.frames())
            QVERIFY2(f.bytes.size() >= 5 && quint8(f.bytes.at(3)) == 0x01, f.bytes.toHex(' ').constData());
        QCOMPARE(leftInTmp(), QStringList());
    }
    {
        QProcess p;
        p.start(QStringLiteral(MORVEX_CLI_PATH), {"upgrade", plain, "--port", path("no-port"), "--json", "--no-history"});
        QVERIFY(p.waitForStarted());
        QByteArray seen;
        QElapsedTimer waited;
        waited.start();
        while (!seen.contains("\"start\"") && p.state() == QProcess::Running && waited.elapsed() < hangBoundMs) {
            p.waitForReadyRead(20);
            seen += p.readAllStandardOutput();
        }
        QVERIFY2(seen.contains("\"start\""), "the start line did not come");
        QElapsedTimer clock;
        clock.start();
        ::kill(pid_t(p.processId()), SIGTERM);
        clitest::Run r = clitest::finish(p, hangBoundMs);
        qInfo("SIGTERM while a 100 MB bundle is read: ended after %lld ms", clock.elapsed());
        QVERIFY2(r.exitCode != -1, "it did not end within the bound after SIGTERM");
        QCOMPARE(r.exitCode, 128 + SIGTERM);
        const QJsonObject done = r.events.last();
        QCOMPARE(done.value("event").toString(), QStringLiteral("done"));
        QCOMPARE(done.value("result").toString(), QStringLiteral("interrupted"));
        QCOMPARE(done.value("code").toString(), QStringLiteral("stopped"));
        QVERIFY2(done.value("cause").toString().contains("the reading of the bundle"),
                 qPrintable(done.value("cause").toString()));
        QCOMPARE(leftInTmp(), QStringList());
    }
}

MORVEX_TEST(test_bundle, TestBundle)
#include "test_bundle.moc"
