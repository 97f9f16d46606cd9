#pragma once

#include <QString>

// Where the application's parts live. An installed application and the build tree share one
// shape:
//   <root>/bin/velnor-y2          the executable
//   <root>/lib/velnor-y2/         the bus library, driver and agent modules ("frameworks")
//   <root>/share/velnor-y2/       interface files, the driver list, pages, kernels ("resources")
// The per-user container (settings aside) is the application's data folder.
class Bundle
{
public:
    explicit Bundle(const QString &rootPath);

    // The bundle whose bin/ folder holds this executable.
    static Bundle fromExecutable(const QString &executablePath);

    // The running application's bundle, made once: the folder named by the environment variable
    // VELNOR_BUNDLE_ROOT when it is set (tests, tools), else found from /proc/self/exe.
    static const Bundle &application();

    QString rootPath() const { return m_root; }
    QString executableFolder() const;
    QString frameworksFolder() const;
    QString resourceFolder() const;

    // The path of resource "<name>.<type>" in the resource folder, or an empty text when there is
    // no such file.
    QString resourcePath(const QString &name, const QString &type) const;

    // The per-user container: the application's data folder (not created here).
    static QString containerFolder();

    static QString identifier();
    // The last dot-separated part of the identifier.
    static QString defaultServiceName();
    static QString shortVersion();
    static QString buildVersion();

private:
    QString m_root;
};
