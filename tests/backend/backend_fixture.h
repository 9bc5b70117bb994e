#pragma once

#include "backend/backend_client.h"
#include "backend/vududed_repository.h"
#include "tests/support/dev_stack.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <set>

// Opens nothing: records the address and answers as told.
class RecordingOpener : public UrlOpener {
public:
    bool answer = true;
    std::vector<QUrl> opened;
    QCoro::Task<bool> open(QUrl url) override
    {
        opened.push_back(url);
        co_return answer;
    }
};

// Every item a client's authentication-state stream announced, in order.
struct StreamRecord {
    std::vector<AuthState> items;
    QObject context;

    explicit StreamRecord(BackendClient& client)
    {
        client.authState().listen(&context, [this](const AuthState& state) { items.push_back(state); });
    }
    std::size_t count(AuthChangeEvent event) const
    {
        return std::count_if(items.begin(), items.end(), [&](const AuthState& s) { return s.event == event; });
    }
    std::size_t errors() const
    {
        return std::count_if(items.begin(), items.end(), [](const AuthState& s) { return s.isErrorNotice(); });
    }
    const AuthState& last() const { return items.back(); }
};

// Tokens, verifiers and secrets seen during the run, to make sure none of them leaked anywhere.
inline std::set<QString>& secretsSeen()
{
    static std::set<QString> secrets;
    return secrets;
}

inline void remember(const std::optional<AuthSession>& session)
{
    if (session) {
        secretsSeen().insert(session->accessToken);
        secretsSeen().insert(session->refreshToken);
    }
}

// Follows one redirect by hand and gives its Location (the browser's part of a sign-in).
inline QUrl redirectOf(const QUrl& url)
{
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = network.get(request);
    testing::spinUntil([&] { return reply->isFinished(); });
    const QUrl location(QString::fromUtf8(reply->rawHeader("Location")));
    reply->deleteLater();
    return location;
}
