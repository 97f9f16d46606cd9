/*
 * Keeps the agent's scripts in memory, ordered by id, and moves them to and from one JSON file.
 * load reads the whole file or nothing: a single bad entry makes parse refuse it, and the file is
 * then renamed aside and the store left empty. add, remove and changes made through find touch
 * memory only, and reach the disk when save is called.
 */
#include "modules/agents/scripting/ScriptStore.h"

#include "modules/agents/common/AgentConfig.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <algorithm>
#include <set>

namespace velnor::agents::scripting {

namespace {

// These words are what parse compares with, so both must change together.
QString authorName(Rights rights)
{
    switch (rights) {
    case Rights::Local: return QStringLiteral("local");
    case Rights::TokenHolder: return QStringLiteral("token holder");
    case Rights::Remote: break;
    }
    return QStringLiteral("remote");
}

// Reads the scripts of a parsed file; "" when every member had the form it must have.
QString parse(const QJsonObject &root, std::vector<Script> &scripts, int &nextId)
{
    if (!root.value("scripts").isArray())
        return QStringLiteral("no list of scripts");
    std::set<int> seen;
    int highest = 0;
    for (const QJsonValue &value : root.value("scripts").toArray()) {
        const QJsonObject o = value.toObject();
        const QJsonValue id = o.value("id"), name = o.value("name"), text = o.value("script");
        // A value that is not an object gives an empty `o`, so the reads above do no harm before
        // this check.
        if (!value.isObject() || !id.isDouble() || !name.isString() || !text.isString())
            return QStringLiteral("a script without id, name or text");
        Script script;
        script.id = id.toInt();
        // The id must be a whole number from 1 that fits an int: 2.5 has no equal int, and a
        // second 7 fails the insert.
        if (script.id < 1 || double(script.id) != id.toDouble() || !seen.insert(script.id).second)
            return QStringLiteral("a script with a bad or repeated id");
        script.name = name.toString().toStdString();
        script.text = text.toString().toStdString();
        // Counted in UTF-8 bytes, not characters: a name of 64 two-byte letters takes 128 and is
        // refused.
        if (script.name.size() > ScriptStore::maxNameBytes || script.text.size() > ScriptStore::maxTextBytes)
            return QStringLiteral("a script over the limits");
        script.onLoad = o.value("onLoad").toBool(false);
        script.onUnload = o.value("onUnload").toBool(false);
        const QString author = o.value("author").toString(QStringLiteral("local"));
        // An unknown word gets the fewest rights, so a damaged entry cannot gain any.
        script.author = author == QLatin1String("local")          ? Rights::Local
                        : author == QLatin1String("token holder") ? Rights::TokenHolder
                                                                  : Rights::Remote;
        highest = std::max(highest, script.id);
        scripts.push_back(std::move(script));
    }
    if (scripts.size() > ScriptStore::maxScripts)
        return QStringLiteral("more than %1 scripts").arg(ScriptStore::maxScripts);
    const QJsonValue next = root.value("nextId");
    // The stored number keeps the ids of removed scripts from coming back: with a highest id of 5,
    // a stored 9 gives 9, while a stored 3 or none gives 6.
    nextId = std::max(highest + 1, next.isDouble() ? next.toInt() : 1);
    std::sort(scripts.begin(), scripts.end(), [](const Script &a, const Script &b) { return a.id < b.id; });
    return {};
}

} // namespace

ScriptStore::ScriptStore(const QString &folder)
    : filePath_(folder + u'/' + QLatin1String(fileName))
{}

QString ScriptStore::load()
{
    scripts_.clear();
    nextId_ = 1;
    QFile file(filePath_);
    // No file yet is the normal first start, not a problem to report.
    if (!file.exists())
        return {};
    QString problem;
    if (!file.open(QIODevice::ReadOnly)) {
        problem = file.errorString();
    } else if (file.size() > qint64(maxScripts) * qint64(maxTextBytes + maxNameBytes) * 7) {
        // Larger than the most scripts can take even with every character escaped.
        problem = QStringLiteral("too large");
    } else {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
        if (error.error != QJsonParseError::NoError)
            problem = error.errorString();
        else if (!document.isObject())
            problem = QStringLiteral("not an object");
        else
            problem = parse(document.object(), scripts_, nextId_);
    }
    // Closed before the rename below.
    file.close();
    if (problem.isEmpty())
        return {};
    // parse may have added scripts before it met the bad one.
    scripts_.clear();
    nextId_ = 1;
    // The time names it; a second damaged file within the same second gets a number too, so that
    // no file kept aside is ever replaced.
    const QString stem = filePath_ + u'.' + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = stem + ".bad";
    // Tries "….bad", then "…-2.bad" up to "…-999.bad". If all are taken, QFile::rename fails
    // rather than replace a file.
    for (int n = 2; QFile::exists(aside) && n < 1000; ++n)
        aside = stem + u'-' + QString::number(n) + ".bad";
    if (!QFile::rename(filePath_, aside))
        return QStringLiteral("%1 could not be read (%2) nor be kept aside as %3")
                .arg(QLatin1String(fileName), problem, aside);
    return QStringLiteral("%1 could not be read (%2); kept as %3").arg(QLatin1String(fileName), problem, aside);
}

QString ScriptStore::save() const
{
    QJsonArray list;
    for (const Script &script : scripts_)
        list.append(QJsonObject{{"id", script.id},
                                {"name", QString::fromStdString(script.name)},
                                {"script", QString::fromStdString(script.text)},
                                {"onLoad", script.onLoad},
                                {"onUnload", script.onUnload},
                                {"author", authorName(script.author)}});
    const QJsonObject root{{"version", 1}, {"nextId", nextId_}, {"scripts", list}};
    return writeFileAtomically(filePath_, QJsonDocument(root).toJson(QJsonDocument::Indented));
}

// The pointer leads into the vector, so it holds only until the next add, remove or load. Null
// when no script has the id.
Script *ScriptStore::find(int id)
{
    for (Script &script : scripts_)
        if (script.id == id)
            return &script;
    return nullptr;
}

// The new id is above those present, so appending keeps the order by id. The limits are the
// caller's to check, as parse refuses a whole file that exceeds them. Both flags start off and the
// author starts as Local; the returned reference is for setting them, before another add can move
// the scripts.
Script &ScriptStore::add(const std::string &name, const std::string &text)
{
    Script script;
    script.id = nextId_++;
    script.name = name;
    script.text = text;
    scripts_.push_back(std::move(script));
    return scripts_.back();
}

void ScriptStore::remove(int id)
{
    // An unknown id changes nothing. `nextId_` stays as it is, so the removed id is not given
    // again.
    std::erase_if(scripts_, [id](const Script &script) { return script.id == id; });
}

} // namespace velnor::agents::scripting
