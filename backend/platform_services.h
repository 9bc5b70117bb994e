#pragma once

// What the backend client needs from the platform; the host program provides the real ones.

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <map>
#include <optional>
#include <vector>

// A persistent key–value store of texts in the user's application preferences.
class PreferenceStore {
public:
    virtual ~PreferenceStore() = default;
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    virtual QCoro::Task<> remove(QString key) = 0;
};

// Keeps everything in memory: for tests, and for a computer without a credential store.
class MemoryPreferenceStore : public PreferenceStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        const auto it = _values.find(key);
        co_return it == _values.end() ? std::nullopt : std::optional<QString>(it->second);
    }
    QCoro::Task<> write(QString key, QString value) override
    {
        _values[key] = value;
        co_return;
    }
    QCoro::Task<> remove(QString key) override
    {
        _values.erase(key);
        co_return;
    }
    const std::map<QString, QString>& values() const { return _values; }

private:
    std::map<QString, QString> _values;
};

// Opens an http or https address in the system's browser, as an application of its own.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // True when the browser was opened.
    virtual QCoro::Task<bool> open(QUrl url) = 0;
};

// Hands over every address opened with the program's own scheme, the one that launched it first.
// Addresses that arrive before anybody listens are kept for the first listener.
class DeepLinkReceiver : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    void deliver(const QUrl& url)
    {
        if (_listening) {
            Q_EMIT received(url);
        } else {
            _pending.push_back(url);
        }
    }

    void listen(QObject* context, std::function<void(const QUrl&)> listener)
    {
        connect(this, &DeepLinkReceiver::received, context, [listener](const QUrl& url) { listener(url); });
        _listening = true;
        for (const QUrl& url : std::exchange(_pending, {})) {
            Q_EMIT received(url);
        }
    }

Q_SIGNALS:
    void received(const QUrl& url);

private:
    bool _listening = false;
    std::vector<QUrl> _pending;
};
