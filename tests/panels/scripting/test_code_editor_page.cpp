// The committed editor page is the one its sources build, and is what the editor compiles in; the
// page's sources never reach the bundle's share folder.

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

const QString pageFolder = QStringLiteral(VELNOR_SOURCE_DIR "/resources/codeeditor");

QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace

TEST(CodeEditorPage, RecordedHashesMatchTheSourcesAndCoverEveryOne)
{
    const QByteArray recorded = readAll(pageFolder + QStringLiteral("/dist/SOURCES.sha256"));
    ASSERT_FALSE(recorded.isEmpty());
    QStringList listed;
    for (const QByteArray &line : recorded.split('\n')) {
        if (line.isEmpty())
            continue;
        const int blank = line.indexOf("  ");
        ASSERT_EQ(blank, 64) << line.constData();
        const QString path = QString::fromUtf8(line.mid(blank + 2));
        listed << path;
        const QByteArray contents = readAll(pageFolder + QLatin1Char('/') + path);
        ASSERT_FALSE(contents.isEmpty()) << path.toStdString();
        EXPECT_EQ(QCryptographicHash::hash(contents, QCryptographicHash::Sha256).toHex(), line.left(64))
                << path.toStdString() << " changed since dist/index.html was built: run build.sh";
    }
    // Every source file and the lock file are recorded, so that no change goes unnoticed.
    QStringList expected{QStringLiteral("build.sh"), QStringLiteral("package-lock.json"),
                         QStringLiteral("package.json")};
    for (const QString &name : QDir(pageFolder + QStringLiteral("/src")).entryList(QDir::Files))
        expected << QStringLiteral("src/") + name;
    expected.sort();
    listed.sort();
    EXPECT_EQ(listed, expected);
}

TEST(CodeEditorPage, CompiledInPageIsTheCommittedOne)
{
    const QByteArray committed = readAll(pageFolder + QStringLiteral("/dist/index.html"));
    ASSERT_FALSE(committed.isEmpty());
    EXPECT_TRUE(readAll(QStringLiteral(":/CodeMirrorView/index.html")) == committed);
}

TEST(CodeEditorPage, SourcesStayOutOfTheShareFolder)
{
    const QDir share(QStringLiteral(VELNOR_BUILD_DIR "/share/velnor-y2"));
    ASSERT_TRUE(share.exists());
    EXPECT_FALSE(share.exists(QStringLiteral("codeeditor")));
    // Nor any of its files elsewhere in the folder.
    const QStringList pageFiles{QStringLiteral("package.json"), QStringLiteral("package-lock.json"),
                                QStringLiteral("editor.js"), QStringLiteral("SOURCES.sha256")};
    QDirIterator it(share.path(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        EXPECT_FALSE(pageFiles.contains(it.fileName())) << it.filePath().toStdString();
    }
}
