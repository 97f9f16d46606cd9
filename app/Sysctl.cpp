/*
 * Looks up a machine value by its MIB and turns its bytes into text or an Error. systemString
 * finds the matching Source, tries its files in order, falls back to its read function, then trims
 * and decodes the bytes. A value that cannot be found or read goes through reportedFailure, which
 * prints known error numbers, whereas bytes that are not UTF-8 come back as an Error without
 * output. modelAndMachine joins two such lookups and puts a word in place of a failed or empty
 * one.
 */
#include "app/Sysctl.h"

#include <QFile>
#include <QStringDecoder>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/utsname.h>

namespace {

Sysctl::Error failure(int code)
{
    // glibc names every error number it knows; anything else is not a POSIX error code.
    if (code > 0 && strerrorname_np(code))
        return {Sysctl::Error::posixError, code};
    return {Sysctl::Error::unknown, code};
}

// The first step of a read, asking for the value's size, reports what failed on standard output.
Sysctl::Error reportedFailure(int code)
{
    const Sysctl::Error error = failure(code);
    if (error.kind == Sysctl::Error::posixError) {
        std::printf("%d\n", code);
        std::fflush(stdout);
    }
    return error;
}

// Reads a whole small file; 0 or an errno.
int readFile(const QString &path, QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return file.error() == QFileDevice::PermissionsError ? EACCES : ENOENT;
    // At most 4096 bytes are taken; a longer file is cut there without an error.
    bytes = file.read(4096);
    return file.error() == QFileDevice::NoError ? 0 : EIO;
}

} // namespace

QList<Sysctl::Source> Sysctl::machineSources()
{
    return {
            {{CTL_HW, HW_MACHINE},
             {},
             [](QByteArray &bytes) {
                 struct utsname names = {};
                 if (::uname(&names) != 0)
                     return errno;
                 bytes = QByteArray(names.machine,
                                    static_cast<qsizetype>(strnlen(names.machine, sizeof names.machine)));
                 return 0;
             }},
            {{CTL_HW, HW_MODEL},
             {QStringLiteral("/sys/class/dmi/id/product_name"), QStringLiteral("/proc/device-tree/model")},
             {}},
    };
}

Sysctl::Result Sysctl::systemString(const QList<int> &mib)
{
    return systemString(mib, machineSources());
}

Sysctl::Result Sysctl::systemString(const QList<int> &mib, const QList<Source> &sources)
{
    const Source *source = nullptr;
    for (const Source &s : sources) {
        if (s.mib == mib)
            source = &s;
    }
    if (!source)
        return reportedFailure(ENOENT);

    QByteArray bytes;
    // With no files this ENOENT stands and read gets its turn. With several, the last file's code
    // is kept: EACCES and then ENOENT reports ENOENT.
    int code = ENOENT;
    for (const QString &path : source->files) {
        if ((code = readFile(path, bytes)) == 0)
            break;
    }
    if (code != 0 && source->read)
        code = source->read(bytes);
    if (code != 0)
        return reportedFailure(code);

    // The zero byte goes first, since it can hide the newline: "Board\n\0" becomes "Board\n" and
    // then "Board".
    const qsizetype zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    if (bytes.endsWith('\n'))
        bytes.chop(1);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder converts lazily: assigning to a QString runs it, so hasError has a meaning only
    // after this line.
    QString text = decoder(bytes);
    if (decoder.hasError())
        return Error{Error::malformedUTF8};
    return text;
}

QString Sysctl::modelAndMachine()
{
    const auto text = [](const Result &result) {
        const QString *value = std::get_if<QString>(&result);
        return value && !value->isEmpty() ? *value : QStringLiteral("unknown");
    };
    const QString model = text(systemString({CTL_HW, HW_MODEL}));
    const QString machine = text(systemString({CTL_HW, HW_MACHINE}));
    return model + QLatin1Char('/') + machine;
}
