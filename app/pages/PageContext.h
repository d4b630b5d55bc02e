#pragma once

#include <string>

#include <QLocale>
#include <QString>
#include <QTimeZone>

#include "app/translations/Translate.h"
#include "core/model/Date.h"

// What every page text depends on besides its data: the user's locale, time zone and home
// folder. Passed in rather than read from the process, so a table of cases can pin them.
namespace hushwarden {

struct PageContext {
    QLocale locale;
    QTimeZone zone;
    std::string homeDirectory;
    // Read afresh before each redraw, so a change of the user's zone or locale regroups
    // the next time the page draws. False for a context a test pins.
    bool followsSystem = false;

    // The running user's locale, zone and home folder (empty when the account has none).
    [[nodiscard]] static PageContext current();
    // This context, or the current one when it follows the system.
    [[nodiscard]] PageContext refreshed() const { return followsSystem ? current() : *this; }
};

// Data taken from outside (names, paths, a system's messages) becomes a QString for display;
// it is never a translation key and never read as markup (every label showing it is plain
// text). The model's own sentences are shown with modelText() instead, translated.
[[nodiscard]] inline QString verbatim(const std::string& text) { return QString::fromStdString(text); }

// Time of day with seconds in the locale's style, without the zone name.
[[nodiscard]] QString standardTimeText(Date date, const PageContext& context);
// Month, day and year in words, with the standard time.
[[nodiscard]] QString longDateTimeText(Date date, const PageContext& context);
// The short date with the standard time.
[[nodiscard]] QString abbreviatedDateTimeText(Date date, const PageContext& context);

}  // namespace hushwarden
