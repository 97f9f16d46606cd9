// The machine's names for the launch line, read by MIB from files and uname.

#include "app/Sysctl.h"

#include "tests/support/QStringPrinter.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/utsname.h>

namespace {

// Exercises the lookup that turns a MIB, a list of integers, into a machine string. The file and
// refusal tests pass systemString their own table of sources, each pairing a MIB with files to try
// and an optional function, so their outcome doesn't depend on the host. The last test passes no
// table and compares the answer with what uname reports on the running machine.
const QList<int> model = {Sysctl::CTL_HW, Sysctl::HW_MODEL};
const QList<int> machine = {Sysctl::CTL_HW, Sysctl::HW_MACHINE};

struct FileCase
{
    // Becomes the test's suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    QByteArray bytes;
    Sysctl::Result expected;
};

class SysctlFiles : public ::testing::TestWithParam<FileCase>
{
};

TEST_P(SysctlFiles, ValueIsTheTextUpToTheFirstZeroByte)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("value"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(GetParam().bytes);
    // Closing flushes QFile's buffer; without it the lookup could read an empty file.
    file.close();
    // The first file that cannot be read gives way to the next one.
    const QList<Sysctl::Source> sources = {{model, {dir.filePath(QStringLiteral("missing")), path}, {}}};
    EXPECT_EQ(Sysctl::systemString(model, sources), GetParam().expected);
}

// Bytes with an embedded zero need an explicit length, since a plain literal would end at that
// zero: "Board\0junk" is 5 + 1 + 4 = 10. A trailing newline is expected to be dropped too.
INSTANTIATE_TEST_SUITE_P(
        Values, SysctlFiles,
        ::testing::Values(FileCase{"sysfsLine", "ThinkPad T14 Gen 3\n", QStringLiteral("ThinkPad T14 Gen 3")},
                          FileCase{"deviceTreeString", QByteArray("Raspberry Pi 4 Model B\0", 23),
                                   QStringLiteral("Raspberry Pi 4 Model B")},
                          FileCase{"bytesAfterTheZero", QByteArray("Board\0junk", 10), QStringLiteral("Board")},
                          FileCase{"utf8", "Caf\xc3\xa9 PC\n", QStringLiteral("Caf\u00e9 PC")},
                          FileCase{"malformedUtf8", "Bad \xff\xfe name", Sysctl::Error{Sysctl::Error::malformedUTF8}}),
        [](const auto &info) { return std::string(info.param.name); });

TEST(Sysctl, RefusalsCarryTheErrorNumberAndTheSizeStepPrintsIt)
{
    QTemporaryDir dir;
    const QList<Sysctl::Source> sources = {
            {model, {dir.filePath(QStringLiteral("missing"))}, {}},
            {machine,
             {},
             [](QByteArray &) {
                 // The return value is the error number, and the byte array stays untouched.
                 return 4242;
             }},
    };
    ::testing::internal::CaptureStdout();
    // No source has this MIB, which gives the same ENOENT as the missing file below.
    EXPECT_EQ(Sysctl::systemString({Sysctl::CTL_HW, 99}, sources),
              (Sysctl::Result{Sysctl::Error{Sysctl::Error::posixError, ENOENT}}));
    EXPECT_EQ(Sysctl::systemString(model, sources), (Sysctl::Result{Sysctl::Error{Sysctl::Error::posixError, ENOENT}}));
    // An error number no one knows is no POSIX code, and nothing is printed for it.
    EXPECT_EQ(Sysctl::systemString(machine, sources), (Sysctl::Result{Sysctl::Error{Sysctl::Error::unknown, 4242}}));
    // ENOENT is 2, printed once for each of the first two lookups.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "2\n2\n");
}

TEST(Sysctl, MachineClassIsUnamesMachineAndTheLaunchLineJoinsBoth)
{
    struct utsname names = {};
    ASSERT_EQ(::uname(&names), 0);
    EXPECT_EQ(Sysctl::systemString(machine), Sysctl::Result(QString::fromLatin1(names.machine)));
    ::testing::internal::CaptureStdout();
    const QString line = Sysctl::modelAndMachine();
    ::testing::internal::GetCapturedStdout();
    // Only the ending is compared, because the model differs between hosts.
    EXPECT_TRUE(line.endsWith(QLatin1Char('/') + QString::fromLatin1(names.machine))) << line.toStdString();
    EXPECT_FALSE(line.startsWith(QLatin1Char('/'))) << "an unreadable model shows as a word";
}

} // namespace
