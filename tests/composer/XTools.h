#pragma once

// Driving real programs on the X server of a test: starting them with raw
// arguments and a changed environment, waiting for their windows and ends,
// and typing with xdotool.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char **environ;

namespace {

inline QString xdotool(const QStringList &arguments, int *exitCode = nullptr)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    process.waitForFinished(30000);
    if (exitCode)
        *exitCode = process.exitCode();
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Starts a program with arguments passed as raw bytes and an environment
// with some variables replaced; returns its process id, or -1.
inline pid_t spawn(const QByteArray &program, const QList<QByteArray> &arguments,
                   const QList<QByteArray> &replacedEnvironment)
{
    QList<QByteArray> env = replacedEnvironment;
    for (char **e = environ; *e; ++e) {
        const QByteArray entry(*e);
        const QByteArray name = entry.left(entry.indexOf('=') + 1);
        bool replaced = name == "QT_QPA_PLATFORM=";
        for (const QByteArray &r : replacedEnvironment)
            replaced = replaced || r.startsWith(name);
        if (!replaced)
            env.append(entry);
    }
    std::vector<char *> argv{const_cast<char *>(program.constData())};
    for (const QByteArray &a : arguments)
        argv.push_back(const_cast<char *>(a.constData()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const QByteArray &e : env)
        envp.push_back(const_cast<char *>(e.constData()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.constData(), nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    return pid;
}

inline bool waitForExit(pid_t pid, int seconds, int *status)
{
    QDeadlineTimer deadline(seconds * 1000);
    while (!deadline.hasExpired()) {
        if (::waitpid(pid, status, WNOHANG) == pid)
            return true;
        QThread::msleep(50);
    }
    return false;
}

inline QString waitForWindow(const QString &title, int seconds)
{
    QDeadlineTimer deadline(seconds * 1000);
    while (!deadline.hasExpired()) {
        const QString found = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                       QStringLiteral("--name"), title});
        if (!found.isEmpty())
            return found.split(QLatin1Char('\n')).first();
        QThread::msleep(100);
    }
    return {};
}

} // namespace
