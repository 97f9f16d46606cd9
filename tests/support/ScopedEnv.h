#pragma once

// An environment variable set (or cleared, with no value) for the life of the object, and restored
// as it was when the object goes.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <optional>

namespace testsupport {

class ScopedEnv
{
public:
    ScopedEnv(const char *name, const std::optional<QString> &value)
        : name_(name)
        , had_(qEnvironmentVariableIsSet(name))
        , old_(qgetenv(name))
    {
        if (value)
            qputenv(name, QFile::encodeName(*value));
        else
            qunsetenv(name);
    }
    ~ScopedEnv()
    {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *name_;
    bool had_;
    QByteArray old_;
};

} // namespace testsupport
