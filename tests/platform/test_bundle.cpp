/*
 * Checks how a Bundle turns an executable's path or a root folder into its bin, lib and share
 * folders, and when a resource lookup gives a path. The first two tests build a Bundle of their
 * own, from a plain string and from a temporary folder. The later ones read the application's
 * shared Bundle and its static identity strings, so they depend on the build tree and the
 * environment the suite sets up.
 */
#include "platform/Bundle.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

TEST(Bundle, FoldersDeriveFromTheExecutablesLocation)
{
    const Bundle bundle = Bundle::fromExecutable(QStringLiteral("/opt/velnor/bin/velnor-y2"));
    EXPECT_EQ(bundle.rootPath(), QStringLiteral("/opt/velnor"));
    EXPECT_EQ(bundle.executableFolder(), QStringLiteral("/opt/velnor/bin"));
    EXPECT_EQ(bundle.frameworksFolder(), QStringLiteral("/opt/velnor/lib/velnor-y2"));
    EXPECT_EQ(bundle.resourceFolder(), QStringLiteral("/opt/velnor/share/velnor-y2"));
}

TEST(Bundle, ResourcePathIsEmptyUnlessTheFileExists)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    // Creates the parent folder the file below needs, and a folder whose name is "drivers.xml"
    // plus ".d", so that the last check meets an entry that exists but is no file.
    QDir(root.path()).mkpath(QStringLiteral("share/velnor-y2/drivers.xml.d"));
    QFile file(root.path() + QStringLiteral("/share/velnor-y2/drivers.xml"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    const Bundle bundle(root.path());
    EXPECT_EQ(bundle.resourcePath(QStringLiteral("drivers"), QStringLiteral("xml")), file.fileName());
    EXPECT_TRUE(bundle.resourcePath(QStringLiteral("missing"), QStringLiteral("xml")).isEmpty());
    // A folder is not a resource file.
    EXPECT_TRUE(bundle.resourcePath(QStringLiteral("drivers.xml"), QStringLiteral("d")).isEmpty());
}

TEST(Bundle, TheBuildTreeHasTheBundlesShape)
{
    // The suite points VELNOR_BUNDLE_ROOT at the build tree.
    const Bundle &bundle = Bundle::application();
    // Canonical paths resolve symbolic links, so two spellings of one folder compare equal.
    EXPECT_EQ(QFileInfo(bundle.rootPath()).canonicalFilePath(),
              QFileInfo(QStringLiteral(VELNOR_BUILD_DIR)).canonicalFilePath());
    EXPECT_TRUE(QFileInfo(bundle.executableFolder() + QStringLiteral("/velnor-y2")).isExecutable());
    EXPECT_TRUE(QFileInfo(bundle.resourceFolder()).isDir());
    EXPECT_TRUE(QFileInfo(bundle.frameworksFolder()).isDir());
}

TEST(Bundle, ServiceNameIsTheIdentifiersLastPart)
{
    EXPECT_EQ(Bundle::defaultServiceName(), Bundle::identifier().section(QLatin1Char('.'), -1));
    EXPECT_FALSE(Bundle::defaultServiceName().contains(QLatin1Char('.')));
    EXPECT_FALSE(Bundle::shortVersion().isEmpty());
}
