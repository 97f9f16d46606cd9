#pragma once

// The machine's names for the launch information line, read the way the kernel's sysctl
// interface names them: by a management information base (MIB), a list of integers. On Linux the
// values come from /sys/class/dmi/id (or the device tree on boards without DMI) and uname.
//
// Only the two values the launch line needs are known:
//   {CTL_HW, HW_MACHINE} = {6, 1}  the machine class (uname's machine, such as "x86_64");
//   {CTL_HW, HW_MODEL}   = {6, 2}  the hardware model (such as "ThinkPad T14 Gen 3").
// Any other MIB fails as the kernel refuses an unknown one: with ENOENT.

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <variant>

class Sysctl
{
public:
    static constexpr int CTL_HW = 6;
    static constexpr int HW_MACHINE = 1;
    static constexpr int HW_MODEL = 2;

    struct Error
    {
        enum Kind {
            posixError,   // the request was refused; `code` holds the POSIX error number
            unknown,      // it failed with a number that is no known POSIX error code
            malformedUTF8 // the value's bytes are not valid UTF-8
        };
        Kind kind;
        int code = 0;
        bool operator==(const Error &) const = default;
    };
    using Result = std::variant<QString, Error>;

    // Where one value is read from: the first of `files` that can be read, else `read` when set.
    // A value is the bytes up to the first zero byte, without the line's trailing newline.
    struct Source
    {
        QList<int> mib;
        QStringList files;
        // Reads the value into `bytes`; 0 or an errno.
        std::function<int(QByteArray &bytes)> read;
    };

    // The value of `mib`. A failure to find the value prints its error number on standard output.
    static Result systemString(const QList<int> &mib);
    static Result systemString(const QList<int> &mib, const QList<Source> &sources);

    // The sources of this machine.
    static QList<Source> machineSources();

    // "model/machine" for the launch line; a value that cannot be read shows as "unknown".
    static QString modelAndMachine();
};
