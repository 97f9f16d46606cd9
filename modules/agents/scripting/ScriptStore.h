#pragma once

// The scripts of the scripting agent and their file, scripts.json in the agent's data folder.
//
// A script has a stable id (1, 2, …; an id is never given twice, also across restarts: the next
// id is stored with the scripts), a name, its text and two flags: run when the agent is loaded,
// run when it is unloaded. The file is written atomically with mode 0600 (it holds code that can
// drive every device). A file that cannot be read as scripts is renamed aside with the time in
// its name, so that nothing the observer wrote is lost, and the agent starts without scripts.
// Each script also keeps whose rights its unattended runs have (Script::author).
//
// Threads: a ScriptStore belongs to the agent's strand; it has no lock.

#include <QString>

#include <cstddef>
#include <string>
#include <vector>

namespace velnor::agents::scripting {

// The rights a run acts with, from the most to the least: those of a client of this process, of
// a remote client presenting the master token, of any remote client.
enum class Rights { Local, TokenHolder, Remote };
inline Rights least(Rights a, Rights b)
{
    return a < b ? b : a;
}

struct Script
{
    int id = 0;
    std::string name;
    std::string text;
    bool onLoad = false;
    bool onUnload = false;
    // The rights its on-load and on-unload runs act with, which no client chose at that moment:
    // those of the client that last wrote its text, lowered to those of any client that turned
    // one of its flags on since. Kept in the file as "author"; a file without it is taken as
    // written locally.
    Rights author = Rights::Local;
};

class ScriptStore
{
public:
    static constexpr const char *fileName = "scripts.json";
    static constexpr size_t maxTextBytes = 1024 * 1024;
    static constexpr size_t maxNameBytes = 127;
    static constexpr size_t maxScripts = 1000;

    // The file in `folder`; nothing is read yet.
    explicit ScriptStore(const QString &folder);

    // Reads the file. "" when it was read or there is none yet; otherwise what happened to it
    // ("scripts.json could not be read (…); kept as scripts.json.20261215-212233.bad"), and the
    // store is empty.
    QString load();
    // Writes every script; "" on success, else the reason (the file on disk is then unchanged).
    QString save() const;

    QString filePath() const { return filePath_; }
    const std::vector<Script> &scripts() const { return scripts_; }
    Script *find(int id);
    // Adds a script with the next id and returns it.
    Script &add(const std::string &name, const std::string &text);
    void remove(int id);
    int nextId() const { return nextId_; }

private:
    QString filePath_;
    std::vector<Script> scripts_; // by id
    int nextId_ = 1;
};

} // namespace velnor::agents::scripting
