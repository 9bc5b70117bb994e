#pragma once

#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <optional>

// One running program per user. The first start listens on a local socket that only this user can open (on Linux
// and macOS in the user's private runtime folder, on Windows a named pipe of the user's own name); a later start
// (the browser opening a sign-in redirect, the user starting the program again) hands its address, or a request to
// raise the window, to the running one and ends. A redirect carries a sign-in code: it is handed only to a server
// that runs as this same user. What arrives over the socket is untrusted: an address of the program's own scheme
// and host, of a bounded length, or nothing.
//
// What differs by system (the socket's name, its folder, who runs the server) is in a file of its own:
// single_instance_posix.cpp and single_instance_windows.cpp.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    static constexpr qsizetype kMaxUrlLength = 8192;
    static inline const QString kScheme = QStringLiteral("jp.pelto.vududed");
    static inline const QString kHost = QStringLiteral("login-callback");

    // `name`: the socket (tests choose their own; the program uses defaultSocketName()).
    explicit SingleInstance(QString name = defaultSocketName(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // Hands `url` (or, without one, a request to raise the window) to a running instance. True when one took
    // it: this process should end.
    QCoro::Task<bool> forwardToRunning(std::optional<QUrl> url);
    // Becomes the running instance; a socket left by a crashed one is removed. False when that fails (also when
    // there is no private folder for the socket).
    bool listen();

    // The address as the program accepts it from outside, or nothing.
    static std::optional<QUrl> acceptedUrl(const QString& text);
    // The first argument that is an address of the program's scheme.
    static std::optional<QUrl> launchUrl(const QStringList& arguments);

    // Linux and macOS: in a folder of the user's own that no other user may enter (socketFolder), so that no other
    // user reaches it; empty when there is none. Windows: a pipe named after the user's security identifier and the
    // logon session, which QLocalServer's UserAccessOption closes to everybody else.
    static QString defaultSocketName();
    // Linux and macOS: the user's runtime folder (XDG_RUNTIME_DIR) when it is theirs alone; else a folder of the
    // program's own in the temporary folder, made for this user only. Either must be a real folder (no link) that
    // the user owns and nobody else may enter; nothing when neither is. Windows has no folder for pipes: nothing.
    static std::optional<QString> socketFolder();
    // What a start says when it cannot listen, for the user who reads standard error.
    static QString listenProblem();

    // Who this process runs as (a user id, or a Windows security identifier), and who runs the server at the other
    // end of a connected socket; nothing when the system does not tell.
    static QString currentUser();
    static std::optional<QString> serverUser(const QLocalSocket& socket);
    // The user a running instance must run as to be handed anything: currentUser(). Tests name another.
    void setExpectedServerUser(QString user) { _expectedServerUser = std::move(user); }

Q_SIGNALS:
    void urlReceived(const QUrl& url);
    void raiseRequested();

private:
    void _serve(QLocalSocket* socket);

    QString _name;
    QString _expectedServerUser = currentUser();
    QLocalServer _server;
};
