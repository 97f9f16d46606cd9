#pragma once

// One entry of the bus driver list: a driver module that the bus library loads into this process,
// or an INDI driver executable that it runs as a subprocess. A Driver loads and unloads itself,
// remembers the choice in the setting "load_<name>" and keeps the own device's "DRIVERS" in step.

#include <velnor.h>

#include <QString>

#include <atomic>

class Driver
{
public:
    // An executable's path is resolved in the per-user "Drivers" folder, then in the system's INDI
    // driver folder; when neither holds it, the path is the bare name.
    Driver(const QString &name, const QString &label, const QString &version, bool library);
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;

    const QString name;
    const QString label;
    const QString version;
    const bool library;
    // True while loaded. Written by load and unload on whichever thread calls them.
    std::atomic<bool> state{false};
    const QString path;
    // Filled by the library on loading.
    velnor_driver_entry *driver = nullptr;
    velnor_subprocess_entry *subprocess = nullptr;

    // The label, with " [INDI]" behind it for an executable.
    QString description() const;
    // Loads the driver unless it is loaded; returns the state afterwards. Blocks for the library call.
    bool load();
    // Unloads the driver if it is loaded; a refusal keeps it loaded and is logged.
    void unload();
    // For an executable that ended for good by itself: frees its entry and shows it unloaded in
    // "DRIVERS", so that switching it on starts it afresh. The setting keeps the user's choice.
    void ended();

    // Where an executable driver of this name is found, or an empty text.
    static QString executablePath(const QString &name);
    // The system's folder of INDI driver executables.
    static QString systemDriverFolder();

private:
    void remember();
};
