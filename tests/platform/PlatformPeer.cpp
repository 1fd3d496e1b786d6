// Test helper: the other process of the single-instance and sound tests.
//   listen TITLE        answer activations for TITLE; prints LISTENING or
//                       TAKEN, then ACTIVATED <token> for each activation
//   activate TITLE      exit 0 when a running copy answered, else 1
//   start TITLE         the mailbox's single-instance guard with the marker
//                       "QUB": prints RUN (then ACTIVATED <token> for each
//                       activation), HANDED-OVER (exit 0) or CANNOT-START
//                       (exit 3)
//   request-path PATH   send a well-formed request to the socket at PATH;
//                       exit 0 when the fixed answer came back, 2 when it
//                       cannot be reached, else 1
//   serve-name NAME     answer anything on the abstract socket NAME as a
//                       running copy would; prints LISTENING
//   sound FILE          ring the new-mail sound, play FILE, end at once
//   accounts -          print the machine's login accounts, one a line, or
//                       ERROR and the message when they cannot be read

#include "mailstore/MailError.h"
#include "platform/LinuxDetail.h"
#include "platform/Platform.h"

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <cstdio>

namespace {

void Say(const QByteArray &line)
{
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// "ACTIVATED <token>", and " MAIL <mail>" where one was asked for.
QByteArray Activated(const QByteArray &token, const QByteArray &mail)
{
    return "ACTIVATED " + token + (mail.isEmpty() ? QByteArray() : " MAIL " + mail);
}

int Listen(const QString &title)
{
    const bool listening = quill::platform().listenForActivation(
        title, [](const QByteArray &token, const QByteArray &mail) { Say(Activated(token, mail)); });
    Say(listening ? "LISTENING" : "TAKEN");
    return listening ? QCoreApplication::exec() : 3;
}

int Start(const QString &title)
{
    const auto onActivate = [](const QByteArray &token, const QByteArray &mail) { Say(Activated(token, mail)); };
    switch (quill::ClaimSingleInstance(quill::platform(), QStringLiteral("QUB"), title, onActivate)) {
    case quill::InstanceStart::Run:
        Say("RUN");
        return QCoreApplication::exec();
    case quill::InstanceStart::HandedOver:
        Say("HANDED-OVER");
        return 0;
    case quill::InstanceStart::CannotStart:
        Say("CANNOT-START");
        return 3;
    }
    return 64;
}

int RequestPath(const QString &path)
{
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(2000))
        return 2;
    socket.write(quill::detail::ActivationRequest("from-peer"));
    socket.waitForBytesWritten(2000);
    QByteArray answer;
    while (answer.size() < quill::detail::ActivationAnswer.size()
           && (socket.bytesAvailable() > 0 || socket.waitForReadyRead(4000))) {
        answer += socket.readAll();
    }
    return answer == quill::detail::ActivationAnswer ? 0 : 1;
}

int ServeName(const QString &name)
{
    QLocalServer server;
    server.setSocketOptions(QLocalServer::AbstractNamespaceOption);
    if (!server.listen(name)) {
        Say("TAKEN");
        return 3;
    }
    QObject::connect(&server, &QLocalServer::newConnection, &server, [&server] {
        while (QLocalSocket *socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket] {
                socket->readAll();
                socket->write(quill::detail::ActivationAnswer.data(),
                              quill::detail::ActivationAnswer.size());
                socket->disconnectFromServer();
            });
        }
    });
    Say("LISTENING");
    return QCoreApplication::exec();
}

int Sound(const QString &file)
{
    quill::platform().beep();
    quill::platform().playWave(file);
    QTimer::singleShot(200, qApp, &QCoreApplication::quit);
    return QCoreApplication::exec();
}

int Accounts()
{
    try {
        for (const QString &name : quill::platform().accountNames())
            Say(name.toUtf8());
        return 0;
    } catch (const quill::MailError &error) {
        Say("ERROR " + error.message().toUtf8());
        return 2;
    }
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3)
        return 64;
    const QString &mode = args.at(1);
    const QString &value = args.at(2);
    if (mode == u"listen")
        return Listen(value);
    if (mode == u"activate")
        return quill::platform().activateRunningInstance(value, {}) ? 0 : 1;
    if (mode == u"start")
        return Start(value);
    if (mode == u"request-path")
        return RequestPath(value);
    if (mode == u"serve-name")
        return ServeName(value);
    if (mode == u"sound")
        return Sound(value);
    if (mode == u"accounts")
        return Accounts();
    return 64;
}
