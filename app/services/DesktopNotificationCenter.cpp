/*
 * Holds dated notification requests in memory until their moment and sends them to the desktop's
 * notification server. A request passed to add() either goes straight to deliver() or into
 * pending_, and each change to pending_ ends in rearm(), which reports the list to
 * onPendingChanged and arms the clock for the earliest date. The clock's wake-up runs
 * deliverDueRequests(), which sends what is due and arms again. delivered_ keeps the server's ids,
 * so that a later notice can replace one, a prefix can withdraw some, and a click can be traced
 * back to its identifier. The two functions at the end turn the waiting list into a settings value
 * and back.
 */
#include "app/services/DesktopNotificationCenter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include <QSettings>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

#include "platform/desktop/FreedesktopNotifications.h"

namespace hushwarden {

namespace {

constexpr double kLongestWaitSeconds = 60;
constexpr const char* kPendingKey = "notifications/pending";

}  // namespace

SystemNotificationClock::SystemNotificationClock() : timer_(std::make_unique<QTimer>()) {
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::CoarseTimer);
    QObject::connect(timer_.get(), &QTimer::timeout, [this] {
        try {
            // Each timeout may be only one step of the wait, so the clock is read again and the
            // rest armed. The same check catches a system clock that was set back meanwhile.
            if (at_ && now() < *at_) {
                arm();  // a step of a long wait
                return;
            }
            // Cleared before the call, because the wake may arm the next moment through wakeAt(),
            // and clearing afterwards would erase it.
            at_.reset();
            if (wake_) wake_();
        } catch (...) {
        }
    });
}

SystemNotificationClock::~SystemNotificationClock() = default;

Date SystemNotificationClock::now() const { return Date::now(); }

void SystemNotificationClock::wakeAt(std::optional<Date> at, std::function<void()> wake) {
    at_ = at;
    wake_ = std::move(wake);
    if (!at_) {
        timer_->stop();
        return;
    }
    arm();
}

void SystemNotificationClock::arm() {
    // A moment already past gives 0, so the wake still comes from the event loop and not from
    // inside wakeAt(). A wait of 90 s becomes steps of 60 s and 30 s; rounding up (20.4 ms to 21)
    // avoids waking just before the moment.
    const double seconds = std::clamp(at_->secondsSince2001() - now().secondsSince2001(), 0.0, kLongestWaitSeconds);
    timer_->start(static_cast<int>(std::ceil(seconds * 1000)));
}

DesktopNotificationCenter::DesktopNotificationCenter(FreedesktopNotifications& server, NotificationClock& clock)
    : server_(server), clock_(clock), alive_(std::make_shared<bool>(true)) {
    // The map is keyed by identifier, so the server's id is found by walking it. An id that is not
    // in the map is ignored.
    server_.onActivated = [this](std::uint32_t id) {
        for (const auto& [identifier, serverId] : delivered_) {
            if (serverId == id) {
                if (onActivated) onActivated(identifier);
                return;
            }
        }
    };
    server_.onClosed = [this](std::uint32_t id) {
        std::erase_if(delivered_, [id](const auto& entry) { return entry.second == id; });
    };
}

DesktopNotificationCenter::~DesktopNotificationCenter() {
    *alive_ = false;
    // The server and the clock are references that outlive the center, so the callbacks that
    // capture this must be taken back here.
    server_.onActivated = nullptr;
    server_.onClosed = nullptr;
    clock_.wakeAt(std::nullopt, nullptr);
}

NotificationAuthorizationStatus DesktopNotificationCenter::authorizationStatus() {
    return server_.isAvailable() ? NotificationAuthorizationStatus::authorized : NotificationAuthorizationStatus::denied;
}

bool DesktopNotificationCenter::requestAuthorization() {
    // Nothing to ask: the desktop shows what a running server receives.
    return authorizationStatus() == NotificationAuthorizationStatus::authorized;
}

std::vector<UserNotificationRequest> DesktopNotificationCenter::pendingRequests() {
    std::vector<UserNotificationRequest> requests;
    for (const auto& [identifier, request] : pending_) requests.push_back(request);
    // Dereferencing the dates relies on pending_ holding dated requests alone: add() and
    // restorePending() are its two ways in, and both check. Equal dates keep the map's order by
    // identifier.
    std::stable_sort(requests.begin(), requests.end(),
                     [](const auto& a, const auto& b) { return *a.deliveryDate < *b.deliveryDate; });
    return requests;
}

void DesktopNotificationCenter::removePendingRequests(std::span<const std::string> identifiers) {
    for (const std::string& identifier : identifiers) pending_.erase(identifier);
    rearm();
}

void DesktopNotificationCenter::removePendingRequests(std::string_view identifierPrefix) {
    std::erase_if(pending_, [&](const auto& entry) { return entry.first.starts_with(identifierPrefix); });
    rearm();
}

void DesktopNotificationCenter::removeDeliveredNotifications(std::string_view identifierPrefix) {
    for (auto it = delivered_.begin(); it != delivered_.end();) {
        if (it->first.starts_with(identifierPrefix)) {
            server_.close(it->second);
            it = delivered_.erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<std::string> DesktopNotificationCenter::deliveredIdentifiers() const {
    std::vector<std::string> identifiers;
    for (const auto& [identifier, id] : delivered_) identifiers.push_back(identifier);
    return identifiers;
}

void DesktopNotificationCenter::add(const UserNotificationRequest& request) {
    // An earlier request of the same identifier is dropped even when the new one is sent at once,
    // so the old text cannot appear later.
    pending_.erase(request.identifier);
    if (request.deliveryDate && clock_.now() < *request.deliveryDate) {
        pending_.insert_or_assign(request.identifier, request);
        rearm();
        return;
    }
    // Before deliver(), which can throw: the saved list and the clock must already match the
    // removal above.
    rearm();
    deliver(request);
}

void DesktopNotificationCenter::deliver(const UserNotificationRequest& request) {
    FreedesktopNotifications::Notice notice{request.title, request.body, request.playsDefaultSound, 0};
    // An identifier still on screen is replaced in place; an id of 0 asks for a new notification.
    if (const auto shown = delivered_.find(request.identifier); shown != delivered_.end()) {
        notice.replacesId = shown->second;
    }
    const std::optional<std::uint32_t> id = server_.notify(notice);
    if (!id) throw std::runtime_error("notification server did not answer");
    delivered_.insert_or_assign(request.identifier, *id);
}

void DesktopNotificationCenter::deliverDueRequests() {
    const Date now = clock_.now();
    std::vector<UserNotificationRequest> due;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (!(now < *it->second.deliveryDate)) {
            // Due requests leave the map before the first is sent, so one whose sending fails is
            // not tried again at the next wake.
            due.push_back(std::move(it->second));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return *a.deliveryDate < *b.deliveryDate; });
    for (const UserNotificationRequest& request : due) {
        try {
            deliver(request);
        } catch (const std::runtime_error&) {
            // Shown never: the moment has passed, as with a notification the user missed.
        }
    }
    rearm();
}

void DesktopNotificationCenter::restorePending(const std::vector<UserNotificationRequest>& saved) {
    for (const UserNotificationRequest& request : saved) {
        // A request added since the start wins over the saved one of the same identifier, and an
        // undated one has no place in the waiting list.
        if (!request.deliveryDate || pending_.contains(request.identifier)) continue;
        pending_.insert_or_assign(request.identifier, request);
    }
    deliverDueRequests();
}

void DesktopNotificationCenter::rearm() {
    if (onPendingChanged) onPendingChanged(pendingRequests());
    std::optional<Date> earliest;
    for (const auto& [identifier, request] : pending_) {
        if (!earliest || *request.deliveryDate < *earliest) earliest = *request.deliveryDate;
    }
    if (!earliest) {
        clock_.wakeAt(std::nullopt, nullptr);
        return;
    }
    // The flag is held weakly and tested before this is used, so a wake-up that outlasts the
    // center does nothing.
    std::weak_ptr<bool> alive = alive_;
    clock_.wakeAt(earliest, [this, alive] {
        if (const auto flag = alive.lock(); flag && *flag) deliverDueRequests();
    });
}

void savePendingNotifications(QSettings& settings, const std::vector<UserNotificationRequest>& pending) {
    QVariantList list;
    for (const UserNotificationRequest& request : pending) {
        QVariantMap entry;
        entry.insert(QStringLiteral("identifier"), QString::fromStdString(request.identifier));
        entry.insert(QStringLiteral("title"), QString::fromStdString(request.title));
        entry.insert(QStringLiteral("body"), QString::fromStdString(request.body));
        entry.insert(QStringLiteral("sound"), request.playsDefaultSound);
        // Needs a dated request, as pendingRequests() returns them.
        entry.insert(QStringLiteral("at"), request.deliveryDate->secondsSince1970());
        list.append(entry);
    }
    if (list.isEmpty()) {
        settings.remove(QString::fromLatin1(kPendingKey));
    } else {
        settings.setValue(QString::fromLatin1(kPendingKey), list);
    }
    settings.sync();
}

std::vector<UserNotificationRequest> loadPendingNotifications(const QSettings& settings) {
    std::vector<UserNotificationRequest> pending;
    for (const QVariant& value : settings.value(QString::fromLatin1(kPendingKey)).toList()) {
        const QVariantMap entry = value.toMap();
        bool isNumber = false;
        // A missing or non-numeric date clears isNumber; the check below also drops infinities and
        // NaN, which do parse as numbers but cannot be ordered.
        const double at = entry.value(QStringLiteral("at")).toDouble(&isNumber);
        const QString identifier = entry.value(QStringLiteral("identifier")).toString();
        // An entry the settings file lost its shape for is dropped, never guessed at.
        if (!isNumber || !std::isfinite(at) || identifier.isEmpty()) continue;
        pending.push_back({identifier.toStdString(), entry.value(QStringLiteral("title")).toString().toStdString(),
                           entry.value(QStringLiteral("body")).toString().toStdString(),
                           entry.value(QStringLiteral("sound"), true).toBool(), Date::fromSecondsSince1970(at)});
    }
    return pending;
}

}  // namespace hushwarden
