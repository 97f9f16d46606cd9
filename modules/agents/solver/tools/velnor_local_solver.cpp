// velnor-local-solver: the local solving service (LocalSolverService.h) as a program. It listens
// on 127.0.0.1 unless told otherwise, prints the address it listens on, publishes itself as
// "_astrometry._tcp" over Bonjour (nothing fails where no avahi-daemon runs), and stops on SIGINT
// or SIGTERM, ending a running solve first. Listening beyond loopback needs a token, which every
// client then sends ("Authorization: Bearer <token>"): from the file --token-file names (its first
// line), else from the environment's VELNOR_LOCAL_SOLVER_TOKEN; never on the command line, where
// every user of the computer could read it.

#include "modules/agents/common/AgentConfig.h"
#include "modules/agents/solver/tools/LocalSolverService.h"
#include "platform/bonjour/Bonjour.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QHostInfo>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The two ends of the socket pair that carries a stop signal into the event loop: onStopSignal
// writes to end 1, and the notifier in main watches end 0. Both are -1 until main makes the pair,
// which it does before it installs the handlers, so the handler finds a real descriptor.
int signalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls are allowed. write() is one of them;
// QCoreApplication::quit() and printing are not, so the handler leaves a byte and the event loop
// does the rest.
void onStopSignal(int)
{
    const char byte = 1;
    // The result is dropped because a signal handler has no way to report it; the named variable
    // keeps the compiler from warning.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

void printLine(const QString &line)
{
    // The temporary from toLocal8Bit() lives until the end of this statement, so the pointer stays
    // valid for the whole fputs call.
    std::fputs(line.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    // Standard output is fully buffered when it is a file or a pipe; without the flush a log
    // reader would see lines late.
    std::fflush(stdout);
}

} // namespace

// Exit codes: 2 for an option value or token that cannot be used, 1 when the socket pair or the
// listening fails, otherwise what the event loop returns.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velnor-local-solver"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
            QStringLiteral("A plate-solving service for the local network: PUT /api/upload, GET /api/status."));
    parser.addHelpOption();
    const QCommandLineOption listenOption(QStringLiteral("listen"),
                                          QStringLiteral("The address to listen on (default 127.0.0.1)."),
                                          QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("The port to listen on; 0 takes any free port (default 8090)."),
                                        QStringLiteral("port"), QStringLiteral("8090"));
    // No default value is given here, so that an absent option yields an empty list and main can
    // put in the default folders itself.
    const QCommandLineOption indexOption(
            QStringLiteral("index"),
            QStringLiteral("A folder of astrometry.net index files; may be repeated (default /usr/share/astrometry and "
                           "the agents' data folder's astrometry/)."),
            QStringLiteral("folder"));
    const QCommandLineOption nameOption(QStringLiteral("name"),
                                        QStringLiteral("The name it is published under (default "
                                                       "\"velnor-local-solver on <host>\")."),
                                        QStringLiteral("name"));
    const QCommandLineOption typeOption(QStringLiteral("service-type"),
                                        QStringLiteral("The Bonjour service type (default _astrometry._tcp)."),
                                        QStringLiteral("type"), QStringLiteral("_astrometry._tcp"));
    const QCommandLineOption noPublishOption(QStringLiteral("no-publish"),
                                             QStringLiteral("Do not publish the service over Bonjour."));
    const QCommandLineOption solverOption(QStringLiteral("solve-field"),
                                          QStringLiteral("The solve-field program (default: solve-field on PATH)."),
                                          QStringLiteral("program"), QStringLiteral("solve-field"));
    const QCommandLineOption maxUploadOption(QStringLiteral("max-upload"),
                                             QStringLiteral("The largest upload in bytes (default 1 GiB)."),
                                             QStringLiteral("bytes"), QString::number(qint64(1) << 30));
    const QCommandLineOption idleOption(QStringLiteral("idle-timeout"),
                                        QStringLiteral("Seconds a connection may stay silent (default 120)."),
                                        QStringLiteral("seconds"), QStringLiteral("120"));
    const QCommandLineOption headOption(
            QStringLiteral("head-timeout"),
            QStringLiteral("Seconds a request's line and headers may take from their first byte (default 30)."),
            QStringLiteral("seconds"), QStringLiteral("30"));
    const QCommandLineOption maxHeldOption(
            QStringLiteral("max-held"),
            QStringLiteral("The most bytes of uploads held at once, received and waiting (default 2 GiB)."),
            QStringLiteral("bytes"), QString::number(qint64(2) << 30));
    const QCommandLineOption maxPixelsOption(
            QStringLiteral("max-pixels"),
            QStringLiteral("The most pixels a frame may have, colours and planes counted (default 160000000)."),
            QStringLiteral("pixels"), QStringLiteral("160000000"));
    const QCommandLineOption tokenFileOption(
            QStringLiteral("token-file"),
            QStringLiteral("A file whose first line is the token clients must send; required when listening beyond "
                           "loopback unless VELNOR_LOCAL_SOLVER_TOKEN is set."),
            QStringLiteral("file"));
    parser.addOptions({listenOption, portOption, indexOption, nameOption, typeOption, noPublishOption, solverOption,
                       maxUploadOption, idleOption, headOption, maxHeldOption, maxPixelsOption, tokenFileOption});
    // Ends the process by itself for --help and for unknown options, so the code below sees only a
    // command line that parsed.
    parser.process(app);

    velnor::solver::local::ServiceSettings settings;
    // Only literal IPv4 or IPv6 addresses are parsed; a host name such as "localhost" is not
    // looked up and ends here.
    if (!settings.listenAddress.setAddress(parser.value(listenOption))) {
        std::fprintf(stderr, "velnor-local-solver: not an address: %s\n", qPrintable(parser.value(listenOption)));
        return 2;
    }
    // Shared by the number conversions below: each overwrites it, so it must be tested before the
    // next one.
    bool valid = false;
    const uint port = parser.value(portOption).toUInt(&valid);
    // The range is tested before the narrowing to quint16, where 65536 would become 0 and quietly
    // mean "any free port".
    if (!valid || port > 65535) {
        std::fprintf(stderr, "velnor-local-solver: not a port: %s\n", qPrintable(parser.value(portOption)));
        return 2;
    }
    settings.port = quint16(port);
    // Plain digits only: "1G" fails the conversion. The default goes through the same parsing, as
    // the text "1073741824".
    const qint64 maxUpload = parser.value(maxUploadOption).toLongLong(&valid);
    if (!valid || maxUpload <= 0) {
        std::fprintf(stderr, "velnor-local-solver: not a size: %s\n", qPrintable(parser.value(maxUploadOption)));
        return 2;
    }
    settings.maxUploadBytes = maxUpload;
    const int idleSeconds = parser.value(idleOption).toInt(&valid);
    // The upper bound of one day also keeps the milliseconds within an int: 86400 * 1000 is
    // 86,400,000, far below 2,147,483,647.
    if (!valid || idleSeconds <= 0 || idleSeconds > 86400) {
        std::fprintf(stderr, "velnor-local-solver: not a time-out: %s\n", qPrintable(parser.value(idleOption)));
        return 2;
    }
    settings.idleTimeoutMs = idleSeconds * 1000;
    const int headSeconds = parser.value(headOption).toInt(&valid);
    if (!valid || headSeconds <= 0 || headSeconds > 86400) {
        std::fprintf(stderr, "velnor-local-solver: not a time-out: %s\n", qPrintable(parser.value(headOption)));
        return 2;
    }
    settings.headTimeoutMs = headSeconds * 1000;
    const qint64 maxHeld = parser.value(maxHeldOption).toLongLong(&valid);
    if (!valid || maxHeld <= 0) {
        std::fprintf(stderr, "velnor-local-solver: not a size: %s\n", qPrintable(parser.value(maxHeldOption)));
        return 2;
    }
    settings.maxHeldBytes = maxHeld;
    const qint64 maxPixels = parser.value(maxPixelsOption).toLongLong(&valid);
    if (!valid || maxPixels <= 0) {
        std::fprintf(stderr, "velnor-local-solver: not a pixel count: %s\n", qPrintable(parser.value(maxPixelsOption)));
        return 2;
    }
    settings.maxPixels = maxPixels;
    // The file wins over the environment: once the option is given, the variable is not consulted,
    // even if the file turns out empty.
    if (parser.isSet(tokenFileOption)) {
        QFile file(parser.value(tokenFileOption));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "velnor-local-solver: cannot read the token file %s: %s\n",
                         qPrintable(file.fileName()), qPrintable(file.errorString()));
            return 2;
        }
        // Reads at most 4096 bytes of the first line; trimming removes the line ending, so
        // "abc\r\n" gives "abc".
        settings.token = file.readLine(4096).trimmed();
    } else {
        // An unset variable gives an empty token, which means no token is asked for; the check on
        // the listening address below decides whether that is allowed.
        settings.token = qgetenv("VELNOR_LOCAL_SOLVER_TOKEN").trimmed();
    }
    // Without this check an empty file would start a loopback service that asks for no token,
    // although the user asked for one.
    if (parser.isSet(tokenFileOption) && settings.token.isEmpty()) {
        std::fprintf(stderr, "velnor-local-solver: the token file %s holds no token\n",
                     qPrintable(parser.value(tokenFileOption)));
        return 2;
    }
    if (!settings.listenAddress.isLoopback() && settings.token.isEmpty()) {
        std::fprintf(stderr,
                     "velnor-local-solver: listening on %s reaches beyond this computer and needs a token: give "
                     "one with --token-file or VELNOR_LOCAL_SOLVER_TOKEN\n",
                     qPrintable(settings.listenAddress.toString()));
        return 2;
    }
    // Folders given with --index replace the default ones; they are not added to them.
    settings.indexFolders = parser.values(indexOption);
    if (settings.indexFolders.isEmpty())
        settings.indexFolders = {QStringLiteral("/usr/share/astrometry"),
                                 velnor::agents::agentDataBase() + QStringLiteral("/astrometry")};
    settings.engine.solveFieldProgram = parser.value(solverOption);
    settings.engine.onStart = [](const QStringList &arguments) {
        printLine(QStringLiteral("running: %1").arg(arguments.join(QLatin1Char(' '))));
    };

    // Must come before the handlers are installed, since they write to it. SOCK_CLOEXEC keeps both
    // ends out of the programs this process starts.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        std::perror("velnor-local-solver: socketpair");
        return 1;
    }
    // One action serves SIGINT and SIGTERM, with no further signals blocked while it runs. SIGPIPE
    // is ignored instead, so that writing to a closed pipe or socket returns an error rather than
    // ending the process.
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // System calls that a signal interrupts are resumed where the system allows it, instead of
    // failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // Needs the application object to exist. A signal that arrives during start-up is not lost:
    // its byte stays in the socket until the event loop runs and the notifier fires.
    QSocketNotifier stopNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, [] {
        char byte = 0;
        // The byte has to be taken out, or the notifier would fire again for as long as it lies
        // there.
        [[maybe_unused]] const ssize_t got = ::read(signalPipe[0], &byte, 1);
        QCoreApplication::quit();
    });

    // Kept outside the block below, whose end destroys the publication and then the service before
    // the last line is printed.
    int status = 0;
    {
        // The service gets its own copy of the settings, so they must be complete here; later
        // changes would not reach it.
        velnor::solver::local::LocalSolverService service(settings);
        // Connected before listen(), so that lines logged while it starts are printed too.
        QObject::connect(&service, &velnor::solver::local::LocalSolverService::logLine, &app, printLine);
        if (!service.listen()) {
            std::fprintf(stderr, "velnor-local-solver: cannot listen on %s port %u: %s\n",
                         qPrintable(settings.listenAddress.toString()), port, qPrintable(service.errorString()));
            return 1;
        }
        printLine(QStringLiteral("index folders: %1 (%2 index files)")
                          .arg(settings.indexFolders.join(QLatin1Char(':')))
                          .arg(service.indexFiles().size()));
        const QString host = settings.listenAddress.protocol() == QAbstractSocket::IPv6Protocol
                                     ? QStringLiteral("[%1]").arg(settings.listenAddress.toString())
                                     : settings.listenAddress.toString();
        // Prints the port the service reports, not the one asked for, since 0 asks for any free
        // port. Of the token, only its presence is shown.
        printLine(QStringLiteral("listening on http://%1:%2%3")
                          .arg(host)
                          .arg(service.port())
                          .arg(settings.token.isEmpty() ? QString() : QStringLiteral(" (a token is required)")));

        // Declared outside the condition so that it lives until the event loop ends, and after the
        // service so that it is destroyed first.
        BonjourPublication publication;
        if (!parser.isSet(noPublishOption)) {
            const QString name = parser.isSet(nameOption)
                                         ? parser.value(nameOption)
                                         : QStringLiteral("velnor-local-solver on %1").arg(QHostInfo::localHostName());
            // Connected before publish(), so that its outcome cannot be missed. The name is
            // captured by value because the variable is gone by the time the event loop runs the
            // lambda.
            QObject::connect(&publication, &BonjourPublication::published, &app,
                             [name] { printLine(QStringLiteral("published as \"%1\"").arg(name)); });
            // A failed publication is only logged; the service goes on answering clients that know
            // its address.
            QObject::connect(&publication, &BonjourPublication::didNotPublish, &app,
                             [](const QString &error) { printLine(QStringLiteral("not published: %1").arg(error)); });
            publication.publish(name, parser.value(typeOption), service.port());
        }
        status = QCoreApplication::exec();
        // Withdrawn while the service still exists, so that the name is not offered for a port
        // that is already closed. Called even when nothing was published.
        publication.stop();
    }
    printLine(QStringLiteral("stopped"));
    return status;
}
