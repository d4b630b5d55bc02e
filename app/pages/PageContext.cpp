#include "app/pages/PageContext.h"

#include <QDateTime>
#include <QRegularExpression>

#include "core/model/HushwardenPaths.h"

namespace hushwarden {

namespace {

QDateTime toDateTime(Date date, const PageContext& context) {
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(date.secondsSince1970() * 1000.0), context.zone);
}

// The locale's long time format names the zone ("2:05:09 PM UTC"); the standard time
// style has hours, minutes and seconds only.
QString timeFormatWithoutZone(const QLocale& locale) {
    QString format = locale.timeFormat(QLocale::LongFormat);
    format.remove(QRegularExpression(QStringLiteral("\\s*t+\\s*")));
    return format.trimmed();
}

// The long date without the weekday: "December 13, 2026".
QString longDateFormat(const QLocale& locale) {
    QString format = locale.dateFormat(QLocale::LongFormat);
    format.remove(QRegularExpression(QStringLiteral("d{4,}[,.]?\\s*")));
    return format.trimmed();
}

}  // namespace

PageContext PageContext::current() {
    PageContext context{QLocale(), QTimeZone::systemTimeZone(), {}, true};
    try {
        context.homeDirectory = HushwardenPaths::homeDirectory();
    } catch (const HushwardenPathsError&) {
        // Without a home folder, paths are shown in full.
    }
    return context;
}

QString standardTimeText(Date date, const PageContext& context) {
    return context.locale.toString(toDateTime(date, context).time(), timeFormatWithoutZone(context.locale));
}

QString longDateTimeText(Date date, const PageContext& context) {
    const QDateTime moment = toDateTime(date, context);
    return context.locale.toString(moment.date(), longDateFormat(context.locale)) + QStringLiteral(" ") +
           context.locale.toString(moment.time(), timeFormatWithoutZone(context.locale));
}

QString abbreviatedDateTimeText(Date date, const PageContext& context) {
    const QDateTime moment = toDateTime(date, context);
    return context.locale.toString(moment.date(), QLocale::ShortFormat) + QStringLiteral(" ") +
           context.locale.toString(moment.time(), timeFormatWithoutZone(context.locale));
}

}  // namespace hushwarden
