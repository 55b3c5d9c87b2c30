// Shows one desktop notification through KDE Frameworks Notifications and ends by itself shortly
// after that notification is gone.

#include <KNotification>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoopLocker>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <memory>

namespace {

using namespace std::chrono_literals;

// A notification server that never reports the closing would keep this program alive for ever,
// and its callers wait for it to end. A notification still alive this long after it was sent is
// closed and disposed of as usual.
constexpr auto notification_lifetime_bound = 30s;
constexpr auto quit_delay = 500ms;

QList<KNotification*> live_notifications;
std::unique_ptr<QEventLoopLocker> event_loop_lock;

void run_action_command(const QString& command) {
    QStringList words = command.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // A command of blanks names no program: there is nothing to start.
    if (words.isEmpty())
        return;
    const QString program = words.takeFirst();
    QProcess::startDetached(program, words);
}

void dispose_notification(KNotification* notification) {
    live_notifications.removeOne(notification);
    if (!live_notifications.isEmpty())
        return;
    QTimer::singleShot(quit_delay, Qt::PreciseTimer, [] {
        event_loop_lock.reset();
        QCoreApplication::quit();
    });
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The notification library takes this name as the component, which selects its configuration.
    QCoreApplication::setApplicationName(QStringLiteral("nerox_store"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Nerox Store Notification Tool"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption title_option({QStringLiteral("t"), QStringLiteral("title")},
                                          QStringLiteral("Заголовок уведомления"), QStringLiteral("title"),
                                          QStringLiteral("Краткий заголовок"));
    const QCommandLineOption message_option(
        {QStringLiteral("m"), QStringLiteral("message")}, QStringLiteral("Текст уведомления"),
        QStringLiteral("message"),
        QStringLiteral("Это полное описание уведомления. Здесь может быть любой текст."));
    const QCommandLineOption event_option({QStringLiteral("e"), QStringLiteral("event")},
                                          QStringLiteral("Событие уведомления (по умолчанию: test)"),
                                          QStringLiteral("event"), QStringLiteral("test"));
    const QCommandLineOption action_option(
        {QStringLiteral("a"), QStringLiteral("action")},
        QStringLiteral("Добавить кнопку действия (например: 'terminal:konsole')"), QStringLiteral("action"),
        QString());
    parser.addOption(title_option);
    parser.addOption(message_option);
    parser.addOption(event_option);
    parser.addOption(action_option);
    parser.process(app);

    const QString title = parser.value(title_option);
    const QString message = parser.value(message_option);
    // Accepted for the callers' sake: the event sent is always "test".
    parser.value(event_option);
    const QString action = parser.value(action_option);

    if (!event_loop_lock)
        event_loop_lock = std::make_unique<QEventLoopLocker>();

    auto* notification = new KNotification(QStringLiteral("test"), KNotification::CloseOnTimeout, nullptr);
    live_notifications.append(notification);
    notification->setTitle(title);
    notification->setText(message);
    notification->setIconName(QStringLiteral("nerox-store"));
    notification->setUrgency(KNotification::NormalUrgency);

    if (!action.isEmpty()) {
        const QStringList parts = action.split(QLatin1Char(':'), Qt::KeepEmptyParts);
        // The id only names the action for the caller; there is a single button whatever it is.
        const QString id = parts.isEmpty() ? QStringLiteral("default") : parts.first();
        Q_UNUSED(id);
        const QString command = parts.size() >= 2 ? parts.at(1) : QString();
        if (!command.isEmpty()) {
            notification->setActions({QStringLiteral("Открыть терминал")});
            QObject::connect(notification, &KNotification::action1Activated, notification,
                             [command] { run_action_command(command); });
        }
    }

    QObject::connect(notification, &QObject::destroyed, notification,
                     [notification] { dispose_notification(notification); });

    notification->sendEvent();
    // close() alone would wait for the server to confirm the closing, which is what never came;
    // deleting the notification closes it on the server and disposes of it at once.
    QTimer::singleShot(notification_lifetime_bound, Qt::PreciseTimer, notification,
                       [notification] { notification->deleteLater(); });

    const int status = app.exec();
    // The lock refers to the application object, which ends with this function.
    event_loop_lock.reset();
    return status;
}
